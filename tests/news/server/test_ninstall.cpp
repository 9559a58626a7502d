// The install-script language run on scripts in a temporary folder: variables, word counts,
// conditionals, jumps, questions, and the commands on real files, with scripted answers.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "runtime/mutex.h"
#include "news/server/ninstall.h"
#include "runtime/pwhash.h"
#include "tests/support/zn_test.h"

namespace {

using zn_test::file_exists;
using zn_test::read_file;
using zn_test::write_file;

// Runs install scripts through ni_run_script and checks the result code, what the script said and
// what it left on disk. The three callbacks stand in for the user: they store messages, errors and
// question flags in the globals here, and take replies from the front of g_answers. The fixture
// gives a test its own temporary folder, and relative paths in a script are expected to resolve to
// the same places that file() names. Its run() writes the text to t.dat, clears the recorded
// messages and errors and starts the script, so replies have to be queued before the call and
// results read before the next one.
std::vector<std::string> g_messages;
std::vector<std::string> g_errors;
std::deque<std::pair<std::string, std::string>> g_answers;  // answer, verify
std::vector<int> g_flags;                                   // flags of each question asked

int on_error(const char *text) {
  g_errors.push_back(text);
  return 1;
}
int on_message(const char *text) {
  g_messages.push_back(text);
  return 1;
}
// Plays the user at the prompt. Flags are recorded before the queue is looked at, so a question
// that gets no reply still counts as asked. With an empty queue it returns 0 and leaves both
// buffers untouched, which the script sees as input that has ended. Otherwise one pair is used up
// per call, so a question asked twice needs two pairs.
int on_question(int, const char *, const char *, int flags, char *answer, char *verify) {
  g_flags.push_back(flags);
  if (g_answers.empty()) return 0;
  snprintf(answer, NI_BUF, "%s", g_answers.front().first.c_str());
  snprintf(verify, NI_BUF, "%s", g_answers.front().second.c_str());
  g_answers.pop_front();
  return 1;
}

using zn_test::has;

// Puts "|" after each entry, not between entries, so no message at all gives an empty text while
// one empty message gives "|". The bare "message" case depends on that difference.
std::string joined(const std::vector<std::string> &v) {
  std::string out;
  for (const std::string &s : v) out += s + "|";
  return out;
}

// The mask drops the file type but keeps the set-id and sticky bits along with the permissions. A
// path that can't be read gives -1, which no real mode equals, so a comparison with 0755 also
// proves that the file exists.
int mode_of(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (int)(st.st_mode & 07777) : -1;
}

// GoogleTest builds a new fixture object for each test, so dir_ starts fresh, while the globals
// outlive it and have to be emptied in SetUp.
class Script : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, ahead of any script.
  static void SetUpTestSuite() { mutex_init(); }
  void SetUp() override {
    ni_set_callbacks(on_error, on_message, on_question);
    g_messages.clear();
    g_errors.clear();
    g_answers.clear();
    g_flags.clear();
    // Keeps system paths inside the temporary folder: the startup test finds its unit files,
    // program and ini path under this root.
    setenv("ZN_ROOT", dir_.file("root").c_str(), 1);
  }
  void TearDown() override {
    ni_set_callbacks(nullptr, nullptr, nullptr);
    unsetenv("ZN_ROOT");
  }
  // Runs the lines as a script; the messages and errors it gave are in g_messages, g_errors.
  int run(const std::string &text) {
    // Only messages and errors are reset here. g_answers must survive because tests fill it before
    // the call, and g_flags keeps growing over several runs unless a test clears it.
    g_messages.clear();
    g_errors.clear();
    write_file(dir_.file("t.dat"), text);
    return ni_run_script("t.dat");
  }
  std::string file(const std::string &name) const { return dir_.file(name); }
  zn_test::TempDir dir_;
};

TEST_F(Script, VariablesExpandAsWords) {
  struct Case {
    std::string lines;
    std::string said;
  };
  for (const Case &c : {
           Case{"set v abc\nmessage $v$\n", "abc|"},
           // A value with a blank stays one word, quoted outside quotes and as it is inside them.
           Case{"set v \"a b\"\nmessage $v$/x\n", "a b/x|"},
           Case{"set v \"a b\"\nmessage \"[$v$]\"\n", "[a b]|"},
           Case{"set g_home \"/srv/my news\"\nmessage $g_home$\\work\n", "/srv/my news\\work|"},
           // An empty value is still a word: "second" does not move up into its place.
           Case{"set e\nset f $e$ second\nmessage [$f$]\n", "[]|"},
           // An unknown name stays with its "$" and the rest of the line goes.
           Case{"message \"abc $nope$ rest\"\n", "abc $nope|"},
           Case{"message\n", "|"},
       }) {
    // The script text and the recorded errors are printed on failure, since the table's cases
    // share this one check and the position in the source wouldn't tell them apart.
    EXPECT_EQ(run(c.lines), NI_RAN) << c.lines << joined(g_errors);
    EXPECT_EQ(joined(g_messages), c.said) << c.lines;
  }
}

// The number in the error counts the words after the command, and a line may fall one short of it.
// "startmenu add group name" has three against five and fails; "question prompt default v" has
// three against four and runs.
TEST_F(Script, LinesThatCannotRunEndTheScriptAsFailed) {
  struct Case {
    std::string line;
    std::string error;
  };
  for (const Case &c : {
           Case{"if x\n", "if requires at least 3 parameter(s)"},
           Case{"copy a\n", "copy requires at least 3 parameter(s)"},
           Case{"question prompt\n", "question requires at least 4 parameter(s)"},
           Case{"startmenu add group name\n", "startmenu requires at least 5 parameter(s)"},
           Case{"message $a\n", "Script (t.dat) contains invalid command\n[message $a]"},
           Case{"message $a$ $b\n", "contains invalid command"},
           Case{"bogus word\n", "Unknown command (bogus)"},
           Case{"   \n", "Unknown command ()"},
       }) {
    // The extra line is a probe: had the script carried on past the bad line, "after" would show
    // up among the messages.
    EXPECT_EQ(run(c.line + "message after\n"), NI_FAILED) << c.line;
    EXPECT_TRUE(has(joined(g_errors), c.error)) << c.line << joined(g_errors);
    EXPECT_FALSE(has(joined(g_messages), "after")) << c.line;
  }
  // One word short of the minimum is the most a line may leave out.
  g_answers = {{"", ""}};
  // The empty reply is replaced by the default, and with no flag word given the question is asked
  // with flags 0.
  EXPECT_EQ(run("question prompt default v\nmessage [$v$]\n"), NI_RAN) << joined(g_errors);
  EXPECT_EQ(g_flags.back(), 0);
  EXPECT_EQ(joined(g_messages), "[default]|");
  // Called directly, so the lists aren't cleared first and a full path can be passed. The check
  // below therefore looks for the text among the errors instead of comparing the whole list.
  EXPECT_EQ(ni_run_script(file("missing.dat").c_str()), NI_FAILED);
  EXPECT_TRUE(has(joined(g_errors), "Cannot read the script (" + file("missing.dat") + ")")) << joined(g_errors);
}

TEST_F(Script, ConditionalsTakeOneBranch) {
  struct Case {
    std::string lines;
    std::string said;
  };
  // The tail shared by the short cases, which supply just the "if" line. "10 > 9" and "9 < 10"
  // tell number comparison from text comparison: as texts "10" sorts before "9", so both would
  // come out "no".
  const std::string yes_no = "message yes\nelse\nmessage no\nendif\n";
  for (const Case &c : {
           Case{"if 10 > 9\n" + yes_no, "yes|"},    // numbers
           Case{"if abc > abd\n" + yes_no, "no|"},  // texts
           Case{"if 9 < 10\n" + yes_no, "yes|"},
           Case{"if abc != abc\n" + yes_no, "no|"},
           Case{"if yes ==\n" + yes_no, "yes|"},    // the left word alone decides
           Case{"if no ==\n" + yes_no, "no|"},
           Case{"if 0 ==\n" + yes_no, "no|"},
           Case{"if 7 ~ 3\n" + yes_no, "yes|"},     // an unknown operator leaves the plain value
           // An if inside a skipped branch is not looked at, and its else stays skipped.
           Case{"if no ==\nif yes ==\nmessage a\nelse\nmessage b\nendif\nelse\nmessage c\nendif\n", "c|"},
           Case{"if yes ==\nmessage a\nelseif yes ==\nmessage b\nelse\nmessage c\nendif\n", "a|"},
           Case{"if no ==\nmessage a\nelseif yes ==\nmessage b\nelse\nmessage c\nendif\n", "b|"},
           Case{"if no ==\nmessage a\nelseif no ==\nmessage b\nelse\nmessage c\nendif\nmessage d\n", "c|d|"},
           Case{"if yes ==\nif no ==\nmessage a\nendif\nmessage b\nendif\nmessage c\n", "b|c|"},
       }) {
    EXPECT_EQ(run(c.lines), NI_RAN) << c.lines << joined(g_errors);
    EXPECT_EQ(joined(g_messages), c.said) << c.lines;
  }
}

TEST_F(Script, UntakenBranchRunsNoCommand) {
  // Each command in the skipped branch would leave a trace: set would change v, config would write
  // z.ini, mkdir would make a folder, question would record its flags and exit would suppress the
  // final message.
  ASSERT_EQ(run("set conf " + file("z.ini") + "\nset v 1\nif no ==\nset v 2\nconfig\nmkdir " + file("made") +
                "\nquestion q d w\nexit\nendif\nmessage [$v$][$w$]\n"),
            NI_RAN)
      << joined(g_errors);
  // v still has its first value. w was never set because the question was skipped, so the line is
  // cut at the unknown name, leaving "$w" without the closing bracket.
  EXPECT_EQ(joined(g_messages), "[1][$w|");
  EXPECT_FALSE(file_exists(file("z.ini")));
  EXPECT_FALSE(file_exists(file("made")));
  // The callback records flags even when it has no reply to give, so an empty list proves that the
  // question was never put.
  EXPECT_TRUE(g_flags.empty());
}

TEST_F(Script, GotoReplaysEarlierLinesWithFreshValues) {
  // The first pass says "first", enters the branch, sets round to "second" and jumps back. The
  // replayed lines are expanded again, so the second pass says "second", finds the condition false
  // and reaches "done". The jump leaves the branch without passing its endif, and that must not
  // upset the later if.
  ASSERT_EQ(run("set round first\nlabel again\nmessage $round$\nif $round$ == first\nset round second\n"
                "goto again\nendif\nmessage done\n"),
            NI_RAN)
      << joined(g_errors);
  EXPECT_EQ(joined(g_messages), "first|second|done|");
  // A label not read yet: the goto does nothing.
  ASSERT_EQ(run("goto later\nmessage a\nlabel later\nmessage b\n"), NI_RAN);
  EXPECT_EQ(joined(g_messages), "a|b|");
  // exit ends the script as having run.
  ASSERT_EQ(run("message a\nexit\nmessage b\n"), NI_RAN);
  EXPECT_EQ(joined(g_messages), "a|");
}

TEST_F(Script, QuestionsAskAgainUntilTheAnswerFits) {
  struct Case {
    std::string flags;
    std::vector<std::pair<std::string, std::string>> answers;
    std::string said;  // messages in between, then the value
    int flag_bits;
  };
  for (const Case &c : {
           Case{"dir", {{"nodir", ""}, {"/srv/news", ""}}, "Paths must contain / or \\|[/srv/news]|", NI_DIR},
           Case{"verify|pass", {{"a", "b"}, {"c", "c"}}, "Values do not match|[c]|", NI_VERIFY | NI_PASS},
           Case{"reqd", {{"", ""}, {"x", ""}}, "A value is required|[x]|", NI_REQD},
           Case{"YESNO|bogus", {{"y", ""}}, "[y]|", NI_YESNO},
       }) {
    // Holds exactly the replies the case needs: "dir" refuses "nodir" for having no slash and asks
    // again, using the second pair.
    g_answers.assign(c.answers.begin(), c.answers.end());
    // run() doesn't clear the flags, so without this g_flags[0] would still belong to the previous
    // case.
    g_flags.clear();
    EXPECT_EQ(run("question \"Q\" \"\" v " + c.flags + "\nmessage [$v$]\n"), NI_RAN) << c.flags << joined(g_errors);
    EXPECT_EQ(joined(g_messages), c.said) << c.flags;
    ASSERT_FALSE(g_flags.empty());
    // A repeated question adds further entries, so the first one is compared. In the last row
    // "YESNO" is accepted in capitals and the unknown word "bogus" adds no bit.
    EXPECT_EQ(g_flags[0], c.flag_bits) << c.flags;
  }
  // A default takes the place of an empty answer.
  g_answers = {{"", ""}};
  // Only one reply is queued, so the default has to be filled in before the dir and reqd checks.
  // Were the empty text checked first, the question would be asked again and find no reply.
  EXPECT_EQ(run("question Q /var/x v dir|reqd\nmessage [$v$]\n"), NI_RAN);
  EXPECT_EQ(joined(g_messages), "[/var/x]|");
  // Input that ends before an answer: the script cannot go on.
  g_answers.clear();
  // The callback's 0 must end the script; treating it as an empty answer would make a reqd
  // question repeat without end.
  EXPECT_EQ(run("question Q \"\" v reqd\nmessage never\n"), NI_FAILED);
  EXPECT_TRUE(has(joined(g_errors), "No answer to (Q)")) << joined(g_errors);
}

TEST_F(Script, CopyPlacesFilesAndKeepsOrReplaces) {
  mkdir(file("src").c_str(), 0700);
  mkdir(file("dst").c_str(), 0700);
  write_file(file("src/a.txt"), "new a");
  write_file(file("src/b.txt"), "new b");
  write_file(file("src/run"), "#!/bin/sh\n");
  chmod(file("src/run").c_str(), 0755);
  write_file(file("dst/a.txt"), "old a");
  struct Case {
    std::string line;
    int result;
    std::string path;
    std::string content;
    std::string said;  // messages and errors
  };
  // The cases share one folder and depend on their order: the first two must leave "old a" in
  // dst/a.txt before the third replaces it. For dst/all, a.txt is written first and b.txt over it,
  // so "new b" remains.
  for (const Case &c : {
           Case{"copy src/a.txt dst", NI_RAN, "dst/a.txt", "old a", ""},  // kept by default
           Case{"copy src/a.txt dst false", NI_RAN, "dst/a.txt", "old a", ""},
           Case{"copy src/a.txt dst true", NI_RAN, "dst/a.txt", "new a", "Copied (src/a.txt) to (dst/a.txt)|"},
           Case{"copy src/b.txt dst/c.txt", NI_RAN, "dst/c.txt", "new b", "Copied (src/b.txt) to (dst/c.txt)|"},
           // Every match onto the one path, in name order.
           Case{"copy src/*.txt dst/all yes", NI_RAN, "dst/all", "new b", "Copied (src/b.txt) to (dst/all)|"},
           // Nothing matched a wildcard: said, and the script goes on; a named file must be there.
           Case{"copy src/*.none dst", NI_RAN, "", "", "Failed to copy (src/*.none), No such file or directory|"},
           Case{"copy src/none.txt dst", NI_FAILED, "", "", "Failed to copy (src/none.txt), No such file or directory|"},
           Case{"copy src/run dst", NI_RAN, "dst/run", "#!/bin/sh\n", ""},
       }) {
    EXPECT_EQ(run(c.line + "\n"), c.result) << c.line << joined(g_errors);
    // An empty path marks a case that has no resulting file to read.
    if (!c.path.empty()) {
      EXPECT_EQ(read_file(file(c.path)), c.content) << c.line;
    }
    EXPECT_TRUE(has(joined(g_messages) + joined(g_errors), c.said)) << c.line << joined(g_messages) << joined(g_errors);
  }
  // A program stays a program.
  EXPECT_EQ(mode_of(file("dst/run")), 0755);
  // The name with the .zn_new ending must not remain beside the finished copy.
  EXPECT_FALSE(file_exists(file("dst/run.zn_new")));
}

TEST_F(Script, CheckModeStagesFilesChangedSinceTheyWereInstalled) {
  mkdir(file("src").c_str(), 0700);
  mkdir(file("dst").c_str(), 0700);
  // 01 00 00 00 02: the words 1 and 2 (padded), 3 in all.
  write_file(file("src/five"), std::string("\x01\x00\x00\x00\x02", 5));
  write_file(file("src/other"), "other 1");
  // The first run finds no recorded sums, so both files are installed and $check$, the number of
  // files held back, is 0.
  ASSERT_EQ(run("copy src/* dst check\nmessage $check$\n"), NI_RAN) << joined(g_errors);
  EXPECT_EQ(g_messages.back(), "0");
  std::string sums = read_file(file("dst/checksum.dat"));
  // A record is the file name, a tab, the sum in decimal and a newline.
  EXPECT_TRUE(has(sums, "five\t3\n")) << sums;

  // Unchanged since installed: overwritten and recorded anew. Changed by the administrator: kept,
  // the new one waits in "new/", and check counts it.
  write_file(file("src/five"), "five v2");
  write_file(file("src/other"), "other v2");
  write_file(file("dst/other"), "edited by hand");
  // dst/five still sums to the recorded 3, so it is replaced. dst/other no longer matches its
  // record after the edit, so its new version goes to dst/new and the count becomes 1.
  ASSERT_EQ(run("copy src/* dst check\nmessage [$check$]\n"), NI_RAN) << joined(g_errors);
  EXPECT_EQ(g_messages.back(), "[1]");
  EXPECT_EQ(read_file(file("dst/five")), "five v2");
  EXPECT_EQ(read_file(file("dst/other")), "edited by hand");
  EXPECT_EQ(read_file(file("dst/new/other")), "other v2");
  sums = read_file(file("dst/checksum.dat"));
  // The old record must be replaced, not joined by a second one for the same name.
  EXPECT_FALSE(has(sums, "five\t3\n")) << sums;
  EXPECT_TRUE(has(sums, "five\t" + std::to_string(ni_checksum(file("dst/five").c_str())) + "\n")) << sums;
  EXPECT_FALSE(file_exists(file("dst/checksum.dat_new")));
  // A file that can't be read gives the sum 0, not an error.
  EXPECT_EQ(ni_checksum(file("nothing").c_str()), 0u);
}

TEST_F(Script, DeleteRemovesFilesAndOnlyWhatItIsTold) {
  // Parents come before children, since mkdir makes one level at a time.
  for (const char *d : {"f", "f/sub", "outside"}) mkdir(file(d).c_str(), 0700);
  write_file(file("f/a.log"), "a");
  write_file(file("f/b.txt"), "b");
  write_file(file("f/sub/c.log"), "c");
  write_file(file("outside/keep"), "k");
  ASSERT_EQ(symlink(file("outside").c_str(), file("f/link").c_str()), 0);
  // A pattern takes its files only; without recursive the subfolder stays.
  ASSERT_EQ(run("delete f/*.log\n"), NI_RAN) << joined(g_errors);
  EXPECT_FALSE(file_exists(file("f/a.log")));
  EXPECT_TRUE(file_exists(file("f/b.txt")));
  EXPECT_TRUE(file_exists(file("f/sub/c.log")));
  // Naming a folder removes the files directly in it; its subfolder needs the recursive word that
  // the later run gives.
  ASSERT_EQ(run("delete f\n"), NI_RAN);
  EXPECT_FALSE(file_exists(file("f/b.txt")));
  EXPECT_TRUE(file_exists(file("f/sub/c.log")));
  // The link goes as a link: what it points at stays.
  EXPECT_TRUE(file_exists(file("outside/keep")));
  ASSERT_EQ(run("delete f yes\n"), NI_RAN);
  EXPECT_FALSE(file_exists(file("f/sub")));
  // Even a recursive delete empties the named folder without removing the folder itself.
  EXPECT_TRUE(file_exists(file("f")));
  write_file(file("single"), "s");
  ASSERT_EQ(run("delete single\n"), NI_RAN);
  EXPECT_FALSE(file_exists(file("single")));
  EXPECT_EQ(run("delete / yes\n"), NI_FAILED);
  EXPECT_EQ(run("delete \"\"\n"), NI_FAILED);
}

TEST_F(Script, MkdirAndExist) {
  // Making d twice shows that an existing folder is no error. The modes are compared exactly: a
  // plain mkdir with 0770 under a umask of 022 would give 0750, so the result must not depend on
  // the umask.
  ASSERT_EQ(run("mkdir a/b/c 755\nmkdir d\nmkdir d\n"), NI_RAN) << joined(g_errors);
  EXPECT_EQ(mode_of(file("a/b/c")), 0755);
  EXPECT_EQ(mode_of(file("d")), 0770);
  write_file(file("plain"), "x");
  // "plain" is a regular file, so no folder can be made beneath it.
  EXPECT_EQ(run("mkdir plain/sub\n"), NI_FAILED);
  struct Case {
    std::string args;
    std::string value;
  };
  // With "dir" or "file" the kind has to match as well; without that word, being there is enough.
  for (const Case &c : {Case{"d v dir", "yes"}, Case{"plain v dir", "no"}, Case{"plain v file", "yes"},
                        Case{"d v file", "no"}, Case{"d v", "yes"}, Case{"none v", "no"}}) {
    ASSERT_EQ(run("exist " + c.args + "\nmessage $v$\n"), NI_RAN) << c.args;
    EXPECT_EQ(g_messages.back(), c.value) << c.args;
  }
}

TEST_F(Script, ConfigWritesSafeDefaultsInOrder) {
  // The blank in g_home checks that the paths built from it, such as work and xover, stay whole
  // inside their quotes. progdir supplies the folder of the authentication program.
  ASSERT_EQ(run("set conf " + file("etc/zarvonews.ini") +
                "\nset g_home \"/var/lib/my news\"\nset progdir /usr/sbin\nset email news@example.org\n"
                "set domain news.example.org\nconfig\n"),
            NI_RAN)
      << joined(g_errors);
  std::string ini = read_file(file("etc/zarvonews.ini"));
  const char *const k_expect =
      "global_settings\n"
      "\tg_admin_localhost \"false\"\n"
      "\tg_authent_process \"/usr/sbin/ombrixauth\"\n"
      "\tg_authent_info name=\"Creation Stamp\" field=\"created\" access=\"none\"\n"
      "\tg_authent_info name=\"Usergroups\" field=\"Groups\" access=\"admin\"\n"
      "\tg_authent_domain \"TRUE\"\n"
      "\tg_authent_number \"1\"\n"
      "\tg_home \"/var/lib/my news\"\n"
      "\tg_work_path \"/var/lib/my news/work\"\n"
      "\tg_xover_path \"/var/lib/my news/xover\"\n"
      "\tg_history_path \"/var/lib/my news/hist\"\n"
      "\tg_backstore_path \"/var/lib/my news/back\"\n"
      "\tg_log_flush \"FALSE\"\n"
      "\tg_log_level \"info\"\n"
      "\tg_manager \"news@example.org\"\n"
      "\tg_manager_port \"8119\"\n"
      "\tg_nntp_port \"119,7500\"\n"
      "\tg_manager_smtp \"127.0.0.1\"\n"
      "\tg_index_path \"/var/lib/my news/idx\"\n";
  // The head of the file is compared byte for byte, which fixes the order of the settings too;
  // later parts are only searched for.
  EXPECT_EQ(ini.substr(0, strlen(k_expect)), k_expect);
  EXPECT_FALSE(has(ini, "g_access_feed")) << ini;
  EXPECT_TRUE(has(ini, "\tg_pull host=\"news.example.invalid\" groups=\"*\" connections=6 maxbody=20k expire=TRUE\n"));
  EXPECT_TRUE(has(ini, "\tg_feed host=\"news.example.invalid\" groups=\"*\" type=\"posting\"\n"));
  EXPECT_TRUE(has(ini, "vdomain name=\"news.example.org\"\n\tcreate_user \"manager\"\n\taccess_groups \"!*\"\n"
                       "\tusergroup name=\"notloggedin\" ip=\"127.0.0.1\" groups=\"*\" "))
      << ini;
  EXPECT_TRUE(has(ini, "\tg_spool path=\"/var/lib/my news/spool1\" mb=\"250\"\n")) << ini;
  int piles = 0;
  // The step of one past each hit keeps find from returning the same place again. The blank at the
  // end of the pattern leaves out longer setting names that begin the same way.
  for (size_t at = 0; (at = ini.find("\tg_pile ", at)) != std::string::npos; at++) piles++;
  EXPECT_EQ(piles, 12);
  EXPECT_EQ(mode_of(file("etc/zarvonews.ini")), 0600);
  // A value that would break out of its quotes is refused.
  g_answers = {{"a\"b", ""}};
  // The value comes in as a reply, so its quote doesn't pass through the script's own quoting.
  // Written out as it is, a"b would end the setting after the a.
  EXPECT_EQ(run("set conf " + file("bad.ini") + "\nquestion E \"\" email\nconfig\n"), NI_FAILED);
  EXPECT_FALSE(file_exists(file("bad.ini")));
}

TEST_F(Script, ConvertReportsEveryLineThenWritesTheDefaults) {
  write_file(file("old.conf"), "port 119\n\nhome c:\\news\n");
  ASSERT_EQ(run("set oldconf " + file("old.conf") + "\nset conf " + file("new.ini") + "\nconvert\n"), NI_RAN);
  // The two errors stand side by side, so the blank line between the settings gave none.
  // Unrecognised settings are reported, yet the script still counts as run.
  EXPECT_TRUE(has(joined(g_errors), "Setting (port) not recognised|Setting (home) not recognised|")) << joined(g_errors);
  // rfind with position 0 can match only at the start, so this asks whether the file begins with
  // that text.
  EXPECT_EQ(read_file(file("new.ini")).rfind("global_settings\n", 0), 0u);
}

TEST_F(Script, LoadconfReadsQuotedValuesBeforeTheFirstDomain) {
  write_file(file("z.ini"),
             "global_settings\n  # comment\n\tg_home \"c:\\news\\\"\n\tg_work_path \"/w/\"\n\tg_nntp_port 119\n"
             "\tg_manager \"me\"\nvdomain name=\"x\"\n\tg_manager \"late\"\n");
  ASSERT_EQ(run("loadconf z.ini\nmessage $g_home$|$g_work_path$|$g_manager$\n"), NI_RAN) << joined(g_errors);
  EXPECT_EQ(g_messages.back(), "c:/news|/w|me");
  // A missing file ends the script unless the last word is "no"; leaving the word out acts like
  // "yes".
  EXPECT_EQ(run("loadconf none.ini\nmessage on\n"), NI_FAILED);
  EXPECT_EQ(run("loadconf none.ini no\nmessage on\n"), NI_RAN);
  EXPECT_EQ(g_messages.back(), "on");
  EXPECT_EQ(run("loadconf none.ini yes\nmessage on\n"), NI_FAILED);
}

TEST_F(Script, WebuserpassStoresOnlyTheStrongForm) {
  g_answers = {{"s3cret pass", "s3cret pass"}};
  ASSERT_EQ(run("set g_home " + dir_.path() + "\nset manager admin\nquestion P \"\" password pass|verify\nwebuserpass\n"),
            NI_RAN)
      << joined(g_errors);
  std::string line = read_file(file("admin.dat"));
  ASSERT_EQ(line.rfind("admin:$pbkdf2$", 0), 0u) << line;
  ASSERT_EQ(line.back(), '\n');
  // "admin:" takes six characters and the newline one more, so size minus 7 leaves just the stored
  // hash, which must match the typed password.
  EXPECT_EQ(pwhash_check("s3cret pass", line.substr(6, line.size() - 7).c_str()), 1);
  EXPECT_EQ(mode_of(file("admin.dat")), 0600);
  // t.log is the log of t.dat. The password passed through a question and a variable, and neither
  // may leave its text there.
  EXPECT_FALSE(has(read_file(file("t.log")), "s3cret")) << "the log holds the password";
  // An empty password is no password.
  remove(file("admin.dat").c_str());
  // "set password" without a value makes it empty. The earlier admin.dat was removed first, so its
  // absence afterwards proves that nothing was written.
  EXPECT_EQ(run("set g_home " + dir_.path() + "\nset manager admin\nset password\nwebuserpass\n"), NI_FAILED);
  EXPECT_TRUE(has(joined(g_errors), "the password is empty")) << joined(g_errors);
  EXPECT_FALSE(file_exists(file("admin.dat")));
}

TEST_F(Script, LogStartsInTheCurrentFolderAndMakelogMovesIt) {
  mkdir(file("sub").c_str(), 0700);
  write_file(file("sub/s.dat"), "message one\nmakelog logs\nmessage two\n");
  mkdir(file("logs").c_str(), 0700);
  // Called directly because the script has to lie in a subfolder, while run() writes t.dat at the
  // top.
  ASSERT_EQ(ni_run_script("sub/s.dat"), NI_RAN) << joined(g_errors);
  EXPECT_TRUE(file_exists(file("s.log")));
  EXPECT_FALSE(file_exists(file("sub/s.log")));
  // "one" was logged before makelog ran, so finding it here shows that the earlier text is carried
  // into the new log.
  EXPECT_TRUE(has(read_file(file("logs/s.log")), "message(one)")) << read_file(file("logs/s.log"));
  EXPECT_TRUE(has(read_file(file("logs/s.log")), "message(two)"));
}

TEST_F(Script, DelaydeleteRemovesEveryRecordedFolderAfterTheScript) {
  for (const char *d : {"p", "p/one", "p/two", "p/two/deep", "outside"}) mkdir(file(d).c_str(), 0700);
  write_file(file("p/one/f"), "1");
  write_file(file("p/two/deep/f"), "2");
  write_file(file("outside/keep"), "k");
  ASSERT_EQ(symlink(file("outside").c_str(), file("p/two/link").c_str()), 0);
  // Two folders of one parent: both go.
  ASSERT_EQ(run("delaydelete p/one\ndelaydelete p/two\nexist p/one v\nmessage $v$\n"), NI_RAN)
      << joined(g_errors);
  // Still there while the script runs; both gone after it, the link's target untouched.
  EXPECT_EQ(g_messages.front(), "yes");
  EXPECT_FALSE(file_exists(file("p/one")));
  EXPECT_FALSE(file_exists(file("p/two")));
  EXPECT_TRUE(file_exists(file("p")));
  EXPECT_TRUE(file_exists(file("outside/keep")));
  EXPECT_EQ(run("delaydelete /\n"), NI_FAILED);
  // This path leads to the root without being spelled "/", so a comparison of the text alone would
  // let it through.
  EXPECT_EQ(run("delaydelete /usr/..\n"), NI_FAILED);
  EXPECT_FALSE(has(joined(g_messages), "Removed dir (/"));
}

TEST_F(Script, ShellFailsAndStartmenuWritesDesktopEntries) {
  EXPECT_EQ(run("shell http://example.org/\nmessage after\n"), NI_FAILED);
  EXPECT_TRUE(has(joined(g_messages), "Executing (http://example.org/)"));
  EXPECT_FALSE(has(joined(g_messages), "after"));
  // Sends the desktop entries into the temporary folder, under applications/group/name.desktop.
  setenv("XDG_DATA_HOME", dir_.path().c_str(), 1);
  ASSERT_EQ(run("startmenu add ZarvoNews Admin http://localhost:8119/ \"\"\n"), NI_RAN) << joined(g_errors);
  std::string entry = read_file(file("applications/ZarvoNews/Admin.desktop"));
  EXPECT_TRUE(has(entry, "Type=Link")) << entry;
  EXPECT_TRUE(has(entry, "URL=http://localhost:8119/")) << entry;
  // For "del" the group and name form one path; x, y and the empty word fill the remaining places
  // of the five.
  ASSERT_EQ(run("startmenu del ZarvoNews/Admin x y \"\"\n"), NI_RAN) << joined(g_errors);
  EXPECT_FALSE(file_exists(file("applications/ZarvoNews/Admin.desktop")));
  unsetenv("XDG_DATA_HOME");
}

TEST_F(Script, StartupWritesAndEnablesTheUnitUnderTheRoot) {
  if (access("/usr/bin/systemctl", X_OK) != 0) GTEST_SKIP() << "systemctl is not installed";
  setenv("ZN_DATA_DIR", ZN_SOURCE_DIR "/data", 1);
  std::string units = file("root/etc/systemd/system");
  // progdir isn't set by the script, so this relies on its preset value, which lies under ZN_ROOT
  // as the ExecStart check shows.
  ASSERT_EQ(run("startup $progdir$/zarvonews\n"), NI_RAN) << joined(g_errors);
  std::string unit = read_file(units + "/zarvonews.service");
  EXPECT_TRUE(has(unit, "ExecStart=\"" + file("root/usr/sbin/zarvonews") + "\" \"-ini\" \"" +
                            file("root/etc/zarvonews.ini") + "\"\n"))
      << unit;
  EXPECT_TRUE(has(unit, "Description=ZarvoNews News Server\n")) << unit;
  // The link names the unit as seen from inside the root.
  char target[200] = "";
  // readlink adds no terminator. The buffer starts zero-filled and one byte is held back, so the
  // text always ends.
  EXPECT_GT(readlink((units + "/multi-user.target.wants/zarvonews.service").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "/etc/systemd/system/zarvonews.service");
  EXPECT_TRUE(has(joined(g_messages), "Service added"));
  ASSERT_EQ(run("unstartup\n"), NI_RAN) << joined(g_errors);
  EXPECT_FALSE(file_exists(units + "/zarvonews.service"));
  // -1 means the link itself is gone, not merely the unit it pointed to.
  EXPECT_EQ(readlink((units + "/multi-user.target.wants/zarvonews.service").c_str(), target, sizeof target - 1), -1);
  EXPECT_EQ(run("startup\n"), NI_FAILED);
  EXPECT_TRUE(has(joined(g_errors), "No EXE passed")) << joined(g_errors);
  unsetenv("ZN_DATA_DIR");
}

}  // namespace
