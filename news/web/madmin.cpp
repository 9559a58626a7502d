// The web connection thread and the request router of the admin and reader listeners.
#include "news/web/madmin.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <strings.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "runtime/emsg.h"
#include "runtime/emsg_channel.h"
#include "runtime/mutex.h"
#include "common/webio.h"
#include "news/news.h"
#include "news/link/mlink.h"
#include "news/settings/nini.h"
#include "news/settings/setdomain.h"
#include "news/web/hallast.h"
#include "news/web/java.h"
#include "news/web/lumbrin.h"
#include "news/web/nadmin.h"
#include "news/web/nadmin_cgi.h"
#include "news/web/nadmin_gate.h"
#include "news/web/nadmin_status.h"
#include "news/web/perflog.h"
#include "runtime/lib_clock.h"
#include "runtime/lib_date.h"
#include "runtime/lib_match.h"
#include "runtime/lib_pair.h"
#include "runtime/lib_text.h"
#include "runtime/limit.h"
#include "runtime/pwhash.h"
#include "runtime/tcplib.h"
#include "runtime/vini.h"

namespace {

using sv = std::string_view;

// Serves one web connection on its own thread, from the TLS start to the final drain. madmin fills
// the link's input buffer, zmgr_process cuts whole requests out of it, and zmgr_request parses
// each one and chooses a road from its path: script, index, reader, fixed reply, static file or
// admin page. An admin page begins only after the guess count, the client address and the verdict
// have been checked, in that order. These functions share the link: a closing flag set deep inside
// a page is what ends the read loop.
bool starts(const char *text, const char *prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

// The list hooks every page of a connection may name.
const struct {
  const char *name;
  web_callback_fn fn;
} k_hooks[] = {
    {"do_status", nadmin_status_hook},
    {"do_status_feedsin", nadmin_feedsin_hook},
    {"do_status_feedsout", nadmin_feedsout_hook},
    {"do_groups", nadmin_groups_hook},
    {"do_body", nadmin_body_hook},
    {"do_lumbrin_item", lumbrin_item_hook},
    {"do_pull", nadmin_pull_hook},
    {"do_tarnil", nadmin_tarnil_hook},
    {"do_log", nadmin_log_hook},
    {"do_pull_log", nadmin_pull_log_hook},
    {"do_edit_file", nadmin_edit_file_show},
    {"do_show_graphpage", perflog_graphpage_hook},
};

// A fixed reply: the head and the body in one write.
int fixed_reply(mlink *m, const char *type, const std::string &body, const char *status = "200") {
  char date[LIB_DATE_SIZE];
  // No Content-length is sent, so the client takes the body to run until the connection closes.
  std::string all = std::string("HTTP/1.0 ") + status + "\r\nServer: Melvane\r\nMIME-version: 1.0\r\nContent-type: ";
  all.append(type).append("\r\nDate: ").append(lib_date_http_now(date)).append("\r\n\r\n").append(body);
  return web_write(mlink_web(m), all.data(), (int)all.size()) == (int)all.size() ? 1 : 0;
}

// The "pass" form value against g_quota_password, in a time that does not tell how much of it
// matched; an empty one never matches.
bool quota_pass_ok(mlink *m) {
  const char *given = web_form_get(mlink_web(m), "pass");
  char wanted[NINI_TEXT_SIZE];
  nini_str_copy(nullptr, NINI_G_QUOTA_PASSWORD, wanted, (int)sizeof wanted);
  return given[0] && wanted[0] && pwhash_same(given, wanted);
}

const char *const k_quota_refusal = "Sorry pass=string must be supplied and match G_QUOTA_PASSWORD setting\r\n";

int usage_text(mlink *m) {
  double month = 0;
  const char *user = web_form_get(mlink_web(m), "user");
  char text[40];
  // The total is divided by 1000 and cut, not rounded: 2999 is answered as 2. When
  // limit_get_totals returns 0 the answer is 0, so the client gets a number either way.
  if (limit_get_totals(user, &month)) lib_snprintf(text, (int)sizeof text, "%d\r\n", (int)(month / 1000));
  else lib_ncpy(text, "0\r\n", (int)sizeof text - 1);
  return fixed_reply(m, "text/plain", text);
}

const char *header(mlink *m, const char *name) { return pair_get_nocase(mlink_web(m)->headers, name); }

// The bytes a closing client may still send are read and logged, so that the close does not
// turn into a reset that could cut the answer short; the client has seen the end already.
void drain(mlink *m) {
  tcp_channel *ch = m->link;
  // Only the sending side is shut, so the client's last bytes can still be read. Under TLS the
  // bare socket is left alone, as shutting it would rule out any later TLS closing message.
  if (!m->ssl && ch->sock >= 0) shutdown(ch->sock, SHUT_WR);
  char buf[1000];
  for (int i = 0; i < MADMIN_DRAIN_READS; i++) {
    int n = tcp_read_timed(ch, buf, (int)sizeof buf - 1, MADMIN_DRAIN_MS);
    // A result of -2 uses up one of the tries without ending the loop; the fixed number of tries
    // keeps a client that goes on sending from holding the thread.
    if (n == -2) continue;
    if (n <= 0) break;
    buf[n] = 0;
    web_log("EXTRA BYTES %d (%.100s)\n", n, buf);
  }
}

bool noauth_quiet(web_context *w) { return lib_str_true(web_form_get(w, "noauth")) ? true : false; }

// The admin pages of step 8: an authorised GET or POST runs the handler the table chooses.
void admin_pages(mlink *m) {
  web_context *w = mlink_web(m);
  dmsg("cgi (%.200s)\n", w->path);
  if (!w->authorised) {
    web_auth_page(w, "zarvonews", noauth_quiet(w));
    return;
  }
  if (w->is_get) {
    dmsg("Web GET operation (%.100s)\n", w->path);
    if (starts(w->path, "/perflog/")) {
      const char *rest = w->path + strlen("/perflog/");
      // Only a picture is drawn; anything else gets no answer at all.
      if (!strstr(w->path, ".png")) return;
      char file[WEB_FILE_PATH];
      lib_snprintf(file, (int)sizeof file, "perflog/imgcache/%.900s", rest);
      // The graph is drawn into perflog/imgcache first, because web_show_file below sends it from
      // that folder.
      if (!perflog_graph(file)) return;
      char status[MLINK_TEXT];
      lib_snprintf(status, (int)sizeof status, "show file %.49s", w->path);
      mlink_set_status(m, status);
      web_show_file(w, rest, "perflog/imgcache");
      return;
    }
  }
  nadmin_handler handler = nadmin_command(m);
  // The HTML head must go out before the handler writes its page. A null handler gets it too,
  // since the global page follows; nadmin_noop does not.
  if (!w->header_sent && handler != nadmin_noop) web_http_header_html(w);
  if (handler) handler(m);
  else nadmin_global_page(m);
  if (!w->is_get) dmsg("WEB Post operation\n");
}

// Step 7: 1 when the client may reach the admin pages.
bool admin_ip_ok(mlink *m) {
  char list[NINI_TEXT_SIZE];
  nini_str_copy(nullptr, NINI_G_ADMIN_IP, list, (int)sizeof list);
  if (nadmin_ip_allowed(list, m->who.peer_addr)) return true;
  imsg("Not admin ip (%s) (%s)\n", list, m->who.peer_addr);
  // The refusal page is sent here, so a caller that gets false has nothing more to answer and just
  // returns.
  nadmin_not_admin_ip_page(m);
  set_closing(m, 1);
  return false;
}

// 1 when the admin request would change something: the module pages' row when one matches, else
// the command table's.
int request_acts(web_context *w) {
  // A negative result means that no module row matched. Zero is a real answer, "changes nothing",
  // and must not fall through to the command table.
  int module = hallast_command_acts(w);
  return module >= 0 ? module : nadmin_command_acts(w);
}

void application(mlink *m, const char *head, int *offset, int *following, int road) {
  web_context *w = mlink_web(m);
  // The body reader gets offset and following as pointers, because zmgr_process uses them
  // afterwards to find where the next request begins in the buffer.
  web_read_body(w, head, offset, following, -1);
  const char *path = w->path;
  int guesses = web_auth_guess_count(m->who.peer_name);
  // This stands before the switch, so it also covers the reader, RSS, usage and reset roads.
  // Exactly MADMIN_GUESS_LIMIT guesses still pass; one more is blocked.
  if (guesses > MADMIN_GUESS_LIMIT) {
    imsg("Blocking guessing user %d guesses\n", guesses);
    nadmin_guesses_page(m);
    set_closing(m, 1);
    return;
  }
  switch (road) {
    case MADMIN_ROAD_READER: lumbrin_request(m); return;
    case MADMIN_ROAD_RSS:
      // Must run before the test below, which reads the basic_user mark it sets.
      nadmin_basic_decode(m);
      if (!nini_int(nullptr, NINI_G_RSS_AUTH) || w->basic_user) lumbrin_request(m);
      else web_auth_page(w, "zarvonews", noauth_quiet(w));
      return;
    case MADMIN_ROAD_USAGE: nadmin_usage_reply(m); return;
    case MADMIN_ROAD_RESET: nadmin_reset_reply(m); return;
    default: break;
  }
  web_authorised(w);
  if (road == MADMIN_ROAD_WEB_FILE) {
    // The prefix is cut off because nadmin_static_file wants a path relative to its root and
    // refuses one with a leading '/'.
    nadmin_static_file(m, path + strlen("/web/"), "web");
    return;
  }
  if (road == MADMIN_ROAD_HELP) {
    web_show_file(w, path + strlen("/help/"), "help");
    return;
  }
  if (java_request(m)) return;
  if (!admin_ip_ok(m)) return;
  // One verdict before any page begins; the hooks and handlers ask again where they read or act.
  int acts = request_acts(w);
  // The same acts value goes to the verdict and to the refusal, so both speak about the same kind
  // of request.
  int verdict = nadmin_verdict(m, acts);
  if (verdict != NADMIN_ALLOWED) {
    nadmin_refuse(m, verdict, acts);
    return;
  }
  // No other site's page may hold the admin pages in a frame and have the administrator click there.
  web_header_add(w, "X-Frame-Options", "SAMEORIGIN");
  // Browsers that do not know frame-ancestors still follow X-Frame-Options. Both must be added
  // before the calls below, which may send the head.
  web_header_add(w, "Content-Security-Policy", "frame-ancestors 'self'");
  // A GET names its command in the "cmd" value, a POST is judged by its form. A true result means
  // a module page has taken the request, so the admin pages must not answer as well.
  if (w->is_get ? hallast_command_named(m, web_form_get(w, "cmd")) : hallast_command_form(m)) return;
  admin_pages(m);
}

}  // namespace

// ---- Thread ----

namespace {

// The answer to a head that is not served (malformed, or too long to hold); the connection ends
// after it, as what follows cannot be framed.
void head_refused(mlink *m, const char *status, const char *why) {
  char shown[400];
  // Encoded so that markup characters in the reason are shown as text.
  web_html_encode(shown, why, (int)sizeof shown, 0);
  fixed_reply(m, "text/html", std::string("<html><body><h3>") + status + ": " + shown + "</h3></body></html>\r\n", status);
  set_closing(m, 1);
}

// True when the input holds no whole head and cannot take more: the buffer is at its largest.
bool head_too_long(mlink_input *in) {
  // The 1 taken off is the place of the zero that zmgr_process writes at buf[fill]; fewer than ten
  // free bytes count as full. A full buffer that holds a complete head is still served.
  return in->cap >= MLINK_INPUT_MAX && in->cap - in->fill - 1 < 10 && !memmem(in->buf, (size_t)in->fill, "\r\n\r\n", 4);
}

}  // namespace

// Hands the link over for good: madmin frees it before returning.
void madmin_proc(void *arg) { madmin((mlink *)arg); }

int madmin(mlink *m) {
  {
    // Runs only once the starter has registered this thread.
    mutex_guard starter(MUTEX_CLASS);
  }
  if (!m) return 0;
  web_context *w = mlink_web(m);
  w->callback_arg = m;
  tcp_channel *ch = m->link;
  if (!ch) {
    web_log("Thread passed null, thats odd\n");
    mlink_free(&m);
    return 0;
  }
  m->type = LINK_WEB;
  for (const auto &h : k_hooks) web_list_callback_add(w, h.name, h.fn);
  mlink_start(m);
  char addr[TCP_TEXT_SIZE] = "";
  tcp_getip(ch, addr);
  lib_ncpy(m->who.peer_addr, addr, (int)sizeof m->who.peer_addr - 1);
  {
    mutex_guard lock(MUTEX_LINK);
    // The name starts out as the address text, and application looks up the password guesses under
    // it.
    lib_ncpy(m->who.peer_name, addr, MLINK_SHORT - 1);
  }
  tcp_nodelay(ch, 1);
  char local[TCP_TEXT_SIZE] = "";
  tcp_getmyip(ch, local);
  lib_ncpy(m->who.local_addr, local, (int)sizeof m->who.local_addr - 1);
  web_log("Starting web thread (%.100s)\n", addr);
  // Chooses the domain by the address the client connected to; this comes before the TLS start,
  // which needs the domain's name.
  setdomain(&m->acc, m->who.local_addr, 1);
  bool ok = true;
  if (ch->secure) {
    tcp_set_blocking(ch, 0);
    const char *domain = nini_param(m, NINI_VDOMAIN, "name");
    imsg("Setting ssl domain to (%s)\n", domain);
    char reason[TCP_TEXT_SIZE] = "";
    if (tcp_ssl_start(ch, 1, domain, nullptr, reason)) {
      m->ssl = 1;
    } else {
      imsg("madmin: ssl failed %s (from IP %s)\n", reason, addr);
      // A failed TLS start skips the read loop and the drain but still reaches the release of the
      // link below.
      ok = false;
    }
  }
  if (ok) {
    char entry[MADMIN_PORT_TEXT], url[MADMIN_PORT_TEXT + 300];
    // A bare port is joined to this server's host name; an entry such as "host:9080" brings its
    // own host and is used as it stands.
    if (madmin_port_first(nullptr, entry, NINI_G_LUMBRIN_PORT, 9080))
      lib_snprintf(url, (int)sizeof url, "http://%.200s:%.100s", nini_host_name(), entry);
    else
      lib_snprintf(url, (int)sizeof url, "http://%.900s", entry);
    web_var_set(w, "lumbrin_port_url", url);
    m->web_timeout = MADMIN_FIRST_WAIT_S;
    web_log("Starting web thread (%.100s) - read loop\n", addr);
    int reads = 0;
    // One deadline for the whole head of each request, from when the wait for it began: a byte
    // now and then does not keep a connection, and its thread, for ever.
    long long waiting_since = lib_ms_clock();
    for (;;) {
      mlink_input *in = &w->input;
      if (head_too_long(in)) {
        imsg("madmin: request head longer than %d bytes from (%s)\n", MLINK_INPUT_MAX, addr);
        head_refused(m, "431 Request Header Fields Too Large", "the request head is too long");
        break;
      }
      // Waiting for a first byte may last web_timeout, a begun head MADMIN_HEAD_S; the next line
      // caps both at MADMIN_HEAD_S. The time runs from waiting_since, not from the last byte: were
      // the limit 30 s, a wait begun at 10000 ms would end at 40000 ms however many bytes trickled
      // in.
      long long due = waiting_since + (in->fill > 0 ? MADMIN_HEAD_S : m->web_timeout) * 1000LL;
      due = std::min(due, waiting_since + MADMIN_HEAD_S * 1000LL);
      long long left = due - lib_ms_clock();
      if (left <= 0 || !mlink_readmore(m, (int)left)) {
        // Only a head that was begun is worth a log line; an idle link that runs out of time
        // closes quietly.
        if (in->fill > 0 && lib_ms_clock() >= due)
          imsg("madmin: request head not complete within %d s, closing (%s)\n", MADMIN_HEAD_S, addr);
        set_closing(m, 1);
        break;
      }
      reads++;
      // Remembered to tell whether the pass below served a request.
      int served = m->web_requests;
      zmgr_process(m);
      if (get_closing(m)) break;
      // Restarting the clock after a pass that served nothing would give an unfinished head a new
      // deadline with every read.
      if (m->web_requests != served) waiting_since = lib_ms_clock();
    }
    web_log("ndone %d\n", reads);
    // Must come before mlink_free, as it still reads from the link's channel.
    drain(m);
  }
  // The settings hold lives inside the link, so it is released before the link is freed.
  nini_link_release(&m->acc);
  mlink_free(&m);
  dmsg("Closing web connection\n");
  return 1;
}

// Answers each whole request in the buffer in turn, so a client may send several without waiting.
// The result is 1 in every case; the caller learns from the closing flag whether to stop.
int zmgr_process(mlink *m) {
  mlink_set_status(m, "WebManager");
  mlink_input *in = &mlink_web(m)->input;
  for (;;) {
    in->buf[in->fill] = 0;
    char *start = in->buf + in->pos;
    // A NUL does not end the search: the parser refuses the head that holds it.
    char *blank = (char *)memmem(start, (size_t)(in->fill - in->pos), "\r\n\r\n", 4);
    if (!blank) {
      dmsg("Waiting for end of request\n");
      return 1;
    }
    // The 4 is the blank line's own bytes. With 120 bytes held from position 0 and the blank line
    // at 76, offset is 80 and following is 40.
    int offset = (int)(blank - start) + 4;
    int following = in->fill - in->pos - offset;
    zmgr_request(m, start, &offset, &following);
    web_context_reset(mlink_web(m));
    // Uses the two counts as the request left them, so a body already read is not taken for the
    // next head. Source and target can overlap, hence memmove.
    memmove(in->buf, start + offset, (size_t)following);
    in->fill = following;
    in->pos = 0;
    in->buf[in->fill] = 0;
    if (following <= 0 || get_closing(m)) return 1;
  }
}

int zmgr_request(mlink *m, const char *head, int *offset, int *following) {
  web_context *w = mlink_web(m);
  m->link->write_timeout_ms = MADMIN_WRITE_MS;
  m->web_requests++;
  web_log("decode header\n");
  // Two of the four closing bytes stay in, so the last header line keeps its line end: with offset
  // 80 the parser gets 78 bytes.
  int head_len = *offset - 2;
  int road = MADMIN_ROAD_FILE;
  if (!web_request_parse(w, head, head_len)) {
    // A reason in bad_head gives a 400 reply and closes the link; any other parse failure gets the
    // general reply.
    if (w->bad_head) head_refused(m, "400 Bad Request", w->bad_head);
    else web_send_busy(w, "headers incorrect or bad method");
  } else if ((road = madmin_road(w->path, w->is_get, m->who.web_reader)) == MADMIN_ROAD_SCRIPTS) {
    web_show_exe(m, w->path + strlen("/scripts/"), "scripts", head, offset, following);
  } else {
    web_var_set(w, "cgi", "/cgi/admin.cgi");
    web_var_set(w, "domainid", web_form_get(w, "domainid"));
    web_var_set(w, "classid", web_form_get(w, "classid"));
    web_var_set(w, "isnotmonitor", "true");
    if (road == MADMIN_ROAD_INDEX) {
      imsg("showing index cgi is set\n");
      nadmin_show_page(m, "index.htm", nullptr);
    } else if (road != MADMIN_ROAD_FILE) {
      application(m, head, offset, following, road);
    } else if (!nadmin_static_file(m, w->path + 1, "www")) {
      // A refused path gets no answer at all.
      set_closing(m, 1);
    }
  }
  web_vars_clear(w);
  // The link stays open only when the client asked for it, the request was a GET, the reply
  // granted it and nothing has set the closing flag. If one of these is missing, the else branch
  // makes the read loop stop.
  if (w->keep_alive_asked && w->is_get && w->keep_alive_sent && !get_closing(m)) {
    dmsg("nadmin: leave link open\n");
    m->web_timeout = MADMIN_NEXT_WAIT_S;
  } else {
    set_closing(m, 1);
  }
  return 1;
}

// The order of the tests matters. "/cgi/usage" and "/cgi/reset" must be tried before the general
// "/cgi/", or they would land among the admin pages. "/web/" and "/help/" are file roads for a GET
// only; a POST to them falls through to the admin road. A path that matches nothing is looked up
// as a file.
int madmin_road(const char *path, int is_get, int reader) {
  if (!path) return MADMIN_ROAD_FILE;
  if (starts(path, "/scripts/")) return MADMIN_ROAD_SCRIPTS;
  if (starts(path, "/index") || strcmp(path, "/") == 0) return reader ? MADMIN_ROAD_READER : MADMIN_ROAD_INDEX;
  if (starts(path, "/lumbrin")) return MADMIN_ROAD_READER;
  if (starts(path, "/rss/")) return MADMIN_ROAD_RSS;
  if (starts(path, "/cgi/usage")) return MADMIN_ROAD_USAGE;
  if (starts(path, "/cgi/reset")) return MADMIN_ROAD_RESET;
  if (is_get && starts(path, "/web/")) return MADMIN_ROAD_WEB_FILE;
  if (is_get && starts(path, "/help/")) return MADMIN_ROAD_HELP;
  for (const char *p : {"/web/", "/perflog", "/help/", "/cgi/", "/java"})
    if (starts(path, p)) return MADMIN_ROAD_ADMIN;
  return MADMIN_ROAD_FILE;
}

// Takes the first entry of a list split by commas, blanks or tabs. ", 8080, host:81" gives "8080"
// and 1; "host:81, 8080" gives "host:81" and 0, as the colon shows that a host is included. A
// blank setting gives deflt and 1.
int madmin_port_first(vini_handle *view, char *out, int row, int deflt) {
  char text[NINI_TEXT_SIZE];
  lib_ncpy(text, nini_view_str(view, row), (int)sizeof text - 1);
  sv all(text);
  size_t from = all.find_first_not_of(", \t");
  if (from == sv::npos) {
    lib_snprintf(out, MADMIN_PORT_TEXT, "%d", deflt);
    return 1;
  }
  sv entry = all.substr(from);
  // With no separator left, find_first_of returns npos and the whole rest is kept.
  entry = entry.substr(0, entry.find_first_of(", \t"));
  std::string copy(entry.substr(0, MADMIN_PORT_TEXT - 1));
  lib_ncpy(out, copy.c_str(), MADMIN_PORT_TEXT - 1);
  return copy.find(':') == std::string::npos ? 1 : 0;
}

int nadmin_flag_get(void) { return 0; }

// ---- Static files ----

int nadmin_static_marks(const char *path, const char *ref) {
  sv p(path ? path : "");
  size_t slash = p.rfind('/');
  // The marks are looked for in the folder part, not in the file name: "a/-tpl-x/p.htm" gets the
  // scripts, pages and admin marks, while a bare "-tpl-p.htm" gets none.
  sv dir = slash == sv::npos ? sv() : p.substr(0, slash), file = slash == sv::npos ? p : p.substr(slash + 1);
  int marks = 0;
  if (ref && ref[0] && dir.find(ref) != sv::npos) marks |= NADMIN_STATIC_PERMANENT | NADMIN_STATIC_SCRIPTS;
  if (dir.find("-cached-") != sv::npos) marks |= NADMIN_STATIC_PERMANENT;
  if (dir.find("-tpl-") != sv::npos) marks |= NADMIN_STATIC_SCRIPTS | NADMIN_STATIC_PAGES;
  size_t dot = file.rfind('.');
  sv ext = dot == sv::npos ? sv() : file.substr(dot);
  if ((marks & NADMIN_STATIC_PAGES) && (ext == ".htm" || ext == ".html")) marks |= NADMIN_STATIC_ADMIN;
  return marks;
}

// Returns 0 with nothing sent when the path is refused, which makes zmgr_request close the link.
// The other ways out return 1, so the caller must not send an answer of its own.
int nadmin_static_file(mlink *m, const char *path, const char *root) {
  if (!path || web_path_has_dotdot(path) || path[0] == '/' || path[0] == '\\') return 0;
  web_context *w = mlink_web(m);
  bool admin_folder = strcmp(root, "web") == 0;
  // The admin's folder holds its templates: the reader's listener serves none of it.
  if (admin_folder && m->who.web_reader) {
    web_send_missing(w, path);
    return 1;
  }
  int marks = nadmin_static_marks(path, nadmin_ref_text());
  // A page expanded here is an admin template: only for the administrator the admin pages serve.
  if (admin_folder && (marks & NADMIN_STATIC_ADMIN) && (!admin_ip_ok(m) || !nadmin_may_read(m))) return 1;
  sv p(path);
  size_t slash = p.rfind('/');
  std::string dir(slash == sv::npos ? sv() : p.substr(0, slash));
  std::string file(slash == sv::npos ? p : p.substr(slash + 1));
  size_t cached = dir.find("-cached-");
  if (cached != std::string::npos) {
    size_t end = dir.find('/', cached);
    // Takes the marker folder out of the path: "img/-cached-7/a" becomes "img/a". When it is the
    // last folder no '/' follows and it stays; the search below then drops it on its way up.
    if (end != std::string::npos) dir.erase(cached, end - cached + 1);
  }
  char tried[WEB_FILE_PATH];
  // Tries the named folder, then each parent up to the root: "a/b/x.css" under "web" is looked for
  // as web/a/b/x.css, web/a/x.css and web/x.css. When none is a regular file, the last path tried
  // still goes to web_send_file.
  for (;;) {
    if (dir.empty()) lib_snprintf(tried, (int)sizeof tried, "%.200s/%.200s", root, file.c_str());
    else lib_snprintf(tried, (int)sizeof tried, "%.200s/%.200s/%.200s", root, dir.c_str(), file.c_str());
    struct stat st;
    if (stat(tried, &st) == 0 && S_ISREG(st.st_mode)) break;
    if (dir.empty()) break;
    size_t up = dir.rfind('/');
    // Without a '/' left the erase starts at 0 and empties dir, so the next pass tries the root
    // itself and is the last.
    dir.erase(up == std::string::npos ? 0 : up);
  }
  web_send_file(w, tried, nullptr, 0, 0, (marks & NADMIN_STATIC_PERMANENT) ? 1 : 0,
                (marks & NADMIN_STATIC_SCRIPTS) ? 1 : 0, (marks & NADMIN_STATIC_PAGES) ? 1 : 0);
  return 1;
}

// ---- Fixed replies ----

int nadmin_not_admin_ip_page(mlink *m) {
  // Six bytes for each input byte leave room for an entity as long as &quot;.
  char shown[MLINK_TEXT * 6];
  web_html_encode(shown, m->who.peer_addr, (int)sizeof shown, 0);
  std::string body = "<html><body><h3>\r\n";
  body += std::string("Sorry you are not connecting from a valid ip address (") + shown + ") <br>\n";
  body += "<br>\nConnect from the right IP, or change g_admin_ip in zarvonews.ini and restart Zarvonews (net stop "
          "zarvonews, net start zarvonews)\n</h3></body></html>\r\n";
  return fixed_reply(m, "text/html", body);
}

int nadmin_guesses_page(mlink *m) {
  char shown[MLINK_TEXT * 6];
  web_html_encode(shown, m->who.peer_name, (int)sizeof shown, 0);
  // Sized from shown, with 200 bytes more for the sentence around it and the count.
  char line[sizeof shown + 200];
  lib_snprintf(line, (int)sizeof line,
               "Sorry you (%s) have had %d guesses, restart mail server before trying again<br>\n", shown,
               web_auth_guess_count(m->who.peer_name));
  std::string body = "<html><body><h3>\r\n";
  body += line;
  body += "<br>\nUse zarvonews -password to reset the password\n</h3></body></html>\r\n";
  return fixed_reply(m, "text/html", body);
}

int nadmin_usage_reply(mlink *m) {
  if (!quota_pass_ok(m)) return fixed_reply(m, "text/plain", k_quota_refusal);
  return usage_text(m);
}

int nadmin_reset_reply(mlink *m) {
  if (!quota_pass_ok(m)) return fixed_reply(m, "text/plain", k_quota_refusal);
  // The reset comes first because usage_text reads the total afresh, so the reply shows the state
  // after it.
  limit_reset_user(web_form_get(mlink_web(m), "user"));
  return usage_text(m);
}

int nadmin_basic_decode(mlink *m) {
  web_context *w = mlink_web(m);
  const char *value = header(m, "Authorization");
  if (!value[0]) return 0;
  // basic_user is set only after this succeeds, and it says no more than that a name and password
  // were decoded into w.
  if (!web_auth_decode_basic(w, value, w->user, w->password, WEB_TEXT)) return 0;
  w->basic_user = 1;
  return 1;
}

// ---- Requests from other sites ----

int nadmin_cross_site(mlink *m) {
  web_context *w = mlink_web(m);
  // An origin is made of scheme, host and port, so the TLS state and the request's own host and
  // port go along for the three headers to be compared with.
  return nadmin_other_site(header(m, "Sec-Fetch-Site"), header(m, "Origin"), header(m, "Referer"), m->ssl, w->host,
                           w->host_port);
}
