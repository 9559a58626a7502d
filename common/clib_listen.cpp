// Listener lists: opened from setting texts or adopted from a starter, accepted on, closed.
#include "common/clib_listen.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <initializer_list>
#include <string>

#include "runtime/dfopen.h"
#include "runtime/dmalloc.h"
#include "runtime/emsg.h"
#include "runtime/lib_match.h"
#include "runtime/lib_text.h"
#include "runtime/lib_text_split.h"
#include "runtime/tcplib.h"
#include "runtime/trace.h"

namespace {

const char *const k_separators = ", \t";

// A setting text cut to what is looked at, in a tracked buffer that the tokeniser may cut.
struct entry_text {
  char *buf;
  explicit entry_text(const char *text) {
    buf = (char *)DMALLOC(CLIB_LISTEN_TEXT_MAX + 1);
    lib_ncpy(buf, text ? text : "", CLIB_LISTEN_TEXT_MAX);
  }
  ~entry_text() { DFREE(buf); }
  entry_text(const entry_text &) = delete;
  entry_text &operator=(const entry_text &) = delete;
};

bool disabling_word(const char *word) {
  for (const char *w : {"disabled", "disable", "none", "-1"})
    if (lib_stricmp(word, w) == 0) return true;
  return false;
}

// Accepting must never block the loop: a connection that went away between the wait and the
// accept would otherwise hold the main thread until the next one arrives. Accepted sockets do
// not inherit the flag.
void listener_nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Opens one listener into list[*count]; a failure is an error naming the entry.
void listen_one(tcp_channel **list, int *count, const char *entry, const char *addr, int port) {
  imsg("Listening on (%s:%d)\n", *addr ? addr : "all interfaces", port);
  tcp_channel *ch = nullptr;
  if (tcp_listen(&ch, port, addr, 1)) {
    tcp_note_socket(ch);
    listener_nonblocking(ch->sock);
    list[(*count)++] = ch;
    return;
  }
  char err[TCP_TEXT_SIZE];
  emsg("Listen failed for entry (%.200s) on %s:%d %s\n", entry, *addr ? addr : "all interfaces", port,
       tcp_errstr(ch, err));
  tcp_free(&ch);
}

bool all_digits(const char *text) {
  if (!*text) return false;
  for (; *text; text++)
    if (*text < '0' || *text > '9') return false;
  return true;
}

// Reads one entry strictly: "port", "address:port", ":port" or "address" (a dotted address or a
// host name that resolves; the default port). A port is 0 (any free port) to 65535. 0 with why
// set when the entry is none of these.
bool parse_entry(const char *entry, int default_port, char *addr, int *port, char *why, int why_size) {
  char host[TCP_TEXT_SIZE] = "";
  const char *port_text = nullptr;
  const char *colon = strchr(entry, ':');
  if (colon) {
    if (strchr(colon + 1, ':')) {
      lib_snprintf(why, why_size, "more than one ':'");
      return false;
    }
    lib_ncpy(host, entry, (int)(colon - entry) < TCP_TEXT_SIZE - 1 ? (int)(colon - entry) : TCP_TEXT_SIZE - 1);
    port_text = colon + 1;
  } else if (all_digits(entry)) {
    port_text = entry;
  } else {
    lib_ncpy(host, entry, TCP_TEXT_SIZE - 1);
  }
  *port = default_port;
  if (port_text) {
    if (!all_digits(port_text) || strlen(port_text) > 5 || atoi(port_text) > 65535) {
      lib_snprintf(why, why_size, "the port must be a number from 0 to 65535");
      return false;
    }
    *port = atoi(port_text);
  }
  addr[0] = 0;
  if (host[0] && !tcp_lookup(host, addr)) {
    lib_snprintf(why, why_size, "the address (%.200s) does not resolve", host);
    return false;
  }
  return true;
}

void clear_slots(tcp_channel **list, int capacity) {
  for (int i = 0; i < capacity; i++) list[i] = nullptr;
}

// What a descriptor handed down by a starter must be before it is used: an open stream socket
// that listens.
bool is_listening_socket(int fd, char *why, int size) {
  int type = 0, accepting = 0;
  socklen_t len = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) {
    lib_snprintf(why, size, "not a socket: %s", strerror(errno));
    return false;
  }
  len = sizeof accepting;
  if (type != SOCK_STREAM || getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) != 0 ||
      !accepting) {
    lib_snprintf(why, size, "not a listening stream socket");
    return false;
  }
  return true;
}

// Builds a channel for every descriptor number of text; checked: only listening sockets, each
// entered in the tracked descriptor table first.
int adopt(tcp_channel **list, int capacity, const char *text, bool checked) {
  clear_slots(list, capacity);
  int count = 0;
  entry_text copy(text);
  char *cursor = nullptr;
  for (char *word = lib_strtok(copy.buf, k_separators, &cursor); word && count + 3 <= capacity;
       word = lib_strtok(nullptr, k_separators, &cursor)) {
    int fd = atoi(word);
    if (checked) {
      char why[200];
      if (fd <= 0) {
        emsg("Inherited socket (%s) skipped: not a descriptor number\n", word);
        continue;
      }
      if (!is_listening_socket(fd, why, (int)sizeof why)) {
        emsg("Inherited socket %d skipped: %s\n", fd, why);
        continue;
      }
      // From here the descriptor belongs to this process's tracked table, and its close goes
      // through the socket layer like that of any socket it opened.
      dfopen_raw(fd, DFOPEN_RAW_OPEN, __FILE__, __LINE__);
      fcntl(fd, F_SETFD, FD_CLOEXEC);
      listener_nonblocking(fd);
    }
    tcp_channel *ch = nullptr;
    TCP_NEW(&ch);
    ch->sock = fd;
    list[count++] = ch;
  }
  return count;
}

}  // namespace

// ---- Listener lists ----

int clib_listen_list(tcp_channel **list, int capacity, const char *text, int default_port) {
  clear_slots(list, capacity);
  int count = 0, entries = 0;
  bool disabled = false;
  entry_text copy(text);
  char *cursor = nullptr;
  char *word = lib_strtok(copy.buf, k_separators, &cursor);
  while (word) {
    if (count + 3 > capacity) break;
    if (disabling_word(word)) {
      disabled = true;
      break;
    }
    entries++;
    // Blanks around a ':' ("127.0.0.1 : 1119") make one broken entry, not several good ones.
    std::string entry = word;
    word = lib_strtok(nullptr, k_separators, &cursor);
    bool spaced = false;
    while (word && (entry.back() == ':' || word[0] == ':')) {
      entry.append(" ").append(word);
      spaced = true;
      word = lib_strtok(nullptr, k_separators, &cursor);
    }
    char addr[TCP_TEXT_SIZE] = "", why[TCP_TEXT_SIZE] = "";
    int port = default_port;
    if (spaced)
      lib_snprintf(why, (int)sizeof why, "blanks around ':'");
    else if (parse_entry(entry.c_str(), default_port, addr, &port, why, (int)sizeof why) && port < 0)
      lib_snprintf(why, (int)sizeof why, "no port and no default port");
    if (why[0]) {
      emsg("Listener entry (%.200s) refused: %s\n", entry.c_str(), why);
      continue;
    }
    listen_one(list, &count, entry.c_str(), addr, port);
  }
  // Only an empty setting means the default port; entries that all failed leave the service off.
  if (entries == 0 && !disabled && default_port >= 0 && capacity >= 3)
    listen_one(list, &count, "default", "", default_port);
  // The two NULLs after the last channel are already there: every slot was cleared.
  return count + (disabled ? 1 : 0);
}

int clib_sockets_adopt(tcp_channel **list, int capacity, const char *text) {
  return adopt(list, capacity, text, false);
}

int clib_sockets_adopt_checked(tcp_channel **list, int capacity, const char *text) {
  return adopt(list, capacity, text, true);
}

int clib_accept_list(tcp_channel **list, tcp_channel **slot) {
  TRACE("accept0");
  for (int i = 0; list[i]; i++) {
    if (!tcp_waitfor(list[i], 0)) continue;
    TRACE("accept1");
    TRACE("accept1.2");
    int r = tcp_accept(list[i], slot);
    TRACE("accept2");
    return r;
  }
  TRACE("accept3");
  return 0;
}

int clib_close_list(tcp_channel **list) {
  for (int i = 0; list[i]; i++) tcp_free(&list[i]);
  return 0;
}
