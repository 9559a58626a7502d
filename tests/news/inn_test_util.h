// INN 2.7 (Debian's inn2) as a throw-away peer: innd started on a free 127.0.0.1 port from a
// configuration whose every path lies in a temporary folder, articles handed to it by streaming
// (CHECK/TAKETHIS), cancels through ctlinnd. innd drops to the news user, so the folder is left
// readable to it. Tests skip when INN is not installed (scripts/setup-deps).
#pragma once
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/news/news_server_util.h"
#include "tests/news/nntp_test_util.h"
#include "tests/runtime/loopback_test_util.h"
#include "tests/support/zn_test.h"

namespace zn_inn_test {

// Prepares a folder with configuration, group list and empty history, runs innd from it as a child
// process, and gives tests ways to hand it articles and withdraw them. Call start first: it sets
// the root folder, the port and the process handle that the other methods use. Articles go in over
// a fresh NNTP connection, while cancels run ctlinnd with the same INNCONF, so both reach this
// instance. Program output goes beside the root folder, in the temporary folder itself.
inline const char *inn_bin() { return "/usr/lib/news/bin"; }
inline bool inn_installed() { return access("/usr/lib/news/bin/innd", X_OK) == 0; }

// A free TCP port on 127.0.0.1 (bound once and released).
using zn_test::free_port;

class InnServer {
 public:
  InnServer() : dir_(false) {}
  // The body runs before the members are destroyed, so innd is killed while dir_ still exists.
  ~InnServer() { stop(); }

  // Sets up the folder with the groups (all "y") and starts innd. True once it answers.
  bool start(const std::vector<std::string> &groups) {
    root_ = dir_.path() + "/inn";
    // The later chown covers only root_, so news needs search permission on this parent to get in.
    chmod(dir_.path().c_str(), 0755);
    // Parents stand before their children, as mkdir makes one level at a time; "" makes root_
    // itself.
    for (const char *d : {"", "/etc", "/db", "/run", "/log", "/spool", "/spool/articles", "/spool/overview",
                          "/spool/tmp", "/spool/incoming", "/spool/outgoing", "/spool/archive"})
      mkdir((root_ + d).c_str(), 0755);
    port = free_port();
    std::string conf = zn_test::read_file("/etc/news/inn.conf");
    std::string out;
    auto set = [&](const std::string &key, const std::string &value) { out += key + ": " + value + "\n"; };
    // The installed file's settings, with every path and the values below replaced.
    const std::vector<std::string> replaced = {"pathetc", "pathdb", "pathrun", "pathlog", "pathspool", "patharticles",
                                               "pathoverview", "pathtmp", "pathincoming", "pathoutgoing",
                                               "patharchive", "port", "pathhost", "domain", "maxartsize",
                                               "doinnwatch", "docancels", "nnrpdloadlimit", "bindaddress",
                                               "localmaxartsize", "artcutoff"};
    // A last line without a newline is still kept: end is npos, and at jumps to conf.size(), which
    // ends the loop.
    size_t at = 0;
    while (at < conf.size()) {
      size_t end = conf.find('\n', at);
      std::string line = conf.substr(at, end == std::string::npos ? std::string::npos : end - at);
      at = end == std::string::npos ? conf.size() : end + 1;
      bool skip = false;
      // The colon makes this match a whole key at the line start: "port" drops "port: 119" but not
      // "nnrpdpostport: 119".
      for (const std::string &k : replaced)
        if (line.rfind(k + ":", 0) == 0) skip = true;
      if (!skip) out += line + "\n";
    }
    for (const char *p : {"etc", "db", "run", "log", "spool"}) set(std::string("path") + p, root_ + "/" + p);
    set("patharticles", root_ + "/spool/articles");
    set("pathoverview", root_ + "/spool/overview");
    set("pathtmp", root_ + "/spool/tmp");
    set("pathincoming", root_ + "/spool/incoming");
    set("pathoutgoing", root_ + "/spool/outgoing");
    set("patharchive", root_ + "/spool/archive");
    set("port", std::to_string(port));
    set("bindaddress", "127.0.0.1");
    set("pathhost", "inn.test");
    set("domain", "example.net");
    set("maxartsize", "0");
    set("localmaxartsize", "0");
    set("doinnwatch", "false");
    set("docancels", "all");
    set("nnrpdloadlimit", "0");
    set("artcutoff", "0");
    zn_test::write_file(root_ + "/etc/inn.conf", out);
    // A file that reads as empty is not written at all.
    for (const char *f : {"storage.conf", "expire.ctl", "inn-secrets.conf", "control.ctl"}) {
      std::string text = zn_test::read_file(std::string("/etc/news/") + f);
      if (!text.empty()) zn_test::write_file(root_ + "/etc/" + f, text);
    }
    zn_test::write_file(root_ + "/etc/newsfeeds", "ME:*::\n");
    zn_test::write_file(root_ + "/etc/incoming.conf", "peer ME {\n  hostname: \"localhost, 127.0.0.1\"\n}\n");
    zn_test::write_file(root_ + "/etc/readers.conf",
                        "auth \"local\" {\n  hosts: \"127.0.0.1\"\n  default: \"<local>\"\n}\n"
                        "access \"local\" {\n  users: \"<local>\"\n  newsgroups: \"*\"\n}\n");
    // The fields are name, high mark, low mark and flag; high 0 with low 1 is an empty group.
    std::string active = "junk 0000000000 0000000001 y\ncontrol 0000000000 0000000001 n\n"
                         "control.cancel 0000000000 0000000001 n\n";
    for (const std::string &g : groups) active += g + " 0000000000 0000000001 y\n";
    zn_test::write_file(root_ + "/db/active", active);
    zn_test::write_file(root_ + "/db/newsgroups", "");
    zn_test::write_file(root_ + "/db/active.times", "");
    zn_test::write_file(root_ + "/db/history", "");
    // This comes after the last file is written, since files made by the test's own user would
    // otherwise not belong to news.
    if (zn_news_test::run_program({"chown", "-R", "news:news", root_}, dir_.path() + "/chown.out") != 0) return false;
    // Runs as news so that the history database belongs to the user innd works as; it must exist
    // before innd starts.
    if (zn_news_test::run_program({"su", "news", "-s", "/bin/sh", "-c",
                                   "INNCONF=" + root_ + "/etc/inn.conf " + inn_bin() + "/makedbz -i -o"},
                                  dir_.path() + "/makedbz.out") != 0)
      return false;
    innd_ = std::make_unique<zn_news_test::Server>();
    // With -f innd stays in the foreground, and env replaces itself with innd, so the pid from the
    // spawn is the one stop must kill. -c0 turns off the refusal of old articles.
    innd_->wrapper = {"env", "INNCONF=" + root_ + "/etc/inn.conf", std::string(inn_bin()) + "/innd", "-f", "-c0"};
    // The wrapper names the program; the server's own name is not run.
    if (!spawn_innd()) return false;
    // A successful spawn does not mean that innd listens yet, so each try opens a new connection
    // and waits for a 200 greeting.
    return zn_test::wait_until(
        [&] {
          nntp_test::Client c;
          std::string g;
          return c.connect_to("127.0.0.1", port) && c.line(&g, 2000) && g.rfind("200", 0) == 0;
        },
        std::chrono::seconds(30));
  }

  // Hands the articles (whole texts with CR LF lines, each with its Message-ID) to innd by
  // streaming. The count innd took.
  int feed(const std::vector<std::pair<std::string, std::string>> &articles) {
    nntp_test::Client c;
    std::string line;
    if (!c.connect_to("127.0.0.1", port) || !c.line(&line)) return 0;
    c.send("MODE STREAM\r\n");
    if (!c.line(&line) || line.rfind("203", 0) != 0) return 0;
    int taken = 0;
    // At most this many articles are unanswered at once. With 120 articles the first batch holds
    // 50, then each reply lets one more out; after 70 replies all are sent and the loop only
    // reads.
    const size_t window = 50;
    size_t sent = 0, answered = 0;
    while (answered < articles.size()) {
      std::string batch;
      while (sent < articles.size() && sent - answered < window) {
        // The stuffed text ends in CR LF or is empty, so the closing dot always stands on a line
        // of its own.
        batch += "TAKETHIS " + articles[sent].first + "\r\n" + stuffed(articles[sent].second) + ".\r\n";
        sent++;
      }
      if (!batch.empty()) c.send(batch);
      // On a timeout or a lost connection the count so far is returned; innd may have taken
      // articles whose replies were not read.
      if (!c.line(&line, 60000)) return taken;
      // Any other reply, such as 439 for a refused article, still counts as answered and makes
      // room in the window.
      if (line.rfind("239", 0) == 0) taken++;
      answered++;
    }
    c.send("QUIT\r\n");
    return taken;
  }

  // Cancels an article through ctlinnd. True when it said so.
  bool cancel(const std::string &mid) {
    // The result is ctlinnd's exit status, with 0 as success.
    return zn_news_test::run_program({"env", "INNCONF=" + root_ + "/etc/inn.conf", std::string(inn_bin()) + "/ctlinnd",
                                      "cancel", mid},
                                     dir_.path() + "/ctlinnd.out") == 0;
  }

  void stop() {
    // innd_ is null when start failed early or was not called, and then there is nothing to stop.
    if (innd_ && innd_->pid > 0 && !innd_->poll_end()) {
      innd_->signal(SIGKILL);
      innd_->wait_end(std::chrono::seconds(30));
    }
  }

  std::string root() const { return root_; }
  int port = 0;

 private:
  // Doubles a dot at the start of a line, as NNTP needs, so that no text line looks like the end
  // of the article. "a\r\n.b" becomes "a\r\n..b\r\n": the missing last line end is added too. Only
  // CR LF ends a line here, so a dot after a bare LF stays single.
  static std::string stuffed(const std::string &text) {
    std::string out;
    size_t at = 0;
    while (at < text.size()) {
      if (text[at] == '.') out += '.';
      size_t end = text.find("\r\n", at);
      if (end == std::string::npos) {
        out += text.substr(at) + "\r\n";
        break;
      }
      out += text.substr(at, end + 2 - at);
      at = end + 2;
    }
    return out;
  }
  bool spawn_innd() {
    // argv points into these strings, so the copy must live until the spawn call returns.
    std::vector<std::string> args = innd_->wrapper;
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return zn_news_test::spawn_to_file(args[0], argv.data(), environ, dir_.path() + "/innd.out", &innd_->pid);
  }

  zn_test::TempDir dir_;
  std::string root_;
  std::unique_ptr<zn_news_test::Server> innd_;
};

}  // namespace zn_inn_test
