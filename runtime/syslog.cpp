// A BSD syslog (RFC 3164) sender over UDP.
#include "runtime/syslog.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

#include "runtime/dfopen.h"
#include "runtime/dmalloc.h"
#include "runtime/printk.h"

namespace {

const char *const k_months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The client is opened once and then used from any thread that logs; the lock keeps a failed
// send's close from racing another thread's send on the same descriptor.
std::mutex g_lock;
char *g_host = nullptr;
// Where datagrams go, in network order. Both syslog_set_host and connect_locked fill it;
// syslog_send reads it under the lock.
struct in_addr g_addr = {};
int g_sock = -1;
int g_port = 0;           // network order; 0 until the start-up ran
int g_port_override = 0;  // host order; 0 means the service port
char g_local_name[1001];
struct in_addr g_local_addr = {};
char g_ident[SYSLOG_IDENT_MAX + 1];
int g_option = 0;
// The facility is kept already shifted, as the syslog constants have it, so syslog_send just adds
// the priority: 8 + 6 gives "<14>".
int g_facility = 8;
int g_mask = 255;
bool g_open = false;
char *g_log_name = nullptr;
char g_last_error[SYSLOG_ERR_MAX + 1];
int g_sock_errno = 0;
std::once_flag g_started_once;
bool g_started = false;

void set_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void set_error(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(g_last_error, sizeof g_last_error, fmt, ap);
  va_end(ap);
}

const char *sock_errstr(int err) { return printk_error_text(err, 1); }

// Keeps the first name it gets. gethostname need not terminate a name it had to cut, so the last
// byte is set by hand.
void take_local_name() {
  if (g_local_name[0]) return;
  if (gethostname(g_local_name, sizeof g_local_name - 1) != 0) g_local_name[0] = 0;
  g_local_name[sizeof g_local_name - 1] = 0;
}

int lookup_ipv4(const char *name, struct in_addr *out) {
  struct addrinfo hints = {}, *res = nullptr;
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  if (getaddrinfo(name, nullptr, &hints, &res) != 0 || !res) return 0;
  *out = ((struct sockaddr_in *)res->ai_addr)->sin_addr;
  freeaddrinfo(res);
  return 1;
}

// Runs once per process, so a failed look-up of the local address stays failed and syslog_set_host
// refuses host names from then on. The port is settled either way. Callers hold g_lock, because
// this writes the shared error text.
void network_start() {
  std::call_once(g_started_once, [] {
    take_local_name();
    if (!g_local_name[0] || !lookup_ipv4(g_local_name, &g_local_addr)) {
      set_error("Failed to get local IP-address");
      g_started = false;
    } else {
      g_started = true;
    }
    struct servent se, *found = nullptr;
    char buf[1024];
    if (getservbyname_r("syslog", "udp", &se, buf, sizeof buf, &found) == 0 && found)
      g_port = found->s_port;
    else
      g_port = htons(514);
  });
}

int resolve(const char *name, struct in_addr *out) {
  if (inet_pton(AF_INET, name, out) == 1) return 1;
  if (lookup_ipv4(name, out)) return 1;
  set_error("Unknown host `%s'", name);
  return 0;
}

void close_socket() {
  if (g_sock >= 0) {
    // Recorded before the close: once the descriptor is closed, another thread may be given the
    // same number and record it as opened.
    dfopen_raw(g_sock, DFOPEN_RAW_CLOSE, __FILE__, __LINE__);
    close(g_sock);
    g_sock = -1;
  }
}

void make_log_name() {
  if (g_log_name) return;
  char exe[1000];
  // Reads at most 995 bytes, which leaves room for ".log" and the terminator in 1000. readlink
  // does not terminate the text itself.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 5);
  if (n <= 0) {
    g_log_name = DSTRDUP("$unknown.log");
    return;
  }
  exe[n] = 0;
  char *slash = strrchr(exe, '/');
  // Searching from the last slash keeps a dot in a folder name from being taken for the extension:
  // "/srv.d/app" becomes "/srv.d/app.log".
  char *dot = strrchr(slash ? slash : exe, '.');
  if (dot) *dot = 0;
  strcat(exe, ".log");
  g_log_name = DSTRDUP(exe);
}

// The caller holds g_lock. The old socket is closed first, so a failure leaves no socket and later
// sends are dropped. Nothing is connected in the UDP sense: syslog_send names g_addr in each
// sendto.
int connect_locked(const char *host) {
  network_start();
  close_socket();
  if (!host || !host[0]) {
    set_error("No syslog host set");
    return -1;
  }
  if (!resolve(host, &g_addr)) return -1;
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    g_sock_errno = errno;
    set_error("socket() failed; %s\n", sock_errstr(g_sock_errno));
    return -1;
  }
  dfopen_raw(s, DFOPEN_RAW_OPEN, __FILE__, __LINE__);
  int on = 1;
  // Without this option Linux refuses to send to a broadcast address.
  setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  g_sock = s;
  return 0;
}

}  // namespace

// Returns the module's own copy, which lasts until the next syslog_set_host or syslog_close, or
// null when the name is null or cannot be resolved. The old copy is freed before the new one is
// made, so do not pass in a pointer that this function returned.
char *syslog_set_host(const char *name) {
  std::lock_guard<std::mutex> guard(g_lock);
  if (g_host) DFREE(g_host);
  g_host = name ? DSTRDUP(name) : nullptr;
  if (!g_host) return nullptr;
  if (strcmp(g_host, "0.0.0.0") == 0) {
    g_addr.s_addr = INADDR_ANY;
    return g_host;
  }
  network_start();
  if (!g_started) return nullptr;
  return resolve(g_host, &g_addr) ? g_host : nullptr;
}

int syslog_set_port(int port) {
  std::lock_guard<std::mutex> guard(g_lock);
  int old = g_port_override;
  // Takes 1 to 65535; 70000 or -1 ends up as 0 and brings back the service port.
  g_port_override = port > 0 && port < 65536 ? port : 0;
  return old;
}

int syslog_open(const char *ident, int option, int facility) {
  std::lock_guard<std::mutex> guard(g_lock);
  snprintf(g_ident, sizeof g_ident, "%s", ident ? ident : "");
  g_option = option;
  g_facility = facility;
  make_log_name();
  // Set even if the connect below fails, so a later syslog_connect that succeeds is enough for
  // sending to work.
  g_open = true;
  return connect_locked(g_host);
}

int syslog_connect(const char *host) {
  std::lock_guard<std::mutex> guard(g_lock);
  return connect_locked(host);
}

int syslog_send(int priority, const char *fmt, ...) {
  // The caller's errno is kept from the start, put back before the format is expanded because %m
  // reads it, and restored on return, so logging does not disturb the caller's error handling.
  int saved_errno = errno;
  char dgram[SYSLOG_DGRAM_MAX + 1];
  std::lock_guard<std::mutex> guard(g_lock);
  take_local_name();
  g_last_error[0] = 0;
  time_t now = time(NULL);
  struct tm tm = {};
  localtime_r(&now, &tm);
  char stamp[50];
  snprintf(stamp, sizeof stamp, "%s %2d %02d:%02d:%02d", k_months[tm.tm_mon % 12], tm.tm_mday, tm.tm_hour,
           tm.tm_min, tm.tm_sec);
  int h = snprintf(dgram, SYSLOG_DGRAM_MAX, "<%d>%s %s %s ", priority + g_facility, stamp, g_local_name, g_ident);
  if (h < 0) h = 0;
  if (h > SYSLOG_DGRAM_MAX - 2) h = SYSLOG_DGRAM_MAX - 2;
  errno = saved_errno;
  va_list ap;
  va_start(ap, fmt);
  // One byte of the datagram stays free for the closing newline.
  printk_vformat(dgram + h, SYSLOG_DGRAM_MAX - h, fmt, ap);
  va_end(ap);
  // One call sends one line: the text is cut at its first line break, then closed with a single
  // newline.
  dgram[strcspn(dgram, "\r\n")] = 0;
  size_t len = strlen(dgram);
  dgram[len++] = '\n';
  dgram[len] = 0;
  errno = saved_errno;
  // Without an open socket the message is dropped and counts as success, so logging is no error
  // for a program that never opened syslog.
  if (!g_open || g_sock < 0) return 0;
  struct sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_addr = g_addr;
  to.sin_port = g_port_override ? htons((uint16_t)g_port_override) : (uint16_t)g_port;
  // A datagram too big for the network is given up without closing the socket. Other errors close
  // it, and later messages are dropped until syslog_open or syslog_connect makes a new one.
  if (sendto(g_sock, dgram, len, MSG_NOSIGNAL, (struct sockaddr *)&to, sizeof to) >= 0 || errno == EMSGSIZE) {
    errno = saved_errno;
    return 0;
  }
  g_sock_errno = errno;
  close_socket();
  set_error("UDP-write failed; %s\n", sock_errstr(g_sock_errno));
  errno = saved_errno;
  return -1;
}

// Forgets the host, so syslog_set_host must come before the next syslog_open. The ident and the
// port override stay.
int syslog_close(void) {
  std::lock_guard<std::mutex> guard(g_lock);
  close_socket();
  if (g_host) DFREE(g_host);
  g_host = nullptr;
  if (g_log_name) DFREE(g_log_name);
  g_log_name = nullptr;
  g_open = false;
  g_last_error[0] = 0;
  return 0;
}

int syslog_setlogmask(int mask) {
  std::lock_guard<std::mutex> guard(g_lock);
  int old = g_mask;
  if (mask != 0) g_mask = mask;
  return old;
}

const char *syslog_set_ident(const char *ident) {
  std::lock_guard<std::mutex> guard(g_lock);
  if (ident) snprintf(g_ident, sizeof g_ident, "%s", ident);
  return g_ident;
}

// Read it right after the call that failed: syslog_send empties the text at its start.
const char *syslog_last_error(void) { return g_last_error; }

const char *syslog_errstr(void) { return sock_errstr(g_sock_errno); }
