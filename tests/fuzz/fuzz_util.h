// Shared by the fuzz targets: a temporary home entered once per process (removed at exit) with
// the news settings applied, the article store brought up in it on demand and started afresh
// every so often so a long run never fills the disk, and a loopback conversation that hands the
// fuzz input to a real session as a client's (or a server's) bytes.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "news/link/mlink.h"
#include "news/settings/nini.h"
#include "news/store/xhash.h"
#include "news/store/xover.h"
#include "runtime/emsg.h"
#include "runtime/mutex.h"
#include "runtime/tcplib.h"
#include "runtime/vini.h"
#include "tests/news/item_test_util.h"
#include "tests/news/news_server_util.h"
#include "tests/support/zn_home.h"
#include "tests/support/zn_settings.h"
#include "tests/support/zn_test.h"

namespace zn_fuzz {

// Entered at the first call and removed at exit (libFuzzer ends its runs through exit()). The
// working folder changes: paths handed to a target must be absolute.
inline zn_test::TempDir &home() {
  static zn_test::TempDir dir(true);
  return dir;
}

// The settings every target shares; extra lines go into the global section.
inline std::string settings_text(const std::string &extra) {
  const std::string h = home().path();
  return "global_settings\n" + zn_home::lines(h, true) + zn_news_test::test_ports() + extra +
         "vdomain name=\"fuzz.test\"\n" +
         "\tusergroup name=notloggedin ip=127.0.0.1 groups=\"*,!fuzz.secret\" post=*\n";
}

// Once per process: the log (errors only, into the home), the settings module and its values.
inline void setup(const std::string &extra = "") {
  static bool done = [&] {
    home();
    std::filesystem::create_directories(home().file("work"));
    mutex_init();
    emsg_set_level("error");
    emsg_set_log_path(home().file("news.log").c_str());
    std::string ini = home().file("zarvonews.ini");
    zn_test::write_file(ini, settings_text(extra));
    zn_settings::up(ini);
    if (nini_apply() != 1) abort();
    return true;
  }();
  (void)done;
}

// The groups a fresh store holds.
inline const char *const k_groups[] = {"fuzz.test", "fuzz.other", "fuzz.secret", "alt.fuzz"};

// The store in the home, up; every `every` calls it is closed, wiped and made again, so that
// the articles a run stores stay few. The first call brings it up. True when the store was
// made just now (empty but for its groups).
inline bool store(int every = 0) {
  static int calls = 0;
  static bool up = false;
  if (up && every > 0 && ++calls >= every) {
    calls = 0;
    idx_flush_all();
    hist_close();
    zn_item_test::store_down();
    xhash_close_all();
    for (const char *d : {"spool", "hist", "idx", "work", "xover"}) std::filesystem::remove_all(home().file(d));
    std::filesystem::create_directories(home().file("work"));
    up = false;
  }
  if (up) return false;
  if (zn_item_test::store_up(home().file("idx")) != 1) abort();
  xover_init(home().file("xover").c_str());
  for (const char *g : k_groups) {
    int gid = -1;
    if (group_find(g) < 0) group_create(g, 0, &gid, "fuzz group");
  }
  up = true;
  return true;
}

// The input cut into at most n files at each "\n@@@\n" (the stored-file targets): missing parts
// are empty.
inline std::vector<std::string> parts(const uint8_t *data, size_t size, size_t n) {
  std::string in((const char *)data, size);
  std::vector<std::string> out;
  const std::string mark = "\n@@@\n";
  size_t at = 0;
  while (out.size() + 1 < n) {
    size_t m = in.find(mark, at);
    if (m == std::string::npos) break;
    out.push_back(in.substr(at, m - at));
    at = m + mark.size();
  }
  out.push_back(in.substr(std::min(at, in.size())));
  out.resize(n);
  return out;
}

// Writes text as path, or removes path for an empty text (a missing file is a case of its own).
inline void put_file(const std::string &path, const std::string &text) {
  if (text.empty())
    unlink(path.c_str());
  else
    zn_test::write_file(path, text);
}

// A loopback listener of this process on 127.0.0.1, made once.
inline tcp_channel *listener(int *port) {
  static tcp_channel *ch = nullptr;
  static int p = 0;
  if (!ch) {
    if (tcp_listen(&ch, 0, "127.0.0.1", 1) != 1 || tcp_getmyport(ch, &p) != 1) abort();
  }
  *port = p;
  return ch;
}

inline int client_socket(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons((uint16_t)port);
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  if (fd < 0 || connect(fd, (sockaddr *)&sa, sizeof sa) != 0) abort();
  return fd;
}

// The far end of a conversation: sends bytes, ends its sending side and reads until the other
// end closes. What it reads is dropped, or shown on stderr with ZN_FUZZ_ECHO set in the
// environment (to see what a seed reaches).
inline void far_end(int fd, const std::string &bytes, bool close_fd = true) {
  static const bool echo = getenv("ZN_FUZZ_ECHO") != nullptr;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) break;
    done += (size_t)n;
  }
  shutdown(fd, SHUT_WR);
  char sink[8192];
  for (ssize_t n; (n = recv(fd, sink, sizeof sink, 0)) > 0;)
    if (echo) fwrite(sink, 1, (size_t)n, stderr);
  if (close_fd) close(fd);
}

// A client connects and sends bytes; use runs with the accepted channel and must free it (or
// hand it to something that does) before it returns.
inline void connected(const std::string &bytes, const std::function<void(tcp_channel *)> &use) {
  int port = 0;
  tcp_channel *l = listener(&port);
  int fd = client_socket(port);
  tcp_channel *ch = nullptr;
  if (tcp_accept(l, &ch) != 1) abort();
  tcp_set_timeout(ch, 5000);
  std::thread client([fd, &bytes] { far_end(fd, bytes); });
  use(ch);
  client.join();
}

// Runs fn on a thread of its own, as the accept loop starts each session: a session's end
// releases what its thread holds.
inline void on_thread(const std::function<void()> &fn) {
  std::thread t(fn);
  t.join();
}

// The same with a new session record holding the channel, served on a thread of its own: serve
// owns the record.
inline void serve_client(const std::string &bytes, const std::function<void(mlink *)> &serve) {
  connected(bytes, [&serve](tcp_channel *ch) {
    mlink *m = nullptr;
    mlink_new(&m);
    m->link = ch;
    on_thread([&] { serve(m); });
  });
}

// A server on this process's listener answers with bytes; talk runs with its port.
inline void serve_server(const std::string &bytes, const std::function<void(int port)> &talk) {
  int port = 0;
  tcp_channel *l = listener(&port);
  std::thread server([l, &bytes] {
    tcp_channel *ch = nullptr;
    if (tcp_accept(l, &ch) != 1) return;
    far_end(ch->sock, bytes, false);
    tcp_free(&ch);
  });
  talk(port);
  server.join();
}

}  // namespace zn_fuzz
