// Upstream connections of sessions: the host list walk and the ready, logged-in channel.
#include "news/proxy.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include "common/emsg.h"
#include "news/mlink.h"
#include "news/nini.h"
#include "news/nntp.h"
#include "runtime/dmalloc.h"
#include "runtime/lib_text.h"
#include "runtime/tcplib.h"

namespace {

// Gives a session one upstream channel, kept in its proxy record and reused from call to call.
// proxy_connect opens it, reads the greeting and logs in, so a return of 1 means the channel is
// ready for commands; proxy_free releases it with the record. This counter is shared by all
// sessions and moves the starting host on by one with each open, which spreads connections over
// the list.
std::atomic<unsigned> g_next_host{0};

void send_quiet(mlink *m, int quiet, const char *fmt, const char *a, const char *b) {
  if (!quiet) nntp_printf(m, fmt, a, b);
}

// The reply code of a line; 0 when it has none.
int code_of(const char *line) { return atoi(line); }

}  // namespace

int proxy_tcp_open(tcp_channel *ch, const char *hosts, int port, const char *bind_addr) {
  std::vector<std::string> list;
  std::string text = hosts ? hosts : "";
  size_t at = 0;
  // Commas and spaces both separate hosts, and runs of them count as one: "a, b" gives two. Hosts
  // past PROXY_HOSTS_MAX are ignored.
  while (at < text.size() && (int)list.size() < PROXY_HOSTS_MAX) {
    size_t start = text.find_first_not_of(", ", at);
    if (start == std::string::npos) break;
    size_t end = text.find_first_of(", ", start);
    if (end == std::string::npos) end = text.size();
    list.push_back(text.substr(start, end - start));
    at = end;
  }
  if (list.empty()) return 0;
  int n = (int)list.size();
  // Unsigned arithmetic keeps the index in range even after the counter wraps. With three hosts
  // and a counter of 4, the order tried is 1, 2, 0.
  int first = (int)(g_next_host.fetch_add(1) % (unsigned)n);
  imsg("proxy_tcp_open, w=%d, np=%d (%s)\n", first, n, text.c_str());
  for (int k = 0; k < n; k++) {
    const std::string &host = list[(size_t)((first + k) % n)];
    imsg("proxy_tcp_open with (%s)\n", host.c_str());
    if (TCP_OPEN(ch, host.c_str(), port, bind_addr)) return 1;
  }
  return 0;
}

tcp_channel *proxy_link(mlink *m) { return m && m->proxy ? m->proxy->link : nullptr; }

int proxy_free(mlink *m) {
  if (!m || !m->proxy) return 1;
  // The channel goes first, because the record holds the pointer to it.
  if (m->proxy->link) tcp_free(&m->proxy->link);
  DFREE(m->proxy);
  m->proxy = nullptr;
  return 1;
}

// hosts must not be null; a null or empty user skips the login. Unless quiet is set, each failure
// is also reported to the client as a 550 line.
int proxy_connect(mlink *m, const char *hosts, const char *user, const char *pass, int quiet) {
  if (!m->proxy) m->proxy = (proxy_session *)DCALLOC(1, sizeof(proxy_session));
  proxy_session *p = m->proxy;
  if (!p->link) TCP_NEW(&p->link);
  // The whole host text is compared, so the same hosts in another order also cause a new
  // connection.
  if (strcmp(p->host, hosts) != 0 && tcp_isopen(p->link)) {
    tcp_write(p->link, "QUIT\r\n", 6);
    tcp_close(p->link);
  }
  lib_ncpy(p->host, hosts, PROXY_TEXT_SIZE - 1);
  // A channel still open for the same hosts is used as it stands, without a new greeting or login.
  if (tcp_isopen(p->link)) return 1;
  if (!proxy_tcp_open(p->link, hosts, PROXY_PORT, nullptr)) {
    char et[TCP_TEXT_SIZE];
    send_quiet(m, quiet, "550 Proxy connect failed (%s) (%s)\r\n", hosts, tcp_errstr(p->link, et));
    return 0;
  }
  p->connected = 1;
  tcp_set_inbuf(p->link, PROXY_INBUF);
  tcp_set_timeout(p->link, PROXY_TIMEOUT_MS);
  p->link->write_timeout_ms = PROXY_TIMEOUT_MS;
  tcp_nodelay(p->link, 1);
  char line[PROXY_TEXT_SIZE] = "";
  if (!tcp_read_line(p->link, line, sizeof line) || code_of(line) >= 400) {
    send_quiet(m, quiet, "550 Proxy open failed (%s) (%s)\r\n", hosts, line);
    // Closing matters: a channel left open here would pass the tcp_isopen test on the next call
    // and be taken as ready.
    tcp_close(p->link);
    return 0;
  }
  imsg("proxy: Proxy enabled to (%s) Welcome swallowed (%s)\n", hosts, line);
  if (user && user[0]) {
    char cmd[PROXY_TEXT_SIZE + 20];
    int ok = 1;
    lib_snprintf(cmd, sizeof cmd, "AUTHINFO USER %s\r\n", user);
    // The reply to USER is read but its code is not judged; the reply to PASS overwrites it and
    // decides.
    ok = tcp_write(p->link, cmd, (int)strlen(cmd)) > 0 && tcp_read_line(p->link, line, sizeof line);
    if (ok) {
      lib_snprintf(cmd, sizeof cmd, "AUTHINFO PASS %s\r\n", pass ? pass : "");
      ok = tcp_write(p->link, cmd, (int)strlen(cmd)) > 0 && tcp_read_line(p->link, line, sizeof line);
    }
    // A 281 passes, while 381 (more input wanted) and 481 (rejected) both fail.
    if (!ok || code_of(line) > 300) {
      emsg("proxy: login failed (%s)\n", line);
      send_quiet(m, quiet, "550 Proxy login failed (%s) (%s)\r\n", hosts, line);
      tcp_close(p->link);
      return 0;
    }
  }
  return 1;
}

// Callers need both results: 1 with the flag at 0 means no replication host is set and nothing was
// opened, while 0 with the flag at 1 means the connection failed.
int proxy_replicate(mlink *m, int *flag) {
  const char *host = nini_str(m, NINI_G_REPLICATE_POST);
  *flag = host[0] ? 1 : 0;
  if (!*flag) return 1;
  char hosts[PROXY_TEXT_SIZE];
  lib_ncpy(hosts, host, PROXY_TEXT_SIZE - 1);
  return proxy_connect(m, hosts, "", "", 0);
}
