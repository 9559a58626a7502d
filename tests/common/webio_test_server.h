// A small web server on the web core for the end-to-end tests and the benchmark: a loopback
// listener, a session record and a runtime thread per connection, requests cut from the
// session's input as the web thread does, each parsed, its body read, and answered through the
// real head.
//
//   GET /form        a form with a text field and a file field, posted to /echo
//   /echo            the decoded request as HTML (every value encoded)
//   /echo.txt        the same as plain lines: "path ...", "query n=v", "body n=v",
//                    "file n <saved copy> <bytes>", "behind <body bytes behind the head>",
//                    "complete 0|1"
//   /pipe            the body piped through `cat`; the answer is what came out
//   /f/NAME          web_show_file of NAME from the folder "files"; "refused" when it says 0
//   /send/PATH       web_send_file of PATH as it came, no options
//   /perm/PATH       the same, permanent
//   /x/PATH          the same, scripts and pages expanded; "dir" the request's template folder
//   /data            web_send_file of the bytes "given bytes\n" dated 1,000,000,000, as "data.txt"
//   /headless/PATH   web_send_file of PATH with the output redirected: only the body reaches the link
//   /page/NAME       web_show_page of NAME; the query fields are its variables, "rows" (0 to 1000)
//                    the rows its anonymous lists show, each with "row" set to its number
//   anything else    what the route set by set_route answers, else "ok"
// Uploads are copied to "saved_<field>" in the working folder before the request ends; files are
// sent from the working folder.
#pragma once
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "common/webio.h"
#include "news/link/mlink.h"
#include "runtime/lib_pair.h"
#include "runtime/lib_spawn.h"
#include "runtime/tcplib.h"
#include "runtime/thread.h"

namespace webio_test {

class Server {
 public:
  // Listens on 127.0.0.1 (port 0: any free one).
  explicit Server(int port = 0) {
    if (tcp_listen(&listener_, port, "127.0.0.1", 1) == 1) tcp_getmyport(listener_, &port_);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~Server() {
    stop_ = true;
    acceptor_.join();
    while (live_.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    tcp_free(&listener_);
  }
  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;
  int port() const { return port_; }
  // A test's own paths, tried after the body is read: true when it answered the request. Set
  // before the first request.
  void set_route(std::function<bool(web_context *, const std::string &)> route) { route_ = std::move(route); }
  long served() const { return served_.load(); }

 private:
  void accept_loop() {
    while (!stop_) {
      if (!tcp_waitfor(listener_, 100)) continue;
      tcp_channel *ch = nullptr;
      if (tcp_accept(listener_, &ch) != 1) {
        tcp_free(&ch);
        continue;
      }
      mlink *m = nullptr;
      mlink_new(&m);
      m->link = ch;
      tcp_nodelay(ch, 1);
      live_++;
      // As the server starts its sessions: on a spare thread of the runtime when one waits.
      auto *start = new std::pair<Server *, mlink *>(this, m);
      if (!th_start(run_session, start, __FILE__, __LINE__)) {
        delete start;
        mlink_free(&m);
        live_--;
      }
    }
  }

  static void run_session(void *arg) {
    auto *start = (std::pair<Server *, mlink *> *)arg;
    Server *server = start->first;
    mlink *m = start->second;
    delete start;
    thread_cell *cell = th_self();
    server->session(m);
    mlink_free(&m);
    th_handle_free(&cell);
    server->live_--;
  }

  void session(mlink *m) {
    while (!get_closing(m) && mlink_readmore(m, 10000)) {
      mlink_input &in = mlink_web(m)->input;
      for (;;) {
        char *start = in.buf + in.pos;
        char *blank = strstr(start, "\r\n\r\n");
        if (!blank) break;
        int head_len = (int)(blank - start) + 2;
        int offset = (int)(blank - in.buf) + 4, remaining = in.fill - offset;
        request(m, start, head_len, &offset, &remaining);
        web_vars_clear(mlink_web(m));
        web_context_reset(mlink_web(m));
        memmove(in.buf, in.buf + offset, (size_t)remaining);
        in.fill = remaining;
        in.pos = 0;
        in.buf[in.fill] = 0;
        served_++;
        if (get_closing(m) || !remaining) break;
      }
    }
  }

  static std::string saved_name(const char *field) {
    std::string name = "saved_";
    for (const char *c = field; *c; c++) name += isalnum((unsigned char)*c) ? *c : '_';
    return name;
  }

  void request(mlink *m, const char *head, int head_len, int *offset, int *remaining) {
    web_context *w = mlink_web(m);
    set_closing(m, 1);
    if (!web_request_parse(w, head, head_len)) {
      web_http_header_html(w);
      web_printf(w, "<html><body>headers incorrect or bad method</body></html>\n");
      return;
    }
    int behind = *remaining;
    std::string path = w->path;
    if (path == "/pipe") return pipe(w, head, offset, remaining);
    if (files(w, path)) return;
    web_read_body(w, head, offset, remaining, -1);
    if (path == "/form") return form(w);
    if (route_ && route_(w, path)) return;
    if (path != "/echo" && path != "/echo.txt") {
      web_http_header(w, "text/plain");
      web_printf(w, "ok\n");
      return;
    }
    std::string text = "path " + path + "\nmethod " + std::to_string(w->method) + "\nhost " + w->host + " " +
                       std::to_string(w->host_port) + "\nbrowser " + std::to_string(w->browser) + "\n";
    for (pair *p = w->query; p; p = p->next) text += std::string("query ") + p->name + "=" + p->value + "\n";
    for (pair *p = w->body_vars; p; p = p->next) text += std::string("body ") + p->name + "=" + p->value + "\n";
    for (pair *p = w->files; p; p = p->next) {
      std::string copy = saved_name(p->name);
      std::error_code ec;
      std::filesystem::copy_file(p->value, copy, std::filesystem::copy_options::overwrite_existing, ec);
      text += std::string("file ") + p->name + " " + copy + " " +
              std::to_string(ec ? -1 : (long long)std::filesystem::file_size(copy, ec)) + "\n";
    }
    text += "attach_name " + std::string(web_var_get(w, "attach_name")) + "\n";
    text += "behind " + std::to_string(behind) + "\ncomplete " + std::to_string(web_body_complete(w)) + "\n";
    if (path == "/echo.txt") {
      web_http_header(w, "text/plain");
      web_write(w, text.data(), (int)text.size());
      return;
    }
    web_http_header_html(w);
    std::string shown((text.size() + 1) * 6, 0);
    web_html_encode(shown.data(), text.c_str(), (int)shown.size(), 0);
    web_printf(w, "<html><head><title>echo</title></head><body><h3>Received</h3><pre id=\"echo\">");
    web_write(w, shown.c_str(), (int)strlen(shown.c_str()));
    web_printf(w, "</pre></body></html>\n");
  }

  static bool starts(const std::string &path, const char *prefix, std::string *rest) {
    size_t n = strlen(prefix);
    if (path.compare(0, n, prefix) != 0) return false;
    *rest = path.substr(n);
    return true;
  }

  static int drop_output(void *, const char *, int len) { return len; }

  static int show_rows(void *arg, const char *) {
    web_context *w = (web_context *)arg;
    int rows = std::min(std::max(atoi(web_form_get(w, "rows")), 0), 1000);
    for (int i = 1; i <= rows; i++) {
      web_var_set_int(w, "row", i);
      if (web_list_row(w, show_rows) == 0) break;
    }
    return 1;
  }

  // The file and page routes; false for any other path.
  static bool files(web_context *w, const std::string &path) {
    std::string rest;
    if (starts(path, "/f/", &rest)) {
      if (!web_show_file(w, rest.c_str(), "files")) {
        web_http_header(w, "text/plain");
        web_printf(w, "refused\n");
      }
    } else if (starts(path, "/send/", &rest)) {
      web_send_file(w, rest.c_str(), nullptr, 0, 0, 0, 0, 0);
    } else if (starts(path, "/perm/", &rest)) {
      web_send_file(w, rest.c_str(), nullptr, 0, 0, 1, 0, 0);
    } else if (starts(path, "/x/", &rest)) {
      if (*web_form_get(w, "dir")) web_template_dir_set(w, web_form_get(w, "dir"));
      web_send_file(w, rest.c_str(), nullptr, 0, 0, 0, 1, 1);
    } else if (path == "/data") {
      static const char k_given[] = "given bytes\n";
      web_send_file(w, "data.txt", k_given, (int)strlen(k_given), 1000000000, 0, 0, 0);
    } else if (starts(path, "/headless/", &rest)) {
      web_output_redirect(w, drop_output, nullptr);
      web_send_file(w, rest.c_str(), nullptr, 0, 0, 0, 0, 0);
      web_output_redirect(w, nullptr, nullptr);
    } else if (starts(path, "/page/", &rest)) {
      for (pair *p = w->query; p; p = p->next) web_var_set(w, p->name, p->value);
      w->callback_arg = w;
      web_show_page(w, rest.c_str(), show_rows);
    } else {
      return false;
    }
    return true;
  }

  static void form(web_context *w) {
    web_http_header_html(w);
    char button[WEB_BUTTON_SIZE];
    web_html_button("send", "Send", "text", button);
    web_printf(w,
               "<html><head><title>upload</title></head><body><h3>Upload</h3>"
               "<form method=\"post\" action=\"/echo?from=form\" enctype=\"multipart/form-data\">"
               "<input type=\"text\" name=\"t\" id=\"t\"><br>"
               "<input type=\"file\" name=\"f\" id=\"f\"><br>"
               "<input type=\"submit\" id=\"go\" name=\"go\" value=\"Send\"></form>%s</body></html>\n",
               button);
  }

  static void pipe(web_context *w, const char *head, int *offset, int *remaining) {
    int in_write = -1, out_read = -1, pid = -1;
    char reason[SPAWN_REASON_SIZE] = "";
    int child = spawn_start_default("cat", &in_write, &out_read, reason, &pid);
    if (child == -1) {
      web_http_header(w, "text/plain");
      web_printf(w, "cannot start cat: %s\n", reason);
      return;
    }
    std::string out;
    // cat writes as it reads: drain it while the body goes in.
    std::thread drain([&] {
      char buf[65536];
      for (int n; (n = spawn_read(out_read, buf, sizeof buf - 1)) > 0;) out.append(buf, (size_t)n);
    });
    web_read_body(w, head, offset, remaining, in_write);
    spawn_close_handle(in_write, __FILE__, __LINE__);
    drain.join();
    spawn_close_handle(out_read, __FILE__, __LINE__);
    int code = 0;
    spawn_wait(child, 10, &code);
    web_http_header(w, "application/octet-stream");
    web_write(w, out.data(), (int)out.size());
  }

  std::function<bool(web_context *, const std::string &)> route_;
  tcp_channel *listener_ = nullptr;
  int port_ = 0;
  std::thread acceptor_;
  std::atomic<bool> stop_{false};
  std::atomic<int> live_{0};
  std::atomic<long> served_{0};
};

}  // namespace webio_test
