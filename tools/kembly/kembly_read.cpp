// kembly's reading tests: the read check over the numbered groups, the NEXT and LAST walk, the
// watch over the newest articles, the daily analysis with its gap reports and the NZB check.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "runtime/dfopen.h"
#include "runtime/lib_escape.h"
#include "runtime/lib_file.h"
#include "runtime/lib_text.h"
#include "runtime/tcplib.h"
#include "tools/kembly/kembly.h"

namespace {

// Elapsed time is raised to at least 1 ms so that the division below is defined. Bytes per
// millisecond equal thousands of bytes per second: 5,000,000 bytes in 2,000 ms print as 2500k/sec.
void total_line(int articles, long long bytes, long long start_ms) {
  long long ms = kembly_now_ms() - start_ms;
  if (ms < 1) ms = 1;
  char line[300];
  snprintf(line, sizeof line, "Total Downloaded %d messages message %lld bytes,  %d msec  %9.0fk/sec\n", articles,
           bytes, (int)ms, (double)bytes / (double)ms);
  kembly_log_info("%s", line);
  fputs(line, stdout);
}

// The Message-ID of an ARTICLE or STAT reply: after its second blank, up to and with the first ">".
std::string reply_msgid(const char *reply) {
  // For "220 12 <a@b>" the first search stops after the code and the second after the number,
  // which leaves "<a@b>". A reply with fewer than two blanks gives an empty id.
  const char *p = strchr(reply, ' ');
  if (p) p = strchr(p + 1, ' ');
  if (!p) return "";
  std::string id(p + 1);
  size_t gt = id.find('>');
  if (gt != std::string::npos) id.resize(gt + 1);
  // Without a ">" the id is the whole rest of the line, so its length is bounded here before a
  // caller puts it into a command.
  if (id.size() > 200) id.resize(200);
  return id;
}

// Reads a dot-terminated text to its end, handing each piece to put. The bytes, -1 when the link
// failed first.
template <class Put>
long long read_dot(tcp_channel *link, Put put, int *nul = nullptr) {
  long long bytes = 0;
  // Stays 1 until the first piece that holds data, so tcp_read_dot_chunk is told whether the text
  // has begun. An empty piece does not change it.
  int first = 1;
  for (;;) {
    int len = 0, end = 0, got_nul = 0;
    char *piece = tcp_read_dot_chunk(link, &len, &end, &got_nul, KEMBLY_DOT_WAIT_S, first);
    // The pieces read before a failure have already gone to put, so a caller that gets -1 may hold
    // part of a text.
    if (!piece) return -1;
    // The flag is only raised, never cleared, so one piece with a NUL marks the whole text. The
    // caller sets its starting value.
    if (got_nul && nul) *nul = 1;
    if (len > 0) {
      first = 0;
      bytes += len;
      put(piece, len);
      if (g_kb.debug && (bytes / 1000) % 50 == 0) printf("Got %lld bytes\n", bytes);
    }
    // Tested after put, because the last piece can carry data and the end mark together.
    if (end) return bytes;
  }
}

// Whole-file rewrite: a temporary file, synced, renamed over the old one.
bool rewrite_file(const char *path, const std::string &text) {
  // The temporary file lies beside the target, so the rename stays on one file system and readers
  // find either the old text or the new one.
  std::string tmp = std::string(path) + "_new";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // A short write counts as a failure. The sync comes before the rename, so that the final name is
  // not given to data that has yet to reach the disk.
  bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size() && fsync(fd) == 0;
  if (close(fd) != 0) ok = false;
  // On failure the old file is left as it was and only the temporary one is removed.
  if (!ok || rename(tmp.c_str(), path) != 0) {
    remove(tmp.c_str());
    return false;
  }
  return true;
}

// Runs of marked slots: fn(first, last) for each run of slots where pred holds.
template <class Pred, class Fn>
void runs(int from, int to, Pred pred, Fn fn) {
  // The range is half open. With slots 0 1 1 0 1 and the bounds 0 and 5, fn is called with (1, 2)
  // and then (4, 4). The bound is tested before pred, so pred is not asked about slot "to".
  for (int i = from; i < to;) {
    if (!pred(i)) {
      i++;
      continue;
    }
    int j = i;
    while (j + 1 < to && pred(j + 1)) j++;
    fn(i, j);
    i = j + 1;
  }
}

}  // namespace

// Takes the third and fourth words: "211 5 10 14 test.1" gives first 10 and last 14. The code
// itself is not checked here, which is left to the callers. With fewer than four words, or a null
// reply, it returns 0 and leaves both outputs untouched.
int kembly_parse_group_reply(const char *reply, int *first, int *last) {
  char copy[KEMBLY_LINE + 1];
  lib_ncpy(copy, reply ? reply : "", KEMBLY_LINE);
  // strtok_r cuts the text it walks, hence the copy, and it keeps its place in this local, so
  // several threads can parse at once.
  char *save = nullptr;
  char *w[4] = {};
  int n = 0;
  for (char *t = strtok_r(copy, " \t\r\n", &save); t && n < 4; t = strtok_r(nullptr, " \t\r\n", &save)) w[n++] = t;
  if (n < 4) return 0;
  *first = atoi(w[2]);
  *last = atoi(w[3]);
  return 1;
}

// On success the group is the current one on this link, which the later commands by article number
// depend on. The reply stays in line for the caller. Both kinds of failure are logged here, so the
// callers just stop their loops.
int kembly_select_group(tcp_channel *link, char *line, int size, int *first, int *last) {
  my_printf(link, "group %s\r\n", g_kb.group);
  if (!kembly_read_line(link, line, size)) {
    kembly_log_err("BAD2 tcp group response %s %s\n", g_kb.group, line);
    return 0;
  }
  if (kembly_code(line) != 211 || !kembly_parse_group_reply(line, first, last)) {
    kembly_log_err("BAD group response %s %s\n", g_kb.group, line);
    return 0;
  }
  return 1;
}

// The caller has already read the status line and found that a text follows. This reads that text
// up to its dot line, so the next line on the link is the reply to the next command. It returns
// the bytes read, or 0 when the link failed, and ends the whole process when a Newsgroups line
// does not name the group.
int kembly_read_article(tcp_channel *link, const char *group, int number) {
  long long start = kembly_now_ms();
  // Kept from article to article: a reader takes thousands, each would grow its own.
  thread_local std::string kept;
  kept.clear();
  long long bytes = read_dot(link, [&](const char *p, int len) {
    // A piece that would bring kept up to KEMBLY_KEEP is not stored, which bounds the memory per
    // thread. It is still read and counted by read_dot.
    if (kept.size() + (size_t)len < KEMBLY_KEEP) kept.append(p, (size_t)len);
  });
  // Callers add the result to their totals, so the -1 of a failed link must not reach them.
  if (bytes < 0) bytes = 0;
  // The read is a correctness check: every article must name the group it was read from.
  std::string_view text(kept);
  // Only the first 40,000 bytes are searched, since headers stand at the front of an article.
  size_t limit = text.size() < 40000 ? text.size() : 40000;
  size_t at = 0;
  for (int lines = 0; at < limit && lines < 100000; lines++) {
    size_t end = text.find('\n', at);
    // A line that runs past the limit is cut there, which also brings the loop to its end.
    if (end == std::string_view::npos || end > limit) end = limit;
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    // The blank line between headers and body is just "\r" here, one character long, so the search
    // ends before the body. A "Newsgroups: " line quoted in the body is therefore not examined.
    if (line.size() < 3) break;
    // The group may stand anywhere in the line, so an article posted to "test.1,test.2" passes
    // when read from either group.
    if (line.starts_with("Newsgroups: ") && line.find(group) == std::string_view::npos) {
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
      printf("Could not find newsgroup in header (%s %d) (%.*s)\n", group, number, (int)line.size(), line.data());
      // abort does not flush stdio buffers, so the message and the log are written out first.
      fflush(stdout);
      kembly_log_flush();
      abort();
    }
  }
  if (g_kb.debug) {
    // The added 1 keeps the divisor above zero for an article read within the same millisecond.
    long long ms = kembly_now_ms() - start + 1;
    char line[300];
    snprintf(line, sizeof line, "Downloaded message %d bytes,  %d msec  %9.0fk/sec\n", (int)bytes, (int)ms,
             (double)bytes / (double)ms);
    kembly_log_info("%s", line);
    fputs(line, stdout);
  }
  return (int)bytes;
}

int kembly_save_article(tcp_channel *link, const char *group, int number) {
  char path[KEMBLY_TEXT + 30];
  lib_snprintf(path, (int)sizeof path, "%s/%d", group, number);
  // The path is "group/number" below the current folder, so the group's folder has to exist before
  // the file is opened.
  lib_mkdir_parents(path, 0755);
  FILE *f = dfopen_plain(path, "wb");
  // The text is read to its end even when the file could not be opened. Otherwise its lines would
  // be taken for the reply to the next command.
  read_dot(link, [&](const char *p, int len) {
    if (f) fwrite(p, 1, (size_t)len, f);
  });
  if (f) dfclose_plain(f);
  return 1;
}

// Lists the group's numbers, fetches each article by number, then asks for the same article again
// by its Message-ID. The result is the count of articles fetched, which kembly_read_thread adds to
// the shared total.
int kembly_check_group(tcp_channel *link, const char *group) {
  long long start = kembly_now_ms();
  char line[KEMBLY_LINE + 1] = "";
  my_printf(link, "group %s\r\n", group);
  if (!kembly_read_line(link, line, (int)sizeof line) || kembly_code(line) != 211) {
    kembly_log_err("BAD2 tcp group response %s %s\n", group, line);
    return 0;
  }
  // Without an argument the command lists the group selected just above, so the order of the two
  // commands matters.
  my_printf(link, "listgroup\r\n");
  if (!kembly_read_line(link, line, (int)sizeof line)) return 0;
  // The list is read on to its dot line; numbers past the first 90,000 are not kept.
  std::vector<int> numbers;
  // The whole list is taken in before the first ARTICLE goes out: replies on one link come in
  // order, and unread numbers would be mistaken for article replies.
  for (;;) {
    if (!kembly_read_line(link, line, (int)sizeof line)) return 0;
    if (line[0] == '.') break;
    if (numbers.size() < KEMBLY_KEEP) numbers.push_back(atoi(line));
  }
  int articles = 0;
  long long bytes = 0;
  for (int n : numbers) {
    my_printf(link, "article %d\r\n", n);
    int got = kembly_read_line(link, line, (int)sizeof line);
    if (got && kembly_code(line) <= 300) {
      // The id is copied out now because line is overwritten by the STAT reply further down.
      std::string id = reply_msgid(line);
      if (g_kb.debug) printf("Reading %s\n", line);
      bytes += kembly_read_article(link, group, n);
      articles++;
      // Looks the article up by id instead of by number. For "220 7 <x@y>" the reply to this STAT
      // must carry "<x@y>" again, whatever number it shows.
      my_printf(link, "stat %s\r\n", id.c_str());
      if (kembly_read_line(link, line, (int)sizeof line)) {
        std::string again = reply_msgid(line);
        if (again != id) kembly_log_err("Messageid's don't match (%s) (%s)\n", id.c_str(), again.c_str());
      } else {
        kembly_log_err("BAD2 tcp group response %d %s %s\n", n, group, line);
        printf("BAD Missing message %s:%d %s\n", group, n, line);
      }
    } else {
      kembly_log_err("BAD2 tcp group response %d %s %s\n", n, group, line);
      printf("Missing message %s:%d %s\n", group, n, line);
    }
  }
  total_line(articles, bytes, start);
  return articles;
}

// Several of these threads share the work: each takes the next free group index, checks that group
// over its own link and adds its count to the total. The total is judged after kembly_count_out,
// so a thread must have added its counts before it gets there.
void kembly_read_thread(int thread) {
  printf("Reading Thread %d started\n", thread);
  tcp_channel *link = nullptr;
  if (kembly_connect(&link)) {
    for (;;) {
      kembly_mutex_lock(KEMBLY_MUTEX_MID);
      // The index is read and advanced under one lock, so no two threads take the same group. -1
      // means that none is left.
      int index = g_kc.next_group < g_kb.ngroups ? g_kc.next_group++ : -1;
      kembly_mutex_unlock(KEMBLY_MUTEX_MID);
      if (index < 0) break;
      char group[KEMBLY_TEXT + 1];
      lib_snprintf(group, (int)sizeof group, "test.%d", index);
      int got = kembly_check_group(link, group);
      kembly_mutex_lock(KEMBLY_MUTEX_MID);
      g_kc.items_read += got;
      kembly_mutex_unlock(KEMBLY_MUTEX_MID);
    }
    kembly_close(&link);
  } else {
    kembly_link_failed();
  }
  // A thread for which this returns zero leaves here, and the verdict falls to the one that gets a
  // nonzero result.
  if (!kembly_count_out()) return;
  kembly_mutex_lock(KEMBLY_MUTEX_MID);
  int total = g_kc.items_read;
  kembly_mutex_unlock(KEMBLY_MUTEX_MID);
  char line[300];
  // The match must be exact: articles in excess of the wanted number fail the test just as missing
  // ones do.
  if (total == g_kb.items) {
    snprintf(line, sizeof line, "OK: In total read %d items from server\n", total);
  } else {
    snprintf(line, sizeof line, "BAD: Wrong number of items got %d, wanted %d\n", total, g_kb.items);
    g_kembly_failed = 1;
  }
  kembly_log_info("%s", line);
  fputs(line, stdout);
  fflush(stdout);
}

// Groups neighbouring slots that hold the same nonzero mark. Marks 0 1 1 2 0 print "Range 1->2"
// and "Range 3->3", since a change of value ends a run as a zero does.
void kembly_print_ranges(const int *marks, int count) {
  for (int i = 0; i < count;) {
    if (!marks[i]) {
      i++;
      continue;
    }
    int j = i;
    while (j + 1 < count && marks[j + 1] == marks[i]) j++;
    if (j < count - 1) printf("Range %d->%d\n", i, j);
    i = j + 1;
  }
}

// Walks the group forwards with NEXT until the server refuses, then backwards with LAST from where
// that walk ended. Both counts are printed beside the count the server gave in its GROUP reply.
// The exits before the walk also call kembly_count_out, so the thread is counted out on each path.
void kembly_testnext_thread(int thread) {
  const int slots = 60000;
  std::vector<int> marks((size_t)slots, 0);
  printf("testnext Reading Thread %d started\n", thread);
  tcp_channel *link = nullptr;
  if (!kembly_connect(&link)) {
    kembly_link_failed();
    kembly_count_out();
    return;
  }
  char line[KEMBLY_LINE + 1] = "";
  my_printf(link, "group %s\r\n", g_kb.group);
  int first = 0, last = 0;
  if (!kembly_read_line(link, line, (int)sizeof line) || kembly_code(line) != 211 ||
      !kembly_parse_group_reply(line, &first, &last)) {
    kembly_log_err("BAD2 tcp group response %s %s\n", g_kb.group, line);
    kembly_close(&link);
    kembly_count_out();
    return;
  }
  // Skips the three-digit code and its blank: "211 5 10 14 test.1" gives 5, the server's own count
  // of articles. It must be taken before the walk reuses line.
  int count = atoi(line + 4);
  const char *walk[2] = {"next\r\n", "last\r\n"};
  // Both counts begin at 1 because the article where a walk starts is already current and is not
  // reported by NEXT or LAST.
  int counted[2] = {1, 1};
  for (int dir = 0; dir < 2; dir++) {
    for (;;) {
      my_printf(link, "%s", walk[dir]);
      if (!kembly_read_line(link, line, (int)sizeof line)) {
        kembly_log_err("BAD2 tcp group response %s %s\n", g_kb.group, line);
        break;
      }
      // Any other code means there is no further article this way, which is the normal end of a
      // walk.
      if (kembly_code(line) != 223) break;
      int n = atoi(line + 4);
      // Both walks mark the same table, so the ranges show what either of them met. Numbers from
      // 60,000 up are counted but have no slot.
      if (n > 0 && n < slots) marks[(size_t)n] = 1;
      counted[dir]++;
    }
    if (dir == 0) printf("Reading forwards got %d/%d items\n", counted[0], count);
  }
  kembly_print_ranges(marks.data(), slots);
  printf("Reading backwards got %d/%d items\n", counted[1], count);
  kembly_close(&link);
  kembly_count_out();
}

// Each round selects the group again to learn its newest number, lists the gaps in the overview of
// the newest articles and then fetches them. It goes on until the group cannot be selected or the
// overview cannot be read, and only then prints the totals.
void kembly_missing_thread(int thread) {
  (void)thread;
  long long start = kembly_now_ms();
  tcp_channel *link = nullptr;
  if (!kembly_connect(&link)) {
    kembly_link_failed();
    kembly_count_out();
    return;
  }
  int articles = 0;
  long long bytes = 0;
  char line[KEMBLY_LINE + 1] = "";
  for (;;) {
    int first = 0, last = 0;
    if (!kembly_select_group(link, line, (int)sizeof line, &first, &last)) break;
    // Leaves at most 11 numbers, the size of marks: for 5 to 100 the range becomes 90 to 100. A
    // shorter group keeps its own first number.
    if (last - first > 10) first = last - 10;
    int marks[11] = {};
    my_printf(link, "xover %d-%d\r\n", first, last);
    // The status line apart: its code is no article number.
    bool ok = kembly_read_line(link, line, (int)sizeof line);
    if (ok && kembly_code(line) == 224) {
      // The loop stores each read in ok, so afterwards a false ok means a failed link, while a
      // true one means the dot line was reached.
      while ((ok = kembly_read_line(link, line, (int)sizeof line)) && strcmp(line, ".") != 0) {
        // An overview line begins with its article number, so 93 with first 90 falls in slot 3.
        // The test below drops numbers outside the range asked for.
        int slot = atoi(line) - first;
        if (slot >= 0 && slot <= 10) marks[slot] = 1;
      }
    }
    if (!ok) {
      kembly_log_err("BAD2 tcp group response %s %s\n", g_kb.group, line);
      break;
    }
    for (int n = first; n <= last; n++)
      if (!marks[n - first]) printf("Missing %d  %d-%d\n", n, first, last);
    for (int n = first; n <= last; n++) {
      my_printf(link, "article %d\r\n", n);
      if (!kembly_read_line(link, line, (int)sizeof line)) {
        kembly_log_err("BAD2 tcp group response %s %s\n", g_kb.group, line);
        continue;
      }
      // Only a reply below 301 is followed by a text. Reading on after a refusal would wait for a
      // dot line that does not come.
      if (kembly_code(line) < 301) bytes += kembly_read_article(link, g_kb.group, n);
      else printf("missing %d\n", n);
      articles++;
    }
    fflush(stdout);
    kembly_sleep_ms(3000);
  }
  kembly_close(&link);
  total_line(articles, bytes, start);
  kembly_count_out();
}

// Fetches and saves every article it can reach in the group, then compares the numbers seen with
// those of the previous run in the .dat file. The gaps go to the screen and to a report that grows
// from run to run. The .dat file is replaced last, because the comparison needs the old one.
void kembly_daily_thread(int thread) {
  (void)thread;
  const char *group = g_kb.group;
  char report_name[KEMBLY_TEXT + 20], dat_name[KEMBLY_TEXT + 20];
  lib_snprintf(report_name, (int)sizeof report_name, "last_%s.log", group);
  lib_snprintf(dat_name, (int)sizeof dat_name, "last_%s.dat", group);
  FILE *report = dfopen_plain(report_name, "a");
  // Without a report nothing is fetched, but the thread must still be counted out.
  if (!report) {
    kembly_count_out();
    return;
  }
  time_t now = time(nullptr);
  char clock[32];
  lib_ctime_r(&now, clock);
  fprintf(report, "Running analysis of group %s %s", group, clock);
  auto both = [&](const char *text) {
    fputs(text, stdout);
    fputs(text, report);
  };
  tcp_channel *link = nullptr;
  char line[KEMBLY_LINE + 1] = "";
  int first = 0, last = 0;
  // Each branch of this chain is tried only when the ones before it went well. The GROUP command
  // is sent inside a condition by the comma operator, so its reply can be tested in the same
  // chain.
  if (!kembly_connect(&link)) {
    kembly_link_failed();
  } else if (my_printf(link, "group %s\r\n", group), !kembly_read_line(link, line, (int)sizeof line)) {
    kembly_log_err("BAD2 tcp group response %s %s\n", group, line);
  } else if (kembly_code(line) != 211 || !kembly_parse_group_reply(line, &first, &last)) {
    kembly_log_err("BAD group response %s %s\n", group, line);
  } else {
    long long start = kembly_now_ms();
    // One slot for each number from first to last, with some to spare. An empty group answered as
    // first 11, last 10 would give 99, which is raised to 100.
    int slots = last - first + 100;
    if (slots < 100) slots = 100;
    std::vector<char> seen((size_t)slots, 0), gone((size_t)slots, 0);
    fprintf(report, "First:\t%d\nLast:\t%d\n", first, last);
    int articles = 0;
    for (;;) {
      // Without a number this fetches the current article, which GROUP set to the first one and
      // NEXT moves on.
      my_printf(link, "ARTICLE\r\n");
      if (!kembly_read_line(link, line, (int)sizeof line)) break;
      // A refused article does not end the walk: the NEXT below still moves past it, and its
      // number stays unseen.
      if (kembly_code(line) >= 400) {
        printf("response %s\n", line);
      } else {
        const char *blank = strchr(line, ' ');
        int n = blank ? atoi(blank + 1) : 0;
        // An article that arrived after the GROUP reply can lie above last. It is saved like the
        // others but has no place in this comparison.
        if (n >= first && n <= last) seen[(size_t)(n - first)] = 1;
        kembly_save_article(link, group, n);
        articles++;
      }
      my_printf(link, "NEXT\r\n");
      if (!kembly_read_line(link, line, (int)sizeof line) || kembly_code(line) > 300) break;
    }
    long long secs = (kembly_now_ms() - start) / 1000;
    if (secs < 1) secs = 1;
    char text[400];
    snprintf(text, sizeof text, "Group %s, Read %d %2.1f/sec items %dk, %dk/second\n", group, articles,
             (double)articles / (double)secs, articles, (int)(articles / secs));
    both(text);

    // When there is no .dat file both stay 0, so nothing is reported as gone and the list of new
    // gaps is left out.
    int prev_first = 0, prev_last = 0;
    if (FILE *dat = dfopen_plain(dat_name, "r")) {
      char num[100];
      if (fgets(num, sizeof num, dat)) prev_first = atoi(num);
      if (fgets(num, sizeof num, dat)) prev_last = atoi(num);
      // Only numbers inside both ranges are compared. With 100 to 200 today and 80 to 150 before,
      // that is 100 to 150: articles that dropped below the group's first number are not reported
      // as gone. It also keeps the index n - first within the tables.
      int low = first > prev_first ? first : prev_first;
      int high = last < prev_last ? last : prev_last;
      while (fgets(num, sizeof num, dat)) {
        int n = atoi(num);
        if (n >= low && n <= high && !seen[(size_t)(n - first)]) gone[(size_t)(n - first)] = 1;
      }
      dfclose_plain(dat);
    }
    auto unseen = [&](int n) { return !seen[(size_t)(n - first)]; };
    runs(first, last, unseen, [&](int a, int b) {
      snprintf(text, sizeof text, "Current Gap %d\t%d (%d items)\n", a, b, b - a + 1);
      both(text);
    });
    runs(first, last, [&](int n) { return gone[(size_t)(n - first)] != 0; }, [&](int a, int b) {
      snprintf(text, sizeof text, "Gone Since Yesterday\t%d\t%d\n", a, b);
      both(text);
    });
    // New gaps are looked for from the last number of the previous run, or from today's first when
    // that is higher, so that older gaps are not listed as new again.
    if (prev_last > 0) {
      runs(prev_last > first ? prev_last : first, last, unseen, [&](int a, int b) {
        snprintf(text, sizeof text, "NEW      Gap %d\t%d\n", a, b);
        both(text);
      });
    }
    // Same layout as read above: first, last, then one line for each number seen.
    std::string dat = std::to_string(first) + "\n" + std::to_string(last) + "\n";
    for (int n = first; n <= last; n++)
      if (seen[(size_t)(n - first)]) dat += std::to_string(n) + "\n";
    if (!rewrite_file(dat_name, dat)) kembly_log_err("%s: %s\n", dat_name, strerror(errno));
  }
  kembly_close(&link);
  fputs("\n", report);
  dfclose_plain(report);
  kembly_count_out();
}

// Turns an id into a plain file name: every "/" and a leading "." become "_", so "../a" comes out
// as "_._a". The result has no folder part and is not a hidden file. size includes the end mark.
char *kembly_safe_name(const char *msgid, char *out, int size) {
  lib_ncpy(out, msgid, size - 1);
  for (char *p = out; *p; p++)
    if (*p == '/') *p = '_';
  if (out[0] == '.') out[0] = '_';
  return out;
}

// Asks for one article by its Message-ID, with STAT when only its presence matters and with
// ARTICLE when it is to be saved. Returns 1 when it was found and, for a download, wholly read
// with its file open.
int kembly_nzb_check_segment(tcp_channel *link, const char *segment) {
  char msgid[LIB_UNESCAPE_OUT];
  // The list is XML, so an id written as "a&amp;b@c" must be sent as "a&b@c". It stands there
  // without angle brackets, which the commands below add.
  lib_html_unescape(msgid, segment);
  char line[KEMBLY_LINE + 1] = "";
  if (!g_kb.download) {
    printf("checking article exists (%s)\n", msgid);
    my_printf(link, "stat <%s>\r\n", msgid);
    if (!kembly_read_line(link, line, (int)sizeof line)) return 0;
    int code = kembly_code(line);
    if (code > 100 && code < 300) return 1;
    printf("Missing %s %s\n", msgid, line);
    return 0;
  }
  printf("Downloading article (%s)\n", msgid);
  my_printf(link, "article <%s>\r\n", msgid);
  if (!kembly_read_line(link, line, (int)sizeof line)) return 0;
  if (kembly_code(line) > 300) {
    printf(" message does not exist %s\n", line);
    return 0;
  }
  // The name comes from the server's list: it may not reach outside this folder.
  char name[LIB_UNESCAPE_OUT + 10];
  kembly_safe_name(msgid, name, LIB_UNESCAPE_OUT);
  lib_ncat(name, ".txt", LIB_UNESCAPE_OUT + 8);
  printf("Writing to (%s)\n", name);
  FILE *f = dfopen_plain(name, "wb");
  long long got = read_dot(link, [&](const char *p, int len) {
    if (f) fwrite(p, 1, (size_t)len, f);
  });
  if (f) dfclose_plain(f);
  // The text is read to its end without a file too, to keep the link in step, but such a download
  // does not count as found.
  return got >= 0 && f != nullptr;
}

// Scans the file line by line instead of parsing it as XML: the first "<group>" is selected on the
// server and each line with a "<segment " tag gives one id to check. Success needs a link, a
// readable file and every segment found.
int kembly_nzb_check(const char *file) {
  int segments = 0, found = 0;
  tcp_channel *link = nullptr;
  int linked = kembly_connect(&link);
  int read_ok = 0;
  if (linked) {
    FILE *f = dfopen_plain(file, "r");
    if (!f) {
      printf("could not read file\n");
      kembly_close(&link);
      return 0;
    }
    read_ok = 1;
    char text[KEMBLY_LINE + 1];
    int have_group = 0;
    while (fgets(text, sizeof text, f)) {
      if (!have_group) {
        if (const char *g = strstr(text, "<group>")) {
          // Skips the 7 characters of "<group>". The next line cuts at the closing tag, so
          // "<group>test.1</group>" leaves "test.1".
          std::string group(g + 7);
          group.resize(group.find('<') == std::string::npos ? group.size() : group.find('<'));
          have_group = 1;
          printf("Group (%s)\n", group.c_str());
          my_printf(link, "group %s\r\n", group.c_str());
          char line[KEMBLY_LINE + 1];
          if (!kembly_read_line(link, line, (int)sizeof line)) {
            // Needed for the result: a link lost before the first segment would leave 0 found of
            // 0, which would otherwise pass.
            read_ok = 0;
            break;
          }
          printf("Group reseponse %s\n", line);
        }
      }
      if (const char *s = strstr(text, "<segment ")) {
        segments++;
        // The id lies between the end of the tag and the next "<": "<segment
        // number="1">a@b</segment>" gives "a@b". A tag not closed on its line gives an empty id,
        // yet still counts as a segment.
        const char *gt = strchr(s, '>');
        std::string seg = gt ? gt + 1 : "";
        seg.resize(seg.find('<') == std::string::npos ? seg.size() : seg.find('<'));
        printf("Checking message (%s)\n", seg.c_str());
        if (kembly_nzb_check_segment(link, seg.c_str())) found++;
      }
    }
    dfclose_plain(f);
    kembly_close(&link);
  }
  printf("nseg %d, nok %d\n", segments, found);
  return linked && read_ok && found == segments;
}
