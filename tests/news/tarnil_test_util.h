// Helpers of the control-protocol tests: the key a started server wrote, and exchanges of control
// lines with their exact reply bytes (some replies end in a bare LF or have no dot line).
#pragma once
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <stdio.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "tests/news/nntp_test_util.h"
#include "tests/news/read_fixture.h"
#include "tests/support/zn_test.h"

namespace tarnil_test {

using nntp_test::Client;

// The key the server wrote into its home, without its line end.
inline std::string key(const zn_read_test::ReadHome &home) {
  std::string k = zn_test::read_file(home.file("tarnil.key"));
  while (!k.empty() && (k.back() == '\n' || k.back() == '\r')) k.pop_back();
  return k;
}

// Connects to 127.0.0.1:port (from the source address when given) and takes the greeting.
inline bool open(Client &c, int port, const char *from = nullptr) {
  if (!c.connect_to("127.0.0.1", port, from)) return false;
  std::string g = c.until("\r\n");
  return g.rfind("200 ", 0) == 0 || g.rfind("201 ", 0) == 0;
}

// Sends lines and then QUIT: the exact bytes of the replies before QUIT's.
inline std::string exchange(Client &c, const std::string &lines, int ms = 30000) {
  c.send(lines + "QUIT\r\n");
  std::string all = c.rest(ms);
  const std::string quit = "205 Command QUIT, disconnecting\r\n";
  if (all.size() >= quit.size() && all.compare(all.size() - quit.size(), quit.size(), quit) == 0)
    return all.substr(0, all.size() - quit.size());
  return all + "<no QUIT reply>";
}

// One line and its reply, closed by a dot line.
inline std::string dotted(Client &c, const std::string &line, int ms = 30000) {
  c.send(line + "\r\n");
  return c.until("\r\n.\r\n", ms);
}

// Bytes of article text held in memory by the process whose allocator wrote dump (dump.log):
// the blocks article buffers are made of.
inline long long article_bytes_in_dump(const std::string &dump) {
  long long held = 0;
  for (size_t at = 0, end; at < dump.size(); at = end + 1) {
    end = dump.find('\n', at);
    if (end == std::string::npos) end = dump.size();
    std::string row = dump.substr(at, end - at);
    long long all = 0, used = 0;
    if (row.find("runtime/dmem.cpp:") != std::string::npos && sscanf(row.c_str(), "%lld %lld=u", &all, &used) == 2)
      held += used;
  }
  return held;
}

// The same for the server of home now, through the control command "dump"; -1 without a dump.
inline long long article_bytes_held(const zn_read_test::ReadHome &home) {
  Client c;
  if (!open(c, home.port)) return -1;
  remove(home.file("dump.log").c_str());
  tarnil_test::exchange(c, "TARNIL " + key(home) + " dump\r\n");
  std::string dump = zn_test::read_file(home.file("dump.log"));
  return dump.empty() ? -1 : article_bytes_in_dump(dump);
}

// A suite of tests on one server started on a filled home: derived suites call start() from
// their SetUpTestSuite (with their own groups, filled in the store) and finish() from their
// TearDownTestSuite.
class Suite : public ::testing::Test {
 protected:
  static void start(std::function<bool()> more_fill = nullptr) {
    home_ = new zn_read_test::ReadHome;
    home_->more_fill = std::move(more_fill);
    ASSERT_TRUE(home_->fill());
    ASSERT_TRUE(home_->start()) << home_->output();
    key_ = key(*home_);
  }
  static void finish() {
    EXPECT_TRUE(home_->stop()) << home_->output();
    delete home_;
    home_ = nullptr;
  }
  // A control line with the server's key.
  static std::string line(const std::string &command) { return "TARNIL " + key_ + " " + command + "\r\n"; }
  // The reply bytes of lines on a session of their own.
  static std::string exchange(const std::string &lines, int ms = 120000) {
    Client c;
    if (!open(c, home_->port)) return "<no connection>";
    return tarnil_test::exchange(c, lines, ms);
  }
  // The first line GROUP answers.
  static std::string group_line(const std::string &name) {
    Client c;
    if (!open(c, home_->port)) return "<no connection>";
    c.send("GROUP " + name + "\r\n");
    return c.until("\r\n");
  }
  static bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }
  static inline zn_read_test::ReadHome *home_ = nullptr;
  static inline std::string key_;
};

// An IPv4 address of this host that is not a loopback one, "" when it has none.
inline std::string outside_address() {
  ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs *i = list; i && found.empty(); i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &((sockaddr_in *)i->ifa_addr)->sin_addr, text, sizeof text);
    if (std::string(text).rfind("127.", 0) != 0) found = text;
  }
  freeifaddrs(list);
  return found;
}

}  // namespace tarnil_test
