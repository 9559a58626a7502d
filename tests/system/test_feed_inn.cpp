// INN 2.7 takes our feeds: innd as a streaming peer gets every article byte for byte, and a
// posting feed bound to 127.0.0.2 posts through INN's reader side.
#include <gtest/gtest.h>
#include <time.h>

#include <string>
#include <vector>

#include "tests/news/inn_feed_test_util.h"
#include "tests/news/peer_test_util.h"

namespace {

using zn_peer_test::Instance;
using zn_peer_test::Session;

std::string date_header() {
  char text[64];
  time_t now = time(nullptr);
  struct tm tm;
  gmtime_r(&now, &tm);
  strftime(text, sizeof text, "Date: %a, %d %b %Y %H:%M:%S GMT\r\n", &tm);
  return text;
}

std::string body_of(size_t size, int n) {
  std::string body;
  for (int i = 0; body.size() < size; i++)
    body += (i % 7 == 0 ? ".." : "") + std::string("line ") + std::to_string(i) + " of body " + std::to_string(n) + "\r\n";
  return body;
}

// The ids INN's reader side still lacks after up to two minutes of asking.
std::vector<std::string> missing_at(zn_inn_test::Inn &inn, std::vector<std::string> missing) {
  zn_test::wait_until(
      [&] {
        Session r(inn.port(), "127.0.0.2");
        if (!r.ok()) return false;
        std::vector<std::string> left;
        for (const std::string &id : missing)
          if (r.ask("STAT " + id).compare(0, 4, "223 ") != 0) left.push_back(id);
        missing.swap(left);
        return missing.empty();
      },
      std::chrono::seconds(120));
  return missing;
}

TEST(FeedInn, InnTakesOurStreamByteForByteAndOurPostsFromItsReaderSide) {
  if (!zn_inn_test::inn_usable()) GTEST_SKIP() << "innd is not installed or the test is not root (scripts/setup-deps)";
  zn_inn_test::Inn inn;
  ASSERT_TRUE(inn.start({"relay.inn", "relay.innpost"})) << inn.log();
  Instance relay;
  const std::string to = "host=127.0.0.1:" + std::to_string(inn.port());
  ASSERT_TRUE(relay.start_with_groups("\tg_feed name=inn " + to + " groups=relay.inn type=full\n\tg_feed name=innpost " +
                                          to + " groups=relay.innpost type=posting bind=127.0.0.2\n",
                                      {"relay.inn", "relay.innpost"}))
      << relay.output();
  std::vector<std::string> ids, bodies, posts;
  std::string out;
  const size_t sizes[] = {10, 300, 5000, 40000, 250000};
  for (int i = 0; i < 10; i++) {
    ids.push_back("<i" + std::to_string(i) + "@relay.inn>");
    bodies.push_back(body_of(sizes[i % 5], i));
    out += zn_peer_test::takethis(ids.back(), "relay.inn", bodies.back(), date_header());
  }
  for (int i = 0; i < 2; i++) {
    posts.push_back("<p" + std::to_string(i) + "@relay.inn>");
    out += zn_peer_test::takethis(posts.back(), "relay.innpost", body_of(100, i),
                                  date_header() + "NNTP-Posting-Host: origin.example\r\n");
  }
  {
    Session s(relay.port());
    ASSERT_TRUE(s.ok());
    s.send(out);
    for (size_t i = 0; i < ids.size() + posts.size(); i++) EXPECT_EQ(0u, s.line().find("239 "));
  }
  // INN's reader side tells what it holds.
  std::vector<std::string> all = ids;
  all.insert(all.end(), posts.begin(), posts.end());
  std::vector<std::string> missing = missing_at(inn, all);
  ASSERT_TRUE(missing.empty()) << missing.size() << " missing, first " << missing[0] << "\n"
                               << relay.lines_with(missing[0]) << inn.log();
  Session r(inn.port(), "127.0.0.2");
  ASSERT_TRUE(r.ok());
  for (size_t i = 0; i < ids.size(); i++) {
    ASSERT_EQ(0u, r.ask("BODY " + ids[i]).find("222 "));
    std::string body = bodies[i];
    // The reader gets the body undotted.
    for (size_t at = 0; (at = body.find("\r\n..", at)) != std::string::npos; at += 3) body.erase(at + 2, 1);
    if (body.compare(0, 2, "..") == 0) body.erase(0, 1);
    EXPECT_EQ(body, r.text()) << ids[i];
  }
  for (const std::string &id : posts) {
    ASSERT_EQ(0u, r.ask("HEAD " + id).find("221 "));
    std::string head = r.text();
    EXPECT_EQ(std::string::npos, head.find("origin.example")) << head;
    EXPECT_EQ(std::string::npos, head.find("origin!")) << head;
  }
  EXPECT_TRUE(relay.stop());
}

// "word0 word1 ..." cut to n characters (no blank at its end), or n letters without a blank.
std::string subject_of(size_t n, bool blanks) {
  if (!blanks) return std::string(n, 'w');
  std::string s;
  for (int i = 0; s.size() < n; i++) s += (i ? " word" : "word") + std::to_string(i);
  s.resize(n);
  if (s.back() == ' ') s.back() = 'x';
  return s;
}

// The value of a header in a head as a reader takes it: its lines unfolded.
std::string head_value(const std::string &head, const std::string &name) {
  size_t at = ("\r\n" + head).find("\r\n" + name + ": ");
  if (at == std::string::npos) return "<none>";
  at += name.size() + 2;
  std::string v;
  for (size_t end; (end = head.find("\r\n", at)) != std::string::npos; at = end + 2) {
    v += head.substr(at, end - at);
    if (end + 2 >= head.size() || (head[end + 2] != ' ' && head[end + 2] != '\t')) break;
  }
  return v;
}

// Long subjects are folded only at blanks when stored: a reader of ours (ARTICLE, XOVER, XHDR)
// and INN behind our outgoing feed read each back exactly as it was sent, and one without blanks
// stays on its one line. XHDR unfolds a header the sender folded.
TEST(FeedInn, LongSubjectsReadBackAsSentHereAndThroughTheFeedIntoInn) {
  if (!zn_inn_test::inn_usable()) GTEST_SKIP() << "innd is not installed or the test is not root (scripts/setup-deps)";
  zn_inn_test::Inn inn;
  ASSERT_TRUE(inn.start({"fold.inn"})) << inn.log();
  Instance relay;
  ASSERT_TRUE(relay.start_with_groups("\tg_feed name=inn host=127.0.0.1:" + std::to_string(inn.port()) +
                                          " groups=fold.inn type=full\n",
                                      {"fold.inn"}))
      << relay.output();
  struct row {
    size_t length;
    bool blanks;
    bool to_inn;  // a header line of at most 998 characters after folding
  } rows[] = {{200, true, true},  {238, true, true},   {239, true, true},    {300, true, true},
              {600, true, true},  {990, true, true},   {2000, true, true},   {239, false, true},
              {600, false, true}, {980, false, true},  {2000, false, false}};
  std::vector<std::string> ids, subjects;
  std::string out;
  for (size_t i = 0; i < sizeof rows / sizeof rows[0]; i++) {
    ids.push_back("<fold" + std::to_string(i) + "@relay.inn>");
    subjects.push_back(subject_of(rows[i].length, rows[i].blanks));
    out += "TAKETHIS " + ids[i] + "\r\nPath: origin!not-for-mail\r\nFrom: p@peer.example\r\nNewsgroups: fold.inn\r\n" +
           "Subject: " + subjects[i] + "\r\nMessage-ID: " + ids[i] + "\r\n" + date_header() +
           "Keywords: folded\r\n by the sender\r\n\r\nbody\r\n.\r\n";
  }
  Session s(relay.port());
  ASSERT_TRUE(s.ok());
  s.send(out);
  for (size_t i = 0; i < ids.size(); i++) ASSERT_EQ(0u, s.line().find("239 ")) << ids[i];
  for (size_t i = 0; i < ids.size(); i++) {
    SCOPED_TRACE(ids[i] + " subject of " + std::to_string(rows[i].length));
    ASSERT_EQ(0u, s.ask("HEAD " + ids[i]).find("221 "));
    std::string head = s.text();
    EXPECT_EQ(subjects[i], head_value(head, "Subject"));
    size_t from = head.find("Subject: "), end = head.find("\r\n", from);
    if (!rows[i].blanks) {
      EXPECT_EQ(subjects[i].size() + 9, end - from) << "one line";
    }
    // Every fold goes before a blank that a word follows.
    for (size_t at = head.find("\r\n", from); at < head.size() && head[at + 2] == ' '; at = head.find("\r\n", at + 2))
      EXPECT_NE(' ', head[at + 3]);
    ASSERT_EQ(0u, s.ask("XOVER " + ids[i]).find("224 "));
    std::string over = s.text();
    size_t tab = over.find('\t');
    EXPECT_EQ(subjects[i], over.substr(tab + 1, over.find('\t', tab + 1) - tab - 1));
    ASSERT_EQ(0u, s.ask("XHDR Subject " + ids[i]).find("221 "));
    std::string hdr = s.text();
    EXPECT_EQ(subjects[i] + "\r\n", hdr.substr(hdr.find(' ') + 1));
    // A header outside the overview, folded by the sender, is unfolded too.
    ASSERT_EQ(0u, s.ask("XHDR Keywords " + ids[i]).find("221 "));
    hdr = s.text();
    EXPECT_EQ("folded by the sender\r\n", hdr.substr(hdr.find(' ') + 1));
  }
  std::vector<std::string> to_inn;
  for (size_t i = 0; i < ids.size(); i++)
    if (rows[i].to_inn) to_inn.push_back(ids[i]);
  std::vector<std::string> missing = missing_at(inn, to_inn);
  ASSERT_TRUE(missing.empty()) << missing.size() << " missing, first " << missing[0] << "\n" << inn.log();
  Session r(inn.port(), "127.0.0.2");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(0u, r.ask("GROUP fold.inn").find("211 "));
  for (size_t i = 0; i < ids.size(); i++) {
    if (!rows[i].to_inn) continue;
    SCOPED_TRACE(ids[i] + " at INN");
    ASSERT_EQ(0u, r.ask("HEAD " + ids[i]).find("221 "));
    EXPECT_EQ(subjects[i], head_value(r.text(), "Subject"));
    ASSERT_EQ(0u, r.ask("XHDR Subject " + ids[i]).find("221 "));
    std::string hdr = r.text();
    EXPECT_EQ(subjects[i] + "\r\n", hdr.substr(hdr.find(' ') + 1));
  }
  EXPECT_TRUE(relay.stop());
}

}  // namespace
