// Performance value store: interpolation onto the grid, ring summaries cascading up to YEAR,
// the base-scale switch, the file format (save, load, corrupt files) and graph buckets. The
// stores run on a simulated clock.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "runtime/dmalloc.h"
#include "runtime/emsg.h"
#include "runtime/mlog.h"
#include "runtime/mutex.h"
#include "tests/support/zn_test.h"

using zn_test::file_exists;
using zn_test::read_file;
using zn_test::write_file;

namespace {

// A day boundary, so every grid of the five scales lines up with it.
const int T = 86400 * 20000;

time_t g_now = T;
time_t fake_now(void) { return g_now; }

struct Section {
  int newest;  // time of the newest point
  int count;
  int value;
  int max;
};

// A store file with count points per scale, newest first, each scale older than the one before.
std::string store_text(const std::vector<Section> &sections, int first_scale = PERFLOG_HOUR) {
  std::string text;
  for (size_t i = 0; i < sections.size(); i++) {
    int k = first_scale + (int)i;
    text += std::string("# ") + perflog_scales[k].name + " samples\n";
    const Section &s = sections[i];
    for (int n = 0; n < s.count; n++)
      text += std::to_string(s.newest - n * perflog_scales[k].step) + " " + std::to_string(s.value) + " " +
              std::to_string(s.max) + "\n";
  }
  return text;
}

// Every ring one point short of full; the cascade below is worked out by hand from these times.
std::vector<Section> full_rings() {
  return {
      {T, 599, 10, 0},
      {T - 6000, 549, 20, 25},
      {T - 171000, 549, 30, 35},
      {T - 1159200, 549, 40, 45},
      {T - 5184000, 549, 50, 55},
  };
}

int used(const perflog *log, int k) {
  const perflog_ring &r = log->rings[k];
  int n = r.last - r.first + 1;
  return (((r.oldest - r.recent) % n) + n) % n + 1;
}
const perflog_point &newest(const perflog *log, int k) { return log->points[log->rings[k].recent]; }
const perflog_point &oldest(const perflog *log, int k) { return log->points[log->rings[k].oldest]; }

// Points of ring k from newest to oldest.
std::vector<perflog_point> ring_points(const perflog *log, int k) {
  std::vector<perflog_point> out;
  const perflog_ring &r = log->rings[k];
  int pos = r.recent;
  for (int i = 0; i < used(log, k); i++) {
    out.push_back(log->points[pos]);
    pos = pos == r.last ? r.first : pos + 1;
  }
  return out;
}

class PerflogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mutex_init();
    emsg_set_level("info");
    ASSERT_EQ(emsg_set_log_path(dir.file("news.log").c_str()), 1);
    g_now = T;
    perflog_set_now_fn(fake_now);
    perflog_set_scale(PERFLOG_HOUR);
  }
  void TearDown() override {
    for (perflog *p : stores) DFREE(p);
    perflog_set_now_fn(nullptr);
    perflog_set_scale(PERFLOG_HOUR);
    emsg_set_log_path("");
    emsg_close_all();
  }
  perflog *load(const std::string &name, int mode = PERFLOG_MODE_LEVEL, int pattern = 0) {
    perflog *log = nullptr;
    EXPECT_EQ(perflog_load(&log, dir.file(name).c_str(), pattern, mode), 1);
    if (log) stores.push_back(log);
    return log;
  }
  std::string log_text() {
    emsg_flush_all();
    return read_file(dir.file("news.log"));
  }
  zn_test::TempDir dir;
  std::vector<perflog *> stores;
};

TEST_F(PerflogTest, BlankStoreFillsEveryScaleWithoutGaps) {
  g_now = T + 7;
  perflog *log = load("none.log");
  ASSERT_NE(log, nullptr);
  EXPECT_NE(log_text().find("perflog: no log file initialising blank log"), std::string::npos);
  EXPECT_EQ(log->base_scale, PERFLOG_HOUR);
  EXPECT_EQ(newest(log, PERFLOG_HOUR).time, T);
  // HOUR reaches down to just above a DAY grid line; each coarser ring carries on one step below.
  EXPECT_EQ(oldest(log, PERFLOG_HOUR).time, T - 5700 + 10);
  for (int k = PERFLOG_HOUR; k < PERFLOG_YEAR; k++) {
    EXPECT_EQ(newest(log, k + 1).time, oldest(log, k).time - perflog_scales[k].step) << k;
    EXPECT_LT(used(log, k), perflog_scales[k].size) << k;
  }
  EXPECT_EQ(used(log, PERFLOG_YEAR), 540);
  EXPECT_EQ(newest(log, PERFLOG_YEAR).value, 0);
}

TEST_F(PerflogTest, BlankStoreTestPatterns) {
  perflog *steady = load("a.log", PERFLOG_MODE_LEVEL, PERFLOG_PATTERN_FILL | PERFLOG_PATTERN_STEADY);
  EXPECT_EQ(newest(steady, PERFLOG_DAY).value, 42);
  EXPECT_EQ(newest(steady, PERFLOG_DAY).max, 50);
  perflog *ramp = load("b.log", PERFLOG_MODE_LEVEL, PERFLOG_PATTERN_FILL | PERFLOG_PATTERN_RAMP);
  EXPECT_EQ(newest(ramp, PERFLOG_HOUR).value, 0);
  EXPECT_EQ(ring_points(ramp, PERFLOG_HOUR)[5].value, 5);
  int hour_points = used(ramp, PERFLOG_HOUR);
  EXPECT_EQ(newest(ramp, PERFLOG_DAY).value, hour_points);
  EXPECT_EQ(newest(ramp, PERFLOG_DAY).max, (int)(hour_points * 1.2));
}

TEST_F(PerflogTest, LevelSamplesOnTheGridAddOnePointEach) {
  perflog *log = load("level.log", PERFLOG_MODE_LEVEL);
  EXPECT_EQ(perflog_add(log, T + 10, 5.9, 1), 0);  // first sample: only remembered
  EXPECT_NE(log_text().find("not enough data collected yet"), std::string::npos);
  for (int i = 2; i <= 4; i++) {
    EXPECT_EQ(perflog_add(log, T + 10 * i, 100.0 * i, 1), 1);
    EXPECT_EQ(newest(log, PERFLOG_HOUR).time, T + 10 * i);
    EXPECT_EQ(newest(log, PERFLOG_HOUR).value, 100 * i);
  }
  EXPECT_EQ(perflog_last_value(log), 400);
  // Between grid lines the level is interpolated back to the line before the sample.
  EXPECT_EQ(perflog_add(log, T + 53, 800, 1), 1);
  EXPECT_EQ(newest(log, PERFLOG_HOUR).time, T + 50);
  EXPECT_EQ(newest(log, PERFLOG_HOUR).value, 400 + (800 - 400) * 10 / 13);
  // Fifteen seconds later is outside the tolerance: nothing is added.
  EXPECT_EQ(perflog_add(log, T + 69, 900, 1), 0);
  EXPECT_NE(log_text().find("perflog: data point logged but log not updated (last sample was too long ago)"),
            std::string::npos);
  EXPECT_EQ(newest(log, PERFLOG_HOUR).time, T + 50);
}

TEST_F(PerflogTest, CountSamplesStoreTheIncreasePerInterval) {
  perflog *log = load("count.log", PERFLOG_MODE_COUNT);
  EXPECT_EQ(perflog_add(log, T + 10, 1000, 1), 0);
  EXPECT_EQ(perflog_add(log, T + 20, 1040, 1), 0);  // needs two earlier samples
  EXPECT_EQ(perflog_add(log, T + 30, 1100, 1), 1);
  EXPECT_EQ(newest(log, PERFLOG_HOUR).time, T + 30);
  EXPECT_EQ(newest(log, PERFLOG_HOUR).value, 60);
  EXPECT_EQ(perflog_add(log, T + 40, 1100, 1), 1);
  EXPECT_EQ(newest(log, PERFLOG_HOUR).value, 0);
  // Off the grid: the increase up to the grid line comes from both surrounding intervals.
  EXPECT_EQ(perflog_add(log, T + 55, 1130, 1), 0);  // 15 s: outside the tolerance
  EXPECT_EQ(perflog_add(log, T + 62, 1150, 1), 1);
  double expect = (1150 - 1130) * (60 - 55.0) / (62 - 55) + (1130 - 1100) * (55 - 50.0) / (55 - 40);
  EXPECT_EQ(newest(log, PERFLOG_HOUR).time, T + 60);
  EXPECT_EQ(newest(log, PERFLOG_HOUR).value, (int)expect);
  // The sample before the last lies 16 s back, outside 20 +- 4.
  EXPECT_EQ(perflog_add(log, T + 71, 1180, 1), 0);
}

TEST_F(PerflogTest, RawModeTakesTheValueAndPatternsOverrideIt) {
  perflog *log = load("raw.log", PERFLOG_MODE_RAW, PERFLOG_PATTERN_STEADY);
  EXPECT_EQ(perflog_add(log, T + 13, 7, 0), 1);
  EXPECT_EQ(newest(log, PERFLOG_HOUR).time, T + 10);
  EXPECT_EQ(newest(log, PERFLOG_HOUR).value, 7);
  EXPECT_EQ(perflog_add(log, T + 20, 7, 1), 1);
  EXPECT_EQ(newest(log, PERFLOG_HOUR).value, 42);
  perflog *ramp = load("ramp.log", PERFLOG_MODE_RAW, PERFLOG_PATTERN_RAMP);
  for (int i = 1; i <= 3; i++) {
    perflog_add(ramp, T + 10 * i, 0, 1);
    EXPECT_EQ(newest(ramp, PERFLOG_HOUR).value, i);
  }
  EXPECT_EQ(ramp->pattern >> 8, 3);
}

TEST_F(PerflogTest, FullRingsSummariseUpToYearWhichDropsItsOldest) {
  ASSERT_TRUE(write_file(dir.file("full.log"), store_text(full_rings())));
  perflog *log = load("full.log", PERFLOG_MODE_RAW);
  ASSERT_EQ(log->base_scale, PERFLOG_HOUR);
  for (int k = 0; k < PERFLOG_SCALES; k++) ASSERT_EQ(used(log, k), perflog_scales[k].size - 1) << k;
  int year_oldest = oldest(log, PERFLOG_YEAR).time;

  ASSERT_EQ(perflog_add(log, T + 10, 10, 1), 1);

  // HOUR: 29 points of (T-6000, T-5700] became one DAY point stamped at the end of the interval.
  EXPECT_EQ(used(log, PERFLOG_HOUR), 600 - 29);
  EXPECT_EQ(oldest(log, PERFLOG_HOUR).time, T - 5690);
  EXPECT_EQ(newest(log, PERFLOG_HOUR).time, T + 10);
  // DAY: the new point, then five of the oldest went up into WEEK.
  EXPECT_EQ(newest(log, PERFLOG_DAY).time, T - 5700);
  EXPECT_EQ(newest(log, PERFLOG_DAY).value, 10);
  EXPECT_EQ(newest(log, PERFLOG_DAY).max, 0);  // HOUR summaries carry no peak
  EXPECT_EQ(used(log, PERFLOG_DAY), 550 - 5);
  // WEEK: peak from the DAY values.
  EXPECT_EQ(newest(log, PERFLOG_WEEK).time, T - 169200);
  EXPECT_EQ(newest(log, PERFLOG_WEEK).value, 20);
  EXPECT_EQ(newest(log, PERFLOG_WEEK).max, 20);
  EXPECT_EQ(used(log, PERFLOG_WEEK), 550 - 4);
  // MONTH and YEAR: peaks from the finer points' peaks.
  EXPECT_EQ(newest(log, PERFLOG_MONTH).time, T - 1152000);
  EXPECT_EQ(newest(log, PERFLOG_MONTH).value, 30);
  EXPECT_EQ(newest(log, PERFLOG_MONTH).max, 35);
  EXPECT_EQ(used(log, PERFLOG_MONTH), 550 - 2);
  EXPECT_EQ(newest(log, PERFLOG_YEAR).time, T - 5097600);
  EXPECT_EQ(newest(log, PERFLOG_YEAR).value, 40);
  EXPECT_EQ(newest(log, PERFLOG_YEAR).max, 45);
  EXPECT_EQ(used(log, PERFLOG_YEAR), 549);
  EXPECT_EQ(oldest(log, PERFLOG_YEAR).time, year_oldest + 86400);
}

TEST_F(PerflogTest, SummaryAveragesTheValuesOfOneInterval) {
  std::vector<Section> s = full_rings();
  std::string text = "# HOUR samples\n";
  // Values 0..29 repeating, each run lining up with one 300-second interval.
  for (int n = 0; n < 599; n++) {
    int t = T - n * 10;
    text += std::to_string(t) + " " + std::to_string((t % 300) / 10) + " 0\n";
  }
  s.erase(s.begin());
  text += store_text(s, PERFLOG_DAY);
  ASSERT_TRUE(write_file(dir.file("avg.log"), text));
  perflog *log = load("avg.log", PERFLOG_MODE_RAW);
  perflog_add(log, T + 10, 1, 1);
  // (T-6000, T-5700]: times T-5980 .. T-5700, values 2..29 and 0.
  int sum = 0;
  for (int t = T - 5980; t <= T - 5700; t += 10) sum += (t % 300) / 10;
  EXPECT_EQ(newest(log, PERFLOG_DAY).value, sum / 29);
}

TEST_F(PerflogTest, SavedFileReadsBackTheSame) {
  ASSERT_TRUE(write_file(dir.file("full.log"), store_text(full_rings())));
  perflog *log = load("full.log", PERFLOG_MODE_RAW);
  perflog_add(log, T + 10, 10, 1);
  ASSERT_EQ(perflog_save(log, dir.file("saved.log").c_str()), 1);
  EXPECT_FALSE(file_exists(dir.file("saved.log_tmp")));
  EXPECT_FALSE(file_exists(dir.file("saved.log_old")));
  struct stat st;
  ASSERT_EQ(stat(dir.file("saved.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string text = read_file(dir.file("saved.log"));
  EXPECT_EQ(text.rfind("# HOUR samples\n" + std::to_string(T + 10) + " 10 0\n" + std::to_string(T) + " 10 0\n", 0),
            0u);
  const char *headers[] = {"# HOUR samples\n", "# DAY samples\n", "# WEEK samples\n", "# MONTH samples\n",
                           "# YEAR samples\n"};
  size_t at = 0;
  for (const char *h : headers) {
    size_t found = text.find(h, at);
    ASSERT_NE(found, std::string::npos) << h;
    at = found;
  }
  EXPECT_NE(text.find("# WEEK samples\n" + std::to_string(T - 169200) + " 20 20\n"), std::string::npos);

  perflog *again = load("saved.log", PERFLOG_MODE_RAW);
  for (int k = 0; k < PERFLOG_SCALES; k++) {
    std::vector<perflog_point> a = ring_points(log, k), b = ring_points(again, k);
    ASSERT_EQ(a.size(), b.size()) << k;
    for (size_t i = 0; i < a.size(); i++) {
      EXPECT_EQ(a[i].time, b[i].time);
      EXPECT_EQ(a[i].value, b[i].value);
      EXPECT_EQ(a[i].max, b[i].max);
    }
  }
}

TEST_F(PerflogTest, SaveReplacesTheOldFileInOneStep) {
  ASSERT_TRUE(write_file(dir.file("s.log"), "old content\n"));
  perflog *log = load("none.log");
  ASSERT_EQ(perflog_save(log, dir.file("s.log").c_str()), 1);
  EXPECT_EQ(read_file(dir.file("s.log")).rfind("# HOUR samples\n", 0), 0u);
  // A folder that does not exist: nothing written, failure reported.
  EXPECT_EQ(perflog_save(log, dir.file("missing/s.log").c_str()), 0);
  EXPECT_NE(log_text().find("perflog: could not open file"), std::string::npos);
}

TEST_F(PerflogTest, SaveWithBaseDayLeavesHourOut) {
  perflog_set_scale(PERFLOG_DAY);
  perflog *log = load("none.log");
  EXPECT_EQ(log->base_scale, PERFLOG_DAY);
  ASSERT_EQ(perflog_save(log, dir.file("d.log").c_str()), 1);
  std::string text = read_file(dir.file("d.log"));
  EXPECT_EQ(text.find("HOUR"), std::string::npos);
  EXPECT_EQ(text.rfind("# DAY samples\n" + std::to_string(T) + " 0 0\n", 0), 0u);
  perflog *again = load("d.log");
  EXPECT_EQ(again->base_scale, PERFLOG_DAY);
  EXPECT_EQ(used(again, PERFLOG_DAY), used(log, PERFLOG_DAY));
}

TEST_F(PerflogTest, FileWithoutYearSectionIsSetAsideAsCorrupt) {
  std::vector<Section> s = full_rings();
  s.resize(3);
  std::string text = store_text(s);
  ASSERT_TRUE(write_file(dir.file("c.log"), text));
  ASSERT_TRUE(write_file(dir.file("c.log_corrupt"), "an older one\n"));
  g_now = T + 1000;
  perflog *log = load("c.log");
  EXPECT_FALSE(file_exists(dir.file("c.log")));
  EXPECT_EQ(read_file(dir.file("c.log_corrupt")), text);
  EXPECT_NE(log_text().find("perflog: corrupt/missing data (2) in file " + dir.file("c.log") +
                            ", reinitialising, renamed original file to " + dir.file("c.log_corrupt")),
            std::string::npos);
  // A blank store built for now.
  EXPECT_EQ(newest(log, PERFLOG_HOUR).time, T + 1000);
  EXPECT_EQ(newest(log, PERFLOG_HOUR).value, 0);

  // An empty YEAR section is no better.
  ASSERT_TRUE(write_file(dir.file("e.log"), text + "# MONTH samples\n# YEAR samples\n"));
  load("e.log");
  EXPECT_TRUE(file_exists(dir.file("e.log_corrupt")));
}

TEST_F(PerflogTest, DataBeforeAnyHeaderGivesABlankStoreAndKeepsTheFile) {
  ASSERT_TRUE(write_file(dir.file("h.log"), "123 4 5\n# HOUR samples\n"));
  perflog *log = load("h.log");
  EXPECT_TRUE(file_exists(dir.file("h.log")));
  EXPECT_FALSE(file_exists(dir.file("h.log_corrupt")));
  EXPECT_NE(log_text().find("perflog: no valid data (1) in file"), std::string::npos);
  EXPECT_EQ(newest(log, PERFLOG_HOUR).time, T);
}

TEST_F(PerflogTest, RepeatedTimesAreSkippedAndUnparsedLinesStepBack) {
  std::vector<Section> s = full_rings();
  std::string hour = "# HOUR samples\n" + std::to_string(T) + " 5 6\n" + std::to_string(T) + " 99 99\n" +
                     "junk\n" + std::to_string(T - 30) + " 7 8\n";
  s.erase(s.begin());
  ASSERT_TRUE(write_file(dir.file("r.log"), hour + store_text(s, PERFLOG_DAY)));
  perflog *log = load("r.log");
  std::vector<perflog_point> p = ring_points(log, PERFLOG_HOUR);
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0].time, T);
  EXPECT_EQ(p[0].value, 5);
  EXPECT_EQ(p[1].time, T - 10);  // one step older than the line before, with its numbers
  EXPECT_EQ(p[1].value, 99);
  EXPECT_EQ(p[1].max, 99);
  EXPECT_EQ(p[2].time, T - 30);
  EXPECT_NE(log_text().find("perflog: error parsing file in"), std::string::npos);
}

TEST_F(PerflogTest, OverlongSectionKeepsOneSlotFreeAndIsReported) {
  std::vector<Section> s = full_rings();
  s[1].count = 600;
  s[2].newest = s[1].newest - 600 * 300;
  ASSERT_TRUE(write_file(dir.file("o.log"), store_text(s)));
  perflog *log = load("o.log");
  EXPECT_EQ(used(log, PERFLOG_DAY), 549);
  EXPECT_NE(log_text().find("perflog: too many data points in DAY section of file (600, max 550)"),
            std::string::npos);
}

TEST_F(PerflogTest, HourFileLoadedWithBaseDayIsAveragedIntoDay) {
  ASSERT_TRUE(write_file(dir.file("full.log"), store_text(full_rings())));
  perflog_set_scale(PERFLOG_DAY);
  perflog *log = load("full.log");
  EXPECT_EQ(log->base_scale, PERFLOG_DAY);
  // Every 300-second interval (hi - 300, hi] of HOUR points became one DAY point at hi.
  EXPECT_EQ(newest(log, PERFLOG_DAY).time, T);
  EXPECT_EQ(newest(log, PERFLOG_DAY).value, 10);
  std::vector<perflog_point> d = ring_points(log, PERFLOG_DAY);
  EXPECT_EQ(d[19].time, T - 5700);
  EXPECT_EQ(d[20].time, T - 6000);
  EXPECT_EQ(d[20].value, 20);

  // Back to HOUR: the newest DAY point is spread over 30 HOUR points.
  perflog_set_scale(PERFLOG_HOUR);
  perflog_add(log, T + 5, 3, 1);
  EXPECT_NE(log_text().find("perflog: resampling from DAY to HOUR"), std::string::npos);
  EXPECT_EQ(log->base_scale, PERFLOG_HOUR);
  std::vector<perflog_point> h = ring_points(log, PERFLOG_HOUR);
  ASSERT_EQ(h.size(), 30u);  // the first sample adds nothing yet
  EXPECT_EQ(h[0].time, T);
  EXPECT_EQ(h[29].time, T - 290);
  EXPECT_EQ(h[29].value, 10);
  EXPECT_EQ(newest(log, PERFLOG_DAY).time, T - 300);
}

TEST_F(PerflogTest, ScaleNamesAndSteps) {
  EXPECT_EQ(perflog_base_step(), 10);
  EXPECT_EQ(perflog_scale_of("week"), PERFLOG_WEEK);
  EXPECT_EQ(perflog_scale_of("Year"), PERFLOG_YEAR);
  EXPECT_EQ(perflog_scale_of("HOUR"), PERFLOG_HOUR);
  EXPECT_EQ(perflog_scale_of("fortnight"), PERFLOG_HOUR);
  perflog_set_scale(PERFLOG_DAY);
  EXPECT_EQ(perflog_base_step(), 300);
  EXPECT_EQ(perflog_get_scale(), PERFLOG_DAY);
  EXPECT_EQ(perflog_scale_of("hour"), PERFLOG_DAY);  // below the base: the base itself
  EXPECT_EQ(perflog_set_option_word(17), 17);
}

TEST_F(PerflogTest, GraphBucketsAverageAcrossScales) {
  ASSERT_TRUE(write_file(dir.file("full.log"), store_text(full_rings())));
  perflog *log = load("full.log");
  perflog_point pts[8];
  // HOUR buckets (lo, hi], the newest ending at T.
  ASSERT_EQ(perflog_graph_points(log, T - 10, PERFLOG_HOUR, pts, 3, 0, 2.0), 1);
  EXPECT_EQ(pts[0].value, 5);
  EXPECT_EQ(pts[2].value, 5);
  // DAY buckets over HOUR data, then past the HOUR ring into DAY points.
  perflog_point day[22];
  ASSERT_EQ(perflog_graph_points(log, T - 300, PERFLOG_DAY, day, 22, 0, 1.0), 1);
  EXPECT_EQ(day[0].value, 10);
  EXPECT_EQ(day[0].max, 0);
  EXPECT_EQ(day[19].value, 10);  // (T - 6000, T - 5700]: the oldest HOUR points
  EXPECT_EQ(day[20].value, 20);  // the newest DAY point, T - 6000
  EXPECT_EQ(day[21].value, 20);
  EXPECT_EQ(day[21].max, 0);     // no peaks below WEEK
}

TEST_F(PerflogTest, GraphPeaksAndEmptyBuckets) {
  emsg_set_level("debug");
  std::vector<Section> s = full_rings();
  ASSERT_TRUE(write_file(dir.file("full.log"), store_text(s)));
  perflog *log = load("full.log");
  perflog_point pts[12];
  // WEEK buckets deep in the WEEK ring: values and peaks from the WEEK points' max.
  int end = T - 200 * 1800;
  ASSERT_EQ(perflog_graph_points(log, end, PERFLOG_WEEK, pts, 4, 0, 1.0), 1);
  EXPECT_EQ(pts[0].value, 30);
  EXPECT_EQ(pts[0].max, 35);
  // DAY buckets over WEEK points: one bucket in six holds a point; the runs between take the
  // newer bucket's value, and the debug line counts the empty ones.
  ASSERT_EQ(perflog_graph_points(log, end, PERFLOG_DAY, pts, 12, 0, 1.0), 1);
  // Points at end (bucket 1) and end - 1800 (bucket 7).
  for (int i = 0; i < 12; i++) EXPECT_EQ(pts[i].value, i >= 1 && i <= 7 ? 30 : 0) << i;
  EXPECT_EQ(pts[3].max, 0);
  EXPECT_EQ(pts[3].time, end - 2 * 300);
  EXPECT_NE(log_text().find("perflog: 10 of 12 graph samples have no data (this is ok, previous values used)"),
            std::string::npos);
  // Past the oldest YEAR point nothing is left: all buckets empty, zeros.
  ASSERT_EQ(perflog_graph_points(log, T - 2000 * 86400, PERFLOG_YEAR, pts, 3, 0, 1.0), 1);
  for (int i = 0; i < 3; i++) EXPECT_EQ(pts[i].value, 0);
}

TEST_F(PerflogTest, DumpWritesEverySection) {
  perflog *log = load("none.log");
  ASSERT_EQ(perflog_dump(log, dir.file("dump.txt").c_str()), 1);
  std::string text = read_file(dir.file("dump.txt"));
  EXPECT_NE(text.find("    last-1  =  value=0 time=["), std::string::npos);
  EXPECT_NE(text.find("\nSection: YEAR \n"), std::string::npos);
  EXPECT_NE(text.find("    recent   =  0 value=   0 time=["), std::string::npos);
  EXPECT_NE(text.find("    recent+ 1="), std::string::npos);
  EXPECT_NE(text.find("    oldest-14="), std::string::npos);
}

TEST(PerflogDeath, PointOutsideItsRingStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  perflog_ring r = {10, 19, 12, 15};
  EXPECT_EQ(perflog_check_point(nullptr, 19, &r, "x"), 1);
  EXPECT_DEATH(perflog_check_point(nullptr, 20, &r, "label"), "");
}

}  // namespace
