// Crash recovery of the whole store: a child takes thousands of articles through the intake
// pipeline into a home left as the server leaves it while running, with a spool small enough
// that buckets fill and the group journal is folded; it is killed with SIGKILL mid-write; the real
// server then starts on that home (its start-up scan repairs) and stops. Every acknowledged
// article reads back intact by id and number, no number is reused, no bucket's records overlap,
// and new articles are taken. Then the real server started on a home whose files were cut or
// filled with garbage: it says what it found and loses no acknowledged article.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "news/store/db.h"
#include "news/store/group.h"
#include "news/store/hist.h"
#include "news/store/index.h"
#include "tests/news/news_server_util.h"
#include "tests/news/spool_test_util.h"
#include "tests/news/store_tools_util.h"

namespace {

enum { GROUPS = 6, ACCEPTED_BEFORE_KILL = 4000 };

std::string group_of(int i) { return "rec.g" + std::to_string(i % GROUPS); }
std::string recover_mid(int i) { return "<rc" + std::to_string(i) + "@recover.test>"; }
std::string recover_body(int i) {
  return "line " + std::to_string(i) + "\r\n" + std::string((size_t)(i * 31 % 1500), (char)('a' + i % 26)) + "\r\n";
}
std::string recover_article(int i) {
  std::string groups = group_of(i);
  if (i % 4 == 0) groups += "," + group_of(i + 1);
  return "From: r@recover.test\r\nNewsgroups: " + groups + "\r\nMessage-ID: " + recover_mid(i) + "\r\nSubject: recover " +
         std::to_string(i) + "\r\n\r\n" + recover_body(i);
}

class StoreRecover : public zn_store_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    mkdir((dir_.path() + "/work").c_str(), 0700);
    ASSERT_TRUE(zn_test::write_file(
        ini_, zn_news_test::ini_text(dir_.path(), "\tg_history_path \"" + dir_.path() + "/hist\"\n\tg_history_max 100000\n"
                                                  "\tg_spool path=\"" + dir_.path() + "/spool\" mb=2\n"
                                                  "\tg_pile groups=\"*\"\n")));
    ASSERT_EQ(1, nini_apply());
  }
  void TearDown() override {
    if (up_) zn_item_test::store_down();
    StoreTest::TearDown();
  }
  std::string index() const { return dir_.path() + "/idx"; }
  void rebuild_held(bool keep_index);
  bool up_ = false;
};

[[noreturn]] void child_work(int fd, const std::string &index) {
  if (!zn_item_test::store_up(index)) _exit(2);
  for (int g = 0; g < GROUPS; g++) {
    int gid = -1;
    if (!group_create(group_of(g).c_str(), 0, &gid, "recover")) _exit(4);
  }
  // The journal brought near its limit: the records the intake adds fold it while it runs.
  for (int r = 0; r < GROUP_JOURNAL_LIMIT / GROUP_ACTIVE_REC_SIZE - 40; r++)
    if (!group_add_journal(group_find(group_of(0).c_str()))) _exit(7);
  // What a running server leaves in its home.
  if (!zn_test::write_file("listen.is", "") || !zn_test::write_file("busy.db", "")) _exit(6);
  for (int i = 0;; i++) {
    zn_item_test::outcome o = zn_item_test::feed(recover_article(i));
    if (o.failed) _exit(5);
    zn_item_test::report_stored(fd, i, o);
  }
}

TEST_F(StoreRecover, KilledIntakeIsRepairedByTheServersNextStart) {
  pid_t pid = -1;
  int fd = -1;
  ASSERT_EQ(1, zn_store_test::start_reporter([&](int out) { child_work(out, index()); }, &pid, &fd));
  std::string got;
  char buf[65536];
  int accepted = 0;
  while (accepted < ACCEPTED_BEFORE_KILL) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) kill(pid, SIGKILL);
    ASSERT_GT(n, 0) << "the child ended early";
    for (ssize_t k = 0; k < n; k++) accepted += buf[k] == '\n';
    got.append(buf, (size_t)n);
  }
  ASSERT_TRUE(zn_store_test::kill_and_collect(pid, fd, got));
  zn_item_test::stored_copies stored = zn_item_test::parse_reports(got);
  ASSERT_GE((int)stored.size(), ACCEPTED_BEFORE_KILL);
  ASSERT_TRUE(zn_test::file_exists(dir_.file("busy.db")));
  EXPECT_TRUE(zn_test::file_exists(work("active.dat_backup"))) << "the group journal was folded at least once";

  // The real server starts on the home as the kill left it, and stops.
  {
    zn_news_test::Server s;
    ASSERT_TRUE(s.start({"-ini", ini_, "-test"}, dir_.file("server.txt")));
    ASSERT_TRUE(zn_test::wait_until([&] { return s.output().find("news run starting\n") != std::string::npos || s.poll_end(); },
                                    std::chrono::seconds(120)))
        << s.output();
    ASSERT_FALSE(s.ended) << s.output();
    ASSERT_TRUE(zn_test::write_file(dir_.file("zarvonews.exit"), ""));
    ASSERT_TRUE(s.wait_end());
    EXPECT_TRUE(s.exited_with(0)) << s.output();
  }
  std::string l = log();
  EXPECT_NE(std::string::npos, l.find("bucket_scanned (")) << "the start-up scan ran";
  EXPECT_FALSE(zn_test::file_exists(dir_.file("busy.db")));

  ASSERT_EQ(1, zn_item_test::store_up(index()));
  up_ = true;
  std::map<int, int> top = zn_item_test::check_survivors(stored, recover_mid, recover_body);
  ASSERT_FALSE(HasFailure());
  db_idx_close_idle();
  int buckets = 0;
  for (int s = 1; s < db_slot_count(); s++) {
    Bucket b{};
    db_slot_get(s, &b);
    if (!b.in_use || b.expired) continue;
    buckets++;
    zn_tools_test::Capture c;
    db_overlap_check(c.ch, s);
    std::string out = c.text();
    EXPECT_EQ(std::string::npos, out.find("ERLAP")) << "bucket " << s << ": " << out.substr(0, 2000);
  }
  EXPECT_GE(buckets, 4) << "the spool filled several buckets";
  // New articles are taken, and numbered past every number answered before the kill.
  int fresh = 10000000;
  zn_item_test::outcome o = zn_item_test::feed(recover_article(fresh));
  ASSERT_FALSE(o.failed) << o.error;
  ASSERT_FALSE(o.duplicate);
  for (int k = 0; k < o.groups.count; k++) EXPECT_GT(o.groups.number[k], top[o.groups.gid[k]]);
  EXPECT_TRUE(recover_body(fresh) == zn_item_test::read_body(o.groups.gid[0], o.groups.number[0]).text);
  EXPECT_TRUE(zn_item_test::feed(recover_article(stored.begin()->first)).duplicate);
}

// A group index rebuild cut short by a stop is finished by the "resume" thread of the next start.
TEST_F(StoreRecover, ServerStartFinishesAnInterruptedIndexRebuild) {
  ASSERT_EQ(1, zn_item_test::store_up(index()));
  up_ = true;
  for (int g = 0; g < GROUPS; g++) {
    int gid = -1;
    ASSERT_EQ(1, group_create(group_of(g).c_str(), 0, &gid, "recover"));
  }
  std::map<int, zn_item_test::outcome> stored;
  for (int i = 0; i < 200; i++) {
    stored[i] = zn_item_test::feed(recover_article(i));
    ASSERT_FALSE(stored[i].failed) << stored[i].error;
  }
  db_close();
  zn_item_test::store_down();
  up_ = false;
  std::filesystem::remove_all(index());
  ASSERT_TRUE(zn_test::write_file(dir_.file("rebuild_index.upto"), "0\n0\n"));
  {
    zn_news_test::Server s;
    ASSERT_TRUE(s.start({"-ini", ini_, "-test"}, dir_.file("server.txt")));
    ASSERT_TRUE(zn_test::wait_until(
        [&] { return !zn_test::file_exists(dir_.file("rebuild_index.upto")) || s.poll_end(); },
        std::chrono::seconds(120)))
        << s.output();
    ASSERT_TRUE(zn_test::wait_until([&] { return s.output().find("news run starting\n") != std::string::npos || s.poll_end(); },
                                    std::chrono::seconds(120)))
        << s.output();
    ASSERT_FALSE(s.ended) << s.output();
    ASSERT_TRUE(zn_test::write_file(dir_.file("zarvonews.exit"), ""));
    ASSERT_TRUE(s.wait_end());
    EXPECT_TRUE(s.exited_with(0)) << s.output();
  }
  EXPECT_NE(std::string::npos, log().find("Rebuild index resuming from bkt=0 isbody=0\n")) << log();
  ASSERT_EQ(1, zn_item_test::store_up(index()));
  up_ = true;
  for (auto &[i, o] : stored)
    for (int k = 0; k < o.groups.count; k++)
      ASSERT_TRUE(recover_body(i) == zn_item_test::read_body(o.groups.gid[k], o.groups.number[k]).text)
          << recover_mid(i) << " " << o.groups.gid[k] << ":" << o.groups.number[k];
}

// A resumed index rebuild held in its body pass: the .idx of the first body bucket is a pipe
// that the test fills only later. Meanwhile a reader gets each article whole or a reply saying
// that the store is being rebuilt, never a fetch from a peer; with the index files kept, every
// article stays whole.
void StoreRecover::rebuild_held(bool keep_index) {
  ASSERT_EQ(1, zn_item_test::store_up(index()));
  up_ = true;
  for (int g = 0; g < GROUPS; g++) {
    int gid = -1;
    ASSERT_EQ(1, group_create(group_of(g).c_str(), 0, &gid, "recover"));
  }
  enum { ARTICLES = 200 };
  for (int i = 0; i < ARTICLES; i++) {
    zn_item_test::outcome o = zn_item_test::feed(recover_article(i));
    ASSERT_FALSE(o.failed) << o.error;
  }
  db_close();
  int held = -1;
  for (int s = 1; s < db_slot_count() && held < 0; s++) {
    Bucket b{};
    db_slot_get(s, &b);
    if (b.in_use && !b.expired && !b.header) held = s;
  }
  ASSERT_GT(held, 0);
  char path[DB_TEXT_SIZE], err[DB_TEXT_SIZE];
  ASSERT_EQ(1, db_idx_path(held, path, err));
  zn_item_test::store_down();
  up_ = false;
  if (!keep_index) {
    // The journal of index records would write them back at start.
    std::filesystem::remove_all(index());
    remove(work("newdata.idx").c_str());
    remove(work("newdata.tmp").c_str());
  }
  ASSERT_TRUE(zn_test::write_file(dir_.file("rebuild_index.upto"), "0\n0\n"));
  std::string records = zn_test::read_file(path);
  ASSERT_FALSE(records.empty());
  ASSERT_EQ(0, unlink(path));
  ASSERT_EQ(0, mkfifo(path, 0600));

  zn_news_test::Server s;
  int port = zn_news_test::start_listening(s, ini_, dir_.file("server.txt"));
  ASSERT_GT(port, 0) << s.output();
  // The rebuild has the pipe open once a writer may open it without waiting.
  int fd = -1;
  ASSERT_TRUE(zn_test::wait_until([&] { return (fd = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0 || s.poll_end(); },
                                  std::chrono::seconds(120)))
      << s.output();
  ASSERT_GE(fd, 0) << s.output();
  auto read_all = [&](bool during) {
    nntp_test::Client c;
    ASSERT_TRUE(c.connect_to("127.0.0.1", port));
    ASSERT_EQ("200", c.line_or_empty().substr(0, 3));
    int whole = 0, told = 0;
    for (int i = 0; i < ARTICLES; i++) {
      std::string status;
      if (zn_spool_test::fetch_body(c, recover_mid(i), &status) == recover_body(i)) {
        whole++;
      } else if (during && !keep_index && status.find("the article store is being rebuilt") != std::string::npos) {
        told++;
      } else {
        ADD_FAILURE() << recover_mid(i) << (during ? " during" : " after") << " the rebuild: " << status;
      }
    }
    if (during && !keep_index) {
      EXPECT_GT(told, 0) << "no article waited for the held bucket";
    }
  };
  read_all(true);
  // The bucket's own records go on in a plain file; the pipe gives the rebuild the same.
  ASSERT_TRUE(zn_test::write_file(std::string(path) + ".new", records));
  ASSERT_EQ(0, rename((std::string(path) + ".new").c_str(), path));
  ASSERT_EQ((ssize_t)records.size(), write(fd, records.data(), records.size()));
  close(fd);
  ASSERT_TRUE(zn_test::wait_until([&] { return !zn_test::file_exists(dir_.file("rebuild_index.upto")) || s.poll_end(); },
                                  std::chrono::seconds(120)))
      << s.output();
  read_all(false);
  ASSERT_TRUE(zn_test::write_file(dir_.file("zarvonews.exit"), ""));
  ASSERT_TRUE(s.wait_end());
  EXPECT_TRUE(s.exited_with(0)) << s.output();
}

TEST_F(StoreRecover, ReadersDuringAResumedRebuildWithTheIndexKept) { rebuild_held(true); }
TEST_F(StoreRecover, ReadersDuringAResumedRebuildWithTheIndexGone) { rebuild_held(false); }

// ---- Cut and garbage files at start ----

const char *const k_damage_groups[] = {"dmg.a", "dmg.b", "dmg.c"};
std::string damage_id(int i) { return "<d" + std::to_string(i) + "@damage.test>"; }
std::string damage_body(int i) {
  std::string b;
  for (int line = 0; line < 3 + i % 17; line++) b += "article " + std::to_string(i) + " line " + std::to_string(line) + "\r\n";
  return b;
}
std::string damage_article(int i) {
  std::string groups = k_damage_groups[i % 3];
  if (i % 5 == 4) groups += std::string(",") + k_damage_groups[(i + 1) % 3];
  return "Path: dmgpeer\r\nFrom: d@damage.test\r\nNewsgroups: " + groups + "\r\nSubject: damage " + std::to_string(i) +
         "\r\nMessage-ID: " + damage_id(i) + "\r\n\r\n" + damage_body(i) + ".\r\n";
}

// A server home of its own for one damage.
class DamageHome {
 public:
  DamageHome() : home_(false) {}
  std::string ini() {
    return zn_news_test::write_ini(home_, "\tg_history_path \"" + home_.file("hist") + "\"\n\tg_spool path=\"" +
                                              home_.file("spool") + "\" mb=1000\n\tg_access_feed \"127.0.0.1\"\n"
                                              "\tg_group_auto \"true\"\n");
  }
  int start(zn_news_test::Server &s, int run) {
    int port = zn_news_test::start_listening(s, ini(), home_.file("out" + std::to_string(run) + ".txt"));
    EXPECT_GT(port, 0) << s.output();
    return port;
  }
  void stop(zn_news_test::Server &s) { zn_spool_test::stop_in_order(s, home_); }
  // A first run that takes articles 0..to-1 and ends killed or stopped in order.
  void fill_and_end(int to, bool kill) {
    zn_news_test::Server s;
    int port = start(s, 1);
    ASSERT_GT(port, 0);
    ASSERT_NO_FATAL_FAILURE(feed(port, 0, to));
    if (kill) {
      ASSERT_TRUE(s.signal(SIGKILL));
      ASSERT_TRUE(s.wait_end());
    } else {
      ASSERT_NO_FATAL_FAILURE(stop(s));
    }
  }
  void feed(int port, int from, int to) {
    zn_spool_test::Feeder f(port);
    for (int i = from; i < to; i++) {
      std::string reply = f.offer(damage_id(i), damage_article(i));
      ASSERT_EQ("239 ", reply.substr(0, 4)) << reply;
    }
  }
  // Every article of [0, to) is served whole under its id, and every group is there.
  void check(int port, int to) {
    nntp_test::Client c;
    ASSERT_TRUE(c.connect_to("127.0.0.1", port));
    ASSERT_EQ("200", c.line_or_empty().substr(0, 3));
    for (const char *g : k_damage_groups) {
      c.send(std::string("GROUP ") + g + "\r\n");
      EXPECT_EQ("211 ", c.line_or_empty().substr(0, 4)) << g;
    }
    int bad = 0;
    for (int i = 0; i < to; i++) {
      std::string status;
      bool whole = zn_spool_test::fetch_body(c, damage_id(i), &status) == damage_body(i);
      if (!whole && bad++ < 5) ADD_FAILURE() << damage_id(i) << " not served whole: " << status;
    }
    EXPECT_EQ(0, bad) << "of " << to;
  }
  std::string work(const std::string &name) const { return home_.file("work/" + name); }
  std::string file(const std::string &name) const { return home_.file(name); }
  std::string log() const { return zn_test::read_file(home_.file("news.log")); }
  // Where to cut the index journal so that a record the group index files lack goes with the
  // cut: inside the first such record. npos when the files hold every record.
  size_t journal_cut(const std::string &journal) const {
    auto int_at = [](const std::string &b, size_t at) {
      uint32_t v = 0;
      for (int k = 3; k >= 0; k--) v = v << 8 | (unsigned char)b[at + (size_t)k];
      return (int32_t)v;
    };
    for (size_t at = 0; at + 36 <= journal.size(); at += 36) {
      int gid = int_at(journal, at), number = int_at(journal, at + 4);
      std::string file = zn_test::read_file(home_.file("idx/" + std::to_string(gid % 500) + "/" + std::to_string(gid) +
                                                       "/" + std::to_string(number / 5000) + ".idx"));
      size_t rec = (size_t)(number % 5000) * 36;
      if (file.size() < rec + 36 || int_at(file, rec + 16) == 0) return at + 17;
    }
    return std::string::npos;
  }

 private:
  zn_test::TempDir home_;
};

// Each damage is done to a file the previous run left (after an orderly stop, or after SIGKILL
// where only that leaves the file); the next start says what it found, and every article
// acknowledged before is served whole, as are new ones.
TEST(DamagedFilesAtStart, ReportedOrRepairedAndNothingAcknowledgedIsLost) {
  struct {
    const char *files, *damage;  // files: work folder names (or home ones, with their folder), separated by blanks
    bool kill;
    const char *report;
    bool names;  // active.namegid names every group again after the start
  } cases[] = {
      {"bkt.idx", "garbage", false, "Bucket table damaged", false},
      {"bkt.idx", "cut", false, "Bucket table damaged", false},
      {"bkt.add", "garbage", true, "Bucket journal (", false},
      {"newdata.idx", "cut", true, "newdata.idx is cut inside a record", false},
      {"active.namegid", "garbage", false, "damaged lines; the names it lacks are looked for", true},
      {"active.namegid active.namegid_backup", "garbage", false, "group names taken back from the stored articles",
       true},
      {"hist/hist.dat", "garbage", true, "hist: hist.dat is damaged at", false},
      {"hist/hist.dat", "cut", true, "hist: hist.dat is damaged at", false},
      {"hist/hist.dat", "cut", false, "shorter than its write position", false},
  };
  enum { ARTICLES = 40 };
  for (auto &c : cases) {
    SCOPED_TRACE(std::string(c.files) + " " + c.damage);
    DamageHome t;
    ASSERT_NO_FATAL_FAILURE(t.fill_and_end(ARTICLES, c.kill));
    std::istringstream files(c.files);
    for (std::string file; files >> file;) {
      std::string path = file.find('/') == std::string::npos ? t.work(file) : t.file(file), was = zn_test::read_file(path);
      ASSERT_FALSE(was.empty()) << path << " was not left behind";
      std::string damaged = std::string(c.damage) == "cut" ? was.substr(0, was.size() / 2 + 7) : zn_test::garbage(was.size());
      if (file == "newdata.idx") {
        size_t at = t.journal_cut(was);
        ASSERT_NE(std::string::npos, at) << "every journal record was in the index files already";
        damaged = was.substr(0, at);
      }
      ASSERT_TRUE(zn_test::write_file(path, damaged));
    }
    zn_news_test::Server s;
    int port = t.start(s, 2);
    ASSERT_GT(port, 0);
    if (c.report) {
      EXPECT_NE(std::string::npos, t.log().find(c.report)) << "the start did not say what it found";
    }
    if (c.names) {
      for (const char *g : k_damage_groups)
        EXPECT_NE(std::string::npos, zn_test::read_file(t.work("active.namegid")).find(std::string(" ") + g + " ")) << g;
    }
    t.check(port, ARTICLES);
    // Still known: offered again, they are refused, not stored twice.
    for (int i : {0, ARTICLES - 1}) {
      zn_spool_test::Feeder again(port);
      std::string reply = again.offer(damage_id(i), damage_article(i));
      EXPECT_EQ("439 ", reply.substr(0, 4)) << damage_id(i) << ": " << reply;
    }
    ASSERT_NO_FATAL_FAILURE(t.feed(port, ARTICLES, ARTICLES + 5));
    t.check(port, ARTICLES + 5);
    // The log goes on whole after the damage: NEWNEWS lists the articles that came since.
    {
      nntp_test::Client c;
      ASSERT_TRUE(c.connect_to("127.0.0.1", port));
      ASSERT_EQ("200", c.line_or_empty().substr(0, 3));
      c.send("NEWNEWS dmg.* 20000101 000000\r\n");
      std::string status = c.line_or_empty();
      ASSERT_EQ("230", status.substr(0, 3)) << status;
      std::string listed = c.until("\r\n.\r\n");
      for (int i = ARTICLES; i < ARTICLES + 5; i++)
        EXPECT_NE(std::string::npos, listed.find(damage_id(i) + "\r\n")) << damage_id(i) << " not listed";
    }
    ASSERT_NO_FATAL_FAILURE(t.stop(s));
  }
}

// ---- Damaged buckets at start ----

// The largest bucket file of a kind (".itm" or ".idx") under the spool, header or body.
std::string bucket_file(const std::string &spool, bool header, const std::string &ext) {
  std::string best;
  long long size = -1;
  for (const auto &e : std::filesystem::recursive_directory_iterator(spool)) {
    std::string name = e.path().filename().string();
    if (!e.is_regular_file() || name.rfind("db_", 0) != 0 || e.path().extension() != ext) continue;
    if ((name.find("_hdr") != std::string::npos) != header) continue;
    if ((long long)e.file_size() > size) {
      size = (long long)e.file_size();
      best = e.path().string();
    }
  }
  return best;
}

bool exchange(const std::string &a, const std::string &b) {
  std::string tmp = a + ".tmp";
  return rename(a.c_str(), tmp.c_str()) == 0 && rename(b.c_str(), a.c_str()) == 0 && rename(tmp.c_str(), b.c_str()) == 0;
}

// A bucket damaged while the server was down (after an orderly stop, or a kill -9, whose start
// takes each bucket's size from its file). Its articles are served whole or refused, never served
// short nor as another article: files found exchanged are put back, and what cannot be mended is
// said in news.err, each damaged item once however often it is asked for, with the start's word
// on a file cut short of its items. Articles stored after the damage are served whole.
struct BucketDamage {
  const char *what;
  bool header;             // the header bucket is damaged (or, for an exchange, all)
  const char *damage;      // cut, zeros, garbage, exchange, exchange+idx
  const char *start_says;  // in news.err after the start; null: nothing at start
  bool refused;            // some articles are refused
  bool kill;               // the server was killed, not stopped: the start's spool check runs first
};

class DamagedBucketsAtStart : public ::testing::TestWithParam<BucketDamage> {};

TEST_P(DamagedBucketsAtStart, ExchangedFilesPutBackDamageRefusedAndSaidOnce) {
  const BucketDamage &c = GetParam();
  enum { ARTICLES = 300, NEW = 20 };
  DamageHome t;
  ASSERT_NO_FATAL_FAILURE(t.fill_and_end(ARTICLES, c.kill));
  std::string spool = t.file("spool");
  std::string itm = bucket_file(spool, c.header, ".itm");
  ASSERT_FALSE(itm.empty());
  std::string was = zn_test::read_file(itm);
  std::string damage = c.damage;
  size_t page = was.size() / 2 / 4096 * 4096;
  if (damage == "cut") {
    ASSERT_EQ(0, truncate(itm.c_str(), (off_t)(was.size() / 2)));
  } else if (damage == "zeros" || damage == "garbage") {
    ASSERT_GT(was.size(), page + 4096);
    std::string bytes = damage == "zeros" ? std::string(4096, '\0') : zn_test::garbage(4096);
    ASSERT_TRUE(zn_test::write_file(itm, was.substr(0, page) + bytes + was.substr(page + 4096)));
  } else {
    ASSERT_TRUE(exchange(bucket_file(spool, true, ".itm"), bucket_file(spool, false, ".itm")));
    if (damage == "exchange+idx") {
      ASSERT_TRUE(exchange(bucket_file(spool, true, ".idx"), bucket_file(spool, false, ".idx")));
    }
  }
  zn_news_test::Server s;
  int port = t.start(s, 2);
  ASSERT_GT(port, 0);
  std::string errors = zn_test::read_file(t.file("news.err"));
  if (c.start_says) {
    EXPECT_NE(std::string::npos, errors.find(c.start_says)) << errors;
  }
  // New articles first: none of them may land where a lost one's records point.
  ASSERT_NO_FATAL_FAILURE(t.feed(port, ARTICLES, ARTICLES + NEW));
  // Asked twice: the second time says nothing new.
  int refused = 0, wrong = 0;
  for (int round = 0; round < 2; round++) {
    nntp_test::Client r;
    ASSERT_TRUE(r.connect_to("127.0.0.1", port));
    ASSERT_EQ("200", r.line_or_empty().substr(0, 3));
    refused = 0;
    for (int i = 0; i < ARTICLES + NEW; i++) {
      std::string status;
      std::string body = zn_spool_test::fetch_body(r, damage_id(i), &status);
      if (status.compare(0, 4, "220 ") != 0 && i < ARTICLES) {
        refused++;
        continue;
      }
      if (body != damage_body(i) && wrong++ < 5) ADD_FAILURE() << damage_id(i) << " served wrong: " << status << body;
    }
    if (round == 0) errors = zn_test::read_file(t.file("news.err"));
  }
  EXPECT_EQ(0, wrong);
  if (c.refused) {
    EXPECT_GT(refused, 0);
    EXPECT_LT(refused, ARTICLES);
  } else {
    EXPECT_EQ(0, refused);
  }
  std::string after = zn_test::read_file(t.file("news.err"));
  // Each refused article has one damaged part; each is said once.
  const char *said = "damaged item refused";
  EXPECT_EQ(refused, zn_tools_test::count_of(errors, said)) << errors;
  EXPECT_EQ(zn_tools_test::count_of(errors, said), zn_tools_test::count_of(after, said)) << after;
  ASSERT_NO_FATAL_FAILURE(t.stop(s));
}

INSTANTIATE_TEST_SUITE_P(
    Damages, DamagedBucketsAtStart,
    ::testing::Values(BucketDamage{"body bucket cut at half", false, "cut", "is cut at", true, false},
                      BucketDamage{"body bucket with a zeroed page", false, "zeros", nullptr, true, false},
                      BucketDamage{"header bucket with a page of garbage", true, "garbage", nullptr, true, false},
                      BucketDamage{"header bucket cut at half", true, "cut", "is cut at", true, false},
                      BucketDamage{"header and body items exchanged", true, "exchange", "held each other's item files",
                                   false, false},
                      BucketDamage{"header and body buckets exchanged whole", true, "exchange+idx",
                                   "held each other's item and index files", false, false},
                      BucketDamage{"body bucket cut after a kill", false, "cut", "is cut at", true, true},
                      BucketDamage{"header and body items exchanged after a kill", true, "exchange",
                                   "held each other's item files", false, true}),
    [](const ::testing::TestParamInfo<BucketDamage> &p) {
      std::string name;
      for (const char *w = p.param.what; *w; w++) name += isalnum((unsigned char)*w) ? *w : '_';
      return name;
    });

}  // namespace
