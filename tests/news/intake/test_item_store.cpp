// Storing accepted articles and reading them back: the stored head and body bytes of a table of
// articles, numbering (local and replicated), head-only articles, reads by number and by
// message-id, damaged parts, the intake counters and the expired-group step.
#include <fcntl.h>
#include <limits.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "news/intake/item.h"
#include "news/settings/nlib.h"
#include "news/store/db.h"
#include "news/store/group.h"
#include "news/store/hist.h"
#include "news/store/index.h"
#include "runtime/mutex.h"
#include "tests/news/item_test_util.h"
#include "tests/news/read_fixture.h"

namespace {

using zn_item_test::feed;
using zn_item_test::stage_in;
using zn_item_test::outcome;
using zn_item_test::raw_part;
using zn_item_test::read_body;
using zn_item_test::read_head;

// Replaces each occurrence of from, left to right. The search goes on behind the inserted text, so
// a replacement that contains from is not replaced again. from must not be empty: an empty text is
// found at every position and the loop would not end.
std::string replace_all(std::string text, const std::string &from, const std::string &to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
  return text;
}

// Line feeds of the body: after the head's blank line.
int count_body_lf(const std::string &text) {
  // The first CR LF CR LF ends the head, and counting starts behind its four bytes, so neither the
  // head's line feeds nor the blank line's are counted. A text ending in "\r\n\r\nb\r\n" gives 1.
  // A text without a blank line has no body and gives 0.
  size_t blank = text.find("\r\n\r\n");
  if (blank == std::string::npos) return 0;
  return (int)std::count(text.begin() + (long)blank + 4, text.end(), '\n');
}

// Fixture of the tests that run on a store inside this process. It adds a path stamp to the base
// fixture's set-up, which is why the first table case expects "stamp.test!" in front of the Path
// it sent.
class ItemStore : public zn_item_test::StoreFixture {
 protected:
  void SetUp() override {
    zn_item_test::StoreFixture::SetUp();
    setup("\tg_path_stamp \"stamp.test\"\n");
  }
};

// {G} is the case's own group, {G2} a second one, {BYTES} the bytes of the text as received and
// {LINES} the lines of its body, {LONG} the groups of a cross-post whose Xref passes 990 characters.
struct stored_case {
  const char *name;
  std::string article;
  // The expected stored head without its Xref line. The test appends that line itself, because it
  // holds numbers known only once the article is stored.
  std::string head;
  std::string body;  // the body part after its Xref line
};

// Names of 75 characters, told apart by their last 70. An Xref entry adds a blank, a colon and the
// number: with one-digit numbers that is 78, so "Xref: localhost" and 12 entries take 951
// characters, and a thirteenth would make 1029 and pass 990.
std::string long_name(int i) { return "long." + std::string(70, (char)('a' + i)); }

TEST_F(ItemStore, StoredBytesOfATableOfArticles) {
  // The value is 230 + 1 + 69 = 300 characters with its single blank at offset 230. Behind the
  // nine characters of "Subject: " that blank stands at column 239, which leaves the fold one
  // possible place.
  std::string subject300 = std::string(230, 's') + " " + std::string(69, 't');
  std::string long_groups;
  for (int i = 0; i < 13; i++) long_groups.append(i ? "," : "").append(long_name(i));
  // In the expected heads {BYTES} is the size of the text as sent, so the stamp added to Path is
  // not part of it. Cases that send their own Bytes and Lines spell the values out instead.
  const std::vector<stored_case> cases = {
      {"head lines in slot order, others after them, Path stamped",
       "Newsgroups: {G}\r\nSubject: Hello\r\nX-Custom: one\r\nFrom: a@b.test\r\nMessage-ID: <order@t>\r\n"
       "Path: peer!poster\r\nDate: Mon, 14 Dec 2026 10:00:00 GMT\r\n\r\nBody line 1\r\n..dot stuffed\r\n",
       "Subject: Hello\r\nFrom: a@b.test\r\nDate: Mon, 14 Dec 2026 10:00:00 GMT\r\nMessage-ID: <order@t>\r\n"
       "Bytes: {BYTES}\r\nLines: {LINES}\r\nPath: stamp.test!peer!poster\r\nNewsgroups: {G}\r\nX-Custom: one\r\n",
       "\r\nBody line 1\r\n..dot stuffed\r\n"},
      {"Bytes and Lines given are kept",
       "From: a@b.test\r\nNewsgroups: {G}\r\nMessage-ID: <given@t>\r\nLines: 99\r\nBytes: 5\r\n\r\nx\r\n",
       "From: a@b.test\r\nMessage-ID: <given@t>\r\nBytes: 5\r\nLines: 99\r\nNewsgroups: {G}\r\n", "\r\nx\r\n"},
      {"no blank line: head stored, body part empty, no Lines for an empty body",
       "From: a@b.test\r\nNewsgroups: {G}\r\nMessage-ID: <noblank@t>\r\n",
       "From: a@b.test\r\nMessage-ID: <noblank@t>\r\nBytes: {BYTES}\r\nNewsgroups: {G}\r\n", "\r\n"},
      {"a folded header stays folded with one blank",
       "From: a@b.test\r\nX-Long: first\r\n\tsecond\r\nNewsgroups: {G}\r\nMessage-ID: <folded@t>\r\n\r\nb\r\n",
       "From: a@b.test\r\nMessage-ID: <folded@t>\r\nBytes: {BYTES}\r\nLines: {LINES}\r\nNewsgroups: {G}\r\n"
       "X-Long: first\r\n second\r\n",
       "\r\nb\r\n"},
      {"a 300-character Subject is folded at its blank before character 248",
       "Subject: " + subject300 + "\r\nFrom: a@b.test\r\nNewsgroups: {G}\r\nMessage-ID: <subject@t>\r\n\r\nb\r\n",
       "Subject: " + subject300.substr(0, 230) + "\r\n" + subject300.substr(230) +
           "\r\nFrom: a@b.test\r\nMessage-ID: <subject@t>\r\nBytes: {BYTES}\r\nLines: {LINES}\r\nNewsgroups: {G}\r\n",
       "\r\nb\r\n"},
      {"a 300-character Subject without a blank stays on its line",
       "Subject: " + std::string(300, 'u') + "\r\nFrom: a@b.test\r\nNewsgroups: {G}\r\nMessage-ID: <unbroken@t>\r\n\r\nb\r\n",
       "Subject: " + std::string(300, 'u') +
           "\r\nFrom: a@b.test\r\nMessage-ID: <unbroken@t>\r\nBytes: {BYTES}\r\nLines: {LINES}\r\nNewsgroups: {G}\r\n",
       "\r\nb\r\n"},
      {"cross-post", "From: a@b.test\r\nNewsgroups: {G},{G2}\r\nMessage-ID: <cross@t>\r\n\r\nb\r\n",
       "From: a@b.test\r\nMessage-ID: <cross@t>\r\nBytes: {BYTES}\r\nLines: {LINES}\r\nNewsgroups: {G},{G2}\r\n",
       "\r\nb\r\n"},
      {"Xref cut at 990 characters",
       "From: a@b.test\r\nNewsgroups: " + long_groups + "\r\nMessage-ID: <longxref@t>\r\n\r\nb\r\n",
       "From: a@b.test\r\nMessage-ID: <longxref@t>\r\nBytes: {BYTES}\r\nLines: {LINES}\r\nNewsgroups: " + long_groups +
           "\r\n",
       "\r\nb\r\n"},
  };
  for (int i = 0; i < 13; i++) make_group(long_name(i));
  int k = 0;
  for (const stored_case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case files into groups of its own, case0.one and case0.two for the first, so numbers
    // and index records of one case cannot show up in another.
    std::string g = "case" + std::to_string(k) + ".one", g2 = "case" + std::to_string(k) + ".two";
    k++;
    int gid = make_group(g), gid2 = make_group(g2);
    std::string text = replace_all(replace_all(c.article, "{G2}", g2), "{G}", g);
    outcome o = feed(text);
    ASSERT_FALSE(o.failed) << o.error;
    ASSERT_GE(o.groups.count, 1);
    // Whole entries only, as many as fit in 990 characters.
    std::string xref = "Xref: localhost";
    // Rebuilds the expected Xref line from the numbers the store really gave. The limit covers
    // "Xref: localhost" and the entries but not the line end, which is added after the loop, so a
    // line of exactly 990 characters is still allowed. The loop stops at the first entry that does
    // not fit, even if a shorter one follows.
    for (int i = 0; i < o.groups.count; i++) {
      std::string entry = std::string(" ") + group_name_ptr(o.groups.gid[i]) + ":" + std::to_string(o.groups.number[i]);
      if (xref.size() + entry.size() > 990) break;
      xref += entry;
    }
    xref += "\r\n";
    std::string head = replace_all(replace_all(c.head, "{G2}", g2), "{G}", g);
    head = replace_all(replace_all(head, "{BYTES}", std::to_string(text.size())), "{LINES}",
                       std::to_string(count_body_lf(text)));
    EXPECT_EQ(head + xref, raw_part(o.head));
    // The Xref line is stored twice, at the end of the head part and again at the start of the
    // body part, and both copies must agree.
    EXPECT_EQ(xref + c.body, raw_part(o.body));
    // Readers get the head as stored and the body from the blank line on.
    EXPECT_EQ(head + xref, read_head(o.groups.gid[0], o.groups.number[0]));
    // Dropping two bytes removes the blank line that the stored body part still carries:
    // "\r\nx\r\n" is read as "x\r\n", and the case without a blank line is read as an empty body.
    EXPECT_EQ(c.body.substr(2), read_body(o.groups.gid[0], o.groups.number[0]).text);
    if (c.article.find("{G2}") != std::string::npos) {
      ASSERT_EQ(2, o.groups.count);
      EXPECT_EQ(gid, o.groups.gid[0]);
      EXPECT_EQ(gid2, o.groups.gid[1]);
      IdxRec r1, r2;
      char err[IDX_TEXT_SIZE];
      ASSERT_EQ(1, idx_get(gid, o.groups.number[0], &r1, err)) << err;
      ASSERT_EQ(1, idx_get(gid2, o.groups.number[1], &r2, err)) << err;
      EXPECT_EQ(0, r1.xpost);
      EXPECT_EQ(1, r2.xpost) << "only the second copy is a cross-post";
      // A cross-post is stored once: the records of both groups point at the same head offset and
      // carry the same body length, and they differ in the xpost mark.
      EXPECT_EQ(r1.head_offset, r2.head_offset);
      EXPECT_EQ(r1.body_len, r2.body_len);
    }
  }
}

TEST_F(ItemStore, ReadsByNumberAndByMessageId) {
  int gid = make_group("read.one");
  // Numbers are counted from the group's present high instead of a fixed start, so the test does
  // not depend on where a new group begins.
  int first = group_high(gid) + 1;
  std::vector<std::string> bodies;
  for (int i = 0; i < 30; i++) {
    // Bodies grow by 37 bytes a step, from an empty second line at i = 0 to 1073 x's at i = 29, so
    // a wrong offset or length shows up as a neighbour's bytes. The leading CR LF is the head's
    // blank line and is cut off again before the comparison.
    std::string body = "\r\nline " + std::to_string(i) + "\r\n" + std::string((size_t)i * 37, 'x') + "\r\n";
    outcome o = feed("From: a@b.test\r\nNewsgroups: read.one\r\nMessage-ID: <r" + std::to_string(i) + "@t>\r\n" + body);
    ASSERT_FALSE(o.failed) << o.error;
    EXPECT_EQ(first + i, o.groups.number[0]) << "numbers follow each other";
    bodies.push_back(body.substr(2));
  }
  for (int i = 0; i < 30; i++) {
    std::string mid = "<r" + std::to_string(i) + "@t>";
    int g = -1, n = -1;
    ASSERT_EQ(1, hist_lookup(mid.c_str(), &g, &n, 0)) << mid;
    EXPECT_EQ(gid, g);
    EXPECT_EQ(first + i, n);
    std::string head = read_head(g, n);
    EXPECT_NE(std::string::npos, head.find("Message-ID: " + mid + "\r\n")) << head;
    EXPECT_EQ(bodies[(size_t)i], read_body(g, n).text);
    int len = 0;
    char err[ITEM_TEXT_SIZE];
    ASSERT_EQ(1, item_get_body(g, n, &len, err)) << err;
    // The length item_get_body reports is that of the text a reader gets, with neither the stored
    // Xref line nor the blank line counted.
    EXPECT_EQ((int)bodies[(size_t)i].size(), len);

    header_set hs{};
    int hlen = 0;
    char *text = item_head_ids(g, n, &hs, &hlen);
    ASSERT_NE(nullptr, text);
    EXPECT_STREQ(mid.c_str(), hs.slot[HDR_MESSAGE_ID].value);
    EXPECT_STREQ(("localhost read.one:" + std::to_string(n)).c_str(), hs.slot[HDR_XREF].value);
    // Absent headers come back in two forms: Xbody as an empty text here, Subject as a null
    // pointer below. Code that reads a slot has to know which one it may meet.
    EXPECT_STREQ("", hs.slot[HDR_XBODY].value) << "absent values are empty texts";
    ASSERT_NE(nullptr, hs.slot[HDR_BYTES].value);
    EXPECT_GT(atoi(hs.slot[HDR_BYTES].value), hlen) << "head and body lengths together";
    EXPECT_EQ(nullptr, hs.slot[HDR_SUBJECT].value);
    // The header values and the head text are released by separate calls. item_free_headers also
    // sets the slots back to null, so the set holds no stale pointers afterwards.
    item_free_headers(&hs);
    EXPECT_EQ(nullptr, hs.slot[HDR_MESSAGE_ID].value);
    item_free_text(text);
  }
  std::string err;
  // The 30 articles took first to first + 29, so first + 30 is the nearest number that was never
  // given out.
  EXPECT_EQ("", read_head(gid, first + 30, &err));
  EXPECT_NE("", err) << "a number never stored names its failure";
}

TEST_F(ItemStore, HeadOnlyArticleHasNoBodyYet) {
  int gid = make_group("head.only");
  // The callback marks the item as head-only. The sender's Xref "upstream.test head.only:5" is
  // then kept as Xbody, with a blank in place of the colon, which records where the body can be
  // had, while the new Xref carries the local host and number.
  outcome o = feed("From: a@b.test\r\nNewsgroups: head.only\r\nMessage-ID: <ho@t>\r\nXref: upstream.test head.only:5\r\n\r\n",
                   [](item *it) { it->header_only = 1; });
  ASSERT_FALSE(o.failed) << o.error;
  std::string head = read_head(gid, o.groups.number[0]);
  EXPECT_NE(std::string::npos, head.find("\r\nXbody: upstream.test head.only 5\r\nXref: localhost head.only:" +
                                         std::to_string(o.groups.number[0]) + "\r\n"))
      << head;
  EXPECT_EQ(std::string::npos, head.find("Bytes:")) << "a head-only article has no byte count of its own";
  zn_item_test::body_read b = read_body(gid, o.groups.number[0]);
  EXPECT_FALSE(b.opened);
  // not_fetched tells a body that has yet to come from one that is damaged or lost. A caller that
  // looked only at the failed open could not tell these apart.
  EXPECT_EQ(1, b.not_fetched);
  EXPECT_EQ("Body has not been fetched yet", b.err);
  header_set hs{};
  int len = 0;
  char *text = item_head_ids(gid, o.groups.number[0], &hs, &len);
  ASSERT_NE(nullptr, text);
  EXPECT_STREQ("upstream.test head.only 5", hs.slot[HDR_XBODY].value);
  EXPECT_EQ(nullptr, hs.slot[HDR_BYTES].value) << "no total without a body";
  item_free_headers(&hs);
  item_free_text(text);
}

struct replicate_case {
  const char *name;
  std::string settings;
  std::string xref;  // "" for none
  std::string error;  // "" when stored
  // The numbers expected in the order of the Xref entries. -1 stands for the group's next local
  // number, and the list is empty for a refused article.
  std::vector<int> numbers;
};

TEST_F(ItemStore, ReplicatedNumbering) {
  int a = make_group("rep.a"), b = make_group("rep.b");
  const std::string on = "\tg_replicate \"other.test, peer.test\"\n";
  // The Newsgroups line names just rep.a in all of these, yet the first case is filed in rep.b as
  // well: with replication the Xref decides the groups. Accepted numbers run from 1 to 2147483646,
  // so 0 and 2147483647 are the nearest refused ones. In the negative case the good entry rep.b:3
  // must not be used either. The case with the highest number stands last, since it leaves rep.a
  // almost no numbers for later cases.
  const std::vector<replicate_case> cases = {
      {"the peer's numbers, in Xref order", on, "peer.test rep.b:17 rep.a:5", "", {17, 5}},
      {"unknown groups are skipped", on, "peer.test no.such:4 rep.a:9", "", {9}},
      {"'*' takes any host", "\tg_replicate \"*\"\n", "anyone rep.a:12", "", {12}},
      {"number 0", on, "peer.test rep.a:0", "xref number out of range (peer.test rep.a:0)", {}},
      {"past the highest", on, "peer.test rep.a:2147483647", "xref number out of range (peer.test rep.a:2147483647)", {}},
      {"far past", on, "peer.test rep.a:99999999999", "xref number out of range (peer.test rep.a:99999999999)", {}},
      {"negative", on, "peer.test rep.b:3 rep.a:-3", "xref number out of range (peer.test rep.b:3 rep.a:-3)", {}},
      {"not a number", on, "peer.test rep.a:x1", "xref number out of range (peer.test rep.a:x1)", {}},
      {"only unknown groups", on, "peer.test no.such:4", "No xref header info matched so can't store locally", {}},
      {"another host", on, "stranger.test rep.a:4",
       "xref wrong host wanted (other.test, peer.test) got (stranger.test rep.a:4)", {}},
      {"no Xref", on, "", "xref header is null and needed for replicate", {}},
      {"no Xref with a feed hash: local numbers", on + "\tg_feed_hash 3\n", "", "", {-1}},
      {"the highest number a group can carry", on, "peer.test rep.a:2147483646", "", {2147483646}},
  };
  int k = 0;
  for (const replicate_case &c : cases) {
    SCOPED_TRACE(c.name);
    reconfigure("\tg_path_stamp \"stamp.test\"\n" + c.settings);
    // Read anew for each case, since the cases before it have moved the highs of both groups.
    int high_a = group_high(a), high_b = group_high(b);
    // A fresh message-id per case keeps the history from refusing the article as a duplicate
    // before its Xref is looked at.
    std::string mid = "<rep" + std::to_string(k++) + "@t>";
    std::string text = "From: a@b.test\r\nNewsgroups: rep.a\r\nMessage-ID: " + mid + "\r\n" +
                       (c.xref.empty() ? "" : "Xref: " + c.xref + "\r\n") + "\r\nbody\r\n";
    outcome o = feed(text);
    if (!c.error.empty()) {
      EXPECT_TRUE(o.failed);
      EXPECT_EQ(c.error, o.error);
      EXPECT_EQ(high_a, group_high(a)) << "a refused article takes no number";
      EXPECT_EQ(high_b, group_high(b));
      continue;
    }
    ASSERT_FALSE(o.failed) << o.error;
    ASSERT_EQ((int)c.numbers.size(), o.groups.count);
    for (size_t i = 0; i < c.numbers.size(); i++) {
      int want = c.numbers[i] < 0 ? high_a + 1 : c.numbers[i];
      EXPECT_EQ(want, o.groups.number[i]);
      // At least, not equal: a number taken from a peer may lie below what the group has already
      // reached, and the high must not go back for it.
      EXPECT_GE(group_high(o.groups.gid[i]), want);
      std::string head = read_head(o.groups.gid[i], want);
      EXPECT_NE(std::string::npos, head.find("Message-ID: " + mid)) << head;
    }
  }
}

TEST_F(ItemStore, DeletedGroupRefusesTheArticle) {
  int gid = make_group("gone.soon");
  // The item is built by hand so that the group can vanish between the choice of groups and the
  // numbering. item_number then has to fail the item with a reason instead of numbering it in a
  // group that is gone, and the caller still owns the item and frees it.
  item *it = item_alloc(nullptr);
  it->groups.count = 1;
  it->groups.gid[0] = gid;
  char text[GROUP_TEXT_SIZE];
  ASSERT_EQ(1, group_delete("gone.soon", text));
  EXPECT_EQ(0, item_number(it));
  EXPECT_TRUE(it->failed);
  EXPECT_EQ("Group was deleted (gid " + std::to_string(gid) + ")", std::string(it->error));
  item_free(it);
}

TEST_F(ItemStore, StorageFailureDropsTheReservation) {
  make_group("fail.one");
  // The spool folder cannot be made: a file stands where it should be.
  ASSERT_TRUE(zn_test::write_file(dir_.path() + "/blocked", "x"));
  // A path that runs through a regular file cannot be created as a folder, so storing fails after
  // the article itself has been found good. setup has to run again for the changed spool_ to
  // count.
  spool_ = dir_.path() + "/blocked/spool";
  setup("");
  std::string text = "From: a@b.test\r\nNewsgroups: fail.one\r\nMessage-ID: <fail@t>\r\n\r\nbody\r\n";
  outcome o = feed(text);
  EXPECT_TRUE(o.failed);
  // A storage failure is not reported as a duplicate. The two must stay apart, because a duplicate
  // means the article is already here, while this one should be offered again.
  EXPECT_FALSE(o.duplicate);
  EXPECT_EQ(0, hist_have("<fail@t>")) << "the id is free to be offered again";
  spool_ = "";
  setup("");
  // The very same text goes in again. It can be stored only if the failed attempt left no claim on
  // the message-id behind.
  o = feed(text);
  EXPECT_FALSE(o.failed) << o.error;
  EXPECT_EQ(1, hist_have("<fail@t>"));
  o = feed(text);
  EXPECT_TRUE(o.duplicate) << "once stored, it is taken only once";
}

TEST_F(ItemStore, DamagedHeadIsDeletedOnlyWithRepairAndOnlyForFraming) {
  int gid = make_group("damage.one");
  std::vector<outcome> stored;
  for (int i = 0; i < 3; i++) {
    outcome o = feed("From: a@b.test\r\nNewsgroups: damage.one\r\nMessage-ID: <d" + std::to_string(i) + "@t>\r\n\r\nb\r\n");
    ASSERT_FALSE(o.failed) << o.error;
    stored.push_back(o);
  }
  char path[DB_TEXT_SIZE], err[DB_TEXT_SIZE];
  ASSERT_EQ(1, db_itm_path(stored[0].head.slot, path, err)) << err;
  // Open read handles are closed before the file is changed from outside, so that the next read
  // opens it anew and meets the damaged bytes.
  db_read_close_all();
  {
    int fd = open(path, O_WRONLY);
    ASSERT_GE(fd, 0);
    // Four bytes are overwritten from the third byte of the first article's head part on. The
    // other two articles keep their bytes, and the second one serves below as the undamaged
    // record.
    ASSERT_EQ(4, pwrite(fd, "XXXX", 4, stored[0].head.offset + 2));
    close(fd);
  }
  int n0 = stored[0].groups.number[0], n1 = stored[1].groups.number[0];
  std::string why;
  EXPECT_EQ("", read_head(gid, n0, &why));
  EXPECT_NE(std::string::npos, why.find("Bad header")) << why;
  IdxRec r;
  char ierr[IDX_TEXT_SIZE];
  EXPECT_EQ(1, idx_get(gid, n0, &r, ierr)) << "without repair the record stays";
  EXPECT_EQ("", read_head(gid, n0, &why)) << "and is reported every time";

  reconfigure("\tg_db_repair true\n");
  // Reading is what triggers the repair: the read fails as before, but with g_db_repair on it also
  // removes the index record.
  EXPECT_EQ("", read_head(gid, n0));
  // The group's block is dropped first, so that the lookup after it shows what the index itself
  // holds and not a copy kept from before.
  idx_drop_block(gid);
  EXPECT_EQ(0, idx_get(gid, n0, &r, ierr)) << "with repair a damaged record leaves the index";
  char text[ITEM_TEXT_SIZE];
  EXPECT_STREQ("item: Repaired=1", item_repaired_text(text));

  // A bucket file that cannot be opened is not proof of damage.
  int head_slot = stored[1].head.slot;
  // With repair still on, the second article's bucket file is renamed away, so the read fails on
  // the open and not on the content. The record must survive this, and once the file is back the
  // article reads again. The repair count staying at 1 shows that nothing was deleted.
  ASSERT_EQ(1, db_itm_path(head_slot, path, err));
  db_read_close_all();
  std::string moved = std::string(path) + ".away";
  ASSERT_EQ(0, rename(path, moved.c_str()));
  EXPECT_EQ("", read_head(gid, n1));
  ASSERT_EQ(0, rename(moved.c_str(), path));
  EXPECT_EQ(1, idx_get(gid, n1, &r, ierr)) << ierr;
  EXPECT_NE("", read_head(gid, n1));
  EXPECT_STREQ("item: Repaired=1", item_repaired_text(text));
}

// "word0 word1 word2 ..." cut to n characters, never ending in a blank.
std::string words_of(size_t n, char blank = ' ') {
  std::string s;
  for (int i = 0; s.size() < n; i++) s += (i ? std::string(1, blank) : "") + "word" + std::to_string(i);
  s.resize(n);
  while (!s.empty() && s.back() == blank) s.back() = 'x';
  return s;
}

// A folded header taken back as a reader unfolds it: each line break before a blank removed.
std::string unfolded(std::string text) {
  // Tries a line break before a space first, then one before a tab, and erases the two bytes of
  // the break while keeping the blank. Each turn shortens the text, so the loop ends. The final
  // line end stays, as no blank follows it.
  for (size_t at; (at = text.find("\r\n ")) != std::string::npos || (at = text.find("\r\n\t")) != std::string::npos;)
    text.erase(at, 2);
  return text;
}

TEST_F(ItemStore, FoldLineBreaksOnlyAtBlanks) {
  const std::string head = "Subject: ";
  struct fold_case {
    std::string in, out;
  };
  // With "Subject: " in front, 240 characters put the following blank at column 249, and the line
  // with its line end comes to 251, still below the width of 255.
  std::string a240 = std::string(240, 'a');
  const std::vector<fold_case> exact = {
      {"short", "short\r\n"},
      {"short\r\n", "short\r\n"},
      // No blank to fold at: the line stays whole, however long.
      {head + std::string(291, 'a') + "\r\n", head + std::string(291, 'a') + "\r\n"},
      {head + std::string(2000, 'a') + "\r\n", head + std::string(2000, 'a') + "\r\n"},
      // The only blank lies past the fold point: the fold goes there, the blank starts the next line.
      {head + a240 + " tail" + std::string(20, 'b'), head + a240 + "\r\n tail" + std::string(20, 'b') + "\r\n"},
      // A run of blanks: the fold goes before its last, so no line starts with two.
      {head + a240 + "   tail" + std::string(20, 'b'), head + a240 + "  \r\n tail" + std::string(20, 'b') + "\r\n"},
      // A tab is a blank too.
      {head + a240 + "\ttail" + std::string(20, 'b'), head + a240 + "\r\n\ttail" + std::string(20, 'b') + "\r\n"},
      // Never after the name alone: the value's first word stays on the first line.
      {head + std::string(300, 'c') + " d", head + std::string(300, 'c') + "\r\n d\r\n"},
      // A Subject folded on arrival: each of its lines is short enough.
      {head + std::string(100, 'f') + "\r\n " + std::string(200, 'g') + "\r\n",
       head + std::string(100, 'f') + "\r\n " + std::string(200, 'g') + "\r\n"},
  };
  for (const fold_case &c : exact) {
    std::string line = c.in;
    // item_fold_line changes the string in place and returns its new length with the line end
    // included, also when it had to add that line end itself.
    EXPECT_EQ((int)c.out.size(), item_fold_line(line, 255)) << c.in.size();
    EXPECT_EQ(c.out, line) << c.in.size();
  }
  // Subjects of words: every fold at a blank, unfolding gives back exactly what came, no line
  // reaches the width and none is blank.
  for (size_t n : {200, 238, 239, 240, 247, 260, 300, 600, 990, 998, 1000, 2000}) {
    for (char blank : {' ', '\t'}) {
      std::string value = words_of(n, blank);
      std::string line = head + value + "\r\n";
      item_fold_line(line, 255);
      EXPECT_EQ(head + value + "\r\n", unfolded(line)) << n;
      size_t from = 0;
      // Walks the folded lines one by one. from ends up behind the last line end, and the check
      // after the loop that it equals the size shows that no unfinished line was left unchecked.
      for (size_t end; (end = line.find("\r\n", from)) != std::string::npos; from = end + 2) {
        std::string part = line.substr(from, end - from);
        EXPECT_LT(part.size() + 2, 255u) << n << ": " << part;
        EXPECT_NE(std::string::npos, part.find_first_not_of(" \t")) << n;
        // The first line is exempt as it starts with the header name. Each later line must start
        // with exactly one blank, the one that was in the value at that place.
        if (from) {
          EXPECT_EQ(blank, part[0]) << n;
          EXPECT_NE(blank, part[1]) << n;
        }
      }
      EXPECT_EQ(line.size(), from) << "ends with its line end";
    }
  }
}

TEST_F(ItemStore, HeaderFind) {
  // The sample holds the awkward forms: a name in lower case with no blank after the colon, an
  // "X-Ref2" that must not answer to "Ref2:", and a last line without a line end.
  const char *head = "Subject: one\r\nmessage-id:<x@y>\r\nXref: h g:1\r\nX-Ref2: no\r\nLast: v";
  struct find_case {
    const char *name;
    int found;
    const char *value;
  };
  const std::vector<find_case> cases = {
      {"Subject:", 1, "one"},     {"Message-ID:", 1, "<x@y>"}, {"Xref:", 1, "h g:1"},
      {"XBody:", 0, ""},          {"Last:", 1, "v"},           {"Ref2:", 0, ""},
  };
  for (const find_case &c : cases) {
    // The buffer starts with junk, so the cases that are not found also prove that header_find
    // empties the value and does not leave old text in it.
    char value[ITEM_TEXT_SIZE] = "junk";
    EXPECT_EQ(c.found, header_find(head, c.name, value)) << c.name;
    EXPECT_STREQ(c.value, value) << c.name;
  }
}

TEST_F(ItemStore, IntakeCounters) {
  make_group("count.one");
  char line[ITEM_TEXT_SIZE];
  ASSERT_EQ(1, item_stats_line(0, line));
  EXPECT_STREQ("     nok     nrej     ndup  items/s  bytes/s   wasted IP", line);
  ASSERT_EQ(1, item_stats_reset());
  int before = item_stats_total();
  EXPECT_EQ(0, before);
  std::string text = "From: a@b.test\r\nNewsgroups: count.one\r\nMessage-ID: <c1@t>\r\n\r\nb\r\n";
  ASSERT_FALSE(feed(text).failed);
  EXPECT_TRUE(feed(text).duplicate);
  EXPECT_EQ(before + 1, item_stats_total());
  bool found = false;
  for (int n = 1; item_stats_line(n, line); n++) {
    std::string l = line;
    // The size test comes first because size() - 11 on a shorter line would wrap round and make
    // compare throw.
    if (l.size() < 11 || l.compare(l.size() - 11, 11, "test.source") != 0) continue;
    found = true;
    // The second offer of the same article is counted under nrej, not under ndup, and it leaves
    // the total of stored articles at 1.
    EXPECT_EQ("       1        1        0", l.substr(0, 26)) << l;
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(0, item_stats_line(10000, line));
  ASSERT_EQ(1, item_stats_reset());
  EXPECT_EQ(0, item_stats_total());
}

// A window's articles wait for its flush: by the first reply the flush gives, every article of
// the window is counted in the intake counters and its groups' bytes, and no number is in flight.
TEST_F(ItemStore, WindowsCountersAreWholeByItsFirstReply) {
  int one = make_group("window.one");
  int two = make_group("window.two");
  ASSERT_EQ(1, item_stats_reset());
  double bytes_before[2] = {group_bytes(one), group_bytes(two)};
  item_batch *b = item_batch_new();
  struct sent {
    const char *groups;
    // The size of the body with its line end, which is why the text below is made of two x's
    // fewer.
    int body_bytes;
  } articles[] = {{"window.one", 40}, {"window.one,window.two", 700}, {"window.two", 3000}};
  double want[2] = {0, 0};
  for (size_t i = 0; i < std::size(articles); i++) {
    std::string body = std::string((size_t)articles[i].body_bytes - 2, 'x') + "\r\n";
    std::string text = "From: a@b.test\r\nNewsgroups: " + std::string(articles[i].groups) + "\r\nMessage-ID: <w" +
                       std::to_string(i) + "@t>\r\n\r\n" + body;
    item *it = stage_in(b, text, "test.window");
    ASSERT_FALSE(it->failed) << it->error;
    ASSERT_TRUE(it->staged);
    for (int k = 0; k < it->groups.count; k++) {
      // INT_MAX is the answer for a group with nothing in flight, so any other value means that a
      // staged article still holds a number there.
      EXPECT_NE(INT_MAX, group_in_flight_low(it->groups.gid[k])) << "in flight until the flush";
      // The expected bytes are taken from the stored part, not from body_bytes. The cross-posted
      // article adds its full length to both groups although it is stored once.
      want[it->groups.gid[k] == one ? 0 : 1] += it->body_loc.length;
    }
  }
  // The start values are ones a correct flush cannot leave behind, so a callback that never ran
  // would fail the checks and not pass by chance.
  struct seen {
    int replies = 0;
    int total_at_first = -1;
    double bytes_at_first[2] = {-1, -1};
    int low_at_first[2] = {0, 0};
  } s;
  struct ids {
    int one, two;
  } g{one, two};
  // The callback captures nothing and gets its state through the void pointer, so the results and
  // the two group ids travel together in one pair. It must outlive the flush.
  std::pair<seen *, ids *> ctx{&s, &g};
  int ok = item_batch_flush(
      b,
      [](void *c, item *, int kept) {
        auto *p = (std::pair<seen *, ids *> *)c;
        EXPECT_EQ(1, kept);
        // Later replies are counted but not recorded. If the counters were brought up article by
        // article, the total would be right at the last reply and too low at this first one.
        if (p->first->replies++ == 0) {
          p->first->total_at_first = item_stats_total();
          p->first->bytes_at_first[0] = group_bytes(p->second->one);
          p->first->bytes_at_first[1] = group_bytes(p->second->two);
          p->first->low_at_first[0] = group_in_flight_low(p->second->one);
          p->first->low_at_first[1] = group_in_flight_low(p->second->two);
        }
      },
      &ctx);
  item_batch_free(b);
  EXPECT_EQ(1, ok);
  EXPECT_EQ(3, s.replies);
  EXPECT_EQ(3, s.total_at_first);
  // Comparing doubles for equality is sound here, as they hold sums of whole byte counts far below
  // the size where a double loses units.
  EXPECT_EQ(bytes_before[0] + want[0], s.bytes_at_first[0]);
  EXPECT_EQ(bytes_before[1] + want[1], s.bytes_at_first[1]);
  EXPECT_EQ(INT_MAX, s.low_at_first[0]);
  EXPECT_EQ(INT_MAX, s.low_at_first[1]);
  char line[ITEM_TEXT_SIZE];
  bool found = false;
  for (int n = 1; item_stats_line(n, line); n++) {
    std::string l = line;
    if (l.find("test.window") == std::string::npos) continue;
    found = true;
    EXPECT_EQ("       3        0        0", l.substr(0, 26)) << l;
  }
  EXPECT_TRUE(found);
}

// Streaming links offer the same article at once, each in its own window beside ids of its own:
// exactly one window stores it, the others refuse it as a duplicate, every link's own articles
// go in, and each takes one number.
TEST_F(ItemStore, DuplicatesRacingThroughWindowsStoreOnce) {
  enum { LINKS = 8, ROUNDS = 5, OWN = 3 };
  int gid = make_group("window.race");
  int low = 0, before = 0, count = 0;
  // The high mark goes into before, as the base for the count of numbers at the end of the test.
  group_range(gid, &low, &before, &count);
  for (int round = 0; round < ROUNDS; round++) {
    auto text = [round](const std::string &id) {
      return "From: a@b.test\r\nNewsgroups: window.race\r\nMessage-ID: <" + id + std::to_string(round) +
             "@t>\r\n\r\nbody\r\n";
    };
    std::atomic<int> ready{0}, stored{0}, dups{0}, own{0}, flushed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < LINKS; t++)
      threads.emplace_back([&, t] {
        item_batch *b = item_batch_new();
        // Its own ids on both sides of the shared one: the claims of one window take turns.
        for (int k = 0; k < OWN; k++) {
          item *it = stage_in(b, text("own" + std::to_string(t) + "." + std::to_string(k) + "."), "test.race");
          own += it->staged != 0;
          // An item that was not staged stays with the caller, who gives it back to the batch.
          // Staged items are left to the flush.
          if (!it->staged) item_free_to(b, it);
        }
        ready++;
        // A spinning barrier: no link offers the shared article until all eight have staged their
        // own, so the offers fall together while every window already holds claims.
        while (ready.load() < LINKS) {
        }
        item *it = stage_in(b, text("shared"), "test.race");
        // Exactly one link gets the article staged. The losers count it only if it was refused as
        // a duplicate, so a refusal for another reason makes dups fall short of LINKS - 1.
        if (it->staged) stored++;
        else {
          dups += it->duplicate != 0;
          item_free_to(b, it);
        }
        int ok = item_batch_flush(b, [](void *, item *, int) {}, nullptr);
        flushed += ok;
        item_batch_free(b);
      });
    // All links are joined before the counters are checked, so the values are final, and the
    // windows are flushed before the history is asked for the shared id.
    for (auto &th : threads) th.join();
    EXPECT_EQ(1, stored.load()) << "round " << round;
    EXPECT_EQ(LINKS - 1, dups.load()) << "round " << round;
    EXPECT_EQ(LINKS * OWN, own.load()) << "round " << round;
    EXPECT_EQ(LINKS, flushed.load()) << "round " << round;
    EXPECT_EQ(1, hist_have(("<shared" + std::to_string(round) + "@t>").c_str()));
  }
  int high = 0;
  group_range(gid, &low, &high, &count);
  // Each round takes 1 shared and 8 * 3 own articles, so five rounds raise the high by 5 * 25 =
  // 125. A refused duplicate that had used up a number would make it more.
  EXPECT_EQ(before + ROUNDS * (1 + LINKS * OWN), high) << "one number for each article taken";
}

TEST_F(ItemStore, ExpiredMarkMovesTheGroupLow) {
  int gid = make_group("exp.one");
  for (int i = 0; i < 5; i++)
    ASSERT_FALSE(feed("From: a@b.test\r\nNewsgroups: exp.one\r\nMessage-ID: <e" + std::to_string(i) + "@t>\r\n\r\nb\r\n").failed);
  int first = group_high(gid) - 4;
  // The records are flushed before two of them are deleted, and the block is dropped afterwards,
  // so that the head read below meets the deletion in the index.
  idx_flush_group(gid);
  ASSERT_EQ(1, idx_delete(gid, first));
  ASSERT_EQ(1, idx_delete(gid, first + 1));
  idx_drop_block(gid);
  header_set hs{};
  int len = 0;
  EXPECT_EQ(nullptr, item_head_ids(gid, first, &hs, &len)) << "a deleted record marks its group";
  // The failed head read only marks the group. This step does the work and returns the number of
  // groups it handled. With the first two of five articles gone, the low moves to first + 2 and
  // the high stays.
  EXPECT_EQ(1, item_expire_expired());
  int low = 0, high = 0, count = 0;
  group_range(gid, &low, &high, &count);
  EXPECT_EQ(first + 2, low);
  EXPECT_EQ(first + 4, high);
  EXPECT_EQ(0, item_expire_expired()) << "the mark is used once";

  // A group whose only article, at the last number there is, is gone: the low stays on it.
  const int top = 2147483647;
  int at_top = make_group("exp.top");
  // A low of top over a high of top - 1 is an empty group whose next number is the largest int.
  // Local numbering may use it, although an Xref from a peer may not.
  group_set_range(at_top, top, top - 1);
  ASSERT_FALSE(feed("From: a@b.test\r\nNewsgroups: exp.top\r\nMessage-ID: <top@t>\r\n\r\nb\r\n").failed);
  ASSERT_EQ(top, group_high(at_top));
  idx_flush_group(at_top);
  ASSERT_EQ(1, idx_delete(at_top, top));
  idx_drop_block(at_top);
  EXPECT_EQ(nullptr, item_head_ids(at_top, top, &hs, &len));
  EXPECT_EQ(1, item_expire_expired());
  group_range(at_top, &low, &high, &count);
  // Normally the low of an emptied group would go one past the high, but top + 1 does not fit an
  // int.
  EXPECT_EQ(top, low);
  EXPECT_EQ(top, high);
}

// An expiry pass recounts a group while an article numbered in it is still being stored: it
// holds its numbers but its index records are not queued yet (held here by the index lock,
// which this thread takes first), and a later article of the group is indexed already. The
// count still takes it in, the low mark does not pass it, and the journaled count is what a
// restart finds.
TEST_F(ItemStore, ExpiryPassCountsTheArticleStillBeingStored) {
  // One article in a single group and one cross-posted to two: with the cross-post, numbers are
  // held in two groups at the same time.
  const std::vector<std::vector<std::string>> cases = {{"fl.one"}, {"fl.a", "fl.b"}};
  for (const std::vector<std::string> &names : cases) {
    std::string groups;
    std::vector<int> gids;
    for (const std::string &g : names) {
      groups += (groups.empty() ? "" : ",") + g;
      gids.push_back(make_group(g));
    }
    SCOPED_TRACE(groups);
    auto article = [&](const std::string &id) {
      return "From: a@b.test\r\nNewsgroups: " + groups + "\r\nMessage-ID: <" + id + "." + names[0] +
             "@fl.test>\r\n\r\n" + std::string(3000, 'x') + "\r\n";
    };
    std::vector<int> high_before;
    for (int gid : gids) high_before.push_back(group_high(gid));

    MUTEX_GET(MUTEX_IDX);
    outcome held;
    std::thread storing([&] { held = feed(article("held")); });
    // Waits until the held article has its number in every group. The high mark moves at
    // numbering, before indexing, so it can be watched while the storing thread is stopped at the
    // index lock.
    bool numbered = zn_test::wait_until(
        [&] {
          for (size_t k = 0; k < gids.size(); k++)
            if (group_high(gids[k]) <= high_before[k]) return false;
          return true;
        },
        std::chrono::seconds(30));
    outcome later;
    if (numbered) {
      // Fed from the thread that holds the index lock, because no other thread could get past the
      // index step now.
      later = feed(article("later"));
      for (size_t k = 0; k < gids.size(); k++) {
        EXPECT_EQ(1, idx_expire_one(gids[k]));
        int low = 0, high = 0, count = 0;
        group_range(gids[k], &low, &high, &count);
        // The held article has the number high_before + 1. A low above it would put the article
        // outside its group's range once its record arrives.
        EXPECT_LE(low, high_before[k] + 1) << names[k] << ": the pass raised the low mark past the article in flight";
      }
    }
    // The lock must be released before the join, as the storing thread needs it to finish. The
    // assertions wait until after the join: a failed ASSERT leaves the test at once, and a thread
    // destroyed while still joinable ends the process. Only then may held be read, too.
    MUTEX_FREE(MUTEX_IDX);
    storing.join();
    ASSERT_TRUE(numbered) << "the held article was never numbered";
    ASSERT_FALSE(held.failed) << held.error;
    ASSERT_FALSE(later.failed) << later.error;
    for (size_t k = 0; k < gids.size(); k++) {
      // The article that was held keeps its lower number although it was indexed after the later
      // one.
      EXPECT_LT(held.groups.number[k], later.groups.number[k]) << names[k];
      EXPECT_EQ(2, zn_item_test::group_count(names[k])) << names[k] << ": the pass lost the article being stored";
      EXPECT_TRUE(read_body(gids[k], held.groups.number[k]).text.size() > 3000) << names[k];
    }
  }
  // An orderly stop: after a kill the count would hold the numbers reserved ahead as well.
  group_close();
  zn_item_test::store_down();
  // up_ follows the real state of the store, so if the restart fails, the test leaves with the
  // fixture knowing that the store is down.
  up_ = false;
  ASSERT_EQ(1, zn_item_test::store_up(dir_.path() + "/idx", true));
  up_ = true;
  for (const char *g : {"fl.one", "fl.a", "fl.b"}) EXPECT_EQ(2, zn_item_test::group_count(g)) << g << " after a restart";
}

TEST_F(ItemStore, NoStoreNumbersWithoutWriting) {
  int gid = make_group("nostore.one");
  reconfigure("\tg_db_nostore true\n");
  int high = group_high(gid);
  outcome o = feed("From: a@b.test\r\nNewsgroups: nostore.one\r\nMessage-ID: <ns@t>\r\n\r\nbody\r\n");
  EXPECT_FALSE(o.failed) << o.error;
  // With g_db_nostore the article still takes its number and enters the history, so a second offer
  // would be known, but there is neither a stored part nor an index record behind that number.
  EXPECT_EQ(high + 1, o.groups.number[0]);
  EXPECT_EQ(0, o.head.length) << "nothing is written";
  IdxRec r;
  char err[IDX_TEXT_SIZE];
  EXPECT_EQ(0, idx_get(gid, high + 1, &r, err)) << "nor indexed";
  EXPECT_EQ(1, hist_have("<ns@t>"));
}

TEST_F(ItemStore, UnknownSelfTest) { EXPECT_EQ(0, item_test("nonsense")); }

}  // namespace

namespace {

// Lines counts the body's lines only, also when the head's blank line straddles the buffer's
// chunk boundary (30,000 bytes).
TEST_F(ItemStore, LinesCountsTheBodyWhereverTheHeadEnds) {
  make_group("lines.one");
  const std::string top = "Newsgroups: lines.one\r\nFrom: a@b.test\r\n";
  // The four bytes of the head's end start at 29,998 + shift. At shift -1, 0 and 1 the boundary
  // splits them 3 to 1, 2 to 2 and 1 to 3. At the other shifts they lie wholly on one side.
  for (int shift = -3; shift <= 3; shift++) {
    std::string mid = "<lines" + std::to_string(shift + 3) + "@t>";
    std::string head = top + "Message-ID: " + mid + "\r\n";
    while (head.size() < 29000) head += "X-Pad: " + std::string(90, 'p') + "\r\n";
    // One last pad line that puts the blank line's CR LF at 30,000 + shift.
    size_t fill = 30000 + (size_t)(shift + 3) - 3 - head.size() - strlen("X-Pad: \r\n");
    head += "X-Pad: " + std::string(fill, 'q') + "\r\n";
    // The body has four line feeds, the empty line among them. Counting any of the several hundred
    // head lines, or missing one at the boundary, would give another number.
    std::string text = head + "\r\none\r\ntwo\r\n\r\nfour\r\n";
    ASSERT_EQ(30000u + (size_t)shift, head.size() + 0) << shift;
    outcome o = feed(text);
    ASSERT_FALSE(o.failed) << o.error;
    EXPECT_NE(std::string::npos, raw_part(o.head).find("\r\nLines: 4\r\n")) << "blank line at " << head.size();
  }
}

// An Xref line past 990 characters ends before the entry that does not fit whole: a replica
// taking the article with that line files it only under the numbers its origin gave, never
// under a number cut short on top of another article. Two built servers; the test carries the
// article from the origin to the replica.
TEST(XrefCut, ReplicaNeverFilesAnArticleUnderACutNumber) {
  // Twelve groups whose entries end at column 976: the thirteenth, "xr.last:1234567", would
  // be cut after "12345".
  std::vector<std::string> groups;
  // The first ten names have 76 characters and the last two 75. With " " and ":10" the entries
  // take 10 * 80 + 2 * 79 = 958, and the 18 characters of "Xref: fixture.test" bring the line to
  // 976.
  for (int i = 0; i < 12; i++) groups.push_back("xr." + std::string(i < 10 ? 73 : 72, (char)('a' + i)));
  size_t at = std::string("Xref: fixture.test").size();
  for (const std::string &g : groups) at += 1 + g.size() + 3;  // " name:10"
  ASSERT_EQ(976u, at);
  // Returns the filling step for a server's store: an article in xr.last under last_number, then
  // the twelve empty groups. The names are captured by value, so the step does not depend on the
  // local list.
  auto make = [groups](int last_number) {
    return [groups, last_number] {
      bool ok = zn_read_test::feed_numbered("xr.last", last_number);
      int gid = -1;
      for (const std::string &g : groups) ok = ok && group_create(g.c_str(), 0, &gid, "") == 1;
      return ok;
    };
  };
  zn_read_test::ReadHome origin, replica;
  // The origin's xr.last stands at 1234566, so the test article gets 1234567. Its entry would
  // bring the line to 992 characters, and a cut at 990 would leave "xr.last:12345". The replica
  // already has an article under just that number, so a wrong filing would hit it.
  origin.more_fill = make(1234566);
  replica.more_fill = make(12345);
  ASSERT_TRUE(origin.fill());
  ASSERT_TRUE(replica.fill());
  const std::string feed = "\tg_access_feed \"127.0.0.1\"\n";
  ASSERT_TRUE(origin.start(feed)) << origin.output();
  std::string replica_ini = replica.ini_text(feed + "\tg_replicate \"*\"\n");
  // Gives the replica a host name of its own. The settings text must contain the origin's name,
  // since replace throws when find comes back empty-handed.
  replica_ini.replace(replica_ini.find("fixture.test"), 12, "replica.test");
  ASSERT_TRUE(replica.start_text(replica_ini)) << replica.output();

  std::string newsgroups;
  for (const std::string &g : groups) newsgroups += g + ",";
  newsgroups += "xr.last";
  const std::string id = "<long@xr.test>";
  nntp_test::Client o;
  ASSERT_TRUE(o.connect_to("127.0.0.1", origin.port));
  o.line_or_empty();
  // The article and the command to read it back are sent in one go, so their replies come in this
  // order on the same connection.
  o.send("TAKETHIS " + id + "\r\nPath: peer\r\nFrom: a@xr.test\r\nNewsgroups: " + newsgroups +
         "\r\nSubject: long xref\r\nMessage-ID: " + id + "\r\n\r\nbody\r\n.\r\nARTICLE " + id + "\r\n");
  ASSERT_EQ("239 " + id + " article stored ok", o.line_or_empty(20000));
  ASSERT_EQ("220 ", o.line_or_empty().substr(0, 4));
  std::string article = o.until("\r\n.\r\n");
  size_t x = article.find("\r\nXref: ");
  ASSERT_NE(std::string::npos, x) << article;
  // x points at the CR LF before the Xref line, so the line starts at x + 2 and is taken up to its
  // own line end, which is left out.
  std::string xref = article.substr(x + 2, article.find("\r\n", x + 2) - x - 2);
  std::string want = "Xref: fixture.test";
  for (const std::string &g : groups) want += " " + g + ":10";
  EXPECT_EQ(want, xref) << "whole entries only, as many as fit";

  nntp_test::Client r;
  ASSERT_TRUE(r.connect_to("127.0.0.1", replica.port));
  r.line_or_empty();
  // The text from ARTICLE still ends with the line holding a single dot, so it can follow TAKETHIS
  // as it is and the next commands join on directly. STAT is asked in xr.last for the number a cut
  // would have made, and in the first group for the number the origin gave.
  r.send("TAKETHIS " + id + "\r\n" + article + "GROUP xr.last\r\nSTAT 12345\r\nGROUP " + groups[0] + "\r\nSTAT 10\r\n");
  EXPECT_EQ("239 " + id + " article stored ok", r.line_or_empty(20000));
  // One article, low and high both 12345: the replica has added nothing to xr.last, neither under
  // the short number nor under one of its own.
  EXPECT_EQ("211 1 12345 12345 ", r.line_or_empty().substr(0, 18));
  EXPECT_EQ("223 12345 <n12345.xr.last@fix.test>", r.line_or_empty().substr(0, 35)) << "the article filed there stays";
  EXPECT_EQ("211", r.line_or_empty().substr(0, 3));
  // In a group whose entry was whole, the article stands under 10, the same number as on the
  // origin.
  EXPECT_EQ("223 10 " + id, r.line_or_empty().substr(0, 7 + id.size()));
}

}  // namespace
