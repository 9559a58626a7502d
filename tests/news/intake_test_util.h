// The whole store behind real NNTP sessions on a loopback listener: the fixture of the intake
// tests (feeds and posts), with article builders.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "news/server/news_idle.h"
#include "news/store/hist.h"
#include "tests/news/item_test_util.h"
#include "tests/news/nntp_test_util.h"
#include "tests/support/zn_home.h"

namespace zn_intake_test {
using nntp_test::Client;

// An article as it travels: head lines, a blank line and a body whose lines starting with '.'
// are already doubled.
inline std::string article(const std::string &id, const std::string &body, const std::string &group = "feed.test") {
  return "Path: peer!not-for-mail\r\nFrom: poster@example.com\r\nNewsgroups: " + group +
         "\r\nSubject: test " + id + "\r\nMessage-ID: " + id + "\r\nDate: Mon, 14 Dec 2026 20:00:00 +0000\r\n\r\n" +
         body;
}

// A body of about size bytes, every 16th line led by a stuffed dot.
inline std::string body_of(size_t size) {
  std::string b;
  for (int n = 0; b.size() < size; n++) b += (n % 16 == 0 ? ".." : "") + std::string("line ") + std::to_string(n) + " of the body\r\n";
  return b;
}

class Feed : public zn_item_test::StoreFixture {
 protected:
  void SetUp() override {
    zn_item_test::StoreFixture::SetUp();
    nntp_plug_install();
    reconfigure("\tg_access_feed \"127.0.0.1\"\n\tg_msg_max \"60kb\"\n");
    gid_ = make_group("feed.test");
    news_pause("", 0);
  }
  void TearDown() override {
    for (std::thread &t : threads_) t.join();
    threads_.clear();
    EXPECT_EQ(0, mlink_count());
    if (listener_) tcp_free(&listener_);
    news_pause("", 0);
    zn_item_test::StoreFixture::TearDown();
  }
  // The whole configuration: extra global lines and the loopback usergroup's post patterns
  // (it reads every group).
  void apply(const std::string &extra, const std::string &post) {
    std::string text = "global_settings\n" + zn_home::lines(dir_.path()) + settings(extra) +
                       "vdomain name=\"localhost\"\n\tusergroup name=notloggedin ip=127.0.0.1 groups=* " + post + "\n";
    ASSERT_TRUE(zn_test::write_file(ini_, text));
    ASSERT_EQ(1, nini_apply());
  }
  int port() {
    if (!listener_) {
      EXPECT_EQ(1, tcp_listen(&listener_, 0, "127.0.0.1", 1));
      EXPECT_EQ(1, tcp_getmyport(listener_, &port_));
    }
    return port_;
  }
  // Accepts one connection and runs a session thread on it.
  void serve() {
    tcp_channel *ch = nullptr;
    ASSERT_EQ(1, tcp_accept(listener_, &ch));
    mlink *m = nullptr;
    mlink_new(&m);
    m->link = ch;
    threads_.emplace_back([m] { news_link(m); });
  }
  void open(Client &c, const char *from = nullptr) {
    ASSERT_TRUE(c.connect_to("127.0.0.1", port(), from));
    serve();
    EXPECT_EQ("200", c.line_or_empty().substr(0, 3));
  }
  // The stored head and body of an id; "" when it was not stored.
  std::string stored(const std::string &id, std::string *body = nullptr) {
    int gid = -1, number = -1;
    if (!hist_lookup(id.c_str(), &gid, &number, 0) || number < 1) return "";
    if (body) *body = zn_item_test::read_body(gid, number).text;
    return zn_item_test::read_head(gid, number);
  }
  tcp_channel *listener_ = nullptr;
  int port_ = 0;
  int gid_ = -1;
  std::vector<std::thread> threads_;
};

}  // namespace zn_intake_test
