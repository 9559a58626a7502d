// The proxy thread's list work on a real store and scripted upstreams: one file per g_proxy line,
// the merged list with the first line winning, the local groups made from it, files reused
// within the hour, refused and broken lists, and the merged list sent to a session.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <thread>

#include "news/link/mlink.h"
#include "news/nntp/proxy.h"
#include "news/store/group.h"
#include "runtime/tcplib.h"
#include "tests/news/item_test_util.h"
#include "tests/news/nntp_test_util.h"
#include "tests/news/proxy_test_util.h"

namespace {

using zn_proxy_test::FakeUpstream;

// Two scripted upstreams with overlapping lists feed one store. Each test runs
// proxy_fetch_all_active with m_ as its session, then checks both outcomes: the files in the
// store's folder through home(), and the groups through range().
class ProxyLists : public zn_item_test::StoreFixture {
 protected:
  void SetUp() override {
    zn_item_test::StoreFixture::SetUp();
    // The fetched flag outlives a single test, so without this a later test could reuse lists
    // instead of asking its own upstreams.
    proxy_fetched_reset();
    // The two lists collide on purpose: x.one has other numbers in each, and X.Two differs from
    // x.two in case. bad..name fits no pattern and has an empty part; other.skip is well formed
    // but outside the patterns of the first line.
    first_.list_reply = "215 list\r\nx.one 10 5 y\r\nX.Two 3 1 m\r\nbad..name 1 1 y\r\nother.skip 4 4 y\r\n.\r\n";
    second_.list_reply = "215 list\r\nx.two 99 1 y\r\nz.three 7 7 y\r\nx.one 50 1 y\r\n.\r\n";
    ASSERT_TRUE(first_.start());
    ASSERT_TRUE(second_.start());
    // lines() reads the ports of both upstreams, so it has to follow their start.
    lines("");
    ASSERT_EQ(1, mlink_new(&m_));
    m_->group = -1;
  }
  void TearDown() override {
    mlink_free(&m_);
    zn_item_test::StoreFixture::TearDown();
  }
  // The order of the g_proxy lines matters: first_ becomes active_0.dat and wins the merge,
  // second_ becomes active_1.dat.
  void lines(const std::string &extra) {
    reconfigure("\tg_proxy host=\"127.0.0.1:" + std::to_string(first_.port) + "\" groups=\"x.*,X.*\"\n" +
                "\tg_proxy host=\"127.0.0.1:" + std::to_string(second_.port) + "\"\n" + extra);
  }
  std::string home(const std::string &name) { return zn_test::read_file(dir_.path() + "/" + name); }
  // Gives a group as "low-high/count" plus flags, or "none" when group_find knows no such name. A
  // list line holds the high number first, so "x.one 10 5 y" reads "5-10/6 up".
  std::string range(const std::string &name) {
    int gid = group_find(name.c_str());
    if (gid < 0) return "none";
    int low = 0, high = 0, count = 0;
    group_range(gid, &low, &high, &count);
    return std::to_string(low) + "-" + std::to_string(high) + "/" + std::to_string(count) +
           (group_is_upstream(gid) ? " up" : "") + (group_is_moderated(gid) ? " m" : "");
  }
  FakeUpstream first_, second_;
  mlink *m_ = nullptr;
};

TEST_F(ProxyLists, EachUpstreamHasItsFileAndTheFirstLineWinsTheMerge) {
  ASSERT_EQ(1, proxy_fetch_all_active(m_));
  EXPECT_EQ("x.one 10 5 y\r\nX.Two 3 1 m\r\n", home("active_0.dat")) << "its patterns; valid names only";
  EXPECT_EQ("x.two 99 1 y\r\nz.three 7 7 y\r\nx.one 50 1 y\r\n", home("active_1.dat"));
  // x.one keeps 10 5 from the first file, not 50 1, and X.Two keeps its spelling and its m flag;
  // only z.three is new in the second file.
  EXPECT_EQ("x.one 10 5 y\r\nX.Two 3 1 m\r\nz.three 7 7 y\r\n", home("active_all.dat"))
      << "names compare without case";
  EXPECT_EQ("5-10/6 up", range("x.one"));
  EXPECT_EQ("1-3/3 up m", range("X.Two"));
  EXPECT_EQ("7-7/1 up", range("z.three"));
  EXPECT_EQ("none", range("other.skip"));
}

TEST_F(ProxyLists, ASecondPassWithinTheHourReusesTheFilesAndStillMerges) {
  ASSERT_EQ(1, proxy_fetch_all_active(m_));
  // With the merged file gone, its return proves that the second pass builds it from the kept
  // files, without another LIST to either upstream.
  ASSERT_EQ(0, remove((dir_.path() + "/active_all.dat").c_str()));
  ASSERT_EQ(1, proxy_fetch_all_active(m_));
  EXPECT_EQ(1, first_.count_prefix("list"));
  EXPECT_EQ(1, second_.count_prefix("list"));
  EXPECT_EQ("x.one 10 5 y\r\nX.Two 3 1 m\r\nz.three 7 7 y\r\n", home("active_all.dat"));
  // A new run (the flag starts clear) fetches every list once more.
  proxy_fetched_reset();
  ASSERT_EQ(1, proxy_fetch_all_active(m_));
  EXPECT_EQ(2, first_.count_prefix("list"));
}

TEST_F(ProxyLists, NocreateOnlyUpdatesGroupsKnownHere) {
  lines("\tg_proxy_nocreate true\n");
  // Made before the fetch, this group takes over the range of the list and becomes an upstream
  // one; the other listed names stay unknown.
  make_group("z.three");
  ASSERT_EQ(1, proxy_fetch_all_active(m_));
  EXPECT_EQ("none", range("x.one"));
  EXPECT_EQ("none", range("X.Two"));
  EXPECT_EQ("7-7/1 up", range("z.three"));
}

TEST_F(ProxyLists, ARefusedOrBrokenListLeavesTheLastFileInPlace) {
  ASSERT_TRUE(zn_test::write_file(dir_.path() + "/active_0.dat", "x.old 4 2 y\r\n"));
  first_.list_reply = "502 not for you\r\n";
  ASSERT_EQ(1, proxy_fetch_all_active(m_));
  EXPECT_EQ("x.old 4 2 y\r\n", home("active_0.dat"));
  // The old file still takes part in the merge. As it names neither x.one nor x.two, the lines of
  // the second upstream now count for both.
  EXPECT_EQ("x.old 4 2 y\r\nx.two 99 1 y\r\nz.three 7 7 y\r\nx.one 50 1 y\r\n", home("active_all.dat"));
  EXPECT_EQ("2-4/3 up", range("x.old"));

  // Without the reset the pass could reuse the files, and the cut-off list would never be read.
  proxy_fetched_reset();
  first_.list_reply = "215 list\r\nx.new 1 1 y\r\n";  // and the connection ends without "."
  first_.close_after_list = true;
  ASSERT_EQ(1, proxy_fetch_all_active(m_));
  EXPECT_EQ("x.old 4 2 y\r\n", home("active_0.dat"));
  struct stat st;
  // A broken download must not leave its temporary file behind.
  EXPECT_NE(0, stat((dir_.path() + "/active_0.dat_tmp").c_str(), &st));
}

TEST_F(ProxyLists, NoLinesStillWriteAnEmptyMergedList) {
  reconfigure("");
  ASSERT_EQ(1, proxy_fetch_all_active(m_));
  struct stat st;
  // The file has to exist with size 0; a missing one would fail here.
  ASSERT_EQ(0, stat((dir_.path() + "/active_all.dat").c_str(), &st));
  EXPECT_EQ(0, st.st_size);
}

TEST_F(ProxyLists, TheMergedListGoesToASessionAsFarAsItMayRead) {
  ASSERT_EQ(1, proxy_fetch_all_active(m_));
  tcp_channel *listener = nullptr;
  ASSERT_EQ(1, tcp_listen(&listener, 0, "127.0.0.1", 1));
  int port = 0;
  ASSERT_EQ(1, tcp_getmyport(listener, &port));
  nntp_test::Client c;
  // The connection completes in the listener's backlog, so one thread can connect first and accept
  // afterwards.
  ASSERT_TRUE(c.connect_to("127.0.0.1", port));
  ASSERT_EQ(1, tcp_accept(listener, &m_->link));
  // Leaves out z.three, the third line of the merged list.
  mlink_set_read_groups(m_, "x.*");
  EXPECT_EQ(1, proxy_load_active_all(m_));
  std::string l;
  ASSERT_TRUE(c.line(&l));
  EXPECT_EQ("x.one 10 5 y", l);
  ASSERT_TRUE(c.line(&l));
  EXPECT_EQ("X.Two 3 1 m", l) << "names are matched lower-cased";
  // Closing the server end lets the next read fail at once instead of waiting out its ten seconds.
  tcp_close(m_->link);
  EXPECT_FALSE(c.line(&l)) << "nothing more: " << l;
  tcp_free(&listener);
}

}  // namespace
