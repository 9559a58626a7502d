// The accept loop over the server's listener lists.
#include "news/nntp/listen.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "common/webio.h"
#include "news/news.h"
#include "news/link/mlink.h"
#include "news/nntp/nntp.h"
#include "news/link/nthread.h"
#include "news/settings/nini.h"
#include "runtime/dfopen.h"
#include "runtime/dmalloc.h"
#include "runtime/emsg.h"
#include "runtime/lib_clock.h"
#include "runtime/lib_match.h"
#include "runtime/lib_text.h"
#include "runtime/mutex.h"
#include "runtime/tcplib.h"
#include "runtime/trace.h"

namespace {

constexpr int k_lock_wait_seconds = 100;

// The server's seven lists.
enum { K_WEB, K_WEB_TLS, K_NNTP, K_NNTP_TLS, K_LUMBRIN, K_LUMBRIN_TLS, K_SMTP };

struct listen_kind {
  const char *setting;   // the setting's name, also the environment variable of inherited sockets
  int row;
  int default_port;
  th_proc proc;          // the session procedure; NULL while that service is not part of the server
  const char *thread_name;
  int tls;
};

const listen_kind k_kinds[LISTEN_KINDS] = {
    {"g_manager_port", NINI_G_MANAGER_PORT, 8119, nullptr, "Web", 0},
    {"g_manager_secure_port", NINI_G_MANAGER_SECURE_PORT, 8120, nullptr, "Web", 1},
    {"g_nntp_port", NINI_G_NNTP_PORT, 119, news_link_proc, "NNTP", 0},
    {"g_nntp_secure_port", NINI_G_NNTP_SECURE_PORT, 563, news_link_proc, "NNTP", 1},
    {"g_lumbrin_port", NINI_G_LUMBRIN_PORT, 9080, nullptr, "Lumbrin", 0},
    {"g_lumbrin_secure_port", NINI_G_LUMBRIN_SECURE_PORT, 9081, nullptr, "Lumbrin", 1},
    {"g_hide_port", NINI_G_HIDE_PORT, 6025, nullptr, "smtp", 0},
};

// What lives above this floor, handed down by the start-up before the loop runs.
listen_plug g_plug;

th_proc kind_proc(int k) {
  if (k_kinds[k].proc) return k_kinds[k].proc;
  if (k == K_SMTP) return g_plug.smtp_proc;
  return k == K_WEB || k == K_WEB_TLS || k == K_LUMBRIN || k == K_LUMBRIN_TLS ? g_plug.web_proc : nullptr;
}

const int k_open_order[LISTEN_KINDS] = {K_WEB, K_NNTP_TLS, K_WEB_TLS, K_LUMBRIN, K_LUMBRIN_TLS, K_SMTP, K_NNTP};
const int k_accept_order[LISTEN_KINDS] = {K_WEB, K_LUMBRIN, K_LUMBRIN_TLS, K_SMTP, K_WEB_TLS, K_NNTP, K_NNTP_TLS};

// Threads started by main_new_thread, read by other threads.
std::atomic<int> g_started{0};
// Main thread only: the listen queue drops logged so far, and when they were last logged.
long long g_overflows_logged = 0;
long long g_overflows_logged_at = 0;
// Main thread only: when a failed thread start and running out of descriptors were last logged,
// and the spare descriptor that makes room to refuse a connection when there are none left.
long long g_thread_fail_logged = 0;
long long g_fd_short_logged = 0;
int g_spare_fd = -1;

// The session record of an accepted connection until a session thread owns it: whatever road
// main_new_thread leaves by, a record that was not handed over is freed (closing its channel).
struct pending_session {
  mlink *m = nullptr;
  ~pending_session() {
    if (m) mlink_free(&m);
  }
  mlink *release() {
    mlink *r = m;
    m = nullptr;
    return r;
  }
};


void spare_open(void) {
  if (g_spare_fd < 0) g_spare_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// Out of descriptors: a queued connection can neither be taken nor left (the wait would report it
// ready at once, for ever). The spare descriptor makes room to take each one that waits on the
// list and close it, then comes back; the loop rests briefly before it looks again.
void shed_connections(tcp_channel **list) {
  if (g_spare_fd >= 0) close(g_spare_fd);
  g_spare_fd = -1;
  int shed = 0;
  for (int i = 0; list[i]; i++) {
    int fd = accept4(list[i]->sock, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      close(fd);
      shed++;
    }
  }
  spare_open();
  long long now = lib_ms_clock();
  if (g_fd_short_logged == 0 || now - g_fd_short_logged >= 60000) {
    g_fd_short_logged = now;
    emsg("Out of file descriptors: refusing connections (%d closed)\n", shed);
  }
  lib_sleep_ms(LISTEN_FD_BACKOFF_MS);
}

// A client the kernel drops on a full queue believes it is connected and waits for a greeting
// that never comes: the drops are counted for the status report and a rise is logged (once a
// minute at most).
void count_overflows(tcp_channel *(*lists)[LISTEN_SLOTS]) {
  long long total = 0;
  for (int k = 0; k < LISTEN_KINDS; k++)
    for (int i = 0; lists[k][i]; i++) {
      long long d = tcp_listen_drops(lists[k][i]);
      if (d > 0) total += d;
    }
  if (g_plug.note_drops) g_plug.note_drops(total);
  long long now = lib_ms_clock();
  if (total <= g_overflows_logged || (g_overflows_logged_at && now - g_overflows_logged_at < 60000)) return;
  g_overflows_logged_at = now;
  emsg("Listen queue full: %lld connections dropped (%lld since start-up, queue length %d)\n",
       total - g_overflows_logged, total, tcp_listen_backlog());
  g_overflows_logged = total;
}

}  // namespace

// ---- The accept loop ----

void startnews_chain(tcp_channel **head, tcp_channel **list, tcp_channel **tail) {
  for (int i = 0; list[i]; i++) {
    tcp_channel *ch = list[i];
    ch->next = nullptr;
    if (!*head) *head = ch;
    if (*tail) (*tail)->next = ch;
    *tail = ch;
  }
}

int main_threads_started(void) { return g_started.load(); }

int listen_plug_set(const listen_plug *plug) {
  g_plug = plug ? *plug : listen_plug{};
  return 1;
}

namespace {

// What the accept loop hands a session thread: the connection, and its record when the loop
// had to make it itself.
struct session_start {
  tcp_channel *ch;
  mlink *m;
  th_proc proc;
  const char *name;
  int web_slot;        // counted as a web connection of addr until the session ends
  char addr[sizeof ((tcp_channel *)nullptr)->peer_ip];
};

// Gives back the web connection slot of a session that ends or never started.
void web_slot_release(session_start *st) {
  if (!st->web_slot) return;
  web_conn_leave(st->addr);
  st->web_slot = 0;
}

bool is_web(th_proc proc) { return proc && proc == g_plug.web_proc; }

// A web connection over the limits is closed on the accept loop's thread, before any thread or
// record is made for it; a refusal is logged once a second at most.
long long g_web_refusal_logged = 0;

bool web_admitted(tcp_channel *ch, session_start *st) {
  lib_ncpy(st->addr, ch->peer_ip, (int)sizeof st->addr - 1);
  if (web_conn_admit(st->addr)) {
    st->web_slot = 1;
    return true;
  }
  long long now = lib_ms_clock();
  if (g_web_refusal_logged == 0 || now - g_web_refusal_logged >= 1000) {
    g_web_refusal_logged = now;
    imsg("Web connection from (%s) refused: %d open from that address, %d of %d in all\n", st->addr,
         web_conn_open(st->addr), web_conn_open(nullptr), web_conn_total());
  }
  return false;
}

// The web's share of the descriptors: what the news service's sessions and the store may hold
// stays free (a web connection holds its socket, the reader's loopback link at both ends and a
// file or two).
int web_connection_limit(void) {
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return WEB_CONN_MAX;
  long long nntp = nini_int(nullptr, NINI_G_NEWS_MAX_SESSIONS);
  if (nntp <= 0) nntp = NNTP_MAX_SESSIONS;
  long long spare = (long long)rl.rlim_cur - 4 * nntp - LISTEN_STORE_FDS;
  long long web = spare / LISTEN_WEB_FDS;
  if (web < LISTEN_WEB_MIN) web = LISTEN_WEB_MIN;
  return web < WEB_CONN_MAX ? (int)web : WEB_CONN_MAX;
}

// The session record of an accepted connection, admitted; 0 when it could not be made or the
// session was refused (the refusal answered), the channel then closed.
int session_record(tcp_channel *ch, th_proc proc, const char *name, mlink **out) {
  *out = nullptr;
  pending_session s;
  if (!mlink_new(&s.m) || !s.m) {
    imsg("Link_new failed\n");
    tcp_free(&ch);
    return 0;
  }
  TRACE("main_new_thread2");
  s.m->link = ch;
  if (lib_stristr(name, "lumbrin")) s.m->who.web_reader = 1;
  if (proc == news_link_proc && !nntp_session_admit(s.m)) return 0;
  *out = s.release();
  return 1;
}

// The first steps of every session thread: its record made and admitted here rather than on
// the accept loop's thread, so one thread accepting a burst only hands each connection on.
// The thread is on the thread list before its procedure runs.
void session_begin(void *arg) {
  session_start st = *(session_start *)arg;
  DFREE(arg);
  thread_cell *cell = th_self();
  mlink *m = st.m;
  if (!m && !session_record(st.ch, st.proc, st.name, &m)) {
    web_slot_release(&st);
    th_handle_free(&cell);
    news_thread_arrive(nullptr, st.name);
    return;
  }
  m->thread = cell;
  news_thread_arrive(cell, st.name);
  m->self_listed = 1;
  st.proc(m);
  web_slot_release(&st);
}

}  // namespace

int main_new_thread(tcp_channel *ch, th_proc proc, const char *name) {
  TRACE("main_new_thread1");
  session_start *st = (session_start *)DCALLOC(1, sizeof(session_start));
  st->ch = ch;
  st->proc = proc;
  st->name = name;
  if (is_web(proc) && !web_admitted(ch, st)) {
    tcp_free(&ch);
    DFREE(st);
    return 1;
  }
  // A flood above the session limit is refused here, before any thread is asked for; the
  // session thread checks again, as sessions may arrive together.
  if (proc == news_link_proc && nntp_sessions_full() && !session_record(ch, proc, name, &st->m)) {
    DFREE(st);
    return 1;
  }
  TRACE("main_new_thread3");
  news_thread_expect();
  if (th_start(session_begin, st, __FILE__, __LINE__)) {
    g_started.fetch_add(1);
    TRACE("main_new_thread4");
    TRACE("main_new_thread5");
    return 1;
  }
  // Under a task limit this one connection is refused (closed with its record); the server
  // goes on, and a flood of refusals is logged once a second at most.
  long long now = lib_ms_clock();
  if (g_thread_fail_logged == 0 || now - g_thread_fail_logged >= 1000) {
    g_thread_fail_logged = now;
    emsg("main2: Thread creation failed, connection refused - trying to continue %d\n", g_started.load());
  }
  news_thread_arrive(nullptr, name);
  web_slot_release(st);
  pending_session s;
  s.m = st->m;
  DFREE(st);
  // A record all the same, so that the refused connection's end is counted and logged.
  if (!s.m) {
    if (mlink_new(&s.m) && s.m) s.m->link = ch;
    else tcp_free(&ch);
  }
  TRACE("main_new_thread4");
  TRACE("main_new_thread5");
  return 1;  // the record and its channel go with s
}

int startnews(void) {
  tcp_channel *lists[LISTEN_KINDS][LISTEN_SLOTS];
  for (auto &l : lists)
    for (auto &slot : l) slot = nullptr;

  imsg("News run starting\n");
  mutex_set_timeout(k_lock_wait_seconds);

  const char *inherited = getenv("g_nntp_port");
  if (inherited && *inherited) {
    char port[NINI_TEXT_SIZE];
    imsg("Zarvonews started by startnews process - finding listen handles\n");
    imsg("startnews: g_news_port handle is %s port %s\n", lib_nonnull(getenv("g_news_port")),
         nini_str_copy(nullptr, NINI_G_NNTP_PORT, port, (int)sizeof port));
    for (int k = 0; k < LISTEN_KINDS; k++) {
      const char *env = getenv(k_kinds[k].setting);
      if (!env || !*env) continue;
      if (!kind_proc(k)) {
        imsg("startnews: %s sockets left unused, the service is not part of this server\n", k_kinds[k].setting);
        continue;
      }
      clib_sockets_adopt_checked(lists[k], LISTEN_SLOTS, env);
    }
  } else {
    imsg("Zarvonews started directly so attempting to listen directly\n");
    for (int k : k_open_order) {
      if (!kind_proc(k)) continue;
      char text[NINI_TEXT_SIZE];
      nini_str_copy(nullptr, k_kinds[k].row, text, (int)sizeof text);
      int r = clib_listen_list(lists[k], LISTEN_SLOTS, text, k_kinds[k].default_port);
      if (r > 0) continue;
      emsg("No listener could be opened for %s (%.200s): the service is off\n", k_kinds[k].setting, text);
      if (k == K_NNTP) {
        printf("No NNTP listener could be opened (%s %.200s); stopping\n", k_kinds[k].setting, text);
        for (auto &l : lists) clib_close_list(l);
        return 0;
      }
    }
  }

  web_conn_set_total(web_connection_limit());
  imsg("Web listeners take at most %d connections, %d from one address\n", web_conn_total(), WEB_CONN_PER_ADDRESS);
  spare_open();
  tcp_channel *fresh = nullptr;
  long long periodic_due = 0;
  while (!news_stop_requested()) {
    // Once a second, not once per connection: a burst of connections is accepted without a
    // file check between each two.
    long long now = lib_ms_clock();
    if (now >= periodic_due) {
      TRACE("main_idle");
      count_overflows(lists);
      if (g_plug.idle) g_plug.idle();
      TRACE("main step2");
      periodic_due = now + LISTEN_WAIT_MS;
    }
    int wait = (int)(periodic_due - now);
    if (wait > LISTEN_WAIT_MS) wait = LISTEN_WAIT_MS;
    if (wait < 0) wait = 0;
    tcp_channel *head = nullptr, *tail = nullptr;
    for (auto &l : lists) startnews_chain(&head, l, &tail);
    if (!head) {
      // Nothing to wait on: keep the one-second rhythm of the periodic tasks.
      for (int slice = 0; slice < 10 && !news_stop_requested(); slice++) lib_sleep_ms(100);
      continue;
    }
    if (!tcp_select_any(head, wait)) continue;
    TRACE("main step3");
    for (int k : k_accept_order) {
      if (k == K_NNTP) TRACE("main news_threads-do");
      // Everything already queued on a ready list is taken in one go (up to a batch), so
      // connections that arrive together are not each delayed by a full pass of the loop.
      for (int taken = 0; taken < LISTEN_ACCEPT_BATCH && !news_stop_requested(); taken++) {
        errno = 0;
        if (!clib_accept_list(lists[k], &fresh)) {
          int err = errno;
          bool tried = fresh != nullptr;
          tcp_free(&fresh);
          if (tried && (err == EMFILE || err == ENFILE)) shed_connections(lists[k]);
          break;
        }
        if (k_kinds[k].tls) fresh->secure = 1;
        main_new_thread(fresh, kind_proc(k), k_kinds[k].thread_name);
        fresh = nullptr;
      }
      if (k == K_WEB_TLS) {
        TRACE("main done web");
        TRACE("main news_threadsa");
      } else if (k == K_NNTP) {
        TRACE("main news_threads-done");
      } else if (k == K_NNTP_TLS) {
        TRACE("main news_threads-done ssl");
      }
    }
  }
  imsg("Shutting down now\n");
  for (auto &l : lists) clib_close_list(l);
  return 1;
}
