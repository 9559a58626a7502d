// Performance graphs: image size, frame, bars, the y scale with its prefixes, time marks and
// labels, checked by decoding the PNG with libgd.
#include <gd.h>
#include <gdfonts.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

#include "runtime/dmalloc.h"
#include "runtime/emsg.h"
#include "runtime/mlog.h"
#include "runtime/mlog_graph.h"
#include "runtime/mutex.h"
#include "tests/support/zn_test.h"

using zn_test::file_exists;
using zn_test::write_file;

namespace {

const int k_midnight = 86400 * 20000;  // a midnight (UTC)

time_t g_graph_now = k_midnight;
time_t fake_graph_now(void) { return g_graph_now; }

// A store file whose scales all hold the one value.
std::string flat_store(int value) {
  const int newest[5] = {k_midnight, k_midnight - 6000, k_midnight - 171000, k_midnight - 1159200, k_midnight - 5184000};
  std::string text;
  for (int k = 0; k < PERFLOG_SCALES; k++) {
    text += std::string("# ") + perflog_scales[k].name + " samples\n";
    for (int n = 0; n < perflog_scales[k].size - 1; n++)
      text += std::to_string(newest[k] - n * perflog_scales[k].step) + " " + std::to_string(value) + " " +
              std::to_string(value) + "\n";
  }
  return text;
}

struct Colour {
  int r, g, b;
  bool operator==(const Colour &o) const { return r == o.r && g == o.g && b == o.b; }
};

std::ostream &operator<<(std::ostream &os, const Colour &c) {
  return os << "(" << c.r << "," << c.g << "," << c.b << ")";
}

class GraphTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mutex_init();
    emsg_set_level("info");
    ASSERT_EQ(emsg_set_log_path(dir.file("news.log").c_str()), 1);
    setenv("TZ", "UTC", 1);
    tzset();
    perflog_set_now_fn(fake_graph_now);
    perflog_set_scale(PERFLOG_HOUR);
    opt.columns = 500;
    opt.rows = 100;
    opt.show_peaks = 1;
    opt.flags = 832;
    opt.xscale = 1.0;
    opt.yscale = 1.0;
    opt.title = nullptr;
    opt.ylabel = "";
    opt.fixed_top = 0;
  }
  void TearDown() override {
    if (im) gdImageDestroy(im);
    for (perflog *p : stores) DFREE(p);
    perflog_set_now_fn(nullptr);
    emsg_set_log_path("");
    emsg_close_all();
  }
  perflog *store(const std::string &text) {
    std::string name = std::to_string(stores.size());
    name.append(".log");
    if (!text.empty()) {
      EXPECT_TRUE(write_file(dir.file(name), text));
    }
    perflog *log = nullptr;
    EXPECT_EQ(perflog_load(&log, dir.file(name).c_str(), 0, PERFLOG_MODE_LEVEL), 1);
    stores.push_back(log);
    return log;
  }
  // Draws and decodes the graph.
  void draw(perflog *log, int scale, int end = k_midnight) {
    if (im) gdImageDestroy(im);
    im = nullptr;
    std::string path = dir.file("g.png");
    ASSERT_EQ(perflog_graph_plain(path.c_str(), &opt, log, scale, end, 1, 1), 1);
    FILE *f = fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    im = gdImageCreateFromPng(f);
    fclose(f);
    ASSERT_NE(im, nullptr);
  }
  Colour at(int x, int y) {
    int c = gdImageGetPixel(im, x, y);
    return {gdImageRed(im, c), gdImageGreen(im, c), gdImageBlue(im, c)};
  }
  // True when text in the small font sits at (x, y): its ink pixels are black in the graph.
  bool text_at(const std::string &text, int x, int y) {
    gdFontPtr font = gdFontGetSmall();
    gdImagePtr probe = gdImageCreate((int)text.size() * font->w, font->h);
    int white = gdImageColorAllocate(probe, 255, 255, 255);
    int ink = gdImageColorAllocate(probe, 0, 0, 0);
    (void)white;
    gdImageString(probe, font, 0, 0, (unsigned char *)const_cast<char *>(text.c_str()), ink);
    bool same = true;
    int inked = 0;
    for (int px = 0; px < gdImageSX(probe); px++)
      for (int py = 0; py < gdImageSY(probe); py++) {
        bool want = gdImageGetPixel(probe, px, py) == ink;
        bool black = at(x + px, y + py) == Colour{0, 0, 0};
        if (want) inked++;
        if (want != black) same = false;
      }
    gdImageDestroy(probe);
    return same && inked > 0;
  }
  zn_test::TempDir dir;
  std::vector<perflog *> stores;
  graph_options opt{};
  gdImagePtr im = nullptr;
};

const Colour k_background{245, 245, 245}, k_light{194, 194, 194}, k_dark{100, 100, 100}, k_bar{0, 204, 0},
    k_peak{0, 102, 0}, k_red{255, 0, 0}, k_black{0, 0, 0};

TEST_F(GraphTest, SizeFrameAndBars) {
  perflog *log = store(flat_store(10));
  draw(log, PERFLOG_HOUR);
  EXPECT_EQ(gdImageSX(im), 600);
  EXPECT_EQ(gdImageSY(im), 135);
  EXPECT_EQ(at(0, 0), k_light);
  EXPECT_EQ(at(1, 60), k_light);
  EXPECT_EQ(at(599, 60), k_dark);
  EXPECT_EQ(at(300, 134), k_dark);
  EXPECT_EQ(at(40, 120), k_background);
  // Automatic top 12 (10 * 1.2), so a value of 10 stands 83 rows tall; reversed axis, so
  // bucket 100 is at x = 81 + 500 - 100.
  int base = 114;
  EXPECT_EQ(at(481, base - 50), k_bar);
  EXPECT_EQ(at(481, base - 82), k_bar);
  EXPECT_EQ(at(481, base - 84), k_background);
  // Labels of the y axis: steps of 3.
  EXPECT_TRUE(text_at("  12.0 ", 23, base - 100 - 6));
  EXPECT_TRUE(text_at("   3.0 ", 23, base - 25 - 6));
  // The plot frame is black.
  EXPECT_EQ(at(81, 70), k_black);
}

TEST_F(GraphTest, PeaksRiseAboveTheBars) {
  // WEEK points carry their peak: value 10, max 20.
  perflog *log = store(flat_store(10));
  for (int i = log->rings[PERFLOG_WEEK].first; i <= log->rings[PERFLOG_WEEK].last; i++)
    log->points[i].max = 20;
  opt.flags = 64;  // bars only, first bucket on the left
  draw(log, PERFLOG_WEEK, k_midnight - 200 * 1800);
  // Top 24: the bar reaches 41 rows (10 / 24 * 100), the peak 83.
  int base = 114, x = 81 + 3;
  EXPECT_EQ(at(x, base - 30), k_bar);
  EXPECT_EQ(at(x, base - 60), k_peak);
  EXPECT_EQ(at(x, base - 90), k_background);
  EXPECT_TRUE(text_at("  24.0 ", 23, base - 100 - 6));
}

TEST_F(GraphTest, EmptyStoreReadsZeroToFour) {
  g_graph_now = k_midnight;
  perflog *log = store("");
  draw(log, PERFLOG_HOUR);
  int base = 114;
  EXPECT_TRUE(text_at("   0.0 ", 23, base - 6));
  EXPECT_TRUE(text_at("   4.0 ", 23, base - 100 - 6));
  EXPECT_EQ(at(481, base - 1), k_background);  // no bar
}

TEST_F(GraphTest, ScaleStepsAndPrefixes) {
  struct Case {
    int value;
    int fixed_top;
    const char *top_label;
    const char *step_label;
  } cases[] = {
      {499, 0, " 600.0 ", " 150.0 "},     // top 598 stays; M = 150
      {300, 0, " 360.0 ", "  90.0 "},     // top 360 is below 500: 4 * 90
      {10, 5000000, "   5.0 M", "   1.2 M"},  // 1.25 M steps, one decimal shown
      {10, 8000, "   8.0 k", "   2.0 k"},
  };
  for (const Case &c : cases) {
    perflog *log = store(flat_store(c.value));
    opt.fixed_top = c.fixed_top;
    draw(log, PERFLOG_HOUR);
    int base = 114;
    EXPECT_TRUE(text_at(c.top_label, 23, base - 100 - 6)) << c.value << " " << c.fixed_top;
    EXPECT_TRUE(text_at(c.step_label, 23, base - 25 - 6)) << c.value << " " << c.fixed_top;
  }
  // With top 598 a value of 499 stands 83 rows tall.
  perflog *log = store(flat_store(499));
  opt.fixed_top = 0;
  draw(log, PERFLOG_HOUR);
  EXPECT_EQ(at(481, 114 - 82), k_bar);
  EXPECT_EQ(at(481, 114 - 84), k_background);
}

TEST_F(GraphTest, DayGraphMarksMidnightAndLabelsEvenHours) {
  perflog *log = store(flat_store(10));
  opt.flags = 64 | 256;  // bars and stamp, bucket 0 on the left
  draw(log, PERFLOG_DAY);
  int base = 114;
  // Column o is k_midnight - 300 o: 288 is the midnight a day before, 264 two o'clock, 276 one o'clock.
  EXPECT_EQ(at(81 + 288, 50), k_red);
  EXPECT_EQ(at(81 + 264, base + 2), k_black);  // the foot of a tick
  EXPECT_TRUE(text_at("2", 81 + 264 - 3, base + 4));
  EXPECT_TRUE(text_at("22", 81 + 24 - 6, base + 4));
  for (int x = 81 + 276 - 6; x < 81 + 276 + 6; x++)
    for (int y = base + 4; y < base + 17; y++) EXPECT_NE(at(x, y), k_black) << x << "," << y;
  // The time stamp of the end time, right-aligned at the top.
  time_t t = k_midnight;
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[40];
  strftime(buf, sizeof buf, "%b %d %Y %H:%M", &tm);
  std::string stamp = buf;
  EXPECT_TRUE(text_at(stamp, 581 - (int)stamp.size() * 6, 1));
}

TEST_F(GraphTest, HourGraphTicksEveryFiveMinutes) {
  perflog *log = store(flat_store(10));
  opt.flags = 64;
  draw(log, PERFLOG_HOUR);
  // t0 = k_midnight - 10; column o is k_midnight - 10 - 10 o: o = 29 is 23:55:00, o = 359 is 23:00:00 (red).
  int base = 114;
  EXPECT_EQ(at(81 + 29, base + 2), k_black);
  EXPECT_EQ(at(81 + 28, base + 2), k_background);
  EXPECT_EQ(at(81 + 359, 50), k_red);
  // 23:45:10 (o = 88) carries the label.
  EXPECT_TRUE(text_at("23:45", 81 + 88 - 15, base + 4));
}

TEST_F(GraphTest, FlagsNoFrameTransparentAndUnitLabel) {
  perflog *log = store(flat_store(10));
  opt.flags = 64 | 16 | 4;
  opt.title = "Articles";
  draw(log, PERFLOG_HOUR);
  EXPECT_EQ(at(0, 0), k_background);
  EXPECT_EQ(gdImageGetTransparent(im), gdImageGetPixel(im, 0, 0));
  EXPECT_TRUE(text_at("Articles", 81, 1));
  // Default unit label "Bytes/s/s" written upwards at x = 8.
  int black = 0;
  for (int x = 8; x < 8 + 13; x++)
    for (int y = 0; y < 135; y++) black += at(x, y) == k_black ? 1 : 0;
  EXPECT_GT(black, 20);
}

TEST_F(GraphTest, UnopenablePathWritesNothingAndStillSucceeds) {
  perflog *log = store(flat_store(10));
  std::string path = dir.file("missing/g.png");
  EXPECT_EQ(perflog_graph_plain(path.c_str(), &opt, log, PERFLOG_HOUR, k_midnight, 1, 1), 1);
  EXPECT_FALSE(file_exists(path));
}

TEST_F(GraphTest, UnitsTable) {
  EXPECT_STREQ(perflog_units[0].name, "filler");
  EXPECT_EQ(perflog_units[3].seconds, 3600);
  EXPECT_STREQ(perflog_units[6].name, "month");
  EXPECT_EQ(perflog_units[7].name, nullptr);
  EXPECT_EQ(perflog_units[7].seconds, 0);
}

TEST_F(GraphTest, DisplayUnitsScaleTheValues) {
  // Values per second shown per minute: 10 becomes 600, top 720.
  perflog *log = store(flat_store(10));
  std::string path = dir.file("u.png");
  ASSERT_EQ(perflog_graph_ex(path.c_str(), &opt, log, PERFLOG_HOUR, k_midnight, 1, 2, 1.0), 1);
  FILE *f = fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  im = gdImageCreateFromPng(f);
  fclose(f);
  ASSERT_NE(im, nullptr);
  EXPECT_TRUE(text_at(" 720.0 ", 23, 114 - 100 - 6));
  // A factor of 2 doubles it again.
  gdImageDestroy(im);
  ASSERT_EQ(perflog_graph_ex(path.c_str(), &opt, log, PERFLOG_HOUR, k_midnight, 1, 2, 2.0), 1);
  f = fopen(path.c_str(), "rb");
  im = gdImageCreateFromPng(f);
  fclose(f);
  EXPECT_TRUE(text_at("1440.0 ", 23, 114 - 100 - 6));
}

}  // namespace
