// The authentication-module pages end to end: the built server with the admin templates of the
// source tree, a catalogue naming the real ombrixauth and a scripted helper (tests/data/hallast),
// asked over loopback sockets as a browser would.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "news/settings/nini.h"
#include "news/web/hallast.h"
#include "runtime/mutex.h"
#include "runtime/pwhash.h"
#include "runtime/vini.h"
#include "tests/news/news_server_util.h"
#include "tests/news/nntp_test_util.h"
#include "tests/support/zn_settings.h"
#include "tests/support/zn_test.h"
#include "tests/support/zn_web.h"

namespace {

using namespace std::chrono_literals;

// Drives the admin pages over HTTP and checks three places for the outcome: the returned HTML, the
// files in the temporary home, and the log and user file of the scripted helper. SetUp only lays
// out the home; a test adds its own files and then calls start, which writes the ini file and
// launches the server. Changes travel from a posted form through the server into the ini file, the
// module's own file or the helper's request line, so a test follows one value across those stages.
// One further test calls the domain switch directly in this process, and the last hands the pages
// to a real browser.
const char *const k_password = "Adm1n-pass";

using zn_web::form;
using zn_web::title;

std::string http_exchange(int port, const std::string &request) { return zn_web::raw(port, request, nullptr, 120000).got; }

// The value of the setting line "key ..." in the ini text, "" when absent.
std::string ini_value(const std::string &ini, const std::string &key) {
  // The key must stand at the start of a line, after blanks at most, and be followed by a blank,
  // so a longer key with the same beginning does not match. It goes into the pattern unescaped and
  // must therefore hold no regex characters. The first matching line wins.
  std::smatch m;
  if (!std::regex_search(ini, m, std::regex("(^|\n)[ \t]*" + key + "[ \t]+([^\n]*)"))) return "";
  // Only the line's tail is trimmed. Quotes around the value stay, which is why callers compare
  // with a quoted text.
  std::string value = m[2].str();
  while (!value.empty() && (value.back() == ' ' || value.back() == '\r')) value.pop_back();
  return value;
}

class ModulePages : public ::testing::Test {
 protected:
  // Builds the home but starts no server, so that a test can still add module files or choose
  // extra ini lines.
  void SetUp() override {
    std::filesystem::copy(std::string(ZN_SOURCE_DIR) + "/data/web", home_.file("web"),
                          std::filesystem::copy_options::recursive);
    char stored[PWHASH_SIZE];
    // The admin file holds the hash, while the requests send the plain password.
    ASSERT_EQ(1, pwhash_make(k_password, stored, (int)sizeof stored));
    ASSERT_TRUE(zn_test::write_file(home_.file("admin.dat"), std::string("admin:") + stored + "\n"));
    helper_ = home_.file("helper.py");
    std::filesystem::copy_file(std::string(ZN_SOURCE_DIR) + "/tests/data/hallast/helper.py", helper_);
    // The server runs the copied script as a program, so it needs the execute bits.
    chmod(helper_.c_str(), 0755);
    ombrixauth_ = zn_test::built_program("ombrixauth");
    // A "name" line opens a module, and the lines after it, up to the next "name", are its
    // settings. The entries cover the cases the pages must tell apart: a real program without
    // settings, a scripted one with three, a program that does not exist, one for another system,
    // and one that may not be configured.
    ASSERT_TRUE(zn_test::write_file(
        home_.file("modules.dat"),
        "# test catalogue\n"
        "name#ombrixauth#TRUE#" + ombrixauth_ + "##ALL#\n"
        "name#scripted#FALSE#" + helper_ + "#scripted.ini#LINUX#http://example.test/get\n"
        "db#User file#" + home_.file("users.txt") + "#TRUE#FALSE#TRUE#FALSE#Where the users are kept\n"
        "verbose#Talk more#FALSE#TRUE#TRUE#FALSE#FALSE#More log lines\n"
        "greeting#Greeting#hello#FALSE#FALSE#FALSE#FALSE#Said at the start <b>\n"
        "name#absent#FALSE#/nonexistent/helper#absent.ini#ALL#http://example.test/absent\n"
        "name#windows#TRUE#win.exe##WIN32#\n"
        "name#fixed#NOCONF#fixed##ALL#\n"));
    chmod(home_.path().c_str(), 0700);
  }
  // Also called in the middle of a test to change servers. The exit file asks for an orderly end,
  // and the kill follows only if that takes more than 60 seconds. The condition makes the call do
  // nothing when no server was started or it has already ended.
  void TearDown() override {
    if (server_.pid > 0 && !server_.ended) {
      zn_test::write_file(home_.file("zarvonews.exit"), "");
      if (!server_.wait_end(60s)) server_.signal(SIGKILL);
    }
  }
  // Writes the ini file from scratch, so a second start in one test drops whatever the pages had
  // changed in it. The extra text must be whole lines of global settings, since it lands just
  // before the vdomain line. True once the server is listening.
  bool start(const std::string &extra = "") {
    std::string h = home_.path();
    ini_ = home_.file("zarvonews.ini");
    zn_test::write_file(ini_, "global_settings\n\tg_home \"" + h + "\"\n\tg_work_path \"" + h + "/work\"\n" +
                                  "\tg_index_path \"" + h + "/idx\"\n\tg_history_path \"" + h + "/hist\"\n" +
                                  "\tg_spool path=\"" + h + "/spool\" mb=1000\n\tg_nntp_port \"127.0.0.1:" + std::to_string(nntp_port_) + "\"\n" +
                                  "\tg_nntp_secure_port \"disabled\"\n\tg_manager_port \"127.0.0.1:" +
                                  std::to_string(port_) + "\"\n\tg_manager_secure_port \"disabled\"\n" +
                                  "\tg_lumbrin_port \"disabled\"\n\tg_lumbrin_secure_port \"disabled\"\n" +
                                  "\tg_hide_port \"disabled\"\n\tg_authent_domain \"FALSE\"\n" + extra +
                                  "vdomain name=\"localhost\"\n");
    return zn_news_test::start_listening(server_, ini_, home_.file("server.out")) > 0;
  }
  // The header must bring its own line end, because get and post put the next header or the blank
  // line straight after it.
  std::string auth() const { return zn_web::basic("admin", k_password); }
  // With signed_in false the request goes out without the sign-in header, which is how the 401 is
  // provoked.
  std::string get(const std::string &query, bool signed_in = true) {
    return http_exchange(port_, "GET /cgi/admin.cgi?" + query + " HTTP/1.0\r\nHost: 127.0.0.1\r\n" +
                               (signed_in ? auth() : "") + "\r\n");
  }
  // The extra text is for whole header lines, each with its own line end; it stands before the
  // blank line that opens the body.
  std::string post(const std::string &body, const std::string &extra = "") {
    return http_exchange(port_, "POST /cgi/admin.cgi HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: "
                           "application/x-www-form-urlencoded\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n" + auth() + extra + "\r\n" + body);
  }
  std::string ini() const { return zn_test::read_file(ini_); }
  std::string helper_log() const { return zn_test::read_file(home_.file("users.txt.log")); }

  // Declared before server_, so it is destroyed after it, as members go in reverse order.
  zn_test::TempDir home_;
  zn_news_test::Server server_;
  std::string ini_, helper_, ombrixauth_;
  // Chosen once per test, so a second start in the same test comes back on the same port.
  int port_ = zn_test::free_port();
  int nntp_port_ = zn_test::free_port();  // named: the server listens on the manager port too
};

// Turns a page's option tags into a list that can be compared whole, order included, with a star
// on the chosen one. A tag with value "scripted" and the word selected gives "scripted*"; without
// that word it gives "scripted".
std::vector<std::string> options(const std::string &page) {
  std::vector<std::string> out;
  std::regex option("<option value=\"([^\"]*)\" ([a-z]*)>");
  for (auto it = std::sregex_iterator(page.begin(), page.end(), option); it != std::sregex_iterator(); ++it)
    out.push_back((*it)[1].str() + ((*it)[2].str() == "selected" ? "*" : ""));
  return out;
}

TEST_F(ModulePages, TheRouterOffersOnlyTheNineCommandsAndAsksForTheSignIn) {
  ASSERT_TRUE(start()) << server_.output();
  struct Case {
    std::string query, title;
  } cases[] = {
      {"cmd=n_module", "Login module"},
      {"cmd=N_Users", "Users"},
      {"cmd=n_nothing", "Global settings"},
      {"", "Global settings"},
      {"n_users=Go", "Users"},
      {"cmd=&n_user_new=New", "Users"},
  };
  // The rows show that the command's case does not matter, that an unknown or missing command
  // falls back to the global settings, and that a field named after a command works as the command
  // itself. The last row adds that an empty cmd does not get in the way of such a field.
  for (const Case &c : cases) EXPECT_EQ(c.title, title(get(c.query))) << c.query;
  EXPECT_EQ(0u, get("cmd=n_module", false).find("HTTP/1.0 401")) << "no sign-in, no page";
  // A change sent from another site's page is refused.
  std::string refused = post(form({{"cmd", "n_module_restart"}}), "Origin: http://evil.example\r\n");
  // The post carries the right sign-in, so the foreign Origin header alone brings the 403.
  EXPECT_EQ(0u, refused.find("HTTP/1.0 403 Forbidden")) << refused.substr(0, 200);
}

TEST_F(ModulePages, TheModuleListMarksTheOneInUse) {
  ASSERT_TRUE(start()) << server_.output();
  // With no login process in the ini file "--none--" is the chosen entry. The module marked WIN32
  // in the catalogue is missing from the list.
  std::vector<std::string> want = {"--none--*", "ombrixauth", "scripted", "absent", "fixed"};
  EXPECT_EQ(want, options(get("cmd=n_module")));
  // Ends the first server by hand. The fresh Server record after it makes the closing TearDown
  // look after the second process instead of the one that is gone.
  TearDown();
  server_ = zn_news_test::Server();
  ASSERT_TRUE(start("\tg_authent_process \"/bin/cat -u\"\n")) << server_.output();
  // The command line "/bin/cat -u" belongs to no catalogue entry, so "--unknown--" is added and
  // chosen, and "--none--" is no longer offered.
  want = {"ombrixauth", "scripted", "absent", "fixed", "--unknown--*"};
  EXPECT_EQ(want, options(get("cmd=n_module")));
}

TEST_F(ModulePages, ConfiguringChecksTheModuleAndShowsItsSettingsEncoded) {
  // The form draws on two sources: db and verbose come from the running command line, greeting
  // from this file. "extra" is not in the catalogue at all, yet it must be offered too.
  ASSERT_TRUE(zn_test::write_file(home_.file("scripted.ini"), "greeting <script>x</script>\nextra TRUE\n"));
  ASSERT_TRUE(start("\tg_authent_process \"" + helper_ + " -db /tmp/other.txt -verbose\"\n")) << server_.output();
  // The capital S is deliberate: the catalogue spells the name "scripted", so the lookup must
  // ignore case.
  std::string page = get("cmd=n_module_configure&module_name=Scripted");
  EXPECT_EQ("Configure login module", title(page));
  // The catalogue's own value for db is users.txt, so this path shows that the setting in use wins
  // over it.
  EXPECT_NE(std::string::npos, page.find("<input type=text name=\"db\" value=\"/tmp/other.txt\">")) << page;
  EXPECT_NE(std::string::npos, page.find("<input type=checkbox name=\"verbose\" checked value=\"true\">"));
  EXPECT_NE(std::string::npos, page.find("value=\"&lt;script&gt;x&lt;/script&gt;\""));
  EXPECT_EQ(std::string::npos, page.find("<script>x"));
  EXPECT_NE(std::string::npos, page.find("<input type=checkbox name=\"extra\" checked value=\"true\">"));
  // The form carries the list of its own fields, which n_module_set reads to know what to save.
  // Catalogue settings come first, then the one found only in the file.
  EXPECT_NE(std::string::npos, page.find("name=\"module_fields\" value=\"db,verbose,greeting,extra\""));
  struct Case {
    std::string module, text;
  } cases[] = {
      {"absent", "You do not have the selected module, to download it please click the link shown below."},
      {"fixed", "This module cannot be configured via the web interface."},
      {"nosuch", "Invalid &#39;module_name&#39; (nosuch)"},
      {"", "Missing &#39;module_name&#39; variable"},
  };
  // Four ways to get no form: the program does not exist, the catalogue says NOCONF, the name is
  // unknown, or it is empty. The messages are searched in their encoded form, with &#39; for the
  // quotes.
  for (const Case &c : cases) {
    page = get("cmd=n_module_configure&module_name=" + c.module);
    EXPECT_NE(std::string::npos, page.find(c.text)) << c.module << "\n" << page;
  }
}

TEST_F(ModulePages, SettingAModuleWritesItsFileAndCommandLineAndRefusesBentValues) {
  ASSERT_TRUE(start("\tg_authent_info name=\"Phone\" field=\"phone\" access=\"rw\"\n")) << server_.output();
  std::string users = home_.file("users.txt");
  ASSERT_TRUE(zn_test::write_file(home_.file("scripted.ini"), "greeting old\n"));
  struct stat old_file {};
  // The inode number is remembered as the witness: writing into the old file would keep it, while
  // putting a new file under the name changes it.
  ASSERT_EQ(0, stat(home_.file("scripted.ini").c_str(), &old_file));
  // The field list also names "nosuch", which is neither a setting of the module nor sent with the
  // form. The exact comparisons below show that it leaves no trace in the command line or the
  // file.
  std::string page = post(form({{"cmd", "n_module_set"},
                                {"module_name", "scripted"},
                                {"module_fields", "db,verbose,greeting,nosuch"},
                                {"db", users},
                                {"verbose", "true"},
                                {"greeting", "good day"}}));
  EXPECT_EQ("Login module", title(page));
  EXPECT_NE(std::string::npos, page.find("Authentication module settings saved")) << page;
  // A text setting becomes "-db" and its value, and a ticked box becomes the bare "-verbose". The
  // greeting is not a command line setting and goes to scripted.ini instead.
  EXPECT_EQ("\"" + helper_ + " -db " + users + " -verbose\"", ini_value(ini(), "g_authent_process"));
  std::string file = zn_test::read_file(home_.file("scripted.ini"));
  EXPECT_EQ("#This file was generated by ZarvoMail you can change it here:\n#  http://127.0.0.1:" + std::to_string(port_) +
                "/cgi/admin.cgi?cmd=user_module\n\ngreeting good day\n",
            file);
  // The name with "_new" must not be left over once the save is done.
  EXPECT_FALSE(zn_test::file_exists(home_.file("scripted.ini_new")));
  // Replaced whole by a new file, never rewritten in place.
  struct stat new_file {};
  ASSERT_EQ(0, stat(home_.file("scripted.ini").c_str(), &new_file));
  EXPECT_NE(old_file.st_ino, new_file.st_ino);
  // The helper runs with the new line: the test lookup reached it.
  EXPECT_TRUE(zn_test::wait_until([&] { return helper_log().find("lookup test\n") != std::string::npos; }, 30s));
  EXPECT_NE(std::string::npos, get("cmd=n_module").find("<option value=\"scripted\" selected>"));

  // A quote or a line break in a value changes nothing.
  std::string before_ini = ini();
  // The quote would close the quoted command line early and add an argument of its own; the line
  // break would start a new settings line, "g_other 1". Both are tried once in the command line
  // value and once in the file value, with the other field good, so that a half-done save would
  // show.
  for (const std::string &bad : {std::string("a\" -evil \"b"), std::string("x\r\ng_other 1")}) {
    page = post(form({{"cmd", "n_module_set"}, {"module_name", "scripted"}, {"module_fields", "db,greeting"},
                      {"db", bad}, {"greeting", "fine"}}));
    EXPECT_NE(std::string::npos, page.find("Nothing saved")) << page;
    page = post(form({{"cmd", "n_module_set"}, {"module_name", "scripted"}, {"module_fields", "db,greeting"},
                      {"db", users}, {"greeting", bad}}));
    EXPECT_NE(std::string::npos, page.find("Nothing saved")) << page;
  }
  // Both files are compared whole with their state after the good save, so a partial write to
  // either would be seen.
  EXPECT_EQ(before_ini, ini());
  EXPECT_EQ(file, zn_test::read_file(home_.file("scripted.ini")));
}

TEST_F(ModulePages, TheRealOmbrixauthBecomesTheHelperWithoutASettingsFile) {
  ASSERT_TRUE(start()) << server_.output();
  // The catalogue gives this module no settings and no settings file, so the field list is empty
  // and the saved command line is just the quoted program path.
  std::string page = post(form({{"cmd", "n_module_set"}, {"module_name", "ombrixauth"}, {"module_fields", ""}}));
  EXPECT_EQ("Login module", title(page)) << page;
  EXPECT_EQ(std::string::npos, page.find("Failed to start module")) << page;
  EXPECT_EQ("\"" + ombrixauth_ + "\"", ini_value(ini(), "g_authent_process"));
  EXPECT_NE(std::string::npos, page.find("<option value=\"ombrixauth\" selected>"));
  // A restart of the helpers and the list again.
  page = post(form({{"cmd", "n_module_restart"}}));
  EXPECT_NE(std::string::npos, page.find("Restarting module(s)"));
  // The server runs it as its helper at once.
  auto helper_children = [&] {
    // Counts the direct children of the server with that program name by walking /proc, because
    // the page only shows what was saved, not what runs.
    int found = 0;
    for (const auto &e : std::filesystem::directory_iterator("/proc")) {
      std::string stat = zn_test::read_file(e.path().string() + "/stat");
      // The name stands in brackets and may itself contain a bracket, so the last one is taken.
      size_t close = stat.rfind(')');
      if (close == std::string::npos || stat.find("(ombrixauth)") == std::string::npos) continue;
      // After the closing bracket come a blank, the state letter and another blank, so the
      // parent's number starts four characters on: in "812 (ombrixauth) S 700" it reads 700.
      int parent = atoi(stat.c_str() + close + 4);
      if (parent == server_.pid) found++;
    }
    return found;
  };
  // Polled, since the new process may take a moment to appear after the restart.
  EXPECT_TRUE(zn_test::wait_until([&] { return helper_children() > 0; }, 30s));
}

// The steps build on each other: alice must be saved before she can be looked up, kept, searched
// for and deleted, and bob is added only for the double delete. Moving a step changes what the
// later ones find.
TEST_F(ModulePages, UsersAreSavedLookedUpSearchedAndDeletedThroughTheHelper) {
  std::string users = home_.file("users.txt");
  ASSERT_TRUE(start("\tg_authent_process \"" + helper_ + " -db " + users + "\"\n"
                    "\tg_authent_info name=\"Phone\" field=\"phone\" access=\"rw\"\n"
                    "\tg_authent_info name=\"Hidden\" field=\"secret\" access=\"none\"\n"))
      << server_.output();
  // A new user needs a password.
  std::string page = post(form({{"cmd", "n_user_save"}, {"username", "alice"}, {"details_fields", "phone"}}));
  EXPECT_NE(std::string::npos, page.find("A password is required to create a new user")) << page;
  page = post(form({{"cmd", "n_user_save"}, {"username", "alice"}, {"password", "Pw-alice1"},
                    {"details_fields", "phone"}, {"details_phone", "<123>"}}));
  EXPECT_EQ("Users", title(page)) << page;
  std::string db = zn_test::read_file(users);
  // The stored text starts with the hash's own mark, so the server has hashed the password before
  // passing it on. The next check makes sure the plain text is nowhere in the file.
  EXPECT_NE(std::string::npos, db.find("alice\t$pbkdf2$")) << db;
  EXPECT_EQ(std::string::npos, db.find("Pw-alice1")) << "the password reached the helper in the clear";
  // The value is stored as typed; the encoding belongs to the page only, as the lookup below
  // shows.
  EXPECT_NE(std::string::npos, db.find("phone=\"<123>\""));
  // Looked up: the details form with the stored value, encoded; the hidden field not offered.
  page = get("cmd=n_user_lookup&username=alice");
  EXPECT_NE(std::string::npos, page.find("id=\"details_phone\" value=\"&lt;123&gt;\"")) << page;
  EXPECT_EQ(std::string::npos, page.find("details_secret"));
  // The hidden field is left out of this list as well, so a save from this form does not name it.
  EXPECT_NE(std::string::npos, page.find("name=\"details_fields\" value=\"phone\""));
  // A new-user form names the user without looking it up: no token, no values.
  page = get("cmd=n_user_new&username=alice");
  EXPECT_NE(std::string::npos, page.find("id=\"details_phone\" value=\"\"")) << page;
  // Saved again without a password: "(NULL)" keeps the stored one.
  page = post(form({{"cmd", "n_user_save"}, {"username", "alice"}, {"details_fields", "phone"}, {"details_phone", "9"}}));
  EXPECT_NE(std::string::npos, helper_log().find("set alice (NULL) phone=\"9\"")) << helper_log();
  EXPECT_NE(std::string::npos, zn_test::read_file(users).find("alice\t$pbkdf2$"));
  // Not found: a search for names like it.
  page = get("cmd=n_user_lookup&username=ali");
  EXPECT_NE(std::string::npos, page.find("User (ali@localhost) not found")) << page;
  // The name that was not found is wrapped in stars to make the search pattern: "ali" becomes
  // "*ali*@localhost", which matches alice and gives a count of 1.
  EXPECT_NE(std::string::npos, page.find("<span id=\"search_string\">*ali*@localhost</span>"));
  EXPECT_NE(std::string::npos, page.find(">alice</a></li>"));
  EXPECT_NE(std::string::npos, page.find("Found: 1"));
  page = get("cmd=n_user_lookup&username=ali&lookup_quick=true");
  EXPECT_EQ(std::string::npos, page.find("search_results")) << "a quick lookup does not search";
  // Two users named by a prefix list are deleted one after the other; a failure stops the rest.
  post(form({{"cmd", "n_user_save"}, {"username", "bob"}, {"password", "Pw-bob1"}, {"details_fields", "phone"}}));
  // The userlist field holds a prefix, and the fields that begin with it name the users:
  // "del_alice" stands for alice. An empty user file afterwards proves that both deletes went
  // through.
  page = post(form({{"cmd", "n_user_delete"}, {"userlist", "del_"}, {"del_alice", "on"}, {"del_bob", "on"}}));
  EXPECT_EQ("", zn_test::read_file(users));
  page = post(form({{"n_user_delete", "Delete"}, {"username", "nobody"}}));
  // The helper's own error line is passed on to the page, so the admin sees why it failed.
  EXPECT_NE(std::string::npos, page.find("Failed to delete user (-ERR nobody no such user)")) << page;
  // A value that would break the helper's request line is refused.
  page = post(form({{"cmd", "n_user_save"}, {"username", "eve"}, {"password", "Pw-eve1"},
                    {"details_fields", "phone"}, {"details_phone", "a\" admin=\"1"}}));
  // The quote would end the phone value and turn the rest into a field of its own, admin="1". The
  // missing "eve" in the user file shows that nothing of the request was carried out.
  EXPECT_NE(std::string::npos, page.find("Nothing saved")) << page;
  EXPECT_EQ(std::string::npos, zn_test::read_file(users).find("eve"));
}

// A reader logs in while an admin deletes the user or gives it a new password: the helper answers
// the login from before the change, and that answer must not stay in the login cache, or the
// deleted user or the old password would go on logging in from it.
TEST_F(ModulePages, ALoginAnsweredBeforeAUserChangeDoesNotLogInAfterIt) {
  std::string users = home_.file("users.txt");
  // The pipe holds the helper in the middle of a login: it waits there until the test writes to
  // it, which fixes the order of login and change without sleeps.
  ASSERT_EQ(0, mkfifo((users + ".gate").c_str(), 0600));
  // Two helpers: the admin's change goes to the one the held login leaves free.
  ASSERT_TRUE(start("\tg_authent_process \"" + helper_ + " -db " + users + "\"\n\tg_authent_number 2\n"))
      << server_.output();
  // Opens a new connection each time and returns the reply to the password line. Both AUTHINFO
  // lines are sent together, so the two replies are read in turn and the first is kept only for
  // the failure text.
  auto login = [this] {
    nntp_test::Client c;
    if (!c.connect_to("127.0.0.1", nntp_port_)) return std::string("no connection");
    std::string greeting = c.until("\r\n");
    c.send("AUTHINFO USER bob\r\nAUTHINFO PASS secret\r\n");
    std::string user = c.until("\r\n");
    std::string pass = c.until("\r\n", 120000);
    return pass.empty() ? "no reply after (" + greeting + user + ")" : pass;
  };
  struct Case {
    const char *name;
    std::string change;
  } cases[] = {
      {"deleted", form({{"cmd", "n_user_delete"}, {"username", "bob"}})},
      {"new password", form({{"cmd", "n_user_save"}, {"username", "bob"}, {"password", "N3w-pass"}, {"details_fields", "phone"}})},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Resets the state for each case. A ".held" file left from the case before would make the wait
    // below succeed at once, before the new login has reached the helper.
    ASSERT_TRUE(zn_test::write_file(users, "bob\tsecret\t\n"));
    remove((users + ".held").c_str());
    ASSERT_TRUE(zn_test::write_file(users + ".hold", ""));
    std::string first;
    // The login blocks until the pipe is opened, so it needs a thread of its own while this one
    // posts the change.
    std::thread reader([&] { first = login(); });
    bool held = zn_test::wait_until([&] { return zn_test::file_exists(users + ".held"); }, 60s);
    // Without a held login the change is not posted, but the code goes on, because the thread must
    // still be released and joined.
    std::string page = held ? post(c.change) : "";
    // The helper wrote .held just before it opens the pipe; opening the writing end waits for it.
    int gate = -1;
    // A write-only open without blocking fails while nobody has the pipe open for reading, so it
    // is retried until the helper is there. A blocking open could hang for good if the helper
    // never came.
    zn_test::wait_until([&] { return (gate = open((users + ".gate").c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }, 60s);
    if (gate >= 0) {
      EXPECT_EQ(3, write(gate, "go\n", 3));
      close(gate);
    }
    // Joined before the ASSERT below: a failed ASSERT leaves the function, and destroying a thread
    // that is still joinable ends the whole test program.
    reader.join();
    ASSERT_TRUE(held) << "the helper never got the login: " << first << "\n" << helper_log();
    EXPECT_EQ("Users", title(page)) << page;
    EXPECT_EQ(std::string::npos, zn_test::read_file(users).find("secret")) << "the change did not reach the helper";
    // The held login must still succeed, since the helper answered it from the user's state before
    // the change. This is what makes the next check meaningful: there was a good answer that could
    // have been kept.
    EXPECT_EQ("281 Authorization accepted\r\n", first) << "answered before the change";
    std::string again = login();
    // The same name and old password on a new connection must now be refused. An answer kept from
    // the first login would give 281 here.
    EXPECT_EQ(0u, again.rfind("452 ", 0)) << again;
  }
}

// ---- In this process ----

TEST(ModuleDomains, AViewMovesToTheDomainNamedOrNumberedAndStaysWhenThereIsNone) {
  mutex_init();
  zn_test::TempDir home;
  zn_settings::up(home.file("zarvonews.ini"));
  // The second name is in mixed case and the prefixes differ, so the test can see both that
  // lookups ignore case and that the view's other settings move along with the name.
  ASSERT_TRUE(zn_settings::load(home.file("zarvonews.ini"),
                                "global_settings\n\tg_home \"" + home.path() + "\"\n"
                                "vdomain name=\"first.test\"\n\tprefix \"one\"\n"
                                "vdomain name=\"Second.Test\"\n\tprefix \"two\"\n"));
  vini_handle *view = nullptr;
  ASSERT_EQ(1, vini_handle_new(&view, __FILE__, __LINE__));
  // Reads the name from the view at each call, so it follows the switches made in between.
  auto name = [&] { return std::string(vini_get_p(view, NINI_VDOMAIN, "name")); };
  int second = -1, first = -1;
  ASSERT_EQ(1, hallast_domain_switch(view, "second.test", -1, &second));
  EXPECT_EQ("Second.Test", name());
  EXPECT_STREQ("two", vini_str(view, NINI_PREFIX));
  ASSERT_EQ(1, hallast_domain_switch(view, "FIRST.TEST", -1, &first));
  EXPECT_EQ("first.test", name());
  // Domains are numbered one after the other in the order of the settings text.
  EXPECT_EQ(second, first + 1);
  struct Case {
    const char *name;
    int index;
    int switched;
    const char *lands_on;
  } cases[] = {
      {nullptr, second, 1, "Second.Test"},
      {"first.test", -1, 1, "first.test"},
      {"other.test", -1, 0, "first.test"},  // no such domain: the view stays
      {"", -1, 0, "first.test"},
      {nullptr, -1, 0, "first.test"},
      {nullptr, second + 1, 0, "first.test"},
  };
  // The rows run in order on one view, and each starts where the one before left it. The first two
  // move it to the second domain and back; the others must fail and leave it on "first.test",
  // including a number one past the last domain.
  for (const Case &c : cases) {
    // A value the function would not return for a domain: a failed switch must leave it untouched.
    int found = -7;
    EXPECT_EQ(c.switched, hallast_domain_switch(view, c.name, c.index, &found)) << (c.name ? c.name : "") << c.index;
    EXPECT_EQ(c.lands_on, name()) << (c.name ? c.name : "") << c.index;
    // A switch by number must report that same number. The only row that switches by name asks for
    // "first.test", so its expected number is first.
    EXPECT_EQ(c.switched ? (c.index >= 0 ? c.index : first) : -7, found);
  }
  // The place for the found number is optional, and a null view is answered with 0.
  EXPECT_EQ(1, hallast_domain_switch(view, nullptr, second, nullptr));
  EXPECT_EQ(0, hallast_domain_switch(nullptr, "first.test", -1, nullptr));
  vini_handle_free(&view, __FILE__, __LINE__);
  zn_settings::down();
}

TEST_F(ModulePages, ChromiumChoosesTheModuleAndSavesAUser) {
  // The browser and its driver are optional on a test machine, so their absence skips the test
  // instead of failing it, as does a missing selenium module.
  for (const char *p : {"/usr/bin/chromium", "/usr/bin/chromedriver"})
    if (access(p, X_OK) != 0) GTEST_SKIP() << p << " is not installed (scripts/setup-deps)";
  if (zn_news_test::run_program({"/usr/bin/python3", "-c", "import selenium"}, home_.file("probe.out")) != 0)
    GTEST_SKIP() << "python3-selenium is not installed";
  ASSERT_TRUE(start("\tg_authent_info name=\"Phone\" field=\"phone\" access=\"rw\"\n")) << server_.output();
  std::string shots = home_.file("shots");
  int rc = zn_news_test::run_program({"/usr/bin/python3", std::string(ZN_SOURCE_DIR) + "/tests/news/web/py/module_pages_browser.py",
                                      "http://127.0.0.1:" + std::to_string(port_), "admin", k_password, shots,
                                      home_.file("profile")},
                                     home_.file("browser.out"), 300);
  std::string out = zn_test::read_file(home_.file("browser.out"));
  ASSERT_EQ(0, rc) << out;
  for (const char *line : {"STEP module_set ok", "STEP user_search ok"}) EXPECT_NE(std::string::npos, out.find(line)) << out;
  // Looks at the file itself, so the pass does not rest on the browser script's report alone.
  EXPECT_NE(std::string::npos, zn_test::read_file(home_.file("scripted.ini")).find("greeting from the browser\n"));
  // The pictures lie in the test's temporary home. Naming a folder in ZN_KEEP_SHOTS copies them
  // there and overwrites files of the same name from an earlier run.
  if (const char *keep = getenv("ZN_KEEP_SHOTS"))
    std::filesystem::copy(shots, keep, std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
}

}  // namespace
