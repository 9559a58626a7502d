// The control protocol against the built server on a filled home: where a control line may come
// from, its key, the split, the exact reply bytes of the dispatcher's own commands, the rule
// commands, "realip" and "shutdown".
#include <ctype.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include <string>
#include <vector>

#include "tests/news/read_fixture.h"
#include "tests/news/tarnil_test_util.h"

namespace {

using nntp_test::Client;
using tarnil_test::dotted;
using tarnil_test::exchange;
using tarnil_test::open;
using zn_read_test::ReadHome;

// The commands the help lists under each heading, in its order (some appear twice, with two
// argument forms).
const char *const k_debug_commands[] = {
    "showread", "newgroup", "rmgroup", "newsgroups", "crash_now", "create_groups", "showgroup", "showbucket",
    "showbuckets", "checkbuckets", "showbucket", "sortall", "dump", "showuse", "showupto", "showhead", "showidx",
    "showblocks", "rebuild_index", "rebuild_bucket", "rebuild_buckets", "rebuild_buckets_live", "rebuild_hist",
    "getold", "listidx", "showbody", "showarticle", "rule_list", "rule_add", "rule_del"};
// A name here proves only that the help prints it: ControlLinesGetTheirExactReplyBytes expects
// expire_status and dropall to be refused as unknown. TheHelpListsEachCommandUnderItsHeading
// compares both tables entry by entry, so the order and the repeated names count.
const char *const k_manager_commands[] = {
    "update", "getgroups", "group_merge", "expire", "expire_status", "status", "setread", "setunread",
    "showread", "dropall", "group_split", "shutdown", "killitem", "killsubject", "search", "reload"};


// The cast matters because toupper is undefined for a negative char. Digits pass through
// unchanged, so a key without letters comes back equal to itself.
std::string upper(std::string text) {
  for (char &c : text) c = (char)toupper((unsigned char)c);
  return text;
}

// gtest calls the two static functions once for a whole suite, not for each test, and again for
// TarnilGroups, which inherits them. A test must therefore allow for groups, rules and read marks
// left by the tests before it.
class Tarnil : public tarnil_test::Suite {
 protected:
  static void SetUpTestSuite() { start(); }
  static void TearDownTestSuite() { finish(); }
};

TEST_F(Tarnil, TheFirstStartWritesAPrivateRandomKey) {
  // The key is 32 lower-case hexadecimal digits, while the file holds 33 bytes, one more than the
  // key.
  ASSERT_EQ(32u, key_.size());
  EXPECT_EQ(std::string::npos, key_.find_first_not_of("0123456789abcdef")) << key_;
  struct stat st {};
  ASSERT_EQ(0, stat(home_->file("tarnil.key").c_str(), &st));
  // The mask drops the file type bits of st_mode, leaving the permissions: read and write for the
  // owner, nothing for others.
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_EQ(33, st.st_size);
}

// Each row sends its bytes and compares the whole reply, line ends included. These differ by
// command: the verb alone is answered with a bare LF and no dot line, and the rule commands reply
// with one CR LF line and no dot line.
TEST_F(Tarnil, ControlLinesGetTheirExactReplyBytes) {
  std::string unknown = " - try help\r\n.\r\n";
  // The real help text is kept for the row that sends the key in capitals. If the key happens to
  // hold digits only, capitals change nothing, the key is still right, and the help is the proper
  // answer instead of the refusal.
  std::string help = exchange(line("help"));
  std::string wrong_key = "500 Sorry wrong tarnil key\r\n.\r\n";
  struct row {
    const char *name;
    std::string send;
    std::string want;
  } rows[] = {
      {"the verb alone", "TARNIL\r\n", "500 Insufficient parameters\n"},
      {"the verb and the key", "TARNIL " + key_ + "\r\n", "500 Unknown manager command ()" + unknown},
      {"an unknown word, lower-cased", line("NoSuch x"), "500 Unknown manager command (nosuch)" + unknown},
      {"showblocks is only in the help", line("showblocks"), "500 Unknown manager command (showblocks)" + unknown},
      {"expire_status is only in the help", line("expire_status"), "500 Unknown manager command (expire_status)" + unknown},
      {"dropall is only in the help", line("dropall"), "500 Unknown manager command (dropall)" + unknown},
      {"a wrong key", "TARNIL PASSWORD help\r\n", wrong_key},
      {"the key less its last character", "TARNIL " + key_.substr(0, 31) + " help\r\n", wrong_key},
      {"the key and more", "TARNIL " + key_ + "0 help\r\n", wrong_key},
      {"the key in capitals", "TARNIL " + upper(key_) + " help\r\n", upper(key_) != key_ ? wrong_key : help},
      {"any case of verb and command", "tArNiL " + key_ + " STRNCMPNC abcd ABCx\r\n", " Result (abcd,ABCx,3) 0 \r\n.\r\n"},
      {"words split at tabs and runs of blanks", "TARNIL " + key_ + "   strncmpnc\tabd  ABC\r\n",
       " Result (abd,ABC,3) 1 \r\n.\r\n"},
      {"testfree answers a line", line("testfree2"), " testfree2: not run on a live server\r\n.\r\n"},
      {"rule_check without a rule", line("rule_check fix.read ann"), "-ERR No rule for group=fix.read auth=ann\r\n"},
      {"rule_del without a user", line("rule_del fix.read"), "  You must specify the GROUP and USER to delete a rule\r\n"},
      {"rule_del of no rule", line("rule_del fix.read nobody"), "-ERR Del failed group=fix.read auth=nobody\r\n"},
      {"hostname", line("hostname"), ""},
  };
  // The key rows try one character less and one more than the 32, so a comparison that stops at
  // the shorter of the two strings would fail here.
  for (const row &r : rows) {
    std::string got = exchange(r.send);
    // The reply contains the machine's own name, so that row has an empty want and only its two
    // ends are checked. The tail is five bytes: the bracket, a bare LF, then the dot line.
    if (std::string(r.name) == "hostname") {
      EXPECT_EQ(0u, got.rfind(" gethostname (", 0)) << got;
      EXPECT_TRUE(got.size() > 5 && got.compare(got.size() - 5, 5, ")\n.\r\n") == 0) << got;
      continue;
    }
    EXPECT_EQ(r.want, got) << r.name;
  }
}

// The help: the debugging commands, then the manager commands, one a line after a tab, each
// with its arguments or a short note.
TEST_F(Tarnil, TheHelpListsEachCommandUnderItsHeading) {
  std::string got = exchange(line("help"));
  std::vector<std::string> lines;
  // Splits at CR LF only, so a bare LF would stay inside its line. Text after the last CR LF is
  // dropped, and the dot line must come out as the last entry.
  for (size_t at = 0, end; (end = got.find("\r\n", at)) != std::string::npos; at = end + 2)
    lines.push_back(got.substr(at, end - at));
  ASSERT_FALSE(lines.empty()) << got;
  EXPECT_EQ(".", lines.back()) << got;
  lines.pop_back();
  std::vector<std::string> want{"Debugging commands"};
  for (const char *c : k_debug_commands) want.push_back(c);
  want.push_back("Manager commands");
  for (const char *c : k_manager_commands) want.push_back(c);
  std::vector<std::string> named;
  for (const std::string &l : lines) {
    // A line without a leading tab is kept whole, which is how the two headings get into the list,
    // and any stray line too.
    if (l.empty() || l[0] != '\t') {
      named.push_back(l);
      continue;
    }
    // Takes the word after the tab. In a line starting with a tab and "showread groupwild" the
    // blank is at index 9, so 8 characters are taken. With no blank or tab after the word, the
    // length is huge and substr stops at the line's end.
    named.push_back(l.substr(1, l.find_first_of(" \t", 1) - 1));
  }
  // Comparing the vectors whole catches a missing, extra, repeated or moved command, as well as
  // one listed under the wrong heading.
  EXPECT_EQ(want, named) << got;
  // A command with arguments names them; a few carry a note.
  for (const char *shown : {"\tshowread groupwild\tShow last time group was read", "\tnewgroup x.y.z\tCreate a news group",
                            "\trule_add group authuser toaddress", "\tkillitem groupname number",
                            "\tsearch groupname header string", "\treload  (re-read zarvonews.ini)"})
    EXPECT_NE(std::string::npos, got.find(std::string(shown) + "\r\n")) << shown;
  // The same help whatever the case of the command, and an unknown one points to it.
  EXPECT_EQ(got, exchange(line("HELP")));
  // A longer word that begins with a known command is not taken for that command.
  EXPECT_EQ("500 Unknown manager command (helpme) - try help\r\n.\r\n", exchange(line("helpme")));
}

// A client reads the help as CR LF lines: a bare LF inside would split one of them.
TEST_F(Tarnil, EveryLineOfTheHelpEndsInCrLf) {
  std::string got = exchange(line("help"));
  // Without a minimum size, a short error reply with proper line ends would pass the loop below.
  ASSERT_GT(got.size(), 1000u) << got;
  EXPECT_EQ(".\r\n", got.substr(got.size() - 3));
  // Looks at the byte before each LF. The test for at > 0 comes first so that an LF at the very
  // start does not read before the string.
  for (size_t at = got.find('\n'); at != std::string::npos; at = got.find('\n', at + 1))
    EXPECT_TRUE(at > 0 && got[at - 1] == '\r') << "a bare LF after: " << got.substr(at > 60 ? at - 60 : 0, 60);
  // The path must arrive as a backslash followed by the letter n. Written as an escape in the
  // help's source, the pair would become a line feed and split the line.
  EXPECT_NE(std::string::npos, got.find("\tnewsgroups c:\\newsgroups.txt Process file")) << got;
}

TEST_F(Tarnil, RulesAreAddedCheckedAndDeletedWithOneLineEach) {
  // All five lines go out in one exchange, so the replies must come back complete and in the order
  // sent. The last check shows that the deletion took effect.
  std::string got = exchange(line("rule_add fix.read ann ann@mail.test") + line("rule_check fix.read ann") +
                             line("rule_list") + line("rule_del fix.read ann") + line("rule_check fix.read ann"));
  EXPECT_EQ("+OK Added group=fix.read auth=ann to=ann@mail.test\r\n"
            "+OK ann@mail.test\r\n"
            "  fix.read|ann|ann@mail.test|" +
                got.substr(got.find("ann@mail.test|") + 14, got.find("\r\n.\r\n") - got.find("ann@mail.test|") - 14) +
                "\r\n.\r\n"
                "+OK Deleted group=fix.read auth=ann\r\n"
                "-ERR No rule for group=fix.read auth=ann\r\n",
            got);
  // Only the start of the refusal is fixed. The single line feed shows that whatever follows stays
  // on the same line.
  std::string refused = exchange(line("rule_add no.such.group ann ann@mail.test"));
  EXPECT_EQ(0u, refused.rfind("-ERR adding  group=no.such.group auth=ann to=ann@mail.test ", 0)) << refused;
  EXPECT_EQ(1, std::count(refused.begin(), refused.end(), '\n')) << refused;
}

// A control line grants nothing: a group the reader may not read stays closed afterwards.
TEST_F(Tarnil, ControlLinesLeaveTheSessionsReadRightsAsTheyWere) {
  // Everything runs on one connection, since the question is what control lines do to the session
  // that sent them. It tries one without a key, one with the right key and one with a wrong key
  // between two identical GROUP commands.
  Client r;
  ASSERT_TRUE(open(r, home_->port));
  r.send("GROUP fix.secret\r\n");
  std::string before = r.until("\r\n").substr(0, 3);
  r.send("TARNIL\r\n");
  // This reply ends in a bare LF, so waiting for CR LF here would not see its end.
  EXPECT_EQ("500 Insufficient parameters\n", r.until("\n"));
  EXPECT_EQ(" Result (a,a,3) 0 \r\n.\r\n", dotted(r, std::string("TARNIL ") + key_ + " strncmpnc a a"));
  r.send("TARNIL wrong help\r\n");
  EXPECT_EQ("500 Sorry wrong tarnil key\r\n.\r\n", r.until(".\r\n"));
  r.send("GROUP fix.secret\r\n");
  std::string after = r.until("\r\n");
  // Only success is ruled out, before and after; the code of the refusal is left open.
  EXPECT_NE("211", after.substr(0, 3)) << after;
  EXPECT_NE("211", before) << before;
}

TEST_F(Tarnil, ALineFromAnotherAddressIsRefused) {
  // The connection has to use an address outside the loopback net. On a host without one the test
  // is skipped, as the refusal cannot be provoked.
  std::string outside = tarnil_test::outside_address();
  if (outside.empty()) GTEST_SKIP() << "this host has no address outside the loopback net";
  Client r;
  ASSERT_TRUE(open(r, home_->port, outside.c_str()));
  EXPECT_EQ("500 Sorry tarnil only works from 127.0.0.1, not (" + outside + ")\r\n.\r\n",
            tarnil_test::exchange(r, line("help")));
}

TEST_F(Tarnil, AnAnnouncedClientKeepsTheControlLines) {
  Client r;
  ASSERT_TRUE(open(r, home_->port));
  r.send(line("realip 10.20.30.40 127.0.0.1 reader.test"));
  std::string welcome = r.until("\r\n");
  EXPECT_EQ("200 Welcome real user (10.20.30.40)\r\n", welcome);
  EXPECT_EQ(" Result (x,y,3) -1 \r\n.\r\n", dotted(r, std::string("TARNIL ") + key_ + " strncmpnc x y"));
}

TEST_F(Tarnil, TheLogShowsTheCommandNeverTheKey) {
  exchange(line("strncmpnc logged words"));
  // The log line may be written after the reply has arrived, so the log is polled for up to 30
  // seconds. The masked form is the proof that the command was logged at all; without it the check
  // for the key below could pass on an empty log.
  ASSERT_TRUE(zn_test::wait_until([&] { return home_->log().find("TARNIL ****** strncmpnc logged words") != std::string::npos; },
                                  std::chrono::seconds(30)))
      << home_->log();
  EXPECT_EQ(std::string::npos, home_->log().find(key_));
}

// "shutdown" asks for the orderly stop between its two dot lines; the server then ends cleanly.
TEST(TarnilShutdown, ShutdownAnswersAndStopsTheServer) {
  // This test has a home of its own because it ends the server, which the Tarnil suite shares
  // between its tests.
  ReadHome home;
  ASSERT_TRUE(home.fill());
  ASSERT_TRUE(home.start()) << home.output();
  Client r;
  ASSERT_TRUE(open(r, home.port));
  r.send("TARNIL " + tarnil_test::key(home) + " shutdown\r\n");
  // The reply closes with two dot lines, so the wait is for both; stopping at the first would
  // leave the second unchecked.
  EXPECT_EQ("   Shutting down now\r\n.\r\n.\r\n", r.until(".\r\n.\r\n"));
  // The file stopped.ok is taken as the sign of an orderly stop. It appears some time after the
  // reply, hence the wait of up to 60 seconds.
  EXPECT_TRUE(zn_test::wait_until([&] { return access(home.file("stopped.ok").c_str(), F_OK) == 0; },
                                  std::chrono::seconds(60)));
  EXPECT_TRUE(home.stop());
}

// A filled home whose server removes groups and is started again; control lines with its key.
class TarnilGroupReuse : public ::testing::Test {
 protected:
  // Opens a new connection for each command, so it works across a restart. gtest's ASSERT macros
  // need a void function, so a failed connection is returned as text that the caller's check then
  // rejects and prints.
  std::string control(const std::string &command) {
    Client c;
    if (!open(c, home_.port)) return "<no connection>";
    return tarnil_test::exchange(c, "TARNIL " + tarnil_test::key(home_) + " " + command + "\r\n");
  }
  // rmgroup of pattern (which must delete count groups), then a clean stop and a new start.
  void remove_and_restart(const std::string &pattern, int count) {
    // A failed ASSERT leaves only this helper, not the test that called it, so callers wrap the
    // call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(home_.fill());
    ASSERT_TRUE(home_.start()) << home_.output();
    std::string got = control("rmgroup " + pattern);
    // The blank before the count keeps "12 groups deleted" from passing as "2 groups deleted".
    ASSERT_NE(std::string::npos, got.find(" " + std::to_string(count) + " groups deleted ")) << got;
    ASSERT_TRUE(home_.stop()) << home_.output();
    ASSERT_TRUE(home_.start()) << home_.output();
  }
  // gtest runs this after a failed ASSERT in the test body too, so the server is stopped either
  // way. home_ is a plain member, so each test gets a fresh home.
  void TearDown() override { EXPECT_TRUE(home_.stop()); }
  ReadHome home_;
};

// HEAD of number n in the selected group is refused as no such article.
void expect_no_article(Client &r, int n) {
  // The text streamed into the check is evaluated only when it fails. Then the rest of the article
  // is read for the message; on success nothing more is read, as a refusal is a single line.
  r.send("HEAD " + std::to_string(n) + "\r\n");
  std::string reply = r.line_or_empty();
  EXPECT_EQ(0u, reply.rfind("423 ", 0)) << "number " << n << ": " << reply << r.until("\r\n.\r\n", 2000);
}

// A group made after others were removed (and the server restarted) starts empty: none of the
// removed groups' articles shows under the new name, by number or in its overview, and the new
// group's own articles are the ones its numbers give. fix.big is the newest group, so its gid
// is the next one up after the restart.
TEST_F(TarnilGroupReuse, AGroupMadeAfterARemovedOneHoldsNoneOfItsArticles) {
  ASSERT_NO_FATAL_FAILURE(remove_and_restart("fix.read,fix.big", 2));
  std::string got = control("newgroup fresh.made y");
  ASSERT_NE(std::string::npos, got.find(" Created (fresh.made) gid=")) << got;

  Client r;
  ASSERT_TRUE(open(r, home_.port));
  r.send("GROUP fresh.made\r\n");
  EXPECT_EQ(0u, r.line_or_empty().rfind("211 0 ", 0));
  // The removed groups shared their numbering: the one article of fix.big has the same number as
  // the first of fix.read. With a first number of 10, asking for 10, 11 and 12 covers the articles
  // of both.
  const zn_read_test::article &first = home_.by_mid("<one@fix.test>");
  ASSERT_FALSE(first.numbers.empty());
  ASSERT_EQ(std::vector<int>{first.numbers[0]}, home_.by_mid("<big@fix.test>").numbers);
  for (int n = first.numbers[0]; n < first.numbers[0] + 3; n++) expect_no_article(r, n);
  r.send("POST\r\n");
  ASSERT_EQ(0u, r.line_or_empty().rfind("340", 0));
  r.send("From: new@fix.test\r\nNewsgroups: fresh.made\r\nSubject: Own article\r\nMessage-ID: <own@fix.test>\r\n\r\n"
         "mine\r\n.\r\n");
  ASSERT_EQ(0u, r.line_or_empty().rfind("240", 0));
  r.send("GROUP fresh.made\r\n");
  std::string group = r.line_or_empty();
  ASSERT_EQ(0u, group.rfind("211 1 ", 0)) << group;
  // Skips the six characters of "211 1 ", which the check above has confirmed, and reads the low
  // mark: "211 1 10 10 fresh.made" gives 10.
  int low = std::atoi(group.c_str() + 6);
  // The range goes far beyond the one article, so a leftover overview row at another number would
  // raise the count of lines.
  r.send("XOVER 1-2000000\r\n");
  std::string over = r.until("\r\n.\r\n");
  EXPECT_EQ(0u, over.rfind("224 ", 0)) << over;
  EXPECT_EQ(3, std::count(over.begin(), over.end(), '\n')) << "the reply line, one article, the dot: " << over;
  EXPECT_NE(std::string::npos, over.find("\tOwn article\t")) << over;
  r.send("HEAD " + std::to_string(low) + "\r\n");
  std::string head = r.until("\r\n.\r\n");
  EXPECT_NE(std::string::npos, head.find("Message-ID: <own@fix.test>")) << head;
  for (int n = low + 1; n < low + 3; n++) expect_no_article(r, n);
}

// NEWGROUPS finds new groups by walking down from the highest gid: a group made after a restart
// lands above every group the server already had, even where a removed group left a hole.
TEST_F(TarnilGroupReuse, NewgroupsListsAGroupMadeAfterARestartBesideARemovedOne) {
  ASSERT_NO_FATAL_FAILURE(remove_and_restart("fix.empty", 1));
  // The moment asked for lies after every group of the fill and before the new one.
  time_t since = time(nullptr) + 1;
  // Times are compared in whole seconds, so the clock must move past since. If it reads 100 now,
  // since is 101 and the group is made at 102 or later.
  ASSERT_TRUE(zn_test::wait_until([&] { return time(nullptr) > since; }, std::chrono::seconds(10)));
  std::string got = control("newgroup fresh.after y");
  ASSERT_NE(std::string::npos, got.find(" Created (fresh.after) gid=")) << got;
  char when[32];
  struct tm tm;
  // The query says GMT, so the time is broken down with gmtime_r and not in local time.
  strftime(when, sizeof when, "%Y%m%d %H%M%S", gmtime_r(&since, &tm));
  Client r;
  ASSERT_TRUE(open(r, home_.port));
  r.send("NEWGROUPS " + std::string(when) + " GMT\r\n");
  std::string list = r.until("\r\n.\r\n");
  EXPECT_EQ(0u, list.rfind("231 ", 0)) << list;
  // The CR LF in front ties the name to the start of a line. No fix. group may appear, as those
  // were made before the moment asked for.
  EXPECT_NE(std::string::npos, list.find("\r\nfresh.after ")) << list;
  EXPECT_EQ(std::string::npos, list.find("fix.")) << list;
}

}  // namespace

// ---- Group administration ----

class TarnilGroups : public Tarnil {
 protected:
  // nntplib's view of the server for the queries (see py/group_nntplib.py), one line each.
  std::string nntplib(const std::vector<std::string> &queries) {
    // Each query is an argument of its own, a kind and a group such as "title:adm.made". The -W
    // ignore option silences Python's warnings, which the deprecated nntplib module would raise.
    std::vector<std::string> args{"python3", "-W", "ignore", std::string(ZN_SOURCE_DIR) + "/tests/news/py/group_nntplib.py",
                                  std::to_string(home_->port)};
    args.insert(args.end(), queries.begin(), queries.end());
    zn_test::TempDir dir(false);
    std::string out = dir.file("nntplib.out");
    int rc = zn_news_test::run_program(args, out);
    std::string text = zn_test::read_file(out);
    EXPECT_EQ(0, rc) << text;
    return text;
  }
  // fix.read's low and high marks, "low high".
  std::string range() {
    // Relies on fix.read holding three articles with consecutive numbers: a first number of 10
    // gives "10 12".
    int first = home_->by_mid("<one@fix.test>").numbers[0];
    return std::to_string(first) + " " + std::to_string(first + 2);
  }
};

TEST_F(TarnilGroups, NewgroupMakesAGroupThatReadersSelect) {
  std::string got = exchange(line("newgroup adm.made m  Made by the  admin "));
  // The gid is read from the reply and put back into the expected text, so its value is free while
  // all around it is fixed. The title loses its trailing blank but keeps the double one inside.
  int gid = std::atoi(got.c_str() + got.find("gid=") + 4);
  EXPECT_EQ(" Created (adm.made) gid=" + std::to_string(gid) + " Moderated title=(Made by the  admin)\r\n.\r\n", got);
  // An empty group shows no articles and a low mark one above its high mark, here 10 and 9.
  EXPECT_EQ("group adm.made 0 10 9\ntitle adm.made Made by the  admin\n",
            nntplib({"group:adm.made", "title:adm.made"}));
  // The name and the flag only: no title, and the flag word is what the group table keeps.
  got = exchange(line("newgroup adm.plain x"));
  EXPECT_NE(std::string::npos, got.find(" Normal title=()\r\n.\r\n")) << got;
  EXPECT_EQ("group adm.plain 0 10 9\n", nntplib({"group:adm.plain"}));
  EXPECT_EQ(".\r\n", exchange(line("newgroup")));
}

TEST_F(TarnilGroups, RmgroupDeletesTheGroupsThePatternNames) {
  EXPECT_EQ(" Created 3 groups test.0-->test.3\r\n.\r\n", exchange(line("create_groups 3")));
  std::string got = exchange(line("rmgroup test.1,test.2"));
  int g1 = std::atoi(got.c_str() + got.find("Group (") + 7);
  // The two groups were created one after the other, so the second gid must be the first plus one.
  EXPECT_EQ(" test.1 Group (" + std::to_string(g1) + ") test.1 deleted\r\n test.2 Group (" + std::to_string(g1 + 1) +
                ") test.2 deleted\r\n 2 groups deleted \r\n.\r\n",
            got);
  EXPECT_EQ("group test.0 0 10 9\ngroup test.1 missing 411\ngroup test.2 missing 411\n",
            nntplib({"group:test.0", "group:test.1", "group:test.2"}));
  // Without a pattern rmgroup deletes nothing, unlike setunread, which then takes every group.
  EXPECT_EQ(" 0 groups deleted \r\n.\r\n", exchange(line("rmgroup")));
  got = exchange(line("rmgroup test.*"));
  EXPECT_EQ(0u, got.rfind(" test.0 Group (", 0)) << got;
  EXPECT_NE(std::string::npos, got.find(" test.0 deleted\r\n 1 groups deleted \r\n.\r\n")) << got;
}

TEST_F(TarnilGroups, GroupMergeAddsTheGroupsOfTheHomesActiveFile) {
  // The lines hold name, high mark, low mark and flag. The blank line is not counted, so there are
  // 4 groups: fix.read is known already and the other 3 are new, adm.bare among them without marks
  // or flag.
  ASSERT_TRUE(zn_test::write_file(home_->file("active.dat"), "adm.merged 500 1 y\nfix.read 10 1 y\n\nadm.moder 20 1 m\nadm.bare\n"));
  EXPECT_EQ("  Merge completed, 4 groups in file, 1 names known, 3 new groups added (" + home_->file("active.dat") +
                ")\r\n.\r\n",
            exchange(line("group_merge")));
  // An empty group placed after the file's high mark.
  EXPECT_EQ("211 0 501 500 adm.merged selected (items,min,max)\r\n", group_line("adm.merged"));
  // With no marks in the file the group is placed after 100, just as adm.merged is placed after
  // its 500.
  EXPECT_EQ("211 0 101 100 adm.bare selected (items,min,max)\r\n", group_line("adm.bare"));
  // A group that exists keeps its articles and marks, whatever the file says about it.
  EXPECT_EQ("group fix.read 3 " + range() + "\n", nntplib({"group:fix.read"}));
  remove(home_->file("active.dat").c_str());
  std::string missing = exchange(line("group_merge"));
  EXPECT_EQ("  group_merge could not open (" + home_->file("active.dat") + ") No such file or directory\r\n.\r\n", missing);
}

TEST_F(TarnilGroups, NewsgroupsSetsTitlesFromAFileInTheHome) {
  // Only fix.other counts as set, and its third field is dropped. The unknown group counts as
  // skipped, while "No description." and a line without a title count as neither.
  ASSERT_TRUE(zn_test::write_file(home_->file("titles.txt"), "fix.other\tThe other group\tignored\r\nno.such.group\tNobody\n"
                                                              "fix.empty\tNo description.\nfix.big\n"));
  EXPECT_EQ("Set 1 titles\r\nFinished file, Set 1 titles, skipped 1 unknown groups\r\n.\r\n",
            exchange(line("newsgroups titles.txt")));
  EXPECT_EQ("title fix.other The other group\n", nntplib({"title:fix.other"}));
  // An absolute path, a climb at the start and a climb after a subfolder are all refused as names,
  // before any question of whether the file exists. A plain name that is missing gets the system's
  // error instead, as checked below.
  for (const char *bad : {"/etc/hostname", "../titles.txt", "work/../../x"})
    EXPECT_EQ(std::string("Unable to open (") + bad +
                  ") (not a file name inside the home folder) place file in zarvonews home directory\r\n.\r\n",
              exchange(line(std::string("newsgroups ") + bad)));
  EXPECT_EQ("Unable to open (none.txt) (No such file or directory) place file in zarvonews home directory\r\n.\r\n",
            exchange(line("newsgroups none.txt")));
}

TEST_F(TarnilGroups, ListingsAndMarks) {
  // Turns "10 12" into "min=10 max=12", the form shared by showgroups and groupindex.
  std::string marks = "min=" + range().replace(range().find(' '), 1, " max=");
  std::string got = exchange(line("showgroups fix.re*"));
  std::string gid = got.substr(got.find(" gid=") + 5, got.find("\r\n") - got.find(" gid=") - 5);
  // Either state of the overview index is accepted, but the isxover reply below must agree with
  // what showgroups reported.
  bool indexed = got.find(" ISXover ") != std::string::npos;
  EXPECT_EQ(0u, got.rfind(" fix.read read ", 0)) << got;
  EXPECT_NE(std::string::npos, got.find(" days ago, " + std::string(indexed ? "ISXover" : "No Xover Index yet") + " " + marks +
                                        " items=3 doneexp=0 needexp=0 in=0 bytes=0 gid=" + gid +
                                        "\r\n Showed (fix.re*) 1 groups 3 items\r\n.\r\n"))
      << got;
  EXPECT_EQ(" Showed (*) 0 groups 0 items - g_max_items ()\r\n.\r\n", exchange(line("showbiggroups")));
  EXPECT_EQ(" Group (fix.read) gid=" + gid + " xover=" + (indexed ? "1" : "0") + "\r\n.\r\n", exchange(line("isxover fix.read")));
  EXPECT_EQ(" group_index: (fix.read) " + marks + " nitems=3 \r\n.\r\n", exchange(line("groupindex fix.read")));
  EXPECT_EQ(" Sorry no such group (no.such)\r\n.\r\n", exchange(line("groupindex no.such")));
  EXPECT_EQ(" Total items in (fix.*) 6\r\n.\r\n", exchange(line("total_items fix.*")));
  // The marking steps build on each other: two groups are marked and listed, then setunread clears
  // the whole table and showread finds none.
  EXPECT_EQ(" Set (fix.read,fix.other) 2 groups as 'read'\r\n.\r\n", exchange(line("setread fix.read,fix.other")));
  got = exchange(line("showread fix.*"));
  EXPECT_NE(std::string::npos, got.find(" fix.read read ")) << got;
  EXPECT_NE(std::string::npos, got.find(" fix.other read ")) << got;
  EXPECT_NE(std::string::npos, got.find(" Show (fix.*) 2 groups as 'read'\r\n.\r\n")) << got;
  // No pattern marks every group of the table.
  got = exchange(line("showgroups"));
  // Cuts the total out of the summary line, 12 being the length of " Showed (*) ". Earlier tests
  // may have added groups, so the number cannot be written down here.
  std::string all = got.substr(got.find(" Showed (*) ") + 12, got.find(" groups ", got.find(" Showed (*) ")) - got.find(" Showed (*) ") - 12);
  EXPECT_EQ(" Set () " + all + " groups as 'un-read'\r\n.\r\n", exchange(line("setunread")));
  EXPECT_EQ(" Show (*) 0 groups as 'read'\r\n.\r\n", exchange(line("showread")));
  got = exchange(line("empty_count"));
  EXPECT_EQ(0u, got.rfind(" Found ", 0)) << got;
  EXPECT_EQ(".\r\n", exchange(line("validgroups")));
}

TEST_F(TarnilGroups, CopyGroupPostsEachArticleAgainUnderANewId) {
  exchange(line("newgroup adm.copies"));
  std::string got = exchange(line("copy_group fix.read adm.copies"));
  // The source group's gid lies between the first bracket's ") " and " to (", and is reused in the
  // expected text.
  std::string gid = got.substr(got.find(") ") + 2, got.find(" to (") - got.find(") ") - 2);
  int first = home_->by_mid("<one@fix.test>").numbers[0];
  auto num = [](int v) { return std::to_string(v); };
  // The first line ends in CR LF, while the lines for each copied item and the closing count end
  // in a bare LF.
  EXPECT_EQ("Copy group (fix.read) " + gid + " to (adm.copies), min=" + num(first) + " max=" + num(first + 2) +
                "\r\nCopy Item fix.read:" + num(first) + "\nCopy Item fix.read:" + num(first + 1) + "\nCopy Item fix.read:" +
                num(first + 2) + "\nCoppied 3 messages\n.\r\n",
            got);
  // The subjects must be there and the old message ids must not, which shows the copies are new
  // articles and not the same ones filed in a second group.
  std::string seen = nntplib({"subjects:adm.copies"});
  for (const auto &a : home_->articles) {
    if (a.groups[0] != "fix.read") continue;
    EXPECT_NE(std::string::npos, seen.find(" " + a.subject + "\n")) << seen;
    EXPECT_EQ(std::string::npos, seen.find(a.mid)) << seen;
  }
  Client c;
  ASSERT_TRUE(open(c, home_->port));
  c.send("GROUP adm.copies\r\n");
  std::string selected = c.until("\r\n");
  // The third copy is the group's high mark.
  std::string high = selected.substr(0, selected.find(" adm.copies"));
  // Takes the last word before the group name: "211 3 10 12 adm.copies" gives 12.
  high = high.substr(high.rfind(' ') + 1);
  c.send("ARTICLE " + high + "\r\n");
  std::string article = c.until("\r\n.\r\n");
  // The source of this copy was posted to two groups. Its Newsgroups header must now name the
  // target alone, and fix.other may not appear anywhere in the article.
  EXPECT_NE(std::string::npos, article.find("\r\nNewsgroups: adm.copies\r\n")) << article;
  EXPECT_EQ(std::string::npos, article.find("fix.other")) << article;
  EXPECT_NE(std::string::npos, article.find("\r\nSubject: Crossposted article\r\n")) << article;
  EXPECT_NE(std::string::npos, article.find("\r\n\r\nIn two groups at once.\r\n.\r\n")) << article;
  EXPECT_EQ("could not find (no.such)\n.\r\n", exchange(line("copy_group no.such adm.copies")));
}
