// Read rights, client numbers and BODY without login checks, on the article store of this
// process and a session record whose client end is a loopback socket of the test.
#include <gtest/gtest.h>

#include <string>

#include "news/link/mlink.h"
#include "news/nntp/nntp_read.h"
#include "runtime/tcplib.h"
#include "tests/news/item_test_util.h"
#include "tests/news/nntp_test_util.h"

namespace {

using nntp_test::Client;

// The caller passes mid with its angle brackets. The last body line is already dot-stuffed, so the
// text is in the form a client sends and the store receives.
std::string article(const std::string &groups, const std::string &mid) {
  return "Path: t\r\nFrom: a@b.test\r\nSubject: s\r\nNewsgroups: " + groups + "\r\nMessage-ID: " + mid +
         "\r\n\r\nbody of " + mid + "\r\n..dot\r\n";
}

// Each test gets a fresh session record over the fixture's store. Tests that only ask for rights
// or numbers leave listener_ null; a test that reads replies calls attach first.
class NntpReadRights : public zn_item_test::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    ASSERT_EQ(1, mlink_new(&m_));
  }
  // Undoes SetUp in reverse: the session and its listener go before the store beneath them.
  void TearDown() override {
    mlink_free(&m_);
    tcp_free(&listener_);
    StoreFixture::TearDown();
  }
  // The session's client end: the returned client reads what the session writes.
  void attach(Client &c) {
    // Port 0 lets the system pick a free port, which tcp_getmyport then reads back. The connect
    // can come before the accept in this one thread because the kernel completes it into the
    // listener's backlog.
    int port = 0;
    ASSERT_EQ(1, tcp_listen(&listener_, 0, "127.0.0.1", 1));
    ASSERT_EQ(1, tcp_getmyport(listener_, &port));
    ASSERT_TRUE(c.connect_to("127.0.0.1", port));
    ASSERT_EQ(1, tcp_accept(listener_, &m_->link));
  }
  mlink *m_ = nullptr;
  tcp_channel *listener_ = nullptr;
};

TEST_F(NntpReadRights, ReadListDecidesGroupsAndCrosspostsAnyOfTheirGroups) {
  m_->login_required = 0;
  // Has to come before the first make_group: with no list and no login required, the answer is
  // still 1 on an empty store.
  EXPECT_EQ(1, nntp_can_read_any(m_)) << "no group exists at all";
  int secret = make_group("fix.secret"), open = make_group("fix.read");
  // Stored first under fix.secret: the history names that group.
  zn_item_test::outcome both = zn_item_test::feed(article("fix.secret,fix.read", "<both@r.test>"));
  zn_item_test::outcome hidden = zn_item_test::feed(article("fix.secret", "<hidden@r.test>"));
  ASSERT_FALSE(both.failed) << both.error;
  ASSERT_FALSE(hidden.failed) << hidden.error;
  // Pins what the rows rely on: the crosspost is looked up below through the group that some lists
  // deny.
  ASSERT_EQ(secret, both.groups.gid[0]);
  // Expected answers per list. With "*,!fix.secret" the crosspost stays readable through fix.read
  // though its first group is denied, while the article in fix.secret alone is not. A blank after
  // the comma and upper case change nothing.
  struct {
    const char *list;
    int open, secret, any, both, hidden;
  } rows[] = {
      {"", 1, 1, 1, 1, 1},  // no list: everything
      {"!*", 0, 0, 0, 0, 0},
      {"*,!fix.secret", 1, 0, 1, 1, 0},
      {"*, !fix.secret", 1, 0, 1, 1, 0},
      {"FIX.*", 1, 1, 1, 1, 1},
      {"fix.secret", 0, 1, 1, 1, 1},
      {"other.*", 0, 0, 0, 0, 0},
  };
  for (const auto &r : rows) {
    mlink_set_read_groups(m_, r.list);
    EXPECT_EQ(r.open, nntp_can_read_group(m_, open)) << r.list;
    EXPECT_EQ(r.secret, nntp_can_read_group(m_, secret)) << r.list;
    EXPECT_EQ(r.any, nntp_can_read_any(m_)) << r.list;
    EXPECT_EQ(r.both, nntp_can_read_article(m_, both.groups.gid[0], both.groups.number[0])) << r.list;
    EXPECT_EQ(r.hidden, nntp_can_read_article(m_, hidden.groups.gid[0], hidden.groups.number[0])) << r.list;
    int gid = 0, num = 0, by_id = 0;
    char err[NNTP_ERR_SIZE] = "";
    // Selecting by message-id has to agree with the direct rights check on the same article.
    EXPECT_EQ(r.both, nntp_item_select(m_, "<both@r.test>", &gid, &num, &by_id, err)) << r.list << " " << err;
  }
  EXPECT_EQ(0, nntp_can_read_group(m_, 9999)) << "no such group";
  // An empty list allows everything, so the 0 that follows comes from login_required alone.
  mlink_set_read_groups(m_, "");
  m_->login_required = 1;
  EXPECT_EQ(0, nntp_can_read_any(m_));
}

// Too large a number is capped at 2147483647; negative, empty, null or non-numeric text gives 0.
// Reading stops at the first character that is no digit, so "15-20" gives 15.
TEST_F(NntpReadRights, ClientNumbersAreHeldToBounds) {
  struct {
    const char *text;
    int n;
  } rows[] = {{"12", 12},          {" 7", 7},      {"2147483647", 2147483647}, {"2147483648", 2147483647},
              {"999999999999999999999999", 2147483647}, {"-5", 0}, {"abc", 0}, {"", 0}, {nullptr, 0}, {"15-20", 15}};
  for (const auto &r : rows) EXPECT_EQ(r.n, nntp_number(r.text)) << (r.text ? r.text : "(null)");
}

TEST_F(NntpReadRights, BodyWithoutChecksServesALockedOutSessionAndIsCounted) {
  make_group("fix.read");
  zn_item_test::outcome o = zn_item_test::feed(article("fix.read", "<noauth@r.test>"));
  ASSERT_FALSE(o.failed) << o.error;
  Client c;
  attach(c);
  // Either setting alone would refuse a normal read, so the 222 reply shows that neither is
  // consulted.
  m_->login_required = 1;
  mlink_set_read_groups(m_, "!*");
  int stored = 0, fetched = 0, stored_after = 0;
  // The counts are not tied to a session, so the test compares the stored count before and after
  // instead of expecting a fixed value.
  nntp_body_counts(&stored, &fetched);
  EXPECT_EQ(1, nntp_body_noauth(m_, "<noauth@r.test>"));
  EXPECT_EQ("222 " + std::to_string(o.groups.number[0]) + " <noauth@r.test> article retrieved - body follows",
            c.line_or_empty());
  EXPECT_EQ("body of <noauth@r.test>", c.line_or_empty());
  // The client reads raw lines, so the stored double dot arrives unchanged.
  EXPECT_EQ("..dot", c.line_or_empty());
  EXPECT_EQ(".", c.line_or_empty());
  nntp_body_counts(&stored_after, &fetched);
  EXPECT_EQ(stored + 1, stored_after);
  char text[NNTP_ERR_SIZE];
  EXPECT_EQ(0u, std::string(mid_stats(text)).rfind(" Mid Requests ", 0)) << text;
  EXPECT_NE(std::string::npos, std::string(text).find(", mixups ")) << text;
}

}  // namespace
