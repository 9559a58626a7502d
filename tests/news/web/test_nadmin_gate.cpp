// The admin side's decisions on their own: which addresses the address rule lets in, when a
// request counts as sent by another site's page, what a request is refused for, which static
// paths expand an admin template, and which requests would change something.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/webio.h"
#include "news/web/hallast.h"
#include "news/web/madmin.h"
#include "news/web/nadmin.h"
#include "news/web/nadmin_gate.h"

namespace {

TEST(AdminGate, TheAddressRule) {
  struct Case {
    const char *list, *addr;
    int allowed;
  } cases[] = {
      {"", "203.0.113.9", 1},                     // no rule
      {"10.1.*, 192.168.*", "127.0.0.1", 1},      // this machine always
      {"10.1.*, 192.168.*", "127.0.0.2", 0},      // another loopback address is no exception
      {"10.1.*, 192.168.*", "192.168.4.5", 1},
      {"10.1.*, 192.168.*", "10.10.1.2", 0},
      {"10.1.*", "127.0.0.10", 0},
      {"10.1.*", "", 0},
      {"127.0.0.3", "127.0.0.3", 1},
  };
  for (const Case &c : cases) EXPECT_EQ(c.allowed, nadmin_ip_allowed(c.list, c.addr)) << c.list << " / " << c.addr;
}

TEST(AdminGate, RequestsFromAnotherSitesPage) {
  // The request's own: plain HTTP, Host "127.0.0.1:8119".
  struct Case {
    const char *site, *origin, *referer;
    int other;
  } cases[] = {
      {nullptr, nullptr, nullptr, 0},  // a script sends none of them
      {"same-origin", "http://127.0.0.1:8119", "http://127.0.0.1:8119/cgi/admin.cgi?cmd=global", 0},
      {"none", nullptr, nullptr, 0},   // typed or from a bookmark
      {"NONE", nullptr, nullptr, 0},
      {"same-site", nullptr, nullptr, 1},  // the reader's listener is the same site, another origin
      {"cross-site", nullptr, nullptr, 1},
      {"", "http://127.0.0.1:8120", nullptr, 1},
      {"", "https://127.0.0.1:8119", nullptr, 1},
      {"", "null", nullptr, 1},
      {"", "http://127.0.0.1:8119.evil.example", nullptr, 1},
      {"", "HTTP://127.0.0.1:8119", nullptr, 0},
      {"", nullptr, "http://127.0.0.1/cgi/admin.cgi", 1},  // port 80 is not 8119
      {"", nullptr, "http://evil.example/page", 1},
      {"", nullptr, "http://user@127.0.0.1:8119/x", 0},
      {"same-origin", nullptr, "http://evil.example/page", 1},
  };
  for (const Case &c : cases)
    EXPECT_EQ(c.other, nadmin_other_site(c.site, c.origin, c.referer, 0, "127.0.0.1", 8119))
        << (c.site ? c.site : "-") << " " << (c.origin ? c.origin : "-") << " " << (c.referer ? c.referer : "-");
  // The connection's scheme and the Host header's default port.
  EXPECT_EQ(0, nadmin_other_site("", "https://news.example", nullptr, 1, "news.example", -1));
  EXPECT_EQ(0, nadmin_other_site("", "https://news.example:443", nullptr, 1, "news.example", -1));
  EXPECT_EQ(1, nadmin_other_site("", "http://news.example", nullptr, 1, "news.example", -1));
  EXPECT_EQ(0, nadmin_other_site("", "http://[::1]:8119", nullptr, 0, "[::1]", 8119));
}

TEST(AdminGate, TheVerdictComesInTheRulesOrder) {
  struct Case {
    int ip_ok, signed_in, other_site, method, acts, verdict;
  } cases[] = {
      {1, 1, 0, WEB_METHOD_GET, 0, NADMIN_ALLOWED},
      {1, 1, 0, WEB_METHOD_POST, 1, NADMIN_ALLOWED},
      {1, 1, 0, WEB_METHOD_POST, 0, NADMIN_ALLOWED},
      {1, 1, 0, WEB_METHOD_GET, 1, NADMIN_NOT_POST},   // a link or a picture could send it
      {1, 1, 0, WEB_METHOD_OTHER, 1, NADMIN_NOT_POST}, // HEAD carries no Origin either
      {1, 1, 1, WEB_METHOD_GET, 0, NADMIN_OTHER_SITE},
      {1, 1, 1, WEB_METHOD_POST, 1, NADMIN_OTHER_SITE},
      {1, 0, 1, WEB_METHOD_POST, 1, NADMIN_SIGN_IN},
      {1, 0, 0, WEB_METHOD_GET, 0, NADMIN_SIGN_IN},
      {0, 1, 0, WEB_METHOD_POST, 1, NADMIN_NOT_ADMIN_IP},
      {0, 0, 1, WEB_METHOD_GET, 0, NADMIN_NOT_ADMIN_IP},
  };
  for (const Case &c : cases)
    EXPECT_EQ(c.verdict, nadmin_verdict_of(c.ip_ok, c.signed_in, c.other_site, c.method, c.acts))
        << c.ip_ok << c.signed_in << c.other_site << " method " << c.method << " acts " << c.acts;
}

TEST(AdminGate, OnlyATemplatesPageAmongTheStaticFilesIsForTheAdministrator) {
  const char *ref = "0123456789";
  const int P = NADMIN_STATIC_PERMANENT, S = NADMIN_STATIC_SCRIPTS, T = NADMIN_STATIC_PAGES, A = NADMIN_STATIC_ADMIN;
  struct Case {
    const char *path;
    int marks;
  } cases[] = {
      {"style.css", 0},
      {"tarnil.htm", 0},  // sent as it stands
      {"0123456789/style.css", P | S},
      {"0123456789/tarnil.htm", P | S},
      {"-cached-77/logo.gif", P},
      {"-tpl-/style.css", S | T},
      {"-tpl-/tarnil.htm", S | T | A},
      {"a/x-tpl-y/b/item.html", S | T | A},
      {"-tpl-.htm", 0},  // the mark is a folder's, not the file's
      {"0123456789/-tpl-/log.htm", P | S | T | A},
  };
  for (const Case &c : cases) EXPECT_EQ(c.marks, nadmin_static_marks(c.path, ref)) << c.path;
  EXPECT_EQ(0, nadmin_static_marks("/style.css", ""));
}

// A request's form as the router sees it.
class AdminActs : public ::testing::Test {
 protected:
  void SetUp() override { w_ = web_context_new(); }
  void TearDown() override { web_context_free(&w_); }
  void form(const std::vector<std::pair<std::string, std::string>> &fields) {
    web_context_free(&w_);
    w_ = web_context_new();
    for (const auto &f : fields) web_form_set(w_, f.first.c_str(), f.second.c_str());
  }
  web_context *w_ = nullptr;
};

TEST_F(AdminActs, WhichCommandsChangeSomething) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    int acts;
  } cases[] = {
      {{{"cmd", "global"}}, 0},
      {{{"cmd", "global_save"}}, 1},
      {{{"cmd_global_save", "Save"}}, 1},
      {{{"hcmd", "cmd_shutdown_now"}}, 1},
      {{{"cmd", "shutdown"}}, 0},
      {{{"cmd", "crash"}}, 1},
      {{{"cmd", "Global_save"}}, 0},  // no row: the global page
      {{{"cmd", "tarnil"}}, 0},       // the console's page
      {{{"cmd", "tarnil"}, {"p1", "newgroup"}}, 1},
      // Shows a page only; the console hook inside guards itself.
      {{{"cmd", "show_page"}, {"frame_page", "tarnil.htm"}, {"p1", "newgroup"}}, 0},
      {{{"cmd", "class"}, {"classid", "2"}}, 0},
      {{{"cmd", "class_add"}, {"classid", "-1"}}, 1},
      {{{"cmd_class_add", "Add"}, {"classid", "-1"}}, 1},
      {{{"cmd", "perflog"}, {"scale", "day"}}, 0},
      {{{"cmd", "perflog"}, {"action", "remove"}, {"counter", "disk_space"}}, 1},
      {{{"cmd", "perflog"}, {"mode", "freezeframe"}}, 1},
      {{{"cmd_perflog_remove", "disk_space"}}, 1},
      {{{"cmd", "vlist_g_feed"}}, 0},
      {{{"cmd_vlist_g_feed_save", "Save"}}, 1},
      {{{"cmd", "vlist_g_feed"}, {"cmd_vlist_g_feed_save", "Save"}}, 0},  // the list is shown, not saved
  };
  for (const Case &c : cases) {
    form(c.fields);
    EXPECT_EQ(c.acts, nadmin_command_acts(w_)) << c.fields[0].first << "=" << c.fields[0].second;
  }
}

TEST_F(AdminActs, WhichModulePagesChangeSomething) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    int acts;  // -1: no module page
  } cases[] = {
      {{{"cmd", "n_users"}}, 0},
      {{{"cmd", "n_user_lookup"}, {"username", "bob"}}, 0},
      {{{"cmd", "n_user_delete"}, {"username", "bob"}}, 1},
      {{{"cmd", "N_USER_SAVE"}}, 1},
      {{{"n_user_delete", "Delete"}, {"username", "bob"}}, 1},  // named by its button
      {{{"cmd", "n_module_restart"}}, 1},
      {{{"cmd", "global"}}, -1},
  };
  for (const Case &c : cases) {
    form(c.fields);
    EXPECT_EQ(c.acts, hallast_command_acts(w_)) << c.fields[0].first << "=" << c.fields[0].second;
  }
}

}  // namespace
