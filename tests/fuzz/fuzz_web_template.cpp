// The template engine with its directives and functions: a page, a template it may include and
// a file of stored fields it may load, written to a template folder of their own, with request
// variables and a named list whose rows the input gives; shown with the output redirected. Only
// the engine runs: no list hook of the server is registered, so nothing reads or changes state.
// Input: "\n@@@\n" between the page, the included template, the fields file, the variables
// (name=value lines) and the list's rows (one a line).
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/webio.h"
#include "tests/fuzz/fuzz_util.h"

namespace {

size_t g_shown = 0;

int take(void *, const char *bytes, int len) {
  if (len < 0 || (len > 0 && !bytes)) abort();
  g_shown += (size_t)len;
  return len;
}

std::vector<std::string> g_rows;

// The named list "rows", and the page's anonymous lists: one row a line of the input, each shown
// through the list's row text.
int rows(void *arg, const char *) {
  web_context *w = (web_context *)arg;
  for (const std::string &r : g_rows) {
    web_var_set(w, "row", r.c_str());
    web_list_row(w, nullptr);
  }
  return 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  zn_fuzz::setup();
  static const std::string folder = zn_fuzz::home().file("tpl");
  static web_context *w = [] {
    std::filesystem::create_directories(folder);
    web_context *c = web_context_new();
    web_output_redirect(c, take, nullptr);
    return c;
  }();
  std::vector<std::string> p = zn_fuzz::parts(data, size, 5);
  zn_fuzz::put_file(folder + "/t.htm", p[0]);
  zn_fuzz::put_file(folder + "/inc.htm", p[1]);
  zn_fuzz::put_file(folder + "/fields.dat", p[2]);
  web_context_reset(w);
  web_template_dir_set(w, folder.c_str());
  std::istringstream vars(p[3]);
  for (std::string line; std::getline(vars, line);) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) web_var_set(w, line.substr(0, eq).c_str(), line.substr(eq + 1).c_str());
  }
  web_form_set(w, "q", "query value");
  g_rows.clear();
  std::istringstream rows_in(p[4]);
  for (std::string line; std::getline(rows_in, line) && g_rows.size() < 50;) g_rows.push_back(line);
  web_callback_add(w, "rows", rows, w);
  w->callback_arg = w;
  g_shown = 0;
  w->header_sent = 1;  // the page alone, without a response head
  web_show_page(w, "t.htm", rows);
  if (w->include_depth < 0 || w->if_level < 0) abort();
  // A page that left a list open leaves nothing of it to the next request on the connection.
  web_context_reset(w);
  if (w->captures || w->list_capture) abort();
  return 0;
}
