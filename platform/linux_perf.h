// The machine's and this process's counters as Linux keeps them: /proc/stat, /proc/meminfo,
// /proc/self/stat and /proc/diskstats (whole disks from /sys/block). The performance library
// lays them out as samples.
#pragma once
#include <string>
#include <vector>

struct linux_perf_cpu {
  std::string name;  // "" for the machine's total line, else the processor's number
  unsigned long long user = 0, system = 0, idle = 0;  // clock ticks; idle includes iowait
};

struct linux_perf_self {
  unsigned long long user = 0, system = 0;  // clock ticks
  unsigned long long threads = 0, vsize = 0, rss = 0;  // rss in bytes
  std::string exe;  // base name of the executable
};

struct linux_perf_disk {
  std::string name;
  unsigned long long reads = 0, writes = 0, read_bytes = 0, write_bytes = 0, queue = 0;
};

// The CPU lines (the total first), context switches and running processes; nothing on failure.
void linux_perf_stat(std::vector<linux_perf_cpu> &cpus, unsigned long long *switches,
                     unsigned long long *running);
// A /proc/meminfo value ("MemAvailable", ...) in bytes; 0 when missing.
unsigned long long linux_perf_meminfo(const char *key);
// 1 with this process's times and sizes, 0 when they cannot be read.
int linux_perf_self_read(linux_perf_self *s);
// Whole disks only, without loop and RAM devices.
void linux_perf_disks(std::vector<linux_perf_disk> &disks);
// Clock ticks in 100-nanosecond units.
long long linux_perf_ticks_to_100ns(unsigned long long ticks);
// CLOCK_MONOTONIC in nanoseconds.
long long linux_perf_now_ns(void);
