// The command line of the built program: the option table, its refusals and its one-shot roads.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>

#include <map>
#include <regex>
#include <set>
#include <string>

#include "news/settings/nini.h"
#include "tests/news/news_server_util.h"
#include "tests/support/zn_test.h"

namespace {

using zn_news_test::Server;
using zn_test::file_exists;
using zn_test::read_file;

using zn_test::has;

// Compared byte for byte behind the refusal line, so a change to the program's usage text has to
// be made here too.
const char *const k_usage =
    "Usage: zarvoftp [-install] [-thread n] [-port n] [-password] \n"
    "    -hist basic1,2,3  Run history test sequence\n"
    "    -db create,read\n"
    "    -index create,read\n"
    "    -pull basic\n"
    "    -long_test\n";

// gtest builds a new fixture object for each test, so each test has its own dir_ and can check
// that a marker file is absent without seeing another test's leftovers.
class NewsOptions : public ::testing::Test {
 protected:
  std::string file(const std::string &name) const { return dir_.file(name); }
  // Runs the program to its end with these arguments; its output is in out.txt.
  void run(Server &s, const std::vector<std::string> &args, const std::vector<std::string> &env = {}) {
    zn_news_test::run(s, args, file("out.txt"), env);
    // A failed ASSERT returns from this helper alone; the calling test goes on with its next
    // statement. A test with several runs reuses out.txt, so it checks one run's output before it
    // starts the next.
    ASSERT_TRUE(s.ended);
  }
  zn_test::TempDir dir_;
};

TEST_F(NewsOptions, UnknownSwitchesPrintTheUsageAndEnd) {
  // Switches are matched with their exact case and their dash: "-TEST" and "-Ini" differ from
  // accepted switches only in case, "ini" lacks the dash and "-" has nothing behind it.
  for (const char *arg : {"-bogus", "-TEST", "-Ini", "ini", "-"}) {
    Server s;
    // The bad switch stands before -stop, which would write zarvonews.exit if it were carried out;
    // the check after the loop shows that it was not.
    run(s, {"-test", arg, "-stop"});
    EXPECT_TRUE(s.exited_with(2)) << arg << " " << s.status;
    EXPECT_EQ(s.output(), std::string("Unknown command line switch (") + arg + ")\n" + k_usage) << arg;
  }
  // Nothing started, nothing written.
  EXPECT_FALSE(file_exists(file("zarvonews.exit")));
  EXPECT_FALSE(file_exists(file("news.log")));
}

TEST_F(NewsOptions, SwitchWithoutItsValueIsRefused) {
  Server s;
  // -ini comes last, so no argument is left to serve as its value.
  run(s, {"-test", "-ini"});
  EXPECT_TRUE(s.exited_with(2)) << s.status;
  EXPECT_EQ(s.output(), std::string("Command line switch -ini needs a value\n") + k_usage);
}

TEST_F(NewsOptions, IniPathOfAtMostOneHundredCharacters) {
  std::string ini = zn_news_test::ini_text(dir_.path());
  std::string exact = dir_.path() + "/";
  // Pads the name to the limit: with a folder path of 30 characters, exact is 31 long here, so 100
  // - 31 - 4 = 65 x's and ".ini" make 100. The folder path must leave room for this, as the
  // subtraction is unsigned and would wrap.
  exact += std::string(100 - exact.size() - 4, 'x') + ".ini";
  ASSERT_EQ(exact.size(), 100u);
  ASSERT_TRUE(zn_test::write_file(exact, ini));
  Server ok;
  run(ok, {"-ini", exact, "-stop"});
  EXPECT_TRUE(ok.exited_with(0)) << ok.output();
  EXPECT_TRUE(has(ok.output(), "Using ini file (" + exact + ")\n")) << ok.output();
  EXPECT_TRUE(file_exists(file("zarvonews.exit")));
  // The first run's marker has to go, or the absence check after the refused run would find it.
  ASSERT_EQ(remove(file("zarvonews.exit").c_str()), 0);

  // One more character is refused, not cut to a path that happens to exist.
  std::string longer = exact.substr(0, exact.size() - 4) + "y.ini";
  // Dropping ".ini" leaves 96 characters, and "y.ini" adds 5.
  ASSERT_EQ(longer.size(), 101u);
  // The longer file exists with valid settings, so its length is the one reason left to refuse it.
  ASSERT_TRUE(zn_test::write_file(longer, ini));
  Server refused;
  run(refused, {"-ini", longer, "-stop"});
  EXPECT_TRUE(refused.exited_with(1)) << refused.output();
  EXPECT_TRUE(has(refused.output(), "Ini file path too long, at most 100 characters: " + longer + "\n"))
      << refused.output();
  EXPECT_FALSE(has(refused.output(), "Using ini file")) << refused.output();
  EXPECT_FALSE(file_exists(file("zarvonews.exit")));
}

TEST_F(NewsOptions, RelativeIniPathIsTakenFromTheStartFolder) {
  zn_news_test::write_ini(dir_);
  Server s;
  run(s, {"-ini", "zarvonews.ini", "-stop"});
  EXPECT_TRUE(s.exited_with(0)) << s.output();
  // The bare name must be reported as a full path, which shows that it was resolved against the
  // folder the program started in.
  EXPECT_TRUE(has(s.output(), "Using ini file (" + file("zarvonews.ini") + ")\n")) << s.output();
  EXPECT_TRUE(file_exists(file("mon.exit")));
}

TEST_F(NewsOptions, OptionsWithoutEffectAreAccepted) {
  std::string ini = zn_news_test::write_ini(dir_);
  Server s;
  // A non-numeric watchdog process id selects no watchdog mode.
  run(s, {"-debug", "-nothreads", "-fixgaps", "-crash", "5", "-news", "x", "-size", "7", "-index", "foo",
          "-db", "create", "-hist", "basic", "-msg", "m", "-item", "i", "-long_test", "-group", "g",
          "-pull", "basic", "-restart", "-smtp", "mail.example", "-manager", "a@b", "-ip_to_scan", "1.2.3.4",
          "-monitor", "abc", "-test", "-ini", ini, "-stop"});
  // Status 0 also shows that each option took its own value: a "5" or "foo" left over would be
  // read as an unknown switch and end the run with status 2.
  EXPECT_TRUE(s.exited_with(0)) << s.output();
  EXPECT_FALSE(has(s.output(), "Unknown")) << s.output();
  // Written by the -stop at the very end of the list, so the whole list was read.
  EXPECT_TRUE(file_exists(file("zarvonews.exit")));
}

TEST_F(NewsOptions, IniDocsWithoutItsThreeValuesPrintsItsUsage) {
  Server s;
  // Two values where three are needed; unlike an unknown switch, this ends with status 1.
  run(s, {"-inidocs", "a", "b"});
  EXPECT_TRUE(s.exited_with(1));
  EXPECT_EQ(s.output(),
            "Usage: e.g. -inidocs ../zevuzadidi/zarvomail/help/global_source.htm "
            "../zevuzadidi/zarvomail/help/global.htm domain.htm");
}

TEST_F(NewsOptions, CrashNowEndsAbnormallyAtOnce) {
  Server s;
  // -bogus would end the run with status 2 and the usage text. An abort with this one line of
  // output shows that parsing stopped at -crash_now.
  run(s, {"-crash_now", "-bogus"});
  EXPECT_TRUE(s.killed_by(SIGABRT)) << s.status;
  EXPECT_EQ(s.output(), "crashing now\n");
}

TEST_F(NewsOptions, ThreadSelfTestRunsItsThreadsToTheEnd) {
  Server s;
  run(s, {"-test_threads", "3", "-bogus"});
  EXPECT_TRUE(s.exited_with(0)) << s.output();
  std::string out = s.output();
  // A find result of 0 means that the output begins with this line.
  EXPECT_EQ(out.find("thread_test 3\n"), 0u) << out;
  EXPECT_TRUE(has(out, "aa Successfully created 3 threads\n")) << out;
  // The threads may finish in any order, so each line is searched for on its own.
  for (int i = 0; i < 3; i++) EXPECT_TRUE(has(out, "Test " + std::to_string(i) + " finished\n")) << out;
  // Every thread made its 100 passes.
  int ends = 0;
  // Passes count from 0, so "endloop 99" is the hundredth. The at++ steps past the start of a
  // match so that the next search cannot find it again; three threads give three matches.
  for (size_t at = 0; (at = out.find("endloop 99\n", at)) != std::string::npos; at++) ends++;
  EXPECT_EQ(ends, 3);
  EXPECT_TRUE(std::regex_search(out, std::regex("Waiting on thread 3/3\n$"))) << out;
  EXPECT_FALSE(has(out, "Unknown")) << out;
  EXPECT_TRUE(file_exists(file("test.dat")));
}

TEST_F(NewsOptions, ThreadSelfTestWithNoThreads) {
  Server s;
  run(s, {"-test_threads", "0"});
  EXPECT_TRUE(s.exited_with(0));
  // With zero threads both summary lines still appear, and the wait line reads 0/0.
  EXPECT_EQ(s.output(), "thread_test 0\naa Successfully created 0 threads\nWaiting on thread 0/0\n");
}

TEST_F(NewsOptions, AddServiceRegistersTheProgramAgain) {
  std::string ini = zn_news_test::write_ini(dir_);
  // A stand-in for systemctl that records its calls; nothing is running.
  std::string bin = file("bin"), units = file("units");
  ASSERT_EQ(mkdir(bin.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(units.c_str(), 0700), 0);
  // The script appends its arguments to calls.txt and answers "is-active" with status 3,
  // everything else with 0.
  std::string fake = bin + "/systemctl";
  ASSERT_TRUE(zn_test::write_file(fake, "#!/bin/sh\n"
                                        "echo \"$*\" >> \"" + file("calls.txt") + "\"\n"
                                        "[ \"$1\" = is-active ] && exit 3\n"
                                        "exit 0\n"));
  ASSERT_EQ(chmod(fake.c_str(), 0700), 0);
  char exe[4096];
  // The program reports its resolved path, so links in the build folder's path must be resolved
  // here before the texts are compared.
  ASSERT_NE(realpath(zn_test::built_program("zarvonews").c_str(), exe), nullptr);

  Server s;
  run(s, {"-addsvc", "-ini", ini}, {"PATH=" + bin + ":/usr/bin:/bin", "ZN_SYSTEMD_UNIT_DIR=" + units});
  EXPECT_TRUE(s.exited_with(0)) << s.output();
  EXPECT_TRUE(has(s.output(), std::string("Adding service ") + exe + " \n")) << s.output();
  std::string unit = read_file(units + "/zarvonews.service");
  EXPECT_TRUE(has(unit, exe)) << unit;
  EXPECT_TRUE(has(unit, "ZarvoNews server")) << unit;
  EXPECT_TRUE(has(read_file(file("calls.txt")), "enable")) << read_file(file("calls.txt"));
  // The re-registration logs to the program's own log, and starts no server.
  EXPECT_TRUE(file_exists(file("zarvonews.log")));
  EXPECT_FALSE(file_exists(file("listen.is")));
}

TEST_F(NewsOptions, IniDocsWritesThePageAndTellsByItsExitStatus) {
  // The source holds just a head, the two boundary anchors and a tail, so a g_home anchor in the
  // result must have been generated.
  std::string src = file("global_source.htm");
  zn_test::write_file(src, "<p>head</p>\n<a name=\"g_this_is_the_first_setting_dont_add_anything_before_this\"></a>\n"
                           "<a name=\"g_this_is_the_last_setting_dont_add_anything_after_this\"></a>\n<p>tail</p>\n");
  Server ok;
  run(ok, {"-inidocs", src, file("global.htm"), "domain.htm"});
  EXPECT_TRUE(ok.exited_with(0)) << ok.output();
  EXPECT_TRUE(has(ok.output(), "0 settings not documented\n")) << ok.output();
  EXPECT_TRUE(has(read_file(file("global.htm")), "<a NAME=\"g_home\"></a>"));
  // Failures are failures, whatever the road returned before.
  Server missing;
  run(missing, {"-inidocs", file("none.htm"), file("x.htm"), "domain.htm"});
  EXPECT_TRUE(missing.exited_with(1)) << missing.output();
  EXPECT_TRUE(has(missing.output(), "ERROR: Can't read [" + file("none.htm") + "]")) << missing.output();
  // -inidocs ends the program when reached: the -stop after it is never read.
  Server first;
  run(first, {"-inidocs", src, file("g2.htm"), "domain.htm", "-stop"});
  EXPECT_TRUE(first.exited_with(0)) << first.output();
  EXPECT_FALSE(file_exists(file("zarvonews.exit")));
}

// The pages the build ships: every setting that is not hidden is on its page, and every "See
// also" link leads to an anchor that exists.
TEST(HelpPages, ShippedPagesDocumentEverySettingAndLinkOnlyToAnchors) {
  // The keys serve twice: as the page names in the messages and as the targets that links between
  // the pages name.
  std::map<std::string, std::string> pages = {{"global.htm", read_file(std::string(ZN_BINARY_DIR) + "/help/global.htm")},
                                              {"domain.htm", read_file(std::string(ZN_BINARY_DIR) + "/help/domain.htm")}};
  std::map<std::string, std::set<std::string>> anchors;
  // Case is ignored because the generated anchors are written as "<a NAME=".
  std::regex anchor("<a name=\"([^\"]+)\"", std::regex::icase);
  for (auto &[name, text] : pages) {
    // Stops at an empty page, before the loops below would report each of its settings as missing.
    ASSERT_FALSE(text.empty()) << name;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), anchor); it != std::sregex_iterator(); ++it)
      anchors[name].insert((*it)[1]);
    EXPECT_FALSE(has(text, "no further documentation")) << name;
  }
  for (int i = 0; i < NINI_ROWS; i++) {
    std::string key = nini_table[i].key;
    // The name is the part of the key before its first blank; a key without a blank is taken
    // whole, as find then returns npos.
    std::string name = key.substr(0, key.find(' '));
    if (!strcasecmp(nini_table[i].help, "hide")) continue;
    // Settings whose name starts with "g_", in either case, belong on the global page and the
    // others on the domain page.
    const char *page = strncasecmp(name.c_str(), "g_", 2) == 0 ? "global.htm" : "domain.htm";
    EXPECT_TRUE(anchors[page].count(name)) << name << " missing from " << page;
  }
  std::regex link("<a href=\"([a-z.]*)#([^\"]+)\">");
  int links = 0;
  for (auto &[name, text] : pages) {
    for (auto it = std::sregex_iterator(text.begin(), text.end(), link); it != std::sregex_iterator(); ++it) {
      // A link such as "#g_home" has an empty page part and points into its own page;
      // "domain.htm#x" names the other one.
      std::string target = (*it)[1].str().empty() ? name : (*it)[1].str();
      // An unknown page name makes operator[] add an empty set, so such a link fails here like one
      // with a wrong anchor.
      EXPECT_TRUE(anchors[target].count((*it)[2])) << name << " links to " << target << "#" << (*it)[2];
      links++;
    }
  }
  // Without a lower bound, a link pattern that no longer matches the pages would let the loop pass
  // without checking anything.
  EXPECT_GT(links, 100);
}

}  // namespace
