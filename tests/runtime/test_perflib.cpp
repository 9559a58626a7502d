// Performance counters: titles, counter paths, the object list, values read from /proc, and the
// formatting rules checked on samples built by hand.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "runtime/mutex.h"
#include "runtime/perflib.h"

namespace {

// Checks the performance counters in two ways: with values collected from the running system and
// with samples put together by hand. A query holds the counters and the current sample;
// perf_collect or the perf_sample calls fill the sample, and read turns it into a number and a
// text for one counter. Rates and changes are measured from the counter's previous reading, so
// those tests read once, take another sample and read again. A hand-built sample goes in a fixed
// order: begin, an object, its blocks, end. The process counters look for this program itself, by
// the last part of the path behind /proc/self/exe.
std::string self_name() {
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return "";
  exe[n] = 0;
  return strrchr(exe, '/') + 1;
}

struct Reading {
  double value;
  std::string text;
};

// The value starts at -1, so a 0.0 seen by a test was written by the library and is not a
// leftover. The call is given no buffer size, so text has to be large enough for whatever it
// writes.
Reading read(perf_counter *c) {
  double v = -1;
  char text[1000];
  perf_counter_value(c, &v, text);
  return {v, text};
}

// Gives each test its own query. Counters made through add are not freed one by one; TearDown
// hands back only the query.
class PerfQuery : public ::testing::Test {
 protected:
  void SetUp() override {
    mutex_init();
    ASSERT_EQ(perf_query_new(&q), 1);
    ASSERT_NE(q, nullptr);
  }
  void TearDown() override { perf_query_free(q); }
  perf_counter *add(const std::string &path) {
    perf_counter *c = nullptr;
    // A non-fatal check, because GoogleTest's fatal ones need a function that returns void. After
    // a failure the caller may therefore get a null pointer.
    EXPECT_EQ(perf_add_counter(q, path.c_str(), &c), 1) << path;
    return c;
  }
  perf_query *q = nullptr;
};

// Works without a query and needs the title table to be empty at the start; a load still held from
// elsewhere would break the first check.
TEST(PerfTitles, LoadedOnceAndCounted) {
  EXPECT_EQ(perflib_title(6), nullptr);  // nothing loaded yet
  ASSERT_EQ(perflib_load_titles(0), 1);
  EXPECT_STREQ(perflib_title(6), "% Processor Time");
  EXPECT_STREQ(perflib_title(238), "Processor");
  EXPECT_EQ(perflib_title(7), nullptr);
  EXPECT_EQ(perflib_title(100000), nullptr);
  // The search ignores case. An unknown title and a null pointer both give 0, so 0 can't be used
  // as a title number.
  EXPECT_EQ(perflib_title_index("% PROCESSOR time"), 6);
  EXPECT_EQ(perflib_title_index("PhysicalDisk"), 234);
  EXPECT_EQ(perflib_title_index("No Such Title"), 0);
  EXPECT_EQ(perflib_title_index(nullptr), 0);
  // A second load only counts.
  ASSERT_EQ(perflib_load_titles(1), 1);
  EXPECT_STREQ(perflib_title(6), "% Processor Time");
  perflib_unload_titles();
  // Two loads need two unloads: after the first one the names are still there, after the second
  // they are gone.
  EXPECT_STREQ(perflib_title(6), "% Processor Time");
  perflib_unload_titles();
  EXPECT_EQ(perflib_title(6), nullptr);
  // Help texts sit one number above their counter.
  ASSERT_EQ(perflib_load_titles(1), 1);
  // Argument 1 loads the help texts instead of the names, so 7 is filled and 6 is empty. The same
  // argument changed nothing above, because the names were still loaded then.
  EXPECT_NE(perflib_title(7), nullptr);
  EXPECT_EQ(perflib_title(6), nullptr);
  perflib_unload_titles();
  // Only 0 and 1 are tried with success; 2 is refused and loads nothing that would need an unload
  // here.
  EXPECT_EQ(perflib_load_titles(2), 0);
}

TEST_F(PerfQuery, PathsAreParsedAndUnknownNamesRefused) {
  perf_counter *c = add("\\Processor(_Total)\\% Processor Time");
  EXPECT_EQ(c->object, 238);
  EXPECT_STREQ(c->instance, "_Total");
  EXPECT_EQ(c->counter, 6);
  EXPECT_STREQ(c->path, "\\Processor(_Total)\\% Processor Time");
  perf_counter *m = add("\\Memory\\Committed Bytes");
  EXPECT_EQ(m->instance, nullptr);
  EXPECT_EQ(q->counters, m);  // newest first
  EXPECT_EQ(m->next, c);
  // Starts as a non-null dummy that is never followed, to show that a refused path sets the
  // caller's pointer to null.
  perf_counter *none = reinterpret_cast<perf_counter *>(1);
  EXPECT_EQ(perf_add_counter(q, "\\", &none), 0);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(perf_add_counter(q, "", nullptr), 0);
  EXPECT_EQ(perf_add_counter(q, "\\Nothing\\Committed Bytes", nullptr), 0);
  EXPECT_EQ(perf_add_counter(q, "\\Memory\\Nothing", nullptr), 0);
  // The prefix has 8 characters, so the path is 1003 long; it must be refused like any other
  // unknown name.
  EXPECT_EQ(perf_add_counter(q, ("\\Memory\\" + std::string(995, 'x')).c_str(), nullptr), 0);
  // Object numbers stand in the order of first use, and the refused paths have added nothing.
  EXPECT_STREQ(q->objects, "238 4");
}

TEST_F(PerfQuery, ObjectListComparesWholeNumbers) {
  add("\\Process(x)\\Working Set");
  add("\\Process(x)\\Thread Count");
  add("\\System\\Context Switches/sec");  // 2 is part of 230 but not the same number
  add("\\Processor(_Total)\\% User Time");
  // Process is used twice but listed once. A plain text search would find the 2 inside "230" and
  // leave System out.
  EXPECT_STREQ(q->objects, "230 2 238");
}

TEST_F(PerfQuery, DiskTransfersAreTheReadsAndWritesTogether) {
  perf_counter *transfers = add("\\PhysicalDisk(_Total)\\Disk Transfers/sec");
  perf_counter *reads = add("\\PhysicalDisk(_Total)\\Disk Reads/sec");
  perf_counter *writes = add("\\PhysicalDisk(_Total)\\Disk Writes/sec");
  ASSERT_NE(nullptr, transfers);
  ASSERT_EQ(perf_collect(q), 1);
  // These first readings set the starting point. All three counters then cover the same two
  // samples, which is why the reads and writes can be expected to add up to the transfers.
  read(transfers);
  read(reads);
  read(writes);
  ASSERT_EQ(perf_collect(q), 1);
  Reading t = read(transfers);
  double sum = read(reads).value + read(writes).value;
  // The relative part of the tolerance covers rounding; the small fixed part keeps it above zero
  // when the disks were idle and the sum is 0.
  EXPECT_NEAR(t.value, sum, 1e-6 * sum + 1e-9);
  EXPECT_EQ(t.text.substr(t.text.size() - 5), " /sec") << t.text;
}

TEST_F(PerfQuery, ValuesFromProc) {
  perf_counter *cpu = add("\\Processor(_Total)\\% Processor Time");
  perf_counter *committed = add("\\Memory\\Committed Bytes");
  perf_counter *available = add("\\Memory\\Available MBytes");
  perf_counter *ws = add("\\Process(" + self_name() + ")\\Working Set");
  perf_counter *threads = add("\\Process(" + self_name() + ")\\Thread Count");
  perf_counter *pid = add("\\Process(" + self_name() + ")\\ID Process");
  perf_counter *switches = add("\\System\\Context Switches/sec");
  perf_counter *reads = add("\\PhysicalDisk(_Total)\\Disk Reads/sec");
  ASSERT_EQ(perf_collect(q), 1);
  read(cpu);  // the first reading measures from zero
  read(switches);
  read(reads);
  // Some work between the samples.
  volatile double x = 0;
  // The volatile variable keeps the compiler from removing the loop, so processor time really
  // passes between the two samples.
  for (int i = 0; i < 20000000; i++) x = x + i;
  ASSERT_EQ(perf_collect(q), 1);

  Reading r = read(cpu);
  EXPECT_GE(r.value, 0.0);
  EXPECT_LE(r.value, 100.0);
  EXPECT_EQ(r.text.rfind("{counter rate}  ", 0), 0u) << r.text;
  EXPECT_EQ(r.text.substr(r.text.size() - 2), " %");
  r = read(committed);
  EXPECT_GT(r.value, 0.0);
  EXPECT_EQ(r.text.rfind("{number} ", 0), 0u) << r.text;
  EXPECT_GT(read(available).value, 0.0);
  EXPECT_GT(read(ws).value, 1024.0 * 1024);
  EXPECT_GE(read(threads).value, 1.0);
  EXPECT_EQ(read(pid).value, (double)getpid());
  r = read(switches);
  EXPECT_GE(r.value, 0.0);
  EXPECT_EQ(r.text.substr(r.text.size() - 5), " /sec") << r.text;
  r = read(reads);
  // An idle disk may rightly give 0, so only the presence of the counter is checked.
  EXPECT_NE(r.text, "NO-SUCH-COUNTER");
  // One instance for each configured processor and one for _Total: 8 processors give 9. An object
  // that has no instances gives -1 instead.
  EXPECT_EQ(perf_instance_count(cpu), (int)sysconf(_SC_NPROCESSORS_CONF) + 1);
  EXPECT_EQ(perf_instance_count(committed), -1);
  EXPECT_EQ(perf_instance_count(ws), 1);
}

TEST_F(PerfQuery, AbsentProcessAndCounterBeforeAnySample) {
  // Adding the counter succeeds although no such process exists: object and counter names are
  // checked when a path is added, the instance only when a value is read.
  perf_counter *c = add("\\Process(no-such-process)\\Working Set");
  EXPECT_EQ(read(c).text, "NO-SUCH-COUNTER");  // no sample yet
  perf_collect(q);
  Reading r = read(c);
  EXPECT_EQ(r.value, 0.0);
  EXPECT_EQ(r.text, "NO-SUCH-COUNTER");
}

// Samples built by hand: the counters take whatever type the definitions give them.
class PerfSample : public PerfQuery {
 protected:
  void SetUp() override {
    // The base SetUp must run first, since it makes the query that add works on.
    PerfQuery::SetUp();
    committed = add("\\Memory\\Committed Bytes");  // title 26
    limit = add("\\Memory\\Commit Limit");         // title 30
    zero = add("\\Processor(0)\\% User Time");     // title 142
    plain = add("\\Processor\\% User Time");
    spaced = add("\\Processor(0 C:)\\% User Time");
    total = add("\\Processor(_Total)\\% Privileged Time");
  }
  // One sample: Memory with the two definitions given, then Processor with four instances.
  void sample(long long perf_time, long long t100, perf_def mem[2], unsigned long long m0, unsigned long long m1,
              unsigned long long user0 = 0) {
    // The clock runs at 1,000,000,000 ticks a second, so perf_time is in nanoseconds, while t100
    // counts units of 100 ns.
    ASSERT_EQ(perf_sample_begin(q, perf_time, 1000000000LL, t100), 1);
    // The -1 marks an object without instances, whose block takes a null name. Processor passes 0
    // below, and each of its blocks needs a name.
    ASSERT_EQ(perf_sample_object(q, 4, -1, mem, 2), 1);
    unsigned long long mv[2] = {m0, m1};
    ASSERT_EQ(perf_sample_block(q, nullptr, mv), 1);
    perf_def cpu[2] = {{142, PERF_COUNTER_LARGE_RAWCOUNT, 8}, {144, PERF_COUNTER_LARGE_RAWCOUNT, 8}};
    ASSERT_EQ(perf_sample_object(q, 238, 0, cpu, 2), 1);
    // In each pair the first value belongs to title 142 and the second to 144, in the order of the
    // definitions. The instance names are near misses of one another, to test the matching.
    unsigned long long a[2] = {user0, 1}, b[2] = {222, 2}, c[2] = {333, 3}, d[2] = {444, 4};
    ASSERT_EQ(perf_sample_block(q, "0", a), 1);
    ASSERT_EQ(perf_sample_block(q, "0 C:", b), 1);
    ASSERT_EQ(perf_sample_block(q, "_Totalx", c), 1);
    ASSERT_EQ(perf_sample_block(q, "00", d), 1);
    ASSERT_EQ(perf_sample_end(q), 1);
  }
  perf_counter *committed, *limit, *zero, *plain, *spaced, *total;
};

TEST_F(PerfSample, InstancesMatchByNameOrUpToABlank) {
  perf_def mem[2] = {{26, PERF_COUNTER_LARGE_RAWCOUNT, 8}, {30, PERF_COUNTER_RAWCOUNT, 4}};
  // The four blocks carry 111, 222, 333 and 444 as user time. Reading 222 shows that "0 C:" was
  // the last match and that "00" is not one, as it would have given 444.
  sample(0, 0, mem, 5, 6, 111);
  // "0" matches "0" and "0 C:"; the last match gives the value.
  EXPECT_EQ(read(zero).value, 222.0);
  EXPECT_EQ(read(zero).text, "{number} 222.000000");
  // A counter without an instance name matches no instance; one whose own name holds a blank
  // matches nothing either; "_Total" is not "_Totalx".
  EXPECT_EQ(read(plain).text, "NO-SUCH-COUNTER");
  EXPECT_EQ(read(spaced).text, "NO-SUCH-COUNTER");
  EXPECT_EQ(read(total).text, "NO-SUCH-COUNTER");
  // Counts all the blocks of the object, not just the two that match.
  EXPECT_EQ(perf_instance_count(zero), 4);
  EXPECT_EQ(perf_instance_count(committed), -1);
}

TEST_F(PerfSample, ObjectWithoutInstancesIgnoresTheInstanceName) {
  perf_counter *named = add("\\Memory(anything)\\Committed Bytes");
  perf_def mem[2] = {{26, PERF_COUNTER_LARGE_RAWCOUNT, 8}, {30, PERF_COUNTER_RAWCOUNT, 4}};
  // The first value does not fit in 32 bits, so it comes back whole only if all 8 bytes are read;
  // a double still holds it exactly.
  sample(0, 0, mem, 123456789012LL, 7);
  EXPECT_EQ(read(named).value, 123456789012.0);
  EXPECT_EQ(read(limit).value, 7.0);
}

TEST_F(PerfSample, TypesAndSizes) {
  struct Case {
    unsigned type;
    unsigned size;
    const char *text;
  } cases[] = {
      {PERF_COUNTER_RAWCOUNT, 3, "<unhandled size 3>"},
      {PERF_TYPE_ZERO, 4, "ZERO"},
      {PERF_TYPE_TEXT, 4, "text counter"},
      {PERF_ELAPSED_TIME, 8, "UNHANDLED TYPE "},
      {PERF_TYPE_COUNTER | PERF_COUNTER_FRACTION | PERF_TIMER_100NS, 8, "UNHANDLED TYPE "},
      {PERF_TYPE_COUNTER | PERF_COUNTER_BASE | PERF_TIMER_100NS, 4, "{counter base}  77.000000"},
      {PERF_COUNTER_RAWCOUNT | PERF_DISPLAY_SECONDS, 1, "{number} 77.000000 secs"},
      {PERF_COUNTER_RAWCOUNT, 2, "{number} 77.000000"},
  };
  for (const Case &c : cases) {
    perf_def mem[2] = {{26, c.type, c.size}, {30, PERF_COUNTER_RAWCOUNT, 4}};
    // 77 fits in a single byte, so the same number is expected at sizes 1, 2 and 4.
    sample(0, 0, mem, 77, 5);
    Reading r = read(committed);
    EXPECT_EQ(r.text, c.text) << std::hex << c.type << " " << c.size;
    // Texts that begin with a brace carry a number; the others are messages, and their value must
    // be 0.
    if (c.text[0] != '{') {
      EXPECT_EQ(r.value, 0.0);
    }
    // The definitions after it are still read at their own offsets.
    EXPECT_EQ(read(limit).value, 5.0);
  }
}

TEST_F(PerfSample, RatesOverTheSampleInterval) {
  perf_def mem[2] = {{26, PERF_COUNTER_BULK_COUNT, 8}, {30, PERF_100NSEC_TIMER_INV, 8}};
  // Tick timer in whole seconds: 2.5 s counts as 2.
  sample(1000000000LL, 10000000LL, mem, 100, 0);
  read(committed);
  read(limit);
  // The tick clock moves from 1.0 s to 3.5 s, which counts as 2 whole seconds: (600 - 100) / 2 =
  // 250, where the exact 2.5 s would give 200.
  sample(3500000000LL, 20000000LL, mem, 600, 2500000);
  Reading r = read(committed);
  EXPECT_EQ(r.value, 250.0);
  EXPECT_EQ(r.text, "{counter rate}  250.000000 /sec");
  // Idle for a quarter of the 100-ns interval: 75 % busy.
  r = read(limit);
  // The 100-ns clock advances by 10,000,000 and the idle counter by 2,500,000, so the result is
  // 100 * (1 - 0.25).
  EXPECT_DOUBLE_EQ(r.value, 75.0);
  EXPECT_EQ(r.text, "{counter rate}  75.000000 %");
  // No time at all between two samples: no rate.
  sample(3500000000LL, 20000000LL, mem, 900, 2500000);
  // The count rose by 300 over an interval of zero; the result is 0 instead of a division by zero.
  EXPECT_EQ(read(committed).value, 0.0);
}

TEST_F(PerfSample, ValueSubtypeGivesTheChange) {
  perf_def mem[2] = {{26, PERF_TYPE_COUNTER | PERF_COUNTER_VALUE | PERF_SIZE_LARGE, 8},
                     {30, PERF_COUNTER_RAWCOUNT, 4}};
  sample(0, 0, mem, 40, 0);
  EXPECT_EQ(read(committed).value, 40.0);  // measured from zero
  // Both samples carry time 0, yet the change 55 - 40 = 15 comes out, because this subtype is not
  // divided by an interval.
  sample(0, 0, mem, 55, 0);
  Reading r = read(committed);
  EXPECT_EQ(r.value, 15.0);
  EXPECT_EQ(r.text, "{counter value}  15.000000");
}

TEST_F(PerfSample, LargeSamplesGrowTheBuffer) {
  perf_def cpu[2] = {{142, PERF_COUNTER_LARGE_RAWCOUNT, 8}, {144, PERF_COUNTER_LARGE_RAWCOUNT, 8}};
  ASSERT_EQ(perf_sample_begin(q, 0, 1000000000LL, 0), 1);
  ASSERT_EQ(perf_sample_object(q, 238, 0, cpu, 2), 1);
  for (int i = 0; i < 5000; i++) {
    unsigned long long v[2] = {(unsigned long long)i, 0};
    ASSERT_EQ(perf_sample_block(q, std::to_string(i).c_str(), v), 1);
  }
  ASSERT_EQ(perf_sample_end(q), 1);
  // The values alone take 5000 * 16 = 80,000 bytes; the names and the data kept for each block
  // must account for the rest.
  EXPECT_GE(q->size, 140000);
  // The counter is added after the sample was finished and still finds its value, since a sample
  // is searched at the time of reading.
  perf_counter *last = add("\\Processor(4999)\\% User Time");
  EXPECT_EQ(read(last).value, 4999.0);
  EXPECT_EQ(perf_instance_count(last), 5000);
}

TEST_F(PerfSample, BlocksMustFitTheirObject) {
  perf_def mem[1] = {{26, PERF_COUNTER_RAWCOUNT, 4}};
  ASSERT_EQ(perf_sample_begin(q, 0, 1, 0), 1);
  unsigned long long v[1] = {1};
  EXPECT_EQ(perf_sample_block(q, nullptr, v), 0);  // no object yet
  ASSERT_EQ(perf_sample_object(q, 4, -1, mem, 1), 1);
  EXPECT_EQ(perf_sample_block(q, "named", v), 0);  // this object has no instances
  ASSERT_EQ(perf_sample_object(q, 238, 0, mem, 1), 1);
  EXPECT_EQ(perf_sample_block(q, nullptr, v), 0);  // this one needs a name
  // The refused blocks do not spoil the sample, which can still be ended normally.
  ASSERT_EQ(perf_sample_end(q), 1);
}

}  // namespace
