// zarvonews -install, -password and -uninstall as an administrator runs them: the real program,
// answers typed in (piped, and once on a terminal under tmux), a throw-away root for /etc, /usr
// and /var, and the installed server started, posted to, read from and stopped, all inside a
// network namespace of this test's own so that the standard ports are free.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/support/zn_test.h"
#include "tests/news/nntp_test_util.h"
#include "tests/news/tmux_util.h"

extern char **environ;

namespace {

using zn_test::file_exists;
using zn_test::read_file;
using zn_test::write_file;

using zn_test::has;

int mode_of(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (int)(st.st_mode & 07777) : -1;
}

// The enabling link names the unit as seen from inside the root, so it dangles here.
bool is_link(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The loopback device of a new network namespace starts down.
bool loopback_up() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
  bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  close(fd);
  return ok;
}

// Runs the program with the arguments, standard input from the file (or /dev/null) and the
// environment plus extra; its exit status, -1 when it did not end in time. Output in out.
int run(const std::vector<std::string> &args, const std::string &input, const std::vector<std::string> &extra,
        const std::string &folder, std::string *out) {
  std::vector<std::string> env_text;
  for (char **e = environ; *e; e++) env_text.push_back(*e);
  for (const std::string &e : extra) env_text.push_back(e);
  std::vector<char *> envp, argv;
  for (std::string &e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args_copy = args;
  for (std::string &a : args_copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string out_file = folder + "/out.txt";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, input.empty() ? "/dev/null" : input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  bool ended =
      zn_test::wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(240));
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  *out = read_file(out_file);
  return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Install : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Its own network: the installed server listens on the standard ports.
    s_netns = geteuid() == 0 && unshare(CLONE_NEWNET) == 0 && loopback_up();
  }
  void SetUp() override {
    if (!s_netns) GTEST_SKIP() << "needs root and a network namespace of its own";
    mkdir(root_.c_str(), 0755);
  }
  void TearDown() override {
    // A server this test left running is stopped through its exit file.
    if (file_exists(home_ + "/listen.is")) {
      write_file(home_ + "/zarvonews.exit", "");
      zn_test::wait_until([&] { return file_exists(home_ + "/stopped.ok"); }, std::chrono::seconds(60));
    }
  }
  // program: the zarvonews to run, the build's by default.
  int zarvonews(const std::string &road, const std::string &answers, std::string *out,
                const std::string &program = zn_test::built_program("zarvonews"),
                const std::vector<std::string> &env = {}) {
    std::string input = dir_.file("answers.txt");
    write_file(input, answers);
    std::vector<std::string> all{"ZN_ROOT=" + root_};
    all.insert(all.end(), env.begin(), env.end());
    return run({program, road}, input, all, dir_.path(), out);
  }
  // What an administrator unpacks when kembly was not built: the server and the login helper
  // with their help pages, away from the build folder. Its zarvonews.
  std::string kit_without_kembly() {
    std::string bin = dir_.file("kit");
    mkdir(bin.c_str(), 0700);
    mkdir((bin + "/help").c_str(), 0700);
    for (const char *program : {"zarvonews", "ombrixauth"}) {
      write_file(bin + "/" + program, read_file(zn_test::built_program(program)));
      chmod((bin + "/" + program).c_str(), 0755);
    }
    for (const char *page : {"global.htm", "domain.htm", "status.htm"})
      write_file(bin + "/help/" + page, read_file(std::string(ZN_BINARY_DIR) + "/help/" + page));
    return bin + "/zarvonews";
  }
  // One HTTP/1.0 GET on the admin port, with a Basic sign-in ("user:password" in base64) when
  // given: the whole answer.
  std::string admin_get(const std::string &path, const std::string &basic = "") {
    nntp_test::Client c;
    if (!zn_test::wait_until([&] { return c.connect_to("127.0.0.1", 8119); }, std::chrono::seconds(30))) return "";
    std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1:8119\r\n";
    if (!basic.empty()) request += "Authorization: Basic " + basic + "\r\n";
    c.send(request + "\r\n");
    return c.rest(30000);
  }
  // The admin pages of the installed server: the status page behind the password "first pass",
  // from the installed templates, and the help page its Help link names.
  void admin_pages(const std::string &when) {
    for (const char *name : {"web/status.htm", "web/nav.htm", "web/style.css", "www/lbrtick.gif", "help/status.htm",
                             "help/global.htm", "help/domain.htm", "modules.dat", "perflog/perflog.dat"}) {
      EXPECT_TRUE(file_exists(home_ + "/" + name)) << when << ": " << name;
      if (std::string(name).rfind("help/", 0) != 0) {
        EXPECT_TRUE(file_exists(root_ + "/usr/share/zarvonews/" + name)) << when << ": " << name;
      }
    }
    std::string page = admin_get("/cgi/admin.cgi?cmd=status", "YWRtaW46Zmlyc3QgcGFzcw==");  // admin:first pass
    EXPECT_TRUE(has(page, "HTTP/1.0 200")) << when << "\n" << page.substr(0, 600);
    EXPECT_TRUE(has(page, "ZarvoNews Version")) << when << "\n" << page.substr(0, 600);
    EXPECT_TRUE(has(page, "href=\"/help/status.htm\"")) << when << "\n" << page.substr(0, 600);
    EXPECT_FALSE(has(page, "no such template")) << when;
    page = admin_get("/cgi/admin.cgi?cmd=status", "YWRtaW46Zmlyc3QgcGFzc3g=");  // admin:first passx
    EXPECT_FALSE(has(page, "ZarvoNews Version")) << when << "\n" << page.substr(0, 600);
    page = admin_get("/help/status.htm");
    EXPECT_TRUE(has(page, "HTTP/1.0 200")) << when << "\n" << page.substr(0, 600);
    EXPECT_TRUE(has(page, read_file(std::string(ZN_SOURCE_DIR) + "/data/help/status.htm"))) << when;
  }
  // Greets, takes an article in a new group and serves it back.
  void post_and_read(const std::string &subject) {
    nntp_test::Client c;
    ASSERT_TRUE(zn_test::wait_until([&] { return c.connect_to("127.0.0.1", 119); }, std::chrono::seconds(30)));
    std::string line;
    ASSERT_TRUE(c.line(&line, 30000));
    ASSERT_EQ(line.substr(0, 3), "200") << line;
    std::string key = read_file(home_ + "/tarnil.key");
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
    c.send("TARNIL " + key + " newgroup local.test y A group to try posting in\r\n");
    ASSERT_TRUE(has(c.until("\r\n.\r\n", 30000), "Created (local.test)")) << "newgroup";
    c.send("POST\r\n");
    ASSERT_TRUE(c.line(&line, 30000));
    ASSERT_EQ(line.substr(0, 3), "340") << line;
    c.send("From: tester@example.org\r\nNewsgroups: local.test\r\nSubject: " + subject +
           "\r\nMessage-ID: <" + subject + "@example.org>\r\n\r\nposted through the installed server\r\n.\r\n");
    ASSERT_TRUE(c.line(&line, 30000));
    ASSERT_EQ(line.substr(0, 3), "240") << line;
    c.send("ARTICLE <" + subject + "@example.org>\r\n");
    ASSERT_TRUE(c.line(&line, 30000));
    ASSERT_EQ(line.substr(0, 3), "220") << line;
    std::string article = c.until("\r\n.\r\n", 30000);
    EXPECT_TRUE(has(article, "Subject: " + subject + "\r\n")) << article;
    EXPECT_TRUE(has(article, "posted through the installed server\r\n")) << article;
    c.send("QUIT\r\n");
  }
  // The web reader's templates and the mail subscriptions' template are in the home and beside
  // the installed data, and the reader's front page comes from them.
  void reader_front(const std::string &when) {
    for (const char *folder : {"/usr/share/zarvonews", "/var/lib/zarvonews"})
      for (const char *name : {"lumbrin/item.htm", "lumbrin/head.txt", "lumbrin/images.htm", "tomail_join.tpl"})
        EXPECT_TRUE(file_exists(root_ + folder + "/" + name)) << when << ": " << folder << "/" << name;
    nntp_test::Client c;
    ASSERT_TRUE(zn_test::wait_until([&] { return c.connect_to("127.0.0.1", 9080); }, std::chrono::seconds(30))) << when;
    c.send("GET /lumbrin?cmd=index HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    std::string page = c.rest(30000);
    EXPECT_TRUE(has(page, "HTTP/1.0 200")) << when << "\n" << page.substr(0, 600);
    EXPECT_TRUE(has(page, "<!-- Start of usertop.htm -->")) << when << "\n" << page.substr(0, 600);
    EXPECT_FALSE(has(page, "No such template")) << when;
  }
  static bool s_netns;
  zn_test::TempDir dir_;
  std::string root_ = dir_.file("root");
  std::string home_ = root_ + "/var/lib/zarvonews";
  std::string units_ = root_ + "/etc/systemd/system";
};
bool Install::s_netns = false;

TEST_F(Install, InstallUpgradePasswordUninstall) {
  std::string out;
  // Home (the default), administrator address, web user (the default), password twice; from a
  // kit without kembly, which the install leaves out without a word.
  ASSERT_EQ(zarvonews("-install", "\nnews@example.org\n\nfirst pass\nfirst pass\n", &out, kit_without_kembly(),
                      {"ZN_DATA_DIR=" + std::string(ZN_SOURCE_DIR) + "/data"}),
            0)
      << out;
  EXPECT_TRUE(has(out, "zarvonews is installed and running")) << out;
  EXPECT_FALSE(has(out, "first pass")) << "a typed password was shown";
  EXPECT_FALSE(has(out, "Failed")) << out;
  EXPECT_FALSE(file_exists(root_ + "/usr/sbin/kembly"));

  // Programs, data and help pages in place; programs stay programs.
  EXPECT_EQ(mode_of(root_ + "/usr/sbin/zarvonews"), 0755);
  EXPECT_EQ(mode_of(root_ + "/usr/sbin/ombrixauth"), 0755);
  EXPECT_TRUE(file_exists(root_ + "/usr/share/zarvonews/install/uninstall.dat"));
  EXPECT_TRUE(file_exists(root_ + "/usr/share/zarvonews/zarvonews.service.in"));
  EXPECT_TRUE(file_exists(root_ + "/usr/share/zarvonews/help/global.htm"));
  EXPECT_TRUE(has(read_file(root_ + "/usr/share/zarvonews/help/checksum.dat"), "global.htm\t"));
  EXPECT_EQ(mode_of(home_), 0700);

  std::string ini = read_file(root_ + "/etc/zarvonews.ini");
  EXPECT_TRUE(has(ini, "\tg_home \"" + home_ + "\"\n")) << ini;
  EXPECT_TRUE(has(ini, "\tg_authent_process \"" + root_ + "/usr/sbin/ombrixauth\"\n")) << ini;
  EXPECT_TRUE(has(ini, "\tg_manager \"news@example.org\"\n")) << ini;
  EXPECT_TRUE(has(ini, "\tg_admin_localhost \"false\"\n")) << ini;
  EXPECT_FALSE(has(ini, "g_access_feed")) << ini;
  // The server's name, in every Path and Message-ID it makes, is a dotted name of this machine.
  EXPECT_TRUE(std::regex_search(ini, std::regex("\nvdomain name=\"[a-z0-9-]+(\\.[a-z0-9-]+)+\"\n"))) << ini;

  std::string admin = read_file(home_ + "/admin.dat");
  EXPECT_EQ(admin.rfind("admin:$pbkdf2$", 0), 0u) << admin;
  EXPECT_EQ(mode_of(home_ + "/admin.dat"), 0600);

  // The unit is sound, names the installed program and settings, and is enabled.
  std::string unit = read_file(units_ + "/zarvonews.service");
  EXPECT_TRUE(has(unit, "ExecStart=\"" + root_ + "/usr/sbin/zarvonews\" \"-ini\" \"" + root_ +
                            "/etc/zarvonews.ini\"\n"))
      << unit;
  EXPECT_TRUE(is_link(units_ + "/multi-user.target.wants/zarvonews.service"));
  if (access("/usr/bin/systemd-analyze", X_OK) == 0) {
    std::string verify;
    EXPECT_EQ(run({"/usr/bin/systemd-analyze", "verify", units_ + "/zarvonews.service"}, "", {}, dir_.path(), &verify), 0)
        << verify;
  }

  // The server startit started: running in its home, taking and serving articles.
  EXPECT_TRUE(file_exists(home_ + "/listen.is"));
  post_and_read("installed");
  reader_front("installed");
  admin_pages("installed");

  // Upgrade: an edited data file stays and its new version waits in "new/"; the settings and
  // admin.dat stay; the server is stopped cleanly and started again.
  std::string edited = root_ + "/usr/share/zarvonews/help/global.htm";
  write_file(edited, read_file(edited) + "<!-- local note -->\n");
  ASSERT_EQ(zarvonews("-install", "", &out), 0) << out;
  EXPECT_TRUE(has(out, "Upgrading zarvonews")) << out;
  EXPECT_TRUE(has(out, ".. server has really stopped yay")) << out;
  EXPECT_TRUE(has(out, "1 changed file(s) kept")) << out;
  EXPECT_TRUE(has(read_file(edited), "local note"));
  EXPECT_FALSE(has(read_file(root_ + "/usr/share/zarvonews/help/new/global.htm"), "local note"));
  EXPECT_EQ(read_file(root_ + "/etc/zarvonews.ini"), ini);
  EXPECT_EQ(read_file(home_ + "/admin.dat"), admin);
  EXPECT_TRUE(has(out, "zarvonews is upgraded and running")) << out;
  post_and_read("upgraded");
  reader_front("upgraded");
  admin_pages("upgraded");
  // An upgrade from a build that has kembly brings it along.
  EXPECT_EQ(mode_of(root_ + "/usr/sbin/kembly"), 0755);

  // A new password: another salt and hash, the old password no longer in the file.
  ASSERT_EQ(zarvonews("-password", "admin\nsecond pass\nsecond pass\n", &out), 0) << out;
  std::string admin2 = read_file(home_ + "/admin.dat");
  EXPECT_EQ(admin2.rfind("admin:$pbkdf2$", 0), 0u) << admin2;
  EXPECT_NE(admin2, admin);

  // Uninstall, keeping the home: the server stops cleanly, unit and programs go.
  ASSERT_EQ(zarvonews("-uninstall", "no\n", &out), 0) << out;
  EXPECT_TRUE(file_exists(home_ + "/stopped.ok")) << out;
  EXPECT_FALSE(file_exists(home_ + "/listen.is"));
  EXPECT_FALSE(file_exists(units_ + "/zarvonews.service"));
  EXPECT_FALSE(is_link(units_ + "/multi-user.target.wants/zarvonews.service"));
  EXPECT_FALSE(file_exists(root_ + "/usr/sbin/zarvonews"));
  EXPECT_FALSE(file_exists(root_ + "/usr/share/zarvonews"));
  EXPECT_TRUE(file_exists(home_ + "/admin.dat"));
  EXPECT_TRUE(file_exists(root_ + "/etc/zarvonews.ini"));
  EXPECT_TRUE(file_exists("uninstall.log"));
}

TEST_F(Install, AnsweredOnATerminal) {
  zn_tmux::Session t(dir_.path());
  std::string cmd = "cd " + zn_tmux::shell_quoted(dir_.path()) + " && ZN_ROOT=" + zn_tmux::shell_quoted(root_) + " " +
                    zn_tmux::shell_quoted(zn_test::built_program("zarvonews")) + " -install; echo \"EXIT=$?\"; sleep 600";
  ASSERT_TRUE(t.start(cmd));
  std::string screen;
  ASSERT_TRUE(t.wait_for({"Home folder of the server", "[" + home_ + "]?"}, &screen)) << screen;
  t.keys("Enter");
  ASSERT_TRUE(t.wait_for({"E-mail address"}, &screen)) << screen;
  t.keys("news@example.org Enter");
  ASSERT_TRUE(t.wait_for({"User name for the web administration", "[admin]?"}, &screen)) << screen;
  t.keys("Enter");
  ASSERT_TRUE(t.wait_for({"Password for the web administration"}, &screen)) << screen;
  t.keys("t3rm Enter");
  ASSERT_TRUE(t.wait_for({"and again to verify"}, &screen)) << screen;
  // The password shows as stars only (looked at while on the screen: the copying scrolls it off).
  EXPECT_TRUE(has(screen, "****")) << screen;
  EXPECT_FALSE(has(screen, "t3rm")) << screen;
  t.keys("t3rm Enter");
  ASSERT_TRUE(t.wait_for({"EXIT=0"}, &screen, std::chrono::seconds(180))) << screen;
  EXPECT_FALSE(has(screen, "t3rm")) << screen;
  EXPECT_TRUE(file_exists(home_ + "/listen.is"));
  std::string out;
  ASSERT_EQ(zarvonews("-uninstall", "yes\n", &out), 0) << out;
  EXPECT_FALSE(file_exists(home_));
  EXPECT_FALSE(file_exists(root_ + "/etc/zarvonews.ini"));
}

TEST_F(Install, ScriptsComeOnlyFromTheDataFolder) {
  std::string out;
  // A script in the current folder is never run, whatever its name.
  write_file(dir_.file("install.dat"), "message PLANTED\n");
  write_file(dir_.file("password.dat"), "message PLANTED\n");
  EXPECT_EQ(zarvonews("-install", "", &out), 1) << out;
  EXPECT_FALSE(has(out, "PLANTED")) << out;
  EXPECT_TRUE(has(out, "Installing zarvonews")) << out;
  EXPECT_TRUE(has(out, "No answer to")) << out;
  EXPECT_EQ(zarvonews("-password", "", &out), 1) << out;
  EXPECT_FALSE(has(out, "PLANTED")) << out;
  EXPECT_TRUE(has(out, "Failed to read (" + root_ + "/etc/zarvonews.ini)")) << out;
  // -install ends the program when it is reached: a -stop before or after it changes nothing.
  for (const std::vector<std::string> &args : {std::vector<std::string>{"-stop", "-install"},
                                               std::vector<std::string>{"-install", "-stop"}}) {
    std::vector<std::string> cmd = {zn_test::built_program("zarvonews")};
    cmd.insert(cmd.end(), args.begin(), args.end());
    EXPECT_EQ(run(cmd, "", {"ZN_ROOT=" + root_}, dir_.path(), &out), 1) << out;
    EXPECT_TRUE(has(out, "Installing zarvonews")) << out;
    EXPECT_FALSE(file_exists(dir_.file("zarvonews.exit")));
  }
  // A program away from any data folder finds no script and says so.
  std::string bin = dir_.file("bin");
  mkdir(bin.c_str(), 0700);
  std::string copy = bin + "/zarvonews";
  write_file(copy, read_file(zn_test::built_program("zarvonews")));
  chmod(copy.c_str(), 0700);
  EXPECT_EQ(run({copy, "-uninstall"}, "", {"ZN_ROOT=" + root_}, dir_.path(), &out), 1) << out;
  EXPECT_TRUE(has(out, "Cannot find the script uninstall.dat")) << out;
  // Nothing installed: an uninstall runs to its end.
  EXPECT_EQ(zarvonews("-uninstall", "no\n", &out), 0) << out;
  EXPECT_TRUE(has(out, ".. server is not running")) << out;
}

}  // namespace
