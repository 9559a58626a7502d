/*
 * Gives tests throw-away folders, polling, whole-file reads and writes, free ports, repeatable
 * bytes and probes of the process's own memory and threads. The smaps and thread probes go through
 * read_file, which yields an empty string on failure, so they then answer -1 or false. Most
 * helpers report failure in their return value, while the TempDir constructor throws. An entered
 * TempDir changes the working folder of the whole process, which affects all its threads.
 */
#include "tests/support/zn_test.h"

#include <arpa/inet.h>
#include <limits.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace zn_test {

TempDir::TempDir(bool enter) : entered_(enter) {
  const char *base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zn_test_XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer, and buf then holds the
  // real path.
  std::string buf = tmpl;
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf;
  if (entered_) {
    char cwd[PATH_MAX];
    // Saved before the move so the destructor can go back. Nested entered folders must be
    // destroyed in reverse order, or one would return to a folder already removed.
    if (getcwd(cwd, sizeof cwd)) old_cwd_ = cwd;
    if (chdir(path_.c_str()) != 0) throw std::runtime_error("chdir failed");
  }
}

TempDir::~TempDir() {
  // Leaves before removing, so the process is not left in a deleted folder. The empty branch takes
  // the chdir result, as a destructor has no way to report it.
  if (entered_ && !old_cwd_.empty()) {
    if (chdir(old_cwd_.c_str()) != 0) {
    }
  }
  std::error_code ec;
  // The error_code form does not throw on filesystem errors, which would end the program if it
  // left a destructor.
  std::filesystem::remove_all(path_, ec);
}

// Polls with sleeps of 1, 2, 4 and so on up to 64 ms, the first step not below 50. After the
// deadline cond gets one last try, in case it came true while this thread slept, so cond must bear
// repeated calls.
bool wait_until(const std::function<bool()> &cond, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  auto step = std::chrono::milliseconds(1);
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= end) return cond();
    std::this_thread::sleep_for(step);
    if (step < std::chrono::milliseconds(50)) step *= 2;
  }
}

// Walks the mappings in order and reads the field from the one that contains at, in the kernel's
// unit of kB. Gives -1 when no mapping contains it or the field is absent.
long smaps_field_at(uintptr_t at, const char *field) {
  std::string smaps = read_file("/proc/self/smaps");
  std::string want = std::string(field) + ":";
  bool inside = false;
  size_t pos = 0;
  while (pos < smaps.size()) {
    size_t end = smaps.find('\n', pos);
    if (end == std::string::npos) end = smaps.size();
    std::string line = smaps.substr(pos, end - pos);
    pos = end + 1;
    unsigned long lo = 0, hi = 0;
    char dash = 0;
    // Field lines fail this match even when they start with a hex letter: in "AnonHugePages:" the
    // A reads as a number and n as the separator, but "onHuge" is no number.
    if (sscanf(line.c_str(), "%lx%c%lx ", &lo, &dash, &hi) == 3 && dash == '-') {  // a mapping's first line
      inside = at >= lo && at < hi;
      continue;
    }
    if (inside && line.compare(0, want.size(), want) == 0) return atol(line.c_str() + want.size());
  }
  return -1;
}

long resident_kib_at(uintptr_t at) { return smaps_field_at(at, "Rss"); }

// Dirties 256 KiB of stack and returns the block's highest address as a number for
// resident_pages_below. The block is gone by then, so the address must not be dereferenced.
// Inlining would put the block in the caller's own frame.
__attribute__((noinline)) uintptr_t touch_deep_stack(void) {
  char block[256 * 1024];
  memset(block, 0x5a, sizeof block);
  // Nothing reads the block: without this an optimised build drops the writes.
  __asm__ volatile("" : : "r"(block) : "memory");
  return (uintptr_t)&block[sizeof block - 1];
}

// Counts resident whole pages below the page that holds at. With 4096-byte pages, at 0x7010 and
// 5000 bytes, hi is 0x7000 and lo rounds up to 0x6000, so one page is examined. More than 256
// pages, or a range with unmapped parts, gives -1.
int resident_pages_below(uintptr_t at, size_t bytes) {
  uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
  uintptr_t hi = at & ~(page - 1);
  uintptr_t lo = (hi - bytes + page - 1) & ~(page - 1);
  unsigned char in[256];
  size_t n = (hi - lo) / page;
  if (n > sizeof in || mincore((void *)lo, hi - lo, in) != 0) return -1;
  int resident = 0;
  // Only the lowest bit of each mincore byte is defined.
  for (size_t i = 0; i < n; i++) resident += in[i] & 1;
  return resident;
}

// Tries the call on a page of its own, because a kernel without MADV_POPULATE_WRITE refuses it.
bool kernel_populates(void) {
  size_t size = (size_t)sysconf(_SC_PAGESIZE);
  void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return false;
  bool ok = madvise(p, size, MADV_POPULATE_WRITE) == 0;
  munmap(p, size);
  return ok;
}

bool thread_sleeping(int tid) {
  if (tid <= 0) return false;
  std::string stat = read_file("/proc/self/task/" + std::to_string(tid) + "/stat");
  // The thread name stands in brackets and may itself contain ")" or spaces, so the last one is
  // taken: in "42 (a) b) S 1" the state is two characters after it. Only S, interruptible sleep,
  // counts.
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'S';
}

std::string numbered(const char *prefix, long long n) {
  char buf[100];
  snprintf(buf, sizeof buf, "%s%lld", prefix, n);
  return buf;
}

// data must point to a std::string. Returning len tells the caller that all bytes were taken.
int take(void *data, const char *bytes, int len) {
  ((std::string *)data)->append(bytes, (size_t)len);
  return len;
}

// Reads to the end of the stream without asking for a size, which suits /proc files that report 0.
// A missing file and an empty one look the same.
std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool write_file(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

bool file_exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

namespace {

bool port_is_free(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int on = 1;
  // Lets a port with only old connections in TIME_WAIT count as free, while one with a listener
  // still fails the bind.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  sa.sin_port = htons((unsigned short)port);
  bool ok = bind(fd, (sockaddr *)&sa, sizeof sa) == 0;
  close(fd);
  return ok;
}

}  // namespace

// Prefers ports below the ephemeral range, where the kernel does not place outgoing connections by
// itself. With low at 32768 it draws from 10000 to 32767; with low at 10500 the room is under
// 1000, so the kernel chooses. The port is not held, so the caller should bind it soon. Returns 0
// if the fallback bind fails.
int free_port() {
  int low = 32768;
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  if (!(range >> low)) low = 32768;
  int floor = 10000;
  if (low - floor >= 1000) {
    // The process id, call counter and clock make parallel test processes and repeated calls start
    // from different ports.
    static std::atomic<unsigned> seq{0};
    std::mt19937 rng((unsigned)getpid() * 2654435761u + seq.fetch_add(1) * 40503u +
                     (unsigned)std::chrono::steady_clock::now().time_since_epoch().count());
    std::uniform_int_distribution<int> pick(floor, low - 1);
    for (int i = 0; i < 200; i++) {
      int port = pick(rng);
      if (port_is_free(port)) return port;
    }
  }
  // No room below the ephemeral range: let the kernel choose.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  int port = 0;
  if (bind(fd, (sockaddr *)&sa, sizeof sa) == 0 && getsockname(fd, (sockaddr *)&sa, &len) == 0) port = ntohs(sa.sin_port);
  close(fd);
  return port;
}

// A xorshift generator with a fixed seed: every run gives the same bytes, and a shorter result is
// a prefix of a longer one. The seed must not be 0, or all bytes would be 0.
std::string garbage(size_t n) {
  std::string g(n, '\0');
  uint32_t x = 2463534242u;
  for (char &c : g) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = (char)(x & 0xff);
  }
  return g;
}

std::string built_program(const std::string &name) { return std::string(ZN_BINARY_DIR) + "/" + name; }

}  // namespace zn_test
