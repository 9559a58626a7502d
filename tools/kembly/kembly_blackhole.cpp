// kembly's blackhole: a receiving peer that takes any streaming or IHAVE feed, throws the
// articles away and reports the incoming data rate.
#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <string>

#include "runtime/lib_text.h"
#include "runtime/tcplib.h"
#include "runtime/thread.h"
#include "tools/kembly/kembly.h"

namespace {

std::atomic<int> g_stop{0};  // nothing sets it: the receiver runs until the program is ended
long long g_rate_bytes = 0;
long long g_rate_since_ms = 0;
const long long k_tally_bytes = 1 << 20;

// The shared meter: bytes since the last report, printed once more than 3 seconds passed.
void rate(long long len) {
  long long now = kembly_now_ms();
  kembly_mutex_lock(KEMBLY_MUTEX_MID);
  if (!g_rate_since_ms) g_rate_since_ms = now;
  g_rate_bytes += len;
  long long bytes = 0, ms = now - g_rate_since_ms;
  if (ms > 3000) {
    bytes = g_rate_bytes;
    g_rate_bytes = 0;
    g_rate_since_ms = now;
  }
  kembly_mutex_unlock(KEMBLY_MUTEX_MID);
  if (bytes) {
    printf("Data input %d bytes, %6.0f K per second\n", (int)bytes, (double)bytes / 1000.0 / ((double)ms / 1000.0));
    fflush(stdout);
  }
}

// The replies of one connection; they leave together once no more input waits, as a streaming
// peer's replies do. The bytes it took go to the shared meter then too (or each megabyte), so the
// meter's lock and clock are met once a batch, not once a piece.
struct replies {
  tcp_channel *link;
  std::string out;
  long long taken = 0;
  void add(const char *text) { out += text; }
  void took(int len) {
    taken += len;
    if (taken >= k_tally_bytes) tell();
  }
  void tell() {
    if (taken) rate(taken);
    taken = 0;
  }
  bool flush() {
    if (out.empty()) return true;
    int ms = link->write_timeout_ms > 0 ? link->write_timeout_ms : 600000;
    int n = tcp_write_timed(link, out.data(), (int)out.size(), ms);
    bool ok = n == (int)out.size();
    out.clear();
    return ok;
  }
  bool flush_when_idle() {
    bool buffered = link->in_pos < link->in_fill;
    if (buffered || (tcp_isopen(link) && tcp_waitfor(link, 0))) return true;
    tell();
    return flush();
  }
};

void read_article(replies &r, const char *msgid) {
  int first = 1;
  for (;;) {
    int len = 0, end = 0, nul = 0;
    char *piece = tcp_read_dot_chunk(r.link, &len, &end, &nul, 300, first);
    if (!piece) break;
    if (len > 0) {
      first = 0;
      r.took(len);
    }
    if (end) break;
  }
  if (msgid) {
    r.out += "239 ";
    r.out += msgid;
    r.out += " article transferred ok\r\n";
  } else {
    r.add("235 article transferred ok\r\n");
  }
}

// 0 when the connection is to end.
int command(replies &r, char *cmd, const char *arg) {
  for (char *p = cmd; *p; p++) *p = (char)tolower((unsigned char)*p);
  if (!strcmp(cmd, "mode")) {
    r.add("203 StreamOK\r\n");
  } else if (!strcmp(cmd, "check")) {
    r.out += "238 ";
    r.out += arg;
    r.out += " not here, please send it to me\r\n";
  } else if (!strcmp(cmd, "takethis")) {
    read_article(r, arg);
  } else if (!strcmp(cmd, "ihave")) {
    r.add("335 send article\r\n");
    // The peer waits for the 335 before it sends.
    if (!r.flush()) return 0;
    read_article(r, nullptr);
  } else if (!strcmp(cmd, "quit")) {
    r.add("205 closing connection\r\n");
    return 0;
  } else {
    r.add("500 Unknown command sorry - test in progress\r\n");
    printf("Unknowon command (%s)\n", cmd);
    kembly_log_info("Unknowon command (%s)\n", cmd);
  }
  return 1;
}

void conn(void *arg) {
  tcp_channel *link = (tcp_channel *)arg;
  char peer[TCP_TEXT_SIZE] = "";
  tcp_getip(link, peer);
  char stamp[KEMBLY_STAMP_SIZE];
  kembly_log_stamp(stamp);
  printf("%s Got connection from (%s)\n", stamp, peer);
  kembly_log_info("%s Got connection from (%s)\n", stamp, peer);
  if (strcmp(g_kb.bh_allow, "0") != 0 && strcmp(g_kb.bh_allow, peer) != 0) {
    char refused[600];
    lib_snprintf(refused, (int)sizeof refused, "502 Sorry test in progress, try in 30 minutes (%s) (%s)\n", peer,
                 g_kb.bh_allow);
    tcp_write_timed(link, refused, (int)strlen(refused), 10000);
    fputs(refused, stdout);
    fflush(stdout);
    tcp_free(&link);
    return;
  }
  replies r{link, ""};
  r.add("200 blackhole test system, posting OK\r\n");
  r.flush();
  link->nul_to_n = 1;
  char line[KEMBLY_LINE + 1];
  while (!g_stop.load() && tcp_read_line(link, line, (int)sizeof line)) {
    char *space = strchr(line, ' ');
    const char *arg = "";
    if (space) {
      *space = 0;
      arg = space + 1;
      space[1 + strcspn(space + 1, " \r\n")] = 0;
    }
    if (!command(r, line, arg)) break;
    if (!r.flush_when_idle()) break;
  }
  r.tell();
  r.flush();
  kembly_log_stamp(stamp);
  printf("%s closing link\n", stamp);
  kembly_log_info("%s closing link\n", stamp);
  fflush(stdout);
  tcp_free(&link);
}

}  // namespace

int kembly_blackhole_listen(void) {
  tcp_channel *listener = nullptr;
  if (!tcp_listen(&listener, g_kb.bh_port, nullptr, 1)) {
    printf("Listen failed \n");
    tcp_free(&listener);
    return 0;
  }
  fflush(stdout);
  while (!g_stop.load()) {
    if (!tcp_waitfor(listener, 100)) continue;
    tcp_channel *link = nullptr;
    if (!tcp_accept(listener, &link)) {
      tcp_free(&link);
      kembly_log_err("Accept failed\n");
      continue;
    }
    thread_cell *cell = th_start(conn, link, __FILE__, __LINE__);
    if (!cell) tcp_free(&link);
    else th_handle_free(&cell);
  }
  tcp_free(&listener);
  return 1;
}
