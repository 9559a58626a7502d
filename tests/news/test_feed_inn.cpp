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

// The current time in UTC, matching the literal GMT. A fresh date matters because innd can refuse
// an article whose Date is too old.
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
  // Ten articles over five sizes, so each size is sent twice; i 4 and i 9 both get 250000.
  const size_t sizes[] = {10, 300, 5000, 40000, 250000};
  for (int i = 0; i < 10; i++) {
    ids.push_back("<i" + std::to_string(i) + "@relay.inn>");
    bodies.push_back(body_of(sizes[i % 5], i));
    out += zn_peer_test::takethis(ids.back(), "relay.inn", bodies.back(), date_header());
  }
  // The posting host is put in on purpose, so that the head check at the end has something that
  // must be gone.
  for (int i = 0; i < 2; i++) {
    posts.push_back("<p" + std::to_string(i) + "@relay.inn>");
    out += zn_peer_test::takethis(posts.back(), "relay.innpost", body_of(100, i),
                                  date_header() + "NNTP-Posting-Host: origin.example\r\n");
  }
  {
    Session s(relay.port());
    ASSERT_TRUE(s.ok());
    // All twelve articles go out before the first reply is read, as streaming allows; then twelve
    // 239 replies must follow.
    s.send(out);
    for (size_t i = 0; i < ids.size() + posts.size(); i++) EXPECT_EQ(0u, s.line().find("239 "));
  }
  // INN's reader side tells what it holds.
  std::vector<std::string> all = ids;
  all.insert(all.end(), posts.begin(), posts.end());
  std::vector<std::string> missing = all;
  // Delivery runs on its own time, so this polls. Each try opens a new session and asks only for
  // the ids not yet seen, so the list can only shrink.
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
  // missing[0] is evaluated only when the assertion fails, that is, when the list has an entry.
  ASSERT_TRUE(missing.empty()) << missing.size() << " missing, first " << missing[0] << "\n"
                               << relay.lines_with(missing[0]) << inn.log();
  Session r(inn.port(), "127.0.0.2");
  ASSERT_TRUE(r.ok());
  for (size_t i = 0; i < ids.size(); i++) {
    ASSERT_EQ(0u, r.ask("BODY " + ids[i]).find("222 "));
    // What was sent is dot-stuffed, so the expected text drops one dot after each line break.
    // Moving on by 3 steps over CR, LF and the dot that stays.
    std::string body = bodies[i];
    // The reader gets the body undotted.
    for (size_t at = 0; (at = body.find("\r\n..", at)) != std::string::npos; at += 3) body.erase(at + 2, 1);
    // The first line has no CR LF before it, so the loop above cannot match it.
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

}  // namespace
