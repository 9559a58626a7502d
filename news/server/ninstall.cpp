// The install-script interpreter: reading and replaying lines, variables, the command table,
// conditionals, labels, questions and messages, and the console callbacks.
#include "news/server/ninstall.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "runtime/emsg.h"
#include "news/server/ninstall_int.h"
#include "runtime/lib_file.h"
#include "runtime/lib_match.h"
#include "runtime/lib_text.h"

namespace {

const char *const k_support = "Please send the script and its .log file to your zarvonews supplier.";

struct ni_command {
  const char *name;
  ni_handler fn;
  int minimum;  // words, the command word included
};

enum control { C_NONE, C_QUESTION, C_MESSAGE, C_LABEL, C_GOTO, C_EXIT, C_IF, C_ELSEIF, C_ELSE, C_ENDIF };

// A row of kind C_NONE is run through its fn, which therefore must not be null. The other kinds
// carry a null fn and need a case of their own in ni_step, before the default there calls fn.
struct command_row {
  ni_command c;
  control kind;
};

// In table order; names compared without case.
const command_row k_commands[] = {
    {{"question", nullptr, 4}, C_QUESTION}, {{"message", nullptr, 1}, C_MESSAGE},
    {{"copy", ni_copy, 3}, C_NONE},         {{"delete", ni_delete, 2}, C_NONE},
    {{"mkdir", ni_mkdir, 2}, C_NONE},       {{"chmod", ni_nothing, 2}, C_NONE},
    {{"chown", ni_nothing, 3}, C_NONE},     {{"exist", ni_exist, 3}, C_NONE},
    {{"label", nullptr, 1}, C_LABEL},       {{"goto", nullptr, 1}, C_GOTO},
    {{"exit", nullptr, 0}, C_EXIT},         {{"quit", nullptr, 0}, C_EXIT},
    {{"if", nullptr, 3}, C_IF},             {{"elseif", nullptr, 3}, C_ELSEIF},
    {{"else", nullptr, 0}, C_ELSE},         {{"endif", nullptr, 0}, C_ENDIF},
    {{"set", ni_set, 2}, C_NONE},           {{"convert", ni_convert, 0}, C_NONE},
    {{"config", ni_config, 0}, C_NONE},     {{"scripts", ni_nothing, 0}, C_NONE},
    {{"startup", ni_startup, 1}, C_NONE},   {{"startmenu", ni_startmenu, 5}, C_NONE},
    {{"webuserpass", ni_webuserpass, 0}, C_NONE}, {{"sleep", ni_sleep, 1}, C_NONE},
    {{"startit", ni_startit, 1}, C_NONE},   {{"stopit", ni_stopit, 1}, C_NONE},
    {{"shell", ni_shell, 1}, C_NONE},       {{"loadconf", ni_loadconf, 2}, C_NONE},
    {{"makelog", ni_makelog, 1}, C_NONE},   {{"delaydelete", ni_delaydelete, 1}, C_NONE},
    {{"unstartup", ni_unstartup, 1}, C_NONE}, {{"setusergroup", ni_nothing, 2}, C_NONE},
    {{"getusergroup", ni_nothing, 1}, C_NONE},
};

// ---- Interpreter state, one set per process ----
int g_active;
// Ifs open at this point, counted in branches that are not taken too, so that each endif still
// closes its own if.
int g_depth;
// Compared with g_depth to tell whether an elseif or else may still run. After a false if at depth
// 1 this is 0 and g_depth == g_taken + 1 holds; after a true one it is 1 and it does not.
int g_taken;
// Goes on counting when a question is replayed and when the same process runs a second script;
// ni_run_script does not reset it.
int g_questions;
// A name is held once, as value_set replaces the value of a known name. Nothing is ever removed,
// so values outlive the script that set them.
std::vector<std::pair<std::string, std::string>> g_vars[NI_VAR_BUCKETS];
std::string g_log;
std::vector<std::string> g_secret = {"password"};  // variables never logged

// ---- Console callbacks ----

int console_error(const char *text) {
  printf("ERROR: %s\n", text);
  fflush(stdout);
  return 1;
}

// The result matters: run_message passes it on to ni_step, where 0 fails the script. A replacement
// callback must return something else to let the script go on.
int console_message(const char *text) {
  printf("%s\n", text);
  fflush(stdout);
  return 1;
}

// One line of standard input into out (NI_BUF bytes): 1, or 0 when the input has ended. A
// terminal is read raw with '*' shown for a password; piped input is read a byte at a time so
// that nothing past the line is taken from a later question's answer.
int read_answer(char *out, int pass) {
  out[0] = 0;
  if (isatty(STDIN_FILENO)) {
    lib_console_read_line(out, NI_LINE, pass);
    return 1;
  }
  int n = 0;
  // Tells an empty line from the end of the input: a lone newline is an answer of "", which lets
  // the default apply, while an end before any byte returns 0.
  bool any = false;
  for (;;) {
    char c;
    ssize_t got = read(STDIN_FILENO, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    any = true;
    if (c == '\n') break;
    // A line that is too long is still read to its newline; the bytes past NI_LINE are dropped
    // here, or the next question would take them as its answer.
    if (c == '\r' || n >= NI_LINE) continue;
    out[n++] = c;
  }
  out[n] = 0;
  if (!any) return 0;
  if (pass) {
    for (int i = 0; i < n; i++) fputc('*', stdout);
  } else {
    fputs(out, stdout);
  }
  fputc('\n', stdout);
  fflush(stdout);
  return 1;
}

bool yes_or_no(const char *text) {
  return !strcasecmp(text, "yes") || !strcasecmp(text, "no") || !strcasecmp(text, "y") || !strcasecmp(text, "n");
}

// Asks until it has a usable answer and returns 1, or 0 when the input ends. Only the yes-or-no
// rule is enforced here; the second entry is just collected, and run_question compares the two.
int console_question(int counter, const char *prompt, const char *deflt, int flags, char *answer, char *verify) {
  (void)counter;
  for (;;) {
    printf("%s\n[%s]? ", prompt, deflt);
    fflush(stdout);
    if (!read_answer(answer, flags & NI_PASS)) return 0;
    if (flags & NI_VERIFY) {
      printf("and again to verify\n[%s]? ", deflt);
      fflush(stdout);
      if (!read_answer(verify, flags & NI_PASS)) return 0;
    }
    if (!(flags & NI_YESNO)) return 1;
    // Enter alone must pick the default before the test below, or it would be asked again; for
    // other kinds of question run_question fills the default in.
    if (!answer[0]) lib_ncpy(answer, deflt, NI_LINE);
    if (yes_or_no(answer)) return 1;
  }
}

ni_error_fn g_error_cb = console_error;
ni_message_fn g_message_cb = console_message;
ni_question_fn g_question_cb = console_question;

// ---- Variables ----

unsigned ni_hash(const char *name) {
  const uint32_t n = NI_VAR_BUCKETS;
  uint32_t h = 0;
  uint32_t i = 1;
  for (const char *p = name; *p; p++, i++) {
    // Fixed to signed char, as plain char differs between platforms: the byte 0xE9 counts as -23
    // on all of them.
    int32_t v = (signed char)*p;
    h = (h + (uint32_t)v + i + n) * 1300493u;
    h %= 11187503u;
  }
  return h % n;
}

// Names are matched with case, unlike command words. The pointer leads into the bucket's vector
// and is good only until a new variable is added to that bucket.
std::pair<std::string, std::string> *find_var(const char *name) {
  for (auto &v : g_vars[ni_hash(name)])
    if (v.first == name) return &v;
  return nullptr;
}

// ---- Lines ----

// A line to run next: a line stored before (after a backward goto) or the next one of the file
// that is not a comment. 0 at the end of the file.
int next_line(ni_script *s, std::string &line) {
  // The cursor is the index of the line last run, so anything stored after it is replayed first.
  // The result 1 marks such a replayed line and 2 one fresh from the file, which ni_step still has
  // to check and store.
  if (s->cursor + 1 < (int)s->lines.size()) {
    line = s->lines[(size_t)++s->cursor];
    return 1;
  }
  char buf[NI_LINE + 1];
  for (;;) {
    if (s->at_end || !fgets(buf, sizeof buf, s->file)) {
      s->at_end = true;
      return 0;
    }
    // Skipped lines are never stored, so cursor and label positions count only lines that were
    // run. A '#' is a comment mark in the first column only.
    if (buf[0] != '#' && buf[0] != '\r' && buf[0] != '\n') break;
  }
  size_t n = strlen(buf);
  while (n > 0 && (buf[n - 1] == '\r' || buf[n - 1] == '\n')) buf[--n] = 0;
  line = buf;
  return 2;
}

bool blank_char(char c) { return c == ' ' || c == '\t'; }

// "$name$" replaced by its value into out (NI_BUF bytes); values with blanks are quoted outside
// quotes and an empty value that stands as a word is written "". An unknown name stays with its
// "$" and the rest of the line is dropped.
void ni_expand(const char *line, char *out) {
  size_t o = 0;
  const size_t cap = NI_BUF - 1;
  bool quoted = false;
  auto put = [&](const std::string &t) {
    for (char c : t)
      if (o < cap) out[o++] = c;
  };
  for (const char *p = line; *p && o < cap;) {
    if (*p != '$') {
      if (*p == '"') quoted = !quoted;
      out[o++] = *p++;
      continue;
    }
    const char *start = p + 1;
    const char *end = start;
    while (*end && *end != '$' && !blank_char(*end)) end++;
    std::string name(start, (size_t)(end - start));
    auto *v = find_var(name.c_str());
    if (!v) {
      put("$" + name);
      break;
    }
    // The value is copied as it stands: a "$" inside it is not expanded again, and a quote inside
    // it does not change the quoted state.
    const std::string &value = v->second;
    // Both quoting rules keep the words in their slots. With an empty a, "if $a$ == x" becomes "if
    // "" == x" and the operator stays word 2; a folder "/opt/my news" stays one word.
    bool has_blank = value.find_first_of(" \t") != std::string::npos;
    if (!quoted && has_blank) put("\"" + value + "\"");
    else if (!quoted && value.empty() && (o == 0 || blank_char(out[o - 1]))) put("\"\"");
    else put(value);
    p = *end ? end + 1 : end;
  }
  out[o] = 0;
}

// Words at blanks, tabs and line ends; double quotes group blanks into a word and are removed.
// At most NI_TOKENS words; the slots after the last are "".
void ni_tokenize(ni_script *s) {
  static const char k_empty[] = "";
  for (auto &t : s->tokens) t = k_empty;
  s->token_count = 0;
  // Words are packed in place, the write position never passing the read position. The tokens
  // point into buf and so last only until the next line is expanded.
  char *r = s->buf;
  char *w = s->buf;
  auto sep = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (*r && s->token_count < NI_TOKENS) {
    while (*r && sep(*r)) r++;
    if (!*r) break;
    char *word = w;
    bool quoted = false;
    while (*r && (quoted || !sep(*r))) {
      if (*r == '"') {
        quoted = !quoted;
        r++;
        continue;
      }
      *w++ = *r++;
    }
    // Step over the separator before the word is ended: when nothing was removed so far, w equals
    // r, and the terminating zero would land on the byte the loop reads next and end the line
    // early.
    if (*r) r++;
    *w++ = 0;
    s->tokens[s->token_count++] = word;
  }
  // A line of blanks only is one empty word, which names no command.
  if (s->token_count == 0) s->token_count = 1;
}

// ---- Conditionals ----

bool digit_first(const char *t) { return isdigit((unsigned char)t[0]) != 0; }

// Takes an ordering of -1, 0 or 1 and applies the operator to it. With an unknown operator known
// is false, and the callers fall back to the truth of the left word.
int compare(int cmp, const char *op, bool *known) {
  *known = true;
  if (!strcmp(op, "==")) return cmp == 0;
  if (!strcmp(op, "!=")) return cmp != 0;
  if (!strcmp(op, ">=")) return cmp >= 0;
  if (!strcmp(op, "<=")) return cmp <= 0;
  if (!strcmp(op, ">")) return cmp > 0;
  if (!strcmp(op, "<")) return cmp < 0;
  *known = false;
  return 0;
}

// Orders by bytes, so "10" comes before "9". A missing operator or an empty right side, even one
// written as "", leaves the decision to the left word alone.
bool text_condition(const char *left, const char *op, const char *right) {
  bool plain = lib_str_true(left) != 0;
  if (!*op || !*right) return plain;
  bool known = false;
  int c = strcmp(left, right);
  int v = compare(c < 0 ? -1 : c > 0, op, &known);
  return known ? v != 0 : plain;
}

// Compares by value when both sides start with a digit, so 10 > 9 holds. Only the leading digits
// count: "3.9" reads as 3. A side such as "-5" does not start with a digit and sends both to the
// text comparison.
bool if_condition(const char *left, const char *op, const char *right) {
  if (digit_first(left) && (!*right || digit_first(right))) {
    long long a = atoll(left);
    bool plain = a != 0;
    if (!*op || !*right) return plain;
    long long b = atoll(right);
    bool known = false;
    int v = compare(a < b ? -1 : a > b, op, &known);
    return known ? v != 0 : plain;
  }
  return text_condition(left, op, right);
}

// The depth grows even in a skipped branch, where the condition itself is not looked at.
void run_if(const char *const *p) {
  g_depth++;
  if (!g_active) return;
  bool value = if_condition(p[1], p[2], p[3]);
  g_active = value;
  g_taken = value ? g_depth : g_depth - 1;
}

// After a false if at depth 1, g_taken is 0 and the condition is tried; if it holds, g_taken
// becomes 1, so the elseif and else that follow at this depth stay off.
void run_elseif(const char *const *p) {
  if (g_depth != g_taken + 1) {
    g_active = 0;
    return;
  }
  if (g_active) return;
  if (text_condition(p[1], p[2], p[3])) {
    g_active = 1;
    g_taken = g_depth;
  }
}

void run_else(void) { g_active = g_depth == g_taken + 1 && !g_active; }

// For a lone false if, depth 1 and taken 0, the test 0 >= 0 turns running back on. For an if
// nested in its body, depth 2, the test 0 >= 1 fails and the lines after the inner endif stay
// skipped.
void run_endif(void) {
  if (g_taken >= g_depth - 1) g_active = 1;
  g_depth--;
}

// ---- Labels, questions, messages ----

ni_label_entry *find_label(ni_script *s, const char *name) {
  for (auto &l : s->labels)
    if (l.name == name) return &l;
  return nullptr;
}

// Stores the state of the conditionals with the position, since a goto may leave or enter an if
// block. A label met again is overwritten, so the latest pass counts.
void set_label(ni_script *s, const char *name, int line) {
  ni_label_entry *l = find_label(s, name);
  if (!l) {
    s->labels.push_back({name, 0, 0, 0, line});
    l = &s->labels.back();
  }
  l->depth = g_depth;
  l->taken = g_taken;
  l->active = g_active;
  l->line = line;
}

void run_goto(ni_script *s, const char *name) {
  ni_label_entry *l = find_label(s, name);
  if (!l) return;  // a label further down has not been read yet
  g_depth = l->depth;
  g_taken = l->taken;
  g_active = l->active;
  // next_line steps forward before it reads, so the line after this position is the one that runs.
  s->cursor = l->line;
}

// Splits at '|' and looks at no more than five words, ignoring unknown ones: "dir|reqd" gives
// NI_DIR and NI_REQD.
int question_flags(const char *text) {
  static const struct {
    const char *name;
    int flag;
  } k_flags[] = {{"yesno", NI_YESNO}, {"dir", NI_DIR}, {"verify", NI_VERIFY}, {"pass", NI_PASS}, {"reqd", NI_REQD}};
  int flags = 0, words = 0;
  std::string t = text;
  size_t at = 0;
  while (at <= t.size() && words < 5) {
    size_t bar = t.find('|', at);
    if (bar == std::string::npos) bar = t.size();
    std::string w = t.substr(at, bar - at);
    words++;
    for (auto &f : k_flags)
      if (!strcasecmp(w.c_str(), f.name)) flags |= f.flag;
    at = bar + 1;
  }
  return flags;
}

int run_question(ni_script *s, const char *const *p) {
  char label[20];
  snprintf(label, sizeof label, "%d", g_questions);
  // Each question is also a label named by its number. The position is one line earlier than for a
  // label command, so that a goto asks the question again instead of running what follows it.
  if (!find_label(s, label)) set_label(s, label, s->cursor - 1);
  const char *prompt = p[1], *deflt = p[2], *var = p[3];
  int flags = question_flags(p[4]);
  char answer[NI_BUF], verify[NI_BUF];
  int rc;
  for (;;) {
    answer[0] = verify[0] = 0;
    rc = g_question_cb(g_questions, prompt, deflt, flags, answer, verify);
    // A result of 0 fails the script, while a negative one leaves the variable as it was and lets
    // the script go on.
    if (rc <= 0) break;
    // Defaults go in before the checks, so an empty entry is judged by the default it stands for,
    // and two empty entries match.
    if (deflt[0] && !answer[0]) lib_ncpy(answer, deflt, NI_LINE);
    if (deflt[0] && !verify[0]) lib_ncpy(verify, deflt, NI_LINE);
    if ((flags & NI_DIR) && !strchr(answer, '/') && !strchr(answer, '\\')) {
      g_message_cb("Paths must contain / or \\");
      continue;
    }
    if ((flags & NI_VERIFY) && strcmp(answer, verify) != 0) {
      g_message_cb("Values do not match");
      continue;
    }
    if ((flags & NI_REQD) && !answer[0]) {
      g_message_cb("A value is required");
      continue;
    }
    break;
  }
  g_questions++;
  // Must come before value_set, which logs the value unless the name is already listed.
  if ((flags & NI_PASS) && std::find(g_secret.begin(), g_secret.end(), var) == g_secret.end())
    g_secret.push_back(var);
  if (rc > 0) value_set(var, answer);
  // Input that ends before the answer leaves the variable unset: the script cannot go on.
  if (rc == 0) ni_error("No answer to (%s)", prompt);
  return rc;
}

// A text starting with '|' names a file whose whole content is shown. A read failure returns 0
// explicitly, because ni_error returns what the callback gave, which is 1 on the console.
int run_message(const char *text) {
  if (text[0] != '|') return g_message_cb(text);
  std::string content;
  FILE *f = fopen(text + 1, "re");
  if (!f) return ni_error("Failed to locate (%s): %s", text + 1, strerror(errno)), 0;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) content.append(buf, n);
  bool bad = ferror(f);
  // Saved at once, as fclose may change errno.
  int err = errno;
  fclose(f);
  if (bad) return ni_error("Failed to read (%s): %s", text + 1, strerror(err)), 0;
  return g_message_cb(content.c_str());
}

std::string vformat(const char *fmt, va_list ap) {
  char text[NI_BUF];
  vsnprintf(text, sizeof text, fmt, ap);
  return text;
}

enum step_result { STEP_ON = 1, STEP_END = 0, STEP_FAIL = -1 };

step_result ni_step(ni_script *s) {
  std::string line;
  int got = next_line(s, line);
  if (!got) return STEP_END;
  if (got == 2) {
    int dollars = 0;
    for (char c : line) dollars += c == '$';
    if (dollars % 2) {
      ni_error("Script (%s) contains invalid command\n[%s]\n%s", s->path.c_str(), line.c_str(), k_support);
      return STEP_FAIL;
    }
    // Stored before expansion, so a replay after a goto uses the values the variables have by
    // then.
    s->lines.push_back(line);
    s->cursor = (int)s->lines.size() - 1;
  }
  ni_expand(line.c_str(), s->buf);
  ni_tokenize(s);
  const command_row *row = nullptr;
  for (const command_row &r : k_commands)
    if (!strcasecmp(r.c.name, s->tokens[0])) row = &r;
  if (!row) {
    ni_error("Unknown command (%s) in script (%s): [%s]", s->tokens[0], s->path.c_str(), line.c_str());
    return STEP_FAIL;
  }
  s->command = (int)(row - k_commands);
  // This check and the one above apply in skipped branches too. If nosuch is not set, "copy
  // $nosuch$ b" expands to "copy $nosuch", two words where three are needed, and the script fails.
  if (s->token_count < row->c.minimum) {
    ni_error("%s requires at least %d parameter(s)", row->c.name, row->c.minimum);
    return STEP_FAIL;
  }
  // Slots 1..minimum; words past the minimum are ignored.
  const char *p[NI_TOKENS + 1];
  // The slot at the minimum itself may be an optional word, such as the flags of a question, and
  // reads "" when left out.
  for (int i = 0; i <= NI_TOKENS; i++) p[i] = i <= row->c.minimum ? s->tokens[i] : "";
  p[0] = s->tokens[0];

  int rc = 1;
  // The four conditionals are handled whether or not the branch runs, or the depth would lose step
  // with the script.
  switch (row->kind) {
    case C_IF: run_if(p); break;
    case C_ELSEIF: run_elseif(p); break;
    case C_ELSE: run_else(); break;
    case C_ENDIF: run_endif(); break;
    default:
      // A branch not taken runs nothing: not a question, not a set, not a config.
      if (!g_active) break;
      if (row->c.minimum == 0) dmsg("%s()\n", row->c.name);
      else dmsg("%s(%s)\n", row->c.name, p[1][0] ? p[1] : "NULL");
      switch (row->kind) {
        case C_QUESTION: rc = run_question(s, p); break;
        case C_MESSAGE: rc = run_message(p[1]); break;
        case C_LABEL: set_label(s, p[1], s->cursor); break;
        case C_GOTO: run_goto(s, p[1]); break;
        case C_EXIT:
          dmsg("ni_exit()\n");
          s->exit_asked = true;
          rc = 0;
          break;
        default: rc = row->c.fn(s, p); break;
      }
  }
  // Refreshed after every command, so the next line can test $check$.
  value_set("check", std::to_string(s->staged).c_str());
  // Tested before rc, which an exit also sets to 0: an exit is a normal end, not a failure.
  if (s->exit_asked) return STEP_END;
  return rc == 0 ? STEP_FAIL : STEP_ON;
}

}  // namespace

namespace {

enum report_to { TO_ERROR, TO_INFO, TO_CONSOLE };

// The error goes to the error log and the error callback, progress to the info log and the
// message callback, a console text to the message callback alone.
int report(report_to where, const char *fmt, va_list ap) {
  std::string text = vformat(fmt, ap);
  if (where == TO_ERROR) emsg("%s\n", text.c_str());
  if (where == TO_INFO) imsg("%s\n", text.c_str());
  return where == TO_ERROR ? g_error_cb(text.c_str()) : g_message_cb(text.c_str());
}

}  // namespace

// Forms a whole function body and works only where the last named parameter is called fmt. The
// callback's result is handed back.
#define NI_REPORT(where)                \
  va_list ap;                           \
  va_start(ap, fmt);                    \
  int rc = report(where, fmt, ap);      \
  va_end(ap);                           \
  return rc

int ni_error(const char *fmt, ...) { NI_REPORT(TO_ERROR); }
int ni_inform(const char *fmt, ...) { NI_REPORT(TO_INFO); }
int ni_say(const char *fmt, ...) { NI_REPORT(TO_CONSOLE); }

int ni_script_error(void) { return ni_error("Script error, %s", k_support); }

// A null puts the console version back, so the three pointers are never null and are called
// without a test.
void ni_set_callbacks(ni_error_fn error, ni_message_fn message, ni_question_fn question) {
  g_error_cb = error ? error : console_error;
  g_message_cb = message ? message : console_message;
  g_question_cb = question ? question : console_question;
}

int value_set(const char *name, const char *value) {
  // A password never reaches the log.
  bool secret = std::find(g_secret.begin(), g_secret.end(), name) != g_secret.end();
  dmsg("value_set(%s)(%s)\n", name, secret ? "*" : value);
  if (auto *v = find_var(name)) {
    v->second = value;
    return 1;
  }
  g_vars[ni_hash(name)].emplace_back(name, value);
  return 1;
}

// An unset variable and an empty one both read "". The pointer belongs to the table: copy the text
// before setting any variable.
const char *ni_value(const char *name) {
  auto *v = find_var(name);
  return v ? v->second.c_str() : "";
}

const char *ni_log_path(void) { return g_log.c_str(); }

void ni_set_log_path(const char *path) {
  g_log = path;
  emsg_set_log_path(path);
}

int ni_run_script(const char *path) {
  // The log beside the caller, named after the script: "install.dat" logs to "install.log".
  std::string base = path;
  size_t slash = base.rfind('/');
  if (slash != std::string::npos) base.erase(0, slash + 1);
  size_t dot = base.rfind('.');
  if (dot != std::string::npos) base.erase(dot);
  ni_set_log_path((base + ".log").c_str());
  emsg_set_level("debug");
  ni_init_vars();
  // These are shared by the whole process, and a script that ended inside an if would leave them
  // set for the next one.
  g_active = 1;
  g_depth = 0;
  g_taken = 0;

  ni_script s{};
  s.path = path;
  // Before the first line, so that the first one stored gets index 0.
  s.cursor = -1;
  s.file = fopen(path, "re");
  int result = NI_RAN;
  if (!s.file) {
    ni_error("Cannot read the script (%s): %s", path, strerror(errno));
    result = NI_FAILED;
  } else {
    step_result r;
    while ((r = ni_step(&s)) == STEP_ON) {
    }
    if (r == STEP_FAIL) result = NI_FAILED;
    fclose(s.file);
  }
  // Runs after every outcome, including a script that could not be opened; the logs are closed
  // only after it.
  ni_delay_delete_run();
  emsg_close_all();
  return result;
}
