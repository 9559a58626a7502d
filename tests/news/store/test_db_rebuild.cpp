// Rebuilds from the bucket files of a filled store: every .idx and every group index deleted and
// rebuilt, compared with the originals; the history rebuilt with each bucket's last article; a
// group index rebuild killed part way and finished at the next start; the .idx listings.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "news/store/db.h"
#include "news/store/group.h"
#include "news/store/group_int.h"
#include "news/store/hist.h"
#include "news/store/index.h"
#include "tests/news/store_tools_util.h"

namespace {

using zn_test::file_exists;
using zn_tools_test::Capture;
using zn_tools_test::count_of;

enum { ARTICLES = 300, GROUPS = 4 };

std::string mid_of(int i) { return "<rb" + std::to_string(i) + "@rebuild.test>"; }
std::string body_of(int i) { return "body " + std::to_string(i) + "\r\n" + std::string((size_t)(i * 13 % 4000), 'b') + "\r\n"; }

struct stored_article {
  int i;
  std::vector<std::pair<int, int>> at;  // (gid, number) of each copy
  std::string head;
};

class Rebuild : public zn_tools_test::ToolsFixture {
 protected:
  void SetUp() override {
    ToolsFixture::SetUp();
    ASSERT_NO_FATAL_FAILURE(up(piles_, 2));
    for (int g = 0; g < GROUPS; g++) {
      int gid = -1;
      ASSERT_EQ(1, group_create(("rb.g" + std::to_string(g)).c_str(), 0, &gid, "t"));
    }
    for (int i = 0; i < ARTICLES; i++) {
      std::string groups = "rb.g" + std::to_string(i % GROUPS);
      if (i % 3 == 0) groups += ",rb.g" + std::to_string((i + 1) % GROUPS) + ",rb.g" + std::to_string((i + 2) % GROUPS);
      zn_item_test::outcome o = zn_item_test::feed("From: r@x\r\nNewsgroups: " + groups + "\r\nMessage-ID: " + mid_of(i) +
                                                   "\r\nSubject: rebuild " + std::to_string(i) + "\r\n\r\n" + body_of(i));
      ASSERT_FALSE(o.failed) << o.error;
      stored_article a{i, {}, ""};
      for (int k = 0; k < o.groups.count; k++) a.at.push_back({o.groups.gid[k], o.groups.number[k]});
      a.head = zn_item_test::read_head(a.at[0].first, a.at[0].second);
      ASSERT_FALSE(a.head.empty());
      articles_.push_back(a);
    }
    idx_flush_some();
    db_idx_close_idle();
    for (int s = 1; s < db_slot_count(); s++)
      if (slot(s).in_use) idx_files_[s] = zn_test::read_file(idx(s));
    ASSERT_GE(idx_files_.size(), 4u) << "the small spool fills several buckets";
    for (int g = 0; g < GROUPS; g++) {
      int gid = group_find(("rb.g" + std::to_string(g)).c_str()), low, high, count;
      group_range(gid, &low, &high, &count);
      ranges_[gid] = {low, high, count};
    }
  }
  // Every article reads back by number in every group it went to.
  void expect_all_readable() {
    for (const stored_article &a : articles_) {
      for (auto [gid, n] : a.at) {
        ASSERT_EQ(a.head, zn_item_test::read_head(gid, n)) << mid_of(a.i) << " " << gid << ":" << n;
        ASSERT_EQ(body_of(a.i), zn_item_test::read_body(gid, n).text) << mid_of(a.i);
      }
    }
  }
  // Takes the store down and deletes what the rebuilds make again.
  void delete_derived(bool bucket_indexes) {
    down();
    if (bucket_indexes)
      for (auto &[s, bytes] : idx_files_) std::filesystem::remove(idx_path_[s]);
    std::filesystem::remove_all(dir_.path() + "/idx");
  }
  void remember_paths() {
    for (auto &[s, bytes] : idx_files_) idx_path_[s] = idx(s);
  }
  // Runs an index rebuild in a child on the store as it is on disk, stalls it on its operator's
  // connection in the body pass and kills it there; the resume file it left.
  void rebuild_killed_in_body_pass(std::string *upto_out) {
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      if (!zn_item_test::store_up(dir_.path() + "/idx")) _exit(2);
      static int report;
      report = fds[1];
      tcp_channel *ch = nullptr;
      tcp_new(&ch, __FILE__, __LINE__);
      ch->sock = report;
      tcp_set_write_hook(
          ch,
          [](void *, const char *data, int len) {
            if (write(report, data, (size_t)len) != len) _exit(3);
            if (std::string(data, (size_t)len).find("rebuild_index_body") != std::string::npos) {
              if (write(report, "STALL\n", 6) != 6) _exit(3);
              for (;;) pause();
            }
            return len;
          },
          nullptr);
      rebuild_index(ch, 0, 0, 0);
      _exit(4);
    }
    close(fds[1]);
    std::string got;
    char buf[4096];
    for (ssize_t n; got.find("STALL\n") == std::string::npos && (n = read(fds[0], buf, sizeof buf)) > 0;)
      got.append(buf, (size_t)n);
    std::string upto = zn_test::read_file(dir_.file("rebuild_index.upto"));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    close(fds[0]);
    ASSERT_NE(std::string::npos, got.find("STALL\n")) << got;
    ASSERT_TRUE(WIFSIGNALED(status)) << got;
    ASSERT_EQ(0u, upto.find("1\n")) << upto;
    *upto_out = upto;
  }
  std::string piles_ = "\tg_pile groups=\"*\"\n";
  std::vector<stored_article> articles_;
  std::map<int, std::string> idx_files_, idx_path_;
  std::map<int, std::vector<int>> ranges_;
};

TEST_F(Rebuild, BucketIndexesAndGroupIndexesComeBackAsTheyWere) {
  remember_paths();
  ASSERT_NO_FATAL_FAILURE(delete_derived(true));
  ASSERT_NO_FATAL_FAILURE(up(piles_, 2));
  for (auto &[s, path] : idx_path_) ASSERT_FALSE(file_exists(path));
  Capture c;
  ASSERT_EQ(1, rebuild_buckets(c.ch, 0));
  std::string out = c.text();
  db_idx_close_idle();
  for (auto &[s, bytes] : idx_files_) EXPECT_TRUE(bytes == zn_test::read_file(idx_path_[s])) << "bucket " << s;
  EXPECT_EQ((int)idx_files_.size(), count_of(out, "] Rebuild found  ")) << out;
  EXPECT_NE(std::string::npos, out.find("rebuild_index_hdr 0/" + std::to_string(idx_files_.size()) + "\r\n")) << out;
  EXPECT_NE(std::string::npos, out.find("rebuild_index_body ")) << out;
  EXPECT_EQ(out.size() - 14, out.find("Finsihed yay\r\n")) << out;
  EXPECT_FALSE(file_exists("rebuild_index.upto"));
  idx_flush_some();
  ASSERT_NO_FATAL_FAILURE(expect_all_readable());
  for (auto &[gid, r] : ranges_) {
    int low, high, count;
    group_range(gid, &low, &high, &count);
    // The store went down without the orderly save: the high marks are those reserved.
    EXPECT_EQ(r[0], low) << gid;
    EXPECT_GE(high, r[1]) << gid;
    EXPECT_LT(high, r[1] + GROUP_RESERVE_MOST) << gid;
    EXPECT_EQ(r[2], count) << gid;
  }
}

TEST_F(Rebuild, OneBucketIndexWithCrossPostFlags) {
  int s = articles_[0].at.size() == 3 ? -1 : -1;
  zn_item_test::outcome o = zn_item_test::feed("From: r@x\r\nNewsgroups: rb.g0,rb.g1,rb.g2\r\nMessage-ID: <three@x>\r\n"
                                               "Subject: three\r\n\r\nthree\r\n");
  ASSERT_FALSE(o.failed);
  s = o.head.slot;
  db_idx_close_idle();
  std::string before = zn_test::read_file(idx(s));
  char text[DB_TEXT_SIZE];
  ASSERT_EQ(1, db_rebuild_bucket_idx(s, text));
  EXPECT_TRUE(before == zn_test::read_file(idx(s)));
  std::string recs = zn_test::read_file(idx(s));
  ASSERT_GE(recs.size(), 3 * sizeof(BucketIdxRec));
  BucketIdxRec last[3];
  memcpy(last, recs.data() + recs.size() - sizeof last, sizeof last);
  for (int k = 0; k < 3; k++) {
    EXPECT_EQ(k ? 1 : 0, last[k].xpost);
    EXPECT_EQ(o.head.offset, last[k].offset);
    EXPECT_EQ(o.head.length, last[k].length);
    EXPECT_EQ(o.groups.gid[k], last[k].gid);
  }
  EXPECT_EQ(0u, std::string(text).find("Bucket [" + std::to_string(s) + "] Rebuild found  ")) << text;
  EXPECT_EQ(0, db_rebuild_bucket_idx(1 << 30, text));
}

// A body line that reads like the store's end line ("END." closes many a Pascal program) is
// text of the article: the rebuilt records span the whole item, the last one in its file too.
TEST_F(Rebuild, BodyLineThatLooksLikeTheEndLineKeepsTheItemWhole) {
  const std::vector<std::string> bodies = {
      "program p;\r\nbegin\r\nEND.\r\nafter the end line\r\n",
      "END.\r\n\r\nEND.\r\n-*Zarvo*-\r\nstill the body\r\n",
      "tail\r\nEND.\r\n",
  };
  std::vector<zn_item_test::outcome> fed;
  for (size_t k = 0; k < bodies.size(); k++) {
    fed.push_back(zn_item_test::feed("From: r@x\r\nNewsgroups: rb.g1\r\nMessage-ID: <end" + std::to_string(k) +
                                     "@x>\r\nSubject: end\r\n\r\n" + bodies[k]));
    ASSERT_FALSE(fed.back().failed) << fed.back().error;
  }
  db_idx_close_idle();
  std::map<int, std::string> before;
  for (const auto &o : fed) before[o.body.slot] = zn_test::read_file(idx(o.body.slot));
  for (auto &[s, bytes] : before) {
    char text[DB_TEXT_SIZE];
    ASSERT_EQ(1, db_rebuild_bucket_idx(s, text)) << text;
    db_idx_close_idle();
    EXPECT_TRUE(bytes == zn_test::read_file(idx(s))) << "bucket " << s << " " << text;
  }
  remember_paths();
  ASSERT_NO_FATAL_FAILURE(delete_derived(false));
  ASSERT_NO_FATAL_FAILURE(up(piles_, 2));
  ASSERT_EQ(1, rebuild_index(nullptr, 0, 0, 0));
  idx_flush_some();
  for (size_t k = 0; k < bodies.size(); k++)
    EXPECT_EQ(bodies[k], zn_item_test::read_body(fed[k].groups.gid[0], fed[k].groups.number[0]).text) << k;
}

// A kill while an article's body is being written leaves the first part of its item in the
// bucket, with no .idx record; after the restart the next article lands behind it. The
// rebuilt .idx has the next article's record and none for the torn item.
TEST_F(Rebuild, ItemTornByAKillIsPassedOverAndTheNextOneKept) {
  zn_item_test::outcome torn = zn_item_test::feed("From: r@x\r\nNewsgroups: rb.g2\r\nMessage-ID: <torn@x>\r\n"
                                                  "Subject: torn\r\n\r\nEND.\r\n" + std::string(5000, 't') + "\r\n");
  ASSERT_FALSE(torn.failed) << torn.error;
  int s = torn.body.slot;
  db_idx_close_idle();
  std::string idx_before_torn = zn_test::read_file(idx(s));
  ASSERT_GE(idx_before_torn.size(), sizeof(BucketIdxRec));
  idx_before_torn.resize(idx_before_torn.size() - sizeof(BucketIdxRec));
  std::string itm_path = itm(s), idx_path = idx(s);
  ASSERT_NO_FATAL_FAILURE(down());
  // The files as the kill left them.
  ASSERT_EQ(0, truncate(itm_path.c_str(), torn.body.offset + torn.body.length / 2));
  ASSERT_TRUE(zn_test::write_file(idx_path, idx_before_torn));
  // A larger spool: the bucket is not full, so the next article goes to the same one.
  ASSERT_NO_FATAL_FAILURE(up(piles_, 20, true));
  char text[DB_TEXT_SIZE];
  ASSERT_EQ(1, db_rebuild_bucket_idx(s, text)) << text;
  db_idx_close_idle();
  EXPECT_TRUE(idx_before_torn == zn_test::read_file(idx(s))) << "the torn item ends the file " << text;
  zn_item_test::outcome o = zn_item_test::feed(
      "From: r@x\r\nNewsgroups: rb.g2\r\nMessage-ID: <after@x>\r\nSubject: after\r\n\r\nafter the torn one\r\n");
  ASSERT_FALSE(o.failed) << o.error;
  ASSERT_EQ(s, o.body.slot);
  ASSERT_EQ(torn.body.offset + torn.body.length / 2, o.body.offset) << "behind the torn item";
  db_idx_close_idle();
  std::string before = zn_test::read_file(idx(s));
  ASSERT_EQ(1, db_rebuild_bucket_idx(s, text)) << text;
  db_idx_close_idle();
  EXPECT_TRUE(before == zn_test::read_file(idx(s))) << text;
  remember_paths();
  ASSERT_NO_FATAL_FAILURE(delete_derived(false));
  ASSERT_NO_FATAL_FAILURE(up(piles_, 20));
  ASSERT_EQ(1, rebuild_index(nullptr, 0, 0, 0));
  idx_flush_some();
  EXPECT_EQ("after the torn one\r\n", zn_item_test::read_body(o.groups.gid[0], o.groups.number[0]).text);
}

// The group files come back from a backup taken before the group's last articles; the index
// rebuild raises its high-water mark from the buckets. A kill before anything else is saved,
// or one during the rebuild itself, must not let the next articles take those numbers again.
TEST_F(Rebuild, HighWaterMarkTheRebuildRaisedSurvivesAKill) {
  for (bool killed_in_rebuild : {false, true}) {
    SCOPED_TRACE(killed_in_rebuild ? "killed in the rebuild, resumed" : "killed after the rebuild");
    std::string name = "rb.late" + std::to_string(killed_in_rebuild);
    ASSERT_NO_FATAL_FAILURE(up(piles_, 2));
    int gid = -1;
    ASSERT_EQ(1, group_create(name.c_str(), 0, &gid, "t"));
    std::map<std::string, std::string> backup;
    auto active_files = [this] {
      std::vector<std::string> found;
      for (const auto &e : std::filesystem::directory_iterator(dir_.path() + "/work"))
        if (e.path().filename().string().rfind("active.", 0) == 0) found.push_back(e.path().string());
      return found;
    };
    for (const std::string &path : active_files()) backup[path] = zn_test::read_file(path);
    ASSERT_FALSE(backup.empty());
    auto article = [&name](int k) {
      return "From: r@x\r\nNewsgroups: " + name + "\r\nMessage-ID: <late" + name + "." + std::to_string(k) +
             "@x>\r\nSubject: late\r\n\r\nlate " + std::to_string(k) + "\r\n";
    };
    std::vector<int> numbers;
    for (int k = 0; k < 5; k++) {
      zn_item_test::outcome o = zn_item_test::feed(article(k));
      ASSERT_FALSE(o.failed) << o.error;
      numbers.push_back(o.groups.number[0]);
    }
    idx_flush_some();
    ASSERT_NO_FATAL_FAILURE(down());
    for (const std::string &path : active_files())
      if (!backup.count(path)) std::filesystem::remove(path);
    for (auto &[path, bytes] : backup) ASSERT_TRUE(zn_test::write_file(path, bytes));
    int low = 0, high = -1, count = 0;
    if (killed_in_rebuild) {
      std::string upto;
      ASSERT_NO_FATAL_FAILURE(rebuild_killed_in_body_pass(&upto));
      ASSERT_NO_FATAL_FAILURE(up(piles_, 2, true));
      ASSERT_EQ(1, rebuild_index_resume());
    } else {
      ASSERT_NO_FATAL_FAILURE(up(piles_, 2));
      ASSERT_EQ(1, group_range(group_find(name.c_str()), &low, &high, &count));
      ASSERT_LT(high, numbers.back()) << "the group files are from before the articles";
      ASSERT_EQ(1, rebuild_index(nullptr, 0, 0, 0));
    }
    ASSERT_EQ(1, group_range(group_find(name.c_str()), &low, &high, &count));
    ASSERT_EQ(numbers.back(), high);
    // Down without saving anything, as a kill leaves it.
    up_ = false;
    zn_item_test::store_down();
    ASSERT_NO_FATAL_FAILURE(up(piles_, 2, true));
    ASSERT_EQ(1, group_range(group_find(name.c_str()), &low, &high, &count));
    EXPECT_EQ(numbers.back(), high);
    zn_item_test::outcome o = zn_item_test::feed(article(5));
    ASSERT_FALSE(o.failed) << o.error;
    EXPECT_GT(o.groups.number[0], numbers.back());
    idx_flush_some();
    for (int k = 0; k < 5; k++)
      EXPECT_EQ("late " + std::to_string(k) + "\r\n", zn_item_test::read_body(gid, numbers[(size_t)k]).text) << k;
  }
}

TEST_F(Rebuild, HistoryComesBackWithEveryBucketsLastArticle) {
  Capture c;
  ASSERT_EQ(1, rebuild_hist(c.ch));
  std::string out = c.text();
  EXPECT_NE(std::string::npos, out.find(" Rebuild_hist, Buckets 0/")) << out;
  EXPECT_NE(std::string::npos, out.find(", total " + std::to_string(ARTICLES) + " \r\n")) << out;
  for (const stored_article &a : articles_) {
    int gid = -1, number = -1;
    ASSERT_EQ(1, hist_lookup(mid_of(a.i).c_str(), &gid, &number, 0)) << mid_of(a.i);
    EXPECT_EQ(a.at[0].first, gid);
    EXPECT_EQ(a.at[0].second, number);
  }
}

TEST_F(Rebuild, OverlapListingAndItemCheck) {
  int s = articles_.front().at.empty() ? 0 : -1;
  zn_item_test::outcome o =
      zn_item_test::feed("From: r@x\r\nNewsgroups: rb.g3\r\nMessage-ID: <ov@x>\r\nSubject: ov\r\n\r\nov\r\n");
  s = o.body.slot;
  db_idx_close_idle();
  Capture c;
  ASSERT_EQ(1, db_overlap_check(c.ch, s));
  std::string out = c.text();
  EXPECT_NE(std::string::npos, out.find("[" + std::to_string(s) + "], rb.g3:" + std::to_string(o.groups.number[0]) +
                                        "   bkt=" + std::to_string(s) + " len=" + std::to_string(o.body.length) +
                                        " pnt=" + std::to_string(o.body.offset) + "  0\n"))
      << out;
  EXPECT_EQ(std::string::npos, out.find("OVERLAP")) << out;
  EXPECT_EQ(std::string::npos, out.find("ERLAP")) << out;
  // Two records over the same bytes are caught.
  BucketIdxRec twice{o.groups.gid[0], 99999, 0, s, o.body.offset, o.body.length, 0};
  ASSERT_EQ(1, db_idx_write(&twice));
  db_idx_close_idle();
  Capture c2;
  db_overlap_check(c2.ch, s);
  EXPECT_NE(std::string::npos, c2.text().find("OVERLAPed something [" + std::to_string(s) + "], rb.g3:99999 "));

  Capture c3;
  ASSERT_EQ(1, db_show_item(c3.ch, std::to_string(s).c_str(), ""));
  out = c3.text();
  EXPECT_EQ(0u, out.find("Opened bucket (" + itm(s) + ") index (" + idx(s) + ")\n")) << out;
  EXPECT_NE(std::string::npos, out.find("Item " + std::to_string(o.groups.gid[0]) + ":" + std::to_string(o.groups.number[0]) +
                                        " bkt=" + std::to_string(s) + " len=" + std::to_string(o.body.length) +
                                        " at=" + std::to_string(o.body.offset) + " OK\r\n"))
      << out;
  EXPECT_EQ(0, count_of(out, "Started wrong")) << out;
  // The two-path form takes a bucket's own files only.
  Capture c4;
  ASSERT_EQ(1, db_show_item(c4.ch, itm(s).c_str(), idx(s).c_str()));
  EXPECT_EQ(out, c4.text());
  for (auto [a, b] : std::vector<std::pair<std::string, std::string>>{
           {"/etc/passwd", "/etc/hostname"},
           {itm(s), "/etc/passwd"},
           {spool() + "/../spool/" + std::to_string(s % 200) + "/../../work/bkt.idx", idx(s)},
           {"0", ""},
           {"-3", ""}}) {
    Capture r;
    EXPECT_EQ(0, db_show_item(r.ch, a.c_str(), b.c_str())) << a;
    std::string refused = r.text();
    EXPECT_EQ(0u, refused.find("Refused: ")) << refused;
    EXPECT_EQ(1, count_of(refused, "\r\n")) << refused;
  }
}

// The rebuild stops while its operator's connection stalls in the body pass and is killed there;
// the next start carries on from the resume file.
TEST_F(Rebuild, KilledIndexRebuildFinishesAtTheNextStart) {
  ASSERT_NO_FATAL_FAILURE(delete_derived(false));
  std::string upto;
  ASSERT_NO_FATAL_FAILURE(rebuild_killed_in_body_pass(&upto));

  ASSERT_TRUE(zn_test::write_file(dir_.file("listen.is"), ""));
  ASSERT_NO_FATAL_FAILURE(up(piles_, 2, true));
  ASSERT_EQ(1, rebuild_index_resume());
  EXPECT_FALSE(file_exists(dir_.file("rebuild_index.upto")));
  EXPECT_NE(std::string::npos, log().find("Rebuild index resuming from bkt=" + upto.substr(2, upto.size() - 3) +
                                          " isbody=1\n"))
      << log();
  idx_flush_some();
  ASSERT_NO_FATAL_FAILURE(expect_all_readable());
  EXPECT_EQ(1, rebuild_index_resume()) << "nothing to resume";
}

}  // namespace
