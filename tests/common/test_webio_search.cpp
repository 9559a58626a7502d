// The admin page search in process: a command table of the test's own whose pages are fixtures,
// the result page rendered through the real templates into a string.
#include <gtest/gtest.h>
#include <string.h>

#include <filesystem>
#include <map>
#include <string>

#include "common/webio.h"
#include "common/webio_search.h"
#include "runtime/emsg.h"
#include "runtime/mutex.h"
#include "tests/support/zn_test.h"
#include "tests/support/zn_mutex_kinds.h"

namespace {

std::map<std::string, std::string> g_pages;  // command name -> page bytes
std::map<std::string, int> g_ran;

struct Row {
  const char *name;
  int changes;
};
const Row k_rows[] = {{"global", 0}, {"status", 0}, {"plain", 0}, {"nohead", 0}, {"global_save", 1},
                      {"search", 0}, {"many", 0}, {"long", 0}, {"pipes", 0}};

void *find(const char *name, int *changes) {
  for (const Row &r : k_rows) {
    if (strcmp(r.name, name) == 0) {
      *changes = r.changes;
      return (void *)&r;
    }
  }
  return nullptr;
}

int run(void *session, void *handler) {
  const Row *r = (const Row *)handler;
  g_ran[r->name]++;
  web_context *w = (web_context *)session;
  web_http_header_html(w);
  const std::string &page = g_pages[r->name];
  web_write(w, page.data(), (int)page.size());
  return 1;
}

using zn_test::take;

class WebSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(99, g_kinds);
    emsg_set_level("debug");
    ASSERT_EQ(1, emsg_set_log_path(dir_.file("news.log").c_str()));
    std::filesystem::create_directories(dir_.file("web"));
    ASSERT_TRUE(zn_test::write_file(dir_.file("web/search_top.htm"), "[top]\n"));
    ASSERT_TRUE(zn_test::write_file(dir_.file("web/search_end.htm"), "[end]\n"));
    web_global_var_set("cgi", "/admin");
    web_search_set_table(find, run);
    g_ran.clear();
    std::string many;
    for (int i = 0; i < 60; i++) many += "port xxxxxxxxx ";
    g_pages = {
        {"global", "<html><head><title>port</title></head><body>\n<h1>Settings</h1>"
                   "<p>The NNTP Port is set here</p><a name=\"nntp\"></a><p>Secure PORT</p><p>port again</p>"
                   "<a name=ab></a><p>Port after a short anchor</p><a NAME = 'web_port'>x</a><p>nothing</p></body></html>"},
        {"status", "<HTML><HEAD></HEAD><BODY><div>Listening on port 119</div></BODY></HTML>"},
        {"plain", "<html><head></head><body><p>no match here</p></body></html>"},
        {"nohead", "<html><body><p>port without a head end</p></body></html>"},
        {"global_save", "<html><head></head><body>port saved</body></html>"},
        {"search", "<html><head></head><body>port</body></html>"},
        {"many", "<html><head></head><body><p>" + many + "</p></body></html>"},
        {"long", "<html><head></head><body><p>" + std::string(50, 'a') + "port" + std::string(100, 'b') + "PORT" +
                     std::string(60, 'c') + "</p></body></html>"},
        {"pipes", "<html><head></head><body><p>port ||cgi|| here</p></body></html>"},
    };
  }
  void TearDown() override {
    web_search_set_table(nullptr, nullptr);
    emsg_set_log_path("");
    emsg_close_all();
  }
  std::string log() {
    emsg_flush_all();
    return zn_test::read_file(dir_.file("news.log"));
  }
  // The result page's body for a search.
  std::string search(const std::string &text, const std::string &pages, int *answer = nullptr) {
    web_context *w = web_context_new();
    std::string out;
    web_output_redirect(w, take, &out);
    w->no_page_comments = 1;
    web_form_set(w, "search_text", text.c_str());
    web_form_set(w, "search_pages", pages.c_str());
    int a = web_search_pages(w, w);
    if (answer) *answer = a;
    EXPECT_EQ(take, w->out_fn) << "the caller's output route comes back";
    web_context_free(&w);
    size_t body = out.find("\r\n\r\n");
    return body == std::string::npos ? out : out.substr(body + 4);
  }
  zn_test::TempDir dir_;
};

TEST_F(WebSearch, ResultsPerPageSectionWithTheirAnchors) {
  std::string page = search("port", "global, status");
  EXPECT_EQ(
      "[top]\n<b>global</b><br>"
      "The NNTP <a href=\"/admin?cmd=global\">Port</a> is set here<br>"
      "Secure <a href=\"/admin?cmd=global#nntp\">PORT</a><br>"
      "web_<a href=\"/admin?cmd=global#web_port\">port</a><br>"
      "<br><b>status</b><br>"
      "Listening on <a href=\"/admin?cmd=status\">port</a> 119<br>"
      "[end]\n",
      page);
  EXPECT_NE(std::string::npos, log().find("zmgr_cmd_search (global) start"));
  EXPECT_NE(std::string::npos, log().find("zmgr_cmd_search (status) done"));
}

TEST_F(WebSearch, Pages) {
  struct Case {
    const char *what;
    std::string text, pages;
    std::string expected;
    const char *logged;
  } cases[] = {
      {"no match at all", "nothing-like-this", "global,status", "[top]\n<b>No results found.</b><br>[end]\n", nullptr},
      {"a page that is no command", "port", "nosuch", "[top]\n<b>No results found.</b><br>[end]\n",
       "Search: page nosuch unknown"},
      {"a page without a head end", "port", "nohead", "[top]\n<b>No results found.</b><br>[end]\n", nullptr},
      {"a row that saves is never run", "port", "global_save", "[top]\n<b>No results found.</b><br>[end]\n",
       "Search: page global_save unknown"},
      {"the search itself is never run", "port", "search", "[top]\n<b>No results found.</b><br>[end]\n",
       "Search: page search unknown"},
      {"two matches 100 characters apart", "port", "long",
       "[top]\n<b>long</b><br>...aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa<a href=\"/admin?cmd=long\">port</a>" +
           std::string(40, 'b') + "......" + std::string(40, 'b') + "<a href=\"/admin?cmd=long\">PORT</a>" +
           std::string(40, 'c') + "...<br>[end]\n",
       nullptr},
      {"markup in page text stays text", "port", "pipes",
       "[top]\n<b>pipes</b><br><a href=\"/admin?cmd=pipes\">port</a> &#124;&#124;cgi&#124;&#124; here<br>[end]\n",
       nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.expected, search(c.text, c.pages));
    if (c.logged) {
      EXPECT_NE(std::string::npos, log().find(c.logged));
    }
  }
  EXPECT_EQ(0, g_ran["global_save"]);
  EXPECT_EQ(0, g_ran["search"]);
}

TEST_F(WebSearch, TooManyMatchesInOneSpan) {
  std::string page = search("port", "many");
  size_t start = page.find("<br>") + 4;
  std::string excerpt = page.substr(start, page.find("<br>[end]") - start);
  EXPECT_NE(std::string::npos, excerpt.find("<br><b>Too many results. Please refine your search</b>"));
  EXPECT_LE(excerpt.size(), 999u);
  EXPECT_GT(excerpt.size(), 800u);
}

TEST_F(WebSearch, EmptyFormSendsNothing) {
  int answer = -1;
  EXPECT_EQ("", search("", "global", &answer));
  EXPECT_EQ(0, answer);
  EXPECT_EQ("", search("port", "", &answer));
  EXPECT_EQ(0, answer);
}

}  // namespace
