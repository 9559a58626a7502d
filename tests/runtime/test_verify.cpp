// Verification codes: ids and codes, one check per code, expiry, the size bound, and both
// picture styles (a font sheet made here, and the built-in font without one).
#include <gd.h>
#include <gdfontg.h>
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/dmalloc.h"
#include "runtime/emsg.h"
#include "runtime/lib_hash.h"
#include "runtime/mutex.h"
#include "runtime/verify.h"
#include "tests/support/zn_death.h"
#include "tests/support/zn_test.h"

using zn_test::read_file;

namespace {

// This clock is handed to the store through verify_set_now_fn, so tests move time by changing
// g_now instead of sleeping. It outlives each test, which is why SetUp puts it back to the same
// start.
time_t g_now = 1700000000;
time_t fake_now(void) { return g_now; }

// Builds an entry with a chosen id and code, stamped with the fake time so that tests decide its
// age. No test frees an entry once it has gone to verify_add.
verify_entry *make_entry(const std::string &id, const std::string &code) {
  verify_entry *e = (verify_entry *)DCALLOC(1, sizeof(verify_entry));
  e->created = (int)g_now;
  e->id = DSTRDUP(id.c_str());
  e->code = DSTRDUP(code.c_str());
  return e;
}

// Reads a code without using it up. The return value is dropped, so this relies on verify_code
// filling the buffer with NONE when the id is not found.
std::string code_of(const std::string &id) {
  char buf[1000];
  verify_code(id.c_str(), buf);
  return buf;
}

// A font sheet of two rows: each digit 9 columns wide, marked on the first line of its row.
void write_font_sheet(const std::string &path) {
  gdImagePtr im = gdImageCreateTrueColor(121, 2 * 45 + 1);
  // With blending on, a fully transparent fill would leave the black background as it was.
  // Blending off makes the fill replace the pixels, and gdImageSaveAlpha keeps the alpha channel
  // in the written PNG.
  gdImageAlphaBlending(im, 0);
  gdImageSaveAlpha(im, 1);
  gdImageFilledRectangle(im, 0, 0, 120, 90, gdTrueColorAlpha(0, 0, 0, gdAlphaTransparent));
  int ink = gdTrueColorAlpha(0, 0, 0, gdAlphaOpaque);
  for (int row = 0; row < 2; row++)
    for (int d = 0; d < 10; d++) {
      // Digits start every 12 columns: digit 3 covers columns 37 to 45, leaving 46 to 48 clear
      // before digit 4 starts at 49.
      int x0 = d * 12 + 1;
      gdImageLine(im, x0, row * 45, x0 + 8, row * 45, ink);
      gdImageChar(im, gdFontGetGiant(), x0, row * 45 + 15, '0' + d, ink);
      // A solid block of 5 by 21 pixels gives each digit plenty of ink however thin its glyph is,
      // which the dark pixel count in the new style test depends on.
      gdImageFilledRectangle(im, x0 + 2, row * 45 + 10, x0 + 6, row * 45 + 30, ink);
    }
  FILE *f = fopen(path.c_str(), "wb");
  // ASSERT_NE needs a function returning void, and a failure ends only this helper, not the test
  // that called it.
  ASSERT_NE(f, nullptr);
  gdImagePng(im, f);
  fclose(f);
  gdImageDestroy(im);
}

// Gives null for data that is not a readable PNG, so callers assert on the result first. They also
// destroy the image.
gdImagePtr decode(void *png, int size) { return gdImageCreateFromPngPtr(size, png); }

class VerifyTest : public ::testing::Test {
 protected:
  // The entry table and the settings belong to the process, not to the fixture, so they are reset
  // here as well as in TearDown. The mutexes are made before the store is used.
  void SetUp() override {
    mutex_init();
    emsg_set_level("info");
    ASSERT_EQ(emsg_set_log_path(dir.file("news.log").c_str()), 1);
    g_now = 1700000000;
    verify_set_now_fn(fake_now);
    ASSERT_EQ(verify_init(), 1);
    verify_clear();
    verify_settings(0, 0);
  }
  // Runs before the dir member is destroyed, so the log is let go while its directory still
  // exists.
  void TearDown() override {
    verify_clear();
    verify_set_now_fn(nullptr);
    verify_settings(0, 0);
    emsg_set_log_path("");
    emsg_close_all();
  }
  std::string log_text() {
    emsg_flush_all();
    return read_file(dir.file("news.log"));
  }
  zn_test::TempDir dir;
};

TEST_F(VerifyTest, NewEntriesHaveRandomIdsAndCodes) {
  // A code is five digits without a leading zero, so it lies between 10000 and 99999.
  std::regex id_form("^[a-z]{2}[0-9]{6}-[a-z]{2}[0-9]{6}$"), code_form("^[1-9][0-9]{4}$");
  std::set<std::string> ids;
  for (int i = 0; i < 200; i++) {
    verify_entry *e = verify_new();
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(std::regex_match(e->id, id_form)) << e->id;
    EXPECT_TRUE(std::regex_match(e->code, code_form)) << e->code;
    EXPECT_EQ(e->created, (int)g_now);
    ids.insert(e->id);
    ASSERT_EQ(verify_add(e), 1);
  }
  EXPECT_EQ(ids.size(), 200u);
}

TEST_F(VerifyTest, ACodeIsAcceptedOnceThenRefused) {
  verify_entry *e = verify_new();
  ASSERT_NE(e, nullptr);
  // The strings are copied before verify_add takes the entry; from then on the test works only
  // with the copies.
  std::string id = e->id, code = e->code;
  verify_add(e);
  // The picture request reads the code and leaves it in place.
  EXPECT_EQ(code_of(id), code);
  EXPECT_EQ(code_of(id), code);
  EXPECT_EQ(verify_check(id.c_str(), code.c_str()), 1);
  EXPECT_EQ(verify_check(id.c_str(), code.c_str()), 0);
  char buf[1000];
  // Called directly because code_of hides the return value: a used code gives 0 as well as the
  // text NONE.
  EXPECT_EQ(verify_code(id.c_str(), buf), 0);
  EXPECT_STREQ(buf, "NONE");
}

TEST_F(VerifyTest, AWrongAnswerUsesTheCodeUp) {
  verify_add(make_entry("ab123456-cd654321", "12345"));
  EXPECT_EQ(verify_check("ab123456-cd654321", "12346"), 0);
  // The right answer comes too late here, because the wrong one before it already removed the
  // entry.
  EXPECT_EQ(verify_check("ab123456-cd654321", "12345"), 0);
  verify_add(make_entry("ab123456-cd654322", "12345"));
  // A correct prefix is not enough; the whole code has to match.
  EXPECT_EQ(verify_check("ab123456-cd654322", "1234"), 0);
  verify_add(make_entry("ab123456-cd654323", "12345"));
  // A null answer counts as a try: it is refused and the entry is gone afterwards.
  EXPECT_EQ(verify_check("ab123456-cd654323", nullptr), 0);
  EXPECT_EQ(code_of("ab123456-cd654323"), "NONE");
}

TEST_F(VerifyTest, UnknownIdsGiveNone) {
  char buf[1000];
  EXPECT_EQ(verify_code("zz000000-zz000000", buf), 0);
  EXPECT_STREQ(buf, "NONE");
  EXPECT_EQ(verify_code(nullptr, buf), 0);
  EXPECT_EQ(verify_check("zz000000-zz000000", "12345"), 0);
  // Lookups are case-sensitive.
  verify_add(make_entry("ab000001-cd000001", "54321"));
  EXPECT_EQ(code_of("AB000001-CD000001"), "NONE");
}

TEST_F(VerifyTest, IdsSharingABucketAreBothFound) {
  std::string first = "aa000000-aa000000";
  int bucket = lib_hash_str(first.c_str(), VERIFY_BUCKETS);
  std::string second;
  // Searches for a second id that hashes to the same bucket, so the test does not depend on a
  // hand-picked collision. It presumes the table uses the same hash and bucket count. The
  // assertion after the loop stops the test if no such id turns up.
  for (int i = 1; i < 100000 && second.empty(); i++) {
    char id[40];
    snprintf(id, sizeof id, "aa%06d-aa000000", i);
    if (lib_hash_str(id, VERIFY_BUCKETS) == bucket) second = id;
  }
  ASSERT_FALSE(second.empty());
  verify_add(make_entry(first, "11111"));
  verify_add(make_entry(second, "22222"));
  EXPECT_EQ(code_of(first), "11111");
  EXPECT_EQ(code_of(second), "22222");
  EXPECT_EQ(verify_check(first.c_str(), "11111"), 1);
  // Taking out one entry must leave the rest of its bucket's chain reachable.
  EXPECT_EQ(code_of(second), "22222");
}

TEST_F(VerifyTest, CodesExpireAfterAnHour) {
  verify_add(make_entry("ab000001-cd000001", "11111"));
  g_now += 1800;
  verify_add(make_entry("ab000002-cd000002", "22222"));
  g_now += 1800;  // the first is exactly an hour old: still good
  EXPECT_EQ(code_of("ab000001-cd000001"), "11111");
  g_now += 1;
  EXPECT_EQ(code_of("ab000001-cd000001"), "NONE");
  EXPECT_EQ(code_of("ab000002-cd000002"), "22222");
  // The second entry was added at 1800 seconds and the clock is now at 5401, so it is 3601 seconds
  // old. The right code is refused purely because of its age.
  g_now += 1800;
  EXPECT_EQ(verify_check("ab000002-cd000002", "22222"), 0);
}

TEST_F(VerifyTest, PurgeAndClear) {
  verify_add(make_entry("ab000001-cd000001", "11111"));
  g_now += 3000;
  verify_add(make_entry("ab000002-cd000002", "22222"));
  // The ages are now 4000 and 1000 seconds, so only the first entry is past the hour.
  g_now += 1000;
  EXPECT_EQ(verify_purge(), 1);
  g_now -= 1000;  // the purge removed the old one for good
  // With the clock set back, the first entry would be 3000 seconds old and valid again. NONE
  // therefore shows that it was deleted, not just skipped as expired.
  EXPECT_EQ(code_of("ab000001-cd000001"), "NONE");
  EXPECT_EQ(code_of("ab000002-cd000002"), "22222");
  EXPECT_EQ(verify_clear(), 1);
  EXPECT_EQ(code_of("ab000002-cd000002"), "NONE");
}

TEST_F(VerifyTest, TheTableStopsGrowingAtItsBound) {
  const int extra = 5;
  char id[40];
  // The counter is spread over both halves of the id, so each id is different. All entries share
  // one creation time, so which ones are dropped cannot follow from their age: the five added
  // first, 0 to 4, must go.
  for (int i = 0; i < VERIFY_MAX_ENTRIES + extra; i++) {
    snprintf(id, sizeof id, "ab%06d-cd%06d", i % 1000000, i / 1000000);
    verify_add(make_entry(id, "12345"));
  }
  for (int i = 0; i < extra; i++) {
    snprintf(id, sizeof id, "ab%06d-cd%06d", i, 0);
    EXPECT_EQ(code_of(id), "NONE") << id;
  }
  snprintf(id, sizeof id, "ab%06d-cd%06d", extra, 0);
  EXPECT_EQ(code_of(id), "12345");
  // Checks the newest entry; the one above is the oldest survivor. The fixed 0 in the second half
  // is right only while VERIFY_MAX_ENTRIES + extra is at most 1000000.
  snprintf(id, sizeof id, "ab%06d-cd%06d", VERIFY_MAX_ENTRIES + extra - 1, 0);
  EXPECT_EQ(code_of(id), "12345");
}

// Each thread checks only ids it added itself, so all 4 * 200 = 800 checks must succeed whatever
// the interleaving. The counter is atomic because the threads share it, and they are joined before
// it is read.
TEST_F(VerifyTest, ConcurrentAddsAndChecks) {
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; i++) {
        verify_entry *e = verify_new();
        std::string id = e->id, code = e->code;
        verify_add(e);
        if (verify_check(id.c_str(), code.c_str())) accepted++;
      }
    });
  for (auto &t : threads) t.join();
  EXPECT_EQ(accepted.load(), 800);
}

TEST_F(VerifyTest, WithoutAFontSheetTheOldStyleIsDrawn) {
  void *png = nullptr;
  int size = 0;
  // The second round shows that a failed font sheet load is tried and reported again, not
  // remembered.
  for (int round = 0; round < 2; round++) {
    ASSERT_EQ(verify_image("123456789", &png, &size), 1);
    ASSERT_NE(png, nullptr);
    gdImagePtr im = decode(png, size);
    ASSERT_NE(im, nullptr);
    EXPECT_EQ(gdImageSX(im), 64);
    EXPECT_EQ(gdImageSY(im), 28);
    EXPECT_FALSE(gdImageTrueColor(im));
    // Palette index 0 is both the background colour and the transparent one.
    EXPECT_EQ(gdImageGetTransparent(im), 0);
    EXPECT_EQ(gdImageRed(im, 0), 245);
    EXPECT_TRUE(gdImageGetInterlaced(im));
    // Dark text pixels in the digit band.
    int dark = 0;
    for (int x = 0; x < 64; x++)
      for (int y = 9; y < 24; y++) {
        // In a palette image the pixel value is an index, so each channel has to be looked up
        // through the image.
        int c = gdImageGetPixel(im, x, y);
        if (gdImageRed(im, c) <= 135 && gdImageGreen(im, c) <= 135 && gdImageBlue(im, c) <= 135) dark++;
      }
    EXPECT_GT(dark, 20);
    gdImageDestroy(im);
    verify_free_png(png);
  }
  // The error lines are written for every request.
  std::string log = log_text();
  size_t first = log.find("verify: cannot open image files (verify_fonts.png)");
  ASSERT_NE(first, std::string::npos);
  // Searching on from just past the first match proves a second message, one for each round.
  EXPECT_NE(log.find("verify: cannot open image files (verify_fonts.png)", first + 1), std::string::npos);
  EXPECT_NE(log.find("new verify function failed, trying old style verification image instead"), std::string::npos);
  EXPECT_NE(log.find("generating old style verification image"), std::string::npos);
}

TEST_F(VerifyTest, ForcedOldStyleSkipsTheFontSheet) {
  verify_settings(1, 0);
  void *png = nullptr;
  int size = 0;
  ASSERT_EQ(verify_image("12345", &png, &size), 1);
  gdImagePtr im = decode(png, size);
  ASSERT_NE(im, nullptr);
  EXPECT_EQ(gdImageSX(im), 64);
  gdImageDestroy(im);
  verify_free_png(png);
  // This is the start of the message the new style test expects, so its absence shows that the new
  // style was not tried.
  EXPECT_EQ(log_text().find("generating new style"), std::string::npos);
}

// The font sheet stays loaded for the process, so the new style has a test of its own that runs
// last in this file's order.
TEST_F(VerifyTest, ZNewStyleFromTheFontSheet) {
  write_font_sheet(dir.file("verify_fonts.png"));
  for (int overlap = 0; overlap < 2; overlap++) {
    verify_settings(0, overlap);
    // A plain code, one with a character that is not a digit, and a long one must all give a
    // picture of the same size.
    for (const char *code : {"12345", "9x7", "123456789012"}) {
      void *png = nullptr;
      int size = 0;
      ASSERT_EQ(verify_image(code, &png, &size), 1);
      gdImagePtr im = decode(png, size);
      ASSERT_NE(im, nullptr);
      EXPECT_EQ(gdImageSX(im), 120);
      EXPECT_EQ(gdImageSY(im), 60);
      EXPECT_TRUE(gdImageTrueColor(im));
      int ink = 0, white = 0;
      for (int x = 0; x < 120; x++)
        for (int y = 0; y < 60; y++) {
          int c = gdImageGetTrueColorPixel(im, x, y);
          int r = gdTrueColorGetRed(c), g = gdTrueColorGetGreen(c), b = gdTrueColorGetBlue(c);
          if (r == 255 && g == 255 && b == 255) white++;
          if (r <= 135 && g <= 135 && b <= 135) ink++;
        }
      // Out of 120 * 60 = 7200 pixels; shades between the two limits count as neither ink nor
      // white.
      EXPECT_GT(ink, 50) << code;
      EXPECT_GT(white, 1000) << code;
      gdImageDestroy(im);
      verify_free_png(png);
    }
  }
  std::string log = log_text();
  EXPECT_NE(log.find("generating new style verification image"), std::string::npos);
  EXPECT_EQ(log.find("cannot open image files"), std::string::npos);
}

// A plain TEST, because the fixture's SetUp would call mutex_init. The threadsafe style runs the
// test program again for the child, so nothing that earlier tests set up is carried over.
TEST(VerifyDeath, UseBeforeInitStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  zn_test::DeathDir dir;
  EXPECT_DEATH(
      {
        // A fresh process: the table mutex was never made.
        verify_add(make_entry("ab000001-cd000001", "11111"));
      },
      "");
}

}  // namespace
