// Counters from /proc and /sys as the performance library reads them.
#include "platform/linux_perf.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>


// Reads the kernel's text files afresh on each call and turns their lines into plain totals,
// keeping no state between calls. The CPU, disk and process times are running totals, so a rate
// needs two readings and the time between them, for which the monotonic clock serves.
long long linux_perf_now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

long long linux_perf_ticks_to_100ns(unsigned long long ticks) {
  long hz = sysconf(_SC_CLK_TCK);
  if (hz <= 0) hz = 100;
  // The units per tick are worked out first: at 100 ticks a second one tick is 100000 units, so
  // 250 ticks give 25000000, or 2.5 seconds.
  return (long long)(ticks * (10000000ULL / (unsigned long long)hz));
}

// Appends to cpus and writes the two numbers only when their lines are found, so the caller sets
// starting values.
void linux_perf_stat(std::vector<linux_perf_cpu> &cpus, unsigned long long *switches, unsigned long long *running) {
  FILE *f = fopen("/proc/stat", "re");
  if (!f) return;
  char line[4096];
  while (fgets(line, sizeof line, f)) {
    if (strncmp(line, "cpu", 3) == 0) {
      char name[32];
      unsigned long long v[8] = {0};
      int n = sscanf(line, "%31s %llu %llu %llu %llu %llu %llu %llu %llu", name, &v[0], &v[1], &v[2], &v[3], &v[4],
                     &v[5], &v[6], &v[7]);
      // The name and the first four times are required; later columns that are absent stay 0.
      if (n < 5) continue;
      linux_perf_cpu t;
      // "cpu3" becomes "3", and the total line "cpu" becomes "".
      t.name = strcmp(name, "cpu") == 0 ? "" : name + 3;
      t.user = v[0] + v[1];
      // Hard and soft interrupt time count as system time.
      t.system = v[2] + v[5] + v[6];
      t.idle = v[3] + v[4];
      cpus.push_back(t);
    } else if (sscanf(line, "ctxt %llu", switches) == 1) {
    } else {
      sscanf(line, "procs_running %llu", running);
    }
  }
  fclose(f);
}

unsigned long long linux_perf_meminfo(const char *key) {
  FILE *f = fopen("/proc/meminfo", "re");
  if (!f) return 0;
  char line[512];
  unsigned long long kb = 0;
  // The colon test after the key keeps "Active" from matching "Active(anon)".
  size_t n = strlen(key);
  while (fgets(line, sizeof line, f))
    if (strncmp(line, key, n) == 0 && line[n] == ':') {
      sscanf(line + n + 1, "%llu", &kb);
      break;
    }
  fclose(f);
  return kb * 1024;
}

int linux_perf_self_read(linux_perf_self *s) {
  FILE *f = fopen("/proc/self/stat", "re");
  if (!f) return 0;
  char line[4096];
  char *got = fgets(line, sizeof line, f);
  fclose(f);
  if (!got) return 0;
  // The process name stands in parentheses and may itself hold blanks or a ")", so the fields are
  // counted from the last one.
  char *p = strrchr(line, ')');
  if (!p) return 0;
  // Fields from the state on: 3 state, 14 utime, 15 stime, 20 threads, 23 vsize, 24 rss.
  std::vector<unsigned long long> v;
  char *save = nullptr;
  for (char *tok = strtok_r(p + 2, " ", &save); tok; tok = strtok_r(nullptr, " ", &save))
    v.push_back(strtoull(tok, nullptr, 10));
  // Field 24 is the last one used and sits at index 21, hence at least 22 values.
  if (v.size() < 22) return 0;
  s->user = v[14 - 3];
  s->system = v[15 - 3];
  s->threads = v[20 - 3];
  s->vsize = v[23 - 3];
  s->rss = v[24 - 3] * (unsigned long long)sysconf(_SC_PAGESIZE);
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return 0;
  // readlink does not terminate the text; the buffer was kept one byte short for this.
  exe[n] = 0;
  const char *base = strrchr(exe, '/');
  s->exe = base ? base + 1 : exe;
  return 1;
}

namespace {

// Whole disks only (those the kernel lists under /sys/block), without loop and RAM devices.
int whole_disk(const char *name) {
  if (strncmp(name, "loop", 4) == 0 || strncmp(name, "ram", 3) == 0) return 0;
  char path[300];
  snprintf(path, sizeof path, "/sys/block/%s", name);
  // "/sys/block/" is 11 characters long; a slash within a device name appears there as "!".
  for (char *p = path + 11; *p; p++)
    if (*p == '/') *p = '!';
  return access(path, F_OK) == 0;
}

}  // namespace

void linux_perf_disks(std::vector<linux_perf_disk> &disks) {
  FILE *f = fopen("/proc/diskstats", "re");
  if (!f) return;
  char line[1024];
  while (fgets(line, sizeof line, f)) {
    unsigned major, minor;
    char name[200];
    unsigned long long v[11] = {0};
    // Three identifying columns and nine numbers make 12.
    if (sscanf(line, "%u %u %199s %llu %llu %llu %llu %llu %llu %llu %llu %llu", &major, &minor, name, &v[0], &v[1],
               &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8]) < 12)
      continue;
    if (!whole_disk(name)) continue;
    linux_perf_disk d;
    d.name = name;
    d.reads = v[0];
    // The kernel counts sectors of 512 bytes here, whatever the disk's own sector size.
    d.read_bytes = v[2] * 512;
    d.writes = v[4];
    d.write_bytes = v[6] * 512;
    d.queue = v[8];
    disks.push_back(d);
  }
  fclose(f);
}
