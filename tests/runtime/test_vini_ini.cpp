// Configuration store: reading the ini file (sections, include, g_include) and saving it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "runtime/vini.h"
#include "tests/support/zn_test.h"
#include "tests/runtime/vini_test_util.h"

using namespace vini_test;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// Each test writes an ini text through the inherited load, reads the resulting tables back through
// the getters, and compares logged messages or the bytes of a save. Reads given a null view see
// the first domain; reads through a vini_handle follow the domain it was switched to. The save
// tests also look at the backups, the file modes and the temporary file, including after a save
// that failed. Cases that end the process or limit it run in a death test child with a directory
// of its own, and the parent then checks the files left behind.
class ViniIni : public Store {
 protected:
  std::string saved_after_reload() {
    EXPECT_EQ(1, vini_save_main());
    EXPECT_EQ(1, vini_reload());
    EXPECT_EQ(1, vini_save_main());
    return ini_text();
  }
  // A failed stat gives -1, which equals no permission value, so a missing file cannot pass a mode
  // check. The mask drops the file type bits: a regular file's 0100600 is compared as 0600.
  int mode_of(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return -1;
    return (int)(st.st_mode & 0777);
  }
};

// The text mixes the forms a load must accept: a comment, bare and quoted values, blanks around an
// equals sign, a CR LF line end and an empty value. Several tests compare files with these exact
// bytes, so a change here also changes the expected save below.
const char kSmall[] =
    "# hand written\n"
    "global_settings\n"
    "g_home /srv/news\n"
    "vdomain name=main ip = \"10.0.0.1\"\n"
    "  g_log_level \"debug\"\n"
    "  g_hdr_add \"X-A: 1\"\n"
    "  g_feed name=a host=h1 pass=pw\n"
    "  class name=staff\n"
    "    c_speed 9\n"
    "vdomain name=second\r\n"
    "  g_timeout 12\n"
    "  g_flag \"\"\n";

// The save writes its own form of the settings, not the lines it read. The comment, the CR and the
// empty g_flag are gone, each value is quoted, and g_hdr_add, read under vdomain main, comes out
// in the global section. Tabs show the depth: one for a domain's setting, two for a class setting.
TEST_F(ViniIni, ExactSavedBytesAndRoundTrip) {
  load(kSmall);
  ASSERT_EQ(1, vini_save_main());
  const std::string expected = header() +
                               "global_settings\n"
                               "\tg_home \"/srv/news\" \n"
                               "\tg_hdr_add \"X-A: 1\" \n"
                               "vdomain name=\"main\" ip=\"10.0.0.1\" \n"
                               "\tg_log_level \"debug\" \n"
                               "\tg_feed name=\"a\" host=\"h1\" pass=\"pw\" \n"
                               "\tclass name=\"staff\" \n"
                               "\t\tc_speed \"9\" \n"
                               "vdomain name=\"second\" \n"
                               "\tg_timeout \"12\" \n";
  EXPECT_EQ(expected, ini_text());
  // The replaced file is kept byte for byte, comment and CR LF included, so what the save dropped
  // can still be found in the backup.
  EXPECT_EQ(kSmall, zn_test::read_file(ini_ + "_old"));
  // Read back, the tables are the same and so is the next save.
  ASSERT_EQ(1, vini_reload());
  EXPECT_EQ(2, vini_domain_count());
  ASSERT_EQ(1, vini_save_main());
  // The second save starts from a file the first save wrote, so equal bytes show that the written
  // form is stable.
  EXPECT_EQ(expected, ini_text());
  vini_handle *h = nullptr;
  VINI_HANDLE_NEW(&h);
  EXPECT_STREQ("10.0.0.1", vini_get_p(h, S_VDOMAIN, "ip"));
  EXPECT_STREQ("pw", vini_get_p(h, S_FEED, "pass"));
  // Domains are numbered from 0 and a new view starts on the first, so 1 selects "second", where
  // g_timeout is 12.
  ASSERT_EQ(1, vini_handle_switch_domain(h, 1));
  EXPECT_EQ(12, vini_int(h, S_TIMEOUT));
  VINI_HANDLE_FREE(&h);
}

// Two saves move the hand-written file along: the first save turns it into _old, the second pushes
// it on to _old2 and puts the first saved file in _old.
TEST_F(ViniIni, BackupsAndModes) {
  load("global_settings\nvdomain name=\"one\"\n");
  // Starting from 0644 makes the later check of _old2 mean something: that backup is this same
  // file, so its 0600 must come from the saves and not from how the test made it.
  chmod(ini_.c_str(), 0644);
  const std::string first = ini_text();
  ASSERT_EQ(1, vini_save_main());
  const std::string second = ini_text();
  // A second domain is added between the saves so that the current file and its backup differ and
  // cannot be mistaken for each other.
  ASSERT_EQ(1, vini_set_global("vdomain name=\"two\""));
  ASSERT_EQ(1, vini_save_main());
  EXPECT_NE(std::string::npos, ini_text().find("name=\"two\""));
  EXPECT_EQ(second, zn_test::read_file(ini_ + "_old"));
  EXPECT_EQ(first, zn_test::read_file(ini_ + "_old2"));
  EXPECT_EQ(0600, mode_of(ini_));
  EXPECT_EQ(0600, mode_of(ini_ + "_old"));
  EXPECT_EQ(0600, mode_of(ini_ + "_old2"));
  EXPECT_FALSE(zn_test::file_exists(ini_ + ".tmp"));
}

// A save to a named path writes the same text as a save of the ini file, but makes no backup when
// the target did not exist and leaves the ini file alone.
TEST_F(ViniIni, SaveToAPath) {
  load(kSmall);
  const std::string other = dir_.file("copy.ini");
  ASSERT_EQ(1, vini_save(other.c_str()));
  EXPECT_EQ(0600, mode_of(other));
  EXPECT_FALSE(zn_test::file_exists(other + ".tmp"));
  EXPECT_FALSE(zn_test::file_exists(other + "_old"));
  EXPECT_EQ(kSmall, ini_text()) << "the ini file itself is untouched";
  ASSERT_EQ(1, vini_save_main());
  // Both files were written from the same tables, so their bytes must agree, although one save
  // went through a backup and the other did not.
  EXPECT_EQ(ini_text(), zn_test::read_file(other));
}

// Both failures are made with directories: one cannot be opened for writing as the temporary file,
// and one cannot be replaced by renaming a file over it. Unlike a missing permission, this also
// fails for a test run as root.
TEST_F(ViniIni, FailedSavesKeepTheCurrentFile) {
  load(kSmall);
  // The temporary file cannot be made.
  ASSERT_EQ(0, mkdir((ini_ + ".tmp").c_str(), 0700));
  EXPECT_EQ(0, vini_save_main());
  EXPECT_EQ(0, vini_include_used()) << "a failed write is not a refusal";
  EXPECT_TRUE(logged("Could not write ini file: "));
  EXPECT_EQ(kSmall, ini_text());
  // With no _old present, a save that fails at its temporary file has not begun to move the
  // current file aside.
  EXPECT_FALSE(zn_test::file_exists(ini_ + "_old"));
  rmdir((ini_ + ".tmp").c_str());
  // The target cannot be replaced.
  const std::string folder = dir_.file("folder");
  ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
  // The first failure's messages are dropped, so the next check can match just what the second
  // save logs.
  clear_logs();
  EXPECT_EQ(0, vini_save(folder.c_str()));
  EXPECT_TRUE(logged("Could not remove/rename (" + folder + ") to (" + folder + ".tmp): "));
  // Here the temporary file could be written and the failure came later, so the save has to remove
  // it itself.
  EXPECT_FALSE(zn_test::file_exists(folder + ".tmp"));
}

class ViniIniDeath : public ::testing::Test {
 protected:
  // The threadsafe style runs the test program again for the child instead of going on from a bare
  // fork. The child therefore repeats the test from its start up to the death statement, with no
  // threads or tables left over from other tests.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// SIGXFSZ is ignored because its default action would kill the child; ignored, the write past the
// limit fails with "File too large" and vini_save_main can return. The child exits with 7 for a
// save that reported failure and with 1 for one that claimed success. The limit is set after the
// load, just before the save.
TEST_F(ViniIniDeath, InterruptedWriteLeavesTheOldFile) {
  DeathDir dir;
  dir.write("t.ini", kSmall);
  // The child can write at most 100 bytes to any file: the save fails part way through.
  EXPECT_EXIT(
      {
        dir.enter();
        vini_init("t.ini", stderr_log);
        add_defs();
        vini_reload();
        struct rlimit rl;
        rl.rlim_cur = rl.rlim_max = 100;
        signal(SIGXFSZ, SIG_IGN);
        setrlimit(RLIMIT_FSIZE, &rl);
        int r = vini_save_main();
        _exit(r == 0 ? 7 : 1);
      },
      testing::ExitedWithCode(7), "Could not write ini file: File too large");
  // The parent never entered the child's directory, so it reads the files by full path. The old
  // text must be whole, with neither a half-written temporary file nor a backup beside it.
  EXPECT_EQ(kSmall, zn_test::read_file(dir.path() + "/t.ini"));
  EXPECT_FALSE(zn_test::file_exists(dir.path() + "/t.ini.tmp"));
  EXPECT_FALSE(zn_test::file_exists(dir.path() + "/t.ini_old"));
}

// Exit code 3 is reserved for a vini_init that claims to have found the file, so the expected 1
// comes from a later step. At a first start there are no settings in use to fall back on, unlike a
// failed reload in a running process, which keeps its tables.
TEST_F(ViniIniDeath, MissingFileAtFirstStartEndsTheProcess) {
  DeathDir dir;
  EXPECT_EXIT(
      {
        dir.enter();
        if (vini_init("absent.ini", stderr_log) != 0) _exit(3);
        add_defs();
        vini_reload();
      },
      testing::ExitedWithCode(1), "Could not open \\(absent.ini\\) No such file or directory");
}

TEST_F(ViniIni, InitAndPath) {
  EXPECT_STREQ(ini_.c_str(), vini_path());
  // The result of vini_init tells whether the file exists: 0 here, and 1 once the next line has
  // written it.
  EXPECT_EQ(0, vini_init(ini_.c_str(), capture_log));
  zn_test::write_file(ini_, "global_settings\n");
  EXPECT_EQ(1, vini_init(ini_.c_str(), capture_log));
}

// Refused lines sit between good ones, so the test shows that each refusal costs just its own
// line. The two lines before global_settings belong to no section, c_speed 1 stands outside a
// class, and g_log_level x stands inside one.
TEST_F(ViniIni, SectionsAndRefusedLines) {
  load("g_timeout 5\n"
       "class name=early\n"
       "global_settings\n"
       "g_home /h\n"
       "c_speed 1\n"
       "vdomain name=a\n"
       "vdomain\n"
       "bogus 1\n"
       "g_timeout 7\n"
       "class name=k\n"
       "g_log_level x\n"
       "c_speed 3\n"
       "vdomain name=b\n"
       "g_timeout 8\n");
  EXPECT_TRUE(logged("Invalid setting (g_timeout) before \"global_settings\" or \"vdomain\" line\n"));
  EXPECT_TRUE(logged("Invalid setting (class) before \"global_settings\" or \"vdomain\" line\n"));
  EXPECT_TRUE(logged("Is a class setting but we are not in a class section (c_speed)\n"));
  EXPECT_TRUE(logged("load: Invalid ini setting (bogus)\n"));
  EXPECT_TRUE(logged("Not a class setting (g_log_level)\n"));
  EXPECT_FALSE(logged("(vdomain)")) << "a lone vdomain is ignored without a message";
  // The lone vdomain line opened no domain: the settings after it still go to "a", and the count
  // stays at two.
  EXPECT_EQ(2, vini_domain_count());
  vini_handle *h = nullptr;
  VINI_HANDLE_NEW(&h);
  EXPECT_STREQ("a", vini_get_p(h, S_VDOMAIN, "name"));
  // The value is 7, so the g_timeout 5 that came before the first section was not kept; otherwise
  // it could have won as the earlier line.
  EXPECT_EQ(7, vini_int(h, S_TIMEOUT));
  // "info" stands nowhere in the file: the line in the class section was refused, so the setting
  // shows its default.
  EXPECT_STREQ("info", vini_str(h, S_LOG_LEVEL));
  // Class settings are read through the class the view points at, so the test selects the first
  // domain's first class by hand before it reads c_speed.
  h->cls = h->tbl->classes;
  ASSERT_NE(nullptr, h->cls);
  EXPECT_EQ(3, vini_int(h, S_SPEED)) << "the rest of the class section is read";
  ASSERT_EQ(1, vini_handle_switch_domain(h, 1));
  EXPECT_EQ(nullptr, h->cls) << "a switch leaves the old domain's class";
  EXPECT_EQ(8, vini_int(h, S_TIMEOUT));
  VINI_HANDLE_FREE(&h);
}

// Without a global_settings line, g_home is accepted inside the first vdomain and is still found
// by a read without a view.
TEST_F(ViniIni, FileWithoutGlobalSection) {
  load("vdomain name=first\ng_home /x\ng_timeout 3\nvdomain name=next\n");
  EXPECT_EQ(2, vini_domain_count());
  EXPECT_STREQ("first", vini_get_p(nullptr, S_VDOMAIN, "name"));
  EXPECT_STREQ("/x", vini_str(nullptr, S_HOME));
  EXPECT_EQ(3, vini_int(nullptr, S_TIMEOUT));
}

// Of two equal setting names the getter returns the first, but the second is kept in the table and
// saved too, so a load and save does not lose the line.
TEST_F(ViniIni, DuplicateLinesAndQuotesInValues) {
  load("global_settings\nvdomain name=d\ng_log_level first\ng_log_level second\ng_timeout ab\"cd\n");
  EXPECT_TRUE(logged("Duplicate setting ignored (g_log_level)\n"));
  EXPECT_STREQ("first", vini_str(nullptr, S_LOG_LEVEL));
  // An unquoted value keeps its inner quote on the first load. The save puts quotes around it,
  // giving "ab"cd", and the next load ends the value at the second quote, leaving ab.
  EXPECT_STREQ("ab\"cd", vini_str(nullptr, S_TIMEOUT));
  ASSERT_EQ(1, vini_save_main());
  const std::string text = ini_text();
  EXPECT_NE(std::string::npos, text.find("\tg_log_level \"first\" \n\tg_log_level \"second\" \n"));
  ASSERT_EQ(1, vini_reload());
  EXPECT_STREQ("first", vini_str(nullptr, S_LOG_LEVEL));
  EXPECT_STREQ("ab", vini_str(nullptr, S_TIMEOUT)) << "cut at the quote on the next load";
}

TEST_F(ViniIni, LongLinesAreReadInPieces) {
  std::string longval(1500, 'v');
  load("global_settings\nvdomain name=d\ng_log_level " + longval + "\ng_timeout 4\n");
  // A piece holds 998 characters and the name with its blank takes 12 of them, so 986 of the 1500
  // letters become the value. The other 514 arrive as a separate piece, which must not disturb the
  // g_timeout line after it.
  EXPECT_EQ(std::string(998 - 12, 'v'), vini_str(nullptr, S_LOG_LEVEL));
  EXPECT_EQ(4, vini_int(nullptr, S_TIMEOUT));
}

TEST_F(ViniIni, LongValuesAreSavedWhole) {
  // 700 characters stay well below the 998 a load reads, so nothing may be cut. The short pass
  // after the long host would be the first part lost if the saved line were shortened.
  const std::string host(700, 'h');
  load("global_settings\nvdomain name=d\ng_log_level " + std::string(700, 'v') + "\ng_feed name=a host=" + host +
       " pass=\"secret\"\n");
  ASSERT_EQ(1, vini_save_main());
  ASSERT_EQ(1, vini_reload());
  EXPECT_EQ(std::string(700, 'v'), vini_str(nullptr, S_LOG_LEVEL));
  EXPECT_EQ(host, vini_get_p(nullptr, S_FEED, "host"));
  EXPECT_STREQ("secret", vini_get_p(nullptr, S_FEED, "pass"));
}

// A line that loads whole but grows past what a load reads once saved (tab, quotes, name=).
TEST_F(ViniIni, SaveRefusesALineTheLoadWouldCut) {
  // "g_feed name=a pass=" has 19 characters and the value 977, together 996, so the line is loaded
  // whole. Saved, it gains a tab, four quotes and a trailing blank: 1002, which is over the 998 a
  // load reads.
  const std::string text = "global_settings\nvdomain name=d\ng_feed name=a pass=" + std::string(977, 'p') + "\n";
  ASSERT_EQ(996u, text.size() - text.find("g_feed") - 1);
  load(text);
  EXPECT_EQ(0, vini_save_main());
  EXPECT_TRUE(logged("Settings not saved: the line of (g_feed) has 1002 characters, a load reads 998\n"))
      << all_logs();
  EXPECT_FALSE(logged(std::string(100, 'p'))) << "the value may be a password";
  EXPECT_EQ(text, ini_text());
  EXPECT_FALSE(zn_test::file_exists(ini_ + ".tmp"));
}

TEST_F(ViniIni, IncludeReadsTheFileAndRefusesSaves) {
  zn_test::write_file(dir_.file("part.ini"), "g_home /from/part\n");
  // The message about a missing include goes to standard output and not to the log callback, so
  // the capture has to surround the load.
  CaptureStdout();
  load("global_settings\ninclude " + dir_.file("part.ini") + "\ninclude " + dir_.file("missing.ini") +
       "\nvdomain name=d\ng_timeout 2\n");
  std::string out = GetCapturedStdout();
  EXPECT_NE(std::string::npos, out.find("include failed (" + dir_.file("missing.ini") + ") (No such file or directory)\n"));
  EXPECT_STREQ("/from/part", vini_str(nullptr, S_HOME));
  // The setting after the missing include is still read: a file that cannot be opened does not end
  // the load.
  EXPECT_EQ(2, vini_int(nullptr, S_TIMEOUT));
  const std::string before = ini_text();
  EXPECT_EQ(1, vini_include_used());
  EXPECT_EQ(0, vini_save_main());
  EXPECT_TRUE(logged("INCLUDE_USED in zarvomail.ini SO VINI_SAVE IS FAILING\n"));
  // The refusal covers a save to another path too, not just one over the main file.
  EXPECT_EQ(0, vini_save(dir_.file("other.ini").c_str()));
  EXPECT_EQ(before, ini_text());
  // Still refused after a reload of a file without an include.
  zn_test::write_file(ini_, "global_settings\nvdomain name=d\n");
  ASSERT_EQ(1, vini_reload());
  EXPECT_EQ(1, vini_include_used());
  EXPECT_EQ(0, vini_save_main());
}

TEST_F(ViniIni, IncludesNestAtMostFiveDeep) {
  // Each file sets g_timeout to its own number and names the next, so the values kept tell which
  // files were read. The sixth names none; its value would be the sixth if it were opened.
  for (int i = 1; i <= 6; i++) {
    std::string text = "g_timeout " + std::to_string(i) + "\n";
    if (i < 6) text += "include " + dir_.file("inc" + std::to_string(i + 1) + ".ini") + "\n";
    zn_test::write_file(dir_.file("inc" + std::to_string(i) + ".ini"), text);
  }
  load("global_settings\nvdomain name=d\ninclude " + dir_.file("inc1.ini") + "\n");
  // Files 1 to 5 are stacked behind the main file; the include line in the fifth is refused.
  EXPECT_EQ(1, vini_int(nullptr, S_TIMEOUT));
  // Repeated lines are counted although the getter returns the first, so five values mean that
  // files 1 to 5 were read and file 6 was not.
  EXPECT_EQ(5, vini_value_count(nullptr, S_TIMEOUT));
  EXPECT_TRUE(logged("load: Invalid ini setting (include)\n"));
}

// Domains from a g_include file come before those of the main file, in their own order, so main is
// domain 2 here. They are marked as included, and the save leaves them out while writing the main
// file's settings.
TEST_F(ViniIni, GIncludeDomainsAreReadButNeverSaved) {
  zn_test::write_file(dir_.file("gi.ini"),
                      "vdomain name=inc1\ng_log_level a\nvdomain name=inc2\ng_log_level b\n");
  load("g_include " + dir_.file("gi.ini") + "\nglobal_settings\ng_home /h\nvdomain name=main\ng_log_level warn\n");
  EXPECT_EQ(3, vini_domain_count());
  vini_handle *h = nullptr;
  VINI_HANDLE_NEW(&h);
  EXPECT_STREQ("inc1", vini_get_p(h, S_VDOMAIN, "name"));
  EXPECT_STREQ("a", vini_str(h, S_LOG_LEVEL));
  // The first domain is inc1, which came from the g_include file; g_home stands in the main file
  // and is therefore not marked.
  EXPECT_EQ(1, vini_is_included(S_VDOMAIN));
  EXPECT_EQ(0, vini_is_included(S_HOME));
  ASSERT_EQ(1, vini_handle_switch_domain(h, 1));
  EXPECT_STREQ("inc2", vini_get_p(h, S_VDOMAIN, "name"));
  ASSERT_EQ(1, vini_handle_switch_domain(h, 2));
  EXPECT_STREQ("main", vini_get_p(h, S_VDOMAIN, "name"));
  EXPECT_STREQ("warn", vini_str(h, S_LOG_LEVEL));
  VINI_HANDLE_FREE(&h);
  EXPECT_EQ(0, vini_include_used()) << "g_include files never block a save";
  ASSERT_EQ(1, vini_save_main());
  EXPECT_EQ(header() +
                "global_settings\n"
                "\tg_home \"/h\" \n"
                "vdomain name=\"main\" \n"
                "\tg_log_level \"warn\" \n",
            ini_text());
}

// A g_include that cannot be opened is reported on standard output and skipped: the main file's
// domain is then the first one and carries no included mark.
TEST_F(ViniIni, GIncludeThatCannotBeOpened) {
  CaptureStdout();
  load("g_include " + dir_.file("nope.ini") + "\nglobal_settings\nvdomain name=main\ng_timeout 9\n");
  std::string out = GetCapturedStdout();
  EXPECT_NE(std::string::npos, out.find("include failed (" + dir_.file("nope.ini") + ") (No such file or directory)\n"));
  EXPECT_EQ(1, vini_domain_count());
  EXPECT_STREQ("main", vini_get_p(nullptr, S_VDOMAIN, "name"));
  EXPECT_EQ(9, vini_int(nullptr, S_TIMEOUT));
  EXPECT_EQ(0, vini_is_included(S_VDOMAIN));
}

TEST_F(ViniIni, TwoGIncludesAreBothRead) {
  zn_test::write_file(dir_.file("g1.ini"), "vdomain name=one\n");
  zn_test::write_file(dir_.file("g2.ini"), "vdomain name=two\n");
  load("g_include " + dir_.file("g1.ini") + "\ng_include " + dir_.file("g2.ini") +
       "\nglobal_settings\nvdomain name=main\n");
  EXPECT_EQ(3, vini_domain_count());
  vini_handle *h = nullptr;
  VINI_HANDLE_NEW(&h);
  // Of two g_include lines the later file's domains end up in front, so the order is two, one,
  // main.
  const char *names[] = {"two", "one", "main"};
  for (int d = 0; d < 3; d++) {
    ASSERT_EQ(1, vini_handle_switch_domain(h, d));
    EXPECT_STREQ(names[d], vini_get_p(h, S_VDOMAIN, "name")) << d;
  }
  VINI_HANDLE_FREE(&h);
}

// The two files name each other, so reading at every mention would never end. Three domains show
// that each was read once, and the file named inside the other has its domain after it.
TEST_F(ViniIni, GIncludeFilesNamingEachOtherAreReadOnce) {
  zn_test::write_file(dir_.file("g1.ini"), "g_include " + dir_.file("g2.ini") + "\nvdomain name=one\n");
  zn_test::write_file(dir_.file("g2.ini"), "g_include " + dir_.file("g1.ini") + "\nvdomain name=two\n");
  load("g_include " + dir_.file("g1.ini") + "\nglobal_settings\nvdomain name=main\n");
  EXPECT_EQ(3, vini_domain_count());
  vini_handle *h = nullptr;
  VINI_HANDLE_NEW(&h);
  const char *names[] = {"one", "two", "main"};
  for (int d = 0; d < 3; d++) {
    ASSERT_EQ(1, vini_handle_switch_domain(h, d));
    EXPECT_STREQ(names[d], vini_get_p(h, S_VDOMAIN, "name")) << d;
  }
  VINI_HANDLE_FREE(&h);
}

TEST_F(ViniIni, PrintOneSetting) {
  load(kSmall);
  vini_handle *h = nullptr;
  VINI_HANDLE_NEW(&h);
  char buf[200];
  EXPECT_EQ(1, vini_setting_text(h, "g_feed", buf, sizeof buf));
  EXPECT_STREQ("\tg_feed name=\"a\" host=\"h1\" pass=\"pw\" \n", buf);
  // g_timeout is set in the second domain and the view is on the first, so there is nothing to
  // print. The buffer is emptied, not left with the g_feed line of the call before; an unknown
  // name gives the same result.
  EXPECT_EQ(0, vini_setting_text(h, "g_timeout", buf, sizeof buf));
  EXPECT_STREQ("", buf);
  EXPECT_EQ(0, vini_setting_text(h, "nothing", buf, sizeof buf));
  // Eight bytes hold the seven letters of "vdomain" and the closing null. The rest of the line is
  // cut off, and the result is still 1 because the setting exists.
  char small[8];
  EXPECT_EQ(1, vini_setting_text(h, "vdomain", small, sizeof small));
  EXPECT_STREQ("vdomain", small);
  VINI_HANDLE_FREE(&h);
}

}  // namespace
