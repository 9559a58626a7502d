// The proxy article cache on real files: sizing, lookups confirmed by the slot files' headers,
// colliding keys, the slot ring, expiry by size and the index files across a reload.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "news/store/hist.h"
#include "news/store/pcache.h"
#include "runtime/dfopen.h"
#include "tests/news/store_test_util.h"

namespace {

// Sizes are in units of 1,000,000 bytes. Without an entries setting there is one slot per 50,000
// bytes, held between 10,000 and 1,000,000: "3000" gives 60,000, "100" gives 2,000 and is raised
// to 10,000. An explicit entries value has the same minimum but may go up to 30,000,000.
TEST(PcacheSize, SizeAndSlotCountFollowTheSettings) {
  struct row {
    const char *size, *entries;
    long long s;
    int n;
  } rows[] = {
      {"3000", "", 3000000000LL, 60000},
      {"100", "", 100000000LL, 10000},        // the minimum
      {"100", "50000", 100000000LL, 50000},   // entries win over the size
      {"100", "5", 100000000LL, 10000},       // clamped up
      {"100", "40000000", 100000000LL, 30000000},
      {"100000", "", 100000000000LL, 1000000},  // clamped down
      {"0", "", 0, 10000},
      {"", "", 0, 10000},
  };
  for (const row &r : rows) {
    long long s = pcache_size_from(r.size);
    EXPECT_EQ(r.s, s) << r.size;
    EXPECT_EQ(r.n, pcache_slots_from(s, r.entries)) << r.size << " " << r.entries;
  }
  // There are two positions per slot, so the sum is taken modulo 20000 here: 19999 + 20000 =
  // 39999, which leaves 19999.
  EXPECT_EQ(7, pcache_position(3, 4, 10000));
  EXPECT_EQ(0, pcache_position(0xffffffffu, 1, 10000)) << "the sum wraps at 32 bits";
  EXPECT_EQ(19999, pcache_position(19999, 20000, 10000));
}

// Starts each test with a cache of 10,000 slots in a temporary folder. The cache is shared state,
// so a test that wants other settings or prepared files calls pcache_close before start().
class Pcache : public zn_store_test::StoreTest {
 protected:
  void SetUp() override {
    zn_store_test::StoreTest::SetUp();
    dfopen_init(nullptr);
    start("\tg_proxy_size \"100\"\n");
  }
  void TearDown() override {
    pcache_close();
    zn_store_test::StoreTest::TearDown();
  }
  void start(const std::string &extra) {
    configure(extra);
    pcache_init();
  }
  // A slot file holding an article with the given headers; its slot.
  int put(const std::string &mid, const std::string &xref, const std::string &body = "text\r\n",
          const std::string &pcache_line = "") {
    char path[PCACHE_TEXT_SIZE];
    int slot = 0;
    // The order matters: the ring hands out the slot and path, the file is written there, and then
    // pcache_add indexes it under its id and group numbers.
    EXPECT_EQ(1, pcache_slot_next(path, &slot));
    write_slot(path, mid, xref, body, pcache_line);
    int size = (int)zn_test::read_file(path).size();
    // The size is that of the whole file, headers included. With no Xref, the X-Pcache line
    // supplies the group:number pairs.
    EXPECT_EQ(1, pcache_add(path, slot, mid.c_str(), xref.empty() ? pcache_line.c_str() : xref.c_str(), size));
    return slot;
  }
  static void write_slot(const std::string &path, const std::string &mid, const std::string &xref,
                         const std::string &body, const std::string &pcache_line = "") {
    std::string dir = path.substr(0, path.rfind('/'));
    // Two folder levels may be missing: for ".../proxy_cache/99/c9999.dat" first "proxy_cache",
    // then "99". mkdir fails harmlessly where they exist, and the file write below is what gets
    // checked.
    mkdir(dir.substr(0, dir.rfind('/')).c_str(), 0700);
    mkdir(dir.c_str(), 0700);
    std::string text = (pcache_line.empty() ? "" : "X-Pcache: " + pcache_line + "\r\n") + "Message-ID: " + mid +
                       "\r\n" + (xref.empty() ? "" : "Xref: " + xref + "\r\n") + "Subject: s\r\n\r\n" + body;
    ASSERT_TRUE(zn_test::write_file(path, text));
  }
  // The slot a lookup returns (0 for none).
  int found(const std::string &mid, const std::string &group = "", int number = 0) {
    // A hit is an open file that the caller must close, not a slot number, so the slot has to be
    // worked out from the headers.
    FILE *f = pcache_find(mid.c_str(), group.c_str(), number);
    if (!f) return 0;
    char fmid[PCACHE_TEXT_SIZE], xref[PCACHE_TEXT_SIZE];
    EXPECT_EQ(1, pcache_headers(f, fmid, xref));
    DFCLOSE(f);
    // Looks for the slot file containing the id just read. The scan starts at 1 because 0 marks an
    // empty entry, and -1 means that the hit matched no slot in use.
    for (int s = 1; s < pcache_slot_count(); s++) {
      char path[PCACHE_TEXT_SIZE];
      if (pcache_used_size(s) > 0 && zn_test::read_file(pcache_slot_path(path, s)).find(fmid) != std::string::npos)
        return s;
    }
    return -1;
  }
  std::string home(const std::string &name) { return dir_.path() + "/" + name; }
};

TEST_F(Pcache, OffWithoutASize) {
  pcache_close();
  start("\tg_proxy_size \"0\"\n");
  EXPECT_EQ(0, pcache_on());
  char path[PCACHE_TEXT_SIZE];
  int slot = 0;
  // With the cache off the calls return 0 or null instead of failing, so callers need no check of
  // their own first.
  EXPECT_EQ(0, pcache_slot_next(path, &slot));
  EXPECT_EQ(0, pcache_add("x", 1, "<a@b>", "h g:1", 10));
  EXPECT_EQ(nullptr, pcache_find("<a@b>", "", 0));
  EXPECT_EQ(0, pcache_save());
  char status[PCACHE_STATUS_SIZE];
  EXPECT_STREQ("Bodies 0/0 dup=0 0mb/0mb  0%, hits 0/0 of 1  0%", pcache_status(status));
}

TEST_F(Pcache, AnArticleIsFoundByItsIdAndByEachOfItsXrefPairs) {
  EXPECT_EQ(10000, pcache_slot_count());
  int slot = put("<one@x.test>", "host.test Alt.One:5 alt.two:17");
  EXPECT_EQ(1, slot);
  EXPECT_EQ(slot, found("<ONE@x.test>")) << "ids compare without case";
  EXPECT_EQ(0, found("one@x.test")) << "the same hash words, but the file's id has its brackets";
  EXPECT_EQ(0, found("<two@x.test>"));
  EXPECT_EQ(slot, found("", "alt.one", 5));
  EXPECT_EQ(slot, found("", "ALT.TWO", 17));
  EXPECT_EQ(0, found("", "alt.one", 6));
  EXPECT_EQ(0, found("", "alt.three", 5));
  // Without an Xref the X-Pcache line stands in.
  int second = put("<pc@x.test>", "", "b\r\n", "host alt.one:9");
  EXPECT_EQ(second, found("", "alt.one", 9));
  int lookups, hits, mismatches, dups;
  pcache_counts(&lookups, &hits, &mismatches, &dups);
  // Of the eight lookups, four hit: the upper-case id and three group numbers. The id without
  // brackets reaches the file and fails its header check, the one mismatch; the other three are
  // plain misses.
  EXPECT_EQ(8, lookups);
  EXPECT_EQ(4, hits);
  EXPECT_EQ(1, mismatches);
}

TEST_F(Pcache, GroupNumbersAreAppendedToTheirFileOnFirstSight) {
  // The names sit in writable arrays because pcache_grp_add changes its argument.
  char a[PCACHE_TEXT_SIZE] = "Comp.Lang", b[PCACHE_TEXT_SIZE] = "alt.test", c[PCACHE_TEXT_SIZE] = "comp.lang";
  EXPECT_EQ(1, pcache_grp_add(a));
  EXPECT_STREQ("comp.lang", a) << "lower-cased in place";
  EXPECT_EQ(2, pcache_grp_add(b));
  // Lower-cased, c equals a, so it gets the number 1 again and adds no line to the file.
  EXPECT_EQ(1, pcache_grp_add(c));
  EXPECT_EQ("1\tcomp.lang\t\n2\talt.test\t\n", zn_test::read_file(home("pcache.grp")));
}

TEST_F(Pcache, CollidingKeysLetTheLaterWinAndAReusedSlotFailsItsHeaderCheck) {
  // Two ids that fall on the same position.
  uint32_t w1, w2;
  hist_hash("<first@x.test>", &w1, &w2);
  int want = pcache_position(w1, w2, 10000);
  std::string other;
  // With 20,000 positions a match is expected after some 20,000 tries; the bound just keeps the
  // loop finite.
  for (int i = 0; other.empty() && i < 2000000; i++) {
    std::string id = "<c" + std::to_string(i) + "@x.test>";
    hist_hash(id.c_str(), &w1, &w2);
    if (pcache_position(w1, w2, 10000) == want) other = id;
  }
  ASSERT_FALSE(other.empty());
  put("<first@x.test>", "h a.b:1");
  int later = put(other, "h a.b:2");
  // The entry now holds the other id's hash words, so this misses before a file is checked. That
  // is why the mismatch count below is still 1 after the later lookup.
  EXPECT_EQ(0, found("<first@x.test>"));
  EXPECT_EQ(later, found(other));
  EXPECT_EQ(1, found("", "a.b", 1)) << "the group key of the first is elsewhere";
  int lookups, hits, mismatches, dups;
  pcache_counts(&lookups, &hits, &mismatches, &dups);
  EXPECT_EQ(1, dups);

  // Slot 1 gets another article: the old keys still point there and fail the check.
  char path[PCACHE_TEXT_SIZE];
  // Rewrites the file without pcache_add, so the index entry for a.b:1 still names slot 1 while
  // the Xref there now says a.b:3.
  write_slot(pcache_slot_path(path, 1), "<new@x.test>", "h a.b:3", "x\r\n");
  EXPECT_EQ(0, found("", "a.b", 1));
  pcache_counts(&lookups, &hits, &mismatches, &dups);
  EXPECT_EQ(1, mismatches);
}

TEST_F(Pcache, SlotsRunInARingAndTheLastHandedOutIsKept) {
  pcache_close();
  // The file holds the last slot handed out, so the next is 9999, the highest of 10,000 slots, and
  // the one after wraps to 1.
  ASSERT_TRUE(zn_test::write_file(home("pcache.upto"), "9998\n"));
  start("\tg_proxy_size \"100\"\n");
  char path[PCACHE_TEXT_SIZE];
  int slot = 0;
  ASSERT_EQ(1, pcache_slot_next(path, &slot));
  EXPECT_EQ(9999, slot);
  // The folder is the slot modulo 100: 9999 goes to 99, and slot 22 in the next test to 22.
  EXPECT_EQ(dir_.path() + "/proxy_cache/99/c9999.dat", std::string(path));
  ASSERT_EQ(1, pcache_slot_next(path, &slot));
  EXPECT_EQ(1, slot) << "slot 0 marks an empty entry and is never handed out";
  EXPECT_EQ(1, pcache_upto_save());
  EXPECT_EQ("1\n", zn_test::read_file(home("pcache.upto")));
}

TEST_F(Pcache, ExpiryDeletesTheOldestSlotsUntilTheSizeFits) {
  pcache_close();
  start("\tg_proxy_size \"1\"\n\tg_proxy_path \"" + dir_.path() + "/cache\"\n");
  std::string body(49000, 'x');
  // Each file is 49,000 bytes plus some 55 of headers, so twenty come to about 981,000 and fit in
  // 1,000,000; a twenty-first does not.
  for (int i = 0; i < 20; i++) put("<e" + std::to_string(i) + "@x.test>", "h e.x:" + std::to_string(i), body);
  EXPECT_EQ(20, pcache_used_slots());
  EXPECT_LE(pcache_used_bytes(), 1000000.0);
  // Two more overflow it: the slots from the start of the ring go, the newest stay.
  put("<e20@x.test>", "h e.x:20", body);
  put("<e21@x.test>", "h e.x:21", body);
  EXPECT_LE(pcache_used_bytes(), 1000000.0);
  char path[PCACHE_TEXT_SIZE];
  struct stat st;
  EXPECT_NE(0, stat(pcache_slot_path(path, 1), &st));
  EXPECT_EQ(0, pcache_used_size(1));
  EXPECT_EQ(0, stat(pcache_slot_path(path, 22), &st));
  EXPECT_EQ(0, found("<e0@x.test>")) << "an expired slot is a miss";
  EXPECT_EQ(22, found("<e21@x.test>"));
  // path still holds slot 22 from the stat call above.
  EXPECT_EQ(dir_.path() + "/cache/22/c22.dat", std::string(path));
}

TEST_F(Pcache, TheIndexFilesBringTheCacheBackAfterARestart) {
  int slot = put("<keep@x.test>", "host k.one:4");
  put("<also@x.test>", "host k.one:5");
  ASSERT_EQ(1, pcache_save());
  // Two positions per slot at 12 bytes each make 24 bytes per slot; pcache.used has one 4-byte
  // size per slot.
  EXPECT_EQ(24u * 10000, zn_test::read_file(home("pcache.idx")).size());
  EXPECT_EQ(4u * 10000, zn_test::read_file(home("pcache.used")).size());
  EXPECT_EQ("2\n", zn_test::read_file(home("pcache.upto")));
  // Each entry is three little-endian words at its position.
  uint32_t w1, w2;
  hist_hash("<keep@x.test>", &w1, &w2);
  std::string idx = zn_test::read_file(home("pcache.idx"));
  size_t at = (size_t)pcache_position(w1, w2, 10000) * 12;
  auto word = [&](size_t off) {
    // Building the word byte by byte tests the file's order whatever the machine's own. The
    // unsigned char casts keep bytes from 0x80 up from being sign-extended.
    return (uint32_t)(unsigned char)idx[off] | (uint32_t)(unsigned char)idx[off + 1] << 8 |
           (uint32_t)(unsigned char)idx[off + 2] << 16 | (uint32_t)(unsigned char)idx[off + 3] << 24;
  };
  EXPECT_EQ((uint32_t)slot, word(at));
  EXPECT_EQ(w1, word(at + 4));
  EXPECT_EQ(w2, word(at + 8));

  double used = pcache_used_bytes();
  pcache_close();
  start("\tg_proxy_size \"100\"\n");
  EXPECT_EQ(slot, found("<keep@x.test>"));
  EXPECT_EQ(slot, found("", "k.one", 4));
  EXPECT_EQ(2, pcache_used_slots());
  // The total is a sum of whole byte counts, which a double holds exactly at this size, so plain
  // equality works.
  EXPECT_EQ(used, pcache_used_bytes());
  char path[PCACHE_TEXT_SIZE];
  int next = 0;
  ASSERT_EQ(1, pcache_slot_next(path, &next));
  EXPECT_EQ(3, next);
  char g[PCACHE_TEXT_SIZE] = "k.two";
  EXPECT_EQ(2, pcache_grp_add(g)) << "group numbers go on from the file";

  // A cache of another size reads what fits; misplaced entries are simply not found.
  pcache_close();
  // 20,000 slots mean 40,000 positions, so a key's sum can now land elsewhere than where the old
  // file put its entry.
  start("\tg_proxy_size \"100\"\n\tg_proxy_entries \"20000\"\n");
  EXPECT_EQ(20000, pcache_slot_count());
  EXPECT_EQ(nullptr, pcache_find("<nothing@x.test>", "", 0));
}

}  // namespace
