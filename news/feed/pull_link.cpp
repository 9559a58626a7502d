// Pull links, positions and logs: the pooled connections of a site with their opening dialogue
// and command/reply primitives, the global speed limit, the per-site positions files and the
// per-site logs.
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "news/feed/pull.h"
#include "news/feed/pull_int.h"
#include "news/news.h"
#include "news/settings/nini.h"
#include "news/store/group.h"
#include "runtime/coding.h"
#include "runtime/emsg.h"
#include "runtime/lib.h"
#include "runtime/lib_clock.h"
#include "runtime/lib_match.h"
#include "runtime/lib_text.h"
#include "runtime/mutex.h"
#include "runtime/tcplib.h"
#include "runtime/thread.h"

namespace {

// READ_CODE_BROKEN heads the text that pull_response makes up when no whole line could be read.
// LOG_CUT is the longest log line kept, and HOST_LOG_CUT the length at which a log path is cut.
enum { READ_CODE_BROKEN = 999, LOG_CUT = 900, HOST_LOG_CUT = 200 };

// Shared by every site and bumped once per open that has a host to try, so successive connections
// start at different hosts of the list.
std::atomic<int> g_rotation{0};
// The shift by one lets the zeroed array mean "not open" although 0 is a valid descriptor:
// descriptor 7 is kept as 8.
int g_upto_fd[PULL_UPTO_FILES] = {};  // UPTO lock; 0 means not open (fds kept + 1)
// The second at which g_speed_count was last drained, 0 until the first throttled read. The count
// holds bytes let in but not yet paid off and may stand above the limit.
time_t g_speed_second;                // MISC lock
long long g_speed_count;

// Tells the lines whose text must stay out of logs, test output and last_command. Case is ignored
// and the 13 characters cover just the command words.
bool is_pass_line(const char *text) { return lib_strnicmp(text, "authinfo pass", 13) == 0; }

// Takes back the nopen count that link_open adds before it connects, for the case where no host
// answered. Clearing counted_open under the same lock keeps a later pull_link_close from
// subtracting it again.
void link_fail_open(pull_link *l) {
  pull_site *s = l->site;
  mutex_guard lock(MUTEX_PULL);
  if (l->counted_open) {
    l->counted_open = 0;
    s->nopen--;
  }
}

// Opens a site's positions file at first use and keeps it until pull_upto_close. The caller holds
// the UPTO lock and has checked that id is within the array. A failed open stores nothing, so the
// next call tries again.
int upto_fd(int id) {
  if (g_upto_fd[id] > 0) return g_upto_fd[id] - 1;
  char path[PULL_TEXT_SIZE];
  lib_snprintf(path, (int)sizeof path, "%s/upto_%d.dat", g_pull_folder, id);
  int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    emsg("pull: Unable to write to (%s) %s\n", path, strerror(errno));
    return -1;
  }
  g_upto_fd[id] = fd + 1;
  return fd;
}

}  // namespace

void pull_link_status(pull_link *l, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(l->status, sizeof l->status, fmt, ap);
  va_end(ap);
}

// ---- Links ----

pull_link *pull_get_link(pull_site *s, int urgent, char *failure) {
  s->waiting = 0;
  time_t started = 0;
  int ticket = 0;
  // One pass tries a free link, then a new one, then waits. After a wait it starts over, because
  // another thread may have taken the released link first; started keeps its first value, so the
  // time limits cover the whole call and not one wait.
  for (;;) {
    MUTEX_GET(MUTEX_PULL);
    pull_link *l = s->links;
    while (l && l->busy) l = l->next;
    if (l) {
      // Marking it busy and taking the caller's reference happen under the lock that covered the
      // search, so two threads can't get the same link and it can't be freed while in use. The
      // reopening below runs without the lock, since it may block on the network.
      l->busy = 1;
      s->nbusy++;
      l->nref++;
      imsg("pull_freeref_add %p %d get_link\n", (void *)l, l->nref);
      MUTEX_FREE(MUTEX_PULL);
      time_t idle = time(nullptr) - l->last_used;
      if (idle > PULL_IDLE_REOPEN_S && tcp_isopen(l->channel)) {
        pull_log(s, "Not used for %d seconds so reopen\n", (int)idle);
        pull_link_close(l, "was idle");
      }
      if (l->unread) pull_link_close(l, "unread replies");
      // A failed reopen shows at the caller's first command.
      if (!tcp_isopen(l->channel)) link_open(l);
      return l;
    }
    if (!started) {
      pull_log(s, "No open link, lets make one\n");
      imsg("pull_get_link connections=%d nlinks=%d %d curid=%d\n", s->connections, s->nlinks, s->nbusy,
           s->release_count);
    }
    // The slot is counted before the link exists, so parallel callers can't exceed the allowance.
    // With connections 4 and nlinks 3, the first caller raises it to 4 and goes on to connect; the
    // next finds 4 < 4 false and waits.
    if (s->nlinks < s->connections) {
      s->nlinks++;
      s->nbusy++;
      MUTEX_FREE(MUTEX_PULL);
      pull_log(s, "pull_link_create\n");
      pull_link *made = nullptr;
      if (pull_link_create(s, &made)) {
        {
          mutex_guard lock(MUTEX_PULL);
          // pull_link_create took a reference for the site's list; this one is the caller's, given
          // back through pull_free_link. The link is in the list already, but it was made busy, so
          // no other thread picks it up meanwhile.
          made->nref++;
          imsg("pull_freeref_add %p %d get_link2\n", (void *)made, made->nref);
        }
        if (!tcp_isopen(made->channel)) link_open(made);
        return made;
      }
      mutex_guard lock(MUTEX_PULL);
      // Gives back the slot counted above. The link itself is gone by now, so the reason comes
      // from the site's status, where pull_link_create copied it.
      s->nbusy--;
      s->nlinks--;
      lib_ncpy(failure, s->status, PULL_TEXT_SIZE - 1);
      lib_ncpy(g_pull_last_status, s->status, PULL_TEXT_SIZE - 1);
      return nullptr;
    }
    if (!started) {
      pull_log(s, "Ok used all we can so waiting for free one %d open, of %d allowed\n", s->nopen, s->connections);
      started = time(nullptr);
    }
    // pull_free_link raises release_count, and the wait ends once that reaches the ticket. With
    // both counters at 5 the caller draws 6 and goes on after the next release. Releases nobody
    // waited for count too, so a ticket may be covered already and cost a single 200 ms nap.
    ticket = ++s->wait_ticket;
    for (;;) {
      // The lock must be let go during the sleep, or the thread holding a link could not return
      // it.
      MUTEX_FREE(MUTEX_PULL);
      lib_sleep_ms(200);
      MUTEX_GET(MUTEX_PULL);
      if (s->release_count >= ticket) break;
      imsg("Still waiting %d != %d\n", s->release_count, ticket);
      time_t waited = time(nullptr) - started;
      // Times are whole seconds, so the flag goes up when the difference reaches 3.
      if (urgent && waited > 2) s->waiting = 1;
      // An urgent caller gives up at whichever of the two limits comes first, others at
      // PULL_WAIT_S. No slot was counted on this path, so there is nothing to give back but the
      // flag.
      if ((urgent && waited > PULL_WAIT_URGENT_S) || waited > PULL_WAIT_S || news_exiting() || g_pull_stop.load()) {
        s->waiting = 0;
        MUTEX_FREE(MUTEX_PULL);
        pull_log(s, "Unable to open any link to site\n");
        lib_ncpy(failure, "Unable to open any link to site", PULL_TEXT_SIZE - 1);
        return nullptr;
      }
    }
    MUTEX_FREE(MUTEX_PULL);
  }
}

// Returns a link taken with pull_get_link. It stays in the site's list, normally still connected,
// for the next caller; if the list's reference has been dropped meanwhile, the one dropped here is
// the last and frees it. A null link gives 0.
int pull_free_link(pull_site *s, pull_link *l) {
  if (!l) return 0;
  // Replies still on their way would be taken for the next user's: the connection goes.
  if (l->unread) pull_link_close(l, "unread replies");
  {
    mutex_guard lock(MUTEX_PULL);
    // Both change under one lock, so a waiter that sees its ticket reached doesn't find this link
    // still marked busy.
    l->busy = 0;
    s->release_count++;
    s->nbusy--;
    imsg("pull_free_link, curid=%d\n", s->release_count);
  }
  // Comes last because the link may be deleted by it.
  pull_freeref(l, "free_link");
  return 1;
}

int pull_freeref(pull_link *l, const char *reason) {
  bool last;
  {
    // The result is taken under the lock, and a caller that did not drop the last reference must
    // not touch the link afterwards: another thread may already be deleting it. The close runs
    // outside the lock because it may write to the network.
    mutex_guard lock(MUTEX_PULL);
    imsg("pull_freeref(%p) nref=%d %s\n", (void *)l, l->nref, reason);
    last = --l->nref <= 0;
  }
  if (!last) return 1;
  pull_link_close(l, "link_free");
  tcp_free(&l->channel);
  delete l;
  return 1;
}

// nlinks is lowered first, since the site is reached through the link and the link may be gone
// after pull_freeref.
int pull_plink_free(pull_link *l) {
  {
    mutex_guard lock(MUTEX_PULL);
    l->site->nlinks--;
  }
  return pull_freeref(l, "pull_plink_free");
}

// Makes a link and connects it. On success it is in the site's list, busy, with one reference held
// for the list. On failure it is deleted, *out stays null and the site's status tells why. The
// caller has already counted it in nlinks and nbusy.
int pull_link_create(pull_site *s, pull_link **out) {
  *out = nullptr;
  pull_link *l = new pull_link();
  {
    mutex_guard lock(MUTEX_PULL);
    TCP_NEW(&l->channel);
    imsg("pull: tcp_new %p\n", (void *)l->channel);
    l->busy = 1;
    // No group yet; 0 would be a real group number.
    l->gid = -1;
    l->site = s;
    imsg("ALLOCATED CHANNEL %d\n", s->nlinks);
    lib_ncpy(s->status, "Opening", PULL_TEXT_SIZE - 1);
  }
  // The link joins the list only after the opening dialogue, so pull_get_link and pull_close_idle
  // don't meet one that is half set up.
  if (link_open(l)) {
    mutex_guard lock(MUTEX_PULL);
    lib_ncpy(s->status, "Opened ok", PULL_TEXT_SIZE - 1);
    l->next = s->links;
    s->links = l;
    l->nref++;
    imsg("pull_freeref_add %p %d create_link\n", (void *)l, l->nref);
    *out = l;
    return 1;
  }
  // The reason must be copied to the site before the link holding it is deleted.
  pull_site_status(s, "%s", l->status);
  pull_log(s, "link_create %s\n", l->status);
  pull_link_close(l, "link_create failed");
  tcp_free(&l->channel);
  // Deleted directly instead of through pull_freeref: it never entered the list and no reference
  // was counted.
  delete l;
  return 0;
}

// Connects the link and runs the opening dialogue: welcome, MODE READER, the login when the site
// has a user, then MODE ZARVONEWS. Returns 1 when the link is ready for commands. On 0 the link
// still exists without a connection and may be tried again later.
int link_open(pull_link *l) {
  pull_site *s = l->site;
  l->bytes = 0;
  // Besides dropping an old connection, this clears counted_open, which the check further down
  // needs in order to pass.
  pull_link_close(l, "link_open");
  time_t now = time(nullptr);
  l->last_used = now;
  // Keeps a failing site from being hammered: after a failure, further opens of this link return 0
  // at once until PULL_RETRY_S has passed. A last_fail of 0 means it has not failed.
  if (l->last_fail && now - l->last_fail < PULL_RETRY_S) {
    pull_log(s, "tcp_open -- (%s) won't retry for %d seconds\n", s->hosts, (int)(PULL_RETRY_S - (now - l->last_fail)));
    return 0;
  }
  {
    MUTEX_GET(MUTEX_PULL);
    if (l->counted_open) {
      MUTEX_FREE(MUTEX_PULL);
      pull_log(s, "tcp_open -- (%s) IT WAS ALREADY OPEN, OOPS\n", s->hosts);
      return 0;
    }
    // Counted before connecting, so nopen includes connections still being made. Each failure
    // below has to undo it, through link_fail_open or pull_link_close.
    l->counted_open = 1;
    s->nopen++;
    MUTEX_FREE(MUTEX_PULL);
  }
  char hosts[PULL_TEXT_SIZE];
  // strtok_r writes into the text it splits, so it works on a copy. Empty entries drop out: "a,,b"
  // gives two hosts.
  lib_ncpy(hosts, s->hosts, PULL_TEXT_SIZE - 1);
  char *entry[PULL_HOSTS_MAX];
  int n = 0;
  char *save = nullptr;
  for (char *t = strtok_r(hosts, ",", &save); t && n < PULL_HOSTS_MAX; t = strtok_r(nullptr, ",", &save))
    if (*t) entry[n++] = t;
  bool opened = false;
  char err[TCP_TEXT_SIZE] = "no host";
  if (n > 0) {
    // With three hosts and the counter at 4, first is 5 % 3 = 2, and the hosts are tried in the
    // order 2, 0, 1 until one connects.
    int first = (g_rotation.fetch_add(1) + 1) % n;
    imsg("tcp_open(%s) bind=(%s)\n", s->hosts, s->bind);
    for (int k = 0; k < n && !opened; k++) {
      const char *h = entry[(first + k) % n];
      imsg("tcp_open(%s) %d\n", h, k);
      // 119 is the standard NNTP port. An empty bind text is passed as null.
      if (TCP_OPEN(l->channel, h, 119, s->bind[0] ? s->bind : nullptr)) {
        opened = true;
      } else {
        tcp_errstr(l->channel, err);
        pull_log(s, "tcp_open(%s) failed %s\n", h, err);
      }
    }
  }
  if (!opened) {
    pull_link_status(l, "Open failed (%s) (%s)", s->hosts, err);
    l->last_fail = time(nullptr);
    link_fail_open(l);
    return 0;
  }
  g_pull_open_links++;
  // Remembers on the link that it was added to the global count, so pull_link_close takes it off
  // exactly once.
  l->in_open_count = 1;
  // Commands and replies go one at a time: without this every small request waits for an ack.
  tcp_nodelay(l->channel, 1);
  char reply[PULL_TEXT_SIZE];
  bool greeted = pull_response(l, "Welcome", reply);
  // Stricter than pull_response, which accepts codes below 400: a welcome of 200 or 201 passes,
  // one of 350 is refused here.
  if (!greeted || atoi(reply) > 300) {
    pull_log(s, "link_create response bad %s\n", reply);
    pull_link_status(l, "Open welcome failed (%s) (%s)", s->hosts, reply);
    l->last_fail = time(nullptr);
    pull_link_close(l, greeted ? "welcome bad" : "welcome failed");
    return 0;
  }
  bool ok = pull_write(l, "MODE READER\r\n");
  // The reply is read to keep commands and replies in step, but a refusal doesn't matter: just a
  // failed write ends the opening.
  if (ok) pull_response(l, "mode reader", reply);
  if (ok && s->user[0]) {
    ok = pull_write(l, "AUTHINFO USER %s\r\n", s->user);
    // A refused user name skips the password and the opening goes on without a login. A refused or
    // unread password reply fails it and starts the retry pause, which a failed write does not.
    if (ok && pull_response(l, "authinfo user", reply)) {
      ok = pull_write(l, "AUTHINFO PASS %s\r\n", s->pass);
      if (ok && !pull_response(l, "authinfo pass", reply)) {
        l->last_fail = time(nullptr);
        ok = false;
      }
    }
  }
  if (ok) ok = pull_write(l, "MODE ZARVONEWS\r\n");
  // Read for the same reason as the MODE READER reply: left in the stream, it would be taken for
  // the answer to the next command.
  if (ok) pull_response(l, "mode zarvonews", reply);
  if (!ok) {
    pull_link_status(l, "Open auth failed (%s) (%s)", s->hosts, l->last_reply[0] ? l->last_reply : "read write failed");
    pull_log(s, "open failed (%s)\n", l->status);
    pull_link_close(l, "open failed");
    return 0;
  }
  pull_log(s, "Connection opened ok host (%s) \n", s->hosts);
  return 1;
}

// Closes the connection and resets the link's counters, but keeps the link itself. It may be
// called on a link that is already closed, and takes the PULL lock itself for the site's count.
int pull_link_close(pull_link *l, const char *reason) {
  pull_site *s = l->site;
  int was_closing = l->closing;
  l->closing = 1;
  bool was_open = l->channel && tcp_isopen(l->channel);
  if (was_open) {
    // Non-blocking, so that a peer that has stopped reading can't hold up the close at the QUIT.
    tcp_set_blocking(l->channel, 0);
    // Written with tcp_write and not pull_write, which would call back into this function when the
    // write fails.
    if (!was_closing) tcp_write(l->channel, "QUIT\r\n", 6);
    tcp_close(l->channel);
  } else if (l->counted_open) {
    imsg("tcp_open(%s) closed %s WASOPEN\n", s ? s->hosts : "", reason);
  }
  // The peer may have closed it first: the count goes by what was opened.
  if (l->in_open_count) {
    l->in_open_count = 0;
    g_pull_open_links--;
  }
  // Bytes the old connection left unread must not be read as the next one's.
  if (l->channel && (was_open || l->counted_open)) {
    tcp_free(&l->channel);
    TCP_NEW(&l->channel);
  }
  // The owed replies went with the old channel, so the link may be used again.
  l->unread = 0;
  mutex_guard lock(MUTEX_PULL);
  l->closing = 0;
  if (l->counted_open && s) {
    l->counted_open = 0;
    s->nopen--;
  }
  return 1;
}

// Closes at most one idle link a call and returns 1 if it did, so a caller can repeat until 0. The
// link stays in the list without a connection, and pull_get_link reopens it when it is next taken.
int pull_close_idle(pull_site *s) {
  pull_link *found = nullptr;
  time_t idle = 0;
  {
    mutex_guard lock(MUTEX_PULL);
    time_t now = time(nullptr);
    for (pull_link *l = s->links; l; l = l->next) {
      if (l->busy || !tcp_isopen(l->channel) || now - l->last_used <= PULL_IDLE_REOPEN_S) continue;
      // Held busy while it closes, so nobody takes it half-closed.
      l->busy = 1;
      s->nbusy++;
      found = l;
      idle = now - l->last_used;
      break;
    }
  }
  if (!found) return 0;
  // Logging and closing are done after the lock is released; busy protects the link meanwhile.
  pull_log(s, "Not used for %d seconds so reopen\n", (int)idle);
  pull_link_close(found, "idle");
  mutex_guard lock(MUTEX_PULL);
  found->busy = 0;
  s->nbusy--;
  return 1;
}

// ---- Exchanges ----

int pull_write(pull_link *l, const char *fmt, ...) {
  if (!l || !l->channel) return 0;
  l->last_used = time(nullptr);
  char text[PULL_TEXT_SIZE + 1];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  // vsnprintf returns the length the whole text would have had, so n has to come down to what the
  // buffer holds, or tcp_write would read past its end.
  if (n >= PULL_TEXT_SIZE) {
    text[PULL_TEXT_SIZE - 1] = 0;
    n = PULL_TEXT_SIZE - 1;
    emsg("FATAL,WRITE INMSG ERROR TOO LONG\n");
  }
  bool secret = is_pass_line(text);
  if (tcp_write(l->channel, text, n) <= 0) {
    char err[TCP_TEXT_SIZE];
    tcp_errstr(l->channel, err);
    text[strcspn(text, "\r\n")] = 0;
    pull_log(l->site, "pull: write (%.30s) failed %s\n", secret ? "authinfo pass ****" : text, err);
    // A failed write closes the link at once, so a following pull_response reports a closed
    // channel instead of waiting.
    pull_link_close(l, "write failed");
    return 0;
  }
  text[strcspn(text, "\r")] = 0;
  // A password line is logged masked and leaves last_command as it was.
  if (secret) {
    pull_log(l->site, "pull: write ch=%d (authinfo pass ****)\n", l->channel->sock);
  } else {
    pull_log(l->site, "pull: write ch=%d (%.90s)\n", l->channel->sock, text);
    lib_ncpy(l->last_command, text, PULL_TEXT_SIZE - 1);
  }
  if (g_pull_test_flag.load()) printf("--> %s\n", secret ? "authinfo pass ****" : text);
  return 1;
}

void pull_quickack(pull_link *l) {
  // Replies come pipelined: an upstream that sends with Nagle on holds the tail of a reply until
  // our delayed ACK, 40 ms for every window of requests.
  int one = 1;
  if (l && l->channel && l->channel->sock >= 0)
    setsockopt(l->channel->sock, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

int pull_response(pull_link *l, const char *label, char *text) {
  // The caller's buffer must hold PULL_TEXT_SIZE. It is emptied first, so it is a valid string on
  // every return.
  text[0] = 0;
  if (!l) return 0;
  l->last_used = time(nullptr);
  if (!l->channel) return 0;
  if (!tcp_isopen(l->channel)) {
    lib_ncpy(text, "Channel was closed", PULL_TEXT_SIZE - 1);
    return 0;
  }
  pull_quickack(l);
  if (!tcp_read_line(l->channel, text, PULL_TEXT_SIZE)) {
    char err[TCP_TEXT_SIZE];
    tcp_errstr(l->channel, err);
    lib_snprintf(text, PULL_TEXT_SIZE, "%d %s", READ_CODE_BROKEN, err);
    pull_log(l->site, "Response_readline failed (%s) -> %s\n", label, text);
    lib_snprintf(l->last_reply, PULL_TEXT_SIZE, "%s %s", label, text);
    // A reply that did not come whole leaves the stream out of step.
    l->unread = 1;
    return 0;
  }
  text[strcspn(text, "\r\n")] = 0;
  if (g_pull_test_flag.load()) printf("<-- %s\n", text);
  pull_log(l->site, "Response to %d (%s) -> %s\n", l->channel->sock, label, text);
  imsg("-> (%s) ->%s\n", label, text);
  lib_snprintf(l->last_reply, PULL_TEXT_SIZE, "%s %s", label, text);
  // Upstream text is not trusted: a reply without a three-digit code is no acceptance.
  bool numeric = text[0] >= '1' && text[0] <= '9' && text[1] >= '0' && text[1] <= '9' && text[2] >= '0' &&
                 text[2] <= '9' && (text[3] == 0 || text[3] == ' ' || text[3] == '\t');
  int code = numeric ? atoi(text) : 0;
  // "211 5 1 5" gives 1. "480 login" gives 0, as does 205, the reply to QUIT, and "2000 x", whose
  // fourth character is neither a blank nor the end. A caller tells a refusal from a broken read
  // by the text, not by the result.
  if (numeric && code != 205 && code < 400) return 1;
  if (code > 600) emsg("Completely invalid response (%s) (%s)\n", label, text);
  pull_log(l->site, "Not the response we wanted (%s)\n", text);
  return 0;
}

// Takes the numbers from a group reply: "211 1234 3000 4233 misc" gives count 1234, low 3000 and
// high 4233. The code in front is not checked. On failure it returns 0 and leaves the three
// results untouched.
int pull_decode(const char *reply, int *count, int *low, int *high) {
  char text[PULL_TEXT_SIZE];
  lib_ncpy(text, reply ? reply : "", PULL_TEXT_SIZE - 1);
  char *f[21];
  int n = 0;
  char *save = nullptr;
  for (char *t = strtok_r(text, " \t\r\n", &save); t && n < 20; t = strtok_r(nullptr, " \t\r\n", &save)) f[n++] = t;
  if (n < 4) {
    emsg("pull_decode failed, only %d parameters\n", n);
    printf("pull_decode failed, only %d parameters\n", n);
    return 0;
  }
  // Numbers that are not numbers make no range.
  for (int i = 1; i <= 3; i++) {
    char *end = nullptr;
    long v = strtol(f[i], &end, 10);
    // Refuses a field without digits, with a tail such as "12x", below zero or above the largest
    // int, so the atoi calls below can't overflow.
    if (end == f[i] || *end || v < 0 || v > 2147483647L) {
      emsg("pull_decode failed, bad number (%s)\n", f[i]);
      return 0;
    }
  }
  *count = atoi(f[1]);
  *low = atoi(f[2]);
  *high = atoi(f[3]);
  return 1;
}

// Called after bytes were read; sleeps until the total for all links is back within g_pull_speed
// bytes a second. A limit of 0 or less turns it off. The result is 1 in every case.
int pull_throttle(pull_link *, int bytes) {
  long long limit = g_pull_speed.load();
  if (limit <= 0 || bytes <= 0) return 1;
  bool first = true;
  for (;;) {
    {
      mutex_guard lock(MUTEX_MISC);
      time_t now = time(nullptr);
      if (!g_speed_second) g_speed_second = now;
      // Each whole second that passed lets another limit's worth through; what went over the
      // limit is carried, so large chunks do not outrun it.
      if (now > g_speed_second) {
        // With a limit of 1000 and one chunk of 2500, the count is 2500, then 1500 after a second,
        // then 500 after two, when the caller may go on.
        long long drained = (long long)(now - g_speed_second) * limit;
        g_speed_count = g_speed_count > drained ? g_speed_count - drained : 0;
        g_speed_second = now;
      }
      // Counted on the first pass alone, or each 100 ms round of waiting would add the same bytes
      // again.
      if (first) g_speed_count += bytes;
      first = false;
      if (g_speed_count <= limit) return 1;
    }
    lib_sleep_ms(100);
    if (news_exiting()) return 1;
  }
}

// ---- Positions ----

int pull_upto_get(int site_id, int gid) {
  // A result of 0 stands for no position: it comes back for bad numbers, for a file that can't be
  // opened or read, and for a group that has none stored.
  if (site_id < 0 || site_id >= PULL_UPTO_FILES || gid < 0) return 0;
  mutex_guard lock(MUTEX_UPTO);
  int fd = upto_fd(site_id);
  if (fd < 0) return 0;
  unsigned char b[4];
  // Four bytes a group, so group 25 is at byte 100. The cast comes before the multiplication so
  // that a large gid can't overflow an int.
  ssize_t n = pread(fd, b, 4, (off_t)gid * 4);
  if (n < 0) {
    imsg("pull: pull_upto_get read failed %d %s\n", gid, strerror(errno));
    return 0;
  }
  // A short read means the file ends before this group's entry.
  int value = n == 4 ? (int)coding_get32(b) : 0;
  dmsg("pull: pull_upto_get id=%d gid=%d %s:%d\n", site_id, gid, group_name_ptr(gid) ? group_name_ptr(gid) : "",
       value);
  return value;
}

// Writes the group's four bytes in place. Writing past the end of the file leaves a gap that reads
// as zeros, so groups skipped over still give 0 in pull_upto_get.
int pull_upto_set(int site_id, int gid, int value) {
  if (site_id < 0 || site_id >= PULL_UPTO_FILES || gid < 0) return 0;
  imsg("pull: pull_upto_set id=%d gid=%d %s:%d\n", site_id, gid, group_name_ptr(gid) ? group_name_ptr(gid) : "",
       value);
  mutex_guard lock(MUTEX_UPTO);
  int fd = upto_fd(site_id);
  if (fd < 0) return 0;
  unsigned char b[4];
  coding_put32(b, (uint32_t)value);
  // Straight to the file: a kill loses nothing once this returns.
  if (pwrite(fd, b, 4, (off_t)gid * 4) != 4) {
    emsg("pull: pull_upto_set write %d %d %s\n", gid, value, strerror(errno));
    return 0;
  }
  return 1;
}

// Sets the position to 1 for every existing group matching the pattern, on every site. The pattern
// is lowercased because it is compared with the lowercased group name.
int pull_upto_reset(const char *pattern) {
  char pat[PULL_TEXT_SIZE];
  lib_ncpy(pat, pattern ? pattern : "", PULL_TEXT_SIZE - 1);
  for (char *p = pat; *p; p++) *p = (char)tolower((unsigned char)*p);
  for (int pos = 0;; pos++) {
    pull_site *s = pull_site_at(pos);
    if (!s) break;
    int top = group_max_gid();
    char name[GROUP_TEXT_SIZE];
    for (int gid = 0; gid < top; gid++)
      if (group_exists(gid) && lib_wild(pat, group_name_lower(gid, name))) pull_upto_set(s->id, gid, 1);
    // pull_site_at is paired with a release on each round, here and in the other walks over the
    // sites.
    pull_site_release(s);
    lib_sleep_ms(100);
  }
  return 1;
}

int pull_upto_close(void) {
  mutex_guard lock(MUTEX_UPTO);
  for (int &fd : g_upto_fd) {
    if (fd > 0) close(fd - 1);
    // Back to 0, so a later get or set opens the file again instead of using a closed descriptor.
    fd = 0;
  }
  return 1;
}

// ---- Logs ----

char *pull_log_path(pull_site *s, char *text) {
  char hosts[PULL_TEXT_SIZE];
  lib_ncpy(hosts, s->hosts, PULL_TEXT_SIZE - 1);
  for (char *p = hosts; *p; p++) {
    *p = (char)tolower((unsigned char)*p);
    // "/bind=" must not make a folder of the name.
    if (*p == ':' || *p == '/') *p = '_';
  }
  char home[NINI_TEXT_SIZE];
  nini_home(home);
  char path[PULL_TEXT_SIZE];
  // Hosts "News:119,b/bind=x" give the file name "pull_news_119,b_bind=x.log" in the home folder.
  lib_snprintf(path, (int)sizeof path, "%s/pull_%s.log", home, hosts);
  lib_ncpy(text, path, HOST_LOG_CUT);
  return text;
}

char *pull_log_name(int site_id, char *text) {
  // Stays as the answer when no site has this id.
  lib_ncpy(text, "none", 20);
  for (int pos = 0;; pos++) {
    pull_site *s = pull_site_at(pos);
    if (!s) break;
    if (s->id == site_id) pull_log_path(s, text);
    pull_site_release(s);
  }
  return text;
}

int pull_log(pull_site *s, const char *fmt, ...) {
  // The two extra bytes leave room for the newline added below and the terminator.
  char text[PULL_TEXT_SIZE + 2];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(text, PULL_TEXT_SIZE, fmt, ap);
  va_end(ap);
  if (n >= PULL_TEXT_SIZE) emsg("FATAL, INMSG ERROR TOO LONG (next line truncated)\n");
  text[LOG_CUT] = 0;
  size_t len = strlen(text);
  if (len == 0 || text[len - 1] != '\n') strcat(text, "\n");
  // Without a site there is no file of its own, so the line goes to the general log alone.
  if (!s) {
    imsg("pull: %s", text);
    return 1;
  }
  {
    // Held over opening, emptying and writing, so lines from several threads don't mix and none
    // uses a file another has just closed.
    mutex_guard lock(MUTEX_PULL);
    char path[PULL_TEXT_SIZE];
    if (!s->log) {
      s->log = fopen(pull_log_path(s, path), "a");
      if (!s->log) emsg("pull: can't open %s %s\n", path, strerror(errno));
    }
    if (s->log && ftell(s->log) > PULL_LOG_LIMIT) {
      fclose(s->log);
      // Mode "w" empties the file: once past the limit the old lines are dropped, not kept under
      // another name.
      s->log = fopen(pull_log_path(s, path), "w");
    }
    // If the file could not be opened the line still reaches the general log, and the next call
    // tries to open it again.
    if (s->log) {
      char stamp[LIB_STAMP_SIZE];
      fprintf(s->log, "%s:%d: %s", lib_log_stamp(stamp), th_thread_id(), text);
    }
  }
  imsg("pull: %s: %s", s->hosts, text);
  return 1;
}

// Pushes buffered log lines out to the files. The PULL lock keeps pull_log from closing or
// replacing a log while it is being flushed.
int pull_log_flush(void) {
  mutex_guard lock(MUTEX_PULL);
  for (int pos = 0;; pos++) {
    pull_site *s = pull_site_at(pos);
    if (!s) break;
    if (s->log) fflush(s->log);
    pull_site_release(s);
  }
  return 1;
}
