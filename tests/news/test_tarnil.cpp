// The control protocol against the built server on a filled home: where a control line may come
// from, its key, the split, the exact reply bytes of the dispatcher's own commands, the rule
// commands, "realip" and "shutdown".
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <string>

#include "tests/news/read_fixture.h"
#include "tests/news/tarnil_test_util.h"

namespace {

using nntp_test::Client;
using tarnil_test::dotted;
using tarnil_test::exchange;
using tarnil_test::open;
using zn_read_test::ReadHome;

// Sends TARNIL lines over real sockets and compares the answers byte for byte, so a changed blank
// or line end in the server's text fails here. The Tarnil tests share one filled server and the
// key read after its start; the shutdown test runs a server of its own because it ends it. Tests
// either use the fixture's exchange, which opens a new connection for a batch of lines, or keep
// one client open when the state of the session matters. This table is the whole expected answer
// to "help", down to the closing dot line.
const char k_help[] =
    "Debugging commands\r\n"
    "\tshowread groupwild\tShow last time group was read\r\n"
    "\tnewgroup x.y.z\tCreate a news group\r\n"
    "\trmgroup x.y.z\tDelete a news group\r\n"
    "\tnewsgroups c:\newsgroups.txt Process file of news group descriptions\r\n"
    "\tcrash_now\r\n"
    "\tcreate_groups Create test news groups (debugging only)\r\n"
    "\tshowgroup\r\n"
    "\tshowbucket - List index contents of an actual bucket index\r\n"
    "\tshowbuckets - List all bucket files with status info\r\n"
    "\tcheckbuckets\r\n"
    "\tshowbucket\r\n"
    "\tsortall\r\n"
    "\tdump\r\n"
    "\tshowuse\r\n"
    "\tshowupto\r\n"
    "\tshowhead\r\n"
    "\tshowidx group n - show a single index entry for a group number\r\n"
    "\tshowblocks group - show the blocks pointing to index for a group\r\n"
    "\trebuild_index - Rebuild indexes from bucket idx files (may take a few hours)\r\n"
    "\trebuild_bucket NNN - Rebuild index for a specific bucket\r\n"
    "\trebuild_buckets - Rebuild each buckets index, it then does an rebuild_index -very slow\r\n"
    "\trebuild_buckets_live - Rebuild each buckets index, do a rebuild_index when this has finished\r\n"
    "\trebuild_hist - Rebuild history index from buckets (may take a few hours)\r\n"
    "\tgetold\r\n"
    "\tlistidx\r\n"
    "\tshowbody\r\n"
    "\tshowarticle\r\n"
    "\trule_list\r\n"
    "\trule_add group authuser toaddress\r\n"
    "\trule_del group authuser\r\n"
    "Manager commands\r\n"
    "\tupdate\r\n"
    "\tgetgroups\r\n"
    "\tgroup_merge  (add groups from an active file active.dat to server)\r\n"
    "\texpire\r\n"
    "\texpire_status \r\n"
    "\tstatus\r\n"
    "\tsetread rec.*\r\n"
    "\tsetunread rec.*\r\n"
    "\tshowread rec.*\r\n"
    "\tdropall \r\n"
    "\tgroup_split n - write 'n' files for use in feed sharing. \r\n"
    "\tshutdown \r\n"
    "\tkillitem groupname number\r\n"
    "\tkillsubject groupname xxxxx\r\n"
    "\tsearch groupname header string\r\n"
    "\treload  (re-read zarvonews.ini)\r\n"
    ".\r\n";

class Tarnil : public ::testing::Test {
 protected:
  // Runs once before the first Tarnil test. The key is read after the start because the server
  // writes the key file on its first run. A failed ASSERT returns from here at once and leaves
  // key_ empty.
  static void SetUpTestSuite() {
    home_ = new ReadHome;
    ASSERT_TRUE(home_->fill());
    ASSERT_TRUE(home_->start()) << home_->output();
    key_ = tarnil_test::key(*home_);
  }
  // The server is stopped before its home object goes, and the pointer is cleared so that nothing
  // can reach the deleted object.
  static void TearDownTestSuite() {
    EXPECT_TRUE(home_->stop()) << home_->output();
    delete home_;
    home_ = nullptr;
  }
  std::string line(const std::string &command) { return "TARNIL " + key_ + " " + command + "\r\n"; }
  // Opens a new connection per call, so no session state passes from one call to the next. A
  // failed connection comes back as a marker text, which then shows up in the caller's comparison.
  // The member hides the imported function of the same name, hence the qualified call.
  std::string exchange(const std::string &lines) {
    Client c;
    if (!open(c, home_->port)) return "<no connection>";
    return tarnil_test::exchange(c, lines);
  }
  // Static because gtest makes a new fixture object for each test while the server and key must
  // last for the suite; inline lets them be defined inside the class.
  static inline ReadHome *home_ = nullptr;
  static inline std::string key_;
};

TEST_F(Tarnil, TheFirstStartWritesAPrivateRandomKey) {
  ASSERT_EQ(32u, key_.size());
  EXPECT_EQ(std::string::npos, key_.find_first_not_of("0123456789abcdef")) << key_;
  struct stat st {};
  ASSERT_EQ(0, stat(home_->file("tarnil.key").c_str(), &st));
  // The mask drops the file type bits, leaving the permissions: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(0600u, st.st_mode & 0777);
  // One byte more than the 32 hex digits of the key.
  EXPECT_EQ(33, st.st_size);
}

// Line ends are part of the contract and differ between answers: the short "Insufficient
// parameters" reply ends in a bare newline without a dot line, and the rule replies are single
// lines without one. The strncmpnc rows show a comparison of three characters that ignores case:
// "abcd" against "ABCx" gives 0 because the fourth character is not looked at, while "abd" against
// "ABC" gives 1 because d sorts after c.
TEST_F(Tarnil, ControlLinesGetTheirExactReplyBytes) {
  // The common tail of the unknown-command answers, which put the lower-cased word, or nothing, in
  // the brackets before it.
  std::string unknown = " - try help\r\n.\r\n";
  std::string wrong_key = "500 Sorry wrong tarnil key\r\n.\r\n";
  struct row {
    const char *name;
    std::string send;
    std::string want;
  } rows[] = {
      {"help", line("help"), k_help},
      {"the verb alone", "TARNIL\r\n", "500 Insufficient parameters\n"},
      {"the verb and the key", "TARNIL " + key_ + "\r\n", "500 Unknown manager command ()" + unknown},
      {"an unknown word, lower-cased", line("NoSuch x"), "500 Unknown manager command (nosuch)" + unknown},
      {"showblocks is only in the help", line("showblocks"), "500 Unknown manager command (showblocks)" + unknown},
      {"expire_status is only in the help", line("expire_status"), "500 Unknown manager command (expire_status)" + unknown},
      {"dropall is only in the help", line("dropall"), "500 Unknown manager command (dropall)" + unknown},
      {"a wrong key", "TARNIL PASSWORD help\r\n", wrong_key},
      {"the key less its last character", "TARNIL " + key_.substr(0, 31) + " help\r\n", wrong_key},
      {"the key and more", "TARNIL " + key_ + "0 help\r\n", wrong_key},
      {"the key in capitals", "TARNIL " + std::string("ABCDEF") + key_.substr(6) + " help\r\n",
       key_.find_first_of("abcdef") < 6 ? wrong_key : std::string(k_help)},
      {"any case of verb and command", "tArNiL " + key_ + " STRNCMPNC abcd ABCx\r\n", " Result (abcd,ABCx,3) 0 \r\n.\r\n"},
      {"words split at tabs and runs of blanks", "TARNIL " + key_ + "   strncmpnc\tabd  ABC\r\n",
       " Result (abd,ABC,3) 1 \r\n.\r\n"},
      {"testfree answers a line", line("testfree2"), " testfree2: not run on a live server\r\n.\r\n"},
      {"rule_check without a rule", line("rule_check fix.read ann"), "-ERR No rule for group=fix.read auth=ann\r\n"},
      {"rule_del without a user", line("rule_del fix.read"), "  You must specify the GROUP and USER to delete a rule\r\n"},
      {"rule_del of no rule", line("rule_del fix.read nobody"), "-ERR Del failed group=fix.read auth=nobody\r\n"},
      {"hostname", line("hostname"), ""},
  };
  for (const row &r : rows) {
    std::string got = exchange(r.send);
    // The host name depends on the machine, so this row leaves its expected text empty and is
    // checked by its start and its last five bytes. The size test comes first because size() - 5
    // would wrap around on a shorter reply.
    if (std::string(r.name) == "hostname") {
      EXPECT_EQ(0u, got.rfind(" gethostname (", 0)) << got;
      EXPECT_TRUE(got.size() > 5 && got.compare(got.size() - 5, 5, ")\n.\r\n") == 0) << got;
      continue;
    }
    EXPECT_EQ(r.want, got) << r.name;
  }
}

TEST_F(Tarnil, RulesAreAddedCheckedAndDeletedWithOneLineEach) {
  // Five commands go out in one batch on one connection, so the answers must come back in the same
  // order, and the last check must see the effect of the delete before it.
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
  // The reason after the address is left open; the newline count of one shows that the refusal is
  // a single line with no dot line after it.
  std::string refused = exchange(line("rule_add no.such.group ann ann@mail.test"));
  EXPECT_EQ(0u, refused.rfind("-ERR adding  group=no.such.group auth=ann to=ann@mail.test ", 0)) << refused;
  EXPECT_EQ(1, std::count(refused.begin(), refused.end(), '\n')) << refused;
}

// A control line grants nothing: a group the reader may not read stays closed afterwards.
TEST_F(Tarnil, ControlLinesLeaveTheSessionsReadRightsAsTheyWere) {
  // One connection is kept for the whole test, since a right granted by mistake would live in the
  // session. The closed group is asked for before and after three control lines: one too short,
  // one accepted and one with a wrong key. 211 is the NNTP reply for a group that was opened, so
  // neither answer may carry it.
  Client r;
  ASSERT_TRUE(open(r, home_->port));
  r.send("GROUP fix.secret\r\n");
  std::string before = r.until("\r\n").substr(0, 3);
  r.send("TARNIL\r\n");
  EXPECT_EQ("500 Insufficient parameters\n", r.until("\n"));
  EXPECT_EQ(" Result (a,a,3) 0 \r\n.\r\n", dotted(r, std::string("TARNIL ") + key_ + " strncmpnc a a"));
  r.send("TARNIL wrong help\r\n");
  EXPECT_EQ("500 Sorry wrong tarnil key\r\n.\r\n", r.until(".\r\n"));
  r.send("GROUP fix.secret\r\n");
  std::string after = r.until("\r\n");
  EXPECT_NE("211", after.substr(0, 3)) << after;
  EXPECT_NE("211", before) << before;
}

TEST_F(Tarnil, ALineFromAnotherAddressIsRefused) {
  std::string outside = tarnil_test::outside_address();
  // A host with only loopback addresses cannot play the foreign client, so the test is skipped
  // there.
  if (outside.empty()) GTEST_SKIP() << "this host has no address outside the loopback net";
  Client r;
  ASSERT_TRUE(open(r, home_->port, outside.c_str()));
  // The line carries the right key, so the address alone brings the refusal, and the reply must
  // name that address.
  EXPECT_EQ("500 Sorry tarnil only works from 127.0.0.1, not (" + outside + ")\r\n.\r\n",
            tarnil_test::exchange(r, line("help")));
}

TEST_F(Tarnil, AnAnnouncedClientKeepsTheControlLines) {
  Client r;
  ASSERT_TRUE(open(r, home_->port));
  r.send(line("realip 10.20.30.40 127.0.0.1 reader.test"));
  std::string welcome = r.until("\r\n");
  // The welcome shows that the session now counts as 10.20.30.40. The next control line must work
  // all the same, although that is not the address control lines are accepted from.
  EXPECT_EQ("200 Welcome real user (10.20.30.40)\r\n", welcome);
  EXPECT_EQ(" Result (x,y,3) -1 \r\n.\r\n", dotted(r, std::string("TARNIL ") + key_ + " strncmpnc x y"));
}

TEST_F(Tarnil, TheLogShowsTheCommandNeverTheKey) {
  exchange(line("strncmpnc logged words"));
  // The log is written by another process, so the test waits for the masked line to arrive.
  // Searching for the key before that could pass merely because nothing had been logged yet.
  ASSERT_TRUE(zn_test::wait_until([&] { return home_->log().find("TARNIL ****** strncmpnc logged words") != std::string::npos; },
                                  std::chrono::seconds(30)))
      << home_->log();
  EXPECT_EQ(std::string::npos, home_->log().find(key_));
}

// "shutdown" asks for the orderly stop between its two dot lines; the server then ends cleanly.
TEST(TarnilShutdown, ShutdownAnswersAndStopsTheServer) {
  // A separate home and server, because this command would end the one the other tests share.
  ReadHome home;
  ASSERT_TRUE(home.fill());
  ASSERT_TRUE(home.start()) << home.output();
  Client r;
  ASSERT_TRUE(open(r, home.port));
  r.send("TARNIL " + tarnil_test::key(home) + " shutdown\r\n");
  // Reading on to the double dot line takes in the whole answer; stopping at the first dot line
  // would leave the second unread.
  EXPECT_EQ("   Shutting down now\r\n.\r\n.\r\n", r.until(".\r\n.\r\n"));
  // The marker file must appear before stop is called below, so it comes from the command and not
  // from the test's own way of ending the server.
  EXPECT_TRUE(zn_test::wait_until([&] { return access(home.file("stopped.ok").c_str(), F_OK) == 0; },
                                  std::chrono::seconds(60)));
  EXPECT_TRUE(home.stop());
}

}  // namespace
