// The intake checks on a real store: attachment rules, cancels by the right and the wrong user,
// the age limit, the body filter, the hash split, yEnc parts encoded here, and moderated posts
// mailed to an SMTP sink on 127.0.0.1.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "news/feed/feed.h"
#include "news/intake/item.h"
#include "news/settings/nlib.h"
#include "news/store/group.h"
#include "news/store/hist.h"
#include "tests/news/item_test_util.h"
#include "tests/runtime/smtp_sink.h"
#include "tests/support/zn_test.h"

namespace {

using zn_item_test::feed;
using zn_item_test::stage_in;
using zn_item_test::outcome;
using zn_item_test::read_head;

// The extra text must be empty or whole header lines that end in CR LF, because the blank line is
// added straight after it. Without its line end the last extra line would swallow the break, and
// the header would run on into the body.
std::string article(const std::string &id, const std::string &groups, const std::string &extra,
                    const std::string &body = "Some text.\r\n") {
  return "Newsgroups: " + groups + "\r\nMessage-ID: " + id + "\r\nFrom: Poster <poster@example.org>\r\nSubject: s\r\n" +
         extra + "\r\n" + body;
}

class ItemChecks : public zn_item_test::StoreFixture {};

TEST_F(ItemChecks, AttachmentRules) {
  make_group("bin.a");
  make_group("text.b");
  // The four rules overlap on purpose of the rows below. The name virus.com fits only the last
  // one, so a rule with an unknown source is reported in the log and still applies to a fed
  // article.
  setup("\tg_rule_attach groups=\"bin.*\" name=\"*.exe\" source=\"feed\"\n"
        "\tg_rule_attach groups=\"*\" name=\"*.scr,*.exe\" source=\"\"\n"
        "\tg_rule_attach groups=\"text.*\" name=\"*.zip\" source=\"post\"\n"
        "\tg_rule_attach groups=\"bin.*\" name=\"*.com\" source=\"nonsense\"\n");
  struct {
    const char *label;
    std::string groups;
    std::string body;
    bool post;
    const char *error;  // "" when stored
  } cases[] = {
      {"uuencoded name, the last matching rule", "bin.a", "text\r\nbegin 644 virus.com\r\nM86%B\r\nend\r\n", false,
       "Found illegal attachment (virus.com) (*.com)"},
      {"an allowed name", "bin.a", "begin 644 picture.jpg\r\nM86%B\r\nend\r\n", false, ""},
      {"yEnc name lower-cased", "text.b", "=ybegin line=128 size=3 name=Setup.EXE\r\nabc\r\n=yend size=3\r\n", false,
       "Found illegal attachment (setup.exe) (*.scr,*.exe)"},
      {"a post rule does not apply to a feed", "text.b", "begin 644 a.zip\r\nM\r\nend\r\n", false, ""},
      {"but to a post", "text.b", "begin 644 a.zip\r\nM\r\nend\r\n", true, "Found illegal attachment (a.zip) (*.zip)"},
      {"not at a line start", "bin.a", "say begin 644 x.com\r\n", false, ""},
      {"only the first name counts", "bin.a", "begin 644 ok.txt\r\nM\r\nend\r\nbegin 644 bad.com\r\n", false, ""},
  };
  // Gives each article an id of its own; a repeated one would be refused as a duplicate before the
  // rule in question could show.
  int n = 0;
  for (auto &c : cases) {
    SCOPED_TRACE(c.label);
    std::string id = "<attach." + std::to_string(n++) + "@t>";
    // The callback marks the item as a post before the rules are applied. The same a.zip passes as
    // a feed and is refused as a post.
    outcome o = feed(article(id, c.groups, "", c.body), [&](item *it) {
      if (c.post) it->is_post = 1;
    });
    EXPECT_EQ(c.error[0] != 0, o.failed != 0) << o.error;
    EXPECT_EQ(c.error, o.failed ? o.error : "");
  }
  EXPECT_NE(std::string::npos, log().find("invalid source setting, should be post or feed (nonsense)"));
}

// The articles of one window share a view of the settings, but one that arrives after a reload
// is judged by the new rules, and one after the flush by the rules of its time.
TEST_F(ItemChecks, AttachmentRulesFollowAReloadWithinAWindow) {
  make_group("bin.a");
  std::string body = "begin 644 tool.exe\r\nM86%B\r\nend\r\n";
  item_batch *b = item_batch_new();
  int n = 0;
  // Offers one more article to the open window and returns its refusal text, or "" when it was
  // taken. The text is copied before the item is freed, and only a refused item is freed here: a
  // staged one stays with the batch until the flush.
  auto offer = [&](const char *label) {
    SCOPED_TRACE(label);
    std::string text = article("<window." + std::to_string(n++) + "@t>", "bin.a", "", body);
    item *it = stage_in(b, text, "test.source");
    std::string error = it->failed ? it->error : "";
    if (!it->staged) item_free(it);
    return error;
  };
  EXPECT_EQ("", offer("before any rule"));
  // The settings change while the first article is still staged and no flush has come between, so
  // the second offer can be refused only if the window notices the reload.
  reconfigure("\tg_rule_attach groups=\"bin.*\" name=\"*.exe\" source=\"feed\"\n");
  EXPECT_EQ("Found illegal attachment (tool.exe) (*.exe)", offer("after the reload, same window"));
  EXPECT_EQ(1, item_batch_flush(b, nullptr, nullptr));
  reconfigure("");
  EXPECT_EQ("", offer("the rule taken out, next window"));
  EXPECT_EQ(1, item_batch_flush(b, nullptr, nullptr));
  item_batch_free(b);
}

// The two forms differ. A yEnc name runs to the end of its line, blanks included, and is
// lower-cased, with the keyword matched in either case. A uuencode name keeps its case, needs a
// lower-case "begin" and exactly three digits, and may follow a tab.
TEST_F(ItemChecks, AttachmentNames) {
  struct {
    const char *line;
    int found;
    const char *name;
  } cases[] = {
      {"=ybegin part=1 line=128 size=10 name=My File.BIN\r\nrest", 1, "my file.bin"},
      {"=YBEGIN line=128 name=x.Y\n", 1, "x.y"},
      {"=ybegin line=128 size=10\r\n name=next.line\r\n", 0, ""},
      {"begin 644 Name.EXE\r\n", 1, "Name.EXE"},
      {"begin 64 x.exe\r\n", 0, ""},
      {"begin 6444x.exe\r\n", 0, ""},
      {"begin 644\tTab.txt", 1, "Tab.txt"},
      {"Begin 644 upper.txt\r\n", 0, ""},
  };
  for (auto &c : cases) {
    // The buffer starts with junk, so the rows that find nothing also show that it is emptied and
    // not left as it was.
    char out[ITEM_TEXT_SIZE] = "junk";
    EXPECT_EQ(c.found, item_attach_name(c.line, out)) << c.line;
    EXPECT_STREQ(c.name, out) << c.line;
  }
}

// A cancel deletes only what its own user posted, and then every copy the Xref names.
TEST_F(ItemChecks, CancelsByTheRightAndTheWrongUser) {
  int a = make_group("talk.a"), b = make_group("talk.b");
  make_group("control.cancel");
  outcome target = feed(article("<target@t>", "talk.a,talk.b", "X-Authenticated-User: alice\r\n"));
  ASSERT_FALSE(target.failed) << target.error;
  ASSERT_EQ(2, target.groups.count);
  // The numbers stand in the order of the Newsgroups line, so the first belongs to talk.a and the
  // second to talk.b.
  int na = target.groups.number[0], nb = target.groups.number[1];
  // Shows that a stored article gives a non-empty head, so an empty one further down can be read
  // as deleted.
  ASSERT_NE("", read_head(a, na));
  // Builds a cancel that names the target either in Control or in the subject, not in both. The
  // user is set on the item and not in the text, so the From line plays no part in who is allowed.
  auto cancel = [&](const std::string &id, const std::string &how, const char *user, bool post) {
    std::string extra = how == "control" ? "Control: cancel <target@t>\r\n" : "";
    std::string text = "Newsgroups: talk.a\r\nMessage-ID: " + id + "\r\nFrom: x@y\r\nSubject: " +
                       (how == "subject" ? "cmsg cancel <target@t>" : "please") + "\r\n" + extra + "\r\ngone\r\n";
    return feed(text, [&](item *it) {
      snprintf(it->user, sizeof it->user, "%s", user);
      if (post) it->is_post = 1;
    });
  };
  // Rows that must leave the target alone. "Alice" against "alice" shows that the user name is
  // compared with regard to case.
  struct {
    const char *label;
    const char *how;
    const char *user;
    bool post;
  } refused[] = {
      {"a peer's cancel without a user", "control", "", false},
      {"a local post without a user", "subject", "", true},
      {"another user", "control", "bob", false},
      {"another user by the subject", "subject", "Alice", false},
  };
  int n = 0;
  for (auto &c : refused) {
    SCOPED_TRACE(c.label);
    outcome o = cancel("<c." + std::to_string(n++) + "@t>", c.how, c.user, c.post);
    // Refusing to act on a cancel is not refusing the article: it is still stored in
    // control.cancel, and both copies of the target must remain.
    EXPECT_FALSE(o.failed) << "the cancel itself is stored: " << o.error;
    EXPECT_EQ(group_find("control.cancel"), o.groups.gid[0]);
    EXPECT_NE("", read_head(a, na));
    EXPECT_NE("", read_head(b, nb));
  }
  EXPECT_NE(std::string::npos, log().find("cancel: Ignoring because not from authenticated user and not a local post"));
  EXPECT_NE(std::string::npos, log().find("cancel: Not deleting <target@t>, cancel from (bob) but posted by (alice)"));
  // This one comes from a peer and names talk.a alone. The matching user is enough, and the copy
  // in talk.b goes as well.
  outcome o = cancel("<c.ok@t>", "control", "alice", false);
  EXPECT_FALSE(o.failed) << o.error;
  EXPECT_EQ("", read_head(a, na)) << "the copy in talk.a";
  EXPECT_EQ("", read_head(b, nb)) << "and the one in talk.b";
  EXPECT_NE(std::string::npos, log().find("cancel: Deleting item <target@t> " + std::to_string(nb)));
  // The target is already gone by now; a cancel with nothing left to delete is still accepted.
  o = cancel("<c.none@t>", "subject", "alice", false);
  EXPECT_FALSE(o.failed);
  outcome unknown = feed("Newsgroups: talk.a\r\nMessage-ID: <c.unknown@t>\r\nFrom: x@y\r\nControl: cancel <nosuch@t>\r\n\r\nb\r\n",
                         [](item *it) { snprintf(it->user, sizeof it->user, "alice"); });
  EXPECT_NE(std::string::npos, log().find("cancel: cannot find <nosuch@t> to delete"));
}

// Takes fractions and negative values, the latter for dates in the future. The time is broken down
// as UTC to match the fixed +0000.
std::string date_days_ago(double days) {
  time_t t = time(nullptr) - (time_t)(days * 86400);
  struct tm tm;
  char buf[100];
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", gmtime_r(&t, &tm));
  return buf;
}

// Ages are compared in whole days: 20.5 counts as 20 and is over the limit, 10.5 counts as 10 and
// is not. The half day keeps the count steady while the test runs. A missing, unreadable or future
// date passes, and so does any age from a trusted source here.
TEST_F(ItemChecks, AgeLimit) {
  make_group("age.a");
  setup("\tg_rule_age \"10\"\n");
  struct {
    const char *label;
    std::string date;  // "" for no Date header
    bool trusted;
    const char *error;
  } cases[] = {
      {"20 days old", date_days_ago(20.5), false, "post age 20>10 days so rejecting\n"},
      {"10 days old", date_days_ago(10.5), false, ""},
      {"no date", "", false, ""},
      {"a date that does not parse", "yesterday at noon", false, ""},
      {"in the future", date_days_ago(-3), false, ""},
      {"old but from a trusted source", date_days_ago(400), true, ""},
  };
  int n = 0;
  for (auto &c : cases) {
    SCOPED_TRACE(c.label);
    std::string extra = c.date.empty() ? "" : "Date: " + c.date + "\r\n";
    outcome o = feed(article("<age." + std::to_string(n++) + "@t>", "age.a", extra), [&](item *it) {
      it->trusted_source = c.trusted ? 1 : 0;
    });
    EXPECT_EQ(c.error, o.failed ? o.error : "");
  }
  EXPECT_NE(std::string::npos, log().find("post_age: No date specified"));
}

TEST_F(ItemChecks, BodyFilterOnFedArticles) {
  make_group("filter.a");
  // The file must be there before flt_load reads it. Its phrase is in lower case and the article's
  // in capitals, so the match ignores case.
  ASSERT_TRUE(zn_test::write_file(dir_.file("body_filter.dat"), "buy cheap pills\n"));
  ASSERT_EQ(1, flt_load());
  setup("\tg_filter_feed true\n");
  // The counter is compared with its value from before, so what other tests added to it does not
  // matter.
  int before = item_filtered_count();
  outcome o = feed(article("<spam@t>", "filter.a", "", "Hello\r\nBUY CHEAP PILLS now\r\n"));
  EXPECT_TRUE(o.failed);
  EXPECT_EQ("Matched (buy cheap pills)", o.error);
  EXPECT_EQ(before + 1, item_filtered_count());
  o = feed(article("<spam.post@t>", "filter.a", "", "buy cheap pills\r\n"), [](item *it) { it->is_post = 1; });
  EXPECT_FALSE(o.failed) << "posts are not filtered here";
  o = feed(article("<clean@t>", "filter.a", "", "nothing to see\r\n"));
  EXPECT_FALSE(o.failed) << o.error;
  // The phrases stay loaded and only the setting is gone, so the next article passes because of
  // the switch and not for want of a pattern.
  setup("");
  o = feed(article("<spam.off@t>", "filter.a", "", "buy cheap pills\r\n"));
  EXPECT_FALSE(o.failed) << "the filter is off";
  // Drops the loaded phrases so that they do not reach a later test in the same process.
  flt_clear();
}

TEST_F(ItemChecks, HashSplitBetweenServers) {
  int gid = make_group("split.a");
  uint32_t w1, w2;
  hist_hash("<split@t>", &w1, &w2);
  // The slot is worked out here from the two hash words and then compared with feed_hash_slot. The
  // sum may wrap at 32 bits, which is well defined for unsigned values.
  int slot = (int)((w1 + w2) % 4u);
  // The next slot round stands for another server, so with slot 3 the setting becomes 0 and the
  // article is not ours.
  setup("\tg_feed_hash \"4\"\n\tg_feed_hash_me \"" + std::to_string((slot + 1) % 4) + "\"\n");
  feed_load();  // the feed list takes the split's slot count from the settings
  EXPECT_EQ(slot, feed_hash_slot("<split@t>"));
  outcome o = feed(article("<split@t>", "split.a", ""));
  EXPECT_EQ("Not for us, hash not matched", o.error);
  // The refusal must not reserve the id, otherwise the same article offered again below would fail
  // as a duplicate.
  EXPECT_EQ(0, hist_have("<split@t>")) << "not taken in";
  int low = 0, high = 0, count = 0;
  group_range(gid, &low, &high, &count);
  EXPECT_EQ(0, count);
  EXPECT_NE(std::string::npos, log().find("item: hash=" + std::to_string(slot) + " me=" + std::to_string((slot + 1) % 4)));
  setup("\tg_feed_hash \"4\"\n\tg_feed_hash_me \"" + std::to_string(slot) + "\"\n");
  o = feed(article("<split@t>", "split.a", ""));
  EXPECT_FALSE(o.failed) << o.error;
  // With a split but no slot of its own set, the server takes the article whatever its hash. A new
  // id is used because the first one is stored by now.
  setup("\tg_feed_hash \"4\"\n");
  o = feed(article("<split.2@t>", "split.a", ""));
  EXPECT_FALSE(o.failed) << "no slot of ours set: " << o.error;
}

// ---- yEnc ----

uint32_t crc32_of(const std::string &data) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) {
    c ^= b;
    for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
  }
  return ~c;
}

// The data lines of a yEnc part as NNTP carries them: critical bytes escaped, a leading '.'
// doubled.
std::string yenc_lines(const std::string &data) {
  // Each byte is shifted by 42 modulo 256. Byte 214 becomes 0, which is critical, and is sent as
  // '=' followed by 64; byte 19 becomes 61, the '=' itself, and is sent as '=' followed by 125.
  std::string out, line;
  for (unsigned char b : data) {
    unsigned char e = (unsigned char)(b + 42);
    if (e == 0 || e == '\n' || e == '\r' || e == '=') {
      line += '=';
      e = (unsigned char)(e + 64);
    }
    line += (char)e;
    // The length is tested after a whole byte, so an escape pair is not torn apart and a line may
    // reach 65 characters. The doubled dot is added afterwards and does not count.
    if (line.size() >= 64) {
      out += (line[0] == '.' ? "." : "") + line + "\r\n";
      line.clear();
    }
  }
  if (!line.empty()) out += (line[0] == '.' ? "." : "") + line + "\r\n";
  return out;
}

TEST_F(ItemChecks, YencParts) {
  make_group("bin.y");
  std::string data;
  // As 7 is odd, the values run through all 256 bytes before repeating, so the data holds each of
  // the bytes that need escaping.
  for (int i = 0; i < 3000; i++) data += (char)((i * 7 + 3) % 256);
  // The first byte of the second line encodes to '.', which travels doubled.
  size_t first_line = 0;
  // Repeats the length count of yenc_lines to find the first byte of the second line. Both must
  // use the same 64 and the same critical bytes, or the dot would land inside a line.
  for (size_t out = 0; out < 64; first_line++) {
    unsigned char e = (unsigned char)(data[first_line] + 42);
    out += (e == 0 || e == '\n' || e == '\r' || e == '=') ? 2 : 1;
  }
  // 4 + 42 is 46, the code of '.'. This must come before the checksum is taken, as it changes the
  // data.
  data[first_line] = 4;
  uint32_t crc = crc32_of(data);
  ASSERT_NE(std::string::npos, yenc_lines(data).find("\r\n.."));
  // The trailer is passed apart from the payload, so a part can claim a size or checksum that its
  // data does not have. The 6000 is the size of the whole file, of which this part holds bytes 1
  // to 3000.
  auto part = [&](const std::string &trailer, const std::string &payload) {
    return "=ybegin part=1 line=64 size=6000 name=f.bin\r\n=ypart begin=1 end=3000\r\n" + yenc_lines(payload) +
           "=yend " + trailer + "\r\n";
  };
  char hex[20];
  snprintf(hex, sizeof hex, "%08x", crc);
  std::string good = "size=3000 part=1 pcrc32=" + std::string(hex);
  std::string damaged = data;
  // One changed bit leaves the size at 3000, so only the checksum can give the part away.
  damaged[100] ^= 1;
  // A null error means that the text holds checksums and is put together at run time. The last
  // three fields say how far each counter must move. A bad part is refused only with
  // g_yenc_bounce; without it the part is counted and stored.
  struct {
    const char *label;
    std::string settings;
    std::string subject;
    std::string body;
    const char *error;
    int ok, bad, size;  // counter steps
  } cases[] = {
      {"a good part", "\tg_yenc_crc true\n\tg_yenc_size true\n", "f.bin (1/2) yEnc", part(good, data), "", 1, 0, 0},
      {"a damaged part refused", "\tg_yenc_crc true\n\tg_yenc_bounce true\n", "f.bin yenc", part(good, damaged),
       nullptr, 0, 1, 0},
      {"a damaged part kept", "\tg_yenc_crc true\n", "YENC f.bin", part(good, damaged), "", 0, 1, 0},
      {"a short part refused", "\tg_yenc_size true\n\tg_yenc_bounce true\n", "f yEnc", part(good, data.substr(1)),
       "yenc size wrong wanted 3000 got 2999\n", 0, 0, 1},
      {"size only without pcrc32", "\tg_yenc_crc true\n\tg_yenc_size true\n", "f yEnc", part("size=3000 part=1", data),
       "", 0, 0, 0},
      {"not a yEnc subject", "\tg_yenc_crc true\n\tg_yenc_bounce true\n", "f.bin", part(good, damaged), "", 0, 0, 0},
      {"checks off", "", "f yEnc", part(good, damaged), "", 0, 0, 0},
  };
  int n = 0;
  for (auto &c : cases) {
    SCOPED_TRACE(c.label);
    setup(c.settings);
    // Read anew for each row, because the counters run on from one row to the next.
    int ok = yenc_ok_count(), bad = yenc_bad_count(), size = yenc_size_count();
    std::string text = "Newsgroups: bin.y\r\nMessage-ID: <y." + std::to_string(n++) + "@t>\r\nFrom: a@b\r\nSubject: " +
                       c.subject + "\r\n\r\n" + c.body;
    outcome o = feed(text);
    if (c.error) {
      EXPECT_EQ(c.error, o.failed ? o.error : "");
    } else {
      char want[100];
      // Printed with %x and so without leading zeros, unlike the pcrc32 in the trailer, which is
      // padded to eight digits.
      snprintf(want, sizeof want, "yenc corrupt wanted %x got %x\n", crc, crc32_of(damaged));
      EXPECT_EQ(want, o.error);
    }
    EXPECT_EQ(ok + c.ok, yenc_ok_count());
    EXPECT_EQ(bad + c.bad, yenc_bad_count());
    EXPECT_EQ(size + c.size, yenc_size_count());
  }
  // Damaged parts leave a sample while fewer than ten were bad, without the stuffed dots.
  std::string sample = zn_test::read_file(dir_.file("yenc_0.msg"));
  // The subject ties the first sample to the refused part, which means that a part turned away
  // leaves its sample too.
  EXPECT_EQ(0u, sample.find("Subject: f.bin yenc\r\n")) << sample.substr(0, 200);
  EXPECT_NE(std::string::npos, sample.find("=ypart begin=1 end=3000"));
  EXPECT_EQ(std::string::npos, sample.find("\n..")) << "dots unstuffed";
  EXPECT_TRUE(zn_test::file_exists(dir_.file("yenc_1.msg")));
  EXPECT_NE(std::string::npos, log().find("yenc: " + std::string(hex)));
}

// ---- Moderated groups ----

TEST_F(ItemChecks, ModeratedPostsGoToTheModeratorRaw) {
  int gid = make_group("mod.group");
  loopback_test::SmtpSink sink;
  // The sink must be running before its port is written into the settings.
  sink.start();
  ASSERT_TRUE(zn_test::write_file(dir_.file("moderators.dat"), "mod-*: %s@moderators.example\n"));
  setup("\tg_manager_smtp \"127.0.0.1:" + std::to_string(sink.port()) + "\"\n");
  std::string text = "Newsgroups: mod.group\r\nMessage-ID: <mod@t>\r\nFrom: Poster <poster@example.org>\r\n"
                     "Subject: for approval\r\n\r\nfirst line\r\n..dotted\r\n";
  // The callback supplies the marks that send the post to a moderator: the moderated flag and the
  // id of the group concerned.
  outcome o = feed(text, [&](item *it) {
    it->is_post = 1;
    it->moderated = 1;
    it->mod_gid = gid;
  });
  // Waits for the mail, which may reach the sink after feed() has returned. The assertion also
  // guards the access to the first mail below.
  ASSERT_TRUE(zn_test::wait_until([&] { return sink.mails().size() == 1; }));
  loopback_test::SmtpSink::Mail mail = sink.mails()[0];
  EXPECT_EQ("MAIL FROM:<poster@example.org>\r\nRCPT TO:<mod-group@moderators.example>\r\n", mail.envelope);
  EXPECT_NE(std::string::npos, mail.data.find("Subject: for approval\r\n")) << "the post's own header lines: " << mail.data;
  // The body line arrives already stuffed and must leave with the same two dots; a second round of
  // stuffing would make it three.
  EXPECT_NE(std::string::npos, mail.data.find("\r\nfirst line\r\n..dotted\r\n")) << "stuffed once: " << mail.data;
  int low = 0, high = 0, count = 0;
  group_range(gid, &low, &high, &count);
  EXPECT_EQ(0, count) << "nothing stored";
  // The working file of the mail must be gone once it is sent.
  EXPECT_FALSE(zn_test::file_exists(work("mod1.tmp")));
  EXPECT_NE(std::string::npos, log().find("moderator: Send to moderator ok (mod.group) mod-group@moderators.example"));
}

}  // namespace
