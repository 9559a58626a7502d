// The message-id location index against real files in a temporary folder, and its "-msg"
// switch through the built program.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "news/store/hist.h"
#include "news/store/msg.h"
#include "tests/news/news_server_util.h"
#include "tests/news/store_test_util.h"
#include "tests/support/zn_test.h"

using zn_test::file_exists;
using zn_test::read_file;
using zn_test::write_file;

namespace {

// A hit copied out of the library's linked list, so that a whole result can be compared with a
// literal vector, order included.
struct hit_row {
  std::string host;
  int bucket, gid, number;
  bool operator==(const hit_row &o) const {
    return host == o.host && bucket == o.bucket && gid == o.gid && number == o.number;
  }
};
// Lets gtest print a mismatch as host/bucket/gid/number instead of raw bytes.
std::ostream &operator<<(std::ostream &os, const hit_row &h) {
  return os << h.host << "/" << h.bucket << "/" << h.gid << "/" << h.number;
}

// The host goes into a std::string before the list is freed, so the rows stay valid afterwards. An
// id without hits gives a null list, which skips the loop and returns an empty vector.
std::vector<hit_row> find(const std::string &mid) {
  std::vector<hit_row> rows;
  msg_hit *hits = msg_find(mid.c_str());
  for (msg_hit *h = hits; h; h = h->next) rows.push_back({h->host, h->bucket, h->gid, h->number});
  msg_find_free(hits);
  return rows;
}

// Message-ids whose records go to data file k, no two with the same hash words.
std::vector<std::string> ids_in_file(int k, int n) {
  std::vector<std::string> out;
  std::vector<std::pair<uint32_t, uint32_t>> seen;
  for (int i = 0; (int)out.size() < n; i++) {
    std::string mid = std::string("<") + std::to_string(i) + std::string(".") + std::to_string(i * 7919 % 10007) + "@file.test>";
    uint32_t h1, h2;
    hist_hash(mid.c_str(), &h1, &h2);
    // The first hash word alone picks the data file, so trying ids in turn until the remainder is
    // k steers a test to one file.
    if (h1 % MSG_FILES != (uint32_t)k) continue;
    bool dup = false;
    // A record carries the two hash words and not the id's text, so two ids sharing both words
    // would be mixed up in the tests that expect separate hits.
    for (auto &p : seen) dup = dup || (p.first == h1 && p.second == h2);
    if (dup) continue;
    seen.push_back({h1, h2});
    out.push_back(mid);
  }
  return out;
}
std::string id_in_file(int k) { return ids_in_file(k, 1)[0]; }

// A missing file gives -1, which keeps it apart from an empty one.
long long size_of(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (long long)st.st_size : -1;
}

std::vector<msg_rec> records(const std::string &path) {
  std::string bytes = read_file(path);
  // The division drops a partial record at the end: 113 bytes give 3 records of 32, and the copy
  // below stops at the same point.
  std::vector<msg_rec> out(bytes.size() / sizeof(msg_rec));
  memcpy(out.data(), bytes.data(), out.size() * sizeof(msg_rec));
  return out;
}

// Runs each test on an index in a new "work" folder. The index is state behind free functions, not
// an object, so a test that closes it with msg_exit to change the files must open it again with
// msg_init before adding or finding.
class Msg : public zn_store_test::StoreTest {
 protected:
  void SetUp() override {
    // The base class goes first because the folder is made inside its dir_.
    StoreTest::SetUp();
    folder_ = dir_.file("work");
    mkdir(folder_.c_str(), 0700);
    ASSERT_EQ(1, msg_init(folder_.c_str()));
  }
  void TearDown() override {
    msg_exit();
    StoreTest::TearDown();
  }
  // Closes and reopens the index on the same folder, so what is found afterwards has come through
  // the files.
  void restart() {
    msg_exit();
    ASSERT_EQ(1, msg_init(folder_.c_str()));
  }
  std::string path(const std::string &name) const { return folder_ + "/" + name; }
  std::string data(int k) const { return path(std::string("msg_") + std::to_string(k) + ".dat"); }
  std::string folder_;
};

TEST_F(Msg, FirstAddWritesTheZeroRecordAndChainsLaterOnes) {
  std::vector<std::string> ids = ids_in_file(4, 2);
  std::string a = ids[0], b = ids[1];
  EXPECT_EQ(1, msg_add(a.c_str(), "news.example.org", 7, 0, 0));
  std::vector<msg_rec> recs = records(data(4));
  // One add leaves two records: the zero record at byte 0 and the real one at byte 32. As no real
  // record lies at offset 0, a previous of 0 can mark the end of a chain.
  ASSERT_EQ(2u, recs.size());
  EXPECT_EQ(0, memcmp(&recs[0], std::string(32, '\0').data(), 32));
  uint32_t h1, h2;
  hist_hash(a.c_str(), &h1, &h2);
  EXPECT_EQ(h1, recs[1].hash1);
  EXPECT_EQ(h2, recs[1].hash2);
  // Host ids start at 1 and are given on first sight; the name and id are in hostid.dat while the
  // index is still open.
  EXPECT_EQ(1, recs[1].host);
  EXPECT_EQ(7, recs[1].bucket);
  EXPECT_EQ(0u, recs[1].previous);
  EXPECT_EQ("news.example.org 1\n", read_file(path("hostid.dat")));

  // The same id twice more, a lookup in between: the file keeps growing at its end and the hits
  // come oldest first.
  EXPECT_EQ(1, msg_add(a.c_str(), "peer2", 8, 5, 6));
  EXPECT_EQ((std::vector<hit_row>{{"news.example.org", 7, 0, 0}, {"peer2", 8, 5, 6}}), find(a));
  EXPECT_EQ(1, msg_add(b.c_str(), "peer2", 9, 1, 2));
  EXPECT_EQ(1, msg_add(a.c_str(), "news.example.org", 10, 3, 4));
  recs = records(data(4));
  // The zero record plus four adds: a at bytes 32 and 64, b at 96, a again at 128. The previous
  // field is a byte offset, so recs[2] holds 32, not the record number 1.
  ASSERT_EQ(5u, recs.size());
  EXPECT_EQ(32u, recs[2].previous) << "the second record of the slot points back at the first";
  EXPECT_EQ((std::vector<hit_row>{{"news.example.org", 7, 0, 0}, {"peer2", 8, 5, 6}, {"news.example.org", 10, 3, 4}}),
            find(a));
  EXPECT_EQ((std::vector<hit_row>{{"peer2", 9, 1, 2}}), find(b));
  EXPECT_TRUE(find("<never@added>").empty());
  EXPECT_EQ("news.example.org 1\npeer2 2\n", read_file(path("hostid.dat")));
}

// Bucket, gid and number all derive from i, so a chain rebuilt wrongly shows up as a wrong row.
// The first add uses even.host, which therefore gets id 1, and odd.host gets 2.
TEST_F(Msg, HostIdsAndChainsSurviveARestart) {
  std::vector<std::string> ids;
  for (int i = 0; i < 300; i++) {
    ids.push_back(std::string("<") + std::to_string(i) + "@restart.test>");
    ASSERT_EQ(1, msg_add(ids.back().c_str(), i % 2 ? "odd.host" : "even.host", i, i + 1, i + 2));
  }
  // A line cut by a crash names no host.
  FILE *f = fopen(path("hostid.dat").c_str(), "a");
  // Without its newline the line is incomplete. Were it accepted, the highest id on file would be
  // 9 and third.host below would get 10 instead of 3.
  fputs("cut.host 9", f);
  fclose(f);
  restart();
  for (int i = 0; i < 300; i++)
    ASSERT_EQ((std::vector<hit_row>{{i % 2 ? "odd.host" : "even.host", i, i + 1, i + 2}}), find(ids[(size_t)i])) << i;
  EXPECT_EQ(3, msg_hostid_get("third.host")) << "ids go on after the highest on file";
  EXPECT_EQ(1, msg_hostid_get("even.host"));
  EXPECT_EQ(2, msg_hostid_get("odd.host"));
  EXPECT_STREQ("odd.host", msg_hostid_name(2));
  // An id without a host yields a placeholder text, not a null pointer: -1 is below the range,
  // 4001 is above the last id of 4000, and 77 is in range but not given out.
  EXPECT_STREQ("NONE_INVALID", msg_hostid_name(-1));
  EXPECT_STREQ("NONE_EXCEEDED", msg_hostid_name(4001));
  EXPECT_STREQ("NONE_IDOK", msg_hostid_name(77));
  // The out_table files hold the head tables written at the stop.
  EXPECT_EQ(MSG_SLOTS * 4, size_of(path("out_table_0.dat")));
}

TEST_F(Msg, HostileHostNamesAreRefusedAndTheRecordDropped) {
  const std::string long_ok(255, 'h'), too_long(256, 'h');
  struct row {
    std::string name;
    int accepted;
  } rows[] = {
      {"", 0},
      {"two words", 0},
      {"line\nbreak 7", 0},
      {"../up", 0},
      {"semi;colon", 0},
      {"tab\there", 0},
      {"caf\xc3\xa9.example", 0},
      {too_long, 0},
      {long_ok, 1},
      {"a-b.C9.example", 1},
  };
  // All rows use one id, so the number of hits for it equals the number of accepted names.
  std::string mid = id_in_file(2);
  int taken = 0;
  for (const row &r : rows) {
    // Both entry points that take a host name must agree on it, since either one could bring a new
    // name into hostid.dat.
    EXPECT_EQ(r.accepted, msg_add(mid.c_str(), r.name.c_str(), 1, 2, 3)) << r.name;
    EXPECT_EQ(r.accepted, msg_bucket_expired(r.name.c_str(), 4)) << r.name;
    taken += r.accepted;
  }
  EXPECT_EQ((size_t)taken, find(mid).size());
  // Refused names use up no id: the two accepted ones get 1 and 2 although eight refusals came
  // before them.
  EXPECT_EQ(long_ok + " 1\na-b.C9.example 2\n", read_file(path("hostid.dat")));
  // An expired-bucket entry takes 12 bytes, so two accepted names leave 24.
  EXPECT_EQ(taken * 12, size_of(path("msgbkt.dat")));
  // The extra one is the zero record.
  EXPECT_EQ((size_t)taken + 1, records(data(2)).size());
}

TEST_F(Msg, The4001stHostIsRefusedAndTheServerGoesOn) {
  msg_exit();
  std::string lines;
  // Fills ids 1 to 3999 through the file, so that the next new host takes 4000, the last valid id.
  for (int i = 1; i <= 3999; i++) {
    char line[32];
    snprintf(line, sizeof line, "h%d %d\n", i, i);
    lines += line;
  }
  ASSERT_TRUE(write_file(path("hostid.dat"), lines));
  ASSERT_EQ(1, msg_init(folder_.c_str()));
  std::string mid = id_in_file(1);
  EXPECT_EQ(1, msg_add(mid.c_str(), "last.host", 1, 1, 1));
  EXPECT_EQ(4000, msg_hostid_get("last.host"));
  EXPECT_EQ(0, msg_add(mid.c_str(), "one.too.many", 2, 2, 2));
  // 0 stands for "no id", which is why real ids start at 1.
  EXPECT_EQ(0, msg_hostid_get("one.too.many"));
  EXPECT_NE(std::string::npos, log().find("hostid exceeded valid range\n"));
  EXPECT_EQ((std::vector<hit_row>{{"last.host", 1, 1, 1}}), find(mid));
  // h17 is already on file and needs no new id, so the full table does not stop it.
  EXPECT_EQ(1, msg_add(mid.c_str(), "h17", 3, 3, 3)) << "known hosts still go in";
}

TEST_F(Msg, ATornDataFileIsUsedUpToItsLastWholeRecord) {
  std::vector<std::string> ids = ids_in_file(6, 2);
  std::string a = ids[0], b = ids[1];
  ASSERT_EQ(1, msg_add(a.c_str(), "one", 1, 1, 1));
  ASSERT_EQ(1, msg_add(b.c_str(), "one", 2, 2, 2));
  msg_exit();
  // Half a record, as a kill in the middle of a write leaves it.
  std::string torn = read_file(data(6)) + std::string(17, '\x5a');
  ASSERT_TRUE(write_file(data(6), torn));
  ASSERT_EQ(1, msg_init(folder_.c_str()));
  // Opening the index already cuts the file back to 96 bytes. Otherwise the next record would
  // start at 113, off the 32-byte grid that the offsets and the rebuild rely on.
  EXPECT_EQ(3 * 32, size_of(data(6)));
  EXPECT_EQ((std::vector<hit_row>{{"one", 1, 1, 1}}), find(a));
  ASSERT_EQ(1, msg_add(a.c_str(), "two", 3, 3, 3));
  EXPECT_EQ(4 * 32, size_of(data(6)));
  EXPECT_EQ((std::vector<hit_row>{{"one", 1, 1, 1}, {"two", 3, 3, 3}}), find(a));
  // A second rebuild shows that the record added after the cut is aligned and chained like the
  // others.
  restart();
  EXPECT_EQ((std::vector<hit_row>{{"one", 1, 1, 1}, {"two", 3, 3, 3}}), find(a));
  EXPECT_EQ((std::vector<hit_row>{{"one", 2, 2, 2}}), find(b));
}

TEST_F(Msg, AFileThatCannotBeOpenedDropsAddsAndFindsNothing) {
  msg_exit();
  // SetUp's msg_init has already created the data file, so it must go before a folder can take its
  // name.
  ASSERT_EQ(0, remove(data(3).c_str()));
  ASSERT_EQ(0, mkdir(data(3).c_str(), 0700));  // a folder where the data file should be
  // One unusable data file does not fail the start; its adds return 0 and its lookups come back
  // empty.
  ASSERT_EQ(1, msg_init(folder_.c_str()));
  std::string mid = id_in_file(3);
  EXPECT_EQ(0, msg_add(mid.c_str(), "host", 1, 1, 1));
  EXPECT_TRUE(find(mid).empty());
  std::string text = log();
  EXPECT_NE(std::string::npos, text.find("rebuild_htables failing\n"));
  EXPECT_NE(std::string::npos, text.find("Null handle for msg file 3\n"));
  std::string other = id_in_file(7);
  EXPECT_EQ(1, msg_add(other.c_str(), "host", 1, 1, 1)) << "the other files still work";
  EXPECT_EQ(1u, find(other).size());
}

TEST_F(Msg, ExpireDropsRepeatsAndExpiredBucketsAndKeepsEveryHost) {
  std::vector<std::string> ids = ids_in_file(5, 2);
  // c lies in another data file than a and b, so the totals logged below have to span files.
  std::string a = ids[0], b = ids[1], c = id_in_file(8);
  ASSERT_EQ(1, msg_add(a.c_str(), "h1", 1, 10, 11));
  ASSERT_EQ(1, msg_add(a.c_str(), "h1", 1, 10, 11));  // the same location again
  ASSERT_EQ(1, msg_add(a.c_str(), "h2", 2, 10, 11));
  ASSERT_EQ(1, msg_add(a.c_str(), "h3", 3, 10, 11));
  ASSERT_EQ(1, msg_add(a.c_str(), "h1", 1, 10, 11));
  ASSERT_EQ(1, msg_add(b.c_str(), "h2", 9, 0, 0));
  ASSERT_EQ(1, msg_add(c.c_str(), "h3", 4, 0, 0));
  // Expiry goes by host and bucket together: h2 loses bucket 9 but keeps its record in bucket 2,
  // and h3 loses bucket 4 but keeps bucket 3.
  ASSERT_EQ(1, msg_bucket_expired("h2", 9));
  ASSERT_EQ(1, msg_bucket_expired("h3", 4));
  long long before = size_of(data(5));

  ASSERT_EQ(1, msg_expire_all());
  // Of repeated locations the newest copy stays, in its place among the others.
  EXPECT_EQ((std::vector<hit_row>{{"h2", 2, 10, 11}, {"h3", 3, 10, 11}, {"h1", 1, 10, 11}}), find(a));
  EXPECT_TRUE(find(b).empty());
  EXPECT_TRUE(find(c).empty());
  // Seven records go in: the zero record, five for a and one for b. Two repeats of a and the
  // record of b go, which leaves four.
  EXPECT_EQ(4 * 32, size_of(data(5)));
  EXPECT_EQ(before, size_of(data(5) + "_old")) << "the old file stays under its _old name";
  // The list of expired buckets is used up by the run, so the next expire starts with none
  // recorded.
  EXPECT_FALSE(file_exists(path("msgbkt.dat")));
  EXPECT_FALSE(file_exists(path("msgbkt.tmp")));
  EXPECT_FALSE(file_exists(path("shellnew.tmp")));
  EXPECT_FALSE(file_exists(path("shell0.tmp")));
  std::string text = log();
  EXPECT_NE(std::string::npos, text.find("Loaded 2 entries for expired buckets\n"));
  // The repeats are two of the three h1 copies; the items are b in file 5 and c in file 8.
  EXPECT_NE(std::string::npos, text.find("Expired 2 duplicates and 2 items from deleted buckets\n"));

  // Adds after the expire join the rewritten chains, and a restart rebuilds the same heads.
  ASSERT_EQ(1, msg_add(a.c_str(), "h4", 5, 10, 11));
  std::vector<hit_row> want{{"h2", 2, 10, 11}, {"h3", 3, 10, 11}, {"h1", 1, 10, 11}, {"h4", 5, 10, 11}};
  EXPECT_EQ(want, find(a));
  restart();
  EXPECT_EQ(want, find(a));
  // A second expire with nothing recorded keeps everything.
  ASSERT_EQ(1, msg_expire_all());
  EXPECT_EQ(want, find(a));
}

// ---- The "-msg" switch of the built program ----

using zn_test::has;

class MsgSwitch : public ::testing::Test {
 protected:
  // Runs the program once in its own process and returns its output. What one run leaves for the
  // next passes through the files in home_, and an exit status other than 0 fails the test.
  std::string run(const std::string &word, const std::string &out) {
    zn_news_test::Server s;
    std::string spool = "\tg_spool path=\"" + home_.file("spool") + "\" mb=1000\n";
    zn_news_test::run(s, {"-ini", zn_news_test::write_ini(home_, spool), "-test", "-msg", word}, home_.file(out));
    EXPECT_TRUE(s.exited_with(0)) << s.status << s.output();
    return s.output();
  }
  zn_test::TempDir home_{false};
};

// The runs build on each other and must keep this order: create fills the index, find reads it in
// a new process, expire removes a fifth, and the second find checks what is left.
TEST_F(MsgSwitch, CreateFindExpireAndDump) {
  std::string out = run("create", "create.txt");
  EXPECT_TRUE(has(out, "Running -index test (create)\nCreated 1000 entries\n")) << out;
  EXPECT_TRUE(has(out, "searching 0 (")) << out;
  EXPECT_TRUE(has(out, "tested 1000 entries\nStatus-Good: msg_find 1000\nDone internal test\n")) << out;
  EXPECT_TRUE(file_exists(home_.file("work/hostid.dat")));
  EXPECT_EQ("host0 1\nhost1 2\nhost2 3\n", read_file(home_.file("work/hostid.dat")));

  out = run("find", "find.txt");
  EXPECT_TRUE(has(out, "Status-Good: msg_find 1000\n")) << out;
  EXPECT_FALSE(has(out, "COULD NOT FIND")) << out;

  out = run("expire", "expire.txt");
  EXPECT_TRUE(has(out, "Running -index test (expire)\n")) << out;
  EXPECT_FALSE(has(out, "COULD NOT FIND")) << out;
  // The expire and dump details go to the log file, not to the program's output.
  std::string log = read_file(home_.file("news.log"));
  EXPECT_TRUE(has(log, "Loaded 200 entries for expired buckets\n")) << log;
  EXPECT_TRUE(has(log, "Found one (expirehost) 2:3\n")) << "a record added during the expire survives it";
  EXPECT_TRUE(has(log, "tested 3 entries, expired 200 entries\n")) << log;

  // The expired fifth is gone for good; the rest is found in a new run.
  out = run("find", "find2.txt");
  // 1000 created less the 200 in expired buckets.
  EXPECT_TRUE(has(out, "Status-Good: msg_find 800\n")) << out;
  EXPECT_FALSE(has(out, "Should have failed")) << out;

  out = run("dump", "dump.txt");
  log = read_file(home_.file("news.log"));
  EXPECT_TRUE(has(log, "[0,0,0]bkt=0 gid=0:0 h1=0 h2=0 0  \n")) << "each file starts with its zero record";
  // An unknown word is reported in the output but still exits with 0, which run() checks.
  out = run("nonsense", "other.txt");
  EXPECT_TRUE(has(out, "Unknown test use create or find\n")) << out;
}

}  // namespace
