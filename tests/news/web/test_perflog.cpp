// Performance counters in a temporary home: "perflog/perflog.dat" read and written back, samples
// taken under a set clock, the stores flushed, and graphs drawn and decoded with libgd.
#include <gd.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "news/link/nthread.h"
#include "news/mail/getmail.h"
#include "news/mail/perflog_plug.h"
#include "news/web/perflog.h"
#include "runtime/dmalloc.h"
#include "runtime/emsg.h"
#include "runtime/mlog.h"
#include "runtime/mlog_graph.h"
#include "runtime/mutex.h"
#include "tests/support/zn_settings.h"
#include "tests/support/zn_test.h"

namespace {

using zn_test::file_exists;
using zn_test::read_file;
using zn_test::write_file;

// Exactly 20000 whole days after the epoch plus 43200 seconds, which is also a multiple of the 10
// s sample period and of a full hour, so no result depends on the real date or on where a period
// happens to start.
const time_t T = 86400L * 20000 + 12 * 3600;  // noon (UTC)
time_t g_now = T;
// Serves both clock hooks of perflog. Time passes only where a test changes g_now, so the time of
// a sample and the right edge of a graph can be worked out beforehand.
time_t fake_now(void) { return g_now; }

// Two system counters before the server counters' line and three after it.
const char *const k_fixture =
    "SYSTEM_COUNTERS\n"
    "counter sys_prcctime\n"
    "\tsource \"\\Processor(_Total)\\% Processor Time\"\n"
    "\tdescription \"System processor time\"\n"
    "\tylabel \"%\"\n"
    "counter zarvomail_prcctime\n"
    "\tsource \"\\Processor(_Total)\\% Processor Time\"\n"
    "\tdescription \"Server processor time (over 7 processors)\"\n"
    "\tylabel \"%\"\n"
    "\tstate \"enabled\"\n"
    "\n"
    "ZARVOMAIL_COUNTERS\n"
    "\n"
    "counter sessions_web\n"
    "\tsource \"sessions_web\"\n"
    "\tdescription \"Web sessions started\"\n"
    "\tylabel \"Sessions\"\n"
    "\tlogbase \"min\"\n"
    "\tstate \"enabled\"\n"
    "counter disk_space\n"
    "\tsource \"disk_space\"\n"
    "\tdescription \"-Disk space\"\n"
    "\tylabel \"Bytes\"\n"
    "\tyscale \"500\"\n"
    "\tyfactor \"2.50\"\n"
    "\thidepeak \"TRUE\"\n"
    "\tstate \"ENABLED\"\n"
    "counter threads_inuse\n"
    "\tsource \"threads_inuse\"\n"
    "\tdescription \"Threads\"\n"
    "\tylabel \"Threads\"\n";

// Each test works in a home of its own, so configuration, stores and log lines do not carry over.
// The perflog state, its hooks and the working directory belong to the process, so TearDown has to
// put them back by hand.
class Perflog : public ::testing::Test {
 protected:
  void SetUp() override {
    mutex_init();
    // tzset makes the C library take up the new TZ, so local time equals UTC and the days of a
    // graph begin at the same moment on every machine.
    setenv("TZ", "UTC", 1);
    tzset();
    // The code under test is given relative paths such as "perflog/imgcache/...", so they must
    // resolve inside the temporary home.
    ASSERT_EQ(0, chdir(home_.path().c_str()));
    emsg_set_level("info");
    ASSERT_EQ(1, emsg_set_log_path(home_.file("news.log").c_str()));
    zn_settings::up(home_.file("zarvonews.ini"));
    settings("");
    g_now = T;
    // Both hooks are set before a test calls perflog_init, so stores are opened under the set
    // clock from the start. No init happens here: a test first writes the configuration it needs.
    perflog_set_clock(fake_now);
    perflog_set_now_fn(fake_now);
    mkdir(home_.file("perflog").c_str(), 0700);
  }
  void TearDown() override {
    // Shutdown comes first, while the set clock, the settings and the home are still in place,
    // because it writes the stores out.
    perflog_shutdown();
    // The mode outlives a shutdown and one test ends in freeze-frame, which would otherwise fix
    // the end of the graphs drawn by later tests.
    perflog_set_mode(PERFLOG_LIVE);
    perflog_set_debug(0);
    perflog_set_clock(nullptr);
    perflog_set_now_fn(nullptr);
    perflog_plug_install(nullptr);
    zn_settings::down();
    // Leaves the temporary directory before home_ is destroyed, which happens after TearDown
    // returns.
    ASSERT_EQ(0, chdir("/"));
  }
  // Writes and loads the complete settings file, with g_home and whatever extra holds. Calls do
  // not add up: settings("") after a call that set g_perflog_disable leaves a file without that
  // line.
  void settings(const std::string &extra) {
    ASSERT_TRUE(zn_settings::load(home_.file("zarvonews.ini"), "global_settings\n\tg_home \"" + home_.path() + "\"\n" + extra));
  }
  // Only replaces the file on disk. The counters in memory change when the test next calls
  // perflog_init or perflog_load_config.
  void config(const std::string &text) { ASSERT_TRUE(write_file(home_.file("perflog/perflog.dat"), text)); }
  std::string dat() { return read_file(home_.file("perflog/perflog.dat")); }
  // Flushes the message log before reading it, so lines still buffered are seen. The text runs
  // from the start of the test, so a match may come from an earlier step.
  std::string log() {
    emsg_flush_all();
    return read_file(home_.file("news.log"));
  }
  zn_test::TempDir home_;
};

// An independent count to hold against perflog_processor_count. The summary line "cpu  ..." has a
// space as its fourth character and is skipped, while "cpu0", "cpu1" and so on have a digit there
// and count.
int cpus_in_proc_stat() {
  std::ifstream in("/proc/stat");
  std::string line;
  int n = 0;
  while (std::getline(in, line))
    if (line.size() > 3 && line.compare(0, 3, "cpu") == 0 && isdigit((unsigned char)line[3])) n++;
  return n;
}

// Returns an image the caller must free with gdImageDestroy, or nullptr if the file cannot be
// opened or is not a readable PNG.
gdImagePtr decode(const std::string &path) {
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) return nullptr;
  gdImagePtr im = gdImageCreateFromPng(f);
  fclose(f);
  return im;
}

// Compares sizes first, so every pixel read below lies inside both images.
bool same_pixels(gdImagePtr a, gdImagePtr b) {
  if (gdImageSX(a) != gdImageSX(b) || gdImageSY(a) != gdImageSY(b)) return false;
  for (int x = 0; x < gdImageSX(a); x++)
    for (int y = 0; y < gdImageSY(a); y++) {
      // gdImageGetPixel gives a palette index in a palette image, and two files may number the
      // same colour differently. The red, green and blue parts are compared instead; transparency
      // is not.
      int ca = gdImageGetPixel(a, x, y), cb = gdImageGetPixel(b, x, y);
      if (gdImageRed(a, ca) != gdImageRed(b, cb) || gdImageGreen(a, ca) != gdImageGreen(b, cb) ||
          gdImageBlue(a, ca) != gdImageBlue(b, cb))
        return false;
    }
  return true;
}

// The counter's store drawn by the runtime with the options the page's graphs use.
gdImagePtr drawn_directly(const std::string &path, const perflog_counter *c, int scale, int end) {
  // Gives the graph tests a reference picture made without the file name parsing and scale choice
  // of perflog_graph. The counter must have a store, and end is the time at which the graph stops.
  // The caller frees the image.
  graph_options opt{};
  opt.columns = 500;
  opt.rows = 100;
  opt.flags = 832;
  opt.xscale = opt.yscale = 1.0;
  // The remaining options and the arguments below come from the counter itself, so the picture
  // follows the file: disk_space, for example, has its peaks hidden, a fixed top of 500 and a
  // factor of 2.5.
  opt.show_peaks = !c->hidepeak;
  opt.ylabel = c->ylabel;
  opt.fixed_top = c->yscale;
  if (!perflog_graph_ex(path.c_str(), &opt, c->store, scale, end, c->logbase, c->timebase, c->yfactor)) return nullptr;
  return decode(path);
}

// ---- The file ----

TEST_F(Perflog, FileLoadsWithItsSplitUnitsAndFlags) {
  // The fixture has five counters, two of them before the ZARVOMAIL_COUNTERS line, so the first
  // server counter has index 2. That index is the split between the two kinds.
  config(k_fixture);
  ASSERT_EQ(1, perflog_init());
  ASSERT_EQ(5, perflog_count());
  EXPECT_EQ(2, perflog_first_server_index());
  EXPECT_STREQ("sessions_web", perflog_first_server_counter());
  // The expectations include values the file leaves out: sys_prcctime gets a yscale of 100, and
  // sessions_web, a rate rather than an average, gets the hour as its timebase. Its logbase "min"
  // reads as 2, and disk_space is enabled although its state is in capitals.
  struct row {
    const char *name;
    int kind, enabled, average, timebase, logbase, yscale, hidepeak;
    double yfactor;
  } rows[] = {
      {"sys_prcctime", PERFLOG_KIND_SYSTEM, 0, 1, 0, 0, 100, 0, 1.0},
      {"sessions_web", PERFLOG_KIND_SERVER, 1, 0, PERFLOG_UNIT_HR, 2, 0, 0, 1.0},
      {"disk_space", PERFLOG_KIND_SERVER, 1, 1, 0, 0, 500, 1, 2.5},
      {"threads_inuse", PERFLOG_KIND_SERVER, 0, 1, 0, 0, 0, 0, 1.0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    perflog_counter *c = perflog_find(r.name);
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(r.kind, c->kind);
    EXPECT_EQ(r.enabled, c->enabled);
    EXPECT_EQ(r.average, c->average);
    EXPECT_EQ(r.timebase, c->timebase);
    EXPECT_EQ(r.logbase, c->logbase);
    EXPECT_EQ(r.yscale, c->yscale);
    EXPECT_EQ(r.hidepeak, c->hidepeak);
    EXPECT_DOUBLE_EQ(r.yfactor, c->yfactor);
  }
  // perflog_find ignores case and perflog_find_exact does not, so the same capitals give the
  // counter in one and nullptr in the other.
  EXPECT_EQ(perflog_find("DISK_SPACE"), perflog_find("disk_space"));
  EXPECT_EQ(nullptr, perflog_find_exact("DISK_SPACE"));
  // Only the enabled counters (and the processor counter) have a store.
  EXPECT_NE(nullptr, perflog_find("sys_prcctime")->store);
  EXPECT_NE(nullptr, perflog_find("disk_space")->store);
  EXPECT_EQ(nullptr, perflog_find("threads_inuse")->store);
  EXPECT_NE(std::string::npos, log().find("perflog: performance logging intialisation complete  sampleperiod=10s "
                                          "flushperiod=3600s fileformat=1.1 \n"))
      << log();
}

TEST_F(Perflog, ASavedFileLoadsBackTheSameAndCarriesVersionOneOne) {
  // Adds units of several sizes and a counter of type "counter" to the fixture, so the round trip
  // covers lines the fixture lacks. The text has no version line and is therefore read as version
  // 1.0, which the log line below confirms.
  config(std::string(k_fixture) +
         "counter custom_rate\n\tsource \"custom\"\n\tdescription \"A rate of our own\"\n\ttype \"counter\"\n"
         "\ttimebase \"min\"\n\tlogbase \"s\"\n"
         "counter messages_in\n\tsource \"messages_in\"\n\tdescription \"In\"\n\ttimebase \"day\"\n"
         "counter channels_total\n\tsource \"channels_total\"\n\tlogbase \"week\"\n");
  ASSERT_EQ(1, perflog_init());
  EXPECT_NE(std::string::npos, log().find("perflog: reformatted to from file version 1.0 to 1.1\n")) << log();
  // Holds copies of the strings, because the counters are loaded anew between the two snapshots
  // and pointers into the first set could not be relied on.
  struct snap {
    std::string name, source, description, ylabel;
    int kind, enabled, average, timebase, logbase, yscale, hidepeak;
    double yfactor;
  };
  auto take = [] {
    std::vector<snap> all;
    for (int i = 0; i < perflog_count(); i++) {
      const perflog_counter *c = perflog_at(i);
      all.push_back({c->name, c->source, c->description, c->ylabel, c->kind, c->enabled, c->average, c->timebase,
                     c->logbase, c->yscale, c->hidepeak, c->yfactor});
    }
    return all;
  };
  std::vector<snap> before = take();
  int split = perflog_first_server_index();
  ASSERT_EQ(1, perflog_save_config());
  std::string text = dat();
  EXPECT_EQ(0u, text.find("# file version: 1.1\n\nSYSTEM_COUNTERS\n\n")) << text;
  // A completed save leaves no temporary file beside perflog.dat.
  EXPECT_FALSE(file_exists(home_.file("perflog/perflog.dat_tmp")));
  ASSERT_EQ(1, perflog_load_config());
  std::vector<snap> after = take();
  EXPECT_EQ(split, perflog_first_server_index());
  ASSERT_EQ(before.size(), after.size());
  for (size_t i = 0; i < before.size(); i++) {
    SCOPED_TRACE(before[i].name);
    EXPECT_EQ(before[i].name, after[i].name);
    EXPECT_EQ(before[i].source, after[i].source);
    EXPECT_EQ(before[i].ylabel, after[i].ylabel);
    EXPECT_EQ(before[i].kind, after[i].kind);
    EXPECT_EQ(before[i].enabled, after[i].enabled);
    EXPECT_EQ(before[i].average, after[i].average);
    EXPECT_EQ(before[i].timebase, after[i].timebase);
    EXPECT_EQ(before[i].logbase, after[i].logbase);
    EXPECT_EQ(before[i].yscale, after[i].yscale);
    EXPECT_EQ(before[i].hidepeak, after[i].hidepeak);
    // Two decimals are off by at most 0.005, inside the tolerance. With 7 processors the factor
    // 1/7 = 0.142857 is written as 0.14 and comes back 0.0029 lower.
    EXPECT_NEAR(before[i].yfactor, after[i].yfactor, 0.01);  // written with two decimals
  }
  // The processor counter's caption is rewritten at every start, never doubled.
  std::string own = perflog_find("zarvomail_prcctime")->description;
  // The fixture's caption already says "(over 7 processors)". If the first and last "(over" are at
  // the same place there is just one, so the count was replaced rather than appended.
  EXPECT_EQ(own.find("(over"), own.rfind("(over")) << own;
}

TEST_F(Perflog, AMailBandwidthCounterWithoutUnitsGetsSecondsLosesItsLogAndTheFileIsFixed) {
  // One counter has no unit at all and the other has a timebase. Only the first may be changed;
  // the second must keep its minutes, read as 2.
  config("ZARVOMAIL_COUNTERS\ncounter bandwidth_mail_in\n\tsource \"bandwidth_mail_in\"\n\tstate \"enabled\"\n"
         "counter bandwidth_mail_out\n\tsource \"bandwidth_mail_out\"\n\ttimebase \"min\"\n");
  ASSERT_TRUE(write_file(home_.file("perflog/bandwidth_mail_in.log"), "garbage from an older version\n"));
  ASSERT_EQ(1, perflog_init());
  const perflog_counter *in = perflog_find("bandwidth_mail_in");
  EXPECT_EQ(PERFLOG_UNIT_S, in->timebase);
  EXPECT_EQ(PERFLOG_UNIT_S, in->logbase);
  const perflog_counter *out = perflog_find("bandwidth_mail_out");
  EXPECT_EQ(2, out->timebase);
  EXPECT_NE(std::string::npos, log().find("perflog: counter bandwidth_mail_in must have timebase or logbase setting")) << log();
  EXPECT_NE(std::string::npos, log().find("perflog: fixing perflog.dat\n"));
  // A new log may already exist under the same name, so its presence alone is no failure. What
  // must be gone is the old content, whose values were not taken per second.
  EXPECT_FALSE(file_exists(home_.file("perflog/bandwidth_mail_in.log")) &&
               read_file(home_.file("perflog/bandwidth_mail_in.log")).find("garbage") != std::string::npos);
  std::string text = dat();
  // The repair has to reach the file too, or the counter would lose its log again at the next
  // start.
  EXPECT_NE(std::string::npos, text.find("counter bandwidth_mail_in\n\tsource \"bandwidth_mail_in\"\n\tdescription \"\"\n"
                                         "\tylabel \"\"\n\tstate \"enabled\"\n\ttimebase \"s\"\n"))
      << text;
}

TEST_F(Perflog, OffWithoutTheFileOrWhenDisabled) {
  // No perflog.dat exists yet in this home. Without it init returns 0, and the calls that follow
  // must return 0 as well instead of working on stores that were never opened.
  EXPECT_EQ(0, perflog_init());
  EXPECT_EQ(1, perflog_disabled());
  EXPECT_NE(std::string::npos, log().find("perflog: no perflog config file found (perflog/perflog.dat)\n"));
  EXPECT_NE(std::string::npos, log().find("perflog: performance logging disabled due to lack of config file"));
  EXPECT_EQ(0, perflog_flush());
  EXPECT_EQ(0, perflog_graph("perflog/imgcache/disk_space-day.png"));
  config(k_fixture);
  // The file is there now, so this second refusal can only come from the setting.
  settings("\tg_perflog_disable \"true\"\n");
  EXPECT_EQ(0, perflog_init());
  EXPECT_NE(std::string::npos, log().find("perflog: performance logging disabled due to g_perflog_disable setting \n"));
  // Switched back on, the next request starts it.
  settings("");
  // No perflog_init comes between the settings and this call: the graph request itself has to
  // start the logging and then draw.
  EXPECT_EQ(1, perflog_graph("perflog/imgcache/disk_space-day.png"));
  EXPECT_EQ(0, perflog_disabled());
}

// ---- Samples ----

TEST_F(Perflog, ATableRowGivesItsCountersStoreAndACounterIsFoundByNameOrSource) {
  config(k_fixture);
  ASSERT_EQ(1, perflog_init());
  // Without a store here, the rows that expect this counter would compare nullptr with nullptr and
  // prove nothing.
  ASSERT_NE(nullptr, perflog_find("zarvomail_prcctime")->store);
  struct row {
    int row;
    const char *counter;  // whose store the row gives; nullptr for none
  } rows[] = {
      {0, "zarvomail_prcctime"},  // a system counter's row
      {1, "sys_prcctime"},
      {20, "sessions_web"},
      {25, "disk_space"},         // the last row
      {24, nullptr},              // configured, not enabled: not logged
      {7, nullptr},               // not configured
      {26, "zarvomail_prcctime"}, // past the table: row 0
      {-1, "zarvomail_prcctime"},
  };
  for (const row &r : rows) {
    // Looked up by name for each row, so the test ties a table row to a counter without repeating
    // the order of the file.
    perflog *want = r.counter ? perflog_find(r.counter)->store : nullptr;
    EXPECT_EQ(want, perflog_item_store(r.row)) << r.row;
  }
  EXPECT_NE(std::string::npos, log().find("perflog: item value (26) unknown limited to (zarvomail_prcctime) [0]\n"));
  EXPECT_NE(std::string::npos, log().find("perflog: item value (-1) unknown limited to (zarvomail_prcctime) [0]\n"));
  // 25 is the highest valid row. It must not be reported as out of range, while 26 and -1 on
  // either side are reported and fall back to row 0.
  EXPECT_EQ(std::string::npos, log().find("perflog: item value (25)"));

  // Names and sources match whole and without regard to case. "threads" is only the beginning of a
  // name and finds nothing, and neither an empty string nor a null pointer may match.
  struct find {
    const char *text, *counter;
  } finds[] = {
      {"DISK_SPACE", "disk_space"},
      // A system counter by its path: the first of the two that read it.
      {"\\processor(_total)\\% processor time", "sys_prcctime"},
      {"threads_inuse", "threads_inuse"},
      {"threads", nullptr},
      {"", nullptr},
  };
  for (const find &f : finds)
    EXPECT_EQ(f.counter ? perflog_find(f.counter) : nullptr, perflog_find_any(f.text)) << f.text;
  EXPECT_EQ(nullptr, perflog_find_any(nullptr));
}

TEST_F(Perflog, ServerCountersReadTheirSourcesAndTheConstants) {
  // None of these counters has a state line, so none is enabled. perflog_sample_value is asked
  // directly and needs no store.
  std::string text = "ZARVOMAIL_COUNTERS\n";
  const char *names[] = {"messages_queue_total", "messages_stored", "messages_sent", "spam_identified", "spam_blocked",
                         "spam_stored", "disk_space", "sessions_web", "threads_inuse", "channels_total", "custom"};
  for (const char *n : names) text += std::string("counter ") + n + "\n\tsource \"" + n + "\"\n";
  config(text);
  ASSERT_EQ(1, perflog_init());
  struct row {
    const char *name;
    double value;
  } rows[] = {{"messages_queue_total", 42}, {"messages_stored", 42}, {"messages_sent", 42}, {"spam_identified", 42},
              {"spam_blocked", 42},         {"spam_stored", 42},     {"disk_space", 42},    {"sessions_web", 6},
              {"threads_inuse", (double)news_thread_count() + 2},     {"channels_total", 0}, {"custom", 0}};
  for (const row &r : rows) {
    // Starts at -1, which no row expects, so a call that returns 1 without setting the value is
    // noticed even for the rows expecting 0.
    double v = -1;
    ASSERT_EQ(1, perflog_sample_value(perflog_find(r.name), &v));
    EXPECT_DOUBLE_EQ(r.value, v) << r.name;
  }
  // A lambda without captures converts to the plain function pointer the hook takes.
  int (*sent)(void) = [] { return 1234; };
  perflog_set_sent_counter(sent);
  config("counter messages_out\n\tsource \"messages_out\"\n");
  ASSERT_EQ(1, perflog_load_config());
  double v = 0;
  perflog_sample_value(perflog_find("messages_out"), &v);
  EXPECT_DOUBLE_EQ(1234, v);
  // TearDown does not touch this hook, so it has to be cleared here or later tests would still
  // count 1234 messages.
  perflog_set_sent_counter(nullptr);
}

TEST_F(Perflog, RateCountersStoreTheirValuePerLogbaseUnit) {
  struct row {
    const char *lines;
    int stored;
  } rows[] = {
      {"\ttype \"counter\"\n\tlogbase \"min\"\n", 36},  // 6 a sample of 10 s: 36 a minute
      {"\ttype \"counter\"\n\tlogbase \"hr\"\n", 2160},
      {"\ttype \"counter\"\n", 2160},                   // a rate counter of the table defaults to the hour
      {"\tlogbase \"s\"\n", 0},                         // 0.6 a second
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.lines);
    // The order matters: shutdown writes the previous row's log, so the file is removed after it
    // and before init. Otherwise the new store would begin with points taken under another unit.
    perflog_shutdown();
    config(std::string("counter sessions_web\n\tsource \"sessions_web\"\n\tstate \"enabled\"\n") + r.lines);
    remove(home_.file("perflog/sessions_web.log").c_str());
    ASSERT_EQ(1, perflog_init());
    // One full sample period passes, so the stored rate rests on 10 s.
    g_now += 10;
    ASSERT_EQ(1, perflog_sample(1));
    const perflog_counter *c = perflog_find("sessions_web");
    ASSERT_NE(nullptr, c->store);
    EXPECT_EQ(r.stored, perflog_last_value(c->store));
  }
  // An average keeps the value as measured.
  perflog_shutdown();
  config("counter disk_space\n\tsource \"disk_space\"\n\tlogbase \"min\"\n\tstate \"enabled\"\n");
  ASSERT_EQ(1, perflog_init());
  ASSERT_EQ(1, perflog_sample(1));
  // Converted like a rate, 42 in 10 s would be 252 a minute. An average ignores the logbase here
  // and stays 42.
  EXPECT_EQ(42, perflog_last_value(perflog_find("disk_space")->store));
}

TEST_F(Perflog, TheProcessorCountDividesTheServersProcessorTime) {
  config(k_fixture);
  ASSERT_EQ(1, perflog_init());
  int cpus = cpus_in_proc_stat();
  ASSERT_GT(cpus, 0);
  EXPECT_EQ(cpus, perflog_processor_count());
  const perflog_counter *own = perflog_find("zarvomail_prcctime");
  // With a single processor there is nothing to divide, so factor and caption stay as loaded. With
  // 4 the factor becomes 0.25 and the caption says "over 4 processors".
  if (cpus == 1) {
    EXPECT_DOUBLE_EQ(1.0, own->yfactor);
    EXPECT_STREQ("Server processor time (over 7 processors)", own->description);
  } else {
    EXPECT_DOUBLE_EQ(1.0 / cpus, own->yfactor);
    EXPECT_EQ("Server processor time (over " + std::to_string(cpus) + " processors)", std::string(own->description));
  }
  EXPECT_NE(std::string::npos, log().find("perflog: processors on this system " + std::to_string(cpus) + "\n"));
}

TEST_F(Perflog, TheGetmailTickSamplesAndFlushesThroughThePlug) {
  config(k_fixture);
  ASSERT_EQ(1, perflog_init());
  // The members are given in order: disabled, sample period, sample, flush. The mail side reaches
  // perflog through these pointers alone.
  const perflog_plug plug = {perflog_disabled, perflog_sample_period, perflog_sample, perflog_flush};
  perflog_plug_install(&plug);
  // The clock has not moved since init, so the first tick must sample and flush at once rather
  // than wait for 3600 seconds to pass.
  EXPECT_EQ(1, perflog_tick());
  EXPECT_NE(std::string::npos, log().find("perflog: flushing log files to disk (every 3600 seconds) \n")) << log();
  EXPECT_NE(std::string::npos, log().find("perflog: flushing log file (perflog/disk_space.log)\n"));
  EXPECT_TRUE(file_exists(home_.file("perflog/disk_space.log")));
  EXPECT_TRUE(file_exists(home_.file("perflog/sessions_web.log")));
  // A counter that is not enabled is neither sampled nor written.
  EXPECT_FALSE(file_exists(home_.file("perflog/threads_inuse.log")));
  EXPECT_EQ(42, perflog_last_value(perflog_find("disk_space")->store));
}

TEST_F(Perflog, FlushedStoresComeBackAfterARestart) {
  config(k_fixture);
  ASSERT_EQ(1, perflog_init());
  // 40 samples of 10 s cover 400 s, enough to leave a visible run of bars in the hour graph.
  for (int i = 0; i < 40; i++) {
    g_now += 10;
    perflog_sample(1);
  }
  ASSERT_EQ(1, perflog_shutdown());
  std::string saved = read_file(home_.file("perflog/disk_space.log"));
  // Read after shutdown, so this shows the samples were written to disk and not only held in
  // memory.
  EXPECT_NE(std::string::npos, saved.find(" 42 ")) << saved.substr(0, 400);
  EXPECT_FALSE(file_exists(home_.file("perflog/disk_space.log_tmp")));
  ASSERT_EQ(1, perflog_init());
  // The points kept draw the same bars as before the restart.
  ASSERT_EQ(1, perflog_graph("perflog/imgcache/disk_space-hour.png"));
  FILE *f = fopen(home_.file("perflog/imgcache/disk_space-hour.png").c_str(), "rb");
  ASSERT_NE(nullptr, f);
  gdImagePtr im = gdImageCreateFromPng(f);
  fclose(f);
  ASSERT_NE(nullptr, im);
  int green = 0;
  // Walks one pixel row through the plot and counts the exact green (0, 204, 0). The limit of 20
  // asks for a run of bars rather than a stray pixel and leaves their exact number open.
  for (int x = 82; x < 581; x++) {
    int c = gdImageGetPixel(im, x, 100);
    if (gdImageRed(im, c) == 0 && gdImageGreen(im, c) == 204 && gdImageBlue(im, c) == 0) green++;
  }
  gdImageDestroy(im);
  EXPECT_GT(green, 20);
}

// ---- Graphs ----

TEST_F(Perflog, GraphsAre600By135AndAnHourAskedAtLowResolutionDrawsTheDay) {
  struct row {
    const char *settings;
    const char *asked;
    int drawn;
  } rows[] = {
      {"", "hour", PERFLOG_HOUR},
      {"\tg_perflog_lowres \"true\"\n", "hour", PERFLOG_DAY},
      {"", "Week", PERFLOG_WEEK},
      {"", "YEAR", PERFLOG_YEAR},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(std::string(r.settings) + r.asked);
    perflog_shutdown();
    settings(r.settings);
    config(k_fixture);
    ASSERT_EQ(1, perflog_init());
    for (int i = 0; i < 30; i++) {
      // Takes the period from perflog rather than a fixed 10, so the loop follows whatever the
      // row's settings give. g_now keeps growing from row to row, so samples never go back in
      // time.
      g_now += perflog_sample_period();
      perflog_sample(1);
    }
    std::string name = std::string("perflog/imgcache/disk_space-") + r.asked + ".png";
    ASSERT_EQ(1, perflog_graph(name.c_str()));
    gdImagePtr im = decode(home_.file(name));
    ASSERT_NE(nullptr, im);
    // The plot is 500 by 100; the margins for labels add 100 across and 35 down.
    EXPECT_EQ(600, gdImageSX(im));
    EXPECT_EQ(135, gdImageSY(im));
    // The same store drawn directly at the expected scale gives the same picture.
    gdImagePtr want = drawn_directly(home_.file("direct.png"), perflog_find("disk_space"), r.drawn, (int)g_now);
    ASSERT_NE(nullptr, want);
    EXPECT_TRUE(same_pixels(want, im));
    gdImageDestroy(want);
    gdImageDestroy(im);
  }
}

TEST_F(Perflog, OnlyAConfiguredLoggedCounterAndAPlainNameAreDrawn) {
  config(k_fixture);
  ASSERT_EQ(1, perflog_init());
  // SetUp makes only the perflog directory, so imgcache has to be created by the code under test.
  // The refused names each break one rule: unknown or unlogged counter, missing or empty scale,
  // wrong ending, extra directory, or a dot in the scale.
  struct row {
    const char *file;
    int drawn;
  } rows[] = {
      {"perflog/imgcache/disk_space-day.png", 1},
      {"perflog/imgcache/DISK_SPACE-day.png", 1},
      {"perflog/imgcache/nosuch-day.png", 0},
      {"perflog/imgcache/threads_inuse-day.png", 0},  // configured, not logged
      {"perflog/imgcache/disk_space.png", 0},
      {"perflog/imgcache/disk_space-day.pngx", 0},
      {"perflog/imgcache/../disk_space-day.png", 0},
      {"perflog/imgcache/x-y/disk_space-day.png", 0},
      {"perflog/imgcache/disk_space-d.y.png", 0},
      {"perflog/disk_space-day.png", 0},
      {"perflog/imgcache/disk_space-.png", 0},
  };
  for (const row &r : rows) {
    EXPECT_EQ(r.drawn, perflog_graph(r.file)) << r.file;
    // Looks for the file as well as the return value, so a refused name must not leave a picture
    // behind.
    EXPECT_EQ(r.drawn == 1, file_exists(home_.file(r.file))) << r.file;
  }
  EXPECT_NE(std::string::npos,
            log().find("perflog: graph requested disabled counter - log file is (perflog/threads_inuse.log)\n"));
  EXPECT_FALSE(file_exists(home_.file("disk_space-day.png")));
}

TEST_F(Perflog, FastForwardStepsOneSamplePeriodAndFreezeframeDrawsAtTheLastSample) {
  config(k_fixture);
  ASSERT_EQ(1, perflog_init());
  perflog_set_mode(PERFLOG_FASTFORWARD);
  perflog_sample(1);
  // Taken from the store, because the test fixes only the step between two samples, not where
  // fast-forward begins.
  time_t first = (time_t)perflog_find("disk_space")->store->last_sample.time;
  perflog_sample(1);
  EXPECT_EQ(first + 10, (time_t)perflog_find("disk_space")->store->last_sample.time);
  // The clock stands still; fast-forward still moves on.
  EXPECT_EQ(T, g_now);
  perflog_set_mode(PERFLOG_FREEZEFRAME);
  // Moves the clock a whole day past the last sample. A graph ending at the clock would be shifted
  // by that day, so equality with the picture ending at first + 10 shows the clock was ignored.
  g_now = T + 86400;
  ASSERT_EQ(1, perflog_graph("perflog/imgcache/disk_space-day.png"));
  gdImagePtr frozen = decode(home_.file("perflog/imgcache/disk_space-day.png"));
  ASSERT_NE(nullptr, frozen);
  gdImagePtr want = drawn_directly(home_.file("direct.png"), perflog_find("disk_space"), PERFLOG_DAY, (int)(first + 10));
  ASSERT_NE(nullptr, want);
  EXPECT_TRUE(same_pixels(want, frozen));
  gdImageDestroy(want);
  gdImageDestroy(frozen);
}

}  // namespace
