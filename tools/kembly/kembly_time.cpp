// kembly's timing tests: fetch timing of bodies, heads and overview ranges, one large overview
// range, the group list, bulk reading up to a volume, and the completion compare of two servers.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "runtime/dfopen.h"
#include "runtime/lib_text.h"
#include "runtime/tcplib.h"
#include "tools/kembly/kembly.h"

namespace {

// Starting from 0 makes the first call of add_bytes print at once.
std::atomic<long long> g_last_progress{0};  // seconds; a plain shared time in the design

long long now_s() { return (long long)time(nullptr); }

// Adds bytes to the shared total; once more than 10 seconds passed since the last progress line
// of any timing thread, prints one.
void add_bytes(long long bytes, long long start_s) {
  kembly_mutex_lock(KEMBLY_MUTEX_MID);
  g_kc.bytes_read += bytes;
  // The values are copied under the lock and printed after it, so the other threads do not wait
  // for the output.
  long long total = g_kc.bytes_read;
  int live = g_kc.live;
  kembly_mutex_unlock(KEMBLY_MUTEX_MID);
  long long now = now_s();
  if (now - g_last_progress.load() <= 10) return;
  g_last_progress = now;
  long long secs = now - start_s;
  if (secs < 1) secs = 1;
  // The total is that of all threads, while the seconds run from the caller's own start:
  // 30,000,000 bytes after 10 seconds print as 3000k.
  printf("%s Read %dk bytes per second (%dK %d seconds) %d threads\n", g_kb.kind, (int)(total / 1000 / secs),
         (int)(total / 1000), (int)secs, live);
  fflush(stdout);
}

// The rest of a dot-terminated reply, in pieces: its bytes, -1 when the link failed first.
long long read_rest(tcp_channel *link) {
  long long bytes = 0;
  int first = 1;
  for (;;) {
    int len = 0, end = 0, nul = 0;
    if (!tcp_read_dot_chunk(link, &len, &end, &nul, KEMBLY_DOT_WAIT_S, first)) return -1;
    if (len > 0) first = 0;
    bytes += len;
    if (end) return bytes;
  }
}

// fmt must hold exactly one conversion, for a double: the rate in thousands of bytes per second.
// 5,000,000 bytes in 4 seconds give 1250.00.
void speed_line(const char *fmt, long long bytes, long long start_s) {
  long long secs = now_s() - start_s;
  if (secs < 1) secs = 1;
  char line[300];
  snprintf(line, sizeof line, fmt, (double)bytes / 1000.0 / (double)secs);
  fputs(line, stdout);
  kembly_log_info("%s", line);
}

// Reads the Message-IDs of an XHDR reply into ids (at most the list's size; the reply is read
// on to its dot line); false when the link failed first.
bool read_ids(tcp_channel *link, std::vector<std::string> &ids, long long *bytes) {
  char line[KEMBLY_LINE + 1];
  int count = 0;
  for (;;) {
    if (!kembly_read_line(link, line, (int)sizeof line)) return false;
    if (!strcmp(line, ".")) return true;
    *bytes += (long long)strlen(line);
    char copy[KEMBLY_LINE + 1];
    lib_ncpy(copy, line, KEMBLY_LINE);
    char *save = nullptr;
    // An XHDR line is a number and a value: from "1234 <a@b>" the second word "<a@b>" is kept. A
    // line without a second word is skipped.
    char *w0 = strtok_r(copy, " \r\n", &save);
    char *w1 = w0 ? strtok_r(nullptr, " \r\n", &save) : nullptr;
    if (!w1) continue;
    if (ids.size() < KEMBLY_MAX_IDS) ids.emplace_back(w1);
    count++;
    // Shows progress at the 1st, 11th, 21st id and so on.
    if (count % 10 == 1) printf(" %d ", count);
  }
}

}  // namespace

// Goes round the groups, taking a limited number of articles, heads or overview ranges from each
// visit, until its item count is reached. Bytes go to the shared total as they arrive, items only
// at the end.
void kembly_time_thread(int thread) {
  printf("Thread %d started - total items to fetch %d\n", thread, g_kb.items);
  kembly_register();
  tcp_channel *link = nullptr;
  if (!kembly_connect(&link)) {
    kembly_link_failed();
    kembly_count_out();
    return;
  }
  long long start = now_s();
  char line[KEMBLY_LINE + 1] = "";
  // Each article or head fetched counts as an item, and an overview range when nothing else is
  // fetched: the thread stops at the number it announced.
  int fetched = 0;
  // A pass over the groups that found nothing to fetch ends the run: it would only wait.
  int idle = 0, idle_limit = g_kb.ngroups > 0 ? g_kb.ngroups : 1;
  for (int cycle = 0; cycle < 10000 && fetched < g_kb.items; cycle++) {
    char group[KEMBLY_TEXT + 1];
    // With numbered groups each cycle takes the next one and starts over after the last. Otherwise
    // every cycle reads the one group given.
    if (g_kb.ngroups > 0) kembly_group_name(cycle % g_kb.ngroups, group);
    else lib_ncpy(group, g_kb.group, 100);
    my_printf(link, "group %s\r\n", group);
    if (!kembly_read_line(link, line, (int)sizeof line)) {
      printf("BAD2 tcp group response %s %s\n", group, line);
      g_kembly_failed = 1;
      break;
    }
    if (kembly_code(line) != 211) {
      printf("BAD group response %s %s\n", group, line);
      g_kembly_failed = 1;
      break;
    }
    int first = 0, last = 0;
    if (!kembly_parse_group_reply(line, &first, &last)) break;
    // Kept to see below whether this visit fetched anything.
    int before = fetched;
    // For a group from 1 to 3 this is 1, while with two articles it is 0 and nothing is fetched.
    // An empty group can give a negative count, which the loop below treats as nothing to do. One
    // visit takes at most 50.
    int count = last - first - 1;
    if (count > 50) count = 50;
    // The range covers the newest 1,001 numbers. In a group that ends at 400 it would begin at
    // -600, so it is raised to 1.
    int from = last - 1000;
    if (from < 1) from = 1;
    if (g_kb.time_xover) {
      my_printf(link, "xover %d-%d\r\n", from, last);
      if (!kembly_read_line(link, line, (int)sizeof line)) break;
      // kembly_read_line hands the line over without its line end, so 2 bytes are added for it.
      long long bytes = (long long)strlen(line) + 2;
      // Only this code is followed by a list. After a refusal the status line is the whole reply.
      if (kembly_code(line) == 224) {
        long long rest = read_rest(link);
        if (rest < 0) break;
        bytes += rest;
      }
      add_bytes(bytes, start);
      // When heads are fetched as well, they are the items and the range is not counted.
      if (!g_kb.time_head) fetched++;
    }
    if (!g_kb.time_xover || g_kb.time_head) {
      // Keeps the thread from passing its number: with 100 wanted and 80 fetched, a count of 50
      // becomes 20.
      if (count > g_kb.items - fetched) count = g_kb.items - fetched;
      for (int j = 0; j < count; j++) {
        // Goes from the newest number downwards. The first message refused ends this visit to the
        // group, not the run.
        my_printf(link, g_kb.time_head ? "head %d\r\n" : "article %d\r\n", last - j);
        if (!kembly_read_line(link, line, (int)sizeof line)) break;
        if (kembly_code(line) > 300) {
          printf("missing message %s\n", line);
          break;
        }
        long long bytes = read_rest(link);
        if (bytes < 0) break;
        fetched++;
        add_bytes(bytes, start);
      }
    }
    if (fetched >= g_kb.items) break;
    // Any fetch resets the count, so the run ends only after as many fruitless visits in a row as
    // there are groups, which is one full round.
    if (fetched > before) idle = 0;
    else if (++idle >= idle_limit) {
      printf("Nothing to fetch in %s: a group needs at least 3 articles\n", g_kb.ngroups > 0 ? "the groups" : group);
      g_kembly_failed = 1;
      break;
    }
    kembly_sleep_ms(100);
  }
  kembly_close(&link);
  long long secs = now_s() - start;
  if (secs < 1) secs = 1;
  // Counted once the thread is done: the progress line of the main thread stays the read test's.
  kembly_mutex_lock(KEMBLY_MUTEX_MID);
  g_kc.items_read += fetched;
  int items = g_kc.items_read;
  kembly_mutex_unlock(KEMBLY_MUTEX_MID);
  char text[200];
  snprintf(text, sizeof text, "Basic speed was %4.2g items per second\n", (double)items / (double)secs);
  fputs(text, stdout);
  kembly_log_info("%s", text);
  kembly_count_out();
}

// Times one overview range. It is normally read line by line, with the delay of the first reply
// shown apart from the whole. In bin mode the raw bytes go to a file and the process ends there.
void kembly_xover_thread(int thread) {
  printf("Thread %d started - total items to fetch %d\n", thread, g_kb.items);
  kembly_register();
  tcp_channel *link = nullptr;
  if (!kembly_connect(&link)) {
    kembly_link_failed();
    kembly_count_out();
    return;
  }
  printf("Sending 'xover' command\n");
  long long start = now_s();
  long long bytes = 0;
  char line[KEMBLY_LINE + 1] = "";
  my_printf(link, "group %s\r\n", g_kb.group);
  if (kembly_read_line(link, line, (int)sizeof line)) {
    printf("Got %s\n", line);
    int first = 0, last = 0;
    kembly_parse_group_reply(line, &first, &last);
    // Taken before the command is sent, so both times printed below include the server's delay.
    long long sent = kembly_now_ms();
    // A range given by the user is sent as it stands. Otherwise the newest 3,001 numbers are asked
    // for.
    if (g_kb.range[0]) my_printf(link, "xover %s\r\n", g_kb.range);
    else my_printf(link, "xover %d-%d\r\n", last - 3000, last);
    if (g_kb.bin) {
      char piece[1000];
      for (;;) {
        // The stream is not searched for a dot line, so reading ends when the link closes, fails
        // or stays silent for the time allowed.
        int n = tcp_read_timed(link, piece, 999, link->read_timeout_ms > 0 ? link->read_timeout_ms : 540000);
        if (n <= 0) break;
        // Opened for appending and closed again for each piece, so what has arrived is in the file
        // even if the run is stopped. A file from an earlier run is added to, not replaced.
        FILE *f = dfopen_plain("xov.bin", "ab");
        if (f) {
          fwrite(piece, 1, (size_t)n, f);
          dfclose_plain(f);
        }
      }
      fflush(stdout);
      // Ends the whole process, other threads included, so no speed line follows in this mode.
      exit(0);
    }
    if (kembly_read_line(link, line, (int)sizeof line)) {
      printf("First response took %dmsec\n", (int)(kembly_now_ms() - sent));
      if (kembly_code(line) != 224) printf("Got %s\n", line);  // a refusal is the one line
    }
    if (kembly_code(line) == 224) {
      int lines = 0;
      bool ok = true;
      for (;;) {
        if (!kembly_read_line(link, line, (int)sizeof line)) {
          ok = false;
          break;
        }
        // The dot line is counted as well, with 3 bytes.
        lines++;
        bytes += (long long)strlen(line) + 2;
        if (!strcmp(line, ".")) break;
      }
      if (ok) {
        long long ms = kembly_now_ms() - sent;
        printf("Finished %dmsec %d lines %4.2f/msec\n", (int)ms, lines, (double)lines / (double)(ms > 0 ? ms : 1));
        kembly_close(&link);
      }
    }
  }
  kembly_close(&link);
  speed_line("LIST speed was %6.2fk bytes per second\n", bytes, start);
  kembly_count_out();
}

// Times the full group list and keeps a copy in list.got, which is replaced on each run. When that
// file cannot be opened the list is still read and timed.
void kembly_list_thread(int thread) {
  printf("Thread %d started - total items to fetch %d\n", thread, g_kb.items);
  kembly_register();
  FILE *got = dfopen_plain("list.got", "w");
  tcp_channel *link = nullptr;
  long long bytes = 0;
  int groups = 0;
  long long start = now_s();
  if (kembly_connect(&link)) {
    printf("Sending 'list' command\n");
    // Set again so that the time for connecting stays out of the rate. The earlier value serves
    // when there is no link.
    start = now_s();
    my_printf(link, g_kb.active ? "list active *\r\n" : "list\r\n");
    char line[KEMBLY_LINE + 1];
    // The status line is read apart, so it is neither counted as a group nor written to the file.
    if (kembly_read_line(link, line, (int)sizeof line)) {
      while (kembly_read_line(link, line, (int)sizeof line) && strcmp(line, ".") != 0) {
        groups++;
        if (got) fprintf(got, "%s\n", line);
        bytes += (long long)strlen(line);
        if ((bytes / 1000) % 50 == 0) printf("Got %d bytes\n", (int)bytes);
      }
    }
    kembly_close(&link);
  } else {
    kembly_link_failed();
  }
  if (got) dfclose_plain(got);
  long long secs = now_s() - start;
  if (secs < 1) secs = 1;
  double rate = (double)bytes / 1000.0 / (double)secs;
  printf("LIST speed was %6.2gk bytes per second, ngroups=%d\n", rate, groups);
  kembly_log_info("LIST speed was %6.2gk bytes per second\n", rate);
  kembly_count_out();
}

// Reads the newest articles of the group over a fresh link until more than 1,000,000 bytes have
// come or about 5 seconds have passed. The bytes returned let kembly_readspeed_thread add up
// several passes, with 0 when there was no link.
long long kembly_readspeed_pass(void) {
  tcp_channel *link = nullptr;
  if (!kembly_connect(&link)) {
    kembly_link_failed();
    return 0;
  }
  long long start = kembly_now_ms();
  long long bytes = 0;
  int articles = 0;
  char line[KEMBLY_LINE + 1] = "";
  for (;;) {
    int first = 0, last = 0;
    if (!kembly_select_group(link, line, (int)sizeof line, &first, &last)) break;
    // One round takes up to 200 numbers, newest first, and the next round starts from the newest
    // again. With articles of 3,000 bytes the first round gives 600,000 and the second stops the
    // pass at 1,002,000.
    for (int i = 0; i < 200; i++) {
      my_printf(link, g_kb.head ? "head %d\r\n" : "article %d\r\n", last - i);
      if (!kembly_read_line(link, line, (int)sizeof line)) {
        kembly_log_err("BAD2 tcp group response %s %s\n", g_kb.group, line);
        continue;
      }
      if (kembly_code(line) >= 301) continue;
      // Serves for heads too, since both replies end with a dot line. The group check applies to
      // them in the same way.
      bytes += kembly_read_article(link, g_kb.group, last - i);
      articles++;
      if (bytes > 1000000) break;
    }
    // The volume is tested again to leave the outer loop as well. The time is tested only here,
    // between rounds, so a slow round can run past it.
    if (bytes > 1000000 || kembly_now_ms() - start >= 5001) break;
  }
  kembly_close(&link);
  long long ms = kembly_now_ms() - start;
  if (ms < 1) ms = 1;
  kembly_log_info("Total Downloaded %d messages message %lld bytes,  %d msec  %9.0fk/sec\n", articles, bytes, (int)ms,
                  (double)bytes / (double)ms);
  printf("Total Downloaded %d messages message %lld bytes,  %d msec  %9.0fk/sec %9.0f items.sec\n", articles, bytes,
         (int)ms, (double)bytes / (double)ms, (double)articles * 1000.0 / (double)ms);
  if (g_kb.head) printf("headers only downloaded\n");
  fflush(stdout);
  return bytes;
}

void kembly_readspeed_thread(int thread) {
  (void)thread;
  long long total = 0;
  // Without a volume there is a single pass, and the thread then stays for 5 minutes before it is
  // counted out.
  if (g_kb.mb <= 0) {
    kembly_readspeed_pass();
    kembly_sleep_ms(300000);
  } else {
    // Whole millions are compared: for 3, passes of 1,050,000 bytes give 2,100,000 after two,
    // which counts as 2, so a third one follows.
    while (total / 1000000 < g_kb.mb) {
      long long got = kembly_readspeed_pass();
      if (got <= 0) break;  // a server that gives nothing would keep the loop going for ever
      total += got;
    }
  }
  kembly_count_out();
}

// Picks the part of a list that is compared, leaving out the newest quarter of the sample and
// everything older than its half. A list of 10,000 ids with a sample of 10,000 gives 5,000 up to
// but not including 7,500. A short list can give an end below the start, and then the callers'
// loops do nothing.
int kembly_completion_window(int count, int sample, int *end) {
  *end = count - sample / 4;
  int start = count - sample / 2;
  return start < 0 ? 0 : start;
}

// A range that begins below 1 is refused as a syntax error by some servers (INN); from 1 it
// names the same articles.
static int xhdr_from(int last, int sample) { return last - sample < 1 ? 1 : last - sample; }

// Fetches the newest Message-IDs of one group from two servers, one after the other, and prints
// those that one has and the other lacks. It compares ids, because each server numbers its
// articles for itself.
void kembly_completion_thread(int thread) {
  printf("Thread %d started - total items to fetch %d\n", thread, g_kb.items);
  kembly_register();
  // The limits are written back to g_kb. The ranges asked for and the windows compared must rest
  // on the same sample.
  if (g_kb.sample < 10000) g_kb.sample = 10000;
  if (g_kb.sample > 100000) g_kb.sample = 100000;
  int sample = g_kb.sample;
  std::vector<std::string> list1, list2;
  long long bytes = 0;
  long long start = now_s();
  char line[KEMBLY_LINE + 1] = "";
  tcp_channel *link = nullptr;
  printf("Open connection to (%s)\n", g_kb.server);
  int first = 0, last = 0;
  bool ok = false;
  if (kembly_connect(&link)) {
    printf("Sending 'xover' command\n");
    start = now_s();
    my_printf(link, "group %s\r\n", g_kb.group);
    if (kembly_read_line(link, line, (int)sizeof line)) {
      printf("Got %s\n", line);
      kembly_parse_group_reply(line, &first, &last);
      printf("SENT xhdr message-id %d-%d\r\n", xhdr_from(last, sample), last);
      my_printf(link, "xhdr message-id %d-%d\r\n", xhdr_from(last, sample), last);
      if (kembly_read_line(link, line, (int)sizeof line)) {
        printf("Got %s ... READING DATA\n", line);
        // read_ids is called only after a 221, since a refusal has no list behind it. The
        // comparison needs both lists whole, so a link that fails on the way gives up the run.
        ok = kembly_code(line) == 221 && read_ids(link, list1, &bytes);
      }
    }
    kembly_close(&link);
  } else {
    kembly_link_failed();
  }
  if (ok) {
    printf("\nWe got %d xover records from the first host\n", (int)list1.size());
    // The first server's name is saved before it is overwritten, as the report on missing articles
    // still needs it.
    char first_server[KEMBLY_TEXT + 1];
    lib_ncpy(first_server, g_kb.server, KEMBLY_TEXT);
    // kembly_connect takes no server argument, so the second host is chosen by replacing the
    // server and login in g_kb. They are not put back afterwards.
    lib_ncpy(g_kb.server, g_kb.server2, KEMBLY_TEXT);
    lib_ncpy(g_kb.user, g_kb.user2, KEMBLY_TEXT);
    lib_ncpy(g_kb.pass, g_kb.pass2, KEMBLY_TEXT);
    printf("Open connection to (%s)\n", g_kb.server);
    ok = false;
    if (!kembly_connect(&link)) {
      kembly_link_failed();
    } else {
      printf("Sending 'xover' command\n");
      my_printf(link, "group %s\r\n", g_kb.group);
      kembly_read_line(link, line, (int)sizeof line);
      printf("Got %s\n", line);
      // Cleared so that the first server's numbers cannot be used when this reply does not parse.
      first = last = 0;
      kembly_parse_group_reply(line, &first, &last);
      my_printf(link, "xhdr message-id %d-%d\r\n", xhdr_from(last, sample), last);
      printf("SENT xover %d-%d\r\n", xhdr_from(last, sample), last);
      if (kembly_read_line(link, line, (int)sizeof line)) {
        printf("Got %s\n", line);
        ok = kembly_code(line) == 221 && read_ids(link, list2, &bytes);
      }
    }
    if (ok) {
      printf("\nWe got %d xover records from the first host\n", (int)list1.size());
      printf("We got %d xover records from the second host (%s)\n", (int)list2.size(), g_kb.server2);
      // The sets hold the whole lists while only a window of each is walked. An article may stand
      // at another place on the other server and must still be found there.
      std::unordered_set<std::string> in1(list1.begin(), list1.end()), in2(list2.begin(), list2.end());
      int remote = 0, local = 0;
      int n1 = (int)list1.size(), n2 = (int)list2.size();
      int end = 0;
      // The number printed in brackets is the distance from the newest end of the list: entry
      // 5,000 of 10,000 shows as 5000.
      for (int j = kembly_completion_window(n1, sample, &end); j < end; j++) {
        if (in2.count(list1[(size_t)j])) continue;
        remote++;
        printf("Missing [%d] on (%s) %s\n", n1 - j, g_kb.server2, list1[(size_t)j].c_str());
      }
      printf("Remote ones missing %d\n", remote);
      // The same search the other way round, with its window taken from the length of the second
      // list.
      for (int k = kembly_completion_window(n2, sample, &end); k < end; k++) {
        if (in1.count(list2[(size_t)k])) continue;
        local++;
        printf("Missing [%d] on %s %s\n", n2 - k, first_server, list2[(size_t)k].c_str());
      }
      printf("Remote ones missing %d\n", remote);
      printf("Local ones missing %d\n", local);
      printf("group last %d\n", last);
    }
    kembly_close(&link);
  }
  speed_line("LIST speed was %6.2fk bytes per second\n", bytes, start);
  kembly_count_out();
}
