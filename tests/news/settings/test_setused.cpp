// The usage recount against real helper processes: a scripted helper that answers the search
// with records and takes the sets, and the month volumes of the usage quotas.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "news/settings/setused.h"
#include "runtime/emsg.h"
#include "runtime/emsg_channel.h"
#include "runtime/ex_auth.h"
#include "runtime/limit.h"
#include "tests/news/nntp_test_util.h"
#include "tests/support/zn_helper.h"

namespace {

// Runs setused() against a scripted shell helper and checks what it sent and logged. The fixture
// writes the script into the test folder and hands its command to ex_init; tests then steer the
// helper through the files "records" and "search_fails". A run searches, sends a set for the users
// found, and logs its totals. Results are read back from requests.log and setused.log, which both
// grow over the runs of one test. The last test needs no helper and checks the word splitter
// alone.
int pool_log(const char *, ...) { return 1; }

// Records every request; "search" answers the records in the file "records" (none when it is
// missing); "set" refuses the user "mallory"; "fail" in the file "search_fails" refuses searches.
const std::string k_script = zn_helper::script(
    "    search) if [ -e search_fails ]; then printf -- '-ERR search refused\\n'; else\n"
    "            if [ -e records ]; then while IFS= read -r r; do printf '+DATA %s\\n' \"$r\"; done < records; fi\n"
    "            printf '+OK done\\n'; fi ;;\n"
    "    set) if [ \"$2\" = mallory ]; then printf -- '-ERR %s locked\\n' \"$2\"; else printf '+OK %s set\\n' \"$2\"; fi ;;\n"
    "    *) printf -- '-ERR %s NOT SUPPORTED\\n' \"$1\" ;;\n");

class Setused : public nntp_test::Harness {
 protected:
  void SetUp() override {
    nntp_test::Harness::SetUp();
    ASSERT_TRUE(zn_test::write_file(dir_.file("helper.sh"), k_script));
    ex_init(pool_log, pool_log, 2, "/bin/sh helper.sh");
    limit_load();
  }
  void TearDown() override {
    ex_stop();
    ex_shutdown();
    nntp_test::Harness::TearDown();
  }
  // The "set" requests in the order they were logged; the searches in the same file are passed
  // over.
  std::vector<std::string> sets() {
    std::vector<std::string> out;
    std::string text = zn_test::read_file(dir_.file("requests.log"));
    for (size_t p = 0; p < text.size();) {
      size_t e = text.find('\n', p);
      if (e == std::string::npos) e = text.size();
      std::string l = text.substr(p, e - p);
      if (l.rfind("set ", 0) == 0) out.push_back(l);
      p = e + 1;
    }
    return out;
  }
  // Flushes first, as messages may still be queued when setused() returns.
  std::string setused_log() {
    emsg_flush_all();
    return zn_test::read_file(dir_.file("setused.log"));
  }
  // A user with bytes counted this month.
  void use(const char *name, double bytes) {
    limit_entry *e = limit_login(name, nullptr, 1, 0);
    // A failure here leaves only use(); the calling test goes on.
    ASSERT_NE(nullptr, e);
    char text[LIMIT_TEXT_SIZE];
    limit_add_bytes(e, bytes, text);
    limit_logout(e, 1);
  }
};

TEST_F(Setused, EveryUserGetsTheMonthInWholeKilobytes) {
  // 1400 and 1600 pin rounding to the nearest: cutting off would give 1 for both, rounding up 2
  // for both. This holds for kilobytes of 1000 and of 1024 bytes.
  use("ann1400", 1400);
  use("bob1600", 1600);
  // "nobody" has no bytes counted and must still be set, to 0.
  ASSERT_TRUE(zn_test::write_file(dir_.file("records"),
                                  "ann1400 config 0 groups=\"news\"\nbob1600 config 0\nnobody config 0\n"));
  EXPECT_EQ(1, setused(nullptr));
  std::vector<std::string> s = sets();
  ASSERT_EQ(3u, s.size());
  EXPECT_NE(std::string::npos, s[0].find("set ann1400 ")) << s[0];
  EXPECT_NE(std::string::npos, s[0].find("newsused=\"1\"")) << s[0];
  EXPECT_NE(std::string::npos, s[1].find("set bob1600 ")) << s[1];
  EXPECT_NE(std::string::npos, s[1].find("newsused=\"2\"")) << s[1];
  EXPECT_NE(std::string::npos, s[2].find("newsused=\"0\"")) << s[2];
  std::string l = setused_log();
  EXPECT_NE(std::string::npos, l.find("setused: Search found 3 records")) << l;
  EXPECT_NE(std::string::npos, l.find("setused: finished 3/3 records\n")) << l;
}

TEST_F(Setused, ARefusedUserIsReportedAndTheRunGoesOn) {
  // The refused user comes first, so the two sets after it show that the run went on. "dave" ends
  // right after the name, with no further word.
  ASSERT_TRUE(zn_test::write_file(dir_.file("records"), "mallory config 0\ncarol config 0\ndave\n"));
  EXPECT_EQ(1, setused(nullptr));
  EXPECT_EQ(3u, sets().size());
  std::string l = setused_log();
  EXPECT_NE(std::string::npos, l.find("Problem setting user -ERR mallory locked\n")) << l;
  EXPECT_NE(std::string::npos, l.find("setused: finished 2/3 records\n")) << l;
}

TEST_F(Setused, NoRecordsAndAFailedSearch) {
  EXPECT_EQ(1, setused(nullptr));
  EXPECT_NE(std::string::npos, setused_log().find("setused: finished 0/0 records\n")) << setused_log();
  // Only the file's existence counts, so it may be empty.
  ASSERT_TRUE(zn_test::write_file(dir_.file("search_fails"), ""));
  EXPECT_EQ(0, setused(nullptr));
  EXPECT_NE(std::string::npos, setused_log().find("setused: Search failed (-ERR search refused)\n")) << setused_log();
  EXPECT_TRUE(sets().empty());
}

// Two runs at once keep their own record lists: each sets every user once.
TEST_F(Setused, RunsAtOnceKeepTheirOwnRecords) {
  std::string records;
  for (int i = 0; i < 40; i++) records += "user" + std::to_string(i) + " config 0\n";
  ASSERT_TRUE(zn_test::write_file(dir_.file("records"), records));
  std::thread a([] { EXPECT_EQ(1, setused(nullptr)); });
  std::thread b([] { EXPECT_EQ(1, setused(nullptr)); });
  a.join();
  b.join();
  // 80 could also come from an uneven split, so two separate 40/40 lines are required below.
  EXPECT_EQ(80u, sets().size());
  std::string l = setused_log();
  size_t first = l.find("setused: finished 40/40 records\n");
  ASSERT_NE(std::string::npos, first) << l;
  EXPECT_NE(std::string::npos, l.find("setused: finished 40/40 records\n", first + 1)) << l;
}

TEST(SetusedWord, TheUserIsTheSecondWord) {
  struct row {
    // In "two  blanks" the second blank directly follows the first, so the second word is empty,
    // not "blanks".
    const char *line, *user;
  } rows[] = {{"+DATA ann config", "ann"}, {"x bob", "bob"}, {"noblank", ""}, {"two  blanks", ""}, {"", ""}};
  for (const row &r : rows) {
    // Left unset on purpose: an empty result passes only if the call ends the text itself.
    char user[SETUSED_TEXT_SIZE];
    EXPECT_STREQ(r.user, setused_user_word(r.line, user)) << r.line;
  }
}

}  // namespace
