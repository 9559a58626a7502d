// The multi-part buffer driven through the real item pipeline and store in a temporary home:
// series held and stored in part order, the declines, the ring and its losses, the index file and
// its reload, a killed process, the busy flag.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "news/intake/part.h"
#include "news/store/hist.h"
#include "tests/news/item_test_util.h"

namespace {

using zn_item_test::outcome;

const int k_bucket = 20000;  // a small ring: records of a few hundred bytes each

std::string part_article(const std::string &subject, const std::string &mid, const std::string &body = "data\r\n",
                    const std::string &group = "bin.one") {
  return "Path: peer\r\nFrom: a@b.test\r\nNewsgroups: " + group + "\r\nSubject: " + subject + "\r\nMessage-ID: " + mid +
         "\r\n\r\n" + body;
}

std::string part_subject(const std::string &name, int n, int total) {
  return name + std::string(" (") + std::to_string(n) + std::string("/") + std::to_string(total) + ")";
}

class PartBuffer : public zn_item_test::StoreFixture {
 protected:
  void SetUp() override {
    zn_item_test::StoreFixture::SetUp();
    part_set_bucket_size(k_bucket);
    start("\tg_part_size 60000\n");
    gid_ = make_group("bin.one");
  }
  void TearDown() override {
    part_reset();
    part_set_bucket_size(0);
    zn_item_test::StoreFixture::TearDown();
  }
  // Applies the part settings and starts the buffer as the server's start-up does.
  void start(const std::string &extra, bool with_dir = true) {
    part_reset();
    std::string dir = with_dir ? "\tg_part_dir \"" + dir_.path() + "/parts\"\n" : "";
    reconfigure(dir + extra);
    part_init();
  }
  outcome offer(const std::string &subject, const std::string &mid, const std::string &body = "data\r\n") {
    return zn_item_test::feed(part_article(subject, mid, body));
  }
  // Subjects of the group's articles in number order.
  std::vector<std::string> stored_subjects() {
    std::vector<std::string> out;
    numbers_.clear();
    for (int n = 0; n < 300; n++) {
      std::string head = zn_item_test::read_head(gid_, n);
      if (head.empty()) continue;
      numbers_.push_back(n);
      size_t s = head.find("Subject: ");
      out.push_back(head.substr(s + 9, head.find("\r\n", s) - s - 9));
    }
    return out;
  }
  std::string home(const std::string &name) { return zn_test::read_file(dir_.file(name)); }
  int gid_ = -1;
  std::vector<int> numbers_;  // the article numbers stored_subjects found
};

// Declined articles go on to their groups at once.
TEST_F(PartBuffer, ArticlesWithoutAUsableCounterAreStoredAtOnce) {
  struct row {
    const char *what;
    std::string subject;
    bool local_post;
  } rows[] = {
      {"no counter", "holiday pictures", false},
      {"total of 1", "single.bin (1/1)", false},
      {"reply", "Re: series.bin (1/3)", false},
      {"reply, other case", "rE: series.bin (2/3)", false},
      {"total above 1000", "huge.bin (1/1001)", false},
      {"part 0 of a series not begun", "intro.bin (0/3)", false},
      {"local post", "posted.bin (1/3)", true},
  };
  int i = 0;
  for (const row &r : rows) {
    std::string mid = std::string("<decline") + std::to_string(i++) + "@t>";
    item *it = item_new(nullptr);
    std::string text = part_article(r.subject, mid);
    item_add_data(it, text.data(), (int)text.size());
    if (r.local_post) it->is_post = 1;
    char reason[ITEM_TEXT_SIZE] = "";
    item_finish(it, 0, reason);
    EXPECT_FALSE(it->part_held) << r.what;
    item_free(it);
  }
  EXPECT_EQ(0, part_counts().received);
  // The local post may be refused by the posting checks; every other one is stored.
  EXPECT_GE((int)stored_subjects().size(), 6);
}

// Parts arrive out of order; nothing reaches the group until the last one, then all of them in
// part order, the introduction part first.
TEST_F(PartBuffer, SeriesIsHeldThenStoredInPartOrder) {
  EXPECT_TRUE(offer(part_subject("set.bin", 3, 3), "<p3@t>").failed);
  EXPECT_TRUE(offer(part_subject("set.bin", 0, 3), "<p0@t>").failed);
  EXPECT_TRUE(offer(part_subject("set.bin", 1, 3), "<p1@t>").failed);
  EXPECT_TRUE(stored_subjects().empty());
  ASSERT_NE(nullptr, part_find("set.bin "));
  EXPECT_EQ(3, part_counts().held);
  offer(part_subject("set.bin", 2, 3), "<p2@t>");
  EXPECT_EQ(nullptr, part_find("set.bin "));
  std::vector<std::string> want = {"set.bin (0/3)", "set.bin (1/3)", "set.bin (2/3)", "set.bin (3/3)"};
  EXPECT_EQ(want, stored_subjects());
  part_counters c = part_counts();
  EXPECT_EQ(4, c.received);
  EXPECT_EQ(4, c.posted);
  EXPECT_EQ(0, c.held);
  EXPECT_EQ(0, c.post_failed);
  // The held parts' ids went into the history when they were taken.
  EXPECT_EQ(1, hist_have("<p3@t>"));
}

TEST_F(PartBuffer, RepeatedPartIsPostedOnceFromItsNewerCopy) {
  offer(part_subject("dup.bin", 1, 2), "<d1a@t>", "old body\r\n");
  offer(part_subject("dup.bin", 1, 2), "<d1b@t>", "new body\r\n");
  offer(part_subject("dup.bin", 2, 2), "<d2@t>");
  ASSERT_EQ(2u, stored_subjects().size());
  zn_item_test::body_read b = zn_item_test::read_body(gid_, numbers_[0]);
  EXPECT_NE(std::string::npos, b.text.find("new body"));
}

TEST_F(PartBuffer, LargeSeriesIsCompleteWithEachPart) {
  offer(part_subject("big.bin", 5, 950), "<b5@t>");
  offer(part_subject("big.bin", 7, 950), "<b7@t>");
  EXPECT_EQ(2u, stored_subjects().size());
  EXPECT_EQ(0, part_counts().held);
}

// Parts 1, 2 and 4 of 4 are lost when the ring comes back to their bucket.
TEST_F(PartBuffer, RingClearsABucketAndLogsTheIncompleteSeries) {
  offer(part_subject("lost.bin", 1, 4), "<l1@t>");
  offer(part_subject("lost.bin", 2, 4), "<l2@t>");
  offer(part_subject("lost.bin", 4, 4), "<l4@t>");
  int first = part_counts().bucket;
  std::string filler(3000, 'x');
  filler += "\r\n";
  // Fill the ring until it has come round to the first bucket again.
  int n = 0;
  while (part_find("lost.bin ") && n < 200) offer(part_subject(std::string("fill") + std::to_string(n), 1, 5), std::string("<f") + std::to_string(n) + "@t>", filler), n++;
  ASSERT_EQ(nullptr, part_find("lost.bin "));
  EXPECT_EQ(first, part_counts().bucket);
  std::string log = home("partlost.log");
  EXPECT_NE(std::string::npos, log.find("Missing 1, Got 3/4 m=3  lost.bin  <l1@t>\n")) << log;
  EXPECT_TRUE(stored_subjects().empty());
}

TEST_F(PartBuffer, OneBucketWithoutASizeWrapsOntoItself) {
  start("");
  EXPECT_EQ(1, part_counts().buckets);
  offer(part_subject("only.bin", 1, 2), "<o1@t>");
  std::string filler(5000, 'y');
  for (int n = 0; n < 6; n++) offer(part_subject(std::string("w") + std::to_string(n), 1, 9), std::string("<w") + std::to_string(n) + "@t>", filler);
  EXPECT_EQ(nullptr, part_find("only.bin "));
  EXPECT_EQ(0, part_counts().bucket);
}

// Buckets are made at full size when first used, so a full disk shows then.
TEST_F(PartBuffer, BucketFilesAreMadeAtFullSize) {
  struct stat st;
  std::string path = dir_.path() + std::string("/parts/part") + std::to_string(part_counts().bucket) + ".dat";
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(k_bucket + 1, st.st_size);
  EXPECT_GE((long long)st.st_blocks * 512, (long long)k_bucket) << "space taken, not a sparse file";
}

// The index names every held part field by field, little-endian; a restart rebuilds the sets
// from it and gives up only the bucket the ring moves into.
TEST_F(PartBuffer, IndexFileLayoutAndRestart) {
  offer(part_subject("keep.bin", 1, 2), "<k1@t>");
  part_counters before = part_counts();
  std::string idx = zn_test::read_file(dir_.path() + "/parts/part.idx");
  ASSERT_GE(idx.size(), 40u + 9 + 6);
  auto le32 = [&](size_t at) {
    const unsigned char *p = (const unsigned char *)idx.data() + at;
    return (int)(p[0] | p[1] << 8 | p[2] << 16 | (unsigned)p[3] << 24);
  };
  size_t last = idx.rfind("keep.bin ") - 40;
  EXPECT_EQ(before.bucket, le32(last + 0));
  EXPECT_EQ(0, le32(last + 4));
  EXPECT_EQ(2, le32(last + 12));
  EXPECT_EQ(1, le32(last + 16));
  EXPECT_EQ(before.bucket, le32(last + 28));
  EXPECT_EQ(9, (unsigned char)idx[last + 32]);
  EXPECT_EQ(6, (unsigned char)idx[last + 34]);
  EXPECT_EQ(10, (unsigned char)idx[last + 36]);
  EXPECT_EQ("keep.bin <k1@t>", idx.substr(last + 40));

  // Restart: the ring moves on from the bucket the index names, clearing the next one only.
  part_reset();
  part_init();
  ASSERT_NE(nullptr, part_find("keep.bin "));
  EXPECT_EQ((before.bucket + 1) % 3, part_counts().bucket);
  offer(part_subject("keep.bin", 2, 2), "<k2@t>");
  std::vector<std::string> want = {"keep.bin (1/2)", "keep.bin (2/2)"};
  EXPECT_EQ(want, stored_subjects());
  // Two more restarts bring the ring back to where the series lay.
  offer(part_subject("gone.bin", 1, 2), "<g1@t>");
  part_reset();
  part_init();
  ASSERT_NE(nullptr, part_find("gone.bin "));
  part_reset();
  part_init();
  ASSERT_NE(nullptr, part_find("gone.bin "));
  part_reset();
  part_init();
  EXPECT_EQ(nullptr, part_find("gone.bin "));
}

TEST_F(PartBuffer, CorruptIndexStopsLoadingAtTheBadEntry) {
  offer(part_subject("good.bin", 1, 3), "<g1@t>");
  part_shutdown();
  std::string path = dir_.path() + "/parts/part.idx";
  std::string idx = zn_test::read_file(path);
  std::string bad(40, '\0');
  bad[32] = (char)0x88;  // a name length of 5000
  bad[33] = (char)0x13;
  bad[36] = 10;
  ASSERT_TRUE(zn_test::write_file(path, idx + bad + "junk that follows"));
  part_reset();
  part_init();
  EXPECT_NE(nullptr, part_find("good.bin "));
  EXPECT_EQ(1, part_counts().held);
  EXPECT_NE(std::string::npos, log().find("corrupt part index entry"));
}

// Extended entries are counted and skipped; a copy of a set keeps its parts in order.
TEST_F(PartBuffer, ExtendedEntriesAndSetCopies) {
  offer(part_subject("copy.bin", 1, 3), "<c1@t>");
  offer(part_subject("copy.bin", 2, 3), "<c2@t>");
  const part_set *set = part_find("copy.bin ");
  ASSERT_NE(nullptr, set);
  part_set *copy = part_set_copy(set);
  ASSERT_NE(nullptr, copy);
  EXPECT_STREQ("copy.bin ", copy->name);
  ASSERT_NE(nullptr, copy->parts);
  EXPECT_EQ(2, copy->parts->number);
  ASSERT_NE(nullptr, copy->parts->next);
  EXPECT_EQ(1, copy->parts->next->number);
  EXPECT_GE(copy->parts->generation, 1);
  part_entry ext = *set->parts;
  ext.spare[0] = 7;
  ext.spare[1] = 8;
  EXPECT_EQ(1, part_idx_append_ext(&ext, "copy.bin ", "<c2@t>"));
  part_set_copy_free(copy);
  part_reset();
  part_init();
  EXPECT_EQ(2, part_counts().held);
  EXPECT_NE(std::string::npos, log().find("1 new, into index"));
}

TEST_F(PartBuffer, StatusLineAndDisabledBuffer) {
  offer(part_subject("st.bin", 1, 2), "<s1@t>");
  offer(part_subject("st.bin", 2, 2), "<s2@t>");
  char text[PART_STATUS_SIZE];
  part_status(text);
  EXPECT_EQ(0u, std::string(text).find("Parts 2/2 (Idx 0 0mb) 100.0% (0/0 failed) Cycle ")) << text;
  start("", false);
  EXPECT_STREQ("Part buffer disabled", part_status(text));
  EXPECT_FALSE(offer(part_subject("off.bin", 1, 2), "<off1@t>").failed);
  EXPECT_EQ(1, part_shutdown());
}

TEST_F(PartBuffer, ErrorLogIsDeletedPastItsLimit) {
  std::string line(900, 'e');
  long long prev = 0;
  bool deleted = false;
  for (int i = 0; i < 300; i++) {
    part_err_log("%s\n", line.c_str());
    struct stat st;
    long long size = stat(dir_.file("parterr.log").c_str(), &st) == 0 ? (long long)st.st_size : 0;
    EXPECT_LE(size, 200000);
    if (size < prev) deleted = true;
    prev = size;
  }
  EXPECT_TRUE(deleted);
}

// A part answered as taken is in the bucket and the index even when the process is killed
// right after: the next start finds it and completes the series with it.
TEST_F(PartBuffer, TakenPartSurvivesAKill) {
  fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    outcome o = offer(part_subject("kill.bin", 1, 2), "<kill1@t>");
    if (part_counts().held == 1) kill(getpid(), SIGKILL);
    _exit(3);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child did not take the part";
  part_reset();
  part_init();
  ASSERT_NE(nullptr, part_find("kill.bin "));
  offer(part_subject("kill.bin", 2, 2), "<kill2@t>");
  std::vector<std::string> want = {"kill.bin (1/2)", "kill.bin (2/2)"};
  EXPECT_EQ(want, stored_subjects());
}

// A record that cannot be written is not kept: the article goes on to its groups.
TEST_F(PartBuffer, FailedRecordWriteSendsTheArticleOn) {
  offer(part_subject("ok.bin", 1, 3), "<ok1@t>");
  // The write slot's descriptor is swapped for a read-only one at the same position.
  std::string bucket = dir_.path() + std::string("/parts/part") + std::to_string(part_counts().bucket) + ".dat";
  int slot = -1;
  for (int fd = 3; fd < 1024 && slot < 0; fd++) {
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = 0;
    int flags = fcntl(fd, F_GETFL);
    if (bucket == target && (flags & O_ACCMODE) == O_RDWR) slot = fd;
  }
  ASSERT_GE(slot, 0);
  off_t at = lseek(slot, 0, SEEK_CUR);
  int ro = open(bucket.c_str(), O_RDONLY);
  ASSERT_GE(ro, 0);
  ASSERT_EQ(at, lseek(ro, at, SEEK_SET));
  ASSERT_EQ(slot, dup2(ro, slot));
  close(ro);
  outcome o = offer(part_subject("bad.bin", 1, 3), "<bad1@t>");
  EXPECT_FALSE(o.failed) << o.error;
  EXPECT_EQ(nullptr, part_find("bad.bin "));
  EXPECT_EQ(1, part_counts().held);
  std::vector<std::string> want = {"bad.bin (1/3)"};
  EXPECT_EQ(want, stored_subjects());
}

// Above the index limit whole buckets go, those after the current one first, then from 0.
TEST_F(PartBuffer, IndexLimitClearsBucketsInOrder) {
  part_set_bucket_size(k_bucket);
  start("\tg_part_size 100000\n");  // five buckets
  // An index of 50,001 parts spread over the buckets, the ring in bucket 1.
  std::string idx;
  auto entry = [&](int bucket, const std::string &name, int current) {
    std::string h(40, '\0');
    unsigned char *p = (unsigned char *)h.data();
    auto put = [&](int at, int v) {
      for (int k = 0; k < 4; k++) p[at + k] = (unsigned char)(v >> (8 * k));
    };
    put(0, bucket);
    put(8, 10);
    put(12, 2);
    put(16, 1);
    put(28, current);
    p[32] = (unsigned char)name.size();
    p[34] = 3;
    p[36] = 10;
    idx += h + name + "<m>";
  };
  for (int i = 0; i < 50001; i++) {
    char name[16];
    snprintf(name, sizeof name, "s%d", i);
    entry(i % 5, name, 1);
  }
  part_shutdown();
  part_reset();
  ASSERT_TRUE(zn_test::write_file(dir_.path() + "/parts/part.idx", idx));
  part_init();  // moves from bucket 1 to 2, clearing bucket 2
  ASSERT_EQ(2, part_counts().bucket);
  EXPECT_EQ(40001, part_counts().held);
  offer(part_subject("trigger.bin", 1, 2), "<t1@t>");
  EXPECT_EQ(30002, part_counts().held);
  std::string text = log();
  size_t at3 = text.find("clearing bucket 3, In ombrix.conf part_index=40000");
  ASSERT_NE(std::string::npos, at3) << "buckets after the current one go first";
  EXPECT_EQ(std::string::npos, text.find("clearing bucket 4")) << "36,000 was reached with bucket 3";
  EXPECT_NE(nullptr, part_find("trigger.bin "));
}

// Waiters on the busy flag sleep until it is released and then go on at once.
TEST_F(PartBuffer, BusyFlagWaitersWakeOnRelease) {
  part_lock();
  std::atomic<int> got{0};
  std::atomic<int> tid{0};
  std::thread t([&] {
    tid = (int)gettid();
    part_lock();
    got = 1;
    part_unlock();
  });
  ASSERT_TRUE(zn_test::wait_until([&] { return tid.load() > 0 && zn_test::thread_sleeping(tid.load()); }));
  EXPECT_EQ(0, got.load());
  part_unlock();
  EXPECT_TRUE(zn_test::wait_until([&] { return got.load() == 1; }, std::chrono::milliseconds(2000)));
  t.join();
}

}  // namespace
