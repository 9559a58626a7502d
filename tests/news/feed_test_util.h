// The outgoing feeds on a real store in a temporary home, with a scripted NNTP peer on a loopback
// port that answers what a test tells it to and records what it was sent.
#pragma once
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "news/feed/feed.h"
#include "news/news_hooks.h"
#include "news/server/item_plug.h"
#include "news/store/db.h"
#include "news/store/group.h"
#include "news/store/hist.h"
#include "news/store/index.h"
#include "tests/news/item_test_util.h"
#include "tests/news/store_test_util.h"

namespace zn_feed_test {

class FeedTest : public zn_store_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // Drop files go to the working folder, which is the home in a server: parallel test
    // processes must not share one.
    ASSERT_TRUE(getcwd(cwd_, sizeof cwd_));
    ASSERT_EQ(0, chdir(dir_.path().c_str()));
    mkdir((dir_.path() + "/work").c_str(), 0700);
    reconfigure("");
    news_hooks hooks{};
    hooks.group_max_gid = group_max_gid;
    hooks.group_exists = group_exists;
    hooks.group_name = zn_item_test::group_name_hook;
    hooks.feed_group_new = feed_group_new;
    news_hooks_set(&hooks);
    item_plug_install();
    ASSERT_EQ(1, group_reinit());
    ASSERT_EQ(1, hist_init(50000000, 10000));
    ASSERT_EQ(1, db_init());
    ASSERT_EQ(1, idx_init(std::max(group_max_gid(), (int)IDX_MIN_GIDS), (dir_.path() + "/idx").c_str()));
    for (const char *name : {"comp.lang.c", "comp.binaries.x", "alt.test", "alt.binaries.pics"}) make_group(name);
    back_dir_ = dir_.path() + "/backfeed";
    ASSERT_EQ(1, feed_back_init(back_dir_.c_str(), 0));
  }
  void TearDown() override {
    unload();
    idx_free();
    db_forget();
    hist_free();
    group_close_files();
    news_hooks_set(nullptr);
    if (cwd_[0]) (void)!chdir(cwd_);
    StoreTest::TearDown();
  }
  // Stops every feed thread, frees the feeds and empties the queue.
  void unload() {
    feed_wait_threads();
    feed_free_all();
    feed_trim(0, 1);
  }
  void reconfigure(const std::string &extra) {
    configure("\tg_spool path=\"" + dir_.path() + "/spool\" mb=1000\n\tg_index_path \"" + dir_.path() + "/idx\"\n" +
              extra);
  }
  // Loads the feeds of these settings lines.
  void load(const std::string &lines) {
    reconfigure(lines);
    feed_load();
  }
  int make_group(const std::string &name) {
    int gid = -1;
    EXPECT_EQ(1, group_create(name.c_str(), 0, &gid, "test"));
    return gid;
  }
  Feed *nth_feed(int n) {
    mutex_guard lock(MUTEX_FEED);
    Feed *f = feed_list;
    for (int i = 0; f && i < n; i++) f = f->next;
    return f;
  }
  static group_list groups_of(const std::vector<std::string> &names) {
    group_list g{};
    for (const std::string &n : names) {
      g.gid[g.count] = group_find(n.c_str());
      g.number[g.count] = g.count + 1;
      g.count++;
    }
    return g;
  }
  static std::string article(const std::string &mid, const std::string &extra_headers = "", size_t body = 40) {
    std::string body_text;
    while (body_text.size() < body) body_text += "body line of " + mid + "\r\n";
    return "Path: here!not-for-mail\r\nFrom: a@b.c\r\nNewsgroups: alt.test\r\nSubject: s\r\nMessage-ID: " + mid +
           "\r\n" + extra_headers + "\r\n" + body_text;
  }
  // Offers an article as the intake does; returns the entry (the caller's reference is dropped).
  static int offer(const std::string &mid, const std::vector<std::string> &groups, const std::string &text,
                   int header_only = 0, const char *path = "here!not-for-mail") {
    QEntry *e = feed_new_entry();
    feed_add_data(e, text.data(), (int)text.size());
    group_list g = groups_of(groups);
    int r = feed_add(e, mid.c_str(), &g, header_only, path);
    feed_entry_free(e, "test");
    return r;
  }
  static std::string data_of(const dmem *d) {
    std::string s;
    for (dmem_chunk *c = d ? d->first : nullptr; c; c = c->next) s.append(c->data, (size_t)c->used);
    return s;
  }
  std::string send_log() {
    emsg_flush_all();
    emsg_channels_flush();
    char path[EMSG_TEXT_SIZE];
    return zn_test::read_file(emsg_log_file_path("send.log", path));
  }

  std::string back_dir_;
  char cwd_[4096] = "";
};

// A peer on 127.0.0.1: greets, then hands every command line to the script, which answers it;
// the articles after TAKETHIS, TAKEHEAD and POST are read whole and kept.
class ScriptedPeer {
 public:
  // reply(command) gives the reply line without CRLF, "" for none; after a TAKETHIS/TAKEHEAD/POST
  // body, reply is asked again with "BODY <command>".
  using Script = std::function<std::string(const std::string &)>;

  explicit ScriptedPeer(Script script) : script_(std::move(script)) {
    sock_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(sock_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(sock_, (sockaddr *)&a, sizeof a);
    listen(sock_, 16);
    socklen_t len = sizeof a;
    getsockname(sock_, (sockaddr *)&a, &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedPeer() {
    stop_ = true;
    shutdown(sock_, SHUT_RDWR);
    // A link keeps its connection until it has been idle a while: end it now.
    int client = client_.load();
    if (client >= 0) shutdown(client, SHUT_RDWR);
    close(sock_);
    thread_.join();
  }
  int port() const { return port_; }
  std::vector<std::string> commands() {
    std::lock_guard<std::mutex> g(lock_);
    return commands_;
  }
  std::vector<std::string> bodies() {
    std::lock_guard<std::mutex> g(lock_);
    return bodies_;
  }
  int connections() const { return connections_.load(); }
  int closes() const { return closes_.load(); }
  size_t count_of(const std::string &word) {
    std::lock_guard<std::mutex> g(lock_);
    return (size_t)std::count_if(commands_.begin(), commands_.end(),
                                 [&](const std::string &c) { return c.rfind(word, 0) == 0; });
  }

 private:
  static bool read_line(int fd, std::string &buf, std::string &line) {
    for (;;) {
      size_t lf = buf.find('\n');
      if (lf != std::string::npos) {
        line = buf.substr(0, lf + 1);
        buf.erase(0, lf + 1);
        return true;
      }
      char tmp[65536];
      ssize_t n = read(fd, tmp, sizeof tmp);
      if (n <= 0) return false;
      buf.append(tmp, (size_t)n);
    }
  }
  static void say(int fd, const std::string &text) {
    std::string out = text + "\r\n";
    (void)!write(fd, out.data(), out.size());
  }
  void serve() {
    while (!stop_) {
      int fd = accept(sock_, nullptr, nullptr);
      if (fd < 0) return;
      client_ = fd;
      connections_++;
      say(fd, "200 scripted peer ready");
      std::string buf, line;
      while (read_line(fd, buf, line)) {
        std::string cmd = line.substr(0, line.find_first_of("\r\n"));
        {
          std::lock_guard<std::mutex> g(lock_);
          commands_.push_back(cmd);
        }
        bool takes_body = cmd.rfind("TAKETHIS ", 0) == 0 || cmd.rfind("TAKEHEAD ", 0) == 0;
        if (cmd == "POST") {
          std::string r = script_(cmd);
          say(fd, r);
          if (r.rfind("340", 0) != 0) continue;
          takes_body = true;
        }
        if (takes_body) {
          std::string body;
          while (read_line(fd, buf, line) && line != ".\r\n") body += line;
          {
            std::lock_guard<std::mutex> g(lock_);
            bodies_.push_back(body);
          }
          std::string r = script_("BODY " + cmd);
          if (!r.empty()) say(fd, r);
          continue;
        }
        std::string r = script_(cmd);
        if (r == "CLOSE") break;
        // "CLOSE <line>": the line goes out, then the connection is cut.
        if (r.rfind("CLOSE ", 0) == 0) {
          say(fd, r.substr(6));
          break;
        }
        if (!r.empty()) say(fd, r);
      }
      client_ = -1;
      close(fd);
      closes_++;
    }
  }

  Script script_;
  int sock_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::vector<std::string> commands_;
  std::vector<std::string> bodies_;
  std::atomic<int> connections_{0};
  std::atomic<int> closes_{0};
  std::atomic<int> client_{-1};
};

// The message-id of an NNTP command line ("CHECK <a@b>" gives "<a@b>").
inline std::string mid_of(const std::string &cmd) {
  size_t sp = cmd.find(' ');
  return sp == std::string::npos ? "" : cmd.substr(sp + 1);
}

}  // namespace zn_feed_test
