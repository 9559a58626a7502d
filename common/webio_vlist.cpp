// The settings list editor.
#include "common/webio_vlist.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "runtime/emsg.h"
#include "runtime/emsg_channel.h"
#include "runtime/lang.h"
#include "runtime/lib_match.h"
#include "runtime/lib_text.h"
#include "runtime/mutex.h"
#include "runtime/vini.h"

namespace {

// The setting whose list page is being shown; one for the process, under lock kind WEB.
int g_current = -1;
// Swapped by web_vlist_set_saver and read by web_vlist_save, which may run on different threads,
// hence the atomic. Null means no saver: the save then reports the file unwritten.
std::atomic<int (*)(char *, int)> g_saver{nullptr};

const char k_prefix[] = "vlist_";

// Turns a list name into a setting number by walking the settings. sizeof counts the closing NUL,
// so 6 characters are compared and skipped: "vlist_abc" looks for a setting named exactly "abc",
// case included. Gives -1 for null, another prefix or an unknown key.
int list_setting(const char *list) {
  if (!list || strncmp(list, k_prefix, sizeof k_prefix - 1) != 0) return -1;
  const char *key = list + sizeof k_prefix - 1;
  for (int n = 0; n < vini_count(); n++) {
    const char *name = vini_name(n);
    if (name && strcmp(name, key) == 0) return n;
  }
  return -1;
}

bool global_only(int x) { return (vini_flags(x) & VINI_GLOBAL_ONLY) != 0; }

// format must hold one %d and nothing else to fill: "p%dval" with 1 sets the page variable p1val.
// The finished name has to fit in 39 characters.
void var_n(web_context *w, const char *format, int n, const char *value) {
  char name[40];
  lib_snprintf(name, (int)sizeof name, format, n);
  web_var_set(w, name, value);
}

// A value a setting line cannot carry: it would end the quoted text or the line.
bool unstorable(const char *value) { return strpbrk(value, "\"\r\n") != nullptr; }

const char *say(web_context *w, const char *phrase) { return lang_translate(w->language, phrase); }

// One stored value, copied out so that it can be sorted. position is its place in stored order
// before sorting; number is the leading integer of the first parameter, used only by the numeric
// sort.
struct stored_row {
  std::vector<std::string> params;
  int position;
  long long number;
};

// Sets a variable for each parameter of the setting, with "" for those the row lacks, since the
// page variables still hold the previous row's values. Passing an empty vector therefore gives a
// blank row.
void show_row(web_context *w, const char *text, int x, int id, const std::vector<std::string> &params) {
  web_var_set_int(w, "id", id);
  for (int p = 0; p < vini_param_count(x); p++) var_n(w, "p%dval", p + 1, p < (int)params.size() ? params[p].c_str() : "");
  web_show_line(w, text, nullptr);
}

// What read_row found. When not_empty is false the caller skips the row without a message.
// Otherwise, if taken is false, the caller looks for the reason in this order: unstorable,
// message, refusal.
struct row_result {
  std::string line;
  bool not_empty = false, taken = true;
  int refusal = 1;           // what the check answered when it refused
  std::string message;       // the check's reason
  std::string unstorable;    // a field that no line can hold
  bool modified = false;
};

// Builds the setting line for form row k, one parameter at a time, and stops at the first one that
// is refused. A setting user with parameters name and mail gives: user name="a" mail="b". A
// setting with a single parameter leaves its name out: user "a".
row_result read_row(web_context *w, int x, int k, web_vlist_check_fn check, void *data, const char *required) {
  row_result r;
  int np = vini_param_count(x);
  char text[VLIST_TEXT];
  lib_snprintf(text, (int)sizeof text, "%.400s", vini_name(x));
  r.line = text;
  for (int p = 0; p < np; p++) {
    const char *pname = vini_param_name(x, p);
    char field_name[300];
    lib_snprintf(field_name, (int)sizeof field_name, "%.200s_", pname);
    const char *field = web_form_get_n(w, field_name, k);
    if (*field) r.not_empty = true;
    // With a single parameter an empty field is an empty row. not_empty is still false here, so
    // the caller passes over it silently.
    if (!*field && np == 1) {
      r.taken = false;
      break;
    }
    char out[VLIST_TEXT] = "", message[VLIST_TEXT] = "";
    if (check) {
      int answer = check(data, pname, field, out, message, VLIST_TEXT);
      // Ends both buffers whatever the check wrote, so the string calls below stay inside them.
      out[VLIST_TEXT - 1] = message[VLIST_TEXT - 1] = 0;
      if (answer == 0 || answer == -1) {
        r.taken = false;
        r.refusal = answer;
        r.message = message;
        break;
      }
    } else {
      lib_ncpy(out, field, VLIST_TEXT - 1);
    }
    // Tested on the checked value, so a check may fill in an empty field. Clearing not_empty makes
    // the caller drop the row without a message even when other fields were filled in.
    if (!*out && *required && lib_wild_list(required, pname)) {
      r.not_empty = false;
      r.taken = false;
      break;
    }
    // Looks at out, not at the field, because out is what goes into the line.
    if (unstorable(out)) {
      r.taken = false;
      r.unstorable = pname;
      break;
    }
    if (strcmp(out, field) != 0) r.modified = true;
    // The limits keep a piece inside text: at most 1 + 200 + 2 + 700 + 1 = 904 characters here and
    // 403 in the short form, against 999.
    if (np > 1) {
      lib_snprintf(text, (int)sizeof text, " %.200s=\"%.700s\"", pname, out);
    } else {
      lib_snprintf(text, (int)sizeof text, " \"%.400s\"", out);
    }
    r.line += text;
    if (r.line.size() > VLIST_TEXT - 1) r.line.resize(VLIST_TEXT - 1);
  }
  return r;
}

void join(std::string *all, const std::string &more) {
  if (more.empty()) return;
  if (!all->empty()) *all += ", ";
  *all += more;
  if (all->size() > VLIST_TEXT - 1) all->resize(VLIST_TEXT - 1);
}

}  // namespace

int web_vlist_set_saver(int (*save)(char *why, int size)) {
  g_saver.store(save);
  return 1;
}

// Control goes from here to the page and back into web_vlist_rows, which learns the setting only
// from g_current. MUTEX_WEB is held for the whole page, so two list pages cannot mix their
// settings. The callback takes the same mutex again, so it has to be one its owner may re-enter.
int web_vlist_show(web_context *w, const char *list, int allow_own, web_vlist_show_fn show, void *object) {
  int x = list_setting(list);
  if (!w || x < 0) return 0;
  mutex_guard lock(MUTEX_WEB);
  g_current = x;
  web_var_set(w, "title", vini_help(x));
  web_var_set(w, "varname", vini_name(x));
  for (int p = 0; p < vini_param_count(x); p++) {
    const char *pname = vini_param_name(x, p);
    // Two variables per column: for a first parameter "name", p1 is "name" and P1 is "Name".
    var_n(w, "p%d", p + 1, pname);
    std::string upper = pname;
    if (!upper.empty()) upper[0] = (char)toupper((unsigned char)upper[0]);
    var_n(w, "P%d", p + 1, upper.c_str());
  }
  web_var_set(w, "vlist_global", vini_is_global_multi(x) ? "true" : "false");
  // This is how web_vlist_rows gets the context back as its arg.
  w->callback_arg = w;
  char page[WEB_TEMPLATE_PATH_SIZE] = "vlist.htm";
  if (allow_own) {
    char own[WEB_TEMPLATE_PATH_SIZE], path[WEB_TEMPLATE_PATH_SIZE];
    lib_snprintf(own, (int)sizeof own, "vlist_%.200s.htm", vini_name(x));
    web_template_path(w, path, own);
    // path serves only to test that the file is readable; page receives the bare file name, like
    // the default "vlist.htm".
    if (access(path, R_OK) == 0) lib_ncpy(page, own, (int)sizeof page - 1);
  }
  if (show) {
    show(object, page, web_vlist_rows);
  } else {
    web_show_page(w, page, web_vlist_rows);
  }
  // Outside a list page the row callback finds -1 and returns 0.
  g_current = -1;
  return 1;
}

int web_vlist_rows(void *arg, const char *text) {
  web_context *w = (web_context *)arg;
  mutex_guard lock(MUTEX_WEB);
  int x = g_current;
  if (!w || !text || x < 0) return 0;
  int np = vini_param_count(x);
  vini_handle *view = nullptr;
  vini_handle_new(&view, __FILE__, __LINE__);
  int count = 0;
  web_var_set(w, "vlist_new", "");
  if (!view) {
    emsg("inihandle returned null\n");
  } else {
    // A setting that exists only globally has no value per domain, so the form's domain is ignored
    // for it, as web_vlist_save does too.
    if (!global_only(x)) vini_handle_switch_domain(view, atoi(web_form_get(w, "domainid")));
    std::vector<stored_row> rows;
    vini_cursor c;
    for (vini_cursor *at = vini_find_own(view, x, &c); at; at = vini_next_ptr(at)) {
      stored_row row;
      for (int p = 0; p < np; p++) row.params.emplace_back(vini_cur_text(at, p));
      row.position = count++;
      row.number = row.params.empty() ? 0 : strtoll(row.params[0].c_str(), nullptr, 10);
      rows.push_back(std::move(row));
    }
    // Sorting changes only the order shown: id keeps the stored position. As text "10" comes
    // before "9", as numbers after it. The sort is stable, so rows with equal keys stay in stored
    // order.
    if (lib_str_true(web_form_get(w, "vlist_sort"))) {
      bool numeric = lib_str_true(web_form_get(w, "vlist_isip")) != 0;
      std::stable_sort(rows.begin(), rows.end(), [numeric](const stored_row &a, const stored_row &b) {
        if (numeric) return a.number < b.number;
        const std::string &ta = a.params.empty() ? std::string() : a.params[0];
        const std::string &tb = b.params.empty() ? std::string() : b.params[0];
        return strcmp(ta.c_str(), tb.c_str()) < 0;
      });
    }
    for (const stored_row &row : rows) show_row(w, text, x, row.position, row.params);
  }
  // From here on the row text is shown for blank rows, and the page can tell by this variable.
  web_var_set(w, "vlist_new", "true");
  for (int p = 0; p < np; p++) var_n(w, "p%d", p + 1, vini_param_name(x, p));
  std::vector<std::string> blank;
  // Blank ids continue after the stored ones: three values use 0 to 2, the blanks 3 and 4. A
  // setting with one value gets a blank row only while nothing is stored.
  if (vini_is_multi(x)) {
    show_row(w, text, x, count, blank);
    show_row(w, text, x, count + 1, blank);
  } else if (count == 0) {
    show_row(w, text, x, 1, blank);
  }
  if (view) vini_handle_free(&view, __FILE__, __LINE__);
  return 1;
}

// Finds the setting by its pressed button, makes sure the request can be stored, then clears the
// list, sets the rows that pass read_row and writes the file. Both early refusals must stay ahead
// of vini_clear, because after it the old values are gone from the list.
int web_vlist_save(web_context *w, web_vlist_check_fn check, void *data, int allow_own, web_vlist_show_fn show,
                   void *object, int *saved) {
  if (saved) *saved = 0;
  if (!w) return 0;
  int x = -1;
  for (int n = 0; n < vini_count() && x < 0; n++) {
    const char *name = vini_name(n);
    char button[300];
    if (!name) continue;
    lib_snprintf(button, (int)sizeof button, "cmd_vlist_%.200s_save", name);
    if (web_form_button(w, button)) x = n;
  }
  // Values from an include file are never written back: a save would lose them.
  if (x < 0 || vini_is_included(x)) return 0;
  char list[300];
  lib_snprintf(list, (int)sizeof list, "vlist_%.200s", vini_name(x));
  int domain = global_only(x) ? 0 : atoi(web_form_get(w, "domainid"));
  if (domain < 0) {
    web_var_set(w, "vlist_message2", say(w, "Invalid domain"));
    web_vlist_show(w, list, allow_own, show, object);
    return 1;
  }
  // A cut form would clear the list and store only the rows that came.
  if (!web_body_complete(w)) {
    web_var_set(w, "vlist_message2", say(w, "The form arrived incomplete, nothing was saved"));
    web_vlist_show(w, list, allow_own, show, object);
    return 1;
  }
  char required[VLIST_TEXT];
  std::string messages, bad;
  int written = 0;
  {
    // One lock spans clearing, setting and writing, so others who take it do not meet a
    // half-filled list. The block closes before web_vlist_show, which waits for MUTEX_WEB.
    mutex_guard edit(vini_lock_all, vini_unlock_all);
    vini_clear(domain, x);
    lib_ncpy(required, web_form_get(w, "vlist_required"), VLIST_TEXT - 1);
    int unsaved = 0;
    // A stored row sets the count back to 0; empty and refused rows both add to it. With rows 0 to
    // 2 stored and nothing after them, reading ends after row 103.
    for (int k = 0; k < VLIST_ROWS_MAX && unsaved < VLIST_EMPTY_RUN; k++) {
      row_result r = read_row(w, x, k, check, data, required);
      if (r.modified) web_var_set(w, "vlist_message", say(w, "Some value(s) saved modified"));
      unsaved++;
      if (!r.not_empty) continue;
      if (r.taken) {
        imsg("vlist set (%s)\n", r.line.c_str());
        vini_set(domain, -1, -1, r.line.c_str());
        unsaved = 0;
      } else if (!r.unstorable.empty()) {
        join(&bad, r.unstorable + "_" + std::to_string(k));
      } else if (!r.message.empty()) {
        join(&messages, r.message);
      } else if (r.refusal == -1) {
        web_var_set(w, "vlist_message2", say(w, "Limit reached, some value(s) not saved"));
      } else {
        web_var_set(w, "vlist_message2", say(w, "Some value(s) incorrect and not saved"));
      }
    }
    char why[VLIST_TEXT] = "";
    // Loaded once, so the pointer tested is the pointer called.
    int (*save)(char *, int) = g_saver.load();
    written = save ? save(why, (int)sizeof why) : 0;
    if (!written) join(&messages, *why ? why : say(w, "Settings not saved"));
  }
  if (!bad.empty()) {
    std::string text = say(w, "Value(s) holding a double quote or a line break not saved");
    join(&messages, text + ": " + bad);
  }
  if (saved) *saved = written;
  // Collected messages replace a general vlist_message2 set in the loop, so the more precise text
  // is what the page shows.
  if (!messages.empty()) web_var_set(w, "vlist_message2", messages.c_str());
  web_vlist_show(w, list, allow_own, show, object);
  return 1;
}

// Sets one value through vini_set without calling g_saver. A missing or negative domain falls back
// to 0, unlike web_vlist_save, which refuses a negative one.
int web_class_set(web_context *w, const char *name) {
  if (!w || !name) return 0;
  int domain = atoi(web_form_get(w, "domainid"));
  if (domain < 0) domain = 0;
  char value[VLIST_TEXT], line[VLIST_CLASS_LINE + 1];
  web_path_forward(web_form_get(w, name), value, (int)sizeof value);
  // Tested after web_path_forward, on the text that really goes between the quotes.
  if (unstorable(value)) {
    web_log("class_set(%.200s) refused: the value holds a double quote or a line break\n", name);
    return 0;
  }
  lib_snprintf(line, (int)sizeof line, "%s \"%s\"", name, value);
  web_log("class_set(%s)\n", line);
  vini_set(domain, -1, -1, line);
  return 1;
}
