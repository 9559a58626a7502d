// The reader proxy's pieces that need no server: which command words go upstream, the walk of a
// host list over real loopback sockets, Xref numbers, made-up numbers and the status texts.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "news/nntp/proxy.h"
#include "runtime/mutex.h"
#include "runtime/tcplib.h"
#include "tests/runtime/loopback_test_util.h"

namespace {

// Pins the route of each command word. NOSUCH comes out as PROXY_ROUTE_FORWARD, so a command that
// must stay local can't rely on being unknown to proxy_route; give a new one a row here.
TEST(ProxyRoute, ReaderCommandsGoUpstreamAndPeerAndControlCommandsStayLocal) {
  struct row {
    const char *word;
    int route;
  } rows[] = {
      // The session's own state and lists.
      {"GROUP", PROXY_ROUTE_LOCAL}, {"LISTGROUP", PROXY_ROUTE_LOCAL}, {"POST", PROXY_ROUTE_LOCAL},
      {"AUTHINFO", PROXY_ROUTE_LOCAL}, {"LIST", PROXY_ROUTE_LOCAL}, {"MODE", PROXY_ROUTE_LOCAL},
      {"DATE", PROXY_ROUTE_LOCAL}, {"HELP", PROXY_ROUTE_LOCAL}, {"XYELVAN", PROXY_ROUTE_LOCAL},
      {"NEWGROUPS", PROXY_ROUTE_LOCAL}, {"QUIT", PROXY_ROUTE_LOCAL},
      // Never under the proxy's login: peers, the control protocol, the download queue.
      {"IHAVE", PROXY_ROUTE_LOCAL}, {"CHECK", PROXY_ROUTE_LOCAL}, {"TAKETHIS", PROXY_ROUTE_LOCAL},
      {"TAKEHEAD", PROXY_ROUTE_LOCAL}, {"HIST_CHECK", PROXY_ROUTE_LOCAL}, {"HIST_ADD", PROXY_ROUTE_LOCAL},
      {"TARNIL", PROXY_ROUTE_LOCAL}, {"XWIDE", PROXY_ROUTE_LOCAL}, {"XINDEX", PROXY_ROUTE_LOCAL},
      {"XQADD", PROXY_ROUTE_LOCAL}, {"XQSTATUS", PROXY_ROUTE_LOCAL}, {"XQDELETE", PROXY_ROUTE_LOCAL},
      {"XQLIST", PROXY_ROUTE_LOCAL}, {"FCMD", PROXY_ROUTE_LOCAL},
      // Reading.
      {"ARTICLE", PROXY_ROUTE_ARTICLE}, {"XOSEARCH", PROXY_ROUTE_SEARCH}, {"HEAD", PROXY_ROUTE_FORWARD},
      {"BODY", PROXY_ROUTE_FORWARD}, {"STAT", PROXY_ROUTE_FORWARD}, {"NEXT", PROXY_ROUTE_FORWARD},
      {"LAST", PROXY_ROUTE_FORWARD}, {"XOVER", PROXY_ROUTE_FORWARD}, {"XHDR", PROXY_ROUTE_FORWARD},
      {"XPAT", PROXY_ROUTE_FORWARD}, {"XOFIND", PROXY_ROUTE_FORWARD}, {"NEWNEWS", PROXY_ROUTE_FORWARD},
      {"XGTITLE", PROXY_ROUTE_FORWARD}, {"YELVAN", PROXY_ROUTE_FORWARD}, {"NOSUCH", PROXY_ROUTE_FORWARD},
  };
  for (const row &r : rows) EXPECT_EQ(r.route, proxy_route(r.word)) << r.word;
}

// The port the channel is connected to.
int peer_port(tcp_channel *ch) {
  int local = 0, peer = 0;
  tcp_getports(ch, &local, &peer);
  return peer;
}

// Six opens over three hosts make two full rounds. Each open uses a fresh channel, so the place to
// start from is remembered between calls and not in the channel.
TEST(ProxyHosts, EachOpenStartsOneHostFurtherAndFallsBackInListOrder) {
  mutex_init();
  int a = 0, dead = 0, c = 0;
  // The dead socket stays open until the end of the test, which keeps its port from being handed
  // to another program that might answer on it.
  int fa = loopback_test::socket_on(&a), fdead = loopback_test::socket_on(&dead, false),
      fc = loopback_test::socket_on(&c);
  // Mixes a comma with a space and a bare space, as both separate hosts in a list.
  std::string hosts = loopback_test::host(a) + ", " + loopback_test::host(dead) + " " + loopback_test::host(c);
  std::vector<int> got;
  for (int i = 0; i < 6; i++) {
    tcp_channel *ch = nullptr;
    TCP_NEW(&ch);
    // Each host carries its own port, and the ports collected in got show that it is used rather
    // than PROXY_PORT.
    ASSERT_EQ(1, proxy_tcp_open(ch, hosts.c_str(), PROXY_PORT, nullptr)) << i;
    got.push_back(peer_port(ch));
    tcp_free(&ch);
    // Take the connection off the backlog.
    int taken = accept(got.back() == a ? fa : fc, nullptr, nullptr);
    // Only the accepted end is closed; the listening sockets must last for all six rounds.
    if (taken >= 0) close(taken);
  }
  // Starts at the first, the second (dead: on to the third), the third, and round again.
  EXPECT_EQ((std::vector<int>{a, c, c, a, c, c}), got);
  tcp_channel *ch = nullptr;
  TCP_NEW(&ch);
  EXPECT_EQ(0, proxy_tcp_open(ch, "", PROXY_PORT, nullptr));
  // A list of nothing but separators has no host to try and must give 0, as must a list whose only
  // host is dead: the walk ends after one round.
  EXPECT_EQ(0, proxy_tcp_open(ch, " , ", PROXY_PORT, nullptr));
  EXPECT_EQ(0, proxy_tcp_open(ch, loopback_test::host(dead).c_str(), PROXY_PORT, nullptr));
  tcp_free(&ch);
  close(fa);
  close(fdead);
  close(fc);
}

// The counters behind the status texts are not reset here, so the first texts hold only if nothing
// in the same process has counted before.
TEST(ProxyText, XrefNumbersBlankTextsMadeUpNumbersAndStatusLines) {
  struct row {
    const char *xref, *group;
    int number;
  } rows[] = {
      {"host.test alt.one:5 alt.two:17", "alt.two", 17},
      {"host.test alt.one:5 alt.two:17", "alt.one", 5},
      {"host.test alt.one:5", "alt.on", 0},
      {"host.test alt.one:5", "one", 0},
      {"host alt.one:9", "", 0},
      {"", "alt.one", 0},
  };
  // A group has to match a whole name in the Xref text: "alt.on" is only the start of alt.one and
  // "one" only its end, so both give 0, the result for not found.
  for (const row &r : rows) EXPECT_EQ(r.number, xref_group_number(r.xref, r.group)) << r.xref << " " << r.group;
  EXPECT_EQ(1, text_is_blank(""));
  EXPECT_EQ(1, text_is_blank("  \t "));
  EXPECT_EQ(0, text_is_blank(" x "));
  // The first number is checked only for being positive, since the rule is that each call gives
  // the next one up.
  int first = proxy_made_up_number();
  EXPECT_GT(first, 0);
  EXPECT_EQ(first + 1, proxy_made_up_number());
  char buf[PROXY_STATS_SIZE];
  // With nothing counted the share is 0%, so the zero total must not be used as a divisor.
  EXPECT_STREQ("Proxy Xover=0 Body=0/0 Cached=0 Remote=0  0%", proxy_stats(buf));
  EXPECT_STREQ("Pull Body fetching Cached=0 Remote=0  0% cache hits", pull_body_stats(buf));
  // The share is the cached amount over the sum of both: 300 / (300 + 100) gives 75%.
  proxy_count_cache(1, 300);
  proxy_count_remote(100);
  proxy_count_xover(2, 0);
  // Here 0 counts as a cache hit and 1 as a remote fetch, so three zeros and a one give Cached=3
  // Remote=1, or 3 / 4 = 75%. These counts stay apart from the proxy ones.
  pull_body_count(0);
  pull_body_count(0);
  pull_body_count(0);
  pull_body_count(1);
  EXPECT_STREQ("Proxy Xover=2 Body=1/0 Cached=300 Remote=100  75%", proxy_stats(buf));
  EXPECT_STREQ("Pull Body fetching Cached=3 Remote=1  75% cache hits", pull_body_stats(buf));
}

}  // namespace
