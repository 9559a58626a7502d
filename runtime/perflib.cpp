// Performance counters: titles, queries of counters named by path, samples built from /proc in
// the performance-data layout (block, objects, counter definitions, instances, counter blocks),
// and the reading of each counter's value by its type bits.
#include "runtime/perflib.h"

#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/linux_perf.h"
#include "runtime/clib.h"
#include "runtime/coding.h"
#include "runtime/dmalloc.h"
#include "runtime/emsg.h"
#include "runtime/lib_text.h"

namespace {

// ---- Titles ----

struct title_row {
  int number;
  const char *text;
};

// Counter titles of the objects and counters this platform can read.
const title_row k_counter_titles[] = {
    {2, "System"},
    {4, "Memory"},
    {6, "% Processor Time"},
    {24, "Available Bytes"},
    {26, "Committed Bytes"},
    {30, "Commit Limit"},
    {44, "Processor Queue Length"},
    {142, "% User Time"},
    {144, "% Privileged Time"},
    {146, "Context Switches/sec"},
    {174, "Virtual Bytes"},
    {180, "Working Set"},
    {198, "Current Disk Queue Length"},
    {212, "Disk Transfers/sec"},
    {214, "Disk Reads/sec"},
    {216, "Disk Writes/sec"},
    {220, "Disk Read Bytes/sec"},
    {222, "Disk Write Bytes/sec"},
    {230, "Process"},
    {234, "PhysicalDisk"},
    {238, "Processor"},
    {680, "Thread Count"},
    {784, "ID Process"},
    {1380, "Available KBytes"},
    {1382, "Available MBytes"},
};

// The help text of title n sits at n + 1, so 6 ("% Processor Time") is explained at 7. A number
// without a row reads as null from the loaded table.
const title_row k_help_titles[] = {
    {3, "The System object covers counters of the whole machine."},
    {5, "The Memory object covers the machine's memory."},
    {7, "The share of time the processor, or the process, spent on work other than idling."},
    {25, "Memory available to processes without swapping, in bytes."},
    {27, "Memory promised to processes, in bytes."},
    {31, "The most memory that can be promised to processes, in bytes."},
    {45, "Threads ready to run."},
    {143, "The share of time spent in user mode."},
    {145, "The share of time spent in the kernel."},
    {147, "Switches from one thread to another, per second."},
    {175, "Virtual address space of the process, in bytes."},
    {181, "Resident memory of the process, in bytes."},
    {199, "Requests in progress on the disk."},
    {215, "Read operations completed per second."},
    {217, "Write operations completed per second."},
    {221, "Bytes read per second."},
    {223, "Bytes written per second."},
    {231, "The Process object covers this process."},
    {235, "The PhysicalDisk object covers the whole disks of the machine."},
    {239, "The Processor object covers each processor and their average."},
    {681, "Threads of the process."},
    {785, "The process id."},
    {1381, "Memory available to processes without swapping, in kilobytes."},
    {1383, "Memory available to processes without swapping, in megabytes."},
};

// These numbers tie three places together: the definitions written by build_sample, the object
// numbers in the query, and the rows of k_counter_titles through which perf_add_counter turns
// names into numbers. A number that differs between them makes the counter read as
// NO-SUCH-COUNTER.
enum {
  T_SYSTEM = 2,
  T_MEMORY = 4,
  T_PROC_TIME = 6,
  T_AVAILABLE = 24,
  T_COMMITTED = 26,
  T_COMMIT_LIMIT = 30,
  T_QUEUE = 44,
  T_USER_TIME = 142,
  T_PRIV_TIME = 144,
  T_SWITCHES = 146,
  T_VIRTUAL = 174,
  T_WORKING_SET = 180,
  T_DISK_QUEUE = 198,
  T_DISK_TRANSFERS = 212,
  T_DISK_READS = 214,
  T_DISK_WRITES = 216,
  T_DISK_READ_BYTES = 220,
  T_DISK_WRITE_BYTES = 222,
  T_PROCESS = 230,
  T_DISK = 234,
  T_PROCESSOR = 238,
  T_THREADS = 680,
  T_PID = 784,
  T_AVAILABLE_KB = 1380,
  T_AVAILABLE_MB = 1382
};

// One table for the process, indexed by title number, with null in the gaps. Its texts are string
// literals, so unloading frees the array alone. Nothing here takes a lock around the table or its
// reference count.
const char **g_titles = nullptr;
int g_last_title = 0;
int g_title_refs = 0;

// ---- Sample layout ----
// Block: header_length, total_length, num_objects, -, perf_time, perf_freq, perf_time_100ns, -.
// Object: total_length, definition_length, header_length, title, num_counters, num_instances.
// Definition: byte_length, title, type, size, offset (from the start of the counter block).
// Instance: byte_length, name_offset, name_length (bytes, UTF-16 with its terminator), the name.
// Counter block: byte_length, then the values.
enum {
  // The headers are larger than the fields in use: a block's last field ends at byte 40 of 48, an
  // object's at 24 of 32, a definition's at 20 of 24. The spare bytes stay zero because the
  // builders clear the space before filling it.
  BLOCK_HEADER = 48,
  OBJECT_HEADER = 32,
  DEF_SIZE = 24,
  INSTANCE_HEADER = 16,
  COUNTER_BLOCK_HEADER = 8,
  k_first_buffer = 50000
};

// Reads past the sample's end give 0.
uint32_t get32(const perf_query *q, long at) { return at >= 0 && at + 4 <= q->used ? coding_get32(q->buf + at) : 0; }
// The range check lets the readers follow offsets found in the sample without testing each one
// first; a zero length read this way ends their loops.
long long get64(const perf_query *q, long at) {
  return at >= 0 && at + 8 <= q->used ? (long long)coding_get64(q->buf + at) : 0;
}
// The writers check no bounds: the caller must have reserved the bytes at this offset beforehand.
void put32(perf_query *q, long at, uint32_t v) { coding_put32(q->buf + at, v); }
void put64(perf_query *q, long at, long long v) { coding_put64(q->buf + at, (uint64_t)v); }

// Rounds up to a multiple of 8: 30 becomes 32, and 32 stays 32. Instance records and counter
// blocks are padded this way, so the record after them starts on a multiple of 8.
int round8(int n) { return (n + 7) & ~7; }

// Room for n more bytes; the buffer grows by 20,000 bytes at a time and to 140,000 at least.
int reserve(perf_query *q, int n) {
  // A full 50,000-byte buffer grows to 140,000, then to 160,000. A request beyond that step gets
  // its own size plus 20,000: with 130,000 used of 140,000 and 40,000 more wanted, the new size is
  // 190,000.
  if (q->used + n <= q->size) return 1;
  int want = q->size + 20000;
  if (want < 140000) want = 140000;
  if (want < q->used + n) want = q->used + n + 20000;
  // The buffer may move here, which is why the sample code keeps offsets and not pointers across a
  // reserve. On failure the old buffer and size stay in place.
  unsigned char *grown = (unsigned char *)b_realloc(q->buf, want, __FILE__, __LINE__);
  if (!grown) return 0;
  q->buf = grown;
  q->size = want;
  return 1;
}

// An object's total length is known once its last block is written, so it is filled in when the
// next object begins or the sample ends. Readers step from object to object by this length. With
// no object open the call does nothing.
void close_object(perf_query *q) {
  if (q->object_at < 0) return;
  long at = q->object_at;
  put32(q, at, (uint32_t)(q->used - at));
  q->object_at = -1;
}

// ---- Counter values ----

// The low byte of each UTF-16 character against the counter's name: equal, or equal up to a
// blank in the instance's name.
int instance_match(const perf_query *q, long name_at, int name_bytes, const char *want) {
  // The stored length counts the terminator too. Running past the name gives 0, which ends the
  // comparison just as a terminator would.
  int chars = name_bytes / 2;
  for (int i = 0;; i++) {
    int c = (unsigned char)want[i];
    int w = i < chars && name_at + 2 * i + 2 <= q->used ? q->buf[name_at + 2 * i] : 0;
    // A disk stored as "0 sda" is matched by "0" but not by "0 sda", because the wanted name must
    // end where the blank stands. Letter case counts.
    if (w == 0 || w == ' ') return c == 0;
    if (c != w) return 0;
  }
}

// Splits the type into bit groups: kind (0xC00), calculation (0x70000), time base (0x300000) and
// display (0x70000000), then turns the raw value into a number and a text. *value and c->prev are
// set on the full path alone; the early returns leave both as they were, and the unsupported cases
// put their reason in the text.
void format_value(perf_counter *c, unsigned type, unsigned size, long data_at, double *value, char *text) {
  const perf_query *q = c->query;
  unsigned kind = type & 0xC00;
  if (kind == PERF_TYPE_ZERO) {
    lib_ncpy(text, "ZERO", 999);
    return;
  }
  if (kind == PERF_TYPE_TEXT) {
    lib_ncpy(text, "text counter", 999);
    return;
  }
  unsigned sub = type & 0x70000;
  const char *prefix = "{number}";
  if (kind == PERF_TYPE_COUNTER) {
    switch (sub) {
      case PERF_COUNTER_RATE: prefix = "{counter rate} "; break;
      case PERF_COUNTER_FRACTION: prefix = "{counter fraction} "; break;
      case PERF_COUNTER_BASE: prefix = "{counter base} "; break;
      case PERF_COUNTER_ELAPSED: prefix = "{counter elapsed} "; break;
      case PERF_COUNTER_QUEUELEN: prefix = "{counter queuelen} "; break;
      case PERF_COUNTER_HISTOGRAM: prefix = "{counter histogram} "; break;
      default: prefix = "{counter value} "; break;
    }
  }
  // The base is the time between the last two samples, in the unit the type asks for. It comes
  // from the deltas that perf_sample_end stored, so it does not depend on when the value is read.
  double base = 0;
  switch (type & 0x300000) {
    case PERF_TIMER_TICK: {
      long long freq = get64(q, 24);
      base = freq > 0 ? (double)(q->perf_time_delta / freq) : 0;
      break;
    }
    case PERF_TIMER_100NS:
      base = (double)q->time_100ns_delta;
      break;
    case 0x300000:
      base = (double)q->perf_time_delta;
      break;
    default:
      lib_ncpy(text, "UNHANDLED TYPE ", 999);
      return;
  }
  unsigned long long raw = 0;
  if (size == 1 || size == 2 || size == 4 || size == 8) {
    // A value that would lie past the sample's end leaves the caller's text alone, so
    // perf_counter_value still reports NO-SUCH-COUNTER.
    if (data_at < 0 || data_at + (long)size > q->used) return;
    unsigned char bytes[8] = {0};
    memcpy(bytes, q->buf + data_at, size);
    // Values are stored low byte first, so the loop starts at the highest: the bytes 10 27 (hex)
    // give 0x27, then 0x2710, which is 10000.
    for (int i = (int)size - 1; i >= 0; i--) raw = (raw << 8) | bytes[i];
  } else {
    lib_snprintf(text, 1000, "<unhandled size %u>", size);
    return;
  }
  // The change is counted from the last value formatted for this counter, not from the last
  // sample. Reading twice after one perf_collect gives a change of 0 the second time, so a rate
  // needs one read per sample. A counter that went back from 8 to 5 gives -3 through the signed
  // casts below.
  unsigned long long change = raw - c->prev;
  double v;
  if (kind == PERF_TYPE_NUMBER) {
    v = (double)raw;
  } else if (sub == PERF_COUNTER_VALUE) {
    v = (double)(long long)change;
  } else if (sub == PERF_COUNTER_RATE) {
    // No time passed between the two samples: no rate to give.
    v = base > 0 ? (double)(long long)change / base : 0;
  } else if (sub == PERF_COUNTER_BASE) {
    v = (double)raw;
  } else {
    lib_ncpy(text, "UNHANDLED TYPE ", 999);
    return;
  }
  // The inversion works on the fraction and so must come before the scaling to percent. With
  // 8,000,000 idle units in a base of 10,000,000, the rate 0.8 becomes 0.2, shown as 20 percent.
  if (type & PERF_INVERSE_COUNTER) v = 1 - v;
  unsigned display = type & 0x70000000;
  if (display == PERF_DISPLAY_PERCENT) v *= 100;
  char out[1000];
  lib_snprintf(out, sizeof out, "%s %f", prefix, v);
  // Kept as raw bits, before inversion and scaling, since the next change is taken from raw
  // values.
  c->prev = raw;
  if (display == PERF_DISPLAY_PER_SEC)
    lib_ncat(out, " /sec", 999);
  else if (display == PERF_DISPLAY_PERCENT)
    lib_ncat(out, " %", 999);
  else if (display == PERF_DISPLAY_SECONDS)
    lib_ncat(out, " secs", 999);
  lib_ncpy(text, out, 999);
  *value = v;
}

// Formats each definition of the counter's number against the block at block_at.
void match_definitions(perf_counter *c, long object_at, long block_at, double *value, char *text) {
  // Definitions start after the object header, whose length the object itself gives. The value's
  // place is the definition's offset added to the start of the counter block, so one set of
  // definitions serves the blocks of every instance.
  const perf_query *q = c->query;
  uint32_t count = get32(q, object_at + 16);
  long def = object_at + (long)get32(q, object_at + 8);
  for (uint32_t i = 0; i < count && def + DEF_SIZE <= q->used; i++) {
    if ((int)get32(q, def + 4) == c->counter)
      format_value(c, get32(q, def + 8), get32(q, def + 12), block_at + (long)get32(q, def + 16), value, text);
    uint32_t len = get32(q, def);
    // A zero length would keep the loop on the same definition.
    if (len == 0) break;
    def += len;
  }
}

// ---- Building samples from the platform counters ----

int has_object(const perf_query *q, int title) {
  // The object list is decimal numbers separated by blanks, such as "238 4". Whole words are
  // compared, so 23 is not found in "230 234".
  char want[20];
  lib_snprintf(want, sizeof want, "%d", title);
  const char *p = q->objects;
  while (*p) {
    while (*p == ' ') p++;
    const char *e = p;
    while (*e && *e != ' ') e++;
    if ((size_t)(e - p) == strlen(want) && strncmp(p, want, (size_t)(e - p)) == 0) return 1;
    p = e;
  }
  return 0;
}

// The order here is the order of the values passed to perf_sample_block. Processor time is fed the
// idle time, and its inverse type turns that into the busy share when the value is formatted.
const perf_def k_processor_defs[] = {
    {T_PROC_TIME, PERF_100NSEC_TIMER_INV, 8},
    {T_USER_TIME, PERF_100NSEC_TIMER, 8},
    {T_PRIV_TIME, PERF_100NSEC_TIMER, 8},
};
const perf_def k_memory_defs[] = {
    {T_AVAILABLE, PERF_COUNTER_LARGE_RAWCOUNT, 8},    {T_COMMITTED, PERF_COUNTER_LARGE_RAWCOUNT, 8},
    {T_COMMIT_LIMIT, PERF_COUNTER_LARGE_RAWCOUNT, 8}, {T_AVAILABLE_KB, PERF_COUNTER_LARGE_RAWCOUNT, 8},
    {T_AVAILABLE_MB, PERF_COUNTER_LARGE_RAWCOUNT, 8},
};
// The queue length takes 4 bytes, so perf_sample_block stores the low half of its 64-bit value.
// The block holds 8 + 8 + 4 = 20 bytes and is padded to 24.
const perf_def k_system_defs[] = {
    {T_SWITCHES, PERF_COUNTER_BULK_COUNT, 8},
    {T_QUEUE, PERF_COUNTER_RAWCOUNT, 4},
};
// Unlike the processor's, this processor time is fed the time used and is not inverted.
const perf_def k_process_defs[] = {
    {T_PROC_TIME, PERF_100NSEC_TIMER, 8},        {T_USER_TIME, PERF_100NSEC_TIMER, 8},
    {T_PRIV_TIME, PERF_100NSEC_TIMER, 8},        {T_WORKING_SET, PERF_COUNTER_LARGE_RAWCOUNT, 8},
    {T_VIRTUAL, PERF_COUNTER_LARGE_RAWCOUNT, 8}, {T_THREADS, PERF_COUNTER_RAWCOUNT, 4},
    {T_PID, PERF_COUNTER_RAWCOUNT, 4},
};
// The 4-byte queue length puts the transfers at offset 44, which is not a multiple of 8. Values
// are therefore written and read byte by byte.
const perf_def k_disk_defs[] = {
    {T_DISK_READS, PERF_COUNTER_BULK_COUNT, 8},      {T_DISK_WRITES, PERF_COUNTER_BULK_COUNT, 8},
    {T_DISK_READ_BYTES, PERF_COUNTER_BULK_COUNT, 8}, {T_DISK_WRITE_BYTES, PERF_COUNTER_BULK_COUNT, 8},
    {T_DISK_QUEUE, PERF_COUNTER_RAWCOUNT, 4},        {T_DISK_TRANSFERS, PERF_COUNTER_BULK_COUNT, 8},
};

// Takes the count from the array's type, so a table and its count cannot drift apart. A plain
// pointer would not compile.
template <size_t N>
int def_count(const perf_def (&)[N]) {
  return (int)N;
}

// Writes a sample of the objects named in q->objects, which perf_add_counter fills; nothing is
// read from the platform for the others. Each values array must follow the order and count of its
// definition table, because perf_sample_block pairs them by position.
void build_sample(perf_query *q) {
  long long ns = linux_perf_now_ns();
  // One clock reading serves both time fields, so they describe the same moment: 2,000,000,000 ns
  // is also 20,000,000 units of 100 ns.
  perf_sample_begin(q, ns, 1000000000LL, ns / 100);
  // Both objects draw on a single read of the processor statistics, so their figures belong
  // together.
  if (has_object(q, T_PROCESSOR) || has_object(q, T_SYSTEM)) {
    std::vector<linux_perf_cpu> cpus;
    unsigned long long switches = 0, running = 0;
    linux_perf_stat(cpus, &switches, &running);
    if (has_object(q, T_PROCESSOR) && !cpus.empty()) {
      perf_sample_object(q, T_PROCESSOR, 0, k_processor_defs, def_count(k_processor_defs));
      int per_cpu = 0;
      for (const linux_perf_cpu &t : cpus) {
        // An entry without a name is not a processor of its own. The first entry is used for the
        // total below.
        if (t.name.empty()) continue;
        unsigned long long v[3] = {(unsigned long long)linux_perf_ticks_to_100ns(t.idle), (unsigned long long)linux_perf_ticks_to_100ns(t.user),
                                   (unsigned long long)linux_perf_ticks_to_100ns(t.system)};
        perf_sample_block(q, t.name.c_str(), v);
        per_cpu++;
      }
      // The total is the average over the processors, as a single processor's time would read.
      const linux_perf_cpu &all = cpus.front();
      // With four processors an idle sum of 40,000,000 units becomes 10,000,000, which can be set
      // against the elapsed time of one clock. At least 1, so the division holds when no processor
      // was named.
      unsigned long long n = per_cpu > 0 ? (unsigned long long)per_cpu : 1;
      unsigned long long v[3] = {(unsigned long long)linux_perf_ticks_to_100ns(all.idle) / n,
                                 (unsigned long long)linux_perf_ticks_to_100ns(all.user) / n,
                                 (unsigned long long)linux_perf_ticks_to_100ns(all.system) / n};
      perf_sample_block(q, "_Total", v);
    }
    if (has_object(q, T_SYSTEM)) {
      // The -1 marks an object without instances: its single block follows the definitions
      // directly and is passed with a null name.
      perf_sample_object(q, T_SYSTEM, -1, k_system_defs, def_count(k_system_defs));
      unsigned long long v[2] = {switches, running};
      perf_sample_block(q, nullptr, v);
    }
  }
  if (has_object(q, T_MEMORY)) {
    unsigned long long avail = linux_perf_meminfo("MemAvailable");
    unsigned long long v[5] = {avail, linux_perf_meminfo("Committed_AS"), linux_perf_meminfo("CommitLimit"), avail / 1024,
                               avail / (1024 * 1024)};
    perf_sample_object(q, T_MEMORY, -1, k_memory_defs, def_count(k_memory_defs));
    perf_sample_block(q, nullptr, v);
  }
  if (has_object(q, T_PROCESS)) {
    linux_perf_self s;
    perf_sample_object(q, T_PROCESS, 0, k_process_defs, def_count(k_process_defs));
    // If the process cannot be read, the object stays in the sample with no instances, and its
    // counters report NO-SUCH-COUNTER.
    if (linux_perf_self_read(&s)) {
      unsigned long long v[7] = {(unsigned long long)linux_perf_ticks_to_100ns(s.user + s.system),
                                 (unsigned long long)linux_perf_ticks_to_100ns(s.user),
                                 (unsigned long long)linux_perf_ticks_to_100ns(s.system),
                                 s.rss,
                                 s.vsize,
                                 s.threads,
                                 (unsigned long long)getpid()};
      perf_sample_block(q, s.exe.c_str(), v);
    }
  }
  if (has_object(q, T_DISK)) {
    std::vector<linux_perf_disk> disks;
    linux_perf_disks(disks);
    perf_sample_object(q, T_DISK, 0, k_disk_defs, def_count(k_disk_defs));
    linux_perf_disk total;
    int index = 0;
    for (const linux_perf_disk &d : disks) {
      // The number in front is what a path names, as in PhysicalDisk(0), since matching stops at
      // the blank. It follows the order in which the disks were listed for this sample.
      std::string name = std::to_string(index++) + " " + d.name;
      unsigned long long v[6] = {d.reads, d.writes, d.read_bytes, d.write_bytes, d.queue, d.reads + d.writes};
      perf_sample_block(q, name.c_str(), v);
      total.reads += d.reads;
      total.writes += d.writes;
      total.read_bytes += d.read_bytes;
      total.write_bytes += d.write_bytes;
      total.queue += d.queue;
    }
    unsigned long long v[6] = {total.reads,       total.writes, total.read_bytes,
                               total.write_bytes, total.queue,  total.reads + total.writes};
    // Written even when no disk was found, so paths that ask for _Total still find an instance.
    perf_sample_block(q, "_Total", v);
  }
  perf_sample_end(q);
}

}  // namespace

// ---- Titles ----

int perflib_load_titles(int which) {
  // While a table is loaded, a further call adds a reference and does not look at which; the first
  // load decides whether titles or help texts are held. Each successful call needs one
  // perflib_unload_titles.
  if (g_title_refs > 0) {
    g_title_refs++;
    return 1;
  }
  if (which != 0 && which != 1) {
    emsg("Failed state 1\n");
    return 0;
  }
  const title_row *rows = which == 0 ? k_counter_titles : k_help_titles;
  int count = which == 0 ? (int)(sizeof k_counter_titles / sizeof k_counter_titles[0])
                         : (int)(sizeof k_help_titles / sizeof k_help_titles[0]);
  int last = 0;
  for (int i = 0; i < count; i++)
    if (rows[i].number > last) last = rows[i].number;
  // One slot more than the highest number, so that number is itself an index: the counter titles
  // end at 1382 and take 1383 slots.
  const char **table = (const char **)DCALLOC(last + 1, sizeof(const char *));
  if (!table) {
    emsg("Failed state 6\n");
    return 0;
  }
  for (int i = 0; i < count; i++) table[rows[i].number] = rows[i].text;
  g_titles = table;
  g_last_title = last;
  g_title_refs = 1;
  return 1;
}

// Frees the table when the last reference goes. Calls beyond that are ignored, so the count does
// not fall below zero.
void perflib_unload_titles(void) {
  if (g_title_refs <= 0) return;
  if (--g_title_refs > 0) return;
  DFREE(g_titles);
  g_titles = nullptr;
  g_last_title = 0;
}

// Null when no table is loaded, when n is out of range, or when n has no title.
const char *perflib_title(int n) {
  if (!g_titles || n < 0 || n > g_last_title) return nullptr;
  return g_titles[n];
}

// Compares without regard to case and returns the lowest matching number. 0 means not found, which
// is unambiguous because the search starts at 1.
int perflib_title_index(const char *title) {
  if (!title || !g_titles) return 0;
  for (int n = 1; n <= g_last_title; n++)
    if (g_titles[n] && strcasecmp(g_titles[n], title) == 0) return n;
  return 0;
}

// ---- Sample building ----

int perf_sample_begin(perf_query *q, long long perf_time, long long perf_freq, long long time_100ns) {
  // Starts over at the front of the buffer, keeping its memory. The times of the previous sample
  // live in the query and not in the buffer, so perf_sample_end can still form the differences.
  // The object count is cleared with the header and grows in perf_sample_object; the total length
  // is written at the end.
  if (!q) return 0;
  q->used = 0;
  q->object_at = -1;
  if (!reserve(q, BLOCK_HEADER)) return 0;
  memset(q->buf, 0, BLOCK_HEADER);
  q->used = BLOCK_HEADER;
  put32(q, 0, BLOCK_HEADER);
  put64(q, 16, perf_time);
  put64(q, 24, perf_freq);
  put64(q, 32, time_100ns);
  return 1;
}

int perf_sample_object(perf_query *q, int title, int num_instances, const perf_def *defs, int count) {
  if (!q || count < 0 || (count > 0 && !defs)) return 0;
  // The previous object must be closed before used moves on, or its length would take in the new
  // object. If the reserve below fails, no object is open, and blocks meant for this one are
  // refused.
  close_object(q);
  int need = OBJECT_HEADER + count * DEF_SIZE;
  if (!reserve(q, need)) return 0;
  long at = q->used;
  memset(q->buf + at, 0, (size_t)need);
  put32(q, at + 4, (uint32_t)need);
  put32(q, at + 8, OBJECT_HEADER);
  put32(q, at + 12, (uint32_t)title);
  put32(q, at + 16, (uint32_t)count);
  // Just the sign of num_instances matters: negative is stored as -1 for no instances, and the
  // rest start at 0 and are counted up by perf_sample_block.
  put32(q, at + 20, (uint32_t)(num_instances < 0 ? -1 : 0));
  // Values are packed behind the block's 8-byte header without gaps. The five 8-byte memory
  // counters get the offsets 8, 16, 24, 32 and 40.
  uint32_t offset = COUNTER_BLOCK_HEADER;
  for (int i = 0; i < count; i++) {
    long d = at + OBJECT_HEADER + (long)i * DEF_SIZE;
    put32(q, d, DEF_SIZE);
    put32(q, d + 4, (uint32_t)defs[i].title);
    put32(q, d + 8, defs[i].type);
    put32(q, d + 12, defs[i].size);
    put32(q, d + 16, offset);
    offset += defs[i].size;
  }
  q->used += need;
  q->object_at = (int)at;
  put32(q, 8, get32(q, 8) + 1);
  return 1;
}

int perf_sample_block(perf_query *q, const char *instance, const unsigned long long *values) {
  if (!q || q->object_at < 0) return 0;
  long obj = q->object_at;
  int count = (int)get32(q, obj + 16);
  int with_instances = (int)get32(q, obj + 20) != -1;
  // A name is required for an object with instances and refused for one without. Mixing them would
  // break the reader, which expects an instance header in the first case alone.
  if (with_instances != (instance != nullptr)) return 0;
  // The block's length comes from the definition that ends furthest out. The processor's three
  // 8-byte values end at 32, so its block is 32 bytes.
  uint32_t data_end = COUNTER_BLOCK_HEADER;
  for (int i = 0; i < count; i++) {
    long d = obj + OBJECT_HEADER + (long)i * DEF_SIZE;
    uint32_t end = get32(q, d + 16) + get32(q, d + 12);
    if (end > data_end) data_end = end;
  }
  int block_len = round8((int)data_end);
  int name_len = instance ? (int)strlen(instance) : 0;
  // The name takes two bytes per character plus a terminator: "_Total" needs 16 + 2 * 7 = 30
  // bytes, padded to 32.
  int inst_len = instance ? round8(INSTANCE_HEADER + 2 * (name_len + 1)) : 0;
  if (!reserve(q, inst_len + block_len)) return 0;
  long at = q->used;
  memset(q->buf + at, 0, (size_t)(inst_len + block_len));
  if (instance) {
    put32(q, at, (uint32_t)inst_len);
    put32(q, at + 4, INSTANCE_HEADER);
    put32(q, at + 8, (uint32_t)(2 * (name_len + 1)));
    // Each byte of the name becomes the low half of a character. The high halves and the
    // terminator are already zero from the clearing above.
    for (int i = 0; i < name_len; i++) q->buf[at + INSTANCE_HEADER + 2 * i] = (unsigned char)instance[i];
    put32(q, obj + 20, get32(q, obj + 20) + 1);
  }
  long block = at + inst_len;
  put32(q, block, (uint32_t)block_len);
  for (int i = 0; i < count; i++) {
    long d = obj + OBJECT_HEADER + (long)i * DEF_SIZE;
    uint32_t size = get32(q, d + 12), offset = get32(q, d + 16);
    unsigned long long v = values ? values[i] : 0;
    // Low byte first, as format_value reads it back. A size under 8 keeps the low bytes, and bytes
    // past the eighth stay zero.
    for (uint32_t b = 0; b < size && b < 8; b++) q->buf[block + offset + b] = (unsigned char)(v >> (8 * b));
  }
  q->used += inst_len + block_len;
  return 1;
}

int perf_sample_end(perf_query *q) {
  if (!q) return 0;
  close_object(q);
  put32(q, 4, (uint32_t)q->used);
  long long perf_time = get64(q, 16), time_100ns = get64(q, 32);
  // The difference must be taken before the stored time is replaced. In a new query the stored
  // times are 0, so the first sample's deltas span the whole clock value, and an interval exists
  // from the second sample on.
  q->perf_time_delta = perf_time - q->perf_time;
  q->perf_time = perf_time;
  q->time_100ns_delta = time_100ns - q->time_100ns;
  q->time_100ns = time_100ns;
  return 1;
}

// ---- Queries ----

int perf_query_new(perf_query **out) {
  if (!out) return 0;
  *out = nullptr;
  perf_query *q = (perf_query *)DCALLOC(1, sizeof(perf_query));
  if (!q) {
    emsg("CreateQuery, malloc failed\n");
    return 0;
  }
  q->buf = (unsigned char *)b_alloc(k_first_buffer, __FILE__, __LINE__);
  // If the first buffer could not be had, a size of 0 makes the first reserve ask for memory
  // again.
  q->size = q->buf ? k_first_buffer : 0;
  q->object_at = -1;
  if (!perflib_load_titles(0)) {
    emsg("PerfTitle failed\n");
    if (q->buf) b_free(q->buf);
    DFREE(q);
    return 0;
  }
  *out = q;
  return 1;
}

// Splits \object(instance)\counter and looks both names up. "\PhysicalDisk(_Total)\Disk Reads/sec"
// gives object 234, instance "_Total" and counter 214. Returns 0, with *out null, for a malformed
// path or an unknown title. The query owns the counter; callers must not free it.
int perf_add_counter(perf_query *q, const char *path, perf_counter **out) {
  if (out) *out = nullptr;
  if (!q || !path || !path[0] || strcmp(path, "\\") == 0 || strlen(path) >= 1000) return 0;
  char object[1001], instance[1001], counter[1001];
  // The first character is skipped without being looked at; it is taken to be the leading
  // backslash.
  const char *p = path + 1;
  int n = 0;
  while (*p && *p != '(' && *p != '\\') {
    if (n >= 1000) return 0;
    object[n++] = *p++;
  }
  object[n] = 0;
  int has_instance = 0;
  instance[0] = 0;
  if (*p == '(') {
    has_instance = 1;
    p++;
    n = 0;
    while (*p && *p != ')') {
      if (n >= 1000) return 0;
      instance[n++] = *p++;
    }
    instance[n] = 0;
    if (*p == ')') p++;
  }
  while (*p && *p != '\\') p++;
  if (*p == '\\') p++;
  lib_ncpy(counter, p, 1000);
  int object_number = perflib_title_index(object);
  int counter_number = perflib_title_index(counter);
  if (!object_number || !counter_number) return 0;
  perf_counter *c = (perf_counter *)DCALLOC(1, sizeof(perf_counter));
  if (!c) return 0;
  c->path = DSTRDUP(path);
  c->object = object_number;
  c->instance = has_instance ? DSTRDUP(instance) : nullptr;
  c->counter = counter_number;
  c->query = q;
  // New counters go to the head, so walking the list gives them in the reverse of the order in
  // which they were added.
  c->next = q->counters;
  q->counters = c;
  // The object joins the list once, however many counters use it; build_sample reads the list at
  // the next perf_collect. A counter added after a sample may therefore have no data until then.
  if (!has_object(q, object_number)) {
    char number[20];
    lib_snprintf(number, sizeof number, "%s%d", q->objects[0] ? " " : "", object_number);
    if (strlen(q->objects) + strlen(number) <= 999) lib_ncat(q->objects, number, 999);
  }
  if (out) *out = c;
  return 1;
}

// Replaces the previous sample, so values wanted from it must be read first.
int perf_collect(perf_query *q) {
  if (!q) return 0;
  build_sample(q);
  return 1;
}

// Walks the sample by its stored lengths: objects from the end of the block header, then instances
// from the end of the definitions, each followed by its counter block. Without a match the value
// is 0 and the text NO-SUCH-COUNTER. Either output may be null, yet a successful read still moves
// c->prev.
void perf_counter_value(perf_counter *c, double *value, char *text) {
  double v = 0;
  char t[1000];
  lib_ncpy(t, "NO-SUCH-COUNTER", 999);
  if (c && c->query && c->query->used >= BLOCK_HEADER) {
    const perf_query *q = c->query;
    uint32_t objects = get32(q, 8);
    long obj = (long)get32(q, 0);
    for (uint32_t i = 0; i < objects && obj + OBJECT_HEADER <= q->used; i++) {
      uint32_t total = get32(q, obj);
      if ((int)get32(q, obj + 12) == c->object) {
        int instances = (int)get32(q, obj + 20);
        long def_end = obj + (long)get32(q, obj + 4);
        if (instances < 0) {
          match_definitions(c, obj, def_end, &v, t);
        } else {  // an object of instances that has none matches nothing
          long inst = def_end;
          for (int k = 0; k < instances && inst + INSTANCE_HEADER <= q->used; k++) {
            uint32_t inst_len = get32(q, inst);
            long block = inst + (long)inst_len;
            // A counter without an instance in its path matches nothing in an object that has
            // instances.
            if (c->instance && instance_match(q, inst + (long)get32(q, inst + 4), (int)get32(q, inst + 8), c->instance))
              match_definitions(c, obj, block, &v, t);
            uint32_t block_len = get32(q, block);
            // Zero comes from a read past the sample's end or an empty record; going on would not
            // advance properly through the instances.
            if (inst_len == 0 || block_len == 0) break;
            inst = block + (long)block_len;
          }
        }
      }
      if (total == 0) break;
      obj += (long)total;
    }
  }
  if (value) *value = v;
  if (text) lib_ncpy(text, t, 999);
}

// Gives the count stored in the latest sample: -1 for an object without instances, and 0 when the
// object is not in the sample or there is no sample yet.
int perf_instance_count(perf_counter *c) {
  if (!c || !c->query || c->query->used < BLOCK_HEADER) return 0;
  const perf_query *q = c->query;
  int result = 0;
  uint32_t objects = get32(q, 8);
  long obj = (long)get32(q, 0);
  for (uint32_t i = 0; i < objects && obj + OBJECT_HEADER <= q->used; i++) {
    if ((int)get32(q, obj + 12) == c->object) result = (int)get32(q, obj + 20);
    uint32_t total = get32(q, obj);
    if (total == 0) break;
    obj += (long)total;
  }
  return result;
}

void perf_query_free(perf_query *q) {
  if (!q) return;
  for (perf_counter *c = q->counters; c;) {
    // The link is taken before the counter that holds it is freed. Pointers handed out by
    // perf_add_counter end here too.
    perf_counter *next = c->next;
    DFREE(c->path);
    if (c->instance) DFREE(c->instance);
    DFREE(c);
    c = next;
  }
  if (q->buf) b_free(q->buf);
  DFREE(q);
  perflib_unload_titles();
}

// Prints the counters once a minute and does not return. If the query cannot be made, it ends the
// process with status 0.
void perf_selftest(void) {
  perf_query *q = nullptr;
  if (!perf_query_new(&q)) {
    printf("Failed to init perf stuff\n");
    exit(0);
  }
  const char *paths[] = {"\\Processor(_Total)\\% Processor Time",   "\\Memory\\Committed Bytes",
                         "\\Process(zarvomail)\\% Processor Time",  "\\Process(zarvomail)\\Working Set",
                         "\\PhysicalDisk(_Total)\\Disk Reads/sec", "\\PhysicalDisk(_Total)\\Disk Writes/sec"};
  for (const char *p : paths) perf_add_counter(q, p, nullptr);
  // This first sample is never printed; it gives the sample taken a second later an earlier time
  // to measure from.
  perf_collect(q);
  sleep(1);
  for (;;) {
    perf_collect(q);
    for (perf_counter *c = q->counters; c; c = c->next) {
      double v = 0;
      char text[1000];
      perf_counter_value(c, &v, text);
      printf("Perf counter \"%s\" %s [%f]\n", c->path, text, v);
    }
    printf("\n\n");
    sleep(60);
  }
}
