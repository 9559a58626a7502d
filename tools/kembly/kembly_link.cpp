// kembly's links to the server under test and the tests that push articles into it: the stream
// feed, the reconnecting feed, the single post, the connection churn and the pipelining test.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "runtime/dfopen.h"
#include "runtime/lib_text.h"
#include "runtime/lib_url.h"
#include "runtime/tcplib.h"
#include "runtime/thread.h"
#include "tools/kembly/kembly.h"

namespace {

// Opens links to the server, logs in when a user is set, and runs the push and group tests over
// them. Each thread function works on links of its own and calls kembly_count_out when its loop is
// done. Threads share the atomic counters, the failure flag and the message-ID range, which is
// handed out in blocks under a mutex. An article is built whole in an out_text, sent in one write,
// and its reply read afterwards; as many replies must be read as commands were sent, or a later
// command would get an earlier one's answer.
const char k_domain[] = ".kembly.test";
const char k_from[] = "From: kembly <kembly@kembly.test>\r\n";

// Counts over all threads, so the groups are taken in turn by the whole process and not by each
// thread for itself.
std::atomic<int> g_feed_counter{0};
std::atomic<int> g_cross_counter{0};
std::atomic<int> g_xref_counter{0};
std::atomic<int> g_random_draws{0};

// Message-ID counter and base values a thread took in one block, so that the shared lock is met
// once a block rather than once an article.
const int k_id_block = 64;
// counter and base hold the values used last, so the next id takes each plus one; left says how
// many ids the block still has.
struct id_block {
  unsigned int counter = 0, base = 0;
  int left = 0;
};
thread_local id_block t_ids;

// The lines of one article gathered for a single write; -debug still shows them one by one.
struct out_text {
  std::string text;
  void add(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
    char line[4000];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    // vsnprintf returns the length it wanted, not what it stored, so a line that was cut counts as
    // the 3999 bytes that are in the buffer.
    if (n >= (int)sizeof line) n = (int)sizeof line - 1;
    if (g_kb.debug) kembly_print("--> %s", line);
    text.append(line, (size_t)n);
  }
  // One line from its parts, without formatting.
  void cat(std::initializer_list<std::string_view> parts) {
    // Kept as an offset, not a pointer, because the appends may move the string's memory.
    size_t from = text.size();
    for (std::string_view p : parts) text.append(p);
    if (g_kb.debug) kembly_print("--> %s", text.c_str() + from);
  }
  void raw(const char *data, int len) {
    if (g_kb.debug) kembly_print("--> %.*s", len, data);
    text.append(data, (size_t)len);
  }
};

int write_all(tcp_channel *link, const char *data, int len) {
  if (len <= 0) return 1;
  // A link without a write timeout of its own gets 600000 ms, ten minutes.
  int ms = link->write_timeout_ms > 0 ? link->write_timeout_ms : 600000;
  int n = tcp_write_timed(link, data, len, ms);
  // Catches a short write and a negative result alike.
  if (n < len) {
    char err[TCP_TEXT_SIZE];
    kembly_log_err("my_printf: failed only %d sent %s\n", n, tcp_errstr(link, err));
    return 0;
  }
  return 1;
}

int write_all(tcp_channel *link, const std::string &text) { return write_all(link, text.data(), (int)text.size()); }

void article_text(out_text &o, const char *msgid, const char *group, const char *subject) {
  // The filler is the whole article here: nothing below is added, so it must bring its own headers
  // and the closing dot line.
  if (g_kb.sendfast) {
    o.raw(g_filler, g_filler_len);
    return;
  }
  o.cat({"Date: 22 Mar 2000 21:22:23 GMT\r\n"});
  o.cat({"Message-ID: ", msgid, "\r\n"});
  o.cat({k_from});
  if (subject && subject[0]) o.cat({"Subject: ", subject, "\r\n"});
  else o.cat({"Subject: mid ", msgid, "\r\n"});
  o.cat({"NNTP-Posting-Host: 1.2.3.4\r\n"});
  o.cat({"Organization: testing\r\n"});
  o.cat({"Path: usenet|mci\r\n"});
  // Adds a second group numbered 1 to 9: a counter of 0 gives test.2, 7 gives test.9 and 8 gives
  // test.1.
  if (g_kb.crosspost) o.add("Newsgroups: %s,test.%d\r\n", group, (g_cross_counter.fetch_add(1) + 1) % 9 + 1);
  else o.cat({"Newsgroups: ", group, "\r\n"});
  kembly_print("To %s %s\n", msgid, group);
  if (g_kb.replicate) {
    int n = g_xref_counter.fetch_add(1) + 1;
    // One number in ten jumps ahead by 100, so the server sees them out of order: 2, 103, 4.
    o.add("Xref: host %s:%d\r\n", group, n % 10 == 3 ? n + 100 : n);
  }
  if (!g_kb.header) {
    o.cat({"\r\n"});
    o.cat({"This is test message ", msgid, " to ", group, "\r\n"});
    // Goes out without dot doubling, so a filler line holding only a dot would end the article
    // early.
    o.raw(g_filler, g_filler_len);
    o.cat({"EXTRA LAST LINE TO SEE IF IT HELPS\r\n"});
  }
  o.cat({".\r\n"});
}

// A reply line that could not be read ends the article; else 1 with the line.
int reply(tcp_channel *link, char *line, int print) {
  // No size is passed in, so the caller's buffer must hold KEMBLY_LINE + 1 bytes.
  if (!kembly_read_line(link, line, KEMBLY_LINE + 1)) return 0;
  if (print && !g_kb.silent) kembly_print("Response %s\n", line);
  return 1;
}

}  // namespace

// Returns either out or the line itself when there is nothing to hide, so callers must use the
// result and not out. The command words match in upper or lower case.
const char *kembly_masked(const char *line, char *out, int size) {
  if (!strncasecmp(line, "AUTHINFO PASS ", 14)) {
    lib_snprintf(out, size, "AUTHINFO PASS ******\r\n");
    return out;
  }
  if (!strncasecmp(line, "tarnil ", 7)) {
    // Only the first word is hidden: "tarnil abc def" becomes "tarnil ****** def". Without a
    // second word the line end is supplied here, as it was hidden along with the first.
    const char *rest = strchr(line + 7, ' ');
    lib_snprintf(out, size, "tarnil ******%s", rest ? rest : "\r\n");
    return out;
  }
  if (!strncasecmp(line, "pass ", 5)) {
    lib_snprintf(out, size, "pass ******\r\n");
    return out;
  }
  return line;
}

// Null and text without leading digits give 0, which passes a "<= 300" test, so a failed read has
// to be caught by the read's own result.
int kembly_code(const char *line) { return line ? atoi(line) : 0; }

void kembly_link_failed(void) {
  g_kembly_failed = 1;
  printf("open LINK FAILED AXXXXXXXXXXXXXXXX\n");
  kembly_log_err("open LINK FAILED AXXXXXXXXXXXXXXXX\n");
}

// A null link is left alone, so error paths may call this when nothing was opened.
void kembly_close(tcp_channel **link) {
  if (link && *link) tcp_free(link);
}

// On success the caller owns the channel and closes it with kembly_close; on failure the channel
// is freed here and *link is not touched.
int kembly_connect(tcp_channel **link) {
  char host[KEMBLY_TEXT + 1];
  lib_ncpy(host, g_kb.server, KEMBLY_TEXT);
  // The port applies when the server setting has no colon; "news:8119" is split into host "news"
  // and port 8119.
  int port = 119;
  char *colon = strchr(host, ':');
  if (colon) {
    *colon = 0;
    port = atoi(colon + 1);
  }
  tcp_channel *ch = nullptr;
  TCP_NEW(&ch);
  kembly_log_info("Opening (%s) port (%d)\n", host, port);
  char addr[KEMBLY_TEXT + 20];
  lib_snprintf(addr, (int)sizeof addr, "%s:%d", host, port);
  if (!TCP_OPEN(ch, addr, 119, nullptr)) {
    char err[TCP_TEXT_SIZE];
    kembly_print("Could not open link %d %s\n", 0, tcp_errstr(ch, err));
    tcp_free(&ch);
    // Keeps a caller that tries again at once, such as kembly_quit_thread, from spinning on a dead
    // server.
    kembly_sleep_ms(500);
    return 0;
  }
  tcp_nodelay(ch, 1);
  tcp_sndbuf(ch, 262144);
  char line[KEMBLY_LINE + 1];
  // The greeting comes unasked and must be taken off the link first, or it would pass for the
  // reply to the first command.
  if (!kembly_read_line(ch, line, (int)sizeof line)) {
    tcp_free(&ch);
    return 0;
  }
  kembly_log_info("Opened link (%s)\n", line);
  // A refusing greeting is only printed. A result of 1 means that a greeting arrived, not that the
  // server or the login said yes.
  if (kembly_code(line) >= 300) kembly_print("Open failed %s\n", line);
  if (g_kb.user[0]) {
    my_printf(ch, "AUTHINFO USER %s\r\n", g_kb.user);
    kembly_read_line(ch, line, (int)sizeof line);
    my_printf(ch, "AUTHINFO PASS %s\r\n", g_kb.pass);
    line[0] = 0;
    kembly_read_line(ch, line, (int)sizeof line);
    kembly_print("Logged in (%s)\n", line);
  }
  *link = ch;
  return 1;
}

int kembly_read_line(tcp_channel *link, char *buf, int size) {
  // Emptied first, so callers may print or parse the buffer even after a failed read.
  buf[0] = 0;
  if (!link || !tcp_read_line(link, buf, size)) return 0;
  if (g_kb.debug) kembly_print("<-- %s\n", buf);
  return 1;
}

// Sends one command at once. The format must bring its own line end, and text beyond 3999 bytes is
// cut. Only the debug copy is masked; the server gets the real text.
int my_printf(tcp_channel *link, const char *fmt, ...) {
  char text[4000];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  if (n <= 0) return 1;
  if (n >= (int)sizeof text) n = (int)sizeof text - 1;
  if (g_kb.debug) {
    char masked[4000];
    kembly_print("--> %s", kembly_masked(text, masked, (int)sizeof masked));
  }
  return write_all(link, text, n);
}

// The buffer must hold 101 bytes.
char *kembly_make_msgid(char *out, int number) {
  if (t_ids.left == 0) {
    kembly_mutex_lock(KEMBLY_MUTEX_MID);
    // Drawn once a process, by the first thread to get here; the lock keeps a second one from
    // drawing again.
    if (!g_kc.base_taken) {
      // Not from the generator the feed threads seed with the time: two runs started in the same
      // second would offer the same ids, and the second run's first articles would be refused.
      unsigned int base = 0;
      if (getrandom(&base, sizeof base, 0) != (ssize_t)sizeof base) base = (unsigned int)lib_rand() ^ (unsigned int)getpid();
      g_kc.msgid_base = base;
      g_kc.base_taken = 1;
    }
    // With the shared counter at 0, this thread uses 1 to 64 and the next block starts from 64 and
    // uses 65 to 128, so blocks do not overlap.
    t_ids.counter = g_kc.msgid_counter;
    t_ids.base = g_kc.msgid_base;
    g_kc.msgid_counter += k_id_block;
    g_kc.msgid_base += k_id_block;
    kembly_mutex_unlock(KEMBLY_MUTEX_MID);
    t_ids.left = k_id_block;
  }
  t_ids.left--;
  unsigned int counter = ++t_ids.counter;
  unsigned int base = ++t_ids.base;
  lib_snprintf(out, 101, "<%u_%d@%x%s>", counter, number, (unsigned int)number + base, k_domain);
  return out;
}

int kembly_write_article(tcp_channel *link, const char *msgid, const char *group, const char *subject) {
  out_text o;
  article_text(o, msgid, group, subject);
  return write_all(link, o.text);
}

// Returns 0 only when a reply could not be read. A refused article still returns 1 and is recorded
// in g_kembly_failed.
int kembly_feed_one(tcp_channel *link, int item) {
  int fed = g_feed_counter.fetch_add(1);
  char group[KEMBLY_TEXT + 1] = "test.big2";
  if (g_kb.ngroups > 0) kembly_group_name(fed % g_kb.ngroups, group);
  if (g_kb.random && g_kb.ngroups > 0) {
    if (g_random_draws.fetch_add(1) < 20) lib_srand((unsigned int)th_thread_id() * (unsigned int)time(nullptr));
    int r = lib_rand();
    // A negative draw would give a negative remainder and so a group name with a minus sign.
    if (r < 0) r = -r;
    lib_snprintf(group, (int)sizeof group, "test.%d", r % g_kb.ngroups);
    kembly_print("group %s\n", group);
  }
  char line[KEMBLY_LINE + 1] = "";
  char msgid[101];
  if (g_kb.parts) {
    out_text o;
    // All ten parts go out in one write before the first reply is read, which tests the server's
    // handling of a pipelined feed.
    for (int part = 1; part <= 10; part++) {
      kembly_make_msgid(msgid, item);
      char subject[200];
      lib_snprintf(subject, (int)sizeof subject, "message %d..%d (%d/%d)", fed, item, part, 10);
      o.add("takethis %s\r\n", msgid);
      article_text(o, msgid, group, subject);
    }
    write_all(link, o.text);
    for (int part = 0; part < 10; part++) {
      if (!reply(link, line, 1)) return 0;
      // The tenth reply is left in line for the test after the branches, which prints a refusal as
      // well.
      if (part < 9 && kembly_code(line) > 300) g_kembly_failed = 1;
    }
  } else {
    kembly_make_msgid(msgid, item);
    if (g_kb.check) {
      my_printf(link, "check %s\r\n", msgid);
      // Read to keep the link in step; the article follows whatever the code says.
      if (!kembly_read_line(link, line, (int)sizeof line)) return 0;
    }
    out_text o;
    o.add("takethis %s\r\n", msgid);
    article_text(o, msgid, group, "");
    write_all(link, o.text);
    if (!reply(link, line, 1)) return 0;
  }
  // 239 means the article was taken, 439 that it was refused.
  if (kembly_code(line) > 300) {
    kembly_print("Response %s\n", line);
    // A refused article is a feed that did not do its work.
    g_kembly_failed = 1;
  }
  return 1;
}

void kembly_feed_thread(int thread) {
  lib_srand((unsigned int)time(nullptr));
  // One second back, so a run that ends within the second it began in divides by 1 and not by 0.
  long long start = (long long)time(nullptr) - 1;
  // Two lines an article from every thread: through one shared stream they would queue the
  // threads behind each other.
  kembly_print_hold(1);
  kembly_print("Thread %d started\n", thread);
  tcp_channel *link = nullptr;
  if (kembly_connect(&link)) {
    for (int i = 0; i < g_kb.items; i++) {
      kembly_feed_one(link, i);
      kembly_print("Thread %d done %d items\n", thread, g_kb.items);
    }
    kembly_print("Thread %d done %d items\n", thread, g_kb.items);
    kembly_close(&link);
  } else {
    g_kembly_failed = 1;
  }
  // Writes out the held lines, so that they stand before the speed line, which goes straight to
  // stdout.
  kembly_print_hold(0);
  if (kembly_count_out()) {
    long long secs = (long long)time(nullptr) - start;
    if (secs < 1) secs = 1;
    // Counts the items asked for, not those accepted. Four threads of 100 items in 20 seconds make
    // 20 items per second, and with a size of 5000 that is 100k/sec.
    double total = (double)g_kb.items * (double)g_kb.threads;
    printf("Feed speed was %4.2g items per second %dk/sec\n", total / (double)secs,
           (int)((double)(g_kb.size / 1000) * total / (double)secs));
  }
}

void kembly_openclose_thread(int thread) {
  printf("Thread %d started\n", thread);
  tcp_channel *link = nullptr;
  // Ends at the first connect that fails.
  for (int cycle = 0; cycle < 1000000 && kembly_connect(&link); cycle++) {
    for (int i = 0; i < 20; i++) kembly_feed_one(link, i);
    // Threads 2, 6, 10 and so on sit on an open, idle link for about 17 minutes each cycle.
    if (thread % 4 == 2) kembly_sleep_ms(1000000);
    // Cycles 2, 5, 8 and so on say quit and wait for the answer; the others drop the link without
    // a word, so the server meets both endings.
    if (cycle % 3 == 2) {
      char line[KEMBLY_LINE + 1];
      my_printf(link, "quit\r\n");
      kembly_read_line(link, line, (int)sizeof line);
      printf("Response %s\n", line);
    }
    kembly_close(&link);
  }
  kembly_count_out();
}

void kembly_post_thread(int thread) {
  printf("Thread %d started - total items to fetch %d\n", thread, g_kb.items);
  kembly_register();
  tcp_channel *link = nullptr;
  if (!kembly_connect(&link)) {
    kembly_link_failed();
    kembly_count_out();
    return;
  }
  char line[KEMBLY_LINE + 1] = "";
  if (g_kb.ihave) {
    // The + 1 skips the dot that k_domain begins with, as no host part stands before it here.
    my_printf(link, "ihave <%ld@%s>\r\n", (long)time(nullptr), k_domain + 1);
    printf("Sending using 'ihave' command\n");
  } else {
    my_printf(link, "post\r\n");
  }
  FILE *f = nullptr;
  if (!kembly_read_line(link, line, (int)sizeof line)) {
    printf("BAD2 tcp group response %s %s\n", "", line);
  } else if (printf("response was %s\n", line), !(f = dfopen_plain(g_kb.post, "rb"))) {
    printf("%s: %s\n", g_kb.post, strerror(errno));
  } else {
    char piece[1000];
    int longest = 0;
    std::string body;
    while (fgets(piece, 999, f)) {
      int n = (int)strlen(piece);
      if (n > longest) longest = n;
      // A leading dot is doubled so that no line of the file can pass for the end of the article:
      // ".sig" goes out as "..sig".
      if (piece[0] == '.') body += '.';
      body.append(piece, (size_t)n);
      if (g_kb.debug) printf("--> %s", piece);
    }
    printf("longest line %d bytes\n", longest);
    body += ".\r\n";
    write_all(link, body);
    if (!kembly_read_line(link, line, (int)sizeof line)) printf("BAD2 tcp group response %s %s\n", "", line);
    else printf("response was %s\n", line);
    dfclose_plain(f);
  }
  kembly_close(&link);
  kembly_count_out();
}

void kembly_quit_thread(int thread) {
  printf("Thread %d started\n", thread);
  for (int cycle = 0; cycle < 400; cycle++) {
    tcp_channel *link = nullptr;
    if (kembly_connect(&link)) {
      char line[KEMBLY_LINE + 1];
      my_printf(link, "group test.1\r\n");
      kembly_read_line(link, line, (int)sizeof line);
      printf("Response %s\n", line);
      kembly_close(&link);
    } else {
      // A failed connect is only reported and uses up one of the 400 cycles.
      printf("Unable to open link %d\n", cycle);
    }
    kembly_sleep_ms(100);
  }
  kembly_count_out();
}

void kembly_next_quit_thread(int thread) {
  (void)thread;
  for (int cycle = 0; cycle < 10000; cycle++) {
    long long start = kembly_now_ms();
    tcp_channel *link = nullptr;
    if (!kembly_connect(&link)) break;
    char group[KEMBLY_TEXT + 1];
    if (g_kb.ngroups > 0) kembly_group_name(cycle % g_kb.ngroups, group);
    else lib_ncpy(group, g_kb.group, KEMBLY_TEXT);
    char line[KEMBLY_LINE + 1];
    my_printf(link, "group %s\r\n", group);
    kembly_read_line(link, line, (int)sizeof line);
    // 211 is the reply for a selected group; without one the next commands below would have
    // nothing to walk through.
    if (kembly_code(line) != 211) {
      printf("BAD group response %s %s\n", group, line);
      kembly_close(&link);
      break;
    }
    std::string burst;
    for (int i = 0; i < 30; i++) burst += "next\r\n";
    write_all(link, burst);
    // All 30 replies are drained before quit is sent, so the line printed below is the answer to
    // quit.
    for (int i = 0; i < 30; i++) kembly_read_line(link, line, (int)sizeof line);
    my_printf(link, "quit\r\n");
    kembly_read_line(link, line, (int)sizeof line);
    // Covers the connect, the group, the burst and the quit. Whole seconds are counted, so 15999
    // ms still passes and the limit bites from 16 seconds on.
    int secs = (int)((kembly_now_ms() - start) / 1000);
    printf("Time taken %d seconds\n", secs);
    kembly_log_info("Total %d seconds\n", secs);
    printf("Response %s\n", line);
    if (secs > 15) {
      // abort does not flush stdio buffers, so the output and the log are written out first.
      fflush(stdout);
      kembly_log_flush();
      abort();
    }
    kembly_close(&link);
    kembly_sleep_ms(60000);
  }
  kembly_count_out();
}
