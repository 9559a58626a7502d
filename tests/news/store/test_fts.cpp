// The subject word index against real files in a temporary home: the washing and media rules,
// adds from the intake pipeline, flushing, searching and ranking, the cache over a restart and
// expiry while the flush goes on; and the flush thread and the cache in the built server.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "news/store/fts.h"
#include "news/store/group.h"
#include "runtime/lib_hash.h"
#include "tests/news/item_test_util.h"
#include "tests/news/news_server_util.h"
#include "tests/support/zn_test.h"

using zn_test::file_exists;
using zn_test::read_file;
using zn_test::wait_until;
using zn_test::write_file;

namespace {

std::string washed(const std::string &subject) {
  char out[FTS_TEXT_SIZE];
  fts_words(subject.c_str(), out);
  return out;
}

// The word is cut to FTS_WORD_SIZE before hashing, because an entry holds no more than that; a
// long word and its first 14 characters therefore lead to the same bucket file.
int bucket_of(const std::string &word) { return lib_hash_str(word.substr(0, FTS_WORD_SIZE).c_str(), FTS_BUCKETS); }

// The division drops an incomplete entry at the end: 45 bytes give one entry of 32, and the other
// 13 are ignored.
std::vector<fts_entry> entries_of(const std::string &bytes) {
  std::vector<fts_entry> out(bytes.size() / sizeof(fts_entry));
  memcpy(out.data(), bytes.data(), out.size() * sizeof(fts_entry));
  return out;
}

// A word that fills the field has no terminating zero, so the length must be bounded by the field
// size.
std::string word_of(const fts_entry &e) { return std::string(e.word, strnlen(e.word, FTS_WORD_SIZE)); }

// Starting from a zeroed entry pads short words with zeros and leaves the reserved field at 0.
// Longer words are cut without a terminator, as the index stores them.
fts_entry entry(const std::string &word, int gid, int number, int media = 0, int position = 0, int when = 1000) {
  fts_entry e{};
  memcpy(e.word, word.data(), std::min(word.size(), (size_t)FTS_WORD_SIZE));
  e.position = (uint8_t)position;
  e.media = (uint8_t)media;
  e.gid = gid;
  e.number = number;
  e.time = when;
  return e;
}

// The raw bytes of the entries back to back, which is the layout of both the bucket files and the
// cache file.
std::string bytes_of(const std::vector<fts_entry> &v) {
  return std::string((const char *)v.data(), v.size() * sizeof(fts_entry));
}

// Appends each entry to its word's bucket file under folder.
void append_entries(const std::string &folder, const std::vector<fts_entry> &es) {
  // The result is ignored because a test may call this several times and the folder then exists
  // already.
  mkdir(folder.c_str(), 0700);
  // Entries are gathered per bucket first, so that each file is read and rewritten once and not
  // once per entry; one test passes 200,000 of them.
  std::map<int, std::string> files;
  for (const fts_entry &e : es) files[bucket_of(word_of(e))] += bytes_of({e});
  for (auto &[b, bytes] : files) {
    std::string path = folder + std::string("/fts_") + std::to_string(b) + ".dat";
    ASSERT_TRUE(write_file(path, read_file(path) + bytes));
  }
}

// One search result in a form that can be compared, sorted and printed. The order by group, number
// and count has nothing to do with ranking; it lets tests compare results whose order within a
// level is left open.
struct found {
  int gid, number, count;
  bool operator==(const found &o) const { return gid == o.gid && number == o.number && count == o.count; }
  bool operator<(const found &o) const {
    return gid != o.gid ? gid < o.gid : number != o.number ? number < o.number : count < o.count;
  }
};
// Lets a failed expectation print a result readably: group 3, article 7 with two words matched
// gives 3:7x2.
std::ostream &operator<<(std::ostream &os, const found &f) {
  return os << f.gid << ":" << f.number << "x" << f.count;
}

// Runs a search and copies the linked list into a vector, so that the list is freed here and no
// test has to own it. The optional hits receive the number of matches per search word; they start
// at -1, which tells a word that was never counted from one with 0 matches.
std::vector<found> search(const std::vector<std::string> &words, std::vector<int> *hits = nullptr, int media = 0) {
  std::vector<const char *> w;
  for (auto &s : words) w.push_back(s.c_str());
  std::vector<int> h(words.size(), -1);
  fts_hit *list = fts_search(w.data(), (int)w.size(), h.data(), 0, 0, media);
  std::vector<found> out;
  for (fts_hit *x = list; x; x = x->next) out.push_back({x->gid, x->number, x->count});
  fts_free_results(list);
  if (hits) *hits = h;
  return out;
}

// ---- Washing and media rules ----

TEST(FtsRules, WashingKeepsTheWordsItShould) {
  // A word joined by hyphens, plus signs or underscores is kept whole, with underscores, and its
  // usable parts are added as well. Words under three characters are dropped, and so is 099, while
  // 100 stays. In the row with x_2003abc the parts x, 2003abc and the are left out, but 0abc and
  // long remain.
  struct row {
    const char *subject;
    const char *words;
  } rows[] = {
      {"star-wars_part", "star_wars_part star wars part"},
      {"2003 12 ab abc", "2003 abc"},
      {"099 100 1000", "100 1000"},
      {"re: the movie.avi", "movie avi"},
      {"yenc jpg jpeg gif dvd mpeg mp3 divx and or if is the re", ""},
      {"one/two\tthree\"four'five[six]seven(eight)nine<ten>eleven\\twelve", "one two three four five six seven eight nine ten eleven twelve"},
      {"abc.def,ghi;jkl:mno!pqr~stu?vwx", "abc def ghi jkl mno pqr stu vwx"},
      {"x_2003abc_0abc_long-the", "x_2003abc_0abc_long_the 0abc long"},
      {"a+b+c +plus+", "a_b_c _plus_ plus"},
      {"  spaced    out  ", "spaced out"},
      {"", ""},
  };
  for (const row &r : rows) EXPECT_EQ(r.words, washed(r.subject)) << r.subject;

  // At most 90 words are looked at.
  std::string many;
  // The words run from w100 to w194; the first 90 of them end at w189, so w190 must be missing.
  for (int i = 0; i < 95; i++) many += std::string("w") + std::to_string(100 + i) + " ";
  std::string out = washed(many);
  EXPECT_NE(std::string::npos, out.find("w189"));
  EXPECT_EQ(std::string::npos, out.find("w190"));
  // The washed text stops at 999 characters.
  std::string longer;
  // 89 words stay under the limit of 90, so only the text limit can act here: with their spaces
  // they make 89 * 31 = 2759 characters.
  for (int i = 0; i < 89; i++) longer += std::string(30, (char)('a' + i % 26)) + " ";
  EXPECT_LE(washed(longer).size(), 999u);
}

TEST(FtsRules, StopWords) {
  for (const char *w : {"re:", "re", "is", "if", "the", "and", "or", "yenc", "jpg", "jpeg", "gif", "dvd", "mpeg", "mp3", "divx"})
    EXPECT_EQ(1, fts_is_stopword(w)) << w;
  // The comparison is on the whole word and on case: neither them nor The is a stop word, although
  // the is.
  for (const char *w : {"", "them", "The", "avi", "yen", "mp4"}) EXPECT_EQ(0, fts_is_stopword(w)) << w;
}

// The return value and the type are separate answers: yenc in alt.binaries.misc counts as a binary
// with return 1, yet its type stays 0. A known ending in the subject decides first, and the first
// one wins, so clip.mpg before then.jpg gives 2. Unknown endings and dots before a space are
// passed over, and yenc counts in lower case only.
TEST(FtsRules, MediaTypeFromTheSubjectOrTheGroup) {
  struct row {
    const char *group, *subject;
    int result, type;
  } rows[] = {
      {"alt.test", "holiday.JPG", 1, 1},
      {"alt.test", "a.jpeg b.gif c.bmp d.png", 1, 1},
      {"alt.test", "song.mp3", 1, 3},
      {"alt.test", "movie.avi", 1, 2},
      {"alt.test", "backup.rar", 1, 2},
      {"alt.test", "disc.svcd", 1, 2},
      {"alt.test", "first. then.gif", 1, 1},
      {"alt.test", "clip.mpg then.jpg", 1, 2},
      {"alt.binaries.sounds.mp3", "tune yenc (1/1)", 1, 3},
      {"alt.binaries.pictures", "file yenc", 1, 1},
      {"alt.binaries.dvd", "x.par2 set", 1, 2},
      {"alt.binaries.divx", "x yenc", 1, 2},
      {"alt.binaries.misc", "file yenc", 1, 0},
      {"alt.binaries.pictures", "YENC upper case", 0, 0},
      {"alt.test", "hello world", 0, 0},
      {"alt.test", "Clip.MpEg", 1, 2},
      {"alt.test", "name.codec", 1, 2},
      {"alt.test", "cut short.jp", 0, 0},
      {"alt.test", "name.cod and.mp", 0, 0},
      {"alt.test", "ends in a dot.", 0, 0},
      {"alt.test", "<1.2.3@x.example> then.wmv", 1, 2},
  };
  for (const row &r : rows) {
    // Starting at -1 proves that the type is written even when the function returns 0.
    int type = -1;
    EXPECT_EQ(r.result, fts_file_type(r.group, r.subject, &type)) << r.group << " " << r.subject;
    EXPECT_EQ(r.type, type) << r.group << " " << r.subject;
  }
}

// ---- The index in a temporary home ----

class Fts : public zn_item_test::StoreFixture {
 protected:
  // The index keeps its pending entries in process-wide state, so it is reset before and after
  // each test; otherwise words added by one test could turn up in the searches of the next.
  void SetUp() override {
    StoreFixture::SetUp();
    fts_reset();
    pics_ = make_group("alt.binaries.pictures");
    text_ = make_group("alt.test");
  }
  void TearDown() override {
    fts_reset();
    StoreFixture::TearDown();
  }
  std::string bucket_file(int b) const { return work(std::string("fts/fts_") + std::to_string(b) + ".dat"); }
  // Finds the file by word, with the same cut to 14 characters as bucket_of().
  std::string bucket_file(const std::string &word) const { return bucket_file(bucket_of(word)); }
  int pics_ = -1, text_ = -1;
};

TEST_F(Fts, OnlyTheLastPartOfABinaryIsIndexed) {
  struct row {
    const char *subject;
    int group;  // 0 pictures, 1 text
    int added;
  } rows[] = {
      {"holiday beach.jpg (1/3)", 0, 0},
      {"holiday beach.jpg (3/3)", 0, 1},
      {"holiday beach.jpg [2/2]", 0, 1},
      {"holiday beach.jpg", 1, 1},
      {"just talking", 1, 0},
      {"just talking yenc", 0, 1},
      {"re the and", 0, 0},  // nothing left after washing
      {"", 0, 0},
  };
  // The article number rises with every row, added or not, so row 2 is article 2. That is why the
  // search below expects 2 and 3 from the picture group and 4 from the text group, and not 1,
  // which was part 1 of 3.
  int number = 1;
  for (const row &r : rows) {
    int before = fts_pending();
    EXPECT_EQ(r.added, fts_add(r.group ? text_ : pics_, number++, r.subject, 1000)) << r.subject;
    // fts_add() answers 1 per article, but an article can leave several entries, one for each
    // distinct word, so only the growth is checked.
    EXPECT_EQ(r.added != 0, fts_pending() > before) << r.subject;
  }
  EXPECT_EQ(0, fts_add(pics_, 99, nullptr, 1000));

  std::vector<found> got = search({"beach"}, nullptr, FTS_MEDIA_PICTURE);
  std::sort(got.begin(), got.end());
  EXPECT_EQ((std::vector<found>{{pics_, 2, 1}, {pics_, 3, 1}, {text_, 4, 1}}), got);
  // With g_fts_all every group's subjects are indexed.
  reconfigure("\tg_fts_all true\n");
  // The same subject in the same group was refused with 0 in the table above.
  EXPECT_EQ(1, fts_add(text_, 50, "just talking", 1000));
}

TEST_F(Fts, EntriesCarryWordPositionMediaAndTime) {
  ASSERT_EQ(1, fts_add(pics_, 7, "Supercalifragilistic sunset sunset-glow.JPG (3/3)", 12345));
  ASSERT_GE(fts_flush_all(), 1);
  // Washed: supercalifragilistic sunset sunset_glow sunset glow; the repeat is not added again.
  std::map<std::string, fts_entry> got;
  int files = 0;
  // Two of these words could share a bucket file. Keying the entries by word keeps the count right
  // even if one file is read twice.
  for (const char *w : {"supercalifragi", "sunset", "sunset_glow", "glow"}) {
    std::vector<fts_entry> es = entries_of(read_file(bucket_file(w)));
    for (const fts_entry &e : es) got[word_of(e)] = e;
    files += !es.empty();
  }
  ASSERT_EQ(4u, got.size());
  EXPECT_EQ(0, memcmp(got["supercalifragi"].word, "supercalifragi", 14)) << "14 characters, not terminated";
  EXPECT_EQ(0, got["supercalifragi"].position);
  EXPECT_EQ(1, got["sunset"].position);
  EXPECT_EQ(2, got["sunset_glow"].position);
  // The five washed words have positions 0 to 4. The second sunset would be number 3 and is
  // skipped, but glow still gets 4 and not 3.
  EXPECT_EQ(4, got["glow"].position) << "the repeated word keeps its place in the count";
  for (auto &[w, e] : got) {
    EXPECT_EQ(FTS_MEDIA_PICTURE, e.media) << w;
    EXPECT_EQ(pics_, e.gid);
    EXPECT_EQ(7, e.number);
    EXPECT_EQ(12345, e.time);
    EXPECT_EQ(0u, e.reserved);
  }
  // A long word is found by its first 14 characters, whatever follows them.
  EXPECT_EQ((std::vector<found>{{pics_, 7, 1}}), search({"supercalifragilistic"}));
  EXPECT_EQ((std::vector<found>{{pics_, 7, 1}}), search({"supercalifragixxxx"}));
  // 13 letters do not match a stored word of 14: the cut word is compared as a whole, not as a
  // prefix.
  EXPECT_TRUE(search({"supercalifrag"}).empty());
}

TEST_F(Fts, SearchCountsWordsAndRanksByWholeLevels) {
  // Articles 1-3 match both words, 4-6 one of them; half of them wait in memory, half on file.
  for (int n = 1; n <= 3; n++) ASSERT_EQ(1, fts_add(pics_, n, "red car.jpg", 100 + n));
  ASSERT_EQ(1, fts_add(pics_, 4, "red bike.jpg", 104));
  // Articles 1 to 4 are now on file, while 5 and 6 are added afterwards and stay pending, so the
  // search has to join both places.
  ASSERT_GE(fts_flush_all(), 1);
  ASSERT_EQ(1, fts_add(pics_, 5, "blue car.jpg", 105));
  ASSERT_EQ(1, fts_add(pics_, 6, "green car.mp3", 106));
  std::vector<int> hits;
  std::vector<found> got = search({"red", "car"}, &hits);
  ASSERT_EQ(6u, got.size());
  // Hits count per word and not per article: red is in 1 to 4, car in 1, 2, 3, 5 and 6.
  EXPECT_EQ((std::vector<int>{4, 5}), hits);
  // Only the order of the levels is promised, two words before one; inside a level the articles
  // may come in any order, so each half is sorted before it is compared.
  std::vector<found> top(got.begin(), got.begin() + 3), rest(got.begin() + 3, got.end());
  std::sort(top.begin(), top.end());
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ((std::vector<found>{{pics_, 1, 2}, {pics_, 2, 2}, {pics_, 3, 2}}), top);
  EXPECT_EQ((std::vector<found>{{pics_, 4, 1}, {pics_, 5, 1}, {pics_, 6, 1}}), rest);
  // A media type narrows the matches.
  EXPECT_EQ((std::vector<found>{{pics_, 6, 1}}), search({"car"}, &hits, FTS_MEDIA_AUDIO));
  EXPECT_TRUE(search({"nothing"}, &hits).empty());
  EXPECT_EQ(0, hits[0]);
}

TEST_F(Fts, ResultsStopAt200ByWholeLevelsAndTheFirstWordAt15000) {
  std::vector<fts_entry> es;
  for (int n = 0; n < 150; n++) es.push_back(entry("alpha", text_, n));
  // Numbers 0 to 149 carry both words and rank at level 2. The other 100, 150 to 249, have beta
  // only and form level 1.
  for (int n = 0; n < 250; n++) es.push_back(entry("beta", text_, n));
  append_entries(work("fts"), es);
  // 150 at the top level, then the whole next level of 100 even though that passes 200.
  EXPECT_EQ(250u, search({"alpha", "beta"}).size());
  // 300 at one level: all of them.
  std::vector<fts_entry> wide;
  for (int n = 0; n < 300; n++) wide.push_back(entry("gamma", pics_, n));
  append_entries(work("fts"), wide);
  EXPECT_EQ(300u, search({"gamma"}).size());

  // 16,000 matches of the first word on file and two more in memory: the file scan stops right
  // after the 15,001st and the memory scan after its first.
  std::vector<fts_entry> many;
  for (int n = 0; n < 16000; n++) many.push_back(entry("delta", text_, n));
  append_entries(work("fts"), many);
  ASSERT_EQ(1, fts_add(pics_, 1, "delta.jpg", 1));
  ASSERT_EQ(1, fts_add(pics_, 2, "delta.jpg", 1));
  std::vector<int> hits;
  std::vector<found> got = search({"delta"}, &hits);
  // The limit is tested after a match has been taken, so each scan goes one past it: 15,001 from
  // the file and one of the two in memory.
  EXPECT_EQ(15002, hits[0]);
  EXPECT_EQ(15002u, got.size());
}

TEST_F(Fts, FlushAppendsNewestFirstAndCutsATornEnd) {
  ASSERT_EQ(1, fts_add(pics_, 1, "zebra.jpg", 1));
  ASSERT_EQ(1, fts_add(pics_, 2, "zebra.jpg", 2));
  // One entry per article, since jpg is a stop word and only zebra is left.
  EXPECT_EQ(2, fts_pending());
  ASSERT_EQ(1, fts_flush_all());
  EXPECT_EQ(0, fts_pending());
  // A crash in the middle of the next append left half an entry.
  std::string torn = read_file(bucket_file("zebra")) + std::string(13, 'z');
  ASSERT_TRUE(write_file(bucket_file("zebra"), torn));
  ASSERT_EQ(1, fts_add(pics_, 3, "zebra.jpg", 3));
  ASSERT_EQ(1, fts_flush_all());
  std::vector<fts_entry> es = entries_of(read_file(bucket_file("zebra")));
  ASSERT_EQ(3u * 32, read_file(bucket_file("zebra")).size());
  // Newest first holds only within one flush: 2 and 1 were written together, and 3 went behind
  // them with the later flush.
  EXPECT_EQ(2, es[0].number);
  EXPECT_EQ(1, es[1].number);
  EXPECT_EQ(3, es[2].number);
  EXPECT_EQ(3u, search({"zebra"}).size());

  // Leaves one entry pending beside those on file, so that clearing has to empty both.
  ASSERT_EQ(1, fts_add(pics_, 4, "zebra.jpg", 4));
  ASSERT_EQ(1, fts_clear_all());
  EXPECT_EQ(0, fts_pending());
  EXPECT_FALSE(file_exists(bucket_file("zebra")));
  EXPECT_TRUE(search({"zebra"}).empty());
}

TEST_F(Fts, TheCacheCarriesPendingEntriesOverARestart) {
  ASSERT_EQ(1, fts_add(pics_, 1, "cached words.jpg", 11));
  ASSERT_EQ(1, fts_add(pics_, 2, "cached more.jpg", 12));
  // Four entries: cached and words from the first article, cached and more from the second.
  int pending = fts_pending();
  ASSERT_EQ(1, fts_save_cache());
  EXPECT_EQ((size_t)pending * 32, read_file(work("ftscache.dat")).size());

  // A new run: nothing pending until the cache is taken back, which removes it.
  fts_reset();
  EXPECT_TRUE(search({"cached"}).empty());
  // A stop before the flush thread took the cache back keeps what it held.
  ASSERT_EQ(1, fts_add(pics_, 3, "cached late.jpg", 13));
  // With the old cache not yet loaded, saving must add to it and not replace it: 4 entries from
  // before and 2 new ones make 6 * 32 = 192 bytes.
  ASSERT_EQ(1, fts_save_cache());
  EXPECT_EQ((size_t)(pending + 2) * 32, read_file(work("ftscache.dat")).size());

  fts_reset();
  EXPECT_EQ(pending + 2, fts_load_cache());
  EXPECT_FALSE(file_exists(work("ftscache.dat")));
  EXPECT_EQ(0, fts_load_cache()) << "taken back once a run";
  std::vector<found> got = search({"cached"});
  std::sort(got.begin(), got.end());
  EXPECT_EQ((std::vector<found>{{pics_, 1, 1}, {pics_, 2, 1}, {pics_, 3, 1}}), got);
  EXPECT_FALSE(file_exists(work("ftscache.tmp")));
}

TEST_F(Fts, ExpireDropsArticlesOutsideTheirGroupsRange) {
  ASSERT_EQ(1, group_set_range(pics_, 10, 20));
  // Both ends of the range belong to it, so 10 and 20 stay while 9 and 21 go. The last entry names
  // a group that the test never created and goes too.
  std::vector<fts_entry> es{entry("moon", pics_, 9), entry("moon", pics_, 10), entry("moon", pics_, 20),
                            entry("moon", pics_, 21), entry("moon", 77777, 15)};
  append_entries(work("fts"), es);
  ASSERT_EQ(1, fts_expire());
  std::vector<found> got = search({"moon"});
  std::sort(got.begin(), got.end());
  EXPECT_EQ((std::vector<found>{{pics_, 10, 1}, {pics_, 20, 1}}), got);
  // No rewritten copy may be left beside the bucket file.
  EXPECT_FALSE(file_exists(bucket_file("moon") + "_new"));
}

TEST_F(Fts, ExpiryWhileTheFlushGoesOnLosesNothing) {
  // The range is wide enough for all the new articles and the padding, so expiry has no reason to
  // drop them and a missing one can only have been lost.
  ASSERT_EQ(1, group_set_range(pics_, 1, 1000000));
  // Old entries to expire, spread over many buckets.
  for (int n = 0; n < 2000; n++) ASSERT_EQ(1, fts_add(text_, n + 5000000, (std::string("old") + std::to_string(n) + ".jpg").c_str(), 1));
  fts_flush_all();
  // A long file in the bucket that takes the new entries, so that flushes land while it is read.
  std::string pad;
  // Tries pad0, pad1 and so on until one hashes to the bucket of steady. The padding then
  // lengthens that very file without adding matches for the words searched later.
  for (int i = 0; pad.empty(); i++)
    if (bucket_of(std::string("pad") + std::to_string(i)) == bucket_of("steady")) pad = std::string("pad") + std::to_string(i);
  std::vector<fts_entry> padding;
  for (int n = 1; n <= 200000; n++) padding.push_back(entry(pad, pics_, n));
  append_entries(work("fts"), padding);
  std::atomic<bool> stop{false};
  std::atomic<int> added{0};
  std::thread writer([&] {
    // Below the 15,000 matches a search collects of its first word.
    for (int n = 1; n < 12000 && (!stop.load() || n < 400); n++) {
      fts_add(pics_, n, "steady stream.jpg", n);
      // Numbers start at 1 without gaps, so the last number stored is also the count of articles
      // added.
      added.store(n);
      // A flush after every 20 articles makes many small appends, which gives them a chance to
      // meet a rewrite in progress.
      if (n % 20 == 0) fts_flush_all();
    }
    fts_flush_all();
  });
  for (int i = 0; i < 3; i++) EXPECT_EQ(1, fts_expire());
  stop.store(true);
  // After the join the writer's last flush is done and the count is final; only then can the
  // search be compared with it.
  writer.join();
  std::vector<int> hits;
  EXPECT_EQ((size_t)added.load(), search({"steady", "stream"}, &hits).size());
  EXPECT_EQ(added.load(), hits[0]) << "every entry flushed during the rewrite is still there";
  EXPECT_EQ(added.load(), hits[1]);
  EXPECT_EQ(0u, read_file(bucket_file("steady")).size() % 32);
  EXPECT_TRUE(search({"old0"}).empty());
  EXPECT_TRUE(search({"old1999"}).empty());
}

TEST_F(Fts, ThePipelineIndexesTheFirstGroupOfAStoredArticle) {
  zn_item_test::outcome o = zn_item_test::feed(
      "From: a@b.test\r\nNewsgroups: alt.binaries.pictures,alt.test\r\nSubject: Lighthouse night.jpg (2/2)\r\n"
      "Message-ID: <fts1@t>\r\n\r\nbody\r\n");
  ASSERT_EQ(0, o.failed) << o.error;
  std::vector<found> got = search({"lighthouse"});
  // The article is stored in two groups but gives one result, with the number it got in the first.
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(pics_, got[0].gid);
  EXPECT_EQ(o.groups.number[0], got[0].number);
  // Turned off, the pipeline adds nothing.
  reconfigure("\tg_fts_disable true\n");
  o = zn_item_test::feed("From: a@b.test\r\nNewsgroups: alt.binaries.pictures\r\nSubject: Lighthouse day.jpg\r\n"
                         "Message-ID: <fts2@t>\r\n\r\nbody\r\n");
  ASSERT_EQ(0, o.failed) << o.error;
  // Still one: the second article added nothing, while the entry made before the switch is found
  // as before.
  EXPECT_EQ(1u, search({"lighthouse"}).size());
}

// ---- The built server: the flush thread and the cache at the stop ----

class FtsServer : public ::testing::Test {
 protected:
  std::string file(const std::string &name) const { return home_.file(name); }
  // Starts the server and waits until its main loop runs.
  void start(zn_news_test::Server &s, const std::string &extra, const std::string &out) {
    std::string spool = "\tg_spool path=\"" + file("spool") + "\" mb=1000\n";
    ASSERT_TRUE(s.start({"-ini", zn_news_test::write_ini(home_, spool + extra), "-test"}, file(out)));
    // Waiting also ends when the server stops early, so a failed start is reported with its output
    // at once and not after 60 seconds.
    ASSERT_TRUE(wait_until([&] { return file_exists(file("listen.is")) || s.poll_end(); }, std::chrono::seconds(60)))
        << s.output();
    ASSERT_FALSE(s.ended) << s.output();
  }
  void stop(zn_news_test::Server &s) {
    // Creating this file asks the server to stop in the regular way, which is when it writes the
    // cache; the exit status must be 0.
    ASSERT_TRUE(write_file(file("zarvonews.exit"), ""));
    ASSERT_TRUE(s.wait_end());
    EXPECT_TRUE(s.exited_with(0)) << s.status << s.output();
  }
  // Entries on file and in the cache.
  long long stored() const {
    long long n = (long long)read_file(file("work/ftscache.dat")).size() / 32;
    for (int b = 0; b < FTS_BUCKETS; b++)
      n += (long long)read_file(file(std::string("work/fts/fts_") + std::to_string(b) + ".dat")).size() / 32;
    return n;
  }
  zn_test::TempDir home_{false};
};

TEST_F(FtsServer, TheThreadTakesTheCacheBackAndTheStopWritesItAgain) {
  // More than the flush thread lets wait: it writes buckets without sleeping until fewer wait.
  std::vector<fts_entry> es;
  // 1000 different words spread the entries over many buckets; word0 to word99 occur 21 times
  // each, the others 20 times.
  for (int n = 0; n < 20100; n++) es.push_back(entry(std::string("word") + std::to_string(n % 1000), 1, n));
  mkdir(file("work").c_str(), 0700);
  ASSERT_TRUE(write_file(file("work/ftscache.dat"), bytes_of(es)));

  zn_news_test::Server s;
  start(s, "", "run1.txt");
  // This wait must come first: as long as the cache file exists, stored() counts its 20,100
  // entries and the next wait would pass at once.
  ASSERT_TRUE(wait_until([&] { return !file_exists(file("work/ftscache.dat")); }, std::chrono::seconds(30)));
  // With 101 entries on file at most 20,100 - 101 = 19,999 are still waiting in memory.
  ASSERT_TRUE(wait_until([&] { return stored() >= 101; }, std::chrono::seconds(60)));
  stop(s);
  // An exact count, so an entry that was both flushed and saved in the cache would fail here just
  // as a lost one would.
  EXPECT_EQ(20100, stored()) << "every entry is on file or in the cache";
  std::string ss = read_file(file("startstop.log"));
  EXPECT_NE(std::string::npos, ss.find(" fts: write cache\n")) << ss;
  EXPECT_NE(std::string::npos, ss.find(" fts: write cache -- done\n")) << ss;

  // Turned off: the cache is neither taken back nor written over.
  std::string cache = read_file(file("work/ftscache.dat"));
  zn_news_test::Server off;
  // The second run uses the same home and so finds the cache of the first; it must be byte for
  // byte the same afterwards.
  start(off, "\tg_fts_disable true\n", "run2.txt");
  stop(off);
  EXPECT_EQ(cache, read_file(file("work/ftscache.dat")));
}

}  // namespace
