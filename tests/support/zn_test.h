// Shared helpers for the tests: a temporary folder per test and polling with a deadline.
#pragma once
#include <stdint.h>

#include <chrono>
#include <functional>
#include <string>

namespace zn_test {

// Makes a fresh folder under $TMPDIR (or /tmp); with enter=true the test's working directory moves
// into it (and back on destruction). The folder and everything below it is removed at the end.
class TempDir {
 public:
  explicit TempDir(bool enter = true);
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  std::string old_cwd_;
  bool entered_;
};

// Calls cond until it returns true or the deadline passes; true when cond became true.
bool wait_until(const std::function<bool()> &cond,
                std::chrono::milliseconds deadline = std::chrono::seconds(10));

// The thread tid of this process is asleep (state S in /proc): it blocks in a wait. False for an
// id of 0 or below.
bool thread_sleeping(int tid);

// A field ("Rss", "AnonHugePages", "THPeligible") of this process's mapping that holds address
// at (/proc/self/smaps), -1 when none holds it or the field is missing.
long smaps_field_at(uintptr_t at, const char *field);
// Resident KiB of this process's mapping that holds address at, -1 when none holds it.
long resident_kib_at(uintptr_t at);
// Writes 256 KiB of the calling thread's stack below its frame, as a deep call does; an address
// in that stack.
uintptr_t touch_deep_stack(void);
// Resident pages among the whole pages in the bytes below address at (mincore); -1 on failure.
int resident_pages_below(uintptr_t at, size_t bytes);
// The kernel maps a range in one call (MADV_POPULATE_WRITE); older ones fault pages one by one.
bool kernel_populates(void);

std::string read_file(const std::string &path);
bool write_file(const std::string &path, const std::string &text);
bool file_exists(const std::string &path);
// "<prefix><n>" (built with snprintf: g++ 12 -O3 misreads short literal + to_string chains).
std::string numbered(const char *prefix, long long n);
// n bytes that look like nothing the server writes, the same for every run (damage for files).
std::string garbage(size_t n);
// A writer callback that appends the bytes to the std::string data points at.
int take(void *data, const char *bytes, int len);
// Whether text holds part.
inline bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// A TCP port free on every interface, for a program that must be told its port in advance. It is
// picked below the kernel's ephemeral range, so no bind to port 0 and no outgoing connection of
// another test can take it before the program binds it.
int free_port();

// Path of a program built by this project (zarvonews, kembly, ombrixauth).
std::string built_program(const std::string &name);

}  // namespace zn_test
