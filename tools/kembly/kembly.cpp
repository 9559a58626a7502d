// kembly's front end: the mode by the program's name, the options, the single-shot jobs, the test
// threads with their progress line, the disk write test, the filler block, the group list and
// the control-tool mode.
#include <ctype.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

#include "runtime/dfopen.h"
#include "runtime/dmalloc.h"
#include "runtime/lib_text.h"
#include "runtime/tcplib.h"
#include "runtime/thread.h"
#include "tools/kembly/kembly.h"

// These globals tie the program together. kembly_main fills g_kb on the main thread before a test
// thread exists, so the tests read it without a lock. The counters in g_kc change while tests run
// and need the MID lock. g_kembly_failed is atomic, so a test can set it from its own thread
// without that lock, and it becomes the exit status.
kembly_settings g_kb;
kembly_counters g_kc;
std::atomic<int> g_kembly_failed{0};
// Heap block owned by kembly_make_filler, which frees the old one on each call; null until the
// first call.
char *g_filler;
int g_filler_len;

namespace {

const char *const k_usage[] = {
    "Usage: kembly -to site -threads n -user bob password -group test.1\n",
    "Actions:\n",
    "   -feed\tSend in news feed\n",
    "   -read -groups n -items n   Read items, check the right number exist etc...\n",
    "   -openclose\tSend messages opening and closing links every few items\n",
    "   -time\t\tTest speed of fetching items\n",
    "   -time_xover\tTest speed of fetching xover\n",
    "   -time_head\tTest speed of fetching item headers\n",
    "   -post x.txt\tPost an item from a file\n",
    "   -ihave  Use ihave instead of post command\n",
    "   -blackhole port ip.address Listen on that port and accept a news feed \n",
    "   -sleep nnn   Do nothing for nnn seconds \n",
    "   -get nnn -group rec.humor -user username password \n",
    "   -write xxxmb  Test speed of writing to disk.  \n",
    "Options:\n",
    "   -groups nnn\tSend/Read messages to groups test.1 ... test.nnn\n",
    "   -group a.b \tSend/Read messages to group a.b\n",
    "   -gfile g.dat\tA file listing group names to use in test\n",
    "   -size bytes\tSend messages of this size (default 10000)\n",
    "   -items nnn\tSend nnn items per thread (default 100000)\n",
    "   -quit\tTest missing out quits\n",
    "   -silent\tDon't report normal responses\n",
    "   -readspeed\tTest downloading speed on large items (or -head) -mb 100\n",
    "   -missing\tKeep checking for new items to see if they are readable\n",
    "   -replicate\tProduce out of order xref headers\n",
    "   -debug\tLog data sent/received \n",
    "   -script a\tScript file \n",
    "   -header\ta fake header feed (no body)\n",
    "   -parts\tSend items that look like parts\n",
    "   -sendfast\tSend junk but very fast \n",
    "   -xover\tTest xover response time\n",
    "   -xover_slow\tSend lots of xover requests to one group & read sluggishly\n",
    "\t-random  Send to random news groups\n",
    "\t-testnext Use 'next' command to find all items in a group\n",
    "\t-export path -group pravik.ombrix -from pravik \n",
    "\t-daily  \n",
    "\t-nzb file.name -to site.name\n",
    "\t-completion server2 -group groupname -host server1 -user2 xxx yyy -sample 30000\n",
    "\t-download   use with -nzb, if true then fetches each body and stores.\n",
};

// What the lines above leave unsaid: the other names the program answers to, and the choices
// that surprise.
const char *const k_usage_more[] = {
    "   -help\tShow this text\n",
    "Notes:\n",
    "   -feed without -groups sends every article to test.big2, whatever -group says\n",
    "   -time, -time_head and -time_xover fetch at most -items items per thread\n",
    "   The exit status is 0 when the job did its work, 1 when it failed or found the server wrong\n",
    "Control tool (started under a name holding \"tarnil\", e.g. the link tarnil beside kembly):\n",
    "   tarnil [-host site[:port]] command [words]   Send one control command and show the reply\n",
    "   The key comes from the file TARNIL_KEY_FILE names, else tarnil.key in the current folder\n",
    "   Exit status 0 when the server took the command, 1 when it refused it or was not reached\n",
    "Upload client (started under a name holding \"upload\", or with -upload first):\n",
    "   upload file.name server[:port] -speed nnn -resume -user xxx yyy -dest path/file\n",
};

void usage() {
  for (const char *line : k_usage) fputs(line, stdout);
  for (const char *line : k_usage_more) fputs(line, stdout);
}

// Zeroing the whole struct is what lets later code read an empty string, a null action or a 0 as
// "option not given". It also means kembly_settings must stay plain data, without members that
// have constructors.
void defaults() {
  memset(&g_kb, 0, sizeof g_kb);
  // The limit is one less than the array size, which leaves room for the terminator; the same
  // holds for the other copies into the settings.
  lib_ncpy(g_kb.server, "127.0.0.1", KEMBLY_TEXT);
  lib_ncpy(g_kb.group, "test.big", KEMBLY_TEXT);
  g_kb.threads = 1;
  g_kb.items = 100000;
  g_kb.size = 10000;
  g_kb.kind = "Body";
}

// Both the runtime's lines and the socket layer's problems go where the program reports.
void start_runtime(const char *log_name) {
  // The log has to be open before the runtime's lines are sent into it.
  kembly_log_open(log_name);
  kembly_mutex_init();
  kembly_log_take_runtime();
  tcp_init(kembly_console);
}

// What a new thread needs to begin. kembly_main allocates one for each thread and run_thread
// deletes it, so it must come from new and not be touched by the starter afterwards.
struct thread_start {
  kembly_action action;
  int number;
};

void run_thread(void *arg) {
  // Copied and freed before the action runs, since the action may last for the whole test.
  thread_start start = *(thread_start *)arg;
  delete (thread_start *)arg;
  start.action(start.number);
}

// Writes mb times 100 blocks of 10000 bytes, so 50 means 5000 writes and 50,000,000 bytes. Returns
// 1 when every write and the close succeeded. The file test.tmp is left behind.
int disk_write_test(int mb) {
  FILE *f = dfopen_plain("test.tmp", "wb");
  if (!f) {
    printf("test.tmp: %s\n", strerror(errno));
    return 0;
  }
  static char block[10000];
  memset(block, 'a', sizeof block);
  long long start = kembly_now_ms();
  int ok = 1;
  for (int i = 0; i < mb && ok; i++)
    for (int j = 0; j < 100 && ok; j++) ok = fwrite(block, 1, sizeof block, f) == sizeof block;
  // Closing is inside the timed span and can fail the test, because buffered data may reach the
  // disk only here.
  if (dfclose_plain(f) != 0) ok = 0;
  double secs = (double)(kembly_now_ms() - start) / 1000.0;
  // Keeps the division below defined when the run took less than a clock millisecond.
  if (secs <= 0) secs = 0.001;
  printf("Write speed %3.2f mb/sec \n", mb / secs);
  if (!ok) printf("test.tmp: %s\n", strerror(errno));
  return ok;
}

// The names run from test.0 to test.(n-1), the same ones kembly_group_name gives for those
// indexes. When the file can't be created the run simply goes on without it.
void write_testmake(int n) {
  FILE *f = dfopen_plain("testmake.cmd", "w");
  if (!f) return;
  for (int i = 0; i < n; i++) fprintf(f, "tarnil newgroup test.%d y\n", i);
  dfclose_plain(f);
  printf("Created testmake.cmd which can be used to create the groups test.*\n");
}

// Holds the main thread until g_kc.live falls to 0, which happens as the test threads call
// kembly_count_out. A test that returned without that call would keep this loop running for ever.
void progress(long long start_ms) {
  long long last = kembly_now_ms();
  for (;;) {
    kembly_mutex_lock(KEMBLY_MUTEX_MID);
    int live = g_kc.live;
    kembly_mutex_unlock(KEMBLY_MUTEX_MID);
    if (live <= 0) return;
    // Looked at often so that the end is seen at once; the line goes out once a second.
    kembly_sleep_ms(20);
    if (kembly_now_ms() - last < 1000) continue;
    last = kembly_now_ms();
    // The counters are copied together under the lock and printed after it is released, so slow
    // console output doesn't hold up the test threads.
    kembly_mutex_lock(KEMBLY_MUTEX_MID);
    int items = g_kc.items_read, live_now = g_kc.live, registered = g_kc.registered;
    int started = g_kc.started;
    kembly_mutex_unlock(KEMBLY_MUTEX_MID);
    // Tests that don't raise items_read therefore run without a progress line.
    if (items <= 0) continue;
    // Whole seconds since the first thread was about to start, and the rate is an average over all
    // of them: 4500 items after 3.9 seconds count as 3 seconds and print 1500.00 items/sec.
    long long secs = (kembly_now_ms() - start_ms) / 1000;
    if (secs < 1) secs = 1;
    char line[400];
    snprintf(line, sizeof line, "Total %d %.2f items/sec reading=%d %d/%d, %d alive of %d %d\n", (int)secs,
             (double)items / (double)secs, 0, items, g_kb.items, live_now, registered, started);
    kembly_log_info("%s", line);
    fputs(line, stdout);
    fflush(stdout);
  }
}

bool help_word(const char *arg) { return !strcmp(arg, "-help") || !strcmp(arg, "--help") || !strcmp(arg, "-h"); }

// The option parser's view of the command line.
struct args {
  int argc;
  char **argv;
  int i;
  const char *missing;  // the option that lacked its value
  // The next n values of the option at i, or null (missing set) when the line ends first.
  char **take(int n) {
    // With argc 4, an option at index 2 can take one value (3 is below 4), but one at index 3
    // can't. A value that begins with a dash is still taken as a value.
    if (i + n >= argc) {
      missing = argv[i];
      return nullptr;
    }
    char **v = argv + i + 1;
    // Leaves i on the last value taken, so the loop's own increment in parse lands on the next
    // option.
    i += n;
    return v;
  }
};

// Text without leading digits gives 0 and no error; "-threads abc" thus runs as a single thread.
int number(const char *text) { return atoi(text); }

// Reads the options into the settings. -1 to go on, else the exit status to end with.
int parse(args &a) {
  // Options act in order and a later one overwrites an earlier one, so of several test options the
  // last sets the action. The sleep, help and upload options take effect on the spot, and what
  // follows them is not parsed here.
  for (a.i = 1; a.i < a.argc; a.i++) {
    const char *o = a.argv[a.i];
    char **v = nullptr;
    // The helpers leave the setting untouched and return false when the value is missing; that
    // result reaches the check at the end of the loop through ok.
    auto text = [&](char *dst, int n) {
      if ((v = a.take(1))) lib_ncpy(dst, v[0], n);
      return v != nullptr;
    };
    auto num = [&](int *dst) {
      if ((v = a.take(1))) *dst = number(v[0]);
      return v != nullptr;
    };
    auto act = [&](kembly_action fn) { g_kb.action = fn; };
    bool ok = true;
    if (!strcmp(o, "-to") || !strcmp(o, "-host")) ok = text(g_kb.server, KEMBLY_TEXT);
    else if (!strcmp(o, "-from")) ok = text(g_kb.from, KEMBLY_TEXT);
    else if (!strcmp(o, "-threads")) ok = num(&g_kb.threads);
    else if (!strcmp(o, "-group")) ok = text(g_kb.group, KEMBLY_TEXT);
    else if (!strcmp(o, "-gfile")) ok = text(g_kb.gfile, KEMBLY_TEXT);
    else if (!strcmp(o, "-groups") || !strcmp(o, "-ngroups")) {
      ok = num(&g_kb.ngroups);
      // Remembered so that the number of names in a group file doesn't replace an explicit count.
      // The file is loaded after parsing, so the order of the two options doesn't matter.
      g_kb.groups_given = 1;
    } else if (!strcmp(o, "-size")) ok = num(&g_kb.size);
    else if (!strcmp(o, "-mb")) ok = num(&g_kb.mb);
    else if (!strcmp(o, "-items")) ok = num(&g_kb.items);
    else if (!strcmp(o, "-sample")) ok = num(&g_kb.sample);
    else if (!strcmp(o, "-range")) ok = text(g_kb.range, KEMBLY_LONG);
    else if (!strcmp(o, "-user")) {
      // Both values are required before either is copied, so a name without a password changes
      // nothing.
      if ((ok = (v = a.take(2)) != nullptr)) {
        lib_ncpy(g_kb.user, v[0], KEMBLY_TEXT);
        lib_ncpy(g_kb.pass, v[1], KEMBLY_TEXT);
      }
    } else if (!strcmp(o, "-user2")) {
      if ((ok = (v = a.take(2)) != nullptr)) {
        lib_ncpy(g_kb.user2, v[0], KEMBLY_LONG);
        lib_ncpy(g_kb.pass2, v[1], KEMBLY_LONG);
      }
    } else if (!strcmp(o, "-check")) g_kb.check = 1;
    else if (!strcmp(o, "-random")) g_kb.random = 1;
    else if (!strcmp(o, "-header")) g_kb.header = 1;
    else if (!strcmp(o, "-head")) g_kb.head = 1;
    else if (!strcmp(o, "-bin")) g_kb.bin = 1;
    else if (!strcmp(o, "-crosspost")) g_kb.crosspost = 1;
    else if (!strcmp(o, "-active")) g_kb.active = 1;
    else if (!strcmp(o, "-parts")) g_kb.parts = 1;
    else if (!strcmp(o, "-silent")) g_kb.silent = 1;
    else if (!strcmp(o, "-debug")) g_kb.debug = 1;
    else if (!strcmp(o, "-sendfast")) g_kb.sendfast = 1;
    else if (!strcmp(o, "-replicate")) g_kb.replicate = 1;
    else if (!strcmp(o, "-ihave")) g_kb.ihave = 1;
    else if (!strcmp(o, "-download")) g_kb.download = 1;
    else if (!strcmp(o, "-feed")) act(kembly_feed_thread);
    else if (!strcmp(o, "-openclose")) act(kembly_openclose_thread);
    else if (!strcmp(o, "-post")) {
      if ((ok = text(g_kb.post, KEMBLY_LONG))) act(kembly_post_thread);
    } else if (!strcmp(o, "-quit")) act(kembly_quit_thread);
    else if (!strcmp(o, "-read")) act(kembly_read_thread);
    else if (!strcmp(o, "-testnext")) act(kembly_testnext_thread);
    else if (!strcmp(o, "-missing")) act(kembly_missing_thread);
    else if (!strcmp(o, "-daily")) act(kembly_daily_thread);
    else if (!strcmp(o, "-time")) act(kembly_time_thread);
    else if (!strcmp(o, "-time_head")) {
      g_kb.time_head = 1;
      act(kembly_time_thread);
    } else if (!strcmp(o, "-time_xover")) {
      g_kb.time_xover = 1;
      act(kembly_time_thread);
    } else if (!strcmp(o, "-xover") || !strcmp(o, "-xover_slow")) act(kembly_xover_thread);
    else if (!strcmp(o, "-list")) act(kembly_list_thread);
    else if (!strcmp(o, "-readspeed")) act(kembly_readspeed_thread);
    else if (!strcmp(o, "-completion")) {
      if ((ok = text(g_kb.server2, KEMBLY_LONG))) act(kembly_completion_thread);
    } else if (!strcmp(o, "-write")) {
      if ((ok = num(&g_kb.write_mb))) g_kb.size = g_kb.write_mb;
    } else if (!strcmp(o, "-script")) ok = text(g_kb.script, KEMBLY_TEXT);
    else if (!strcmp(o, "-blackhole")) {
      if ((ok = (v = a.take(2)) != nullptr)) {
        g_kb.bh_port = number(v[0]);
        lib_ncpy(g_kb.bh_allow, v[1], KEMBLY_TEXT);
      }
    } else if (!strcmp(o, "-export")) ok = text(g_kb.export_dir, KEMBLY_TEXT);
    else if (!strcmp(o, "-get")) {
      if ((ok = text(g_kb.get_text, KEMBLY_LONG))) g_kb.get_number = number(g_kb.get_text);
    } else if (!strcmp(o, "-nzb")) {
      // An action, so that the test branch is taken; the check runs instead of a test.
      if ((ok = text(g_kb.nzb, KEMBLY_TEXT))) act(kembly_read_thread);
    } else if (!strcmp(o, "-upload")) {
      fflush(stdout);
      // The upload client gets the whole command line, not just the rest, and its result ends the
      // program.
      return kembly_upload_main(a.argc, a.argv);
    } else if (!strcmp(o, "-sleep")) {
      int secs = 0;
      if ((ok = num(&secs))) {
        printf("Sleeping for %d seconds\n", secs);
        fflush(stdout);
        kembly_sleep_ms(secs * 1000);
        return 0;
      }
    } else if (help_word(o)) {
      usage();
      return 0;
    } else {
      // Only reported; parsing goes on. A surplus value after an option ends up here too.
      printf("Unknown option (%s)\n", o);
    }
    // Here ok is false only after take ran out of arguments, so a.missing is set.
    if (!ok) {
      printf("Option %s needs a value\n", a.missing);
      return 1;
    }
  }
  return -1;
}

}  // namespace

// The monotonic clock isn't moved by changes to the system time, so differences are reliable, but
// a single value is no time of day. 12 s and 345,678,901 ns give 12345.
long long kembly_now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void kembly_sleep_ms(int ms) {
  if (ms <= 0) return;
  struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
  // nanosleep stores the time left in ts when a signal interrupts it, so the next call sleeps just
  // the remainder; any other error ends the wait.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Lowering and testing under one lock makes exactly one thread see 0. Each test thread must call
// this once, as its last use of the shared run state, because progress may return right
// afterwards.
int kembly_count_out(void) {
  kembly_mutex_lock(KEMBLY_MUTEX_MID);
  int last = --g_kc.live == 0;
  kembly_mutex_unlock(KEMBLY_MUTEX_MID);
  return last;
}

void kembly_register(void) {
  kembly_mutex_lock(KEMBLY_MUTEX_MID);
  g_kc.registered++;
  kembly_mutex_unlock(KEMBLY_MUTEX_MID);
}

// Builds whole numbered CRLF lines until the block is no more than 400 bytes short of the target.
// With size 10000 the first call stops at the line that reaches 9600, and later calls aim up to 99
// bytes higher. A target of 400 or less gives an empty block. As lines start with a digit, none
// needs the doubling NNTP demands for a leading dot.
void kembly_make_filler(int size) {
  static int made = 0;
  int target = size + made % 100;
  made++;
  std::string block;
  char line[100];
  for (int n = 0; (int)block.size() < target - 400; n++) {
    snprintf(line, sizeof line, "%d xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\r\n", n);
    block += line;
  }
  char *copy = (char *)malloc(block.size() + 1);
  memcpy(copy, block.c_str(), block.size() + 1);
  // Pointers to the old block die here and the call counter has no lock, so this must not run
  // while test threads use the filler.
  free(g_filler);
  g_filler = copy;
  g_filler_len = (int)block.size();
}

// Appends to the names already loaded and returns the total. A file that can't be opened ends the
// program.
int kembly_load_groups(const char *file) {
  FILE *f = dfopen_plain(file, "r");
  if (!f) {
    printf("%s: %s\n", file, strerror(errno));
    // abort need not flush the stream, so without this the message could be lost.
    fflush(stdout);
    abort();
  }
  if (!g_kb.gnames) g_kb.gnames = (char **)calloc(KEMBLY_MAX_GNAMES, sizeof(char *));
  char line[1000];
  while (fgets(line, sizeof line, f)) {
    // Keeps the text before the first blank, so a line like "alt.test 900 1 y" yields "alt.test".
    // Empty lines and lines that begin with a blank are skipped, as are names beyond
    // KEMBLY_MAX_GNAMES.
    line[strcspn(line, " \t\r\n")] = 0;
    if (!line[0] || g_kb.ngnames >= KEMBLY_MAX_GNAMES) continue;
    g_kb.gnames[g_kb.ngnames++] = strdup(line);
  }
  dfclose_plain(f);
  printf("Read (%d) groups from (%s)\n", g_kb.ngnames, file);
  return g_kb.ngnames;
}

// With three names loaded, index 2 gives the third name and index 3 falls back to "test.3", which
// happens when -groups exceeds the file. A negative index gives a fixed marker name rather than
// reading outside the list.
const char *kembly_group_name(int i, char *out) {
  if (i < 0) lib_ncpy(out, "gfile_get_failed", KEMBLY_TEXT);
  else if (g_kb.ngnames > 0 && i < g_kb.ngnames) lib_ncpy(out, g_kb.gnames[i], KEMBLY_TEXT);
  else lib_snprintf(out, KEMBLY_TEXT + 1, "test.%d", i);
  return out;
}

int kembly_main(int argc, char **argv) {
  defaults();
  // Asking for the usage leaves no log behind.
  if (argc < 2 || help_word(argv[1])) {
    usage();
    return 0;
  }
  start_runtime("kembly.log");
  args a{argc, argv, 1, nullptr};
  int done = parse(a);
  if (done >= 0) return done;

  // The single-shot jobs return 1 for success, so each result is turned round into an exit status.
  // When several are given, the first in this order runs and the others are ignored.
  if (g_kb.write_mb) return disk_write_test(g_kb.write_mb) ? 0 : 1;
  // Made while only the main thread exists, ahead of the script and the test threads.
  kembly_make_filler(g_kb.size);
  if (g_kb.script[0]) return kembly_script_run(g_kb.script) ? 0 : 1;
  if (g_kb.bh_port > 0) return kembly_blackhole_listen() ? 0 : 1;
  if (g_kb.export_dir[0]) return kembly_export_group() ? 0 : 1;
  if (g_kb.get_number > 0 || g_kb.get_text[0]) return kembly_get_article(g_kb.get_text) ? 0 : 1;

  if (!g_kb.action) {
    printf("usage: You must specify one of.   -read -feed -xover -readspeed -missing -quit \n");
    usage();
    // Nothing was run: a script that gave a wrong word must not read this as success.
    return 1;
  }
  // If both timing variants were given, Xover wins.
  g_kb.kind = g_kb.time_xover ? "Xover" : g_kb.time_head ? "Head" : "Body";
  printf("gfile (%s)\n", g_kb.gfile);
  if (g_kb.gfile[0]) {
    int n = kembly_load_groups(g_kb.gfile);
    // A file of 40 names gives 40 groups, unless -groups asked for another number.
    if (!g_kb.groups_given) g_kb.ngroups = n;
  } else if (g_kb.ngroups > 0) {
    write_testmake(g_kb.ngroups);
  }
  // Tested after the group file is loaded, since the file may supply the count.
  if (g_kb.random && g_kb.ngroups <= 0) {
    printf("-random needs a number of groups (-groups n or -gfile)\n");
    return 1;
  }
  if (g_kb.nzb[0]) {
    fflush(stdout);
    return kembly_nzb_check(g_kb.nzb) ? 0 : 1;
  }

  // Set to the full number before any thread starts. Counting up thread by thread would let a
  // quick test bring it to 0 while others were still to be started, and kembly_count_out would
  // name a last thread too early.
  g_kc.live = g_kb.threads > 0 ? g_kb.threads : 1;
  if (g_kb.threads <= 1) {
    g_kc.started = 1;
    // One thread's work is done on the main thread itself, so there is no progress line.
    g_kb.action(0);
    fflush(stdout);
    return g_kembly_failed.load() ? 1 : 0;
  }
  long long start = kembly_now_ms();
  for (int i = 0; i < g_kb.threads; i++) {
    // Spreads the starts out: 50 threads take about five seconds to launch, and that time counts
    // in the rate because start was taken before the loop.
    kembly_sleep_ms(100);
    thread_cell *cell = th_start(run_thread, new thread_start{g_kb.action, i}, __FILE__, __LINE__);
    if (!cell) {
      printf("Thread creation FAILED XXXXXX %d\n", errno);
      continue;
    }
    kembly_mutex_lock(KEMBLY_MUTEX_MID);
    g_kc.started++;
    kembly_mutex_unlock(KEMBLY_MUTEX_MID);
    th_handle_free(&cell);
  }
  progress(start);
  fflush(stdout);
  // Read once live is 0, so a test must set g_kembly_failed before it calls kembly_count_out.
  return g_kembly_failed.load() ? 1 : 0;
}

// ---- Control-tool mode ----

void kembly_tarnil_key(char *out, int size) {
  const char *named = getenv("TARNIL_KEY_FILE");
  const char *path = named && named[0] ? named : "tarnil.key";
  // The fallback goes in first, so a file that is absent, or whose first line is blank, leaves it
  // in place. An empty TARNIL_KEY_FILE counts as unset.
  lib_ncpy(out, "PASSWORD", size - 1);
  FILE *f = dfopen_plain(path, "rb");
  if (!f) return;
  char buf[300] = "";
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  dfclose_plain(f);
  buf[n] = 0;
  // Only the first line counts, with blanks and tabs trimmed from both ends: "  abc \r\n" gives
  // "abc".
  std::string key(buf, strcspn(buf, "\r\n"));
  size_t first = key.find_first_not_of(" \t");
  size_t last = key.find_last_not_of(" \t");
  if (first != std::string::npos) lib_ncpy(out, key.substr(first, last - first + 1).c_str(), size - 1);
  memset(buf, 0, sizeof buf);
}

namespace {

// A 4xx or 5xx status line, or a command's "-ERR" answer.
int tarnil_refusal(const char *line) {
  // "480 no" and a bare "502" are refusals; "4800" and "200 ok" are not. The tests run left to
  // right and stop at the first mismatch, so a short line isn't read past its terminator.
  if (!strncmp(line, "-ERR", 4)) return 1;
  return (line[0] == '4' || line[0] == '5') && isdigit((unsigned char)line[1]) && isdigit((unsigned char)line[2]) &&
         (line[3] == ' ' || line[3] == 0);
}

}  // namespace

// Joins every word except -host and its value into one command, with a space after each, so -host
// may stand anywhere. Then it sends that with the key and prints the reply until the link has no
// more lines.
int kembly_tarnil_main(int argc, char **argv) {
  defaults();
  char command[KEMBLY_LONG + 1] = "";
  for (int i = 1; i < argc; i++) {
    if (!strcmp(argv[i], "-host")) {
      if (i + 1 >= argc) {
        printf("Option -host needs a value\n");
        return 1;
      }
      lib_ncpy(g_kb.server, argv[++i], KEMBLY_TEXT);
      continue;
    }
    lib_ncat(command, argv[i], KEMBLY_LONG);
    lib_ncat(command, " ", KEMBLY_LONG);
  }
  start_runtime("tarnil.log");
  tcp_channel *link = nullptr;
  if (!kembly_connect(&link)) {
    fflush(stdout);
    return 1;
  }
  char key[300];
  kembly_tarnil_key(key, (int)sizeof key);
  // The quit goes out right behind the command so that the server can end the session after its
  // reply, which lets the read loop finish. It isn't sent if the command failed to go out.
  int sent = my_printf(link, "tarnil %s %s\r\n", key, command) && my_printf(link, "quit\r\n");
  memset(key, 0, sizeof key);
  char line[KEMBLY_LINE + 1];
  int lines = 0, refused = 0;
  while (kembly_read_line(link, line, (int)sizeof line)) {
    printf("%s\n", line);
    // The server refuses in the reply's first line (a wrong key, an unknown command, not from
    // this machine); otherwise the command's own text follows.
    if (lines++ == 0) refused = tarnil_refusal(line);
  }
  kembly_close(&link);
  fflush(stdout);
  // A link that closes without a single line counts as failure. Only the first line is judged, so
  // later text that happens to begin with "480 " does no harm.
  return sent && lines > 0 && !refused ? 0 : 1;
}
