// Usage quotas: sessions, limits, the file "ulimit2.dat" and its repair, resets, the day roll,
// reports, and the XWIDE client against masters on 127.0.0.1 (a scripted one in a thread and the
// real master side in a child process).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "tests/runtime/limit_test_util.h"
#include "tests/runtime/loopback_test_util.h"
#include "runtime/lib_clock.h"

using limit_test::fields;
using limit_test::record;
using limit_test::report_line;
using limit_test::unique;

namespace {

// Drives the limit functions through sessions and checks the counters in memory, the report lines,
// the return codes and the exact bytes on disk. A typical test logs a user in, adds bytes, logs
// out with one limit_logout() per limit_login(), closes the file and compares it with records
// built by record(). Entries live in a table shared by the whole process, so user names come from
// unique() to keep tests from meeting each other's totals. The XWIDE tests also set a master host
// and password; FakeMaster answers from a server thread with scripted replies, while the last test
// forks a child that runs limit_xwide_cmd().
const limit_limits k_none = {0, 0, 0};

std::string lower(std::string s) {
  for (char &c : s) c = (char)tolower((unsigned char)c);
  return s;
}

std::string file(const std::string &path) { return zn_test::read_file(path); }

// Reads lines without their CR LF from a socket; false at the end of the connection or after a
// minute's silence.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  bool next(std::string *line) {
    if (!loopback_test::read_line(fd_, &pending_, line, 60000)) return false;
    // For a line made only of CR and LF the search returns npos, and npos + 1 wraps to 0, so the
    // whole line is erased and an empty string is returned.
    line->erase(line->find_last_not_of("\r\n") + 1);
    return true;
  }

 private:
  int fd_;
  // Handed to read_line() on every call, so one reader has to serve a connection from start to
  // end; a second reader on the same socket would start without what this one holds.
  std::string pending_;
};

// MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE would
// end the whole test process. The result is ignored, so a peer that has gone shows up only at the
// next read.
void send_text(int fd, const std::string &s) { send(fd, s.data(), s.size(), MSG_NOSIGNAL); }

// A master that greets, records every request line and answers it with answer().
class FakeMaster {
 public:
  // Set it before start(): session() calls it from the server's thread, and calling an empty
  // std::function throws. It runs without mu_ held, so state it shares with the test needs its own
  // protection, such as an atomic.
  std::function<std::string(const std::string &)> answer;
  // The server has to stop here, while all members still exist. Members die in reverse order, so
  // requests_ and mu_ would go before server_, and a running session would use them after their
  // end.
  ~FakeMaster() { server_.stop(); }
  std::string host() const { return server_.address(); }
  void start() {
    server_.start([this](int c) { session(c); });
  }
  std::vector<std::string> requests() {
    // Returns a copy made under the lock, because a session may be adding a line at the same
    // moment.
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
  }
  int connections() const { return server_.connections(); }

 private:
  // Sends the greeting first, then one reply per request line until the client closes or stays
  // silent too long. A request is recorded before it is answered, so a client that has its reply
  // can rely on finding the request in requests().
  void session(int c) {
    send_text(c, "200 quota master ready\r\n");
    LineReader in(c);
    std::string line;
    while (in.next(&line)) {
      {
        // The lock covers only the push. Holding it during answer() would block requests() for as
        // long as a reply is held back, and the test with two reports in flight polls requests()
        // at exactly that time.
        std::lock_guard<std::mutex> g(mu_);
        requests_.push_back(line);
      }
      send_text(c, answer(line) + "\r\n");
    }
  }
  loopback_test::Server server_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

// "200 <user> <today> <month> 0" for an "xwide" request.
std::string answer_with(const std::string &request, double today, double month) {
  // strtok() writes terminators into its argument, so it works on a copy. The words point into
  // that copy, which is why it is freed only after the reply has been formatted.
  char *copy = strdup(request.c_str());
  char *words[8];
  int n = 0;
  for (char *w = strtok(copy, " "); w && n < 8; w = strtok(nullptr, " ")) words[n++] = w;
  char reply[300];
  // In "xwide pw login carol 0.000000 5" the words count from 0, so words[3] is "carol". A request
  // with fewer than four words gets "?" as its user. %f prints six decimals: 123 becomes
  // 123.000000.
  snprintf(reply, sizeof reply, "200 %s %f %f 0", n > 3 ? words[3] : "?", today, month);
  free(copy);
  return reply;
}

// The tests reach the same files both through dir_ and by bare relative names, so they depend on
// the fixture's directory being the working directory.
class Limit : public limit_test::Fixture {};

TEST_F(Limit, RecordOfTheLastLogoutByteForByteAndReadBack) {
  std::string name = unique("Alice");
  limit_entry *e = limit_login(name.c_str(), &k_none, 1, 7);
  ASSERT_NE(nullptr, e);
  EXPECT_EQ(lower(name), e->name);
  char text[LIMIT_TEXT_SIZE];
  EXPECT_EQ(1, limit_add_bytes(e, 1500, text));
  EXPECT_EQ(1, limit_add_bytes(e, 2500.5, text));
  // Adding bytes changes only the counters in memory; the file appears with the logout of the last
  // session.
  EXPECT_FALSE(zn_test::file_exists(dir_.file("ulimit2.dat")));
  EXPECT_EQ(1, limit_logout(e, 1));
  limit_close();
  // 1500 + 2500.5 gives 4000.5 for both the day and the month: the fraction survives in the file,
  // and the reset day 7 comes from the login.
  EXPECT_EQ(record(lower(name), 4000.5, 4000.5, 7), file("ulimit2.dat"));

  // The file's counters replace those in memory at a load.
  limit_entry *again = limit_login(name.c_str(), &k_none, 1, 0);
  // Memory now holds 4000.5 + 1000 = 5000.5 while the file still says 4000.5, so the load that
  // follows shows which of the two wins.
  limit_add_bytes(again, 1000, text);
  EXPECT_DOUBLE_EQ(5000.5, limit_get_month(name.c_str()));
  EXPECT_EQ(1, limit_load());
  EXPECT_DOUBLE_EQ(4000.5, limit_get_month(name.c_str()));
  EXPECT_DOUBLE_EQ(4000.5, again->today.load());
  EXPECT_EQ(7, again->reset_day);
  EXPECT_EQ(0, again->connections.load());  // a load starts every count afresh
  EXPECT_EQ(1, limit_logout(again, 1));
  limit_close();
  // The load set the connection count to 0 under an open session, yet its logout still succeeds
  // and appends a second record. The file grows by whole records and an earlier one is not
  // overwritten in place.
  EXPECT_EQ(record(lower(name), 4000.5, 4000.5, 7) + record(lower(name), 4000.5, 4000.5, 7),
            file("ulimit2.dat"));
}

TEST_F(Limit, OnlyTheLastOfTwoSessionsWritesARecord) {
  std::string name = unique("bob");
  limit_entry *a = limit_login(name.c_str(), &k_none, 1, 0);
  limit_entry *b = limit_login(name.c_str(), &k_none, 1, 0);
  ASSERT_EQ(a, b);
  EXPECT_EQ(2, a->connections.load());
  // Two sessions hold one reference each and the table holds the third.
  EXPECT_EQ(3, a->references);
  limit_add_bytes(a, 10, nullptr);
  limit_logout(a, 1);
  limit_close();
  EXPECT_EQ("", file("ulimit2.dat"));
  limit_logout(b, 1);
  limit_close();
  // The arguments after the name are today, month, reset day, version and connections. Version 3
  // is the one written now.
  EXPECT_EQ(record(name, 10, 10, 0, 3, 0), file("ulimit2.dat"));
  std::vector<std::string> f = fields(report_line(name));
  ASSERT_EQ(6u, f.size());
  EXPECT_EQ("0", f[3]);  // connections
  EXPECT_EQ("1", f[5]);  // only the table holds it now
}

TEST_F(Limit, LimitsAndRefusalTexts) {
  // The limits are daily, monthly and connections, and neither 0 nor -1 limits anything. Texts
  // show thousands, rounded, while the comparison uses exact bytes: 1000 + 1 over a limit of 1000
  // is refused as "1k>1k", and 3000 + 2500 = 5500 is shown as 6k.
  struct Case {
    limit_limits limits;
    double first, second;  // two additions
    int ok_first, ok_second;
    const char *text;      // after the second, with %s for the name
  } cases[] = {
      {{0, 0, 0}, 5e9, 5e9, 1, 1, ""},
      {{1000, 0, 0}, 1000, 0, 1, 1, ""},  // exactly at the limit passes
      {{1000, 0, 0}, 1000, 1, 1, 0, "%s Daily limit exceeded 1k>1k"},
      {{4000, 0, 0}, 3000, 2500, 1, 0, "%s Daily limit exceeded 6k>4k"},
      {{0, 2000, 0}, 1500, 1500, 1, 0, "%s Monthly limit exceeded 3k>2k"},
      {{-1, -1, -1}, 1e6, 1e6, 1, 1, ""},
      // The daily limit is looked at first.
      {{1000, 1000, 0}, 500, 1000, 1, 0, "%s Daily limit exceeded 2k>1k"},
  };
  for (const Case &c : cases) {
    std::string name = unique("lim");
    SCOPED_TRACE(name);
    limit_entry *e = limit_login(name.c_str(), &c.limits, 1, 0);
    char text[LIMIT_TEXT_SIZE] = "";
    EXPECT_EQ(c.ok_first, limit_add_bytes(e, c.first, text));
    // Cleared so that the text compared below can come only from the second addition; the cases
    // that pass expect it to stay empty.
    text[0] = 0;
    EXPECT_EQ(c.ok_second, limit_add_bytes(e, c.second, text));
    char want[LIMIT_TEXT_SIZE];
    snprintf(want, sizeof want, c.text, name.c_str());
    EXPECT_STREQ(want, text);
    // Refused bytes still count, but are not owed to the master.
    EXPECT_DOUBLE_EQ(c.first + c.second, e->month.load());
    // Two counters part ways on a refusal: with a daily limit of 4000, adding 3000 and then 2500
    // leaves month at 5500 but unreported at 3000.
    EXPECT_DOUBLE_EQ((c.ok_first ? c.first : 0) + (c.ok_second ? c.second : 0), e->unreported.load());
    limit_logout(e, 1);
  }
  // A null entry means no accounting: the call succeeds whatever the amount and does not need a
  // text buffer.
  EXPECT_EQ(1, limit_add_bytes(nullptr, 1e15, nullptr));
}

TEST_F(Limit, ConnectionLimitSeenByTheCheckAfterLogin) {
  std::string name = unique("conn");
  limit_limits two = {0, 0, 2};
  limit_entry *s[3];
  char text[LIMIT_TEXT_SIZE];
  for (int i = 0; i < 3; i++) s[i] = limit_login(name.c_str(), &two, 1, 0);
  // Login does not refuse the third session; it only counts it. Adding 0 bytes runs the check
  // without changing the totals, and 3 > 2 fails. After one logout the count is 2, which is not
  // above the limit.
  EXPECT_EQ(0, limit_add_bytes(s[2], 0, text));
  EXPECT_EQ(name + " Connection limit exceeded 3>2", text);
  limit_logout(s[2], 1);
  EXPECT_EQ(1, limit_add_bytes(s[1], 0, text));
  // Every login hands in the limits again, zero ones too.
  limit_entry *third = limit_login(name.c_str(), &k_none, 1, 0);
  // There are three sessions again, but the login with k_none replaced the limits on the shared
  // entry, so the same count now passes.
  EXPECT_EQ(1, limit_add_bytes(third, 0, text));
  for (limit_entry *e : {s[0], s[1], third}) limit_logout(e, 1);
  EXPECT_EQ("0", fields(report_line(name))[3]);
}

TEST_F(Limit, NamesAreLowerCasedAndFoundWithoutCase) {
  std::string name = unique("MiXeD");
  limit_entry *e = limit_login(name.c_str(), &k_none, 1, 0);
  limit_add_bytes(e, 77, nullptr);
  EXPECT_EQ(lower(name), e->name);
  // This login is a second session on the same entry, which is why the test logs e out twice.
  EXPECT_EQ(e, limit_login(lower(name).c_str(), &k_none, 1, 0));
  limit_logout(e, 1);
  EXPECT_DOUBLE_EQ(77, limit_get_month(name.c_str()));
  std::string upper = name;
  for (char &c : upper) c = (char)toupper((unsigned char)c);
  double month = -1;
  EXPECT_EQ(1, limit_get_totals(upper.c_str(), &month));
  EXPECT_DOUBLE_EQ(77, month);
  EXPECT_EQ(0, limit_get_totals("nobody at all", &month));
  // An unknown name does not leave the output untouched: the 77 from the call before is
  // overwritten with 0.
  EXPECT_EQ(0, month);
  EXPECT_EQ(0, limit_get_month("nobody at all"));
  limit_logout(e, 1);
}

// The file keeps 49 characters of a name: a longer one would come back after a restart as
// the name it was cut to, charging that user and starting itself again at 0.
TEST_F(Limit, NameLongerThanARecordHoldsIsRefused) {
  std::string fits = unique("prefix") + std::string(49, 'x');
  // Brings the name to exactly the greatest length allowed. The longer name begins with the same
  // characters, so cutting it would give this very user, and a wrong charge would show in the
  // total of 100 checked at the end.
  fits.resize(LIMIT_NAME_MAX);
  const std::string longer = fits + "tail";
  EXPECT_EQ(1, limit_name_fits(fits.c_str()));
  EXPECT_EQ(0, limit_name_fits(longer.c_str()));

  limit_entry *e = limit_login(fits.c_str(), &k_none, 1, 0);
  limit_add_bytes(e, 100, nullptr);
  limit_logout(e, 1);
  limit_entry *l = limit_login(longer.c_str(), &k_none, 1, 0);
  EXPECT_EQ(nullptr, l);
  // Runs only if the refusal fails; the 5000 bytes would then reach the file and could turn up
  // under the shorter name after the reload.
  if (l) {
    limit_add_bytes(l, 5000, nullptr);
    limit_logout(l, 1);
  }
  limit_close();
  EXPECT_EQ(1, limit_load());
  EXPECT_DOUBLE_EQ(100, limit_get_month(fits.c_str()));
}

TEST_F(Limit, ResetDayFromLogin) {
  // A login with day 0 keeps the day already set, so {5, 0} stays 5, while a day above 0 replaces
  // it, so {5, 9} becomes 9. Too large a day is cut to 33, and 31 is stored as given.
  struct Case {
    int first, second, want;
  } cases[] = {{31, 0, 31}, {40, 0, 33}, {5, 0, 5}, {5, 9, 9}, {0, 0, 0}};
  for (const Case &c : cases) {
    std::string name = unique("rday");
    limit_logout(limit_login(name.c_str(), &k_none, 1, c.first), 1);
    limit_logout(limit_login(name.c_str(), &k_none, 1, c.second), 1);
    EXPECT_EQ(std::to_string(c.want), fields(report_line(name))[4]) << name;
  }
}

TEST_F(Limit, LoaderRules) {
  std::string old_v = unique("oldversion"), big = unique("big"), twice = unique("twice");
  std::string foreign = unique("foreign"), mixed = unique("MixedCase");
  std::string n49 = unique("n") + std::string(49, 'x');
  n49.resize(49);
  // Shares its first 49 characters with n49. A loader that cut the name instead of skipping the
  // record would leave n49 with a month of 6, not 4.
  std::string n50 = n49 + "y";
  // The order of the records matters: version 2 is accepted at the start, and the same version is
  // refused once a version 3 record has been seen.
  std::string data = record(old_v, 1, 2, 0, 2) +             // before any version 3: taken
                     record(big, 1, 2e12) +                  // damage: skipped
                     record(n49, 3, 4) +                     // the longest name a record holds
                     record(n50, 5, 6) +                     // no terminator: skipped
                     record(twice, 7, 100, 3) +              //
                     record(twice, 8, 200, 0) +              // the last record wins; rday kept
                     record(foreign, 9, 5, 0, 2) +           // other version after 3: skipped
                     record(mixed, 10, 11, 4);
  ASSERT_TRUE(zn_test::write_file(dir_.file("ulimit2.dat"), data));
  testing::internal::CaptureStdout();
  EXPECT_EQ(1, limit_load());
  std::string out = testing::internal::GetCapturedStdout();
  // The message gives the version, the name and the month of the refused record, here 2, foreign
  // and 5.
  EXPECT_NE(std::string::npos, out.find("Ignoring invalid record 2 (" + foreign + ") 5\n"));
  EXPECT_EQ(std::string::npos, out.find("Ignoring invalid record 2 (" + old_v));

  EXPECT_DOUBLE_EQ(2, limit_get_month(old_v.c_str()));
  double m;
  EXPECT_EQ(0, limit_get_totals(big.c_str(), &m));
  EXPECT_DOUBLE_EQ(4, limit_get_month(n49.c_str()));
  EXPECT_EQ(0, limit_get_totals(n50.c_str(), &m));
  EXPECT_EQ(0, limit_get_totals(n49.substr(0, 48).c_str(), &m));
  EXPECT_DOUBLE_EQ(200, limit_get_month(twice.c_str()));
  // The last record for this user has reset day 0, which does not erase the 3 from the record
  // before it, although the totals do come from the last one.
  EXPECT_EQ("3", fields(report_line(twice))[4]);
  EXPECT_EQ(0, limit_get_totals(foreign.c_str(), &m));
  EXPECT_DOUBLE_EQ(11, limit_get_month(mixed.c_str()));
  EXPECT_EQ(lower(mixed), fields(report_line(mixed))[0]);

  // The foreign record made the loader rewrite the file from the table.
  EXPECT_EQ(data, file("ulimit.dat_old"));
  std::string now = file("ulimit2.dat");
  EXPECT_EQ(0u, now.size() % 104);
  EXPECT_NE(std::string::npos, now.find(record(n49, 3, 4)));
  // Two records became one: the totals 8 and 200 of the second with the reset day 3 of the first.
  EXPECT_NE(std::string::npos, now.find(record(twice, 8, 200, 3)));
  EXPECT_NE(std::string::npos, now.find(record(old_v, 1, 2)));
  EXPECT_EQ(std::string::npos, now.find(foreign));
  EXPECT_FALSE(zn_test::file_exists(dir_.file("ulimit.dat_new")));
}

TEST_F(Limit, TruncatedFileIsPaddedAtLoad) {
  // A crash in the middle of an append: the torn record is padded, then refused by its version.
  std::string whole = unique("whole"), torn = unique("torn");
  // 104 + 46 = 150 bytes, so 58 zero bytes are needed to reach 208, two whole records. The version
  // of the torn record lies in the padding and reads as 0.
  std::string data = record(whole, 1, 1000, 0) + record(torn, 2, 2000).substr(0, 46);
  ASSERT_TRUE(zn_test::write_file(dir_.file("ulimit2.dat"), data));
  testing::internal::CaptureStdout();
  EXPECT_EQ(1, limit_load());
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, out.find("limit: Corrected size by adding 58 bytes\n"));
  EXPECT_NE(std::string::npos, out.find("Ignoring invalid record 0 (" + torn + ") 0\n"));
  // The padding was already in the file when the rewrite moved it aside, so the old copy has it
  // too.
  EXPECT_EQ(data + std::string(58, '\0'), file("ulimit.dat_old"));
  EXPECT_DOUBLE_EQ(1000, limit_get_month(whole.c_str()));
  double m;
  EXPECT_EQ(0, limit_get_totals(torn.c_str(), &m));
  EXPECT_EQ(0u, file("ulimit2.dat").size() % 104);
}

TEST_F(Limit, PaddedFileOfAnOlderVersionIsReadAsTwoRecords) {
  std::string first = unique("first"), second = unique("second");
  std::string data = record(first, 1, 1000, 0, 2) + record(second, 2, 2000, 0, 2).substr(0, 46);
  // The same 150 bytes as in the torn file above, but the whole record has version 2. With no
  // version 3 seen, the padded record and its version 0 are accepted, nothing is refused and the
  // file is not rewritten.
  ASSERT_EQ(150u, data.size());
  ASSERT_TRUE(zn_test::write_file(dir_.file("ulimit2.dat"), data));
  testing::internal::CaptureStdout();
  limit_load();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(data + std::string(58, '\0'), file("ulimit2.dat"));  // 208 bytes, not rewritten
  EXPECT_DOUBLE_EQ(1000, limit_get_month(first.c_str()));
  // Starts at -1 to tell a stored zero from an untouched variable: the second user exists, but the
  // month lay behind the cut and reads as 0.
  double m = -1;
  EXPECT_EQ(1, limit_get_totals(second.c_str(), &m));
  EXPECT_EQ(0, m);
}

TEST_F(Limit, MissingFileIsAnEmptyTable) {
  EXPECT_EQ(1, limit_load());
  // Loading must not create the file, and closing when nothing was opened still counts as success.
  EXPECT_FALSE(zn_test::file_exists(dir_.file("ulimit2.dat")));
  EXPECT_EQ(1, limit_close());
}

TEST_F(Limit, ResetUserAndResetAll) {
  std::string a = unique("ra"), b = unique("rb");
  limit_entry *ea = limit_login(a.c_str(), &k_none, 1, 0);
  limit_entry *eb = limit_login(b.c_str(), &k_none, 1, 0);
  limit_add_bytes(ea, 500, nullptr);
  limit_add_bytes(eb, -800, nullptr);  // a month below zero is repaired by the nightly reset
  // Resetting one user clears both the day and the month and appends a record at once, without
  // waiting for the logout. The session is still open, hence the connection count of 1 in the
  // expected record.
  EXPECT_EQ(1, limit_reset_user(a.c_str()));
  EXPECT_EQ(0, ea->today.load());
  EXPECT_EQ(0, ea->month.load());
  limit_close();
  EXPECT_EQ(record(a, 0, 0, 0, 3, 1), file("ulimit2.dat"));
  EXPECT_EQ(1, limit_reset_user("nobody at all"));

  limit_add_bytes(ea, 300, nullptr);
  // Resetting all clears the day for each user but keeps a month above zero: the 300 stays and the
  // -800 becomes 0. It also sets the connection counts to 0 and rewrites the file from the table.
  EXPECT_EQ(1, limit_reset_all());
  EXPECT_EQ(0, ea->today.load());
  EXPECT_DOUBLE_EQ(300, ea->month.load());
  EXPECT_EQ(0, eb->today.load());
  EXPECT_EQ(0, eb->month.load());
  EXPECT_EQ(0, ea->connections.load());
  std::string now = file("ulimit2.dat");
  EXPECT_NE(std::string::npos, now.find(record(a, 0, 300)));
  EXPECT_NE(std::string::npos, now.find(record(b, 0, 0)));
  // Logouts after the reset never take the count below zero.
  limit_logout(ea, 1);
  limit_logout(eb, 1);
  EXPECT_EQ("0", fields(report_line(a))[3]);
}

TEST_F(Limit, RewriteKeepsThePreviousFileAndSurvivesAFailedWrite) {
  std::string name = unique("rw");
  limit_logout(limit_login(name.c_str(), &k_none, 1, 0), 1);
  limit_close();
  std::string before = file("ulimit2.dat");
  ASSERT_EQ(104u, before.size());

  EXPECT_EQ(1, limit_reset_all());
  EXPECT_EQ(before, file("ulimit.dat_old"));
  std::string rewritten = file("ulimit2.dat");
  EXPECT_NE(std::string::npos, rewritten.find(record(name, 0, 0)));
  EXPECT_FALSE(zn_test::file_exists(dir_.file("ulimit.dat_new")));
  struct stat st;
  ASSERT_EQ(0, stat(dir_.file("ulimit2.dat").c_str(), &st));
  // The rewritten file is readable and writable by its owner only.
  EXPECT_EQ(0600u, st.st_mode & 0777);

  // The new file cannot be made: the old one stays as it was.
  ASSERT_EQ(0, mkdir(dir_.file("ulimit.dat_new").c_str(), 0700));
  // limit_save() is called with the limit lock held, here and below.
  limit_lock(__LINE__);
  EXPECT_EQ(0, limit_save());
  limit_unlock();
  EXPECT_EQ(rewritten, file("ulimit2.dat"));

  // The new file cannot be put in place: that is a failure too, never reported as saved.
  ASSERT_EQ(0, rmdir(dir_.file("ulimit.dat_new").c_str()));
  ASSERT_EQ(0, rename(dir_.file("ulimit2.dat").c_str(), dir_.file("kept.dat").c_str()));
  // A file cannot be renamed onto a directory, so the last step of the save fails after the new
  // file has been written. The entry inside also keeps the directory from being removed as empty.
  ASSERT_EQ(0, mkdir(dir_.file("ulimit2.dat").c_str(), 0700));
  ASSERT_TRUE(zn_test::write_file(dir_.file("ulimit2.dat/busy"), "x"));
  limit_lock(__LINE__);
  EXPECT_EQ(0, limit_save());
  limit_unlock();
}

// A disk that fills up in the middle of an append (the file size limit stands in for it): no
// torn record stays behind, and the usage reaches the file with the next write.
TEST_F(Limit, FailedAppendLeavesNoTornRecordAndIsSavedLater) {
  std::string a = unique("first"), b = unique("cut"), c = unique("after");
  limit_logout(limit_login(a.c_str(), &k_none, 1, 0), 1);
  size_t size = file("ulimit2.dat").size();
  struct rlimit old_limit{};
  ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &old_limit));
  struct rlimit small = old_limit;
  // Leaves room for 50 of the 104 bytes of a record, so the append starts but cannot finish.
  small.rlim_cur = size + 50;
  // Going over the file size limit raises SIGXFSZ, which ends the process by default. Ignored, the
  // write fails with an error that the code under test can handle.
  void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
  limit_entry *eb = limit_login(b.c_str(), &k_none, 1, 0);
  limit_add_bytes(eb, 700, nullptr);
  limit_logout(eb, 1);
  std::string now = file("ulimit2.dat");
  // The limit holds for each file the process writes, so it is lifted before the checks and before
  // the next logout, which has to succeed.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);
  EXPECT_EQ(size, now.size()) << "no torn record";

  limit_logout(limit_login(c.c_str(), &k_none, 1, 0), 1);
  limit_close();
  now = file("ulimit2.dat");
  EXPECT_EQ(0u, now.size() % 104);
  // The logout of another user brought this record along: 700 bytes whose own append had failed.
  EXPECT_NE(std::string::npos, now.find(record(b, 700, 700)));
  EXPECT_NE(std::string::npos, now.find(record(c, 0, 0)));
}

TEST_F(Limit, DayRollOfTheFirst) {
  std::string r0 = unique("r0"), r1 = unique("r1"), r5 = unique("r5"), r31 = unique("r31");
  std::string held = unique("held");
  for (auto [name, day] : {std::pair{r0, 0}, {r1, 1}, {r5, 5}, {r31, 31}})
    limit_logout(limit_login(name.c_str(), &k_none, 1, day), 1);
  EXPECT_EQ("31", fields(report_line(r31))[4]);
  limit_entry *h = limit_login(held.c_str(), &k_none, 1, 0);
  limit_add_bytes(h, 4000, nullptr);
  ASSERT_TRUE(zn_test::write_file(dir_.file("limit_day.log"), "from last month\n"));

  // Day 1 drops users with reset day 0 as well as 1. Day 5 is kept, and 31 is lowered to 28, a day
  // that every month has.
  EXPECT_EQ(1, limit_day_roll(1));
  double m;
  EXPECT_EQ(0, limit_get_totals(r0.c_str(), &m));
  EXPECT_EQ(0, limit_get_totals(r1.c_str(), &m));
  EXPECT_EQ(0, limit_get_totals(held.c_str(), &m));
  EXPECT_EQ(1, limit_get_totals(r5.c_str(), &m));
  EXPECT_EQ("28", fields(report_line(r31))[4]);

  std::string log = file("limit_day.log");
  EXPECT_EQ(std::string::npos, log.find("from last month"));
  EXPECT_NE(std::string::npos, log.find(" Kill " + r0 + " 0.000000k 0.000000k rday=0 today=1\n"));
  EXPECT_NE(std::string::npos, log.find(" Kill " + r1 + " "));
  // Amounts in this log are divided by 1000 and not rounded to whole thousands: 4000 bytes appear
  // as 4.000000k.
  EXPECT_NE(std::string::npos, log.find(" Kill " + held + " 4.000000k 4.000000k rday=0 today=1\n"));
  EXPECT_NE(std::string::npos, log.find(" Keep " + r5 + " 0.000000k 0.000000k rday=5 today=1\n"));
  EXPECT_NE(std::string::npos, log.find(" Keep " + r31 + " 0.000000k 0.000000k rday=28 today=1\n"));

  // The daily report was written before the drop.
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char path[100];
  // tm_year counts from 1900, so subtracting 100 gives the two-digit year: 124 becomes 24. tm_mon
  // starts at 0.
  snprintf(path, sizeof path, "limit/limit_%02d_%02d_%02d.txt", tm.tm_year - 100, tm.tm_mon + 1,
           tm.tm_mday);
  EXPECT_NE(std::string::npos, file(path).find(r0 + "\t"));

  // A session that still holds a dropped entry goes on counting; its logout writes no record,
  // which would bring last month's total back at the next start.
  EXPECT_EQ(1, limit_add_bytes(h, 10, nullptr));
  limit_close();
  std::string before = file("ulimit2.dat");
  EXPECT_EQ(std::string::npos, before.find(held));
  limit_logout(h, 1);
  limit_close();
  EXPECT_EQ(before, file("ulimit2.dat"));
  // The name is no longer in the table, so this login makes a new entry at 0 and does not find the
  // 4010 bytes of the dropped one.
  limit_entry *fresh = limit_login(held.c_str(), &k_none, 1, 0);
  EXPECT_EQ(0, fresh->month.load());
  limit_logout(fresh, 1);
}

TEST_F(Limit, DayRollsAtTheEndOfTheMonthResetOnce) {
  std::string r28 = unique("r28"), r31 = unique("r31"), r30 = unique("r30");
  limit_logout(limit_login(r28.c_str(), &k_none, 1, 28), 1);
  limit_logout(limit_login(r31.c_str(), &k_none, 1, 31), 1);
  double m;
  // Days 29 to 31 drop neither user, even though one asked for day 31: that day was lowered to 28
  // and has to wait for the next 28th.
  for (int day : {29, 30, 31}) {
    EXPECT_EQ(1, limit_day_roll(day));
    EXPECT_EQ(1, limit_get_totals(r28.c_str(), &m)) << day;
    EXPECT_EQ(1, limit_get_totals(r31.c_str(), &m)) << day;
  }
  EXPECT_NE(std::string::npos, file("limit_day.log").find(" Keep " + r28 + " 0.000000k 0.000000k rday=28 today=31\n"));
  EXPECT_EQ(1, limit_day_roll(28));
  EXPECT_EQ(0, limit_get_totals(r28.c_str(), &m));
  EXPECT_EQ(0, limit_get_totals(r31.c_str(), &m));

  // Made again by a login on the 30th with reset day 30: kept until the 28th of next month.
  limit_logout(limit_login(r30.c_str(), &k_none, 1, 30), 1);
  EXPECT_EQ(1, limit_day_roll(30));
  EXPECT_EQ(1, limit_day_roll(31));
  EXPECT_EQ(1, limit_get_totals(r30.c_str(), &m));
  EXPECT_EQ(1, limit_day_roll(27));
  EXPECT_EQ(1, limit_get_totals(r30.c_str(), &m));
  EXPECT_EQ(1, limit_day_roll(28));
  EXPECT_EQ(0, limit_get_totals(r30.c_str(), &m));
}

TEST_F(Limit, ReportToFileAndChannel) {
  std::string a = unique("repa"), b = unique("repb"), c = unique("repc");
  limit_entry *ea = limit_login(a.c_str(), &k_none, 1, 12);
  limit_add_bytes(ea, 12345, nullptr);
  limit_logout(limit_login(b.c_str(), &k_none, 1, 0), 1);
  limit_logout(limit_login(c.c_str(), &k_none, 1, 0), 1);

  strlist *names = nullptr;
  std::string upper_a = a;
  for (char &ch : upper_a) ch = (char)toupper((unsigned char)ch);
  // Names in the list match without regard to case; the report prints the stored lower-case form.
  STRLIST_ADD(&names, upper_a.c_str(), 1);
  STRLIST_ADD(&names, b.c_str(), 1);
  limit_test::collected().clear();
  EXPECT_EQ(1, limit_report("rep.txt", limit_test::collect, nullptr, names));
  strlist_free(&names);
  std::string text = limit_test::collected();
  EXPECT_EQ(0u, text.find("User/IP  \t        Month\t        ToDay\tNCon\tRday\tNref (tab delimited)\r\n"));
  // 12345 bytes print as 12k. The session is still open, so there is one connection and two
  // references, the session's and the table's.
  EXPECT_NE(std::string::npos, text.find(a + "\t          12k\t          12k\t1\t12\t2\r\n"));
  EXPECT_NE(std::string::npos, text.find(b + "\t           0k\t           0k\t0\t0\t1\r\n"));
  EXPECT_EQ(std::string::npos, text.find(c));
  // "Total Users 2" with CR LF is 15 characters, so this checks that the total is the very last
  // line.
  EXPECT_EQ(text.size() - 15, text.find("Total Users 2\r\n"));
  EXPECT_EQ(text, file("rep.txt"));

  // Appended, without a callback, over every entry.
  EXPECT_EQ(1, limit_report("rep.txt", nullptr, nullptr, nullptr));
  std::string both = file("rep.txt");
  EXPECT_EQ(0u, both.find(text));
  // The search starts behind the first report, which left this user out, so a match can come only
  // from the appended one.
  EXPECT_NE(std::string::npos, both.find(c + "\t", text.size()));

  EXPECT_EQ(0, limit_report("no/such/folder/rep.txt", limit_test::collect, nullptr, nullptr));
  EXPECT_EQ(1, limit_report_daily());
  limit_logout(ea, 1);
}

TEST_F(Limit, ConcurrentSessionsCountExactly) {
  std::string name = unique("busy");
  const int threads = 8, adds = 5000;
  std::vector<std::thread> pool;
  // 8 threads run 5 rounds of 1000 additions, 40000 in all. Logging in and out in every round lets
  // the connection count fall to 0 and rise again while other threads add, and a lost update would
  // show in the exact sum.
  for (int t = 0; t < threads; t++)
    pool.emplace_back([&] {
      for (int round = 0; round < 5; round++) {
        limit_entry *e = limit_login(name.c_str(), &k_none, 1, 0);
        for (int i = 0; i < adds / 5; i++) limit_add_bytes(e, 1, nullptr);
        limit_logout(e, 1);
      }
    });
  for (std::thread &t : pool) t.join();
  EXPECT_DOUBLE_EQ(threads * adds, limit_get_month(name.c_str()));
  std::vector<std::string> f = fields(report_line(name));
  EXPECT_EQ("0", f[3]);
  EXPECT_EQ("1", f[5]);
}

// ---- XWIDE client ----

TEST_F(Limit, XwideClientTexts) {
  FakeMaster m;
  m.answer = [](const std::string &req) { return answer_with(req, 123, 456); };
  m.start();
  ASSERT_EQ(1, limit_set_master(m.host().c_str(), "s3cret"));
  std::string name = unique("Carol");
  limit_entry *e = limit_login(name.c_str(), &k_none, 0, 5);
  ASSERT_NE(nullptr, e);
  // The master's reply replaces the local counters, so a new user starts here with the totals it
  // reports.
  EXPECT_DOUBLE_EQ(123, e->today.load());
  EXPECT_DOUBLE_EQ(456, e->month.load());
  limit_add_bytes(e, 1500, nullptr);
  limit_add_bytes(e, 250, nullptr);
  EXPECT_EQ(1, limit_logout(e, 0));

  std::vector<std::string> req = m.requests();
  // One request for the login and one for the logout; the additions between them send nothing.
  ASSERT_EQ(2u, req.size());
  EXPECT_EQ("xwide s3cret login " + lower(name) + " 0.000000 5", req[0]);
  // The logout reports only what was added since the last report, 1500 + 250 = 1750, not the total
  // that includes the master's 456. The last word is the reset day.
  EXPECT_EQ("xwide s3cret logout " + lower(name) + " 1750.000000 5", req[1]);
  EXPECT_EQ(1, m.connections());  // the channel is kept between reports

  std::string log = limit_log();
  EXPECT_NE(std::string::npos, log.find("limit: open connection (" + m.host() + ")\n"));
  EXPECT_NE(std::string::npos, log.find("limit: connected (200 quota master ready)\n"));
  EXPECT_NE(std::string::npos,
            log.find("limit: -read-> 200 " + lower(name) + " 123.000000 456.000000 0\n"));
  EXPECT_NE(std::string::npos, log.find("Set limits " + lower(name) + " 123 456\n"));
  // The password travels in the request but must not show up in the log.
  EXPECT_EQ(std::string::npos, log.find("s3cret"));

  // No report with the flag, without a host or without a password.
  limit_logout(limit_login(name.c_str(), &k_none, 1, 0), 1);
  limit_set_master(m.host().c_str(), "");
  limit_logout(limit_login(name.c_str(), &k_none, 0, 0), 0);
  limit_set_master("", "s3cret");
  limit_logout(limit_login(name.c_str(), &k_none, 0, 0), 0);
  EXPECT_EQ(2u, m.requests().size());
}

TEST_F(Limit, XwideRepliesThatAreNotTaken) {
  FakeMaster m;
  std::string name = unique("dan");
  // Counts requests, not sessions, and is atomic because the reply function runs on the server's
  // thread.
  std::atomic<int> turn{0};
  m.answer = [&](const std::string &req) -> std::string {
    switch (turn++) {
      case 0: return "200 " + name + " 1 2";              // four words
      case 1: return "200 " + name + " 1 2 0 extra";      // six words
      case 2: return "501 Incorrect limit password";
      case 3: return "200 someoneelse 1 2 0";             // another user: channel closed
      default: return answer_with(req, 9, 10);
    }
  };
  m.start();
  limit_set_master(m.host().c_str(), "pw");
  // Logged in with the flag set, so it sends no request and uses up no turn. It also keeps the
  // entry at 70 while the logins below receive replies that must not change it.
  limit_entry *e = limit_login(name.c_str(), &k_none, 1, 0);
  limit_add_bytes(e, 70, nullptr);
  for (int i = 0; i < 4; i++) {
    limit_entry *s = limit_login(name.c_str(), &k_none, 0, 0);
    EXPECT_DOUBLE_EQ(70, s->month.load()) << i;
    EXPECT_DOUBLE_EQ(70, s->today.load()) << i;
    // The flag keeps this logout from sending a request, which would shift the replies meant for
    // the next logins.
    limit_logout(s, 1);
  }
  // The first three bad replies leave the channel open. The fourth, for another user, closes it,
  // so a second connection is made only at the next login.
  EXPECT_EQ(1, m.connections());
  limit_entry *s = limit_login(name.c_str(), &k_none, 0, 0);
  EXPECT_DOUBLE_EQ(10, s->month.load());
  EXPECT_TRUE(zn_test::wait_until([&] { return m.connections() == 2; }));  // opened again
  limit_logout(s, 1);
  limit_logout(e, 1);
  std::string log = limit_log();
  EXPECT_NE(std::string::npos, log.find("limit: Invalid response (someoneelse) (" + name + ")\n"));
}

TEST_F(Limit, XwideUnreachableMasterCostsOnlyTheAttempt) {
  int port;
  // The descriptor stays open until the end so that the port remains taken and no other program
  // can answer on it.
  int fd = loopback_test::socket_on(&port, false);
  std::string host = loopback_test::host(port);
  limit_set_master(host.c_str(), "pw");
  std::string name = unique("erin");
  limit_entry *e = limit_login(name.c_str(), &k_none, 0, 0);
  ASSERT_NE(nullptr, e);
  // Without a master the session goes on with local counting, and the 99 bytes are still there
  // after the logout.
  EXPECT_EQ(1, limit_add_bytes(e, 99, nullptr));
  EXPECT_EQ(1, limit_logout(e, 0));
  EXPECT_DOUBLE_EQ(99, limit_get_month(name.c_str()));
  close(fd);
  std::string log = limit_log();
  EXPECT_NE(std::string::npos, log.find("limit: could not open link (" + host + ")\n"));
  EXPECT_NE(std::string::npos, log.find("limit: Cannot read from channel "));
}

TEST_F(Limit, XwideNameThatCannotTravelIsNotSent) {
  FakeMaster m;
  m.answer = [](const std::string &req) { return answer_with(req, 1, 1); };
  m.start();
  limit_set_master(m.host().c_str(), "pw");
  // Requests are split at blanks and line ends, so such a name would shift the words or, as in the
  // third case, start a second command. The login itself still works, counted locally only.
  for (const char *name : {"two words", "tab\there", "line\r\nxwide pw logout victim 1e11 0"}) {
    limit_entry *e = limit_login(name, &k_none, 0, 0);
    ASSERT_NE(nullptr, e);
    limit_logout(e, 0);
  }
  EXPECT_TRUE(m.requests().empty());
}

TEST_F(Limit, XwideFollowsAChangedMasterSetting) {
  FakeMaster a, b;
  a.answer = [](const std::string &req) { return answer_with(req, 1, 1); };
  b.answer = [](const std::string &req) { return answer_with(req, 2, 2); };
  a.start();
  b.start();
  std::string name = unique("frank");
  limit_set_master(a.host().c_str(), "pw");
  limit_entry *e = limit_login(name.c_str(), &k_none, 0, 0);
  EXPECT_DOUBLE_EQ(1, e->month.load());
  limit_set_master(b.host().c_str(), "pw");
  // The channel to the first master is still open, yet this request must go to the new host. Both
  // sessions share one entry, whose month changes from 1 to 2.
  limit_entry *f = limit_login(name.c_str(), &k_none, 0, 0);
  EXPECT_DOUBLE_EQ(2, f->month.load());
  EXPECT_EQ(1u, a.requests().size());
  EXPECT_EQ(1u, b.requests().size());
  limit_logout(e, 1);
  limit_logout(f, 1);
}

TEST_F(Limit, XwideSecondReportGivesUpWhileTheFirstIsInFlight) {
  FakeMaster m;
  std::atomic<bool> release{false};
  m.answer = [&](const std::string &req) {
    // Holds the reply back until the test allows it; the 30 seconds are a bound so that a failure
    // cannot hang the run.
    zn_test::wait_until([&] { return release.load(); }, std::chrono::seconds(30));
    return answer_with(req, 5, 5);
  };
  m.start();
  limit_set_master(m.host().c_str(), "pw");
  std::string slow = unique("slow"), other = unique("other");
  std::thread first([&] { limit_logout(limit_login(slow.c_str(), &k_none, 0, 0), 1); });
  // Once the request has been recorded, the first report is under way and waiting for its reply;
  // only then does the second one start.
  ASSERT_TRUE(zn_test::wait_until([&] { return m.requests().size() == 1; }));
  long long start = lib_ms_clock();
  limit_entry *e = limit_login(other.c_str(), &k_none, 0, 0);
  long long waited = lib_ms_clock() - start;
  // Set before the join, which would otherwise wait until the 30 seconds run out.
  release = true;
  first.join();
  EXPECT_GE(waited, 5000);
  EXPECT_LT(waited, 15000);
  ASSERT_NE(nullptr, e);
  // The reply would have set 5, so 0 shows that the login went on without the master.
  EXPECT_EQ(0, e->month.load());  // the master never saw it
  EXPECT_EQ(1u, m.requests().size());
  limit_logout(e, 1);
}

// The real master side in a child process, with a file of its own.
TEST_F(Limit, XwideAgainstTheMasterSide) {
  std::string name = unique("gina");
  ASSERT_EQ(0, mkdir(dir_.file("master").c_str(), 0700));
  ASSERT_TRUE(zn_test::write_file(dir_.file("master/ulimit2.dat"), record(name, 1000, 9000000)));
  int port;
  // The socket exists before the fork, so the client's connection can queue in the kernel even if
  // the child has not reached accept4() yet.
  int fd = loopback_test::socket_on(&port);
  emsg_channels_close();
  // fork() copies unwritten stdio buffers, so they are emptied first; otherwise the same text
  // could come out of both processes.
  fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The new working directory gives the child its own ulimit2.dat. The child leaves through
    // _exit() on each path so that it does not run the parent's remaining tests or exit handlers.
    if (chdir("master") != 0) _exit(2);
    limit_set_master("", "s3cret");
    limit_load();
    // Accepts a single connection, so the password changes below have to keep using the same
    // channel; a second connection would get no reply.
    int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    send_text(c, "200 master here\r\n");
    LineReader in(c);
    std::string line;
    while (in.next(&line)) {
      char reply[LIMIT_TEXT_SIZE];
      limit_xwide_cmd("127.0.0.1", line.c_str(), reply);
      send_text(c, std::string(reply) + "\r\n");
      limit_close();
    }
    _exit(0);
  }
  close(fd);

  limit_set_master(loopback_test::host(port).c_str(), "s3cret");
  limit_entry *e = limit_login(name.c_str(), &k_none, 0, 0);
  EXPECT_DOUBLE_EQ(1000, e->today.load());
  EXPECT_DOUBLE_EQ(9000000, e->month.load());
  limit_add_bytes(e, 2000000, nullptr);
  limit_logout(e, 0);
  // The master adds the reported bytes to its own total, 9000000 + 2000000, and its reply sets the
  // same value here.
  EXPECT_DOUBLE_EQ(11000000, limit_get_month(name.c_str()));

  // A wrong password changes nothing on either side.
  limit_set_master(loopback_test::host(port).c_str(), "wrong");
  limit_entry *w = limit_login(name.c_str(), &k_none, 0, 0);
  limit_add_bytes(w, 5, nullptr);
  limit_logout(w, 0);
  limit_set_master(loopback_test::host(port).c_str(), "s3cret");
  limit_entry *again = limit_login(name.c_str(), &k_none, 0, 0);
  // The 5 bytes counted locally under the wrong password are gone: the master never took them, and
  // its totals replace the local ones at this login.
  EXPECT_DOUBLE_EQ(11000000, again->month.load());
  EXPECT_DOUBLE_EQ(2001000, again->today.load());
  limit_logout(again, 1);

  std::string log = limit_log();
  EXPECT_NE(std::string::npos, log.find("limit: connected (200 master here)\n"));
  EXPECT_NE(std::string::npos, log.find("limit: -read-> 501 Incorrect limit password\n"));
  EXPECT_NE(std::string::npos,
            log.find("limit: -read-> 200 " + name + " 2001000.000000 11000000.000000 0\n"));

  std::string change = file("master/limit_change.log");
  EXPECT_NE(std::string::npos, change.find(" " + name + " 9mb 2mb 127.0.0.1\n"));
  // Only the accepted logout with 2000000 bytes leaves a line; the logins and the requests with
  // the wrong password leave none.
  EXPECT_EQ(1, std::count(change.begin(), change.end(), '\n'));

  // The channel is still open, so the child would go on waiting for another request. waitpid()
  // then collects it so that no zombie is left.
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
}

}  // namespace
