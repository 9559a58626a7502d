// News to mail on the whole store in a temporary home, mailing to a real aiosmtpd sink on
// loopback: static rules on the storing thread, subscriber spool files with their unsubscribe
// keys, the mail form, a dead mail server, a reload while articles are mailed.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "news/mail/getmail.h"
#include "news/mail/rule.h"
#include "news/mail/tomail.h"
#include "news/store/hist.h"
#include "runtime/dmem.h"
#include "runtime/tcplib.h"
#include "runtime/zmail.h"
#include "tests/news/item_test_util.h"
#include "tests/news/mail_test_util.h"
#include "tests/runtime/loopback_test_util.h"

namespace {

// Builds an article in transfer form: CR LF line ends and a body line whose leading dot is
// doubled. The extra text lands in the head just before the blank line, so its lines must each end
// in CR LF.
std::string article(const std::string &id, const std::string &groups, const std::string &extra = "") {
  return "Path: peer!not-for-mail\r\nFrom: Poster <poster@example.com>\r\nNewsgroups: " + groups +
         "\r\nSubject: news " + id + "\r\nMessage-ID: " + id + "\r\nDate: Mon, 14 Dec 2026 20:00:00 +0000\r\n" + extra +
         "\r\nBody of " + id + "\r\n..a stuffed line\r\n";
}

// Fixture that follows an article from the store to a mail server. Feeding an article mails it to
// the static rules' addresses on the storing thread and leaves subscribers' copies as files under
// work/tomail, which a test sends itself with tomail_send_file. The static rules are shared by the
// whole program, so TearDown frees them before the sink and the store go.
class Tomail : public zn_item_test::StoreFixture {
 protected:
  void SetUp() override {
    zn_item_test::StoreFixture::SetUp();
    // A skip here leaves SetUp at once and the test body does not run, but TearDown still does;
    // stopping a sink that was not started does nothing.
    if (!zn_mail_test::sink_installed()) GTEST_SKIP() << "aiosmtpd is not installed (scripts/setup-deps)";
    make_group("mail.test");
    make_group("other.test");
    ASSERT_TRUE(sink_.start(dir_.file("sink")));
  }
  void TearDown() override {
    tomail_free_rules();
    sink_.stop();
    zn_item_test::StoreFixture::TearDown();
  }
  // Settings with the sink as the mail server, and the static rules loaded from them.
  void rules(const std::string &extra) {
    // The settings come first because tomail_load takes its rules from them. The fixed hide domain
    // gives the tests a known gateway domain to look for.
    reconfigure("\tg_manager_smtp \"127.0.0.1:" + std::to_string(sink_.port()) + "\"\n\tg_hide_domain \"hide.example\"\n" +
                extra);
    tomail_load();
  }
  void feed(const std::string &text) {
    zn_item_test::outcome o = zn_item_test::feed(text);
    // A fatal assertion leaves this helper, not the test that called it, so the test goes on to
    // its later checks.
    ASSERT_EQ(0, o.failed) << o.error;
  }
  std::vector<std::string> spool_files() {
    std::vector<std::string> out;
    DIR *d = opendir(work("tomail").c_str());
    // A folder that does not exist yet counts as no spool files.
    if (!d) return out;
    for (dirent *e; (e = readdir(d));)
      if (e->d_name[0] != '.') out.push_back(work("tomail/") + e->d_name);
    closedir(d);
    // readdir gives no fixed order; sorting makes the result repeatable.
    std::sort(out.begin(), out.end());
    return out;
  }
  zn_mail_test::Sink sink_;
};

TEST_F(Tomail, StaticRulesMailEachStoredArticleOncePerRule) {
  // The first rule takes one group, the second has an empty group list and takes every group. The
  // crosspost matches both rules and the second article just the latter, which makes 1 + 2 = 3
  // mails.
  rules("\tg_tomail to=one@sink.test groups=mail.test subj_add=\"[gw] \" from=list@example.com\n"
        "\tg_tomail to=all@sink.test groups=\"\"\n");
  ASSERT_EQ(2, tomail_rule_count());
  feed(article("<both@example.com>", "mail.test,other.test",
               "To: reader@example.com\r\nReply-To: answers@example.com\r\n  folded@example.com\r\n"));
  feed(article("<other@example.com>", "other.test"));
  ASSERT_TRUE(sink_.wait_for(3)) << log();
  std::vector<std::string> got = sink_.messages();
  ASSERT_EQ(3u, got.size());
  int to_one = 0, to_all = 0;
  for (const std::string &m : got) {
    if (m.find("X-Sink-To: one@sink.test") != std::string::npos) to_one++;
    if (m.find("X-Sink-To: all@sink.test") != std::string::npos) to_all++;
    // The leading line feed ties the search to the start of a header line, so X-Sink-To and
    // X-Originally-To do not match.
    EXPECT_EQ(std::string::npos, m.find("\nTo:")) << m;
    EXPECT_EQ(std::string::npos, m.find("\nXref:")) << m;
    EXPECT_EQ(std::string::npos, m.find("\nPath:")) << m;
    EXPECT_NE(std::string::npos, m.find("X-Gateway-From: ")) << m;
    EXPECT_NE(std::string::npos, m.find("X-Originally-From: Poster <poster@example.com>")) << m;
  }
  EXPECT_EQ(1, to_one);
  EXPECT_EQ(2, to_all);
  // The order of the two mails of the first article is left open. The third must belong to the
  // second article, since the first feed has finished mailing before the second begins.
  const std::string &one = got[0].find("one@sink.test") != std::string::npos ? got[0] : got[1];
  // The envelope sender is the rule's from address with "bounce-" in front, while the From header
  // keeps the plain address.
  EXPECT_NE(std::string::npos, one.find("X-Sink-From: bounce-list@example.com")) << one;
  // Two blanks are right: one ends the prefix "[gw] " and the other is the blank that followed the
  // colon in the article. Without a prefix the same blank shows up as "From:  Poster" further
  // down.
  EXPECT_NE(std::string::npos, one.find("Subject: [gw]  news <both@example.com>")) << one;
  EXPECT_NE(std::string::npos, one.find("From: list@example.com")) << one;
  EXPECT_NE(std::string::npos, one.find("X-Originally-To: reader@example.com")) << one;
  EXPECT_NE(std::string::npos, one.find("X-Originally-Reply-to: answers@example.com")) << one;
  // A continuation line belongs to the header above it. Were it left behind when Reply-To is
  // rewritten, it would become part of another header.
  EXPECT_EQ(std::string::npos, one.find("folded@example.com")) << one;
  // The article holds "..a" and the receiver takes off one dot, so ".a" shows that the sender did
  // not double the dot a second time.
  EXPECT_NE(std::string::npos, one.find("\r\n.a stuffed line\r\n")) << one;
  // An empty from: the envelope of the gateway's postmaster and the article's own From.
  const std::string &all = got[2];
  EXPECT_NE(std::string::npos, all.find("X-Sink-From: postmaster@hide.example")) << all;
  EXPECT_NE(std::string::npos, all.find("From:  Poster <poster@example.com>")) << all;
  EXPECT_NE(std::string::npos, all.find("X-Sink-Helo: " + std::string(nini_host_name()))) << all;
}

TEST_F(Tomail, NothingIsCapturedWithoutRules) {
  reconfigure("");
  tomail_load();
  EXPECT_EQ(nullptr, tomail_new());
  // A rule for a group that does not exist is enough for a capture: tomail_new is given no
  // article, so it cannot match groups yet.
  rules("\tg_tomail to=x@sink.test groups=nothing.here\n");
  tomail_capture *c = tomail_new();
  ASSERT_NE(nullptr, c);
  tomail_free(c);
}

// Subscribers' copies go through a spool file: one mail a line, the last line first, each with
// its unsubscribe link and key; the file is gone after.
TEST_F(Tomail, SubscribersGetTheirCopiesWithAKeyedUnsubscribeLink) {
  // The third rule is for another group; its subscriber must not get into the spool file of an
  // article in mail.test.
  ASSERT_TRUE(zn_test::write_file(dir_.file("erule.rul"), "mail.test|ann|ann@sink.test|1\nmail.test|bob|bob@sink.test|1\n"
                                                          "other.test|cid|cid@sink.test|1\n"));
  ASSERT_EQ(1, rule_load());
  rules("\tg_lumbrin_url \"https://news.example\"\n");
  feed(article("<sub@example.com>", "mail.test"));
  std::vector<std::string> files = spool_files();
  ASSERT_EQ(1u, files.size()) << log();
  EXPECT_EQ(".msg", files[0].substr(files[0].size() - 4));
  std::string spool = zn_test::read_file(files[0]);
  // The spool file begins with the number of the group, followed by a blank.
  EXPECT_EQ(0u, spool.find(std::to_string(group_find("mail.test")) + " ")) << spool;
  EXPECT_EQ(std::string::npos, spool.find("cid@")) << spool;
  ASSERT_EQ(1, tomail_send_file(files[0].c_str()));
  EXPECT_TRUE(spool_files().empty());
  ASSERT_TRUE(sink_.wait_for(2));
  std::vector<std::string> got = sink_.messages();
  ASSERT_EQ(2u, got.size());
  // The order of ann and bob in the file is not assumed. If bob comes first, ann is on the last
  // line, this gives 0 and first_user becomes ann, who must be mailed first; the other way round
  // it gives 1 and bob.
  size_t second_line = spool.find("bob@sink.test") < spool.find("ann@sink.test") ? 0 : 1;
  const char *first_user = second_line == 1 ? "bob" : "ann";
  EXPECT_NE(std::string::npos, got[0].find(std::string("X-Sink-To: ") + first_user + "@sink.test")) << got[0];
  for (size_t i = 0; i < 2; i++) {
    const std::string &m = got[i];
    std::string user = m.find("ann@sink.test") != std::string::npos ? "ann" : "bob";
    EXPECT_NE(std::string::npos, m.find("From: gateway_mail.test@hide.example")) << m;
    std::string link = "To unsubscribe https://news.example/lumbrin?cmd=leave&group=mail.test&user=" + user + "&key=";
    size_t at = m.find(link);
    ASSERT_NE(std::string::npos, at) << m;
    // The key is the 64 characters right after "&key=".
    std::string key = m.substr(at + link.size(), 64);
    EXPECT_EQ(1, tomail_leave_key_check("mail.test", user.c_str(), key.c_str()));
    // A key holds for one user in one group: changing either the user or the group makes the check
    // fail.
    EXPECT_EQ(0, tomail_leave_key_check("mail.test", user == "ann" ? "bob" : "ann", key.c_str()));
    EXPECT_EQ(0, tomail_leave_key_check("other.test", user.c_str(), key.c_str()));
  }
  struct stat st;
  ASSERT_EQ(0, stat(dir_.file("tomail.key").c_str(), &st));
  // The mask drops the file type bits; what is left must be read and write for the owner alone.
  EXPECT_EQ(0600u, st.st_mode & 0777);
}

TEST_F(Tomail, DeadMailServerBacksOffTenSeconds) {
  // The sink keeps its port number after stop, so the settings below name a port where it no
  // longer listens.
  sink_.stop();
  rules("\tg_tomail to=x@sink.test groups=mail.test\n");
  feed(article("<dead1@example.com>", "mail.test"));
  feed(article("<dead2@example.com>", "mail.test"));
  std::string text = log();
  size_t first = text.find("tomail: Open (127.0.0.1:");
  ASSERT_NE(std::string::npos, first) << text;
  // Searching from one past the first hit finds a second open attempt, which the second article
  // would have logged had it tried to connect.
  EXPECT_EQ(std::string::npos, text.find("tomail: Open (127.0.0.1:", first + 1)) << "tried again within the back-off";
  // Both articles are stored all the same.
  EXPECT_EQ(1, hist_have("<dead1@example.com>"));
  EXPECT_EQ(1, hist_have("<dead2@example.com>"));
  // Once the back-off is over, mail goes out again (and the tests after this one mail freely).
  ASSERT_TRUE(sink_.start(dir_.file("sink_again")));
  rules("\tg_tomail to=x@sink.test groups=mail.test\n");
  tomail_rule rule{};
  snprintf(rule.to, sizeof rule.to, "again@sink.test");
  dmem *a = nullptr;
  dmem_new(&a);
  std::string again = article("<again@example.com>", "mail.test");
  dmem_append(a, again.data(), (int)again.size());
  // Sends are retried until one returns 1. The 30 second limit leaves room for the ten seconds of
  // back-off and the delivery.
  EXPECT_TRUE(zn_test::wait_until([&] { return tomail_send(&rule, a, "none") == 1; }, std::chrono::seconds(30)));
  dmem_free(&a);
  ASSERT_TRUE(sink_.wait_for(1));
  EXPECT_NE(std::string::npos, sink_.messages()[0].find("X-Sink-To: again@sink.test"));
}

// Rules reloaded again and again while another thread stores and mails articles.
TEST_F(Tomail, ReloadWhileMailing) {
  rules("\tg_tomail to=x@sink.test groups=mail.test\n");
  std::atomic<bool> done{false};
  std::thread reloader([&] {
    while (!done) tomail_load();
  });
  // No fatal assertion may leave the test between the start of the thread and its join: destroying
  // a thread that can still be joined ends the program. A failed assertion inside feed leaves just
  // feed.
  for (int i = 0; i < 20; i++) feed(article("<reload" + std::to_string(i) + "@example.com>", "mail.test"));
  // Must be set before the join, or the reloading loop would not end.
  done = true;
  reloader.join();
  EXPECT_TRUE(sink_.wait_for(20)) << sink_.messages().size();
}

// A capture past 100,000,000 bytes lets go of its copy: the article is not mailed, not spooled
// for the subscribers, and nothing is kept of what comes after. Up to the limit all is kept.
TEST_F(Tomail, CaptureOverTheLimitIsDroppedAndNothingIsMailed) {
  ASSERT_TRUE(zn_test::write_file(dir_.file("erule.rul"), "mail.test|ann|ann@sink.test|1\n"));
  ASSERT_EQ(1, rule_load());
  rules("\tg_tomail to=fixed@sink.test groups=mail.test\n");
  std::string head = article("<big@example.com>", "mail.test");
  std::string block(1000000, 'b');
  // Lines of 100 bytes, with CR LF in the last two places. The block size is a multiple of 100, so
  // the last write lands on byte 999,999.
  for (size_t i = 0; i < block.size(); i += 100) block[i + 98] = '\r', block[i + 99] = '\n';

  tomail_capture *c = tomail_new();
  ASSERT_NE(nullptr, c);
  ASSERT_EQ(1, tomail_write(c, head.data(), (int)head.size()));
  long long written = (long long)head.size();
  // Whole blocks go in while they fit. With a limit of 100,000,000 and a head of a few hundred
  // bytes that is 99 blocks.
  while (written + (long long)block.size() <= TOMAIL_CAPTURE_MAX) {
    ASSERT_EQ(1, tomail_write(c, block.data(), (int)block.size()));
    written += (long long)block.size();
  }
  // The rest is less than one block, here 1,000,000 minus the head, and brings the total to
  // exactly the limit.
  int fill = (int)(TOMAIL_CAPTURE_MAX - written);
  ASSERT_EQ(1, tomail_write(c, block.data(), fill));
  ASSERT_NE(nullptr, c->buf) << "dropped at the limit itself";
  EXPECT_EQ(TOMAIL_CAPTURE_MAX, c->buf->total);
  EXPECT_EQ(std::string::npos, log().find("Message exceeded 100mb"));
  // One byte past the limit drops the buffer, yet the write still returns 1, so whoever is storing
  // the article sees no error from an oversized mail copy.
  ASSERT_EQ(1, tomail_write(c, "x", 1));
  EXPECT_EQ(nullptr, c->buf);
  EXPECT_NE(std::string::npos, log().find("Message exceeded 100mb, so dumping from feed")) << log();
  EXPECT_EQ(1, tomail_write(c, "more", 4));
  EXPECT_EQ(nullptr, c->buf);

  group_list groups{};
  groups.count = 1;
  groups.gid[0] = group_find("mail.test");
  // Both a static rule and a subscriber match this group, so without the drop the article would
  // have been mailed here and spooled by the next call.
  EXPECT_EQ(1, tomail_add_done(c, "<big@example.com>", &groups, 0, ""));
  EXPECT_EQ(0, tomail_spool(nullptr, c, "<big@example.com>"));
  tomail_free(c);
  EXPECT_TRUE(spool_files().empty());
  EXPECT_EQ(std::string::npos, log().find("tomail: tomail_send")) << log();

  // The same rules mail a small article: the sink was there all along.
  feed(article("<small@example.com>", "mail.test"));
  ASSERT_TRUE(sink_.wait_for(1)) << log();
  // This one file is the subscriber's copy of the small article; the mail in the sink is the
  // static rule's.
  EXPECT_EQ(1u, spool_files().size());
  std::vector<std::string> got = sink_.messages();
  ASSERT_EQ(1u, got.size());
  EXPECT_NE(std::string::npos, got[0].find("Subject:  news <small@example.com>")) << got[0];
}

TEST_F(Tomail, GatewayDomainIsTheSendThenTheHideDomainThenTheHostName) {
  struct row {
    const char *settings;
    std::string domain;
  } rows[] = {
      {"\tg_send_domain \"send.example\"\n\tg_hide_domain \"hide.example\"\n", "send.example"},
      {"\tg_hide_domain \"hide.example\"\n", "hide.example"},
      {"", nini_host_name()},
  };
  for (const row &r : rows) {
    // The domain follows the settings at once; no tomail_load is needed in between.
    reconfigure(r.settings);
    EXPECT_EQ(r.domain, tomail_domain()) << r.settings;
  }
  // An empty static from takes the envelope of the gateway's postmaster in that domain.
  rules("\tg_send_domain \"send.example\"\n\tg_tomail to=x@sink.test groups=mail.test\n");
  feed(article("<domain@example.com>", "mail.test"));
  ASSERT_TRUE(sink_.wait_for(1)) << log();
  EXPECT_NE(std::string::npos, sink_.messages()[0].find("X-Sink-From: postmaster@send.example")) << sink_.messages()[0];
}

// Replies of a mail server, continuation lines and all, from a scripted peer.
TEST(TomailReply, ReadsToTheLastLineAndJudgesItsCode) {
  // A hyphen after the code announces more lines, and the text handed back is that of the last
  // line. Codes below 400 succeed, so 399 passes and 400 does not; a line without a code fails.
  struct row {
    const char *sent;
    int ok;
    const char *text;
  } rows[] = {
      {"250 OK\r\n", 1, "250 OK"},
      {"250-first\r\n250-second\r\n250 last\r\n", 1, "250 last"},
      {"354 go on\r\n", 1, "354 go on"},
      {"399 odd but fine\r\n", 1, "399 odd but fine"},
      {"400 no\r\n", 0, "400 no"},
      {"451-busy\r\n451 try later\r\n", 0, "451 try later"},
      {"550 refused\r\n", 0, "550 refused"},
      {"hello\r\n", 0, "hello"},
  };
  for (const row &r : rows) {
    // Each row gets its own peer, which sends a single reply and is done.
    loopback_test::Server peer;
    peer.start([&](int fd) { loopback_test::send_all(fd, r.sent); });
    tcp_channel *ch = nullptr;
    TCP_NEW(&ch);
    ASSERT_EQ(1, TCP_OPEN(ch, peer.address().c_str(), 25, nullptr));
    char text[TOMAIL_TEXT];
    EXPECT_EQ(r.ok, tomail_reply(ch, text)) << r.sent;
    EXPECT_STREQ(r.text, text) << r.sent;
    tcp_free(&ch);
  }
  // A peer that goes before its last line: a failed read.
  loopback_test::Server peer;
  peer.start([&](int fd) { loopback_test::send_all(fd, "250-first\r\n"); });
  tcp_channel *ch = nullptr;
  TCP_NEW(&ch);
  ASSERT_EQ(1, TCP_OPEN(ch, peer.address().c_str(), 25, nullptr));
  char text[TOMAIL_TEXT];
  EXPECT_EQ(0, tomail_reply(ch, text));
  tcp_free(&ch);
}

TEST_F(Tomail, MailFormNeedsAHead) {
  tomail_rule rule{};
  dmem *a = nullptr;
  dmem_new(&a);
  // There is no blank line, so the head does not end and no mail can be made from it.
  std::string text = "Subject: no end of head\r\nFrom: x@example.com\r\n";
  dmem_append(a, text.data(), (int)text.size());
  EXPECT_EQ(nullptr, tomail_rewrite(&rule, a));
  // The blank line split across two chunks still ends the head.
  dmem_free(&a);
  dmem_new(&a);
  std::string head = "Subject: split\r\nFrom: x@example.com\r\nX-Pad: ";
  // Pads the head to exactly one chunk: the text so far, then DMEM_CHUNK minus that length minus 2
  // of padding, then CR LF. The CR LF of the blank line then starts the second chunk.
  head += std::string(DMEM_CHUNK - head.size() - 2, 'X') + "\r\n";
  ASSERT_EQ((size_t)DMEM_CHUNK, head.size());
  dmem_append(a, head.data(), (int)head.size());
  std::string rest = "\r\nthe body\r\n";
  dmem_append(a, rest.data(), (int)rest.size());
  // Proves that the text really spans two chunks; otherwise the case would test nothing new.
  ASSERT_NE(a->first, a->last);
  dmem *mail = tomail_rewrite(&rule, a);
  ASSERT_NE(nullptr, mail);
  std::string out;
  for (dmem_chunk *c = mail->first; c; c = c->next) out.append(c->data, (size_t)c->used);
  EXPECT_NE(std::string::npos, out.find("Subject:  split\r\n")) << out.substr(0, 200);
  EXPECT_NE(std::string::npos, out.find("\r\n\r\nthe body\r\n"));
  dmem_free(&mail);
  dmem_free(&a);
  EXPECT_EQ(1, tomail_strip_header("XREF: a"));
  EXPECT_EQ(1, tomail_strip_header("path: a"));
  // The name is compared up to the colon, so a header that merely begins with Path is kept.
  EXPECT_EQ(0, tomail_strip_header("Pathways: a"));
}

TEST_F(Tomail, MailHolderSendsThroughTheOutgoingServer) {
  reconfigure("\tg_manager_smtp \"127.0.0.1:" + std::to_string(sink_.port()) + "\"\n");
  imail *m = nullptr;
  ASSERT_EQ(1, imail_open(&m));
  // The address is given before a message is started and the call returns 0, yet the sink must
  // list it as a recipient of the mail started below.
  EXPECT_EQ(0, imail_send(m, "holder@sink.test"));
  EXPECT_EQ(1, imail_noop(m));
  ASSERT_EQ(1, zmail_start(m->session, "me@example.com", "me@example.com", "first@sink.test", "", "", "held"));
  EXPECT_GT(imail_printf(m, "line %d", 1), 0);
  EXPECT_EQ(1, zmail_end(m->session));
  EXPECT_EQ(1, imail_free(&m));
  EXPECT_EQ(nullptr, m);
  ASSERT_TRUE(sink_.wait_for(1));
  std::string got = sink_.messages()[0];
  EXPECT_NE(std::string::npos, got.find("X-Sink-To: holder@sink.test")) << got;
  EXPECT_NE(std::string::npos, got.find("line 1\r\n")) << got;
}

}  // namespace

namespace {

// A mail server that takes one message at a time and keeps every byte the client wrote.
class RawMailServer {
 public:
  RawMailServer() {
    // Started in the body, when the members declared after the peer are already built, because the
    // session uses them from another thread.
    peer_.start([this](int fd) { session(fd); });
  }
  std::string address() const { return peer_.address(); }
  std::string wire() {
    // The session thread appends while a test reads, so the text is copied out under the lock.
    std::lock_guard<std::mutex> g(mu_);
    return wire_;
  }
  int messages() const { return messages_; }

 private:
  void session(int fd) {
    loopback_test::send_all(fd, "220 raw.test ESMTP\r\n");
    std::string pending, line;
    bool data = false;
    while (loopback_test::read_line(fd, &pending, &line)) {
      {
        // The lock covers just the append and is released before a reply is sent.
        std::lock_guard<std::mutex> g(mu_);
        wire_ += line;
      }
      if (data) {
        // Inside a message nothing is answered until a line that is a lone dot; text that looks
        // like a command is just recorded.
        if (line == ".\r\n") {
          data = false;
          messages_++;
          loopback_test::send_all(fd, "250 taken\r\n");
        }
        continue;
      }
      std::string verb = line.substr(0, 4);
      if (verb == "DATA") {
        data = true;
        loopback_test::send_all(fd, "354 go on\r\n");
      } else if (verb == "QUIT") {
        loopback_test::send_all(fd, "221 bye\r\n");
        return;
      } else {
        loopback_test::send_all(fd, "250 ok\r\n");
      }
    }
  }
  loopback_test::Server peer_;
  std::mutex mu_;
  std::string wire_;
  std::atomic<int> messages_{0};
};

}  // namespace

// An article's bare LFs and CRs reach the mail server as CR LF with the dots after them doubled:
// a "<LF>.<LF>" that some mail servers take as the end of the message can never end it early and
// pass the lines after it as commands. Dots the transfer form doubled already stay as they are.
TEST_F(Tomail, BareLineEndsNeverEndTheMailEarly) {
  RawMailServer raw;
  // Set directly, since the fixture's helper would name the sink as the mail server.
  reconfigure("\tg_manager_smtp \"" + raw.address() + "\"\n\tg_tomail to=one@raw.test groups=mail.test\n");
  tomail_load();
  feed("Path: peer!not-for-mail\r\nFrom: Poster <poster@example.com>\r\nNewsgroups: mail.test\r\n"
       "Subject: bare\r\nMessage-ID: <bare@example.com>\r\nDate: Mon, 14 Dec 2026 20:00:00 +0000\r\n\r\n"
       "one\n.\nMAIL FROM:<evil@example.com>\nRCPT TO:<victim@example.com>\nDATA\nforged\r\n"
       "..kept\r\nend\r.\rlast\r\n");
  ASSERT_TRUE(zn_test::wait_until([&] { return raw.messages() >= 1; })) << log();
  std::string wire = raw.wire();
  size_t data = wire.find("DATA\r\n");
  ASSERT_NE(std::string::npos, data) << wire;
  // The first DATA is the real command, as the one in the body comes later. Adding 6 skips the
  // word and its CR LF.
  std::string message = wire.substr(data + 6);
  size_t end = message.find("\r\n.\r\n");
  ASSERT_NE(std::string::npos, end) << message;
  // Skipping 3 bytes passes CR LF and the dot. If just QUIT follows, the first lone dot on the
  // wire was the true end of the mail.
  EXPECT_EQ("\r\nQUIT\r\n", message.substr(end + 3)) << message;
  // Keeps the CR LF of the last text line and cuts the closing dot and what follows, so the loop
  // below sees the message alone.
  message.resize(end + 2);
  for (size_t i = 0; i < message.size(); i++) {
    if (message[i] == '\n') {
      EXPECT_TRUE(i > 0 && message[i - 1] == '\r') << "bare LF at " << i << ": " << message;
    }
    if (message[i] == '\r') {
      EXPECT_TRUE(i + 1 < message.size() && message[i + 1] == '\n') << "bare CR at " << i << ": " << message;
    }
  }
  EXPECT_NE(std::string::npos,
            message.find("\r\n\r\none\r\n..\r\nMAIL FROM:<evil@example.com>\r\nRCPT TO:<victim@example.com>\r\n"
                         "DATA\r\nforged\r\n..kept\r\nend\r\n..\r\nlast\r\n"))
      << message;
  EXPECT_EQ(1, raw.messages());
}
