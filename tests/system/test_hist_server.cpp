// The history through the real server: NEWNEWS after several links streamed at once, and starts
// on a history whose files were damaged while it was down.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "news/store/hist.h"
#include "tests/news/hist_collide_util.h"
#include "tests/news/news_server_util.h"
#include "tests/news/nntp_test_util.h"
#include "tests/news/spool_test_util.h"

namespace {

using nntp_test::Client;
using zn_news_test::Server;

// A server home; a test may start over in a fresh one.
class HistServer : public ::testing::Test {
 protected:
  void fresh_home() { home_ = std::make_unique<zn_test::TempDir>(false); }
  std::string ini() {
    return zn_news_test::write_ini(*home_, "\tg_history_path \"" + home_->file("hist") + "\"\n\tg_spool path=\"" +
                                               home_->file("spool") + "\" mb=1000\n\tg_access_feed \"127.0.0.1\"\n"
                                               "\tg_group_auto \"true\"\n");
  }
  int start(Server &s, int run) {
    int port = zn_news_test::start_listening(s, ini(), home_->file("out" + std::to_string(run) + ".txt"));
    EXPECT_GT(port, 0) << s.output();
    return port;
  }
  void stop(Server &s) { zn_spool_test::stop_in_order(s, *home_); }
  std::string hist(const std::string &name) const { return home_->file("hist/" + name); }
  std::string err() const { return zn_test::read_file(home_->file("news.err")); }
  std::unique_ptr<zn_test::TempDir> home_ = std::make_unique<zn_test::TempDir>(false);
};

std::string article(const std::string &id, const std::string &groups, int n) {
  return "TAKETHIS " + id + "\r\nPath: peer\r\nFrom: h@hist.test\r\nNewsgroups: " + groups + "\r\nSubject: history " +
         std::to_string(n) + "\r\nMessage-ID: " + id + "\r\n\r\nbody " + std::to_string(n) + "\r\n.\r\n";
}

// Streams the articles of ids on one connection, a window of them in flight; the ids acknowledged.
std::vector<std::string> stream(int port, const std::vector<std::string> &ids, const std::string &groups) {
  enum { WINDOW = 32 };
  std::vector<std::string> acked;
  Client c;
  if (!c.connect_to("127.0.0.1", port) || c.line_or_empty().compare(0, 4, "200 ") != 0) return acked;
  size_t sent = 0;
  for (size_t got = 0; got < ids.size(); got++) {
    std::string burst;
    for (; sent < ids.size() && sent < got + WINDOW; sent++) burst += article(ids[sent], groups, (int)sent);
    if (!burst.empty()) c.send(burst);
    std::string line;
    if (!c.line(&line, 30000)) break;
    if (line == "239 " + ids[got] + " article stored ok") acked.push_back(ids[got]);
    else if (acked.size() == got) ADD_FAILURE() << line;
  }
  c.send("QUIT\r\n");
  return acked;
}

// The ids NEWNEWS lists for the groups since 2000.
std::multiset<std::string> newnews(int port, const std::string &groups) {
  std::multiset<std::string> ids;
  Client c;
  if (!c.connect_to("127.0.0.1", port) || c.line_or_empty().compare(0, 4, "200 ") != 0) return ids;
  c.send("NEWNEWS " + groups + " 20000101 000000 GMT\r\n");
  std::string line = c.line_or_empty(30000);
  EXPECT_EQ("230 ", line.substr(0, 4)) << line;
  while (c.line(&line, 30000) && line != ".") ids.insert(line);
  return ids;
}

// How often a line of hist.dat is older than the line before it.
int steps_back(const std::string &dat) {
  int steps = 0, last = 0;
  for (size_t at = 0; at < dat.size();) {
    size_t nl = dat.find('\n', at);
    if (nl == std::string::npos) break;
    size_t tab = dat.find('\t', at);
    if (tab < nl) {
      int t = atoi(dat.c_str() + tab + 1);
      steps += t < last;
      last = t;
    }
    at = nl + 1;
  }
  return steps;
}

// Four links stream at once, so windows staged in one second reach hist.dat after another link's
// of the next: NEWNEWS lists every acknowledged article once, for its group and for every group,
// however often the log steps back in time.
TEST_F(HistServer, NewnewsListsEveryArticleFourLinksStreamed) {
  enum { LINKS = 4, PER_ROUND = 400, ROUNDS_MAX = 30 };
  Server s;
  int port = start(s, 1);
  ASSERT_GT(port, 0);
  std::set<std::string> in_a, all;
  // A group is made by the first article that names it alone.
  for (const char *g : {"nn.a", "nn.b", "nn.c"}) {
    std::string id = std::string("<first@") + g + ">";
    ASSERT_EQ(std::vector<std::string>{id}, stream(port, {id}, g));
    all.insert(id);
    if (std::string(g) == "nn.a") in_a.insert(id);
  }
  int round = 0, steps = 0;
  for (; round < ROUNDS_MAX && steps < 3; round++) {
    std::mutex m;
    std::vector<std::thread> links;
    for (int l = 0; l < LINKS; l++)
      links.emplace_back([&, l] {
        std::vector<std::string> ids;
        for (int i = 0; i < PER_ROUND; i++)
          ids.push_back("<r" + std::to_string(round) + "l" + std::to_string(l) + "n" + std::to_string(i) +
                        "@four.test>");
        // Every third article of a link goes to the other group alone.
        bool a = l % 2 == 0 || round % 3 != 0;
        std::vector<std::string> acked = stream(port, ids, a ? "nn.a,nn.c" : "nn.b");
        EXPECT_EQ(ids.size(), acked.size());
        std::lock_guard<std::mutex> hold(m);
        for (const std::string &id : acked) {
          all.insert(id);
          if (a) in_a.insert(id);
        }
      });
    for (std::thread &t : links) t.join();
    steps = steps_back(zn_test::read_file(hist("hist.dat")));
  }
  ASSERT_GE(steps, 1) << "the links' lines never reached hist.dat out of time order in " << round << " rounds";
  ASSERT_FALSE(in_a.empty());
  struct {
    const char *groups;
    const std::set<std::string> &want;
  } cases[] = {{"nn.a", in_a}, {"*", all}, {"nn.*,!nn.b,!nn.c", in_a}};
  for (auto &c : cases) {
    std::multiset<std::string> got = newnews(port, c.groups);
    std::set<std::string> once(got.begin(), got.end());
    EXPECT_EQ(got.size(), once.size()) << c.groups << ": an id listed twice";
    std::vector<std::string> missing;
    for (const std::string &id : c.want)
      if (!once.count(id)) missing.push_back(id);
    EXPECT_EQ(0u, missing.size()) << c.groups << ": " << missing.size() << " of " << c.want.size()
                                  << " not listed, the first " << (missing.empty() ? "" : missing[0]) << "; "
                                  << steps << " steps back";
    EXPECT_EQ(c.want.size(), once.size()) << c.groups;
  }
  ASSERT_NO_FATAL_FAILURE(stop(s));
}

// The server stopped in order, then a history file damaged: the next start repairs it from the
// files that hold the truth and says so in news.err, every acknowledged id is refused when
// offered again, and an id that only shares its two history words with one of them is taken.
TEST_F(HistServer, DamagedHistoryIsRepairedAtStart) {
  enum { IDS = 1200, PAGE = 4096, AT = 8192 };
  auto shape = zn_hist_test::id_shapes()[0].shape;
  std::vector<std::string> ids;
  std::set<std::pair<uint32_t, uint32_t>> words;
  for (int i = 0; i < IDS; i++) {
    ids.push_back(shape(i));
    uint32_t w1, w2;
    hist_hash(ids.back().c_str(), &w1, &w2);
    words.insert({w1, w2});
  }
  std::vector<std::string> partners;
  for (int i = IDS; i < 200000 && partners.size() < 10; i++) {
    uint32_t w1, w2;
    hist_hash(shape(i).c_str(), &w1, &w2);
    if (words.count({w1, w2})) partners.push_back(shape(i));
  }
  ASSERT_EQ(10u, partners.size());
  struct {
    const char *name, *file;
    std::string bytes;  // written at AT; "" removes the file
    const char *line;
  } cases[] = {
      {"hist.idx: a zeroed page", "hist.idx", std::string(PAGE, '\0'), "written again from hist.key and hist.dat"},
      {"hist.idx: a random page", "hist.idx", zn_test::garbage(PAGE), "written again from hist.key and hist.dat"},
      {"hist.key: lost", "hist.key", "", "took theirs from hist.dat; 0, whose"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    fresh_home();
    int run = 0;
    {
      Server s;
      int port = start(s, ++run);
      ASSERT_GT(port, 0);
      std::vector<std::string> acked = stream(port, ids, "dmg.h");
      ASSERT_EQ(ids.size(), acked.size());
      ASSERT_NO_FATAL_FAILURE(stop(s));
    }
    std::string path = hist(c.file);
    if (c.bytes.empty()) {
      ASSERT_EQ(0, unlink(path.c_str()));
    } else {
      std::string f = zn_test::read_file(path);
      ASSERT_GE(f.size(), (size_t)AT + c.bytes.size());
      f.replace(AT, c.bytes.size(), c.bytes);
      ASSERT_TRUE(zn_test::write_file(path, f));
    }
    for (int restart = 0; restart < 2; restart++) {
      SCOPED_TRACE(restart ? "the next start" : "the start after the damage");
      size_t err_before = err().size();
      Server s;
      int port = start(s, ++run);
      ASSERT_GT(port, 0);
      std::string said = err().substr(err_before);
      if (restart == 0) EXPECT_NE(std::string::npos, said.find(c.line)) << said;
      else EXPECT_EQ(std::string::npos, said.find("hist: ")) << said;
      Client k;
      ASSERT_TRUE(k.connect_to("127.0.0.1", port));
      ASSERT_EQ("200 ", k.line_or_empty().substr(0, 4));
      std::string burst;
      for (const std::string &id : ids) burst += "CHECK " + id + "\r\n";
      k.send(burst);
      int taken_again = 0;
      for (const std::string &id : ids) {
        std::string line = k.line_or_empty();
        if (line != "438 " + id + " already have it" && taken_again++ < 5) ADD_FAILURE() << line;
      }
      EXPECT_EQ(0, taken_again) << "acknowledged ids wanted again";
      // An id of the same words is wanted and taken, and read back as itself.
      const std::string &fresh = partners[(size_t)restart];
      k.send("CHECK " + fresh + "\r\n");
      EXPECT_EQ("238 " + fresh + " yes please", k.line_or_empty());
      k.send(article(fresh, "dmg.h", 9000 + restart));
      EXPECT_EQ("239 " + fresh + " article stored ok", k.line_or_empty());
      k.send("HEAD " + fresh + "\r\n");
      EXPECT_EQ("221 ", k.line_or_empty().substr(0, 4));
      std::string head = k.until("\r\n.\r\n");
      EXPECT_NE(std::string::npos, head.find("Message-ID: " + fresh + "\r\n")) << head;
      for (int i : {0, IDS / 2, IDS - 1}) {
        std::string status;
        std::string body = zn_spool_test::fetch_body(k, ids[(size_t)i], &status);
        EXPECT_EQ("body " + std::to_string(i) + "\r\n", body) << status;
      }
      k.send("QUIT\r\n");
      ASSERT_NO_FATAL_FAILURE(stop(s));
    }
  }
}

}  // namespace
