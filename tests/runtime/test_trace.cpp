// The trace ring: recording, wrapping, per-thread sections and the dump file.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/thread.h"
#include "runtime/trace.h"
#include "tests/support/zn_test.h"

namespace {

std::vector<std::string> dump_lines(const std::string &path, int sig, int tid) {
  trace_dump(path.c_str(), sig, tid);
  std::vector<std::string> lines;
  std::istringstream in(zn_test::read_file(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

int count_with(const std::vector<std::string> &lines, const std::string &part) {
  int n = 0;
  for (const std::string &l : lines) n += l.find(part) != std::string::npos;
  return n;
}

TEST(Trace, DumpStartsWithTheHeaderAndEndsWithTheDate) {
  zn_test::TempDir dir;
  trace_init(nullptr);
  trace_global_line = 4711;
  trace_point(__FILE__, 10, "header check");
  int tid = th_thread_id();
  std::vector<std::string> lines = dump_lines(dir.file("trace.log"), 11, tid);
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[0], "-----------Trace of all threads Starts ----------- signal 11 thread " + std::to_string(tid) + " ");
  EXPECT_EQ(count_with(lines, "-----------Trace all threads ENDS ----------- signal 11 thread "), 1);
  EXPECT_EQ(count_with(lines, "-----------Trace Starts of problem thread --- signal 11 thread "), 1);
  EXPECT_EQ(count_with(lines, "-----------Trace ENDS ----------- signal 11 thread "), 1);
  const std::string &last = lines.back();
  EXPECT_EQ(last.rfind("Date of trace dump ", 0), 0u) << last;
  EXPECT_NE(last.find(", global_line=4711"), std::string::npos) << last;
  // "Date of trace dump " + the 24-character local date.
  EXPECT_EQ(last.find(", global_line="), 19u + 24u) << last;
  trace_global_line = 0;
}

TEST(Trace, WrappedRingKeepsTheNewest5200OldestFirst) {
  zn_test::TempDir dir;
  for (int i = 0; i < 6000; i++) trace_point("wrap.cpp", i, ("wrap " + std::to_string(i)).c_str());
  std::vector<std::string> lines = dump_lines(dir.file("trace.log"), 1, th_thread_id());
  std::vector<int> seen;
  bool in_all = true;
  for (const std::string &l : lines) {
    if (l.find("Trace all threads ENDS") != std::string::npos) in_all = false;
    size_t at = l.find(" wrap.cpp:");
    if (in_all && at != std::string::npos) seen.push_back(atoi(l.c_str() + at + 10));
  }
  ASSERT_EQ(seen.size(), 5200u);
  for (int i = 0; i < 5200; i++) ASSERT_EQ(seen[i], 800 + i) << "position " << i;
}

TEST(Trace, LongTextIsCutTo90Characters) {
  zn_test::TempDir dir;
  std::string text(100, 'q');
  trace_point("long.cpp", 1, text.c_str());
  std::vector<std::string> lines = dump_lines(dir.file("trace.log"), 1, th_thread_id());
  std::string want = "long.cpp:1 " + std::string(90, 'q');
  bool found = false;
  for (const std::string &l : lines)
    if (l.size() >= want.size() && l.compare(l.size() - want.size(), want.size(), want) == 0 &&
        l.find(std::string(91, 'q')) == std::string::npos)
      found = true;
  EXPECT_TRUE(found);
}

TEST(Trace, ProblemThreadSectionAndLastEntryBelongToTheGivenThread) {
  zn_test::TempDir dir;
  int me = th_thread_id();
  // The last entries are kept by thread id modulo TRACE_LAST_SIZE: a worker whose id shares the
  // main thread's position (the kernel's ids are not ours to choose) is replaced before it traces.
  int other_tid = 0;
  for (int tries = 0; tries < 100 && other_tid == 0; tries++) {
    std::thread worker([&] {
      int id = th_thread_id();
      if (id % TRACE_LAST_SIZE == me % TRACE_LAST_SIZE) return;
      other_tid = id;
      trace_point("worker.cpp", 7, "from the worker");
    });
    worker.join();
  }
  ASSERT_NE(other_tid, 0);
  trace_point("main.cpp", 8, "from the main thread");
  std::vector<std::string> lines = dump_lines(dir.file("trace.log"), 2, me);
  size_t problem = 0;
  for (size_t i = 0; i < lines.size(); i++)
    if (lines[i].find("Trace Starts of problem thread") != std::string::npos) problem = i;
  ASSERT_GT(problem, 0u);
  int worker_in_all = 0, worker_in_problem = 0, main_in_problem = 0;
  char worker_line[100], main_line[100];
  snprintf(worker_line, sizeof worker_line, "[%d] worker.cpp:7 from the worker", other_tid);
  snprintf(main_line, sizeof main_line, "[%d] main.cpp:8 from the main thread", me);
  for (size_t i = 0; i < lines.size(); i++) {
    bool w = lines[i] == worker_line;
    bool m = lines[i] == main_line;
    if (i < problem) worker_in_all += w;
    if (i > problem) worker_in_problem += w, main_in_problem += m;
  }
  EXPECT_EQ(worker_in_all, 1);
  EXPECT_EQ(worker_in_problem, 0);
  EXPECT_EQ(main_in_problem, 1);
  EXPECT_EQ(count_with(lines, std::string("LAST FOR THREAD ") + main_line), 1);

  // A thread whose id shares the last-entry position is not shown the main thread's entry.
  lines = dump_lines(dir.file("trace2.log"), 2, me + 500);
  EXPECT_EQ(count_with(lines, "LAST FOR THREAD"), 0);
  lines = dump_lines(dir.file("trace3.log"), 2, other_tid);
  EXPECT_EQ(count_with(lines, std::string("LAST FOR THREAD ") + worker_line), 1);
}

TEST(Trace, ConcurrentPointsAreAllRecorded) {
  zn_test::TempDir dir;
  const int threads = 8, each = 500;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; t++)
    pool.emplace_back([t] {
      for (int i = 0; i < each; i++) trace_point("many.cpp", t, "concurrent");
    });
  for (std::thread &t : pool) t.join();
  std::vector<std::string> lines = dump_lines(dir.file("trace.log"), 3, th_thread_id());
  // 4000 points fit in the ring; the all-threads section holds each once.
  int n = 0;
  for (const std::string &l : lines) {
    if (l.find("Trace all threads ENDS") != std::string::npos) break;
    n += l.find(" many.cpp:") != std::string::npos;
  }
  EXPECT_EQ(n, threads * each);
}

// Lines of the all-threads section that name file, as (thread, line, text).
struct point {
  int tid, line;
  std::string text;
};

// "<prefix><n>", built without string concatenation of short literals (which g++ 12 misreads
// as overlapping copies at -O3).
std::string numbered(const char *prefix, int n) {
  char buf[64];
  snprintf(buf, sizeof buf, "%s%d", prefix, n);
  return buf;
}

std::vector<point> all_threads_points(const std::vector<std::string> &lines, const std::string &file,
                                      int *malformed) {
  std::vector<point> out;
  std::string mark = " " + file + ":";
  for (const std::string &l : lines) {
    if (l.find("Trace all threads ENDS") != std::string::npos) break;
    size_t at = l.find(mark);
    if (at == std::string::npos) continue;
    point p{0, 0, ""};
    char text[128] = "";
    if (sscanf(l.c_str(), "[%d]", &p.tid) != 1 ||
        sscanf(l.c_str() + at + mark.size(), "%d %127[^\n]", &p.line, text) < 1) {
      (*malformed)++;
      continue;
    }
    p.text = text;
    out.push_back(p);
  }
  return out;
}

TEST(Trace, ConcurrentPointsPastTheRingKeepTheNewestInEachThreadsOrder) {
  zn_test::TempDir dir;
  const int threads = 8, each = 2000;
  std::vector<std::thread> pool;
  std::vector<int> tids(threads);
  for (int t = 0; t < threads; t++)
    pool.emplace_back([t, &tids] {
      tids[t] = th_thread_id();
      for (int i = 0; i < each; i++) trace_point("wrapmany.cpp", i, numbered("p", i).c_str());
      trace_point("final.cpp", 99999, "done");
    });
  for (std::thread &t : pool) t.join();
  std::vector<std::string> lines = dump_lines(dir.file("trace.log"), 4, th_thread_id());
  int malformed = 0;
  std::vector<point> seen = all_threads_points(lines, "wrapmany.cpp", &malformed);
  EXPECT_EQ(malformed, 0);
  // The ring holds the newest 5200 points, the threads' final points among them; a writer
  // overtaken by a whole turn of the ring may leave a slot to an older point, which the dump
  // leaves out.
  EXPECT_LE(seen.size(), 5200u);
  EXPECT_GE(seen.size(), 5000u);
  std::map<int, int> last_line;
  int out_of_order = 0, torn = 0;
  for (const point &p : seen) {
    if (p.text != numbered("p", p.line)) torn++;
    auto it = last_line.find(p.tid);
    if (it != last_line.end() && p.line <= it->second) out_of_order++;
    last_line[p.tid] = p.line;
  }
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(out_of_order, 0);
  // Every thread's own last point is its latest, unless another thread shares its position.
  for (int t = 0; t < threads; t++) {
    int shared = 0;
    for (int u = 0; u < threads; u++) shared += (tids[u] % 500) == (tids[t] % 500);
    if (shared > 1) continue;
    std::vector<std::string> mine = dump_lines(dir.file(numbered("t", t) + ".log"), 4, tids[t]);
    EXPECT_EQ(count_with(mine, numbered("LAST FOR THREAD [", tids[t]) + "] final.cpp:99999 done"), 1)
        << "thread " << t;
  }
}

// Threads record into shards of their own; the dump merges them back into the order in which the
// points were made. Two threads taking turns give a known order across them.
TEST(Trace, PointsOfThreadsTakingTurnsAreDumpedInTheOrderMade) {
  zn_test::TempDir dir;
  const int turns = 300;
  std::atomic<int> turn{0};
  auto player = [&turn](int me) {
    for (int i = me; i < 2 * turns; i += 2) {
      while (turn.load(std::memory_order_acquire) != i) std::this_thread::yield();
      trace_point("turns.cpp", i, numbered("t", i).c_str());
      turn.store(i + 1, std::memory_order_release);
    }
  };
  std::thread a(player, 0), b(player, 1);
  a.join();
  b.join();
  std::vector<std::string> lines = dump_lines(dir.file("trace.log"), 6, th_thread_id());
  int malformed = 0;
  std::vector<point> seen = all_threads_points(lines, "turns.cpp", &malformed);
  EXPECT_EQ(malformed, 0);
  ASSERT_EQ(seen.size(), (size_t)(2 * turns));
  for (int i = 0; i < 2 * turns; i++) {
    ASSERT_EQ(seen[(size_t)i].line, i) << "position " << i;
    EXPECT_EQ(seen[(size_t)i].text, numbered("t", i));
  }
}

// Many threads, more than there are shards, each past a ring's worth: the dump keeps the newest
// points of them all, the same number one ring holds, every thread's own in order.
TEST(Trace, ManyThreadsKeepTheNewestRingsWorthAcrossShards) {
  zn_test::TempDir dir;
  const int threads = 20, each = 1000;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; t++)
    pool.emplace_back([] {
      for (int i = 0; i < each; i++) trace_point("shards.cpp", i, numbered("s", i).c_str());
    });
  for (std::thread &t : pool) t.join();
  std::vector<std::string> lines = dump_lines(dir.file("trace.log"), 7, th_thread_id());
  int malformed = 0;
  std::vector<point> seen = all_threads_points(lines, "shards.cpp", &malformed);
  EXPECT_EQ(malformed, 0);
  EXPECT_LE(seen.size(), (size_t)TRACE_RING_SIZE);
  EXPECT_GE(seen.size(), (size_t)TRACE_RING_SIZE - 200);
  std::map<int, int> last_line;
  for (const point &p : seen) {
    EXPECT_EQ(p.text, numbered("s", p.line));
    // A thread's points that are kept are its newest, one after another.
    auto it = last_line.find(p.tid);
    if (it != last_line.end()) {
      EXPECT_EQ(p.line, it->second + 1) << "thread " << p.tid;
    }
    last_line[p.tid] = p.line;
  }
  for (auto &[tid, line] : last_line) EXPECT_EQ(line, each - 1) << "thread " << tid;
}

// A thread takes its tickets a few at a time. One that records again after the ring has turned
// past the tickets it still had must neither overwrite the newer points in their slots nor lose
// its own: its point is the newest in the dump, and the others' kept points have no holes.
TEST(Trace, APointAfterTheRingTurnedPastTheThreadsTicketsIsKeptAndOverwritesNothing) {
  zn_test::TempDir dir;
  trace_point("idle.cpp", 1, "before");
  for (int t = 0; t < 2; t++)  // one thread after another: each shard gets one
    std::thread([] {
      for (int i = 0; i < 3 * TRACE_RING_SIZE; i++) trace_point("busy.cpp", i, numbered("b", i).c_str());
    }).join();
  trace_point("idle.cpp", 2, "after");
  std::vector<std::string> lines = dump_lines(dir.file("trace.log"), 8, th_thread_id());
  int malformed = 0;
  std::vector<point> idle = all_threads_points(lines, "idle.cpp", &malformed);
  ASSERT_EQ(idle.size(), 1u);
  EXPECT_EQ(idle[0].text, "after");
  size_t ends = 0;
  for (size_t i = 0; i < lines.size(); i++)
    if (lines[i].find("Trace all threads ENDS") != std::string::npos) ends = i;
  ASSERT_GT(ends, 0u);
  EXPECT_NE(lines[ends - 1].find("idle.cpp:2 after"), std::string::npos) << lines[ends - 1];
  std::vector<point> busy = all_threads_points(lines, "busy.cpp", &malformed);
  EXPECT_EQ(malformed, 0);
  EXPECT_GE(busy.size(), (size_t)TRACE_RING_SIZE - 20);
  std::map<int, int> last_line;
  for (const point &p : busy) {
    EXPECT_EQ(p.text, numbered("b", p.line));
    auto it = last_line.find(p.tid);
    if (it != last_line.end()) {
      EXPECT_EQ(p.line, it->second + 1) << "thread " << p.tid;
    }
    last_line[p.tid] = p.line;
  }
  EXPECT_EQ(count_with(lines, "] idle.cpp:2 after"), 3);  // all threads, problem thread, last
}

// A thread that stops for a while and records again after the ring has turned under it keeps
// the newer points of the others: theirs stay whole and in order, and its own new point is there.
TEST(Trace, APointAfterALongPauseLeavesTheNewerPointsOfOthers) {
  zn_test::TempDir dir;
  std::atomic<int> step{0};
  // Threads take the two shards in turn: with one thread started between them, the sleeper and
  // the busy thread share one.
  std::thread sleeper([&step] {
    trace_point("pause.cpp", 0, "before");
    step = 1;
    while (step.load() != 3) std::this_thread::yield();
    trace_point("pause.cpp", 1, "after");
  });
  while (step.load() != 1) std::this_thread::yield();
  std::thread([] { trace_point("between.cpp", 0, "between"); }).join();
  std::thread busy([] {
    for (int i = 0; i < 6000; i++) trace_point("busy.cpp", i, numbered("b", i).c_str());
  });
  busy.join();
  step = 3;
  sleeper.join();
  std::vector<std::string> lines = dump_lines(dir.file("trace.log"), 8, th_thread_id());
  int malformed = 0;
  std::vector<point> seen = all_threads_points(lines, "busy.cpp", &malformed);
  EXPECT_EQ(malformed, 0);
  ASSERT_GE(seen.size(), 5000u);
  for (size_t k = 1; k < seen.size(); k++) ASSERT_EQ(seen[k - 1].line + 1, seen[k].line) << "position " << k;
  EXPECT_EQ(5999, seen.back().line);
  EXPECT_EQ(1, count_with(lines, "pause.cpp:1 after"));
}

TEST(Trace, DumpWhileThreadsRecordListsOnlyWholeEntries) {
  zn_test::TempDir dir;
  std::atomic<bool> stop{false};
  std::vector<std::thread> pool;
  for (int t = 0; t < 4; t++)
    pool.emplace_back([&stop] {
      // Texts of different lengths, each naming its line, so a mixed entry would show.
      std::string pad;
      for (int i = 0; !stop.load(); i++) {
        pad.assign((size_t)(i % 80), (char)('a' + i % 26));
        trace_point("live.cpp", i, (numbered("p", i) + " " + pad).c_str());
      }
    });
  int malformed = 0, torn = 0, total = 0;
  for (int d = 0; d < 8; d++) {
    std::vector<std::string> lines = dump_lines(dir.file("live.log"), 5, th_thread_id());
    for (const point &p : all_threads_points(lines, "live.cpp", &malformed)) {
      total++;
      std::string pad((size_t)(p.line % 80), (char)('a' + p.line % 26));
      std::string want = numbered("p", p.line) + " " + pad;
      want.resize(std::min(want.size(), (size_t)90));
      // sscanf's %[^\n] stops at nothing but the newline; a text with no pad has lost its blank.
      std::string got = p.text;
      if (got != want && got + " " != want) torn++;
    }
  }
  stop = true;
  for (std::thread &t : pool) t.join();
  EXPECT_GT(total, 0);
  EXPECT_EQ(malformed, 0);
  EXPECT_EQ(torn, 0);
}

TEST(Trace, DumpToAnUncreatableFileStillAnswers1) {
  EXPECT_EQ(trace_dump("/nonexistent-folder/trace.log", 1, 1), 1);
}

TEST(Trace, OffStopsRecordingForGood) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        zn_test::TempDir dir;
        trace_point("before.cpp", 1, "before");
        trace_off();
        EXPECT_EQ(trace_point("after.cpp", 1, "after"), 1);
        trace_dump(dir.file("trace.log").c_str(), 9, th_thread_id());
        std::string text = zn_test::read_file(dir.file("trace.log"));
        exit(text.find("before.cpp:1") != std::string::npos && text.find("after.cpp") == std::string::npos ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
