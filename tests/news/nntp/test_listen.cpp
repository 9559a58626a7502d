// The wait chain of the accept loop.
#include <gtest/gtest.h>

#include "news/nntp/listen.h"
#include "runtime/tcplib.h"

namespace {

// Each null-terminated list is appended behind the current tail. An empty list leaves head and
// tail alone, both before the first entry and between two lists, and the stale next pointers set
// here must be overwritten, with c's ending null.
TEST(AcceptChain, ChainLinksListsInOrderAndClearsOldLinks) {
  tcp_channel a{}, b{}, c{}, stale{};
  a.next = &stale;
  b.next = &stale;
  c.next = &stale;
  tcp_channel *first[] = {&a, &b, nullptr, nullptr};
  tcp_channel *empty[] = {nullptr, nullptr};
  tcp_channel *second[] = {&c, nullptr, nullptr};
  tcp_channel *head = nullptr, *tail = nullptr;
  startnews_chain(&head, empty, &tail);
  EXPECT_EQ(head, nullptr);
  startnews_chain(&head, first, &tail);
  startnews_chain(&head, empty, &tail);
  startnews_chain(&head, second, &tail);
  EXPECT_EQ(head, &a);
  EXPECT_EQ(a.next, &b);
  EXPECT_EQ(b.next, &c);
  EXPECT_EQ(c.next, nullptr);
  EXPECT_EQ(tail, &c);
}

}  // namespace
