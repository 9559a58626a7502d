// The CGI runner of the web listeners.
#include "news/web/nadmin_cgi.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "common/webio.h"
#include "news/link/mlink.h"
#include "news/news.h"
#include "news/settings/nini.h"
#include "runtime/dmalloc.h"
#include "runtime/dstr.h"
#include "runtime/emsg.h"
#include "runtime/emsg_channel.h"
#include "runtime/lib_date.h"
#include "runtime/lib_match.h"
#include "runtime/lib_pair.h"
#include "runtime/lib_spawn.h"
#include "runtime/lib_text.h"
#include "runtime/mutex.h"
#include "runtime/tcplib.h"
#include "runtime/vini.h"

namespace {

using sv = std::string_view;

std::atomic<int> g_read_wait{CGI_READ_WAIT_MS};

// The part of the output searched for the header lines: headers are short, and output without
// an empty line in it is relayed as it stands.
const size_t k_head_scan = 65536;

bool starts_nocase(sv text, sv prefix) {
  return text.size() >= prefix.size() && strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

void env_add(char **list, int *count, const std::string &entry) {
  if (*count >= CGI_ENV_ROOM - 1) return;
  list[(*count)++] = DSTRDUP(entry.c_str());
  list[*count] = nullptr;
}

// The header's CGI name: "HTTP_" and the name upper-cased with '-' as '_'; "" for a name that
// is no plain token (an '=' in it would let the client set another variable).
std::string http_name(const char *name) {
  std::string out = "HTTP_";
  for (const char *c = name; *c && out.size() < 5 + CGI_NAME_MAX; c++) {
    if (*c == '-' || *c == '_') out += '_';
    else if (isalnum((unsigned char)*c)) out += (char)toupper((unsigned char)*c);
    else return "";
  }
  return out.size() > 5 ? out : "";
}

// Credentials and the proxy variable that HTTP clients and libraries read stay out.
bool http_name_withheld(const std::string &name) {
  return name == "HTTP_AUTHORIZATION" || name == "HTTP_PROXY" || name == "HTTP_PROXY_AUTHORIZATION";
}

// The program name as one word of the command text: quoted, with its own quotes escaped.
std::string command_word(const char *name) {
  std::string out = "\"";
  for (const char *c = name; *c; c++) {
    if (*c == '"') out += '\\';
    out += *c;
  }
  return out + "\"";
}

// Ends the program once its output is read: one that has closed its output gets a moment to
// end on its own; one still running after that, or one given up on, is killed with its process
// group. Either way it is reaped.
void cgi_process_end(int pid, bool at_once) {
  if (pid <= 0) return;
  int code = 0;
  if (!at_once && spawn_wait_ms(pid, CGI_EXIT_WAIT_MS, &code)) {
    spawn_release(pid);
    return;
  }
  imsg("cgi: killing program %d, still running after its output was read\n", pid);
  spawn_kill(pid);
}

// The program's two pipes while its input is written. Output it writes meanwhile is taken as it
// comes: a program that writes more than a pipe holds before it reads its input would otherwise
// wait on its output while this thread waits on its input.
struct cgi_pipes {
  int in = -1, out = -1;
  dstr *output = nullptr;
  bool in_closed = false;   // the program took no more input
  bool out_ended = false;   // its output has ended
  bool given_up = false;    // nothing moved within the wait
  bool too_much = false;
};

// One read of output that poll found ready.
void cgi_take_output(cgi_pipes *p) {
  char piece[CGI_READ_PIECE + 1];
  int got = spawn_read(p->out, piece, CGI_READ_PIECE);
  if (got <= 0) {
    p->out_ended = true;
  } else if (dstr_len(p->output) + got > CGI_OUTPUT_MAX) {
    p->too_much = true;
  } else {
    dstr_append(p->output, piece, got);
  }
}

// The body's sink: writes the bytes while taking the output. The bytes written.
int cgi_feed(void *ctx, const char *data, int n) {
  cgi_pipes *p = (cgi_pipes *)ctx;
  int done = 0;
  while (done < n && !p->in_closed && !p->given_up && !p->too_much) {
    pollfd fds[2] = {{p->in, POLLOUT, 0}, {p->out_ended ? -1 : p->out, POLLIN, 0}};
    int ready = poll(fds, 2, g_read_wait.load());
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      p->given_up = ready == 0;
      p->in_closed = ready < 0;
      break;
    }
    if (fds[1].revents) cgi_take_output(p);
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      p->in_closed = true;
    } else if (fds[0].revents & POLLOUT) {
      // A pipe that polls writable has room for PIPE_BUF bytes, so this write does not block.
      int wrote = spawn_write(p->in, data + done, std::min(n - done, (int)PIPE_BUF));
      if (wrote <= 0) p->in_closed = true;
      done += wrote;
    }
  }
  return done;
}

// What the first part of the output tells about its header lines.
struct head_scan {
  size_t header_end = sv::npos;  // where the empty line begins; npos when there is none
  size_t body_start = 0;         // the first byte after the empty line
  std::string target;            // of the last "Location: " line
  bool has_target = false;
  bool has_type = false;
};

head_scan scan_head(sv head) {
  head_scan s;
  size_t at = 0;
  while (at < head.size()) {
    size_t nl = head.find('\n', at);
    size_t end = nl == sv::npos ? head.size() : nl + 1;
    sv line = head.substr(at, end - at);
    if (line == "\n" || line == "\r\n") {
      s.header_end = at;
      s.body_start = end;
      break;
    }
    sv text = line.substr(0, line.find_first_of("\r\n"));
    if (starts_nocase(text, "Location: ")) {
      s.target = std::string(text.substr(10));
      s.has_target = true;
    } else if (starts_nocase(text, "Content-type:")) {
      s.has_type = true;
    }
    at = end;
  }
  return s;
}

// The first bytes of the output (at most k_head_scan), the output rewound before.
std::string read_head(dstr *output) {
  std::string head;
  dstr_rewind(output);
  char piece[8193];
  while (head.size() < k_head_scan) {
    int n = dstr_read(output, piece, (int)std::min(sizeof piece, k_head_scan - head.size() + 1));
    if (n <= 0) break;
    head.append(piece, (size_t)n);
  }
  return head;
}

std::string fixed_head(void) {
  char date[LIB_DATE_SIZE];
  return std::string("HTTP/1.0 200 OK\r\nServer: Melvane\r\nMIME-version: 1.0\r\nDate: ") + lib_date_http_now(date) +
         "\r\n";
}

int send_all(web_context *w, const std::string &bytes) {
  return web_write(w, bytes.data(), (int)bytes.size()) == (int)bytes.size() ? 1 : 0;
}

int answer_empty(web_context *w, const char *folder_path, const char *name, const char *reason) {
  std::string body = "<html>CGI did not respond correctly, it probably exited abnormally or the file may not exist "
                     "or have +x access (" + web_html_string(folder_path) + ") (" + web_html_string(name) + ") (" + web_html_string(reason) + ")</html>\n";
  return send_all(w, fixed_head() + "Content-type: text/html\r\nContent-length: " + std::to_string(body.size()) +
                         "\r\n\r\n" + body);
}

int answer_moved(web_context *w, const std::string &target) {
  std::string body = "<head><title>Document moved</title></head><body><h1>Object Moved</h1>This document may be found "
                     "<a HREF=\"" + web_html_string(target.c_str()) + "\">here</a></body>";
  if (body.size() > CGI_MOVED_BODY_MAX) body.resize(CGI_MOVED_BODY_MAX);
  return send_all(w, "HTTP/1.0 302 Object moved\r\nLocation: " + target + "\r\nContent-Type: text/html\r\n" +
                         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

// The program's own header lines and the length line, then its body, all from the output.
int answer_output(web_context *w, dstr *output, const std::string &head, const head_scan &s) {
  std::string out = fixed_head();
  size_t body_from = 0;
  if (s.header_end != sv::npos) {
    for (size_t at = 0; at < s.header_end;) {
      size_t end = head.find('\n', at);
      end = end == std::string::npos || end >= s.header_end ? s.header_end : end + 1;
      // The length is ours: a second, different one would make the browser refuse the answer.
      if (!starts_nocase(sv(head).substr(at, end - at), "Content-length:")) out.append(head, at, end - at);
      at = end;
    }
    if (!s.has_type) out += "Content-type: text/plain\r\n";
    out += "Content-length: " + std::to_string(dstr_len(output) - (int)s.body_start) + "\r\n\r\n";
    body_from = s.body_start;
  }
  size_t first = std::min(head.size() - body_from, (size_t)CGI_SEND_PIECE);
  out.append(head, body_from, first);
  if (!send_all(w, out)) return 0;
  if (body_from + first < head.size()) {
    if (!send_all(w, head.substr(body_from + first))) return 0;
  }
  // The rest of the output follows the part already read.
  std::vector<char> piece(CGI_SEND_PIECE + 1);
  for (int n; (n = dstr_read(output, piece.data(), (int)piece.size())) > 0;) {
    if (web_write(w, piece.data(), n) != n) return 0;
  }
  return 1;
}

}  // namespace

int cgi_read_wait_set(int ms) { return g_read_wait.exchange(ms > 0 ? ms : CGI_READ_WAIT_MS); }

int web_show_exe(mlink *m, const char *path, const char *folder, const char *head, int *offset, int *following) {
  char name[1000];
  lib_ncpy(name, path ? path : "", (int)sizeof name - 1);
  dmsg("web_show_exe (%.100s) (%.100s)\n", folder, name);
  name[strcspn(name, "?")] = 0;
  if (name[0] == '/' || name[0] == '\\') return 0;
  name[strcspn(name, "/")] = 0;
  if (strstr(name, "..")) return 0;
  return cgi_run(m, folder, name, head, offset, following);
}

int cgi_split_path(mlink *m, char *query, char *script, char *path) {
  const char *target = mlink_web(m)->target ? mlink_web(m)->target : "";
  std::string raw(target, strcspn(target, " "));
  if (raw.size() > CGI_URI_MAX) raw.resize(CGI_URI_MAX);
  size_t q = raw.find('?');
  lib_ncpy(query, q == std::string::npos ? "" : raw.c_str() + q + 1, CGI_URI_MAX);
  std::string p = raw.substr(0, q);
  lib_ncpy(path, p.c_str(), CGI_URI_MAX);
  for (const char *ext : {".exe/", ".cgi/"}) {
    size_t at = p.find(ext);
    if (at != std::string::npos) p.resize(at + 4);
  }
  lib_ncpy(script, p.c_str(), CGI_URI_MAX);
  return 1;
}

int cgi_env_passthrough(char **list, int *count) {
  *count += spawn_env_default(list + *count);
  return 1;
}

int cgi_location(dstr *output, char *target, int size) {
  head_scan s = scan_head(read_head(output));
  lib_ncpy(target, s.target.c_str(), size - 1);
  return s.has_target ? 1 : 0;
}

int cgi_server_name(const char *host, char *out, int size) {
  std::string result = host ? host : "";
  vini_handle *view = nullptr;
  vini_handle_new(&view, __FILE__, __LINE__);
  bool found = false;
  for (int ok = vini_find(view, NINI_G_SERVER_NAME); ok && !found; ok = vini_next(view)) {
    const char *url = vini_cur_p(view, NINI_G_SERVER_NAME, "url");
    std::string patterns = url ? url : "";
    for (char &c : patterns) c = (char)tolower((unsigned char)c);
    int tried = 0;
    for (size_t at = patterns.find_first_not_of(" ,"); at != std::string::npos && tried < 99 && !found;
         at = patterns.find_first_not_of(" ,", at)) {
      size_t end = patterns.find_first_of(" ,", at);
      std::string pattern = patterns.substr(at, end == std::string::npos ? std::string::npos : end - at);
      tried++;
      if (lib_wild(pattern.c_str(), host ? host : "")) {
        const char *name = vini_cur_p(view, NINI_G_SERVER_NAME, "name");
        result = name ? name : "";
        found = true;
      }
      at = end;
    }
  }
  vini_handle_free(&view, __FILE__, __LINE__);
  for (char &c : result) c = (char)tolower((unsigned char)c);
  lib_ncpy(out, result.c_str(), size - 1);
  return 1;
}

int cgi_run(mlink *m, const char *folder, const char *name, const char *head, int *offset, int *following) {
  web_context *w = mlink_web(m);
  // Starting programs is serialised; reading their output is not.
  mutex_get(MUTEX_WEB, __FILE__, __LINE__);
  char folder_path[CGI_FOLDER_MAX + 1];
  {
    char full[800];
    lib_snprintf(full, (int)sizeof full, "%.400s/%.300s", news_home(), folder);
    lib_ncpy(folder_path, full, CGI_FOLDER_MAX);
  }
  char query[CGI_URI_MAX + 1], script[CGI_URI_MAX + 1], path[CGI_URI_MAX + 1];
  cgi_split_path(m, query, script, path);

  char *env[CGI_ENV_ROOM] = {};
  int n = 0;
  if (query[0]) env_add(env, &n, std::string("QUERY_STRING=") + query);
  env_add(env, &n, "CONTENT_LENGTH=" + std::to_string(w->content_length > 0 ? w->content_length : 0));
  if (w->content_type[0]) env_add(env, &n, std::string("CONTENT_TYPE=") + w->content_type);
  env_add(env, &n, std::string("REQUEST_METHOD=") + (w->is_get ? "GET" : "POST"));
  env_add(env, &n, std::string("PATH_TRANSLATED=") + folder_path);
  env_add(env, &n, std::string("SCRIPT_NAME=") + script);
  env_add(env, &n, "GATEWAY_INTERFACE=CGI/1.1");
  env_add(env, &n, std::string("REMOTE_ADDR=") + m->who.peer_addr);
  env_add(env, &n, std::string("REMOTE_HOST=") + m->who.peer_addr);
  env_add(env, &n, "SERVER_PORT=" + std::to_string(m->link ? m->link->local_port : 0));
  env_add(env, &n, "SERVER_PORT_SECURE=0");
  env_add(env, &n, "SERVER_PROTOCOL=HTTP/1.0");
  env_add(env, &n, "SERVER_SOFTWARE=ZarvoNews");

  // The passed-through variables come last; headers leave room for them in the packed block too.
  char *tail[SPAWN_ENV_ROOM] = {};
  int tail_n = 0;
  cgi_env_passthrough(tail, &tail_n);
  int bytes = 0;
  for (int i = 0; i < n; i++) bytes += (int)strlen(env[i]) + 1;
  for (int i = 0; i < tail_n; i++) bytes += (int)strlen(tail[i]) + 1;
  std::vector<pair *> headers;
  for (pair *p = w->headers; p; p = p->next) headers.insert(headers.begin(), p);
  auto room_for = [&](const std::string &entry) {
    return CGI_ENV_ROOM - n > CGI_ENV_FREE && bytes + (int)entry.size() + 1 <= SPAWN_ENV_BLOCK_FILL;
  };
  for (pair *p : headers) {
    if (strcasecmp(p->name, "HOST") == 0) {
      char server[CGI_NAME_MAX + 1];
      cgi_server_name(p->value, server, (int)sizeof server);
      std::string entry = std::string("SERVER_NAME=") + server;
      if (!room_for(entry)) break;
      env_add(env, &n, entry);
      bytes += (int)entry.size() + 1;
    }
    std::string var = http_name(p->name);
    if (var.empty() || http_name_withheld(var)) continue;
    std::string entry = var + "=" + std::string(p->value).substr(0, CGI_NAME_MAX);
    if (!room_for(entry)) break;
    env_add(env, &n, entry);
    bytes += (int)entry.size() + 1;
  }
  for (int i = 0; i < tail_n; i++) env[n++] = tail[i];
  env[n] = nullptr;
  pair_free(&w->headers);

  int in = -1, out = -1, pid = -1;
  char reason[SPAWN_REASON_SIZE] = "";
  int started = spawn_start(command_word(name).c_str(), env, folder_path, &in, &out, reason, &pid);
  mutex_free(MUTEX_WEB, __FILE__, __LINE__);

  if (started < 0) {
    web_log("Could not spawn (%.80s) (%.80s)\n", name, reason);
    char cwd[1000] = "";
    if (!getcwd(cwd, sizeof cwd)) cwd[0] = 0;
    emsg("Could not create process %s/%s %s %s\n", folder_path, name, reason, cwd);
    send_all(w, fixed_head() + "Content-type: text/html\r\n\r\n<html><body>Could not create process\n " + web_html_string(name) +
                    "\n " + web_html_string(reason) +
                    "<BR>Is the url correct, check for a log file in the scripts directory and run the process in a "
                    "shell window (see mail.err for more detailed errors)</body></html>");
    spawn_env_free(env, n);
    return 1;
  }

  dstr *output = nullptr;
  dstr_new(&output, __FILE__, __LINE__);
  cgi_pipes pipes;
  pipes.in = in;
  pipes.out = out;
  pipes.output = output;
  if (w->content_length > 0) web_read_body_to(w, head, offset, following, cgi_feed, &pipes);
  // Closed at once, so that a program reading its input to the end sees the end.
  spawn_close_handle(in, __FILE__, __LINE__);

  bool given_up = pipes.given_up, too_much = pipes.too_much;
  char piece[CGI_READ_PIECE + 1];
  while (!pipes.out_ended && !given_up && !too_much) {
    int got = spawn_read_timed(out, piece, CGI_READ_PIECE, g_read_wait.load());
    if (got == 0) given_up = true;
    if (got <= 0) break;
    if (dstr_len(output) + got > CGI_OUTPUT_MAX) {
      too_much = true;
      break;
    }
    dstr_append(output, piece, got);
  }
  spawn_close_handle(out, __FILE__, __LINE__);
  if (given_up || too_much) {
    imsg("cgi: %s (%.100s)\n", too_much ? "output past its limit" : "no output within the wait", name);
    cgi_process_end(pid, true);
  }

  if (too_much) {
    answer_empty(w, folder_path, name, "Output too large");
  } else if (dstr_len(output) == 0) {
    answer_empty(w, folder_path, name, reason);
  } else {
    std::string first = read_head(output);
    head_scan s = scan_head(first);
    if (s.has_target) answer_moved(w, s.target);
    else answer_output(w, output, first, s);
  }
  if (!given_up && !too_much) cgi_process_end(pid, false);
  dstr_free(&output);
  spawn_env_free(env, n);
  return 1;
}
