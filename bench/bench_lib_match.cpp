// Pattern lists and wildcards: 100,000 group names against a 20-element list, an address list,
// and adversarial wildcard patterns. Heap allocations are counted by interposing malloc.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include "runtime/lib_match.h"

// Times lib_list_match and lib_wildmat under Google Benchmark. The list benchmarks build their
// input from fixed seeds before the timed loop, then read g_allocs around each pass, so the
// difference divided by the calls gives allocations per call. The wildcard benchmarks use texts
// that cannot match and put the last result in the label. The counter covers the whole process, so
// allocations by another thread during a pass would be counted too.
extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);

namespace {
// Constant-initialised, so allocations made before main find it ready. Relaxed additions are
// enough because the count orders no other memory.
std::atomic<long long> g_allocs{0};
}

// Needs C linkage outside the unnamed namespace to take the library's place. Calling malloc here
// would recurse without end, hence __libc_malloc; blocks still come from glibc's heap, so its free
// needs no replacement.
extern "C" void *malloc(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
extern "C" void *calloc(size_t c, size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(c, n);
}
extern "C" void *realloc(void *p, size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}

namespace {

// No element names uk or junk, so generated names with those tops can be reached only by elements
// that begin with a star.
const char *k_group_list =
    "comp.*,!comp.lang.*,comp.lang.c,alt.*,!alt.binaries.*,alt.binaries.ok.*,misc.*,news.*,"
    "!news.admin.*,rec.*,sci.*,soc.*,talk.*,humanities.*,!*.test,*.answers,de.*,fr.*,!*.bin?ries.*,local.*";

const char *k_addr_list =
    "127.0.0.1,10.0.0.0/8,!10.66.0.0/16,192.168.1-5.*,172.16.0.0/12,*.example.net,!bad.example.net,"
    "203.0.113.*,198.51.100.0/24,2001:db8::*";

std::vector<std::string> make_groups(int n) {
  static const char *const tops[] = {"comp", "alt", "misc", "news", "rec", "sci", "soc", "talk", "de", "local",
                                     "uk", "fr", "humanities", "junk"};
  static const char *const mids[] = {"lang", "binaries", "os", "test", "answers", "admin", "games", "music"};
  std::vector<std::string> v;
  v.reserve(static_cast<size_t>(n));
  unsigned s = 12345;
  for (int i = 0; i < n; i++) {
    s = s * 1103515245u + 12345u;
    std::string g = tops[(s >> 8) % 14];
    g += ".";
    g += mids[(s >> 16) % 8];
    g += ".sub" + std::to_string(i % 977);
    // s >> 24 is 0 to 255 and 86 of those values divide by 3, so about a third of the names get
    // the ending that !*.test is aimed at.
    if ((s >> 24) % 3 == 0) g += ".test";
    v.push_back(g);
  }
  return v;
}

std::vector<std::string> make_addrs(int n) {
  std::vector<std::string> v;
  unsigned s = 777;
  for (int i = 0; i < n; i++) {
    s = s * 1103515245u + 12345u;
    char buf[64];
    // The top four bits give 0 to 15, four values for each case.
    switch ((s >> 28) % 4) {
      case 0:
        snprintf(buf, sizeof buf, "10.%u.%u.%u", (s >> 4) & 255, (s >> 12) & 255, (s >> 20) & 255);
        break;
      case 1:
        // The third number runs from 0 to 7, so 0, 6 and 7 fall outside the list's 1-5 range.
        snprintf(buf, sizeof buf, "192.168.%u.%u", (s >> 4) % 8, (s >> 12) & 255);
        break;
      case 2:
        snprintf(buf, sizeof buf, "host%u.example.net", s % 10000);
        break;
      default:
        snprintf(buf, sizeof buf, "10.%u.0.1.attacker.example", (s >> 4) & 255);
        break;
    }
    v.push_back(buf);
  }
  return v;
}

void BM_ListMatch100kGroups(benchmark::State &state) {
  auto groups = make_groups(100000);
  long long matched = 0, allocs = 0, calls = 0;
  for (auto _ : state) {
    long long before = g_allocs.load();
    // Results are summed, so accepted_share is a true share only while lib_list_match returns 0 or
    // 1.
    for (const auto &g : groups) matched += lib_list_match(k_group_list, g.c_str());
    allocs += g_allocs.load() - before;
    calls += static_cast<long long>(groups.size());
  }
  benchmark::DoNotOptimize(matched);
  state.counters["allocs_per_call"] = static_cast<double>(allocs) / static_cast<double>(calls);
  state.counters["accepted_share"] = static_cast<double>(matched) / static_cast<double>(calls);
}
BENCHMARK(BM_ListMatch100kGroups)->Unit(benchmark::kMillisecond);

void BM_ListMatch100kAddresses(benchmark::State &state) {
  auto addrs = make_addrs(100000);
  long long matched = 0, allocs = 0, calls = 0;
  for (auto _ : state) {
    long long before = g_allocs.load();
    for (const auto &a : addrs) matched += lib_list_match(k_addr_list, a.c_str());
    allocs += g_allocs.load() - before;
    calls += static_cast<long long>(addrs.size());
  }
  benchmark::DoNotOptimize(matched);
  state.counters["allocs_per_call"] = static_cast<double>(allocs) / static_cast<double>(calls);
  state.counters["accepted_share"] = static_cast<double>(matched) / static_cast<double>(calls);
}
BENCHMARK(BM_ListMatch100kAddresses)->Unit(benchmark::kMillisecond);

// Star patterns that make a naive backtracking matcher exponential.
void BM_WildmatStars(benchmark::State &state) {
  // Without a b in the text the match must fail. The pattern's seven a's fit into 100 positions in
  // about 16 billion ways, which blind backtracking would try.
  std::string text(static_cast<size_t>(state.range(0)), 'a');
  const char *pattern = "*a*a*a*a*a*a*a*b";
  int r = 0;
  for (auto _ : state) {
    r = lib_wildmat(text.c_str(), pattern, 0, nullptr, 0);
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel(std::string("result ") + std::to_string(r));
}
BENCHMARK(BM_WildmatStars)->Arg(100)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_WildmatStarsNearMiss(benchmark::State &state) {
  // Each star's segment almost matches everywhere.
  std::string text;
  while (static_cast<int>(text.size()) < state.range(0)) text += "abababab?";
  // The text has no c, so abc fails after every ab. Whole 9-character pieces make the text
  // slightly longer than asked: 1000 becomes 1008.
  const char *pattern = "*ab*ab*ab*ab*ab*ab*abc*[xyz]";
  int r = 0;
  for (auto _ : state) {
    r = lib_wildmat(text.c_str(), pattern, 1, nullptr, 0);
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel(std::string("result ") + std::to_string(r));
}
BENCHMARK(BM_WildmatStarsNearMiss)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// '%' stays inside one path component; nested '%' runs would be polynomial of high degree
// without remembering failed positions.
void BM_WildmatPercent(benchmark::State &state) {
  std::string text(static_cast<size_t>(state.range(0)), 'a');
  // The mismatch, x against y, comes only at the last character, after a split of the a's has
  // already reached the slash.
  text += "/x";
  const char *pattern = "%a%a%a%a%a%a%a%a/y";
  int r = 0;
  for (auto _ : state) {
    r = lib_wildmat(text.c_str(), pattern, 0, nullptr, 1);
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel(std::string("result ") + std::to_string(r));
}
BENCHMARK(BM_WildmatPercent)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
