// Template functions: the fixed table of names a template calls between markers, each writing
// its result into the caller's buffer.
#include <ctype.h>
#include <limits.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "common/webio.h"
#include "common/webio_int.h"
#include "runtime/clib.h"
#include "runtime/decode.h"
#include "runtime/emsg.h"
#include "runtime/lang.h"
#include "runtime/lib_date.h"
#include "runtime/lib_file.h"
#include "runtime/lib_match.h"
#include "runtime/lib_text.h"
#include "runtime/tcplib.h"

namespace {

using sv = std::string_view;

// A whole number as atoi reads it, held in the 32-bit range.
int num(const char *text) {
  // A null text reads as an empty one and gives 0.
  const char *p = text ? text : "";
  while (isspace((unsigned char)*p)) p++;
  bool negative = false;
  // One sign at most is taken, so "+-5" has no digits after its sign and gives 0.
  if (*p == '-' || *p == '+') negative = *p++ == '-';
  long long v = 0;
  // The value is held at 2147483648 after each digit, so a text of any length cannot overflow 64
  // bits. That limit is one past INT_MAX on purpose: "-2147483648" still reaches INT_MIN after the
  // sign is applied, while "9999999999" ends at 2147483647 through the clamp below.
  for (; isdigit((unsigned char)*p); p++) v = std::min(v * 10 + (*p - '0'), 1LL << 31);
  v = negative ? -v : v;
  return (int)std::clamp(v, (long long)INT_MIN, (long long)INT_MAX);
}

// 32-bit arithmetic wraps as the machine's does.
int wrap(long long v) { return (int)(int32_t)(uint32_t)(unsigned long long)v; }

// One call as a body sees it. buf holds room + 1 bytes, the last kept for the NUL, which is why
// bodies that write straight into buf pass room + 1 as its size.
struct fn_call {
  web_context *w;
  const char *const *args;
  int count;
  char *buf;
  int room;  // characters the result may have

  // An argument that is absent or null reads as "", so bodies may ask for any index from 0 up
  // without looking at count. Those that must tell an absent argument from an empty one test count
  // themselves.
  const char *a(int i) const { return i < count && args[i] ? args[i] : ""; }
  int n(int i) const { return num(a(i)); }
  void put(sv text) const {
    // Longer text is cut to room bytes without notice. The copy is a memcpy, so text must not lie
    // inside buf.
    size_t len = std::min(text.size(), (size_t)room);
    memcpy(buf, text.data(), len);
    buf[len] = 0;
  }
  void put_int(long long v) const { put(std::to_string(v)); }
  // False is the empty string, which is what if, ifnot, or, and, not test for; the text "0"
  // therefore counts as true to them.
  void truth(bool yes, const char *word = "true") const { put(yes ? word : ""); }
  bool german() const { return lang_is(w->language, "german"); }
  bool english() const { return !w->language || strcasecmp(lang_name(w->language), "english") == 0; }
  const char *translate(const char *phrase) const { return w->language ? lang_translate(w->language, phrase) : phrase; }
};

// A plain function pointer is enough because the lambdas in the table capture nothing; a body gets
// all its state through the fn_call.
typedef void (*fn_body)(const fn_call &c);

// Digits in groups of three from the right.
std::string grouped(long long v, char sep) {
  // The sign is dropped in unsigned arithmetic, since the lowest 64-bit value has no positive
  // counterpart in a signed type.
  std::string digits = std::to_string(v < 0 ? -(unsigned long long)v : (unsigned long long)v);
  std::string out;
  for (size_t i = 0; i < digits.size(); i++) {
    // A separator goes before a digit when the digits left, that one included, are a multiple of
    // three: in 1234567 that is at i = 1 (6 left) and i = 4 (3 left), giving 1,234,567. The test
    // on i keeps 123 from starting with a separator.
    if (i && (digits.size() - i) % 3 == 0) out += sep;
    out += digits[i];
  }
  return v < 0 ? "-" + out : out;
}

// A byte count with its unit: bytes up to 9999, then kilobytes, then megabytes.
void byte_scale(const fn_call &c, long long v, bool group) {
  // Divisions cut off the fraction: 9999 shows as 9,999 B, 10000 as 9 KB, and 10240000 is 10000
  // KB, one too many for that unit, so it shows as 9 MB. Negative counts stay in bytes.
  long long shown = v;
  const char *unit = " B";
  if (v > 9999) {
    shown = v / 1024;
    unit = " KB";
    if (shown > 9999) {
      shown = v / 1048576;
      unit = " MB";
    }
  }
  c.put((group ? grouped(shown, c.german() ? '.' : ',') : std::to_string(shown)) + unit);
}

// ---- Dates ----

bool local(const fn_call &c, int i, struct tm *tm) {
  // An empty or non-numeric argument is time 0 here, not a failure; callers that want nothing
  // shown for it test n(0) first.
  time_t t = (time_t)c.n(i);
  return lib_localtime_r(&t, tm) != nullptr;
}

// Both midnight and noon show as 12: hour 0 and 12 give 12, hour 13 gives 1.
int hour12(int hour) { return hour % 12 == 0 ? 12 : hour % 12; }
const char *ampm(int hour) { return hour < 12 ? "am" : "pm"; }

// The attribute lets the compiler check arguments against the format. It sits on a declaration of
// its own because GCC does not accept it in this place on a definition.
std::string printed(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string printed(const char *fmt, ...) {
  char text[WEB_TEXT];
  va_list ap;
  va_start(ap, fmt);
  lib_vformat(text, sizeof text, fmt, ap);
  va_end(ap);
  return text;
}

void local_format(const fn_call &c, const char *format, bool zone) {
  struct tm tm;
  // Time 0 stands for no time: the result stays the empty string that web_function_call put in
  // buf.
  if (!c.n(0) || !local(c, 0, &tm)) return;
  char text[WEB_TEXT] = "";
  if (c.english()) strftime(text, sizeof text, format, &tm);
  else lang_strftime(c.w->language, text, sizeof text, format, &tm);
  std::string out = text;
  if (zone) {
    char tz[LIB_TZ_OVERRIDE_MAX + 1];
    out = out + " " + lib_tz_name(&tm, tz, sizeof tz);
  }
  c.put(out);
}

// A field of the local time, 0 when the time does not convert.
template <int tm::*field>
void time_field(const fn_call &c) {
  // The field is a template argument, so each use in the table is an ordinary function. Values
  // come as struct tm holds them: months run from 0 to 11 and weekdays from 0 for Sunday, matching
  // the indexes of month_name and weekday_name.
  struct tm tm;
  c.put_int(local(c, 0, &tm) ? tm.*field : 0);
}

void interval(const fn_call &c, int exact) {
  const char *units[14];
  std::vector<std::string> words;
  // "english" as the second argument keeps the unit words untranslated whatever the language of
  // the request.
  bool english = strcasecmp(c.a(1), "english") == 0;
  for (int i = 0; i < 14; i++) words.push_back(english ? lib_duration_units[i] : c.translate(lib_duration_units[i]));
  // The pointers are taken only once all the words are in: a push_back may move the strings and
  // leave earlier c_str pointers dangling. words must also outlive the call that reads units.
  for (int i = 0; i < 14; i++) units[i] = words[i].c_str();
  char text[LIB_DATE_SIZE];
  c.put(lib_duration_text_ex(c.n(0), text, exact, units));
}

// ---- Text ----

std::string first_line(const char *text) { return std::string(text, strcspn(text, "\r\n")); }

// A negative length becomes 0; cast to size_t as it stands, it would turn into a huge one and let
// the whole text through.
void first_chars(const fn_call &c, const char *text, int n) { c.put(sv(text).substr(0, (size_t)std::max(n, 0))); }

void ellipsis(const fn_call &c, const std::string &text) {
  std::string out((size_t)c.room + 1, 0);
  lib_str_ellipsis(text.c_str(), c.n(1), out.data(), c.room + 1);
  c.put(out.c_str());
}

// checked and selected: the word unless the text is empty, "0" or "false".
void flag_word(const fn_call &c, const char *word) {
  const char *a = c.a(0);
  c.truth(*a && strcmp(a, "0") != 0 && strcasecmp(a, "false") != 0, word);
}

// A level is pushed whether or not the branch is taken, and an untaken one is then marked to be
// skipped, so the nesting depth does not depend on the condition.
void open_level(const fn_call &c, bool taken) {
  web_if_push(c.w, "");
  if (!taken) web_if_skip(c.w);
}

template <typename Encode>
void encoded(const fn_call &c, Encode encode) {
  encode(c.a(0), c.buf, c.room + 1);
}

// The value goes to both the form and the variables, so form_input and append, which read the
// form, and section, which reads a variable, all see what a template defined.
void define(web_context *w, const char *name, const char *value) {
  web_form_set(w, name, value);
  web_var_set(w, name, value);
}

// ---- select_options ----

struct option {
  std::string value;
  std::string label;
  // Tells an empty label from none: with labels on, the item "5 " shows an empty text, while "5"
  // shows the prefix and the value.
  bool has_label = false;
};

// A product of whole numbers written with '*'; a text of more than 100 characters is one number.
int product(const std::string &item) {
  if (item.size() > 100) return num(item.c_str());
  long long v = 1;
  size_t at = 0;
  for (;;) {
    size_t star = item.find('*', at);
    // Wrapping after each factor keeps both operands within 32 bits, so the next product fits in
    // 64. For the last factor star is npos and substr takes the rest: "2*3*4" runs through 2 and 6
    // to 24.
    v = wrap(v * num(item.substr(at, star - at).c_str()));
    if (star == std::string::npos) return (int)v;
    at = star + 1;
  }
}

// Builds the option tags from the current value, a comma list and, optionally, the name of a
// template function that makes the shown text. The list is parsed into options, a range is
// expanded, the current value is added if absent, and the tags are written. With current "450" and
// list "*60,5,10" the options are 300, 450 (selected) and 600.
void select_options(const fn_call &c) {
  std::string current = c.a(0), list(sv(c.a(1)).substr(0, WEB_NAME_MAX));
  std::string fn = c.count >= 3 ? c.a(2) : "";
  std::vector<std::string> items;
  for (size_t at = 0;;) {
    size_t comma = list.find(',', at);
    // An empty list still yields one empty item, and so one option with an empty value.
    items.push_back(list.substr(at, comma - at));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  size_t i = 0;
  bool labels = false, numeric = false;
  std::string prefix;
  int multiplier = 1;
  for (; i < items.size(); i++) {
    // Items at the head of the list may be settings: one starting with a blank turns labels on and
    // gives the prefix, one starting with '*' gives the multiplier. The first item of another kind
    // ends them; after it such items are ordinary options.
    if (!items[i].empty() && items[i][0] == ' ') {
      prefix = items[i].substr(1);
      labels = true;
    } else if (!items[i].empty() && items[i][0] == '*') {
      multiplier = num(items[i].c_str() + 1);
    } else {
      break;
    }
  }
  std::vector<option> options;
  for (; i < items.size() && options.size() < 100; i++) {
    std::string item = items[i];
    option o;
    // The label is split off before the number test, so that only the value part is multiplied.
    // Without labels a blank stays part of the value.
    size_t blank = labels ? item.find(' ') : std::string::npos;
    if (blank != std::string::npos) {
      o.label = item.substr(blank + 1);
      o.has_label = true;
      item.resize(blank);
    }
    // A value starting with a digit is rewritten as a plain number, "007" becoming "7". One such
    // item makes the whole list numeric for the placing of the current value further down.
    if (!item.empty() && isdigit((unsigned char)item[0])) {
      numeric = true;
      o.value = std::to_string(wrap((long long)product(item) * multiplier));
    } else {
      o.value = item.substr(0, 99);
    }
    options.push_back(o);
  }
  // "1,...,5" becomes 1, 2, 3, 4, 5, and items after the third are dropped. The ends are already
  // multiplied while the step stays 1: "*10,1,...,3" runs from 10 to 30. The ends are read before
  // the clear that destroys them, and a 64-bit v lets the loop end even when the upper end is
  // INT_MAX.
  if (options.size() >= 3 && options[1].value == "...") {
    long long from = num(options[0].value.c_str()), to = num(options[2].value.c_str());
    options.clear();
    for (long long v = from; v <= to && options.size() < 100; v++) options.push_back(option{std::to_string(v), "", false});
    numeric = true;
  }
  bool found = false;
  // The match is on exact text: a current value "05" is not found beside "5" and gets an option of
  // its own.
  for (const option &o : options) found = found || o.value == current;
  if (!found) {
    auto at = std::find_if(options.begin(), options.end(), [&](const option &o) {
      // The current value goes before the first option not below it, or at the end if there is
      // none. This keeps the order only if the list itself is ascending.
      return numeric ? num(o.value.c_str()) >= num(current.c_str()) : strcasecmp(o.value.c_str(), current.c_str()) >= 0;
    });
    options.insert(at, option{current, "", false});
  }
  std::string out;
  for (const option &o : options) {
    // Tested before each option, so no further calls to fn are made once the room is used up; put
    // cuts whatever the last option added beyond it.
    if (c.room - (int)out.size() <= 2) break;
    std::string shown = o.value;
    if (!fn.empty()) {
      char result[WEB_VALUE_SIZE];
      const char *arg = o.value.c_str();
      // The function runs through the same table with the option's value as its only argument. It
      // writes into a buffer of its own because c.buf receives the finished list.
      web_function_call(c.w, fn.c_str(), &arg, 1, result, sizeof result);
      shown = result;
    } else if (labels) {
      shown = o.has_label ? o.label : prefix + " " + o.value;
    }
    // The current value comes from a setting or a form.
    out += "<option value=\"" + web_encode_name(o.value) + "\"" + (o.value == current ? " selected" : "") + ">" +
           web_encode_name(shown) + "</option>";
  }
  c.put(out);
}

// ---- section ----

void section(const fn_call &c) {
  web_context *w = c.w;
  // Set before the template is shown, so that it can read which section was asked for.
  define(w, "section", c.a(0));
  std::string name = c.a(1);
  // The name is looked for in order: second argument, variable "sections", then the current
  // template's name, where "setup.htm" leads to "setup_sn.htm". A name without ".htm" falls back
  // to "default.htm".
  if (name.empty()) name = web_var_get(w, "sections");
  if (name.empty()) {
    std::string current = web_template_name(w);
    size_t htm = current.find(".htm");
    name = htm == std::string::npos ? "default.htm" : current.substr(0, htm) + "_sn.htm";
  }
  // A section is an include by another name: the same names are refused.
  if (const char *refused = web_include_refusal(w, name.c_str())) {
    c.put("Include file (" + std::string(refused) + ") does not exist");
    return;
  }
  // The depth is raised only while the section is shown and must be lowered again on the way out.
  // The call's own result stays empty.
  w->include_depth++;
  web_show_template(w, name.c_str(), nullptr);
  w->include_depth--;
}

// ---- The table ----

const char *const k_days[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
// Indexed by tm_mon, from 0. The same English names serve as the phrases month_name translates, so
// changing one also changes what is looked up.
const char *const k_months[12] = {"January", "February", "March",     "April",   "May",      "June",
                                  "July",    "August",   "September", "October", "November", "December"};

// A null body marks a name that is matched by its beginning; web_function_call handles that case
// itself.
struct fn_entry {
  const char *name;
  fn_body body;
};

// Searched from the top and the first match wins. Names must be in lower case, because the
// caller's name is lowered before comparing, and a name beginning "trim_" placed after that entry
// would not be reached.
const fn_entry k_functions[] = {
    {"fghfghfdh", [](const fn_call &) {}},
    {"comma", [](const fn_call &c) { c.put(grouped(c.n(0), c.german() ? '.' : ',')); }},
    {"bytes", [](const fn_call &c) { byte_scale(c, c.n(0), true); }},
    {"bytes_simple", [](const fn_call &c) { byte_scale(c, c.n(0), false); }},
    {"bytes2",
     [](const fn_call &c) {
       // Read as a double, so counts beyond 32 bits keep their size, unlike in bytes.
       double v = atof(c.a(0));
       char sep = c.german() ? '.' : ',';
       if (v < 10000) {
         c.put(grouped((long long)v, sep) + " byte" + (v == 1 ? "" : "s"));
         return;
       }
       static const char *const units[] = {" KB", " MB", " GB"};
       int unit = 0;
       v /= 1024;
       // Moves up a unit while the number has five digits or more: 20480000 is 20000 KB and so
       // shows as 19 MB. GB is the last unit and may grow past that.
       while (v >= 10000 && unit < 2) {
         v /= 1024;
         unit++;
       }
       c.put(grouped((long long)v, sep) + units[unit]);
     }},
    // Disks are counted in kilobytes past 2 GB: the product is not held to 32 bits.
    {"kbytes", [](const fn_call &c) { byte_scale(c, (long long)c.n(0) * 1024, true); }},
    {"define", [](const fn_call &c) { define(c.w, c.a(0), c.a(1)); }},
    {"append",
     [](const fn_call &c) {
       std::string v = std::string(web_form_get(c.w, c.a(0))) + c.a(1);
       v.resize(std::min(v.size(), (size_t)WEB_NAME_MAX));
       define(c.w, c.a(0), v.c_str());
     }},
    {"replace",
     [](const fn_call &c) {
       std::string text = c.a(0), from = c.a(1), to = c.a(2), out;
       // An empty search text is found at every position without moving on, so the loop below
       // would not end.
       if (from.empty()) {
         out = text;
       } else {
         // The search goes on in the original text behind each hit, so inserted text is not
         // searched again and replacing "a" by "aa" comes to an end.
         size_t at = 0;
         for (size_t hit; (hit = text.find(from, at)) != std::string::npos; at = hit + from.size())
           out.append(text, at, hit - at).append(to);
         out.append(text, at);
       }
       out.resize(std::min(out.size(), (size_t)WEB_NAME_MAX));
       c.put(out);
     }},
    {"define_if",
     [](const fn_call &c) {
       if (*c.a(0)) define(c.w, c.a(1), c.a(2));
     }},
    {"display_if",
     [](const fn_call &c) {
       if (*c.a(0)) c.put(c.a(1));
     }},
    {"checked", [](const fn_call &c) { flag_word(c, "checked"); }},
    {"checked_if_equal",
     [](const fn_call &c) {
       // An empty first argument does not match an empty second one but may match an empty third.
       // The count is tested because an absent third argument also reads as "".
       bool yes = (*c.a(0) && strcmp(c.a(0), c.a(1)) == 0) || (c.count >= 3 && strcmp(c.a(0), c.a(2)) == 0);
       c.truth(yes, "checked");
     }},
    {"selected", [](const fn_call &c) { flag_word(c, "selected"); }},
    {"selected_if_equal", [](const fn_call &c) { c.truth(*c.a(0) && strcmp(c.a(0), c.a(1)) == 0, "selected"); }},
    {"longer", [](const fn_call &c) { c.truth((long long)strlen(c.a(0)) > c.n(1)); }},
    {"shorter", [](const fn_call &c) { c.truth((long long)strlen(c.a(0)) < c.n(1)); }},
    {"trim", [](const fn_call &c) { first_chars(c, c.a(0), c.n(1)); }},
    {"trimline",
     [](const fn_call &c) {
       std::string cut(sv(c.a(0)).substr(0, (size_t)std::max(c.n(1), 0)));
       c.put(first_line(cut.c_str()));
     }},
    {"trim...", [](const fn_call &c) { ellipsis(c, c.a(0)); }},
    {"trimline...", [](const fn_call &c) { ellipsis(c, first_line(c.a(0))); }},
    {"first_defined_of",
     [](const fn_call &c) {
       for (int i = 0; i < c.count; i++)
         if (*c.a(i)) return c.put(c.a(i));
     }},
    {"first_non_zero_of",
     [](const fn_call &c) {
       // Tested as a number but returned as written: "007" comes back as "007", while "abc" counts
       // as 0 and is passed over.
       for (int i = 0; i < c.count; i++)
         if (*c.a(i) && c.n(i) != 0) return c.put(c.a(i));
       c.put("0");
     }},
    {"make_not_blank", [](const fn_call &c) { c.put(*c.a(0) ? c.a(0) : "&nbsp;"); }},
    {"mailtime", [](const fn_call &c) { local_format(c, "%a, %b %d %Y %H:%M:%S", true); }},
    {"strftime", [](const fn_call &c) { local_format(c, c.a(1), false); }},
    {"datetime_format", [](const fn_call &c) { local_format(c, c.a(1), false); }},
    {"istoday",
     [](const fn_call &c) {
       imsg("istoday %d\n", c.n(0));
       struct tm tm, today;
       time_t now = time(nullptr);
       // Compares calendar days in local time, not a span of 24 hours: at 00:01, a time two
       // minutes earlier is not today.
       c.truth(local(c, 0, &tm) && lib_localtime_r(&now, &today) && tm.tm_mday == today.tm_mday &&
               tm.tm_mon == today.tm_mon && tm.tm_year == today.tm_year);
     }},
    {"set_locale", [](const fn_call &c) { imsg("setting locale to [%s]\n", c.a(0)); }},
    {"time_now", [](const fn_call &c) { c.put_int((long long)time(nullptr)); }},
    {"time_interval_text", [](const fn_call &c) { interval(c, 1); }},
    {"time_interval_text_approx", [](const fn_call &c) { interval(c, 0); }},
    {"datetime_long",
     [](const fn_call &c) {
       struct tm t;
       if (c.n(0) && local(c, 0, &t))
         c.put(printed("%s, %02d %s %d at %02d:%02d %s", k_days[t.tm_wday], t.tm_mday, k_months[t.tm_mon],
                       t.tm_year + 1900, hour12(t.tm_hour), t.tm_min, ampm(t.tm_hour)));
     }},
    {"date_long",
     [](const fn_call &c) {
       struct tm t;
       if (local(c, 0, &t))
         c.put(printed("%s, %02d %s %d", k_days[t.tm_wday], t.tm_mday, k_months[t.tm_mon], t.tm_year + 1900));
     }},
    {"time_long",
     [](const fn_call &c) {
       struct tm t;
       if (local(c, 0, &t)) c.put(printed("%02d:%02d %s", hour12(t.tm_hour), t.tm_min, ampm(t.tm_hour)));
     }},
    {"datetime_short_day_first",
     [](const fn_call &c) {
       struct tm t;
       if (c.n(0) && local(c, 0, &t))
         c.put(printed("%d/%d/%d %02d:%02d %s", t.tm_mday, t.tm_mon + 1, t.tm_year + 1900, hour12(t.tm_hour),
                       t.tm_min, ampm(t.tm_hour)));
     }},
    {"datetime_short_month_first",
     [](const fn_call &c) {
       struct tm t;
       if (c.n(0) && local(c, 0, &t))
         c.put(printed("%d/%d/%d %02d:%02d %s", t.tm_mon + 1, t.tm_mday, t.tm_year + 1900, hour12(t.tm_hour),
                       t.tm_min, ampm(t.tm_hour)));
     }},
    {"weekday_divs",
     [](const fn_call &c) {
       // Every name is hidden whatever the day: a page's script shows the one it wants.
       std::string out = "<div id=DayNames>\r\n";
       for (int d = 0; d < 7; d++)
         out += printed("<div id=DayName%d style=\"position: absolute; visibility: %s\">%s</div>\r\n", d, "hidden",
                        c.translate(k_days[d]));
       out += "<div>&nbsp</div>\r\n</div>\r\n";
       // The max keeps a room below 2 from going negative and becoming a huge length as a size_t.
       c.put(sv(out).substr(0, (size_t)std::max(c.room - 2, 0)));
     }},
    {"weekday_name",
     [](const fn_call &c) {
       // The number comes from the template, so it is checked before it indexes the table; outside
       // 0 to 6 the result stays empty.
       int d = c.n(0);
       if (d >= 0 && d < 7) c.put(c.translate(k_days[d]));
     }},
    {"month_name",
     [](const fn_call &c) {
       int m = c.n(0);
       if (m >= 0 && m < 12) c.put(c.translate(k_months[m]));
     }},
    {"padzero2", [](const fn_call &c) { c.put(printed("%02d", c.n(0))); }},
    {"hour_text",
     [](const fn_call &c) {
       // 0 and 24 both mean midnight; 13 gives "1 pm", and hours outside 0 to 24 give nothing.
       int h = c.n(0);
       if (h == 0 || h == 24) c.put("12 am");
       else if (h == 12) c.put("12 pm");
       else if (h > 0 && h < 12) c.put(printed("%d am", h));
       else if (h > 12 && h < 24) c.put(printed("%d pm", h - 12));
     }},
    {"minute_text",
     [](const fn_call &c) {
       int m = c.n(0);
       if (m == 0) c.put(":00");
       else if (m > 0 && m < 10) c.put(printed(":0%d", m));
       else if (m >= 10 && m <= 59) c.put(printed(":%d", m));
     }},
    {"month_number_of", time_field<&tm::tm_mon>},
    {"month_date_of", time_field<&tm::tm_mday>},
    {"hour_of", time_field<&tm::tm_hour>},
    {"minute_of", time_field<&tm::tm_min>},
    {"year_of",
     [](const fn_call &c) {
       struct tm t;
       // 1900 is added only to a converted time, so a failed conversion gives 0 and not 1900.
       c.put_int(local(c, 0, &t) ? t.tm_year + 1900 : 0);
     }},
    {"weekday_of", time_field<&tm::tm_wday>},
    {"short_time_of",
     [](const fn_call &c) {
       struct tm t;
       if (!local(c, 0, &t)) return;
       // Full hours drop the minutes: 15:00 gives "3pm" and 15:05 gives "3:05pm".
       if (t.tm_min) c.put(printed("%d:%d%d%s", hour12(t.tm_hour), t.tm_min / 10, t.tm_min % 10, ampm(t.tm_hour)));
       else c.put(printed("%d%s", hour12(t.tm_hour), ampm(t.tm_hour)));
     }},
    {"quoted_encode",
     [](const fn_call &c) { mime_qp_encode(c.a(0), (int)strlen(c.a(0)), c.buf, c.room + 1); }},
    {"url_encode", [](const fn_call &c) { web_url_encode(c.a(0), c.buf, c.room + 1); }},
    {"url_encode_new", [](const fn_call &c) { web_url_encode_new(c.a(0), c.buf, c.room + 1); }},
    {"web_encode", [](const fn_call &c) { web_html_encode(c.buf, c.a(0), c.room + 1, 0); }},
    {"web_encode_multi_line", [](const fn_call &c) { web_html_encode(c.buf, c.a(0), c.room + 1, 1); }},
    {"string_encode", [](const fn_call &c) { web_string_encode(c.buf, c.a(0), c.room + 1); }},
    {"header_decode",
     [](const fn_call &c) {
       // The decoder works in place, so the raw text has to be in buf first.
       c.put(c.a(0));
       decode_header_words(c.buf, c.room + 1);
     }},
    {"string_encode_basic", [](const fn_call &c) { web_string_encode_basic(c.buf, c.a(0), c.room + 1); }},
    {"web_encode_js", [](const fn_call &c) { web_js_encode(c.buf, c.a(0), c.room + 1); }},
    // A name beginning "trim_": the number after it is the length.
    {"trim_", nullptr},
    {"mul", [](const fn_call &c) { c.put_int(wrap((long long)c.n(0) * c.n(1))); }},
    {"div", [](const fn_call &c) { c.put_int(c.n(1) ? wrap((long long)c.n(0) / c.n(1)) : 0); }},
    {"mod", [](const fn_call &c) { c.put_int(c.n(1) ? wrap((long long)c.n(0) % c.n(1)) : 0); }},
    {"minus", [](const fn_call &c) { c.put_int(wrap((long long)c.n(0) - c.n(1))); }},
    {"plus", [](const fn_call &c) { c.put_int(wrap((long long)c.n(0) + c.n(1))); }},
    {"percentage",
     [](const fn_call &c) {
       // A total of 0 is taken as 1, so 5 of 0 gives 500, where percentage2 gives 0. The double
       // keeps the product from overflowing, and results are held between 0 and 1000.
       double q = (double)c.n(0) * 100 / (c.n(1) ? c.n(1) : 1);
       c.put_int((long long)std::clamp(q, 0.0, 1000.0));
     }},
    {"percentage2",
     [](const fn_call &c) {
       if (!c.n(1)) return c.put("0");
       c.put_int((long long)std::clamp((double)c.n(0) * 100 / c.n(1), 0.0, 1000.0));
     }},
    {"if", [](const fn_call &c) { open_level(c, *c.a(0)); }},
    {"ifnot", [](const fn_call &c) { open_level(c, !*c.a(0)); }},
    {"ifany",
     [](const fn_call &c) {
       bool any = false;
       for (int i = 0; i < c.count; i++) any = any || *c.a(i);
       open_level(c, any);
     }},
    {"or",
     [](const fn_call &c) {
       bool any = false;
       for (int i = 0; i < c.count; i++) any = any || *c.a(i);
       c.truth(any);
     }},
    {"and",
     [](const fn_call &c) {
       // Starting from the count makes a call without arguments false instead of true.
       bool all = c.count > 0;
       for (int i = 0; i < c.count; i++) all = all && *c.a(i);
       c.truth(all);
     }},
    {"not", [](const fn_call &c) { c.truth(!*c.a(0)); }},
    {"equal", [](const fn_call &c) { c.truth(strcmp(c.a(0), c.a(1)) == 0); }},
    {"less_than", [](const fn_call &c) { c.truth(c.n(0) < c.n(1)); }},
    {"greater_than", [](const fn_call &c) { c.truth(c.n(0) > c.n(1)); }},
    {"equalnc", [](const fn_call &c) { c.truth(strcasecmp(c.a(0), c.a(1)) == 0); }},
    {"html_button",
     [](const fn_call &c) {
       char out[WEB_BUTTON_SIZE];
       web_html_button(c.a(0), c.a(1), c.a(2), out);
       c.put(out);
     }},
    {"system_slash",
     [](const fn_call &c) {
       std::string s = c.a(0);
       std::replace(s.begin(), s.end(), '/', '\\');
       c.put(s);
     }},
    {"host_name",
     [](const fn_call &c) {
       web_context *w = c.w;
       bool tls = w->link && (w->link->tls || w->link->secure);
       int port = w->host_port;
       // The port is left out when it is the scheme's default or -1: TLS on 443 shows no port, TLS
       // on 8443 ends in ":8443". Without a link the scheme is http.
       if (port != -1 && port != (tls ? 443 : 80)) c.put(printed("http%s://%s:%d", tls ? "s" : "", w->host, port));
       else c.put(printed("http%s://%s", tls ? "s" : "", w->host));
     }},
    {"concatenate",
     [](const fn_call &c) {
       std::string out;
       for (int i = 0; i < c.count; i++) out += c.a(i);
       c.put(out);
     }},
    {"form_input", [](const fn_call &c) { c.put(web_form_get(c.w, c.a(0))); }},
    {"input_or_output",
     [](const fn_call &c) {
       const char *form = web_form_get(c.w, c.a(0));
       emsg_console("input_or_output(%s,%s)\n", c.a(0), form);
       // What the form holds takes precedence; the variable is used only when the form value is
       // empty.
       c.put(*form ? form : web_var_get(c.w, c.a(0)));
     }},
    {"select_options", select_options},
    {"txt_size",
     [](const fn_call &c) {
       int b = c.w->browser;
       bool small_text = b == 3 || b == 4 || b == 5 || b == 7;
       c.put_int(small_text ? wrap(2LL * c.n(0)) : c.n(0));
     }},
    {"repeat",
     [](const fn_call &c) {
       std::string out, piece = c.a(1);
       for (int i = 0; i < std::min(c.n(0), 1000); i++) {
         // Only whole pieces are added, with two characters kept spare: with room 10 and "abc",
         // two pieces fit and the third is refused, as 3 >= 10 - 6 - 2.
         if ((int)piece.size() >= c.room - (int)out.size() - 2) break;
         out += piece;
       }
       c.put(out);
     }},
    {"lang_get", [](const fn_call &c) { c.put(c.translate(c.a(0))); }},
    {"decrypt",
     [](const fn_call &c) {
       char out[WEB_TEXT];
       c.put(clib_unscramble_value(c.a(0), out));
     }},
    {"section", section},
    {"instring", [](const fn_call &c) { c.truth(strstr(c.a(0), c.a(1)) != nullptr); }},
};

// Adding or removing an entry means changing this count too.
static_assert(sizeof k_functions / sizeof k_functions[0] == 90, "89 names and the trim_ prefix");

}  // namespace

// Returns 0 only when the buffer, context or name is unusable. An unknown name still returns 1,
// with a message as its result.
int web_function_call(web_context *w, const char *name, const char *const *args, int count, char *buf, int size) {
  if (!buf || size < 1) return 0;
  // Emptied before anything else can return: many bodies write nothing when they have no result
  // and rely on this.
  buf[0] = 0;
  if (!w || !name) return 0;
  char lower[WEB_NAME_MAX + 1];
  lib_ncpy(lower, name, WEB_NAME_MAX);
  lib_str_lower(lower);
  // A count beyond WEB_FN_ARGS or below 0 is brought into range, and one byte of size is set aside
  // for the NUL, so a size of 1 leaves room for no characters.
  fn_call c{w, args, std::clamp(count, 0, (int)WEB_FN_ARGS), buf, size - 1};
  for (const fn_entry &f : k_functions) {
    // The 5 is the length of "trim_": "trim_20" gives the first 20 bytes of the argument, and
    // "trim_" alone reads as 0 and gives nothing.
    if (!f.body && strncmp(lower, f.name, 5) == 0) {
      first_chars(c, c.a(0), num(lower + 5));
      return 1;
    }
    if (!f.body || strcmp(lower, f.name) != 0) continue;
    f.body(c);
    return 1;
  }
  // The name is encoded because it is text from the template going into a page.
  c.put("Unknown function name \"" + web_encode_name(lower) + "\"");
  return 1;
}
