// Real servers side by side on loopback: instances of the built zarvonews, each in a home of its
// own, that feed one another, with a streaming client and a check of what a server holds.
#pragma once
#include <arpa/inet.h>
#include <dirent.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/support/zn_test.h"
#include "tests/news/news_server_util.h"
#include "tests/news/nntp_test_util.h"

namespace zn_peer_test {

// A port on 127.0.0.1 that nothing listens on now (the kernel's pick, given back at once).
using zn_test::free_port;

// One zarvonews in a home of its own that takes feeds from 127.0.0.1 and makes the groups they
// name. With a fixed port it comes back on the same port after a stop, so its peers' settings
// stay right.
class Instance {
 public:
  explicit Instance(bool fixed_port = false) : home_(false), port_(fixed_port ? free_port() : 0) {}
  ~Instance() { kill9(); }
  const zn_test::TempDir &home() const { return home_; }
  int port() const { return port_; }
  pid_t pid() const { return server_ ? server_->pid : -1; }
  bool running() { return server_ && !server_->poll_end(); }

  // Starts it with extra settings lines; true once it listens.
  // tail: lines after the default domain's (more usergroup lines, say).
  bool start(const std::string &extra, const std::string &out_name = "out.txt", const std::string &tail = "") {
    std::string listen = port_ ? "\tg_nntp_port \"127.0.0.1:" + std::to_string(port_) + "\"\n" : "";
    std::string text = zn_news_test::ini_text(
        home_.path(), "\tg_spool path=\"" + home_.file("spool") +
                          "\" mb=1000\n\tg_access_feed \"127.0.0.1\"\n\tg_group_auto \"true\"\n" + extra + listen);
    if (port_) {
      // The later line of a setting wins: the fixed port replaces the ephemeral one.
      size_t at = text.find("\tg_nntp_port \"127.0.0.1:0\"\n");
      if (at != std::string::npos) text.erase(at, strlen("\tg_nntp_port \"127.0.0.1:0\"\n"));
    }
    zn_test::write_file(home_.file("zarvonews.ini"), text + tail);
    server_ = std::make_unique<zn_news_test::Server>();
    if (!server_->start({"-ini", home_.file("zarvonews.ini"), "-test"}, home_.file(out_name))) return false;
    int found = 0;
    bool up = zn_test::wait_until(
        [&] { return (found = zn_news_test::listening_port(server_->pid)) > 0 || server_->poll_end(); },
        std::chrono::seconds(60));
    if (!up || found <= 0) return false;
    if (!port_) port_ = found;
    return port_ == found;
  }
  // Makes the groups on this server (one article each, by a peer's TAKETHIS) and starts it again
  // with extra, so that its feeds are loaded with the groups there. True once it runs again.
  bool start_with_groups(const std::string &extra, const std::vector<std::string> &groups) {
    if (!start(extra, "seed.txt")) return false;
    {
      nntp_test::Client c;
      if (!c.connect_to("127.0.0.1", port_) || c.line_or_empty().compare(0, 4, "200 ") != 0) return false;
      for (const std::string &g : groups) {
        c.send("TAKETHIS <seed." + g + "@seed>\r\nPath: seed\r\nFrom: s@seed\r\nNewsgroups: " + g +
               "\r\nSubject: seed\r\nMessage-ID: <seed." + g + "@seed>\r\n\r\nseed\r\n.\r\n");
        if (c.line_or_empty(30000).compare(0, 4, "239 ") != 0) return false;
      }
    }
    return stop() && start(extra);
  }

  // An orderly stop; true once it ended.
  bool stop() {
    if (!running()) return true;
    server_->signal(SIGTERM);
    return server_->wait_end(std::chrono::seconds(120));
  }
  void kill9() {
    if (!running()) return;
    server_->signal(SIGKILL);
    server_->wait_end();
  }
  // Stops or lets go on a running server without ending it (a peer that does not answer).
  void pause(bool on) {
    if (running()) server_->signal(on ? SIGSTOP : SIGCONT);
  }
  std::string output() const { return server_ ? server_->output() : ""; }
  // The home's file name as this server writes it (relative to its home).
  std::string read(const std::string &name) const { return zn_test::read_file(home_.file(name)); }

  // Every line of the files under its home that holds text, with the file's name (at most max
  // lines): what became of an article, for a failure's message.
  std::string lines_with(const std::string &text, size_t max = 30) const {
    std::string out;
    size_t found = 0;
    std::vector<std::string> folders{home_.path()};
    while (!folders.empty() && found < max) {
      std::string folder = folders.back();
      folders.pop_back();
      DIR *d = opendir(folder.c_str());
      if (!d) continue;
      while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string full = folder + "/" + name;
        struct stat st;
        if (stat(full.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
          folders.push_back(full);
          continue;
        }
        if (st.st_size > 64 * 1024 * 1024) continue;
        std::string body = zn_test::read_file(full);
        for (size_t at = body.find(text); at != std::string::npos && found < max; at = body.find(text, at + 1)) {
          size_t from = body.rfind('\n', at);
          from = from == std::string::npos ? 0 : from + 1;
          size_t to = body.find('\n', at);
          out += full.substr(home_.path().size()) + ": " + body.substr(from, std::min(to, from + 300) - from) + "\n";
          found++;
          if (to == std::string::npos) break;
          at = to;
        }
      }
      closedir(d);
    }
    return out;
  }

  // The ids of ids that this server holds (it answers HEAD for them; CHECK would hold an id as
  // being in transfer); empty when it cannot be reached.
  std::set<std::string> holds(const std::vector<std::string> &ids) {
    std::set<std::string> have;
    nntp_test::Client c;
    if (!c.connect_to("127.0.0.1", port_) || c.line_or_empty().compare(0, 3, "200") != 0) return have;
    const size_t step = 100;
    for (size_t from = 0; from < ids.size(); from += step) {
      std::string out;
      size_t to = std::min(ids.size(), from + step);
      for (size_t i = from; i < to; i++) out += "HEAD " + ids[i] + "\r\n";
      c.send(out);
      for (size_t i = from; i < to; i++) {
        std::string line;
        if (!c.line(&line, 30000)) return have;
        if (line.compare(0, 4, "221 ") != 0) continue;
        have.insert(ids[i]);
        while (c.line(&line, 30000) && line != ".") {
        }
      }
    }
    return have;
  }
  // Waits until the server holds every id; the ids still missing at the deadline.
  std::vector<std::string> wait_holds(const std::vector<std::string> &ids, std::chrono::seconds deadline) {
    std::vector<std::string> missing = ids;
    zn_test::wait_until(
        [&] {
          std::set<std::string> have = holds(missing);
          std::vector<std::string> left;
          for (const std::string &id : missing)
            if (!have.count(id)) left.push_back(id);
          missing.swap(left);
          return missing.empty();
        },
        deadline);
    return missing;
  }

 private:
  zn_test::TempDir home_;
  int port_;
  std::unique_ptr<zn_news_test::Server> server_;
};

// A connection to a server that was greeted; empty lines and "<none>" when it could not be made.
class Session {
 public:
  explicit Session(int port, const char *from = nullptr) {
    ok_ = c_.connect_to("127.0.0.1", port, from) && c_.line_or_empty().compare(0, 1, "2") == 0;
  }
  bool ok() const { return ok_; }
  // Sends one command; its reply line.
  std::string ask(const std::string &line) {
    c_.send(line + "\r\n");
    return c_.line_or_empty(30000);
  }
  // The lines of a multi-line reply up to its end line, undotted.
  std::string text() {
    std::string out, line;
    while (c_.line(&line, 30000) && line != ".") out += (line.compare(0, 2, "..") == 0 ? line.substr(1) : line) + "\r\n";
    return out;
  }
  void send(const std::string &raw) { c_.send(raw); }
  std::string line() { return c_.line_or_empty(30000); }

 private:
  nntp_test::Client c_;
  bool ok_ = false;
};

// An article as a peer streams it: the TAKETHIS line, the article dot-stuffed, the end line.
inline std::string takethis(const std::string &id, const std::string &group, const std::string &body,
                            const std::string &extra_headers = "") {
  return "TAKETHIS " + id + "\r\nPath: origin!not-for-mail\r\nFrom: p@peer.example\r\nNewsgroups: " + group +
         "\r\nSubject: relay " + id + "\r\nMessage-ID: " + id + "\r\n" + extra_headers + "\r\n" + body + ".\r\n";
}

}  // namespace zn_peer_test
