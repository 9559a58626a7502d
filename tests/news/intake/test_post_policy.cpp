// The local posting policy as the intake runs it on local posts, through the whole store: the
// required and obsolete headers, the stamped headers, moderation and the site's header rules.
#include <gtest/gtest.h>

#include <string>

#include "news/intake/item_int.h"
#include "news/intake/post_policy.h"
#include "news/store/group.h"
#include "tests/news/item_test_util.h"

namespace {

// Feeds locally posted articles through the intake and hands each test the head that was stored,
// so the policy is judged by its visible result. SetUp builds an ordinary and a moderated group,
// art() builds the text, post() sends it as a given user, and has() searches the head that comes
// back. An empty head can mean a refusal or an accepted post that reached no group, so tests that
// must tell these apart also take the outcome.
class Policy : public zn_item_test::StoreFixture {
 protected:
  void SetUp() override {
    zn_item_test::StoreFixture::SetUp();
    gid_ = make_group("pol.test");
    group_create("pol.moderated", 1, &mod_, "moderated");
  }
  // Posts text as user (anonymous when empty) from 192.0.2.7; the head stored, "" when none.
  std::string post(const std::string &text, const std::string &user, zn_item_test::outcome *o = nullptr) {
    // The callback fills in what a login session would supply: the local-post mark, the user, the
    // source address and an id to fall back on.
    zn_item_test::outcome r = zn_item_test::feed(text, [&](item *it) {
      item_set_post(it);
      snprintf(it->user, sizeof it->user, "%s", user.c_str());
      snprintf(it->source, sizeof it->source, "%s", "192.0.2.7");
      snprintf(it->suggested_id, sizeof it->suggested_id, "%s", "<given@here>");
    });
    if (o) *o = r;
    // Slot 0 of the group list is read below, so an accepted post with no groups has to leave here
    // too.
    if (r.failed || r.groups.count == 0) return "";
    return zn_item_test::read_head(r.groups.gid[0], r.groups.number[0]);
  }
  // A plain, case-sensitive substring search: callers put "\r\n" before a name to tie it to a line
  // start, and after a value to rule out trailing text.
  static bool has(const std::string &head, const std::string &line) { return head.find(line) != std::string::npos; }
  int gid_ = -1, mod_ = -1;
};

// Each line in headers must bring its own "\r\n", because the one added after them forms the blank
// line before the body. Empty headers work too, as the Subject line is already ended.
std::string art(const std::string &headers, const std::string &group = "pol.test") {
  return "Newsgroups: " + group + "\r\nSubject: policy\r\n" + headers + "\r\nline one\r\nline two\r\n";
}

TEST_F(Policy, RequiredAndObsoleteHeadersRefuseThePost) {
  // The obsolete cases carry a From so that the missing-From error can't mask theirs. The
  // lower-case relay-version shows that names match in any case, while the error uses the fixed
  // spelling.
  struct {
    std::string headers, error;
  } cases[] = {
      {"", "Header (From) is required"},
      {"From: a@b.c\r\nReceived: from x\r\n", "Header (Received) is obsolete"},
      {"From: a@b.c\r\nrelay-version: 1\r\n", "Header (Relay-Version) is obsolete"},
  };
  for (auto &k : cases) {
    zn_item_test::outcome o;
    EXPECT_EQ("", post(art(k.headers), "", &o));
    EXPECT_EQ(k.error, o.error);
  }
}

TEST_F(Policy, ServerOwnedHeadersAreStamped) {
  std::string head = post(art("From: a@b.c\r\nX-Authenticated-User: mallory\r\nNNTP-Posting-Host: 10.1.1.1\r\n"), "alice");
  ASSERT_NE("", head);
  EXPECT_TRUE(has(head, "X-Authenticated-User: alice\r\n")) << head;
  EXPECT_FALSE(has(head, "mallory"));
  EXPECT_TRUE(has(head, "NNTP-Posting-Host: 192.0.2.7\r\n"));
  EXPECT_TRUE(has(head, "Message-ID: <given@here>\r\n"));
  EXPECT_TRUE(has(head, "!not-for-mail\r\n"));
  EXPECT_TRUE(has(head, "\r\nDate: "));
  EXPECT_TRUE(has(head, "\r\nBytes: "));
  EXPECT_TRUE(has(head, "\r\nX-Trace: ")) << head;
  // The trailing " (" keeps this from matching the NNTP-Posting-Host line, where the address is
  // followed directly by the line end.
  EXPECT_TRUE(has(head, " 192.0.2.7 (")) << "the trace names the source";
  // An anonymous post carries no authenticated user, whatever the poster wrote.
  head = post(art("From: a@b.c\r\nMessage-ID: <own@id>\r\nX-Authenticated-User: mallory\r\n"), "");
  EXPECT_FALSE(has(head, "X-Authenticated-User"));
  // Also proves that the post was stored, since the absence check above would pass on an empty
  // head.
  EXPECT_TRUE(has(head, "Message-ID: <own@id>\r\n"));
}

TEST_F(Policy, DateIsKeptOrReplacedAndSiteRulesApply) {
  // Strip names are given once with a colon and once without, and both must work. An added header
  // without a colon must not appear in the head.
  reconfigure("\tg_post_replace_date \"true\"\n\tg_hdr_strip \"X-Private:\"\n\tg_hdr_strip \"Organization\"\n"
              "\tg_hdr_add \"X-Site: one\"\n\tg_hdr_add \"novalue\"\n");
  std::string head = post(art("From: a@b.c\r\nDate: Thu, 01 Jan 1970 00:00:00 GMT\r\nX-Private: secret\r\n"
                              "Organization: org\r\nMessage-ID: <d1@id>\r\n"),
                          "alice");
  // Must come before the absence checks, which an empty head would satisfy.
  ASSERT_NE("", head);
  EXPECT_FALSE(has(head, "1970"));
  EXPECT_FALSE(has(head, "X-Private"));
  EXPECT_FALSE(has(head, "Organization"));
  EXPECT_TRUE(has(head, "X-Site: one\r\n")) << head;
  EXPECT_FALSE(has(head, "novalue"));
}

TEST_F(Policy, ModerationTakesApprovalOnlyFromTheModerator) {
  // The group is written with a dash for its dot, followed by the moderator's address and login.
  // The user is compared with the login, while the refusal text quotes the address.
  ASSERT_TRUE(zn_test::write_file(dir_.path() + "/moderators.local", "pol-moderated:mod@example.com:modlogin\n"));
  struct {
    const char *name;
    bool match_setting;
    std::string user, headers;
    std::string error;     // "" when taken
    // The post is accepted without error, yet no group receives it.
    bool to_moderator;
    bool approved_added;
  } cases[] = {
      {"anonymous with Approved", false, "", "Approved: x@y\r\n", "Sorry you must login to post to a moderated group", false, false},
      {"anonymous with Approved, check on", true, "", "Approved: x@y\r\n", "Sorry you must login to post to a moderated group", false, false},
      {"anonymous without Approved", false, "", "", "", true, false},
      {"another user with Approved", false, "bob", "Approved: x@y\r\n", "Sorry you (bob) don't match moderator (mod@example.com)", false, false},
      {"the moderator with Approved", false, "modlogin", "Approved: x@y\r\n", "", false, false},
      {"the moderator without Approved, check on", true, "modlogin", "", "", false, true},
      {"the moderator without Approved, check off", false, "modlogin", "", "", true, false},
  };
  int n = 0;
  for (auto &k : cases) {
    SCOPED_TRACE(k.name);
    // Applied for every case, so that the last one doesn't run with the check its predecessor
    // turned on.
    reconfigure(k.match_setting ? "\tg_moderator_match \"true\"\n" : "");
    // A fresh id per case keeps one post from counting as a repeat of another.
    std::string id = "<m" + std::to_string(n++) + "@id>";
    zn_item_test::outcome o;
    std::string head = post(art("From: a@b.c\r\nMessage-ID: " + id + "\r\n" + k.headers, "pol.moderated"), k.user, &o);
    EXPECT_EQ(k.error, o.failed ? o.error : "");
    // A refused post has an empty head as well, which the next check would take for one sent to
    // the moderator.
    if (!k.error.empty()) continue;
    EXPECT_EQ(k.to_moderator, head.empty()) << "a post for the moderator is not stored";
    if (k.approved_added) {
      EXPECT_TRUE(has(head, "Approved: modlogin\r\n")) << head;
    }
  }
}

}  // namespace
