// Address aliases of local posts with their file, and the scrambling of user names.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "news/link/hide.h"
#include "runtime/dmalloc.h"
#include "tests/news/store_test_util.h"

namespace {

// Runs the tests with hide.example as the alias domain and with hide.dat in the temporary home
// that StoreTest provides.
class Hide : public zn_store_test::StoreTest {
 protected:
  void SetUp() override {
    zn_store_test::StoreTest::SetUp();
    configure("\tg_hide_domain \"hide.example\"\n");
    hide_load();
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    // The counter a new alias is expected to start with is the number of months since January
    // 2004, as 24048 is 12 * 2004. December 2026 gives 11 + 12 * 2026 - 24048 = 275.
    counter_ = tm.tm_mon + 12 * (tm.tm_year + 1900) - 24048;
  }
  // hide_header takes the address of the pointer, so it gets a heap string it can replace; the
  // string v points to afterwards is copied before it is freed.
  std::string hidden(const std::string &value, const std::string &subject = "subj") {
    char *v = DSTRDUP(value.c_str());
    hide_header(&v, subject.c_str());
    std::string out = v;
    DFREE(v);
    return out;
  }
  std::string file() { return zn_test::read_file(dir_.path() + "/hide.dat"); }
  int counter_ = 0;
};

TEST_F(Hide, AddressesBecomeAliasesThatFindTheirOwner) {
  std::string n = std::to_string(counter_), n1 = std::to_string(counter_ + 1);
  EXPECT_EQ("Joe Bloggs <joe_" + n + "@hide.example>", hidden("Joe Bloggs <Joe@Example.com>"));
  EXPECT_EQ("<joe_" + n + "@hide.example>", hidden("joe@example.com")) << "the same address, the same alias";
  // Only the domain differs from the address above, so the alias with the plain counter is already
  // taken and the next number is used.
  EXPECT_EQ("<joe_" + n1 + "@hide.example>", hidden("joe@other.org")) << "another owner moves the counter";
  EXPECT_EQ("no address here", hidden("no address here"));
  char real[HIDE_TEXT_SIZE], subject[HIDE_TEXT_SIZE];
  ASSERT_EQ(1, hide_find(("JOE_" + n1 + "@hide.example").c_str(), real, subject));
  EXPECT_STREQ("joe@other.org", real);
  EXPECT_EQ(1, hide_check_owner(("joe_" + n1 + "@hide.example").c_str(), "JOE@other.org", subject));
  EXPECT_EQ(0, hide_check_owner(("joe_" + n1 + "@hide.example").c_str(), "joe@example.com", subject));
  EXPECT_EQ(0, hide_find("nobody_1@hide.example", real, subject));
}

// An address so long that its alias would be cut before the counter: the local part gives way,
// so two owners still get two aliases (run in a child, which a search that never ends would hold).
TEST_F(Hide, AliasesOfLongAddressesKeepTheirCounter) {
  std::string local(998, 'x');
  std::string tail = "@hide.example>";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::string a = hidden(local + "@one.example"), b = hidden(local + "@two.example");
    // An alias that fills a buffer of HIDE_TEXT_SIZE has HIDE_TEXT_SIZE - 1 characters before the
    // terminator; the two angle brackets make that HIDE_TEXT_SIZE + 1.
    bool ok = a != b && a.size() == HIDE_TEXT_SIZE + 1 && b.size() == HIDE_TEXT_SIZE + 1 &&
              a.substr(a.size() - tail.size()) == tail && b.substr(b.size() - tail.size()) == tail;
    // A failed expectation in the child would not reach the parent's result, so the exit code
    // carries the verdict; _exit also keeps the child out of the fixture's teardown.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  bool ended = zn_test::wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(30));
  // The second waitpid blocks until the killed child is reaped; status then tells of the signal,
  // which is why the last check asks for ended first.
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  EXPECT_TRUE(ended) << "the second owner's alias was never found";
  EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "aliases without their counter or domain";
}

TEST_F(Hide, FileKeepsItsLineFormatAndDropsExpiredEntriesAtLoad) {
  // A '|' separates the fields of the file and a line end separates its entries, so both have to
  // be taken out of the subject before it is written.
  hidden("ann@example.com", "evil|subject\r\nInjected: line");
  std::string text = file();
  EXPECT_EQ(1, (int)std::count(text.begin(), text.end(), '\n')) << text;
  EXPECT_NE(std::string::npos, text.find("|ann@example.com|evilsubjectInjected: line|\n")) << text;
  EXPECT_EQ(std::string::npos, text.find("evil|"));

  long now = (long)time(nullptr);
  // With no g_hide_days set, 31 days is past the limit and one day is not. The third line has too
  // few fields and must not make the load fail.
  std::string lines = std::to_string(now - 31 * 86400) + "|old_1@hide.example|old@x.org|s|\n" +
                      std::to_string(now - 86400) + "|New_2@hide.example|New@X.org||\n" + "short|line|\n";
  ASSERT_TRUE(zn_test::write_file(dir_.path() + "/hide.dat", lines));
  EXPECT_EQ(1, hide_load());
  char real[HIDE_TEXT_SIZE], subject[HIDE_TEXT_SIZE];
  EXPECT_EQ(0, hide_find("old_1@hide.example", real, subject));
  ASSERT_EQ(1, hide_find("new_2@hide.example", real, subject)) << "an empty subject does not lose the alias";
  EXPECT_STREQ("new@x.org", real) << "read back in lower case";
  text = file();
  EXPECT_EQ(std::string::npos, text.find("old_1")) << "rewritten without the expired entry";
  EXPECT_NE(std::string::npos, text.find("|new_2@hide.example|new@x.org||\n"));
  EXPECT_NE(0, access((dir_.path() + "/hide.dat.new").c_str(), F_OK)) << "the temporary file was renamed";
}

TEST_F(Hide, AliasOlderThanItsDaysIsNoLongerFound) {
  long now = (long)time(nullptr);
  ASSERT_TRUE(zn_test::write_file(dir_.path() + "/hide.dat", std::to_string(now - 20 * 86400) + "|a_1@hide.example|a@b.c|s|\n"));
  configure("\tg_hide_domain \"hide.example\"\n\tg_hide_days \"40\"\n");
  hide_load();
  char real[HIDE_TEXT_SIZE];
  EXPECT_EQ(1, hide_find("a_1@hide.example", real, nullptr));
  configure("\tg_hide_domain \"hide.example\"\n\tg_hide_days \"10\"\n");
  // Only the limit changed and the test does not load the file again: the entry's 20 days fit in
  // 40 but not in 10.
  EXPECT_EQ(0, hide_find("a_1@hide.example", real, nullptr));
}

TEST_F(Hide, UserNamesScrambleAndComeBackInLowerCase) {
  char out[HIDE_TEXT_SIZE], back[HIDE_TEXT_SIZE];
  EXPECT_STREQ("Alice", hide_user_scramble("Alice", out)) << "key 0 leaves the name";
  EXPECT_STREQ("$$abc", hide_user_unscramble("$$abc", out));
  configure("\tg_hide_key \"4711\"\n");
  struct {
    const char *name, *back;
  } cases[] = {{"Alice", "alice"}, {"bob.smith_2", "bob.smith_2"}, {"", ""}, {"a b+c", "aabac"}};
  // The scrambled name is "$$" and one character for each of the name, so "Alice" takes 7. A space
  // or '+' does not survive: "a b+c" comes back as "aabac".
  for (auto &k : cases) {
    hide_user_scramble(k.name, out);
    EXPECT_EQ(0, strncmp(out, "$$", 2));
    EXPECT_EQ(strlen(k.name) + 2, strlen(out));
    EXPECT_STREQ(k.back, hide_user_unscramble(out, back)) << k.name;
  }
  // The same name scrambles the same way every time and on every thread; another key differs.
  std::string first = hide_user_scramble("carol", out);
  EXPECT_EQ(first, hide_user_scramble("carol", out));
  std::string other;
  std::thread t([&] {
    char o[HIDE_TEXT_SIZE];
    other = hide_user_scramble("carol", o);
  });
  t.join();
  EXPECT_EQ(first, other);
  // Without the leading "$$" a name is passed through even when a key is set.
  EXPECT_STREQ("plain", hide_user_unscramble("plain", back));
  configure("\tg_hide_key \"4712\"\n");
  EXPECT_NE(first, hide_user_scramble("carol", out));
}

}  // namespace
