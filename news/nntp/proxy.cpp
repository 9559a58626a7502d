// Upstream connections of sessions: the host list walk, the ready, logged-in channel, the
// routing of a proxy-mode session's commands and the relay of their replies.
#include "news/nntp/proxy.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <string>
#include <vector>

#include "news/news.h"
#include "news/link/mlink.h"
#include "news/nntp/nntp.h"
#include "news/nntp/nntp_int.h"
#include "news/settings/nini.h"
#include "news/store/group.h"
#include "runtime/dmalloc.h"
#include "runtime/emsg.h"
#include "runtime/lib_match.h"
#include "runtime/lib_text.h"
#include "runtime/lstat.h"
#include "runtime/tcplib.h"
#include "runtime/vini.h"

namespace {

// Shared by all sessions, so connections opened by different sessions also rotate through a host
// list. It is unsigned so that wrapping past the top value still gives a valid index after the
// modulo.
std::atomic<unsigned> g_next_host{0};
// Statistics only.
std::atomic<long long> g_xover_lines{0}, g_hits{0}, g_misses{0}, g_cached_bytes{0}, g_remote_bytes{0};
std::atomic<long long> g_body_store{0}, g_body_live{0};

// The eleven words whose success replies carry a body.
const char *const k_multi[] = {"head", "body", "article", "xover", "xpat", "xhdr",
                               "listgroup", "list", "help", "xofind", "xosearch"};

// Words the command table answers in proxy mode: the session's own state, and everything a
// peer, the control protocol or the download queue sends, which must never reach an upstream
// under the proxy's login.
const char *const k_local[] = {"GROUP", "LISTGROUP", "POST", "AUTHINFO", "LIST", "MODE", "DATE", "HELP",
                               "XYELVAN", "NEWGROUPS", "QUIT", "IHAVE", "CHECK", "TAKETHIS", "TAKEHEAD",
                               "HIST_CHECK", "HIST_ADD", "TARNIL", "XWIDE", "XINDEX", "FCMD"};

// Callers that try several upstreams in a row pass quiet, because a 550 for each failed one would
// give the client several replies to a single command.
void send_quiet(mlink *m, int quiet, const char *fmt, const char *a, const char *b) {
  if (!quiet) nntp_printf(m, fmt, a, b);
}

// The reply code of a line; 0 when it has none.
int code_of(const char *line) { return atoi(line); }

// Expects a lower-case word. LISTGROUP has to be recognised by its word: its success code 211 is
// also that of GROUP, whose reply is a single line, so 211 cannot stand in the table of
// code_has_body.
bool is_multi(const char *word) {
  for (const char *w : k_multi)
    if (strcmp(w, word) == 0) return true;
  return false;
}

// Success codes that always carry a body, whatever the word (NEWNEWS, XGTITLE, CAPABILITIES,
// OVER, HDR and the like): a body left unread would be taken for the next commands' replies.
bool code_has_body(int code) {
  static const int k_codes[] = {100, 101, 215, 220, 221, 222, 224, 225, 230, 231, 282};
  for (int c : k_codes)
    if (c == code) return true;
  return false;
}

// The first word of line, lower-cased, into word (PROXY_TEXT_SIZE bytes).
void first_word(const char *line, char *word) {
  size_t n = strcspn(line, " \t\r\n");
  if (n > PROXY_TEXT_SIZE - 1) n = PROXY_TEXT_SIZE - 1;
  for (size_t i = 0; i < n; i++) word[i] = (char)(line[i] >= 'A' && line[i] <= 'Z' ? line[i] - 'A' + 'a' : line[i]);
  word[n] = 0;
}

// The line must come without its line end, which is added here so that the command leaves in one
// write. A partial write counts as failure.
int send_line(tcp_channel *ch, const char *line) {
  std::string out = std::string(line) + "\r\n";
  return tcp_write(ch, out.data(), (int)out.size()) == (int)out.size();
}

// The client is left: the session ends after this command.
void fail_client(mlink *m) { nntp_write_failed(m); }

// Makes the record on first use, zeroed, so host and group start as empty strings and link as
// null. Having a record is not yet proxy mode: that begins when a caller creates link. proxy_free
// is registered as the function that releases this part of the session.
proxy_session *session_of(mlink *m) {
  if (!m->proxy) {
    mlink_part_freer(MLINK_PART_PROXY, proxy_free);
    m->proxy = (proxy_session *)DCALLOC(1, sizeof(proxy_session));
  }
  return m->proxy;
}

// Stricter than proxy_mode: the channel must be connected now, not merely exist.
bool upstream_open(mlink *m) { return m->proxy && m->proxy->link && tcp_isopen(m->proxy->link); }

}  // namespace

char *proxy_argument(const char *line, char *arg) {
  const char *p = line + strcspn(line, " \t");
  p += strspn(p, " \t");
  size_t n = strcspn(p, " \t\r\n");
  if (n > PROXY_TEXT_SIZE - 1) n = PROXY_TEXT_SIZE - 1;
  memcpy(arg, p, n);
  arg[n] = 0;
  return arg;
}

// Null and the empty string count as blank; CR and LF do not.
int text_is_blank(const char *text) {
  for (const char *p = text ? text : ""; *p; p++)
    if (*p != ' ' && *p != '\t') return 0;
  return 1;
}

// ---- Selection and connection ----

int proxy_line(int index, char *groups, char *host, char *user, char *pass) {
  // The outputs are written only when the entry exists, so after a 0 they still hold whatever the
  // caller had in them. The loop is left by break rather than return so that the view is released
  // on both outcomes.
  vini_handle *view = nullptr;
  VINI_HANDLE_NEW(&view);
  vini_cursor cur;
  int at = 0, found = 0;
  for (vini_cursor *c = vini_find_ptr(view, NINI_G_PROXY, &cur); c; c = vini_next_ptr(c), at++) {
    if (at != index) continue;
    lib_ncpy(groups, vini_cur_ptr(c, "groups"), PROXY_TEXT_SIZE - 1);
    lib_ncpy(host, vini_cur_ptr(c, "host"), PROXY_TEXT_SIZE - 1);
    lib_ncpy(user, vini_cur_ptr(c, "user"), PROXY_TEXT_SIZE - 1);
    lib_ncpy(pass, vini_cur_ptr(c, "pass"), PROXY_TEXT_SIZE - 1);
    found = 1;
    break;
  }
  VINI_HANDLE_FREE(&view);
  return found;
}

// The first matching line decides even when it has no host: the result is then 0 and later lines
// are not looked at. A hostless line for some groups therefore keeps them local although a wider
// line further down would cover them.
int proxy_find(mlink *, const char *group, char *host, char *user, char *pass) {
  char lower[PROXY_TEXT_SIZE];
  first_word(group ? group : "", lower);
  char groups[PROXY_TEXT_SIZE];
  for (int i = 0;; i++) {
    if (!proxy_line(i, groups, host, user, pass)) break;
    if (lib_list_match(groups, lower)) return host[0] ? 1 : 0;
  }
  // The loop has left the values of the last line that did not match in the caller's buffers; they
  // must not pass for a result.
  host[0] = user[0] = pass[0] = 0;
  return 0;
}

int proxy_tcp_open(tcp_channel *ch, const char *hosts, int port, const char *bind_addr) {
  std::vector<std::string> list;
  std::string text = hosts ? hosts : "";
  size_t at = 0;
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
  // With hosts a, b, c and a counter at 4, first is 1 and the order tried is b, c, a. The counter
  // moves once per call, not once per host tried, and an empty list does not move it.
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

// The channel may be closed. A session whose upstream has dropped thus stays in proxy mode, and
// its commands still reach proxy_forward, which finds another upstream or answers with an error.
int proxy_mode(mlink *m) { return m && m->proxy && m->proxy->link ? 1 : 0; }

// Can be called again: the pointer is cleared, so a second call does nothing and session_of can
// build a new record later.
int proxy_free(mlink *m) {
  if (!m || !m->proxy) return 1;
  if (m->proxy->link) tcp_free(&m->proxy->link);
  DFREE(m->proxy);
  m->proxy = nullptr;
  return 1;
}

int proxy_connect(mlink *m, const char *hosts, const char *user, const char *pass, int quiet) {
  proxy_session *p = session_of(m);
  if (!p->link) TCP_NEW(&p->link);
  // The whole list text is compared, not the host that was actually reached, so the same hosts in
  // another order count as a different upstream. The reply to QUIT is not awaited since the
  // channel is closed at once.
  if (strcmp(p->host, hosts) != 0 && tcp_isopen(p->link)) {
    tcp_write(p->link, "QUIT\r\n", 6);
    tcp_close(p->link);
  }
  lib_ncpy(p->host, hosts, PROXY_TEXT_SIZE - 1);
  // Reuse of an open connection: the greeting and the login belong to a new connection only and
  // must not be repeated.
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
  // The greeting has to be read here even though the client never sees it; otherwise it would be
  // taken for the reply to the first command.
  if (!tcp_read_line(p->link, line, sizeof line) || code_of(line) >= 400) {
    send_quiet(m, quiet, "550 Proxy open failed (%s) (%s)\r\n", hosts, line);
    tcp_close(p->link);
    return 0;
  }
  imsg("proxy: Proxy enabled to (%s) Welcome swallowed (%s)\n", hosts, line);
  if (user && user[0]) {
    char cmd[PROXY_TEXT_SIZE + 20];
    int ok = 1;
    lib_snprintf(cmd, sizeof cmd, "AUTHINFO USER %s\r\n", user);
    ok = tcp_write(p->link, cmd, (int)strlen(cmd)) > 0 && tcp_read_line(p->link, line, sizeof line);
    if (ok) {
      lib_snprintf(cmd, sizeof cmd, "AUTHINFO PASS %s\r\n", pass ? pass : "");
      ok = tcp_write(p->link, cmd, (int)strlen(cmd)) > 0 && tcp_read_line(p->link, line, sizeof line);
    }
    // Only the reply to PASS decides: 281 passes, while 381, 481 or 502 fail. The channel must be
    // closed on failure, or the next proxy_connect to the same list would find it open and reuse
    // it without a login.
    if (!ok || code_of(line) > 300) {
      emsg("proxy: login failed (%s)\n", line);
      send_quiet(m, quiet, "550 Proxy login failed (%s) (%s)\r\n", hosts, line);
      tcp_close(p->link);
      return 0;
    }
  }
  return 1;
}

// Needed after each new connection, because the upstream keeps the selected group per connection.
// The reply is read here so that it cannot be mistaken for that of the next command; a refusal is
// only logged.
int proxy_regroup(mlink *m) {
  proxy_session *p = m->proxy;
  if (!p || !p->connected || !p->group[0] || !upstream_open(m)) return 1;
  char cmd[PROXY_TEXT_SIZE + 10];
  lib_snprintf(cmd, sizeof cmd, "GROUP %s", p->group);
  char reply[PROXY_TEXT_SIZE] = "";
  if (send_line(p->link, cmd)) tcp_read_line(p->link, reply, sizeof reply);
  imsg("proxy: reset to group (%s) %s\n", p->group, reply);
  return 1;
}

int proxy_select(mlink *m, const char *, const char *group) {
  // Cleared before the lookup so that neither an uncovered group nor a failed connection leaves
  // the old proxied group in force. proxy_dispatch relies on the empty name to send reading
  // commands to the local table.
  if (m->proxy) m->proxy->group[0] = 0;
  char host[PROXY_TEXT_SIZE], user[PROXY_TEXT_SIZE], pass[PROXY_TEXT_SIZE];
  if (!proxy_find(m, group, host, user, pass)) return 0;
  // Still 1, since proxy_connect has already sent the 550 and the local table must not answer as
  // well.
  if (!proxy_connect(m, host, user, pass, 0)) return 1;
  proxy_regroup(m);
  // Only records the name. The upstream learns of it from the GROUP line the caller forwards next,
  // or from a later proxy_regroup.
  lib_ncpy(m->proxy->group, group, PROXY_TEXT_SIZE - 1);
  return 1;
}

int proxy_group_command(mlink *m, const char *line, const char *name) {
  if (!name || !name[0]) {
    // Without a name the command refers to the current group, so it goes upstream only while that
    // group is a proxied one.
    if (!m->proxy || !m->proxy->group[0]) return 0;
    proxy_forward(m, line, nullptr, nullptr);
    return 1;
  }
  char word[PROXY_TEXT_SIZE];
  first_word(line, word);
  if (!proxy_select(m, word, name)) return 0;
  // When the connection failed the client already has its 550; forwarding would add a second
  // reply.
  if (upstream_open(m)) proxy_forward(m, line, nullptr, nullptr);
  return 1;
}

int proxy_after_login(mlink *m) {
  if (m->proxy) m->proxy->group[0] = 0;
  char host[PROXY_TEXT_SIZE], user[PROXY_TEXT_SIZE], pass[PROXY_TEXT_SIZE];
  // Creates the channel without connecting it. That alone turns proxy mode on, so an ARTICLE by
  // Message-ID can be looked up upstream before any GROUP command; the connection is made when a
  // command needs it.
  if (proxy_find(m, "rec.humor", host, user, pass)) {
    proxy_session *p = session_of(m);
    if (!p->link) TCP_NEW(&p->link);
  }
  return 1;
}

int proxy_replicate(mlink *m, int *flag) {
  const char *host = nini_str(m, NINI_G_REPLICATE_POST);
  *flag = host[0] ? 1 : 0;
  if (!*flag) return 1;
  char hosts[PROXY_TEXT_SIZE];
  lib_ncpy(hosts, host, PROXY_TEXT_SIZE - 1);
  return proxy_connect(m, hosts, "", "", 0);
}

// ---- Routing ----

int proxy_route(const char *word) {
  // The comparison is exact, so word must be upper-case. Words that match none of the tests are
  // forwarded, which means that a new command meant to stay on this server needs an entry in
  // k_local.
  for (const char *w : k_local)
    if (strcmp(w, word) == 0) return PROXY_ROUTE_LOCAL;
  if (strncmp(word, "XQ", 2) == 0) return PROXY_ROUTE_LOCAL;
  if (strcmp(word, "XOSEARCH") == 0) return PROXY_ROUTE_SEARCH;
  if (strcmp(word, "ARTICLE") == 0) return PROXY_ROUTE_ARTICLE;
  return PROXY_ROUTE_FORWARD;
}

int proxy_dispatch(mlink *m, const char *word, const char *line, int *result) {
  if (!proxy_mode(m)) return 0;
  int route = proxy_route(word);
  if (route == PROXY_ROUTE_LOCAL) return 0;
  // A local group selected after a proxied one is read locally.
  if (!m->proxy->group[0] && m->group >= 0) return 0;
  // An AUTHINFO that starts again ends the login: until one succeeds nothing is read upstream,
  // and the command's own handler answers with its refusal.
  if (m->login_required) return 0;
  // A refusal counts as handled: result 0 with a return of 1 keeps the command table from running
  // the same line again.
  if (!nntp_limit_check(m, 0)) {
    *result = 0;
    return 1;
  }
  char lower[PROXY_TEXT_SIZE];
  first_word(line, lower);
  if (route == PROXY_ROUTE_SEARCH) *result = proxy_search(m, line, lower);
  else if (route == PROXY_ROUTE_ARTICLE) *result = proxy_article(m, line, lower);
  else *result = proxy_forward(m, line, nullptr, nullptr);
  return 1;
}

// ---- Relaying ----

int proxy_send_mid(mlink *m, const char *line, char *status) {
  if (text_is_blank(line)) {
    lib_ncpy(status, "none", PROXY_TEXT_SIZE - 1);
    return 0;
  }
  proxy_session *p = m->proxy;
  char et[TCP_TEXT_SIZE];
  if (!send_line(p->link, line)) {
    tcp_errstr(p->link, et);
    nntp_printf(m, "550 PROXY FAILED sending command %s\r\n", et);
    emsg("Proxy printf failed - closing link %s %s %s\n", line, p->host, et);
    fail_client(m);
    return 0;
  }
  if (!tcp_read_line(p->link, status, PROXY_TEXT_SIZE)) {
    emsg("Proxy reading response failed - closing link cmd=(%s) host=(%s)\n", line, p->host);
    nntp_printf(m, "550 PROXY FAILED cmd=(%s) host=(%s)\r\n", line, p->host);
    fail_client(m);
    return 0;
  }
  imsg("proxy: mid Got  (%s)\n", status);
  // On 1 only the status line has been read; an article body is still waiting on the channel and
  // the caller must relay it before sending anything else. A 430 just gives 0, whereas a broken
  // channel also ends the client's session, so callers have to check get_closing to tell the two
  // apart.
  return code_of(status) < 300 ? 1 : 0;
}

int proxy_try_all(mlink *m, const char *line, char *status) {
  char before[PROXY_TEXT_SIZE] = "";
  // A copy is needed because proxy_select empties the session's group before it looks up the name
  // it was given.
  if (m->proxy) lib_ncpy(before, m->proxy->group, PROXY_TEXT_SIZE - 1);
  char groups[PROXY_TEXT_SIZE], host[PROXY_TEXT_SIZE], user[PROXY_TEXT_SIZE], pass[PROXY_TEXT_SIZE];
  for (int i = 0; i < PROXY_LINES_MAX && !news_exiting() && !get_closing(m); i++) {
    if (!proxy_line(i, groups, host, user, pass)) break;
    // Quiet, since a dead upstream is simply passed over. Moving to a line with another host list
    // closes the previous connection inside proxy_connect.
    if (!host[0] || !proxy_connect(m, host, user, pass, 1)) continue;
    proxy_regroup(m);
    if (proxy_send_mid(m, line, status)) return 1;
  }
  // No upstream had the article. The last one tried is dropped and the session goes back to the
  // server of its earlier group, so that following commands by article number refer to the right
  // numbering.
  if (upstream_open(m)) {
    tcp_write(m->proxy->link, "QUIT\r\n", 6);
    tcp_close(m->proxy->link);
  }
  if (before[0] && !get_closing(m)) {
    proxy_select(m, "reconnect", before);
    // proxy_select has only stored the name; this sends the GROUP that makes it current on the
    // restored connection.
    proxy_regroup(m);
  }
  return 0;
}

int proxy_group_reply(mlink *m, const char *status) {
  // m->group must already be the local group for the name in the command, as proxy_forward
  // arranges before it sends GROUP. A group unknown here has no range to update.
  if (strncmp(status, "211", 3) != 0 || m->group < 0) return 0;
  char words[5][PROXY_TEXT_SIZE];
  const char *p = status;
  int n = 0;
  for (; n < 5; n++) {
    p += strspn(p, " ");
    size_t len = strcspn(p, " ");
    if (!len) break;
    if (len > PROXY_TEXT_SIZE - 1) len = PROXY_TEXT_SIZE - 1;
    memcpy(words[n], p, len);
    words[n][len] = 0;
    p += len;
  }
  if (n < 5) return 0;
  // For "211 1234 3000 4500 misc.test" the count is 1234 and the range 3000 to 4500. A reply with
  // fewer than five words changes nothing.
  int count = atoi(words[1]), low = atoi(words[2]), high = atoi(words[3]);
  group_set_range(m->group, low, high);
  group_set_count(m->group, count);
  imsg("proxy: group set range %s %d-%d\n", words[4], low, high);
  return 1;
}

namespace {

// Sends what the relay collected; false once the client has gone.
bool flush_out(mlink *m, std::string &out) {
  // Having nothing to send is success. The buffer is emptied even when the write fails, so the
  // same bytes are not sent twice.
  if (out.empty()) return true;
  int n = nntp_write(m, out.data(), (int)out.size());
  out.clear();
  return n > 0 && m->link && tcp_isopen(m->link);
}

// The XOVER part from upstream: lines one at a time, each also added to the local store.
// 1 at the final ".", 0 when the upstream broke off, -1 when the client went.
int relay_xover_lines(mlink *m, std::string &out, long long *total) {
  proxy_session *p = m->proxy;
  char line[PROXY_XOVER_LINE + 1];
  for (;;) {
    if (news_exiting()) return 0;
    if (!tcp_read_line(p->link, line, sizeof line)) return 0;
    if (strcmp(line, ".") == 0) return 1;
    size_t len = strlen(line);
    *total += (long long)len + 2;
    out.append(line, len).append("\r\n");
    proxy_xover_add(m, line);
    // Collecting lines saves small writes, and the threshold keeps the buffer near 32,000 bytes
    // plus one line however long the range is.
    if (out.size() > 32000 && !flush_out(m, out)) return -1;
  }
}

// A dot-terminated body piece by piece, as it came. 1 at its end, 0 when the upstream broke
// off, -1 when the client went. *tee_short is set when the tee file took less than a piece.
int relay_body(mlink *m, std::string &out, FILE *tee, long long *total, bool *tee_short, char *last) {
  proxy_session *p = m->proxy;
  for (int first = 1;; first = 0) {
    if (news_exiting()) return 0;
    int len = 0, end = 0, nul = 0;
    char *piece = tcp_read_dot_chunk(p->link, &len, &end, &nul, PROXY_CHUNK_WAIT_S, first);
    if (!piece) return 0;
    if (len > 0) {
      // A full disk or similar does not stop the relay: the client still gets the whole body, and
      // the flag lets proxy_forward report that the file is incomplete.
      if (tee && fwrite(piece, 1, (size_t)len, tee) != (size_t)len) *tee_short = true;
      *total += len;
      *last = piece[len - 1];
      // While out holds the status line, the first piece is joined to it. Once flushed, out is
      // empty and later pieces go straight from the channel's buffer. A piece that ends the body
      // stays in out, so that the caller can send it together with the final dot in one write.
      if (!out.empty()) {
        // The status line leaves with the first piece.
        out.append(piece, (size_t)len);
        if (!end && !flush_out(m, out)) return -1;
      } else if (!end) {
        if (nntp_write(m, piece, len) <= 0 || !m->link || !tcp_isopen(m->link)) return -1;
      } else {
        out.append(piece, (size_t)len);
      }
    }
    if (end) return 1;
  }
}

// An upstream that spoke before it was asked (an idle time-out notice) or closed has ended the
// connection: what it said would be read as this command's reply, and the command would fail.
// A new connection takes the session's group again.
void upstream_refresh(mlink *m) {
  proxy_session *p = m->proxy;
  // The wait is zero: at this point no command is outstanding, so any readable input or end of
  // connection means the channel can no longer pair replies with commands.
  if (!upstream_open(m) || !p->group[0] || !tcp_input_ready(p->link, 0)) return;
  imsg("proxy: upstream (%s) ended the connection, connecting again\n", p->host);
  tcp_close(p->link);
  char host[PROXY_TEXT_SIZE], user[PROXY_TEXT_SIZE], pass[PROXY_TEXT_SIZE];
  // Quiet, because the command being forwarded gets its own answer if the upstream is still closed
  // afterwards.
  if (proxy_find(m, p->group, host, user, pass) && proxy_connect(m, host, user, pass, 1)) proxy_regroup(m);
}

}  // namespace

int proxy_forward(mlink *m, const char *line, FILE *tee, long long *bytes) {
  if (text_is_blank(line)) return 1;
  lstat_mark mark;
  lstat_start(&mark, PROXY_SLOT_FORWARD);
  // Stops the timing slot through its destructor, so that each of the many early returns below is
  // covered.
  struct stop_timer {
    lstat_mark *mark;
    ~stop_timer() { lstat_stop(mark, PROXY_SLOT_FORWARD); }
  } timer{&mark};
  char word[PROXY_TEXT_SIZE];
  first_word(line, word);
  proxy_session *p = session_of(m);
  upstream_refresh(m);
  char cmd[NNTP_LINE_SIZE];
  // A writable copy: proxy_xover_local may rewrite it to ask only for the part of the range that
  // is not held locally.
  lib_ncpy(cmd, line, NNTP_LINE_MAX);
  p->xover_mode = 0;
  // The local part needs the group and the upstream for the rest.
  if (nini_int(m, NINI_G_PROXY_XOVER) && strcmp(word, "xover") == 0 && m->group >= 0 && upstream_open(m)) {
    if (proxy_xover_local(m, cmd)) {
      imsg("proxy: Finished xover response from cache\n");
      return 1;
    }
    imsg("proxy: now getting not from cache (%s)\n", cmd);
    p->xover_mode = 1;
  }
  if (strcmp(word, "group") == 0) {
    char arg[PROXY_TEXT_SIZE];
    proxy_argument(cmd, arg);
    if (arg[0]) {
      // Set before the command goes out because proxy_group_reply stores the upstream's count and
      // range in m->group. A name unknown here leaves it negative, and the command is still
      // forwarded unless g_proxy_nocreate is set.
      m->group = group_find(arg);
      imsg("proxy: Set current group to (%s) %d\n", arg, m->group);
      if (m->group < 0 && nini_int(m, NINI_G_PROXY_NOCREATE)) {
        nntp_printf(m, "550 g_proxy_nocreate and group doesn't exist locally %s\r\n", arg);
        return 0;
      }
    }
  }
  imsg("proxy: Send (%s)\n", cmd);
  bool article_word = strcmp(word, "article") == 0 || strcmp(word, "body") == 0;
  char status[PROXY_TEXT_SIZE] = "";
  time_t began = time(nullptr);
  // ARTICLE and BODY may go on without an open upstream, since a Message-ID can be looked up on
  // every g_proxy line. Other words need the connection of a selected group.
  if (!article_word || upstream_open(m)) {
    if (!upstream_open(m)) {
      nntp_printf(m, "550 PROXY failed as no group selected yet, command (%s) \r\n", cmd);
      emsg("550 PROXY failed as no group selected yet, command (%s) \n", cmd);
      p->xover_mode = 0;
      return 0;
    }
    if (!send_line(p->link, cmd)) {
      char et[TCP_TEXT_SIZE];
      nntp_printf(m, "550 PROXY all FAILED sending command %s\r\n", tcp_errstr(p->link, et));
      emsg("Proxy printf failed - closing link %s %s\n", cmd, p->host);
      fail_client(m);
      p->xover_mode = 0;
      return 0;
    }
    if (!tcp_read_line(p->link, status, sizeof status)) {
      emsg("Proxy reading response failed - closing link %s %s\n", cmd, p->host);
      nntp_printf(m, "550 PROXY FAILED reading response\r\n");
      fail_client(m);
      p->xover_mode = 0;
      return 0;
    }
    g_remote_bytes += (long long)strlen(status);
    imsg("proxy: Got  (%s)\n", status);
    // Only a Message-ID means the same on every server; an article number does not, hence the test
    // for '<'. When another upstream has it, its status replaces the 430 and the channel now
    // stands before that body. Otherwise the first upstream's 430 is relayed.
    if (article_word && code_of(status) == 430 && strchr(cmd, '<')) {
      char found[PROXY_TEXT_SIZE];
      if (proxy_try_all(m, cmd, found)) lib_ncpy(status, found, PROXY_TEXT_SIZE - 1);
      if (get_closing(m)) return 0;
    }
  } else {
    char found[PROXY_TEXT_SIZE] = "";
    if (strchr(cmd, '<') && proxy_try_all(m, cmd, found)) {
      lib_ncpy(status, found, PROXY_TEXT_SIZE - 1);
    } else {
      // proxy_send_mid has already answered with a 550 and marked the session as failed, so no 430
      // may follow.
      if (get_closing(m)) return 0;
      // No upstream has it: the reply a reader gets for an unknown article.
      char arg[PROXY_TEXT_SIZE];
      proxy_argument(cmd, arg);
      nntp_printf(m, "430 no such article found %.200s\r\n", arg);
      return 1;
    }
  }
  if (strcmp(word, "group") == 0) proxy_group_reply(m, status);
  int code = code_of(status);
  // Both the word and the code are consulted: 220 to ARTICLE carries a body, 430 to ARTICLE does
  // not, and 211 carries one for LISTGROUP but not for GROUP.
  bool body = (is_multi(word) || code_has_body(code)) && code < 300;
  std::string out;
  // In this mode the upstream's lines continue a reply that the local part began, so its status
  // line must not appear among them.
  if (!p->xover_mode) out.append(status).append("\r\n");
  long long total = 0;
  int relayed = 1;
  if (body) {
    lstat_mark relay_mark;
    lstat_start(&relay_mark, PROXY_SLOT_RELAY);
    imsg("proxy: Expecting multi line response\n");
    if (nini_int(m, NINI_G_LIMIT_NOHEAD) &&
        (strcmp(word, "xover") == 0 || strcmp(word, "head") == 0 || strcmp(word, "list") == 0))
      m->uncounted = 1;
    bool tee_short = false;
    // Starts as a newline so that an empty body, or an XOVER relayed by lines, gets no extra line
    // end before the final dot.
    char last = '\n';
    if (p->xover_mode) relayed = relay_xover_lines(m, out, &total);
    else relayed = relay_body(m, out, tee, &total, &tee_short, &last);
    if (relayed == 1) {
      // The terminating dot must stand on a line of its own even if the last piece did not finish
      // its line.
      if (last != '\n') out.append("\r\n");
      out.append(".\r\n");
      if (!flush_out(m, out)) relayed = -1;
    }
    // 2 means that the client has everything but the tee file does not; the function then returns
    // 0 and still stores the size.
    if (relayed == 1 && tee_short) relayed = 2;
    lstat_stop(&relay_mark, PROXY_SLOT_RELAY);
  } else {
    if (p->xover_mode) out.append(".\r\n");  // the upstream refused the rest: the local part stands
    imsg("proxy: Single line response so finished.\n");
    flush_out(m, out);
  }
  p->xover_mode = 0;
  g_remote_bytes += total;
  // The flag is meant for this reply alone and must not carry over to the session's next command.
  m->uncounted = 0;
  if (relayed == -1) {
    // The client went: its upstream reply may be half read, so the connection goes too.
    tcp_close(p->link);
    lib_ncpy(p->host, "None none", PROXY_TEXT_SIZE - 1);
    return 0;
  }
  if (relayed == 0) {
    // A body cut short must not end in "." (it would look whole to the reader).
    emsg("Proxy reading item failed - closing link %s, %d seconds\n", p->host, (int)(time(nullptr) - began));
    flush_out(m, out);
    tcp_close(p->link);
    fail_client(m);
    return 0;
  }
  // Set only when the reply was relayed to its end; failures leave the caller's value alone. The
  // status line and the final dot are not included, so a single-line reply gives 0.
  if (bytes) *bytes = total;
  return relayed == 1 ? 1 : 0;
}

// ---- XOSEARCH ----

int proxy_search_one(mlink *m, const char *line, int relay) {
  proxy_session *p = m->proxy;
  if (!send_line(p->link, line)) {
    char et[TCP_TEXT_SIZE];
    tcp_errstr(p->link, et);
    nntp_printf(m, "550 PROXY FAILED search command %s\r\n", et);
    emsg("Proxy printf failed - closing link %s %s %s\n", line, p->host, et);
    fail_client(m);
    return 0;
  }
  char text[PROXY_SEARCH_LINE + 1];
  bool ok = tcp_read_line(p->link, text, sizeof text);
  std::string out;
  if (ok && relay) out.append(text).append("\r\n");
  // A refusal is one line long; waiting for a dot after it would stall until the time-out.
  if (ok && code_of(text) >= 300) {
    flush_out(m, out);
    return 0;
  }
  int best = 0;
  while (ok && !news_exiting()) {
    ok = tcp_read_line(p->link, text, sizeof text);
    if (!ok) break;
    if (strcmp(text, ".") == 0) break;
    const char *s = strstr(text, "fts_score: ");
    if (s) {
      // The offset 11 is the length of "fts_score: ", so "fts_score: 87" gives 87. Lines without
      // the mark leave the best score as it is, and a reply without scores returns 0.
      int score = atoi(s + 11);
      if (score > best) best = score;
    }
    if (relay) {
      out.append(text).append("\r\n");
      if (out.size() > 32000 && !flush_out(m, out)) return 0;
    }
  }
  if (!ok) {
    emsg("Proxy reading response failed - closing link %s %s\n", line, p->host);
    out.clear();
    nntp_printf(m, "550 PROXY FAILED reading response\r\n");
    fail_client(m);
    return 0;
  }
  if (relay) {
    out.append(".\r\n");
    flush_out(m, out);
  }
  return best;
}

// Works in two rounds: each upstream is first asked without relaying anything, then the best one
// is asked again and its answer passed on. The search therefore runs twice on that server.
int proxy_search(mlink *m, const char *line, const char *) {
  char groups[PROXY_TEXT_SIZE], host[PROXY_TEXT_SIZE], user[PROXY_TEXT_SIZE], pass[PROXY_TEXT_SIZE];
  int best = 0, best_score = 0, lines = 0;
  for (int i = 0; i < PROXY_LINES_MAX && !news_exiting(); i++) {
    if (!proxy_line(i, groups, host, user, pass)) break;
    lines++;
    if (!host[0] || !proxy_connect(m, host, user, pass, 1)) continue;
    int score = proxy_search_one(m, line, 0);
    if (get_closing(m)) return 0;
    // Strictly greater, so the earlier line wins a tie: scores of 12, 40 and 40 choose index 1. If
    // nobody reports a score, best stays 0 and the first line's answer is relayed.
    if (score > best_score) {
      best = i;
      best_score = score;
    }
  }
  if (lines == 0) {
    // Without an upstream to ask, the local index answers.
    char arg[PROXY_TEXT_SIZE];
    proxy_argument(line, arg);
    return nntp_cmd_xosearch(m, arg, line);
  }
  // Not quiet this time: this upstream's answer is the command's reply, so a failed connection has
  // to be reported to the client.
  if (!proxy_line(best, groups, host, user, pass) || !proxy_connect(m, host, user, pass, 0)) return 0;
  proxy_regroup(m);
  proxy_search_one(m, line, 1);
  return 1;
}

// ---- Statistics ----

void proxy_count_xover(int lines, int bytes) {
  g_xover_lines += lines;
  g_cached_bytes += bytes;
}

// A positive hit counts as a hit and 0 as a miss; a negative one adds only the bytes.
void proxy_count_cache(int hit, long long bytes) {
  if (hit > 0) g_hits++;
  else if (hit == 0) g_misses++;
  g_cached_bytes += bytes;
}

void proxy_count_remote(long long bytes) { g_remote_bytes += bytes; }

void pull_body_count(int live) {
  if (live) g_body_live++;
  else g_body_store++;
}

char *proxy_stats(char *buf) {
  double cached = (double)g_cached_bytes.load(), remote = (double)g_remote_bytes.load();
  // The share is by bytes, not by requests: 300 cached and 100 remote give 75. The test avoids
  // dividing by zero before anything has been served.
  double pct = cached + remote > 0 ? cached * 100.0 / (cached + remote) : 0;
  lib_snprintf(buf, PROXY_STATS_SIZE, "Proxy Xover=%d Body=%d/%d Cached=%d Remote=%d  %g%%", (int)g_xover_lines.load(),
               (int)g_hits.load(), (int)g_misses.load(), (int)cached, (int)remote, pct);
  return buf;
}

char *pull_body_stats(char *buf) {
  double store = (double)g_body_store.load(), live = (double)g_body_live.load();
  // By number of bodies, unlike proxy_stats: 3 from the store and 1 live give 75.
  double pct = store + live > 0 ? store * 100.0 / (store + live) : 0;
  lib_snprintf(buf, PROXY_STATS_SIZE, "Pull Body fetching Cached=%d Remote=%d  %g%% cache hits", (int)store, (int)live,
               pct);
  return buf;
}
