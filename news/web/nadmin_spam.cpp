// The simple filter rules: the list page, saving and adding rules, the generated block of the
// mail filter file and the stored test message.
#include "news/web/nadmin_spam.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/webio.h"
#include "news/link/mlink.h"
#include "news/settings/nini.h"
#include "news/web/nadmin.h"
#include "news/web/nadmin_gate.h"
#include "runtime/dfopen.h"
#include "runtime/emsg.h"
#include "runtime/lib_file.h"
#include "runtime/lib_text.h"
#include "runtime/mutex.h"
#include "runtime/tcplib.h"

namespace {

const char k_sample[] = "From: sample sender <sender@example.com>\r\nSubject: testing\r\n\r\ntext\r\n";

tcp_channel *g_test_out;  // the page of the running test (MFILTER lock)

std::string home_file(const char *name) {
  char path[NINI_TEXT_SIZE];
  return nini_home_file(name, path);
}

struct rule {
  std::string header, contains, action, to;
};

// A field that would end its rule early or break the generated quoted text.
bool field_ok(const std::string &v) { return v.find_first_of("|\"\r\n") == std::string::npos; }

bool rule_ok(const rule &r) { return field_ok(r.header) && field_ok(r.contains) && field_ok(r.action) && field_ok(r.to); }

std::string rule_line(const rule &r) { return r.header + "|" + r.contains + "|" + r.action + "|" + r.to + "|\n"; }

// Keeps empty fields between bars: "a||c|d|" is four fields.
std::vector<std::string> fields_of(const char *line) {
  std::vector<std::string> out;
  std::string cur;
  const char *c = line;
  for (; *c && *c != '\r' && *c != '\n' && out.size() < 99; c++) {
    if (*c == '|') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += *c;
    }
  }
  if (!cur.empty() && out.size() < 99) out.push_back(cur);
  return out;
}

bool read_lines(const std::string &path, std::vector<std::string> *lines) {
  FILE *f = DFOPEN(path.c_str(), "r");
  if (!f) return false;
  char line[1000];
  while (dfgets(line, (int)sizeof line, f, __FILE__, __LINE__)) lines->push_back(line);
  DFCLOSE(f);
  return true;
}

// Replaces path with text; the new file is written beside it and renamed into its place.
bool write_whole(const std::string &path, const std::string &text) {
  if (lib_file_replace_text(path.c_str(), text.c_str(), 0700)) return true;
  emsg("Rename %s_new failed %s\n", path.c_str(), strerror(errno));
  return false;
}

std::string generated_block(bool *have_rules) {
  std::vector<std::string> lines;
  *have_rules = read_lines(home_file("simple.dat"), &lines);
  if (!*have_rules) return "";
  std::string out = "# BEGIN_AUTO Generated section do NOT EDIT this bit\n";
  char buf[5000];
  for (const std::string &l : lines) {
    std::vector<std::string> f = fields_of(l.c_str());
    if (f.size() < 4) continue;
    lib_snprintf(buf, (int)sizeof buf, "if (isin(\"%s\",\"%s\")) %s \"%s\"\n", f[0].c_str(), f[1].c_str(),
                 lib_lower(f[2]).c_str(), f[3].c_str());
    out += buf;
  }
  out += "# END_AUTO Generated section do NOT EDIT this bit\n";
  return out;
}

int rebuild_locked(void) {
  std::vector<std::string> old;
  read_lines(home_file("mfilter.rul"), &old);
  bool have_rules = false;
  std::string block = generated_block(&have_rules);
  std::string out;
  bool met = false;
  for (size_t i = 0; i < old.size(); i++) {
    if (!met && old[i].find("BEGIN_AUTO") != std::string::npos) {
      met = true;
      out += block;
      size_t j = i + 1;
      while (j < old.size() && old[j].find("END_AUTO") == std::string::npos) j++;
      i = j;  // the END_AUTO line (or the end) is skipped too
      continue;
    }
    out += old[i];
    if (!old[i].empty() && old[i].back() != '\n') out += "\n";
  }
  if (!met) out += block;
  if (write_whole(home_file("mfilter.rul"), out)) return 1;
  emsg("Rename mfilter.new failed %s\n", strerror(errno));
  return 0;
}

int show(mlink *m) { return nadmin_show_page(m, "spamlist.htm", nadmin_spamlist_rows); }

}  // namespace

int nadmin_spamlist_rows(void *session, const char *) {
  mlink *m = (mlink *)session;
  if (!m) return 0;
  web_context *w = mlink_web(m);
  FILE *f = DFOPEN(home_file("simple.dat").c_str(), "r");
  if (!f) return 1;
  char line[1000];
  for (int n = 0; dfgets(line, (int)sizeof line, f, __FILE__, __LINE__); n++) {
    web_var_set_int(w, "n", n);
    std::vector<std::string> fields = fields_of(line);
    if (fields.size() <= 3) continue;
    web_var_set(w, "header", fields[0].c_str());
    web_var_set(w, "contains", fields[1].c_str());
    web_var_set(w, "action", fields[2].c_str());
    web_var_set(w, "to", fields[3].c_str());
    if (web_list_row(w, nadmin_spamlist_rows) == 0) break;
  }
  DFCLOSE(f);
  return 1;
}

int nadmin_spamlist_page(mlink *m) {
  web_context *w = mlink_web(m);
  if (!web_form_get(w, "message")[0]) web_var_set(w, "message", k_sample);
  return show(m);
}

int nadmin_mfilter_rules(FILE *f) {
  bool have = false;
  std::string block = generated_block(&have);
  fwrite(block.data(), 1, block.size(), f);
  return 1;
}

int nadmin_mfilter_rebuild(void) {
  mutex_guard lock(MUTEX_MFILTER);
  return rebuild_locked();
}

int nadmin_spamlist_save(mlink *m) {
  if (!nadmin_may_act(m)) return 0;
  web_context *w = mlink_web(m);
  std::string text;
  for (int n = 0; n < NADMIN_SPAM_ROWS; n++) {
    rule r{web_form_get_n(w, "header_", n), web_form_get_n(w, "contains_", n), web_form_get_n(w, "action_", n),
           web_form_get_n(w, "to_", n)};
    if (r.header.empty()) continue;
    if (!rule_ok(r)) {
      web_var_set(w, "error", "A rule may not hold |, \" or a line break");
      show(m);
      return 0;
    }
    text += rule_line(r);
  }
  {
    mutex_guard lock(MUTEX_MFILTER);
    if (!write_whole(home_file("simple.dat"), text)) {
      emsg("Could not write simple.dat %s\n", strerror(errno));
      return 1;
    }
    rebuild_locked();
  }
  show(m);
  return 1;
}

int nadmin_spamlist_add(mlink *m) {
  if (!nadmin_may_act(m)) return 0;
  web_context *w = mlink_web(m);
  rule r{web_form_get(w, "header"), web_form_get(w, "contains"), web_form_get(w, "action"), web_form_get(w, "to")};
  if (!rule_ok(r)) {
    web_var_set(w, "error", "A rule may not hold |, \" or a line break");
    show(m);
    return 0;
  }
  {
    mutex_guard lock(MUTEX_MFILTER);
    std::vector<std::string> lines;
    read_lines(home_file("simple.dat"), &lines);
    std::string text;
    for (const std::string &l : lines) text += l.empty() || l.back() == '\n' ? l : l + "\n";
    text += rule_line(r);
    if (!write_whole(home_file("simple.dat"), text)) return 0;
    rebuild_locked();
  }
  show(m);
  return 1;
}

int nadmin_mfilter_print(const char *text) {
  if (g_test_out && text) tcp_write(g_test_out, text, (int)strlen(text));
  return 1;
}

int nadmin_mfilter_test(void *session, const char *) {
  mlink *m = (mlink *)session;
  if (!m) return 1;
  mutex_guard lock(MUTEX_MFILTER);
  FILE *f = DFOPEN(home_file("mfilter.test").c_str(), "w");
  if (!f) return 1;
  g_test_out = m->link;
  std::string message = web_form_get(mlink_web(m), "message");
  if (message.size() > NADMIN_SPAM_MESSAGE) message.resize(NADMIN_SPAM_MESSAGE);
  web_var_set(mlink_web(m), "message", message.c_str());
  size_t at = 0;
  for (;;) {
    size_t lf = message.find('\n', at);
    // A last line without its line end is not a whole line.
    if (lf == std::string::npos) break;
    std::string line = message.substr(at, lf - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    fprintf(f, "%s\n", line.c_str());
    at = lf + 1;
  }
  fflush(f);
  fsync(fileno(f));
  DFCLOSE(f);
  g_test_out = nullptr;
  return 1;
}

int nadmin_mfilter_test_page(mlink *m) {
  web_context *w = mlink_web(m);
  web_list_callback_add(w, "do_mfilter_test", nadmin_mfilter_test);
  web_var_set(w, "message", web_form_get(w, "message"));
  return show(m);
}
