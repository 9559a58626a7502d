// The client of a central history server shared by a farm of servers: one pipelined connection,
// requests sent without waiting, replies matched to their callers by message-id.
//
// Lock kind 91 (WHIST) guards the connection, the slots, the count of replies expected and the
// progress word. There is no reader thread: waiting callers read replies themselves. One of
// them at a time waits on the socket; the others wait on a condition that is signalled whenever
// a reply was handed out or the socket watcher stepped down.
#include <poll.h>
#include <stdio.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "news/settings/nini.h"
#include "news/store/hist.h"
#include "runtime/emsg.h"
#include "runtime/lib_text.h"
#include "runtime/lstat.h"
#include "runtime/mutex.h"
#include "runtime/tcplib.h"

namespace {

enum {
  SLOTS = WHIST_SLOTS,
  ADMIT_MAX = 60,      // new requests wait while more replies than this are expected
  SEND_MAX = 70,       // and are never sent with more than this
  QUEUE_WAIT_S = 20,
  LOCK_WAIT_S = 30,
  REPLY_TIMEOUT_S = 60,
  GREETING_MS = 10000,
  WATCH_MS = 1000,     // the longest a waiter sleeps before sweeping the time-outs again
  LINE_SIZE = WHIST_REPLY_SIZE,
  WORDS_MAX = 10,
  LINE_GROW = 4000,
};

// Admission and sending happen under one hold of the lock, so the hard limit is never passed.
static_assert(ADMIT_MAX <= SEND_MAX);

struct whist_slot {
  std::atomic<int> *done;  // none: free
  char *reply;
  const char *message_id;
  time_t time;
};

whist_slot g_slots[SLOTS];
tcp_channel *g_link;
int g_expected;  // replies still expected: the slots waiting
std::atomic<int> g_nwant, g_ngot, g_nadd, g_nfail;
std::atomic<int> g_progress;
std::atomic<int> g_fd{-1};  // the connection's socket, for the waiter that watches it

std::mutex g_wake_m;
std::condition_variable g_wake;
unsigned long long g_wake_gen;  // under g_wake_m
bool g_watching;                // under g_wake_m
int g_watch_wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);  // ends the socket watcher's wait

void wake_all() {
  bool watching;
  {
    std::lock_guard<std::mutex> lk(g_wake_m);
    g_wake_gen++;
    watching = g_watching;
  }
  g_wake.notify_all();
  // The watcher's own reply may have been read by another thread.
  if (watching && g_watch_wake >= 0) {
    uint64_t one = 1;
    (void)!write(g_watch_wake, &one, sizeof one);
  }
}

unsigned long long wake_gen() {
  std::lock_guard<std::mutex> lk(g_wake_m);
  return g_wake_gen;
}

// Lock 91 held: answers slot i with text and frees it.
void answer(int i, const char *text) {
  whist_slot &s = g_slots[i];
  lib_ncpy(s.reply, text, LINE_SIZE - 1);
  std::atomic<int> *done = s.done;
  s = whist_slot{nullptr, nullptr, nullptr, 0};
  if (g_expected > 0) g_expected--;
  done->store(1);
}

// Lock 91 held: ends every waiting slot but keep with text. The count answered.
int end_waiting(const char *text, int keep) {
  int n = 0;
  for (int i = 0; i < SLOTS; i++) {
    if (i == keep || !g_slots[i].done) continue;
    answer(i, text);
    n++;
  }
  return n;
}

// Lock 91 held.
void link_close() {
  if (g_link) tcp_close(g_link);
  g_fd.store(-1);
}

int valid_id(const char *id) {
  if (!id || !*id || strlen(id) >= LINE_SIZE - 20) return 0;
  for (const unsigned char *p = (const unsigned char *)id; *p; p++)
    if (*p <= 0x20 || *p >= 0x7F) return 0;
  return 1;
}

// Lock 91 held: hands one reply line to the slot waiting for its id.
int dispatch(const char *line) {
  char copy[LINE_SIZE];
  lib_ncpy(copy, line, LINE_SIZE - 1);
  char *words[WORDS_MAX];
  int n = 0;
  char *save = nullptr;
  for (char *w = strtok_r(copy, " \r\n", &save); w && n < WORDS_MAX; w = strtok_r(nullptr, " \r\n", &save)) words[n++] = w;
  if (n <= 2) return 0;
  for (int i = 0; i < SLOTS; i++) {
    const whist_slot &s = g_slots[i];
    if (s.done && strcasecmp(s.message_id, words[1]) == 0) {
      answer(i, line);
      return 1;
    }
  }
  imsg("whist: REMOVE THIS LINE, unexpected response (%s)\n", line);
  return 0;
}

// Lock 91 held: 1 when a whole line waits in the connection's buffer.
bool line_buffered() {
  return g_link && g_link->in_pos < g_link->in_fill &&
         memchr(g_link->inbuf + g_link->in_pos, '\n', (size_t)(g_link->in_fill - g_link->in_pos));
}

// Lock 91 held: reads every reply that has arrived, never waiting for more. The count answered.
int read_ready() {
  int answered = 0;
  lstat_mark mark;
  while (g_link && tcp_isopen(g_link)) {
    if (!line_buffered()) {
      lstat_start(&mark, 60);
      int ready = tcp_select_read(g_link, 0);
      lstat_stop(&mark, 60);
      if (!ready) break;
      lstat_start(&mark, 61);
      int got = tcp_fill(g_link, 0, LINE_GROW);
      lstat_stop(&mark, 61);
      if (!got) {
        if (tcp_isopen(g_link)) break;  // nothing after all
        // The lost connection answers nothing more: its waiters learn so now.
        imsg("whist: readline - failed\n");
        link_close();
        answered += end_waiting("CONNECTION FAILED", -1);
        break;
      }
      continue;
    }
    char line[LINE_SIZE];
    tcp_read_line(g_link, line, LINE_SIZE);
    imsg("whist: readline %s\n", line);
    answered += dispatch(line);
  }
  return answered;
}

// Lock 91 held, no request waiting: opens the connection and reads its greeting. 1 when open.
int link_open(const char *host) {
  if (!g_link) TCP_NEW(&g_link);
  if (tcp_isopen(g_link)) return 1;
  imsg("whist: Opening connection to (%s)\n", host);
  lstat_mark mark;
  lstat_start(&mark, 58);
  int ok = tcp_opena(g_link, host, 119, nullptr, __FILE__, __LINE__);
  lstat_stop(&mark, 58);
  if (!ok) {
    emsg("whist: Unable to open link to (%s)\n", host);
    return 0;
  }
  if (!nini_int(nullptr, NINI_G_TESTING)) tcp_nodelay(g_link, 1);
  tcp_set_timeout(g_link, GREETING_MS);
  char line[LINE_SIZE];
  if (!tcp_read_line(g_link, line, LINE_SIZE)) {
    char why[TCP_TEXT_SIZE];
    imsg("whist: readline failed (%s)\n", tcp_errstr(g_link, why));
    link_close();
    return 0;
  }
  imsg("whist: Welcome message (%s)\n", line);
  g_fd.store(g_link->sock);
  return 1;
}

// Waits for a reply to be handed out, the socket to have input, or a second to pass; gen is the
// wake count seen before the caller last looked.
void wait_for_news(unsigned long long gen, const std::atomic<int> *done) {
  std::unique_lock<std::mutex> lk(g_wake_m);
  if (g_wake_gen != gen || (done && done->load())) return;
  int fd = g_fd.load();
  if (fd >= 0 && !g_watching) {
    g_watching = true;
    lk.unlock();
    pollfd p[2] = {{fd, POLLIN, 0}, {g_watch_wake, POLLIN, 0}};
    poll(p, g_watch_wake >= 0 ? 2 : 1, WATCH_MS);
    uint64_t drained;
    if (g_watch_wake >= 0) (void)!read(g_watch_wake, &drained, sizeof drained);
    lk.lock();
    // The watch passes on silently: whoever it served is woken when its reply is handed out,
    // and the watcher, still waiting, takes it up again.
    g_watching = false;
    return;
  }
  g_wake.wait_for(lk, std::chrono::milliseconds(WATCH_MS),
                  [&] { return g_wake_gen != gen || (done && done->load()); });
}

const char *history_host(char *buf) {
  nini_str_copy(nullptr, NINI_G_HISTORY_HOST, buf, NINI_TEXT_SIZE);
  return buf;
}

}  // namespace

int whist_reader(void) {
  if (!MUTEX_GET_WAIT(MUTEX_WHIST, LOCK_WAIT_S)) {
    emsg("whist: Could not get lock read, held at line %d\n", g_progress.load());
    g_nfail++;
    return 0;
  }
  g_progress = __LINE__;
  lstat_mark mark;
  lstat_start(&mark, 59);
  time_t now = time(nullptr);
  int answered = 0;
  for (int i = 0; i < SLOTS; i++) {
    if (g_slots[i].done && now - g_slots[i].time > REPLY_TIMEOUT_S) {
      answer(i, "timeout occured");
      answered++;
    }
  }
  lstat_stop(&mark, 59);
  g_progress = __LINE__;
  answered += read_ready();
  g_progress = 0;
  MUTEX_FREE(MUTEX_WHIST);
  if (answered) wake_all();
  return answered;
}

int whist_send(const char *line, const char *message_id, char *reply, std::atomic<int> *done) {
  char host[NINI_TEXT_SIZE];
  if (!valid_id(message_id)) {
    emsg("whist: not sending an invalid message-id\n");
    g_nfail++;
    return -1;
  }
  time_t start = time(nullptr);
  for (;;) {
    if (!MUTEX_GET_WAIT(MUTEX_WHIST, LOCK_WAIT_S)) {
      emsg("whist: Could not get lock, held at line %d\n", g_progress.load());
      g_nfail++;
      return -1;
    }
    // Admitted while the queue is short; sent only while it is below the hard limit.
    if (g_expected <= ADMIT_MAX) break;
    MUTEX_FREE(MUTEX_WHIST);
    if (time(nullptr) - start > QUEUE_WAIT_S) {
      g_nfail++;
      return -1;
    }
    unsigned long long gen = wake_gen();
    if (!whist_reader()) wait_for_news(gen, nullptr);
  }
  g_progress = __LINE__;
  lstat_mark mark;
  lstat_start(&mark, 57);
  int slot = -1;
  for (int i = 0; i < SLOTS && slot < 0; i++)
    if (!g_slots[i].done) slot = i;
  lstat_stop(&mark, 57);
  if (slot < 0) {
    // Every slot waits: as a full queue.
    g_progress = 0;
    MUTEX_FREE(MUTEX_WHIST);
    g_nfail++;
    return -1;
  }
  if (done) g_slots[slot] = whist_slot{done, reply, message_id, time(nullptr)};
  g_progress = __LINE__;
  int answered = 0;
  bool sent = false;
  if (g_link && tcp_isopen(g_link)) {
    sent = true;
  } else {
    // Requests sent on the lost connection are never answered.
    answered = end_waiting("CONNECTION FAILED", slot);
    g_expected = 0;
    sent = link_open(history_host(host));
  }
  if (sent) {
    imsg("whist: sending --> %s", line);
    lstat_start(&mark, 56);
    sent = tcp_printf(g_link, "%s", line) > 0;
    lstat_stop(&mark, 56);
    if (!sent) link_close();
  }
  if (!sent) {
    // Never sent, so never answered: the request fails now rather than at its time-out.
    if (done) g_slots[slot] = whist_slot{nullptr, nullptr, nullptr, 0};
    g_progress = 0;
    MUTEX_FREE(MUTEX_WHIST);
    g_nfail++;
    if (answered) wake_all();
    return -1;
  }
  if (done) g_expected++;
  g_progress = 0;
  MUTEX_FREE(MUTEX_WHIST);
  if (answered) wake_all();
  return slot;
}

int whist_check(const char *message_id, char *reply) {
  char host[NINI_TEXT_SIZE];
  if (!*history_host(host)) return 0;
  lib_ncpy(reply, "none", LINE_SIZE - 1);
  char line[LINE_SIZE + 20];
  snprintf(line, sizeof line, "hist_check %s\r\n", message_id);
  std::atomic<int> done{0};
  if (whist_send(line, message_id, reply, &done) < 0) return 0;
  while (!done.load()) {
    unsigned long long gen = wake_gen();
    whist_reader();
    if (done.load()) break;
    wait_for_news(gen, &done);
  }
  int known = atoi(reply) == 438;
  if (known) g_ngot++;
  else g_nwant++;
  imsg("whist: check %s\n", reply);
  return known;
}

int whist_add(const char *message_id, char *reply) {
  lib_ncpy(reply, "none", LINE_SIZE - 1);
  char host[NINI_TEXT_SIZE];
  if (!*history_host(host)) return 0;
  g_nadd++;
  char line[LINE_SIZE + 20];
  snprintf(line, sizeof line, "hist_add %s\r\n", message_id);
  whist_send(line, message_id, reply, nullptr);
  return 1;
}

char *whist_status(char *buf) {
  int expected = 0;
  if (MUTEX_GET_WAIT(MUTEX_WHIST, 1)) {
    expected = g_expected;
    MUTEX_FREE(MUTEX_WHIST);
  }
  snprintf(buf, LINE_SIZE, "whist: nwant=%d ngot=%d nadd=%d nfail=%d wquelen=%d", g_nwant.load(), g_ngot.load(),
           g_nadd.load(), g_nfail.load(), expected);
  return buf;
}

void whist_reset(void) {
  mutex_guard lock(MUTEX_WHIST);
  end_waiting("CONNECTION FAILED", -1);
  link_close();
  if (g_link) tcp_free(&g_link);
  g_expected = 0;
  g_nwant = g_ngot = g_nadd = g_nfail = 0;
}
