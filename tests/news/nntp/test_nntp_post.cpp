// POST over real loopback sessions into the whole store: the stamped headers, the post log, the
// posting limit, moderation, the site's header rules, the replication host, and nntplib as the
// posting client (tin posts in test_nntp_tin.cpp).
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "news/intake/post_policy.h"
#include "news/nntp/post.h"
#include "news/settings/nlib.h"
#include "news/store/group.h"
#include "news/store/hist.h"
#include "tests/news/intake_test_util.h"
#include "tests/news/news_server_util.h"

namespace {

using nntp_test::Client;

// Every test runs with this fixture's rule that the peer may post to any group. A test that needs
// other settings calls apply() again: its first argument holds global settings lines, its second
// the posting rule.
class Post : public zn_intake_test::Feed {
 protected:
  void SetUp() override {
    zn_intake_test::Feed::SetUp();
    apply("", "post=*");
  }
  // The posting counts live outside the fixture object, so they are cleared here. Otherwise the
  // posts of one test would count against the limit of the next one in the same process.
  void TearDown() override {
    postlimit_clear();
    zn_intake_test::Feed::TearDown();
  }
  // Posts text on c; the recommended id and the final reply.
  std::string post(Client &c, const std::string &text, std::string *mid = nullptr) {
    // The article goes out only after a 340. A refusal in its place is returned as the result and
    // leaves mid untouched, so a caller sees one reply string whichever stage said no.
    c.send("POST\r\n");
    std::string first = c.line_or_empty();
    if (first.compare(0, 4, "340 ") != 0) return first;
    // The recommended id is the last word of the 340 line, so the text after the last blank is
    // taken, angle brackets included. The prefix test above guarantees at least one blank.
    if (mid) *mid = first.substr(first.rfind(' ') + 1);
    // The text is sent as it stands: it must end in CRLF, or the closing dot would not be alone on
    // its line, and any body line that starts with a dot must already have it doubled.
    c.send(text + ".\r\n");
    return c.line_or_empty();
  }
  std::string home(const std::string &name) { return zn_test::read_file(dir_.path() + "/" + name); }
};

// Builds a whole post apart from the final dot line. The extra headers go in after Subject and
// each needs its own CRLF, because the blank line that ends the head follows directly. The last
// body line is already dot-stuffed.
std::string simple(const std::string &subject, const std::string &extra = "", const std::string &group = "feed.test") {
  return "From: Joe Poster <joe@example.com>\r\nNewsgroups: " + group + "\r\nSubject: " + subject + "\r\n" + extra +
         "\r\nHello there.\r\n..dotted line\r\n";
}

TEST_F(Post, LocalPostIsStampedStoredAndLogged) {
  Client c;
  open(c);
  std::string mid;
  EXPECT_EQ("240 article posted ok", post(c, simple("first post", "X-Authenticated-User: someone\r\n"), &mid));
  c.send("QUIT\r\n");
  std::string body;
  // stored() gives the head of the article with this id, or an empty string when the store has
  // none, which is how the other tests show that a post was not kept.
  std::string head = stored(mid, &body);
  ASSERT_NE("", head) << "stored under the recommended id " << mid << log();
  EXPECT_NE(std::string::npos, head.find("Message-ID: " + mid + "\r\n"));
  EXPECT_NE(std::string::npos, head.find("!not-for-mail\r\n"));
  EXPECT_NE(std::string::npos, head.find("NNTP-Posting-Host: 127.0.0.1\r\n"));
  EXPECT_NE(std::string::npos, head.find("X-Trace: "));
  EXPECT_NE(std::string::npos, head.find("\r\nDate: "));
  EXPECT_EQ(std::string::npos, head.find("X-Authenticated-User")) << "an anonymous post carries none";
  // The doubled dot is still there: the store keeps the body in the form it had on the wire.
  EXPECT_NE(std::string::npos, body.find("..dotted line\r\n"));
  std::string rec = home("post.rec");
  // The id is followed by user and peer joined by a colon. The user part is empty for an anonymous
  // session, hence the colon straight after the tab.
  EXPECT_NE(std::string::npos, rec.find("\t" + mid + "\t:127.0.0.1\tJoe Poster <joe@example.com>\tfirst post\t\r\n")) << rec;
  // ctime() ends its 24 characters with a newline. A first tab at offset 24 shows that the newline
  // was cut and the record stays on one line.
  EXPECT_EQ(24u, rec.find('\t')) << "the ctime text";
}

// A session's posts share one spool file: a short post after a long one is stored without the
// long one's tail, and the file goes with the session.
TEST_F(Post, PostsOfASessionShareOneSpoolThatGoesWithIt) {
  // Lists the spool files now in the home directory. The extension is checked as well as the
  // prefix because post_limit.log and the daily post_N.rec logs start with the same five
  // characters.
  auto spools = [this] {
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir_.path()))
      if (e.path().filename().string().compare(0, 5, "post_") == 0 && e.path().extension() == ".tmp")
        names.push_back(e.path().filename().string());
    return names;
  };
  Client c;
  open(c);
  std::string long_mid, short_mid;
  std::string tail(5000, 'x');
  // simple() already ends in CRLF, so the 5000 characters form a body line of their own, followed
  // by a marker line that would show up at the end of a leftover tail.
  EXPECT_EQ("240 article posted ok", post(c, simple("long", "", "feed.test") + tail + "\r\nlast long line\r\n", &long_mid));
  // Taken while the session is still open, since the file is gone once the session ends.
  std::vector<std::string> first = spools();
  EXPECT_EQ("240 article posted ok", post(c, simple("short"), &short_mid));
  EXPECT_EQ(1u, first.size());
  EXPECT_EQ(first, spools()) << "the second post took the first one's spool";
  c.send("QUIT\r\n");
  std::string body;
  ASSERT_NE("", stored(short_mid, &body)) << log();
  EXPECT_EQ(std::string::npos, body.find("last long line")) << body;
  EXPECT_EQ(std::string::npos, body.find("xxxx")) << body;
  ASSERT_NE("", stored(long_mid, &body)) << log();
  EXPECT_NE(std::string::npos, body.find(tail + "\r\nlast long line\r\n"));
  // The session ends some time after QUIT is sent, so the removal is polled for and not expected
  // at once.
  EXPECT_TRUE(zn_test::wait_until([&] { return spools().empty(); })) << "the spool went with the session";
}

TEST_F(Post, RefusedPostsGetTheirReasons) {
  int mod = -1;
  group_create("feed.moderated", 1, &mod, "moderated");
  // Each reply is compared only over the length given here, so "441 Fail: " for the unknown group
  // accepts whatever reason follows it.
  struct {
    const char *name;
    std::string text;
    std::string reply;
  } cases[] = {
      {"no From", "Newsgroups: feed.test\r\nSubject: x\r\n\r\nbody\r\n", "441 Fail: Header (From) is required"},
      {"obsolete header", simple("x", "Received: from somewhere\r\n"), "441 Fail: Header (Received) is obsolete"},
      {"anonymous approval of a moderated group", simple("x", "Approved: me@example.com\r\n", "feed.moderated"),
       "441 Fail: Sorry you must login to post to a moderated group"},
      {"unapproved post goes to the moderator", simple("x", "", "feed.moderated"), "240 article posted ok"},
      {"unknown group", simple("x", "", "no.such.group"), "441 Fail: "},
  };
  Client c;
  open(c);
  for (auto &k : cases) {
    SCOPED_TRACE(k.name);
    std::string mid;
    EXPECT_EQ(k.reply, post(c, k.text, &mid).substr(0, k.reply.size()));
    // This holds for the accepted case too: the unapproved post is answered with 240 but goes to
    // the moderator, so nothing is stored under its id.
    EXPECT_EQ("", stored(mid));
  }
  c.send("QUIT\r\n");
}

TEST_F(Post, PostingRightsCoverEveryGroupAsTheStoreReadsThem) {
  apply("", "post=feed.*");
  // The group has to exist, so that the refusal comes from the posting rule and not from an
  // unknown name.
  make_group("other.group");
  Client c;
  open(c);
  // A folded, lower-case header names a second group: it is checked too.
  EXPECT_EQ("440 Cannot post to (other.group) (127.0.0.1) ()",
            post(c, "From: a@b.c\r\nnewsgroups: feed.test,\r\n other.group\r\nSubject: x\r\n\r\nbody\r\n"));
  c.send("QUIT\r\n");
  // Waits for the session to end before the settings are replaced.
  EXPECT_TRUE(c.closed());
  apply("", "post=*");
}

// However oddly the head is written, the groups checked are the ones the store files it under.
TEST_F(Post, PostingRightsHoldForEveryHeaderFormTheStoreReads) {
  apply("", "post=feed.*");
  int other = make_group("other.group");
  // Each head names other.group in a form that a strict header parser would miss. If the rights
  // check read them differently from the store, the post would pass the check and still be filed
  // in the excluded group. The last one puts an allowed group first, so a check that stops at the
  // first Newsgroups line would let it through.
  const char *heads[] = {
      "Newsgroups : other.group\r\n",                   // a blank before the colon
      "Newsgroups other.group\r\n",                     // no colon at all
      "Newsgroups\tother.group\r\n",                    // a tab for the colon
      "X-Note: x\rNewsgroups: other.group\r\n",         // a bare CR ends a line
      "Newsgroups: feed.test\r\nNewsgroups other.group\r\n",  // the last of two counts
  };
  Client c;
  open(c);
  for (const char *head : heads) {
    std::string reply = post(c, std::string("From: a@b.c\r\n") + head + "Subject: rights\r\n\r\nbody\r\n");
    // rfind() with position 0 can match only at the start, so this is a starts-with test.
    EXPECT_EQ(0u, reply.rfind("440 Cannot post to (", 0)) << head << reply;
  }
  // The count starts at -1, so the 0 expected below must have been filled in by group_range().
  int low = 0, high = 0, count = -1;
  group_range(other, &low, &high, &count);
  EXPECT_EQ(0, count) << "nothing reached the group the rights exclude";
  c.send("QUIT\r\n");
  EXPECT_TRUE(c.closed());
  apply("", "post=*");
}

TEST_F(Post, LoginRequiredIsAnsweredBeforeTheArticle) {
  // The file is put together by hand because apply() takes a posting rule, and this test adds
  // none.
  std::string text = "global_settings\n\tg_home \"" + dir_.path() + "\"\n" + settings("") + "vdomain name=\"localhost\"\n";
  ASSERT_TRUE(zn_test::write_file(ini_, text));
  ASSERT_EQ(1, nini_apply());
  Client c;
  open(c);
  // Both commands go out in one write. If the server went on to read an article after its refusal,
  // it would swallow DATE as article text and the 111 reply would never come.
  c.send("POST\r\nDATE\r\n");
  EXPECT_EQ("480 authentication required to post", c.line_or_empty());
  EXPECT_EQ("111", c.line_or_empty().substr(0, 3));
  c.send("QUIT\r\n");
}

// With a limit of 2, "one" counts 1, "files (2/5)" is a later part and counts nothing, "two"
// counts 2, and "three" makes 3 and is refused.
TEST_F(Post, PostingLimitCountsPostsButNotLaterParts) {
  apply("\tg_postlimit \"2\"\n", "post=*");
  Client c;
  open(c);
  EXPECT_EQ("240 article posted ok", post(c, simple("one")));
  EXPECT_EQ("240 article posted ok", post(c, simple("files (2/5)")));
  EXPECT_EQ("240 article posted ok", post(c, simple("two")));
  EXPECT_EQ("440 article rejected, Limit reached, increase g_postlimit or news_postlimit field", post(c, simple("three")));
  std::string limit = home("post_limit.log");
  // The refused post is included in the figure: three counted, one of them blocked, against a
  // maximum of two.
  EXPECT_NE(std::string::npos, limit.find("\tPosts 3, Blocked 1, Max 2\t")) << "[" << limit << "]";
  EXPECT_NE(std::string::npos, limit.find("\tfeed.test\tJoe Poster <joe@example.com>\tthree\t\r\n"));
  // The three counted posts come down to one at most, which leaves room for exactly the next post
  // to be taken under the limit of 2.
  postlimit_halve();
  EXPECT_EQ("240 article posted ok", post(c, simple("after halving")));
  // The count is over the limit again with the next post, but the silent setting turns the refusal
  // into the ordinary 240, so the poster cannot tell.
  apply("\tg_postlimit \"2\"\n\tg_postlimit_silent \"true\"\n", "post=*");
  EXPECT_EQ("240 article posted ok", post(c, simple("silently dropped")));
  c.send("QUIT\r\n");
}

TEST_F(Post, PostLogRotatesPastItsSize) {
  // One byte over the threshold is enough for the next post to rotate the log first. The names
  // move up in a chain: post2.rec becomes post3.rec, then post.rec becomes post2.rec.
  ASSERT_TRUE(zn_test::write_file(dir_.path() + "/post.rec", std::string(POST_LOG_ROTATE + 1, 'x')));
  ASSERT_TRUE(zn_test::write_file(dir_.path() + "/post2.rec", "older\n"));
  Client c;
  open(c);
  EXPECT_EQ("240 article posted ok", post(c, simple("rotated")));
  c.send("QUIT\r\n");
  EXPECT_EQ("older\n", home("post3.rec"));
  // The size is unchanged, so the new line did not go to the old file before it was moved. It is
  // the single line counted in post.rec below.
  EXPECT_EQ((size_t)POST_LOG_ROTATE + 1, home("post2.rec").size());
  std::string rec = home("post.rec");
  EXPECT_EQ(1, (int)std::count(rec.begin(), rec.end(), '\n'));
}

// The post log stays open between posts, yet every line goes to the file its name says at the
// time: past a rotation, after the admin moved the file away and after it was removed.
TEST_F(Post, HeldPostLogFollowsRotationMoveAndRemoval) {
  const std::string rec = dir_.path() + "/post.rec";
  Client c;
  open(c);
  std::string a, b, m, r;
  EXPECT_EQ("240 article posted ok", post(c, simple("before"), &a));
  // Growing the file with truncate() fills it with null bytes past the rotation size while the
  // first line stays at its front. The session still has the file open, so the next post must
  // notice a size it did not write itself.
  ASSERT_EQ(0, truncate(rec.c_str(), POST_LOG_ROTATE + 1));
  EXPECT_EQ("240 article posted ok", post(c, simple("rotated"), &b));
  // A rename leaves an open descriptor pointing at the moved file. A writer that did not compare
  // the name with what it holds would go on adding lines to moved.rec.
  ASSERT_EQ(0, rename(rec.c_str(), (dir_.path() + "/moved.rec").c_str()));
  EXPECT_EQ("240 article posted ok", post(c, simple("moved"), &m));
  // This takes the line of the "moved" post with it. After an unlink a held descriptor still
  // accepts writes, so the next line would vanish unless the log is opened anew.
  ASSERT_EQ(0, unlink(rec.c_str()));
  EXPECT_EQ("240 article posted ok", post(c, simple("removed"), &r));
  c.send("QUIT\r\n");
  std::string old = home("post2.rec");
  // Exactly the size set by truncate(): the line written after it went to the new file.
  EXPECT_EQ((size_t)POST_LOG_ROTATE + 1, old.size());
  EXPECT_NE(std::string::npos, old.find("\t" + a + "\t"));
  std::string moved = home("moved.rec");
  EXPECT_EQ(1, (int)std::count(moved.begin(), moved.end(), '\n')) << moved;
  EXPECT_NE(std::string::npos, moved.find("\t" + b + "\t")) << "the line after the rotation is in the new file";
  std::string now = home("post.rec");
  EXPECT_EQ(1, (int)std::count(now.begin(), now.end(), '\n')) << now;
  EXPECT_NE(std::string::npos, now.find("\t" + r + "\t")) << now;
  // The line written after the move went to a post.rec of its own, which the removal took.
  for (const std::string &f : {old, moved, now}) EXPECT_EQ(std::string::npos, f.find("\t" + m + "\t"));
}

// With one log per day of the month, the day's change moves the next line to the new day's file.
TEST_F(Post, HeldPostLogFollowsTheDay) {
  apply("\tg_post_rec_days \"true\"\n", "post=*");
  const char *old_tz = getenv("TZ");
  // Copied because setenv() may invalidate the pointer that getenv() gave. Afterwards old_tz
  // serves only to tell whether TZ was set at all.
  std::string saved = old_tz ? old_tz : "";
  // Twenty-six hours apart: the day of the month differs whatever the time.
  auto day_name = [](const char *tz) {
    setenv("TZ", tz, 1);
    tzset();
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    return "post_" + std::to_string(tm.tm_mday) + ".rec";
  };
  // In a POSIX TZ string the sign counts west of UTC, so "<+14>-14" is 14 hours ahead and
  // "<-12>+12" is 12 behind. At 11:00 UTC on the 10th the first gives 01:00 on the 11th and the
  // second 23:00 on the 9th.
  std::string first = day_name("<+14>-14"), mid1, mid2;
  {
    Client c;
    open(c);
    EXPECT_EQ("240 article posted ok", post(c, simple("day one"), &mid1));
    c.send("QUIT\r\n");
    // The first session is over before the zone changes, so its line belongs to the first day.
    EXPECT_TRUE(c.closed());
  }
  std::string second = day_name("<-12>+12");
  {
    Client c;
    open(c);
    EXPECT_EQ("240 article posted ok", post(c, simple("day two"), &mid2));
    c.send("QUIT\r\n");
    EXPECT_TRUE(c.closed());
  }
  if (old_tz)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
  // Checked only after TZ is restored, because a failed ASSERT leaves the test at once and would
  // otherwise pass the changed zone on to later tests.
  ASSERT_NE(first, second);
  std::string one = home(first), two = home(second);
  EXPECT_EQ(1, (int)std::count(one.begin(), one.end(), '\n')) << one;
  EXPECT_NE(std::string::npos, one.find("\t" + mid1 + "\t")) << one;
  EXPECT_EQ(1, (int)std::count(two.begin(), two.end(), '\n')) << two;
  EXPECT_NE(std::string::npos, two.find("\t" + mid2 + "\t")) << two;
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/post.rec"));
}

// Sessions posting at once across a rotation: every post has its one whole line, the old file
// holds the first ones, and each session's lines keep their order.
TEST_F(Post, ManySessionsLogEveryPostOnceAcrossARotation) {
  constexpr int k_sessions = 4, k_posts = 60;
  // About a third of the posts fill the log to its rotation.
  ASSERT_TRUE(zn_test::write_file(dir_.path() + "/post.rec", ""));
  // Leaves 8000 bytes before the rotation size. At roughly 100 bytes a line that is about 80 of
  // the 240 posts. The filler is null bytes, which no log line contains.
  ASSERT_EQ(0, truncate((dir_.path() + "/post.rec").c_str(), POST_LOG_ROTATE - 80 * 100));
  std::vector<Client> clients(k_sessions);
  for (Client &c : clients) open(c);
  // Sized before the threads start. Each thread touches only its own client and its own list, so
  // neither needs a lock.
  std::vector<std::vector<std::string>> mids(k_sessions);
  std::vector<std::thread> posters;
  for (int s = 0; s < k_sessions; s++)
    posters.emplace_back([&, s] {
      for (int n = 0; n < k_posts; n++) {
        std::string mid;
        std::string reply = post(clients[s], simple("s" + std::to_string(s) + " n" + std::to_string(n)), &mid);
        EXPECT_EQ("240 article posted ok", reply);
        mids[s].push_back(mid);
      }
      clients[s].send("QUIT\r\n");
    });
  for (std::thread &t : posters) t.join();
  std::string old = home("post2.rec");
  ASSERT_GT(old.size(), (size_t)POST_LOG_ROTATE);
  // Drops the filler up to the last null byte and joins the old file's lines with the new file's.
  // That order is the order of writing, so positions in the joined text can be compared across the
  // rotation.
  std::string all = old.substr(old.find_last_of('\0') + 1) + home("post.rec");
  EXPECT_EQ("", home("post3.rec")) << "one rotation";
  EXPECT_EQ(std::string::npos, home("post.rec").find('\0')) << "the new file holds lines only";
  for (int s = 0; s < k_sessions; s++) {
    size_t last = 0;
    for (const std::string &mid : mids[s]) {
      // The id is matched with tabs on both sides and the fields after it, so a torn or
      // interleaved line would not be found.
      size_t at = all.find("\t" + mid + "\t:127.0.0.1\tJoe Poster <joe@example.com>\t");
      ASSERT_NE(std::string::npos, at) << mid;
      EXPECT_EQ(std::string::npos, all.find("\t" + mid + "\t", at + 1)) << mid << " once";
      // Only posts of one session are compared with each other. Lines of different sessions may
      // fall in any order.
      EXPECT_GT(at, last) << mid << " in order";
      last = at;
    }
  }
  std::string now = home("post.rec");
  int lines = (int)std::count(now.begin(), now.end(), '\n');
  // Some lines, but not all, in the new file: the rotation really happened in the middle of the
  // run.
  EXPECT_GT(lines, 0);
  EXPECT_LT(lines, k_sessions * k_posts);
}

// The site's post_add lines end every post, short or longer than what a post keeps in memory,
// and a session's short post after a long one carries none of the long one.
TEST_F(Post, PostAddEndsShortAndLongPosts) {
  // The file has bare LF line ends, while the stored bodies below show CRLF.
  const std::string added = dir_.path() + "/added.txt";
  ASSERT_TRUE(zn_test::write_file(added, "-- \nsite footer\n"));
  // The post_add line is passed after the posting rule, within the same argument. The raised
  // g_msg_max leaves room for the post of 1.5 million bytes.
  apply("\tg_msg_max \"5mb\"\n", "post=*\n\tpost_add \"" + added + "\"");
  std::string big;
  // The lines are numbered so that a lost, repeated or misplaced piece breaks the comparison,
  // which a run of equal bytes could hide.
  for (int n = 0; big.size() < 1500000; n++) big += "big line " + std::to_string(n) + "\r\n";
  Client c;
  open(c);
  std::string short_mid, long_mid, after_mid;
  EXPECT_EQ("240 article posted ok", post(c, simple("short"), &short_mid));
  EXPECT_EQ("240 article posted ok", post(c, simple("long") + big, &long_mid));
  EXPECT_EQ("240 article posted ok", post(c, simple("after"), &after_mid));
  c.send("QUIT\r\n");
  std::string body;
  ASSERT_NE("", stored(short_mid, &body)) << log();
  // Compared up to the end of the body, so anything after the footer would fail the test as well.
  EXPECT_EQ("Hello there.\r\n..dotted line\r\n-- \r\nsite footer\r\n", body.substr(body.find("Hello")));
  ASSERT_NE("", stored(long_mid, &body)) << log();
  EXPECT_NE(std::string::npos, body.find(big + "-- \r\nsite footer\r\n")) << body.size();
  ASSERT_NE("", stored(after_mid, &body)) << log();
  EXPECT_EQ("Hello there.\r\n..dotted line\r\n-- \r\nsite footer\r\n", body.substr(body.find("Hello")));
}

// A replication host in the test: it greets, takes one POST and records what it was sent.
class Upstream {
 public:
  Upstream() {
    // Port 0 lets the system choose a free port. Listening starts before the thread does, so a
    // client can connect as soon as the constructor returns.
    EXPECT_EQ(1, tcp_listen(&l_, 0, "127.0.0.1", 1));
    EXPECT_EQ(1, tcp_getmyport(l_, &port_));
    t_ = std::thread([this] { serve(); });
  }
  // The thread uses the listener, so it must finish before the listener is freed. It finishes only
  // once tcp_accept() has returned, so a test should bring a post here before this object goes.
  ~Upstream() {
    t_.join();
    tcp_free(&l_);
  }
  int port() const { return port_; }
  // The article lines as received, each ended by LF in place of CRLF and with doubled dots kept.
  // It is complete before the 240 goes out, so tests read it after the poster has had its reply.
  std::string got;

 private:
  // Takes a single connection. Commands other than POST and QUIT get no answer.
  void serve() {
    tcp_channel *ch = nullptr;
    if (tcp_accept(l_, &ch) != 1) return;
    // With a timeout a silent peer ends the read loop, and the join in the destructor can return.
    tcp_set_timeout(ch, 10000);
    char line[1000];
    // The lengths here and below are counted by hand with the CRLF included ("200 upstream ready"
    // is 18, plus 2), so they must change with the text.
    tcp_write(ch, "200 upstream ready\r\n", 20);
    while (tcp_read_line(ch, line, sizeof line)) {
      std::string l = line;
      if (l == "POST") {
        tcp_write(ch, "340 send it\r\n", 13);
        while (tcp_read_line(ch, line, sizeof line) && strcmp(line, ".") != 0) got += std::string(line) + "\n";
        tcp_write(ch, "240 upstream took it\r\n", 22);
      } else if (l == "QUIT") {
        tcp_write(ch, "205 bye\r\n", 9);
        break;
      }
    }
    tcp_free(&ch);
  }
  tcp_channel *l_ = nullptr;
  int port_ = 0;
  std::thread t_;
};

TEST_F(Post, ReplicationHostTakesThePostWithTheSiteHeaderRules) {
  Upstream up;
  apply("\tg_replicate_post \"127.0.0.1:" + std::to_string(up.port()) +
            "\"\n\tg_hdr_strip \"X-Secret:\"\n\tg_hdr_add \"X-Site: here\"\n",
        "post=*");
  Client c;
  open(c);
  std::string mid;
  // The text is the upstream's own, which shows that its reply is handed on to the poster.
  EXPECT_EQ("240 upstream took it",
            post(c, simple("replicated", "X-Secret: hidden\r\n\tcontinued\r\nX-Kept: yes\r\n"), &mid));
  c.send("QUIT\r\n");
  EXPECT_TRUE(c.closed());
  EXPECT_EQ("", stored(mid)) << "nothing is stored here";
  EXPECT_EQ(std::string::npos, up.got.find("X-Secret")) << up.got;
  // The folded second line has to go with its header. Left behind, it would become a continuation
  // of the header before it.
  EXPECT_EQ(std::string::npos, up.got.find("continued"));
  // Fixes the order too: the poster's kept header, the id recommended here, the site's added line,
  // then the blank line and the body.
  EXPECT_NE(std::string::npos, up.got.find("X-Kept: yes\nMessage-ID: " + mid + "\nX-Site: here\n\nHello there.\n")) << up.got;
}

// The session's spool is written over by each post: a short post sent upstream right after a
// long local one carries nothing of the long one.
TEST_F(Post, UpstreamCopyAfterALongLocalPostHasNoTail) {
  Upstream up;
  Client c;
  open(c);
  std::string tail(5000, 'x');
  EXPECT_EQ("240 article posted ok", post(c, simple("long") + tail + "\r\nlast long line\r\n"));
  // Applied while the session is open: its next post goes upstream, from the spool that still held
  // the long one.
  apply("\tg_replicate_post \"127.0.0.1:" + std::to_string(up.port()) + "\"\n", "post=*");
  EXPECT_EQ("240 upstream took it", post(c, simple("short")));
  c.send("QUIT\r\n");
  EXPECT_TRUE(c.closed());
  EXPECT_NE(std::string::npos, up.got.find("\nHello there.\n..dotted line\n")) << up.got;
  EXPECT_EQ(std::string::npos, up.got.find("xxxx")) << up.got;
  EXPECT_EQ(std::string::npos, up.got.find("last long line")) << up.got;
}

TEST_F(Post, ReplicationHostDownGivesOneRefusal) {
  int port = 0;
  {
    // Listening and closing again yields a port number on which nothing listens, so the connect is
    // refused.
    tcp_channel *l = nullptr;
    ASSERT_EQ(1, tcp_listen(&l, 0, "127.0.0.1", 1));
    tcp_getmyport(l, &port);
    tcp_free(&l);
  }
  apply("\tg_replicate_post \"127.0.0.1:" + std::to_string(port) + "\"\n", "post=*");
  Client c;
  open(c);
  std::string mid;
  // Stops inside the second bracket, because the error text there is left to the system.
  std::string want = "550 Proxy connect failed (127.0.0.1:" + std::to_string(port) + ") (";
  EXPECT_EQ(want, post(c, simple("nowhere"), &mid).substr(0, want.size()));
  // The next line read must be the answer to DATE. A second reply to the failed post would turn up
  // here first.
  c.send("DATE\r\n");
  EXPECT_EQ("111", c.line_or_empty().substr(0, 3)) << "one reply only";
  c.send("QUIT\r\n");
  EXPECT_EQ("", stored(mid));
}

// The replication host is a second zarvonews: the post is stored there, not here; once it is
// down a post gets one refusal.
TEST_F(Post, ReplicationHostIsASecondServer) {
  zn_news_test::Instance upstream;
  // The feed access allows the TAKETHIS below, and automatic groups let that article create
  // feed.test on a server that starts empty.
  ASSERT_TRUE(upstream.start("\tg_access_feed \"127.0.0.1\"\n\tg_group_auto \"true\"\n")) << upstream.output();
  Client there;
  ASSERT_TRUE(there.connect_to("127.0.0.1", upstream.port));
  there.line_or_empty();
  // Its first article makes the group there.
  there.send("TAKETHIS <seed@up>\r\n" + zn_intake_test::article("<seed@up>", "seed\r\n") + ".\r\n");
  ASSERT_EQ("239 <seed@up> article stored ok", there.line_or_empty()) << upstream.log();
  apply("\tg_replicate_post \"127.0.0.1:" + std::to_string(upstream.port) + "\"\n", "post=*");
  Client c;
  open(c);
  std::string mid;
  // The reply is worded like that of a local post, so only looking in both stores shows where the
  // article went.
  EXPECT_EQ("240 article posted ok", post(c, simple("replicated to a server"), &mid));
  EXPECT_EQ("", stored(mid)) << "nothing is stored here";
  there.send("ARTICLE " + mid + "\r\n");
  ASSERT_EQ(0u, there.line_or_empty().rfind("220 ", 0)) << upstream.log();
  std::string text;
  // Each line gets its newline in front, and one more is added at the end, so even the first and
  // last can be searched for as "\nline\n".
  for (std::string l; there.line(&l) && l != ".";) text += "\n" + l;
  text += "\n";
  EXPECT_NE(std::string::npos, text.find("\nSubject: replicated to a server\n")) << text;
  EXPECT_NE(std::string::npos, text.find("\n\nHello there.\n..dotted line\n")) << text;
  there.send("QUIT\r\n");

  ASSERT_TRUE(upstream.stop());
  std::string want = "550 Proxy connect failed (127.0.0.1:" + std::to_string(upstream.port) + ") (";
  // The same session posts again, so the upstream's absence must be noticed per post. mid now
  // holds the new id.
  EXPECT_EQ(want, post(c, simple("upstream gone"), &mid).substr(0, want.size()));
  c.send("DATE\r\n");
  EXPECT_EQ("111", c.line_or_empty().substr(0, 3)) << "one reply only";
  c.send("QUIT\r\n");
  EXPECT_EQ("", stored(mid));
}

// The third filtered post in a row is answered as accepted and dropped; a clean post in between
// starts the count again.
TEST_F(Post, FilteredPostsGoSilentFromTheThirdInARow) {
  // The filter word is lower case and the posts say CHEAP, so the match has to ignore case.
  ASSERT_TRUE(zn_test::write_file(dir_.path() + "/body_filter.dat", "cheap watches\n"));
  apply("\tg_filter_post \"true\"\n", "post=*");
  ASSERT_EQ(1, flt_load());  // the server's apply hook; this fixture runs none
  const std::string refused = "441 Fail: Content Filter rejected message. Future rejections may be silent.";
  // The run of filtered posts goes 0, 1, 2, 3, 4, then 0 at the clean post, then 1, 2, 3. Runs of
  // 3 and more get the reply with two dots at its end, the only sign that sets it apart from a
  // real acceptance.
  struct {
    bool spam;
    std::string reply;
  } rows[] = {{false, "240 article posted ok"}, {true, refused}, {true, refused}, {true, "240 article posted ok.."},
              {true, "240 article posted ok.."}, {false, "240 article posted ok"}, {true, refused},
              {true, refused}, {true, "240 article posted ok.."}};
  // The counter belongs to the process and may not start at zero, so only its growth is checked:
  // the seven filtered rows, silent ones included.
  int filtered = post_filtered_count();
  Client c;
  open(c);
  int n = 0;
  for (auto &r : rows) {
    std::string mid;
    std::string body = r.spam ? "Buy CHEAP watches here.\r\n" : "Nothing to sell.\r\n";
    std::string text = "From: a@example.com\r\nNewsgroups: feed.test\r\nSubject: post " + std::to_string(++n) + "\r\n\r\n" + body;
    EXPECT_EQ(r.reply, post(c, text, &mid)) << "post " << n;
    EXPECT_EQ(r.spam, stored(mid).empty()) << "post " << n;
  }
  c.send("QUIT\r\n");
  EXPECT_EQ(filtered + 7, post_filtered_count());
  // Drops the loaded filter, which would otherwise act on later tests in this process.
  flt_clear();
}

// Python's nntplib as the posting client.
TEST_F(Post, NntplibPostsAnArticle) {
  std::string script = dir_.path() + "/post.py";
  // The script supplies its own Message-ID, so the article is looked up under that and not under
  // the recommended one. The leading dot is given single, since nntplib doubles it when sending.
  ASSERT_TRUE(zn_test::write_file(script,
                                  "import sys, warnings\nwarnings.simplefilter('ignore')\nimport nntplib\n"
                                  "s = nntplib.NNTP('127.0.0.1', int(sys.argv[1]), readermode=False)\n"
                                  "lines = [b'From: py@example.com', b'Newsgroups: feed.test', b'Subject: from nntplib',"
                                  " b'Message-ID: <py1@example.com>', b'', b'.leading dot', b'body']\n"
                                  "print(s.post(lines))\ns.quit()\n"));
  std::string out = dir_.path() + "/py.out";
  std::string p = std::to_string(port());
  pid_t pid = fork();
  if (pid == 0) {
    freopen(out.c_str(), "w", stdout);
    // Standard error goes to the same file, so a Python traceback appears in the failure message
    // below.
    dup2(1, 2);
    execlp("python3", "python3", script.c_str(), p.c_str(), (char *)nullptr);
    // Reached only when python3 could not be started. _exit() ends the child without running the
    // test program's exit handlers, and 127 fails the status check.
    _exit(127);
  }
  // The session must be served before waiting for the child, which cannot finish without the
  // server's replies.
  serve();
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << zn_test::read_file(out);
  EXPECT_NE(std::string::npos, zn_test::read_file(out).find("240 article posted ok"));
  std::string body;
  EXPECT_NE("", stored("<py1@example.com>", &body));
  EXPECT_NE(std::string::npos, body.find("..leading dot\r\nbody\r\n")) << body;
  EXPECT_NE(std::string::npos, home("post.rec").find("\t<py1@example.com>\t"));
}

// A header folded over thousands of short lines is taken as quickly as any other of its size,
// and stored as it came.
TEST_F(Post, HeaderFoldedOverManyLinesIsTakenWhole) {
  std::string folded = "X-Folded: start\r\n";
  // Each line starts with a blank and so continues the header: 6000 lines of 5 bytes and 6000 of
  // 4, about 54,000 bytes in all.
  for (int i = 0; i < 12000; i++) folded += i % 2 ? " b\r\n" : " cd\r\n";
  Client c;
  open(c);
  // Done by hand and not through post(), because the final reply is given a longer wait here.
  c.send("POST\r\n");
  std::string first = c.line_or_empty();
  ASSERT_EQ("340 ", first.substr(0, 4));
  std::string mid = first.substr(first.rfind(' ') + 1);
  c.send(simple("folded", folded) + ".\r\n");
  EXPECT_EQ("240 article posted ok", c.line_or_empty(20000));
  c.send("QUIT\r\n");
  std::string head = stored(mid);
  // The whole header is searched for as one string, so any refolding, joining or cut would fail.
  EXPECT_NE(std::string::npos, head.find(folded)) << head.size();
}

}  // namespace
