// kembly's blackhole receiver (the real program on a loopback port) taking raw socket lines, this
// server's outgoing feed and INN's innxmit; and the read check's Newsgroups test against a
// scripted server, the one way to be handed an article of the wrong group.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/news/nntp_test_util.h"
#include "tests/support/zn_test.h"
#include "tests/tools/kembly_test_util.h"

namespace {

using kembly_test::count_of;
using kembly_test::Proc;
using kembly_test::Result;
using zn_test::TempDir;

using zn_test::has;

// A blackhole started in its own folder; allowed is the peer address it takes feeds from.
struct Blackhole {
  TempDir dir{false};
  Proc proc;
  int port = 0;
  bool start(const std::string &allowed = "0") {
    port = zn_test::free_port();
    if (!proc.start(dir.path(), kembly_test::program(), {"-blackhole", std::to_string(port), allowed})) return false;
    return zn_test::wait_until([&] {
      nntp_test::Client c;
      return c.connect_to("127.0.0.1", port) || proc.poll_end();
    }) && !proc.poll_end();
  }
};

TEST(KemblyBlackhole, RepliesByteForByte) {
  Blackhole bh;
  ASSERT_TRUE(bh.start()) << bh.proc.output();
  const std::string article = "Path: x\r\nMessage-ID: <a@b>\r\n\r\nbody\r\n..stuffed\r\n.\r\n";
  struct row {
    std::string sent, reply;
  } rows[] = {
      {"MODE STREAM\r\n", "203 StreamOK\r\n"},
      {"mode reader\r\n", "203 StreamOK\r\n"},
      {"CHECK <a@b>\r\n", "238 <a@b> not here, please send it to me\r\n"},
      {"check <c@d> trailing words\r\n", "238 <c@d> not here, please send it to me\r\n"},
      {"TAKETHIS <a@b>\r\n" + article, "239 <a@b> article transferred ok\r\n"},
      // A NUL inside an article does not end it early.
      {"takethis <n@b>\r\nSubject: x\r\n\r\nnul " + std::string(1, '\0') + " here\r\n.\r\n",
       "239 <n@b> article transferred ok\r\n"},
      {"IHAVE <e@f>\r\n", "335 send article\r\n"},
      {article, "235 article transferred ok\r\n"},
      {"HELP\r\n", "500 Unknown command sorry - test in progress\r\n"},
      // NUL bytes read become "N": the command is seen whole, not cut at the NUL.
      {"CHE" + std::string(1, '\0') + "K <g@h>\r\n", "500 Unknown command sorry - test in progress\r\n"},
  };
  nntp_test::Client c;
  ASSERT_TRUE(c.connect_to("127.0.0.1", bh.port));
  EXPECT_EQ(c.until("\r\n"), "200 blackhole test system, posting OK\r\n");
  for (const row &r : rows) {
    SCOPED_TRACE(r.sent.substr(0, 20));
    c.send(r.sent);
    EXPECT_EQ(c.until("\r\n"), r.reply);
  }
  // Several commands in one write: the replies come in order.
  c.send("CHECK <1@x>\r\nCHECK <2@x>\r\nTAKETHIS <3@x>\r\n" + article + "QUIT\r\n");
  EXPECT_EQ(c.rest(10000),
            "238 <1@x> not here, please send it to me\r\n238 <2@x> not here, please send it to me\r\n"
            "239 <3@x> article transferred ok\r\n205 closing connection\r\n");
  EXPECT_TRUE(bh.proc.wait_output("closing link\n")) << bh.proc.output();
  std::string out = bh.proc.output();
  EXPECT_TRUE(has(out, " Got connection from (127.0.0.1)\n")) << out;
  EXPECT_TRUE(has(out, "Unknowon command (help)\n")) << out;
  EXPECT_TRUE(has(out, "Unknowon command (chenk)\n")) << out;
}

TEST(KemblyBlackhole, RefusesAnotherPeer) {
  Blackhole bh;
  ASSERT_TRUE(bh.start("127.0.0.2")) << bh.proc.output();
  nntp_test::Client c;
  ASSERT_TRUE(c.connect_to("127.0.0.1", bh.port));
  // The refusal ends in a bare line feed, then the link closes.
  EXPECT_EQ(c.rest(10000), "502 Sorry test in progress, try in 30 minutes (127.0.0.1) (127.0.0.2)\n");
  // The allowed peer is served.
  nntp_test::Client ok;
  ASSERT_TRUE(ok.connect_to("127.0.0.1", bh.port, "127.0.0.2"));
  EXPECT_EQ(ok.until("\r\n"), "200 blackhole test system, posting OK\r\n");
  EXPECT_TRUE(has(bh.proc.output(), "502 Sorry test in progress")) << bh.proc.output();
}

// This server's outgoing feed, pointed at the blackhole, takes the articles fed to the server;
// the receiver reports its rate once more than three seconds of input passed.
TEST(KemblyBlackhole, TakesThisServersFeed) {
  Blackhole bh;
  ASSERT_TRUE(bh.start("127.0.0.1")) << bh.proc.output();
  zn_test::TempDir home(false);
  std::string ini = zn_news_test::write_ini(home, "\tg_spool path=\"" + home.file("spool") +
                                                      "\" mb=1000\n\tg_access_feed \"127.0.0.1\"\n\tg_group_auto \"true\"\n"
                                                      "\tg_feed name=hole host=127.0.0.1:" +
                                                      std::to_string(bh.port) + "\n");
  zn_news_test::Server server;
  int port = zn_news_test::start_listening(server, ini, home.file("server.out"));
  ASSERT_GT(port, 0) << server.output();
  TempDir feeder(false);
  Result r = kembly_test::run(feeder.path(), {"-to", "127.0.0.1:" + std::to_string(port), "-items", "20", "-size",
                                              "4000", "-feed", "-silent"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(zn_test::wait_until([&] { return has(bh.proc.output(), "closing link\n"); }, std::chrono::seconds(60)))
      << bh.proc.output() << server.output();
  EXPECT_TRUE(has(bh.proc.output(), "Got connection from (127.0.0.1)")) << bh.proc.output();
  zn_test::write_file(home.file("zarvonews.exit"), "");
  server.wait_end();
  // kembly's own streaming feed keeps input coming until the rate shows.
  bool reported = zn_test::wait_until(
      [&] {
        kembly_test::run(feeder.path(), {"-to", "127.0.0.1:" + std::to_string(bh.port), "-items", "20", "-size", "4000",
                                         "-feed", "-check", "-silent"});
        return has(bh.proc.output(), "Data input ");
      },
      std::chrono::seconds(60));
  EXPECT_TRUE(reported) << bh.proc.output();
  EXPECT_TRUE(std::regex_search(bh.proc.output(), std::regex("Data input [0-9]+ bytes, +[0-9]+ K per second\n")))
      << bh.proc.output();
}

// INN's innxmit sends its batch of the articles INN took to the blackhole.
TEST(KemblyBlackhole, TakesInnxmit) {
  if (!kembly_test::inn_usable()) GTEST_SKIP() << "INN 2.7 is not installed";
  Blackhole bh;
  ASSERT_TRUE(bh.start("127.0.0.1")) << bh.proc.output();
  kembly_test::Inn inn;
  inn.newsfeeds_more = "hole:*:Tf,Wnm:\n";
  ASSERT_TRUE(inn.start({"test.big2"})) << inn.log();
  TempDir feeder(false);
  Result fed = kembly_test::run(feeder.path(), {"-to", inn.feed_address(), "-items", "30", "-size", "3000", "-feed", "-silent"});
  ASSERT_EQ(fed.status, 0) << fed.out;
  std::string batch = inn.root() + "/spool/outgoing/hole";
  ASSERT_TRUE(zn_test::wait_until([&] {
    inn.ctlinnd({"flush", "hole"});
    return count_of(zn_test::read_file(batch), "\n") >= 30;
  })) << inn.log();
  std::string out = inn.root() + "/innxmit.out";
  int rc = zn_news_test::run_program({"setpriv", "--reuid=news", "--regid=news", "--init-groups", "env",
                                      "INNCONF=" + inn.root() + "/etc/inn.conf", "/usr/lib/news/bin/innxmit", "-d", "-P",
                                      std::to_string(bh.port), "127.0.0.1", batch},
                                     out);
  EXPECT_EQ(rc, 0) << zn_test::read_file(out);
  EXPECT_TRUE(bh.proc.wait_output("closing link\n")) << bh.proc.output();
  std::string log = zn_test::read_file(out);
  // Every article offered went through (innxmit's own tally).
  EXPECT_EQ(count_of(log, "< 239 "), 30) << log;
  EXPECT_EQ(count_of(zn_test::read_file(batch), "\n"), 0) << "the batch is emptied";
}

// Four feed threads share the console: every line a thread prints comes out whole and counted,
// with and without -silent, and the speed line comes last.
TEST(KemblyBlackhole, FourFeedThreadsPrintEveryLineWholeAndOnce) {
  Blackhole bh;
  ASSERT_TRUE(bh.start()) << bh.proc.output();
  const int items = 300, threads = 4;
  for (bool silent : {true, false}) {
    SCOPED_TRACE(silent ? "-silent" : "not silent");
    TempDir feeder(false);
    std::vector<std::string> args{"-to", "127.0.0.1:" + std::to_string(bh.port), "-threads", std::to_string(threads),
                                  "-items", std::to_string(items), "-size", "500", "-feed", "-check"};
    if (silent) args.push_back("-silent");
    Result r = kembly_test::run(feeder.path(), args);
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<std::string> lines = kembly_test::lines_of(r.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("Feed speed was ", 0), 0u) << lines.back();
    std::regex to("To (<[0-9]+_[0-9]+@[0-9a-f]+\\.kembly\\.test>) test\\.big2"),
        response("Response 239 (<[^>]+>) article transferred ok"), thread("Thread ([0-9]+) (started|done 300 items)");
    std::set<std::string> sent, answered;
    std::map<std::string, int> per_thread;
    int odd = 0;
    for (const std::string &l : lines) {
      std::smatch m;
      if (std::regex_match(l, m, to)) {
        EXPECT_TRUE(sent.insert(m[1]).second) << "offered twice: " << l;
      } else if (std::regex_match(l, m, response)) {
        EXPECT_TRUE(answered.insert(m[1]).second) << "answered twice: " << l;
      } else if (std::regex_match(l, m, thread)) {
        per_thread[std::string(m[1]) + " " + std::string(m[2])]++;
      } else if (l != "gfile ()" && l.rfind("Feed speed was ", 0) != 0) {
        odd++;
        ADD_FAILURE() << "unexpected line: " << l;
        if (odd > 5) break;
      }
    }
    EXPECT_EQ(sent.size(), (size_t)(items * threads));
    // -silent leaves out the normal replies and nothing else.
    if (silent) EXPECT_TRUE(answered.empty());
    else EXPECT_EQ(answered, sent);
    for (int t = 0; t < threads; t++) {
      EXPECT_EQ(per_thread[std::to_string(t) + " started"], 1) << t;
      EXPECT_EQ(per_thread[std::to_string(t) + " done 300 items"], items + 1) << t;
    }
  }
}

// The rate meter counts every byte of every article whatever connection brought it: a burst sent
// in one write and articles sent one at a time on two connections, until the report shows.
TEST(KemblyBlackhole, RateReportCountsEveryArticleByteOfEveryConnection) {
  Blackhole bh;
  ASSERT_TRUE(bh.start()) << bh.proc.output();
  nntp_test::Client a, b;
  ASSERT_TRUE(a.connect_to("127.0.0.1", bh.port));
  ASSERT_TRUE(b.connect_to("127.0.0.1", bh.port));
  ASSERT_EQ(a.until("\r\n"), "200 blackhole test system, posting OK\r\n");
  ASSERT_EQ(b.until("\r\n"), "200 blackhole test system, posting OK\r\n");
  // What the meter counts of an article: its text up to the end line.
  auto text = [](int n, size_t size) {
    std::string t = "Subject: " + std::to_string(n) + "\r\n\r\n";
    while (t.size() < size) t += std::string(70, 'a' + n % 26) + "\r\n";
    return t;
  };
  long long sent = 0;
  std::string burst;
  const int burst_count = 40;
  for (int n = 0; n < burst_count; n++) {
    std::string t = text(n, 60000);
    burst += "TAKETHIS <burst" + std::to_string(n) + "@x>\r\n" + t + ".\r\n";
    sent += (long long)t.size();
  }
  a.send(burst);
  for (int n = 0; n < burst_count; n++)
    ASSERT_EQ(a.until("\r\n"), "239 <burst" + std::to_string(n) + "@x> article transferred ok\r\n");
  std::regex report("Data input ([0-9]+) bytes, +[0-9]+ K per second\n");
  std::smatch m;
  std::string out;
  int n = 0;
  bool shown = zn_test::wait_until(
      [&] {
        nntp_test::Client &c = n % 2 ? b : a;
        std::string t = text(n, 500 + (size_t)n % 300);
        std::string id = "<one" + std::to_string(n++) + "@x>";
        c.send("TAKETHIS " + id + "\r\n" + t + ".\r\n");
        if (c.until("\r\n") != "239 " + id + " article transferred ok\r\n") return true;
        sent += (long long)t.size();
        out = bh.proc.output();
        return std::regex_search(out, m, report);
      },
      std::chrono::seconds(60));
  ASSERT_TRUE(shown) << out;
  EXPECT_EQ(atoll(m[1].str().c_str()), sent) << out;
}

// ---- The read check against a scripted server ----

// Serves GROUP, LISTGROUP, ARTICLE, BODY, STAT and XOVER from a table of groups, their articles'
// texts and the overview lines given, and notes every line it was sent.
class Scripted {
 public:
  // A hook given the command (verb, argument) answers it instead of the table when it returns true.
  using Hook = std::function<bool(const std::string &verb, const std::string &arg, std::string *reply)>;
  explicit Scripted(std::map<std::string, std::vector<std::string>> groups, std::vector<std::string> overview = {},
                    Hook hook = nullptr)
      : groups_(std::move(groups)), overview_(std::move(overview)), hook_(std::move(hook)) {
    l_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(l_, (sockaddr *)&sa, sizeof sa);
    listen(l_, 4);
    socklen_t len = sizeof sa;
    getsockname(l_, (sockaddr *)&sa, &len);
    port = ntohs(sa.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~Scripted() {
    shutdown(l_, SHUT_RDWR);
    close(l_);
    thread_.join();
  }
  int port = 0;
  std::string received() {
    std::lock_guard<std::mutex> hold(mu_);
    return got_;
  }

 private:
  void serve() {
    int fd = accept4(l_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    nntp_test::Client c;
    c.adopt(fd);
    c.send("200 scripted\r\n");
    std::string current;
    for (;;) {
      std::string line;
      if (!c.line(&line, 30000)) return;
      {
        std::lock_guard<std::mutex> hold(mu_);
        got_ += line + "\n";
      }
      std::string verb = line.substr(0, line.find(' ')), arg = line.find(' ') == std::string::npos ? "" : line.substr(line.find(' ') + 1);
      std::string reply;
      if (hook_ && hook_(verb, arg, &reply)) {
        c.send(reply);
        if (verb == "quit") return;
      } else if (verb == "group") {
        current = arg;
        size_t n = groups_.count(arg) ? groups_[arg].size() : 0;
        c.send(groups_.count(arg) ? "211 " + std::to_string(n) + " 1 " + std::to_string(n) + " " + arg + "\r\n"
                                  : "411 no such group\r\n");
      } else if (verb == "listgroup") {
        std::string out = "211 list follows\r\n";
        for (size_t i = 1; i <= groups_[current].size(); i++) out += std::to_string(i) + "\r\n";
        c.send(out + ".\r\n");
      } else if (verb == "article") {
        int n = atoi(arg.c_str());
        c.send("220 " + arg + " <" + current + "." + arg + "@s> article\r\n" + groups_[current][(size_t)n - 1] + ".\r\n");
      } else if (verb == "body") {
        int n = atoi(arg.c_str());
        std::string text = groups_[current][(size_t)n - 1];
        c.send("222 " + arg + " <" + current + "." + arg + "@s> body\r\n" + text.substr(text.find("\r\n\r\n") + 4) + ".\r\n");
      } else if (verb == "stat") {
        c.send("223 0 " + arg + " status\r\n");
      } else if (verb == "xover") {
        std::string out = "224 overview follows\r\n";
        for (const std::string &o : overview_) out += o + "\r\n";
        c.send(out + ".\r\n");
      } else if (verb == "tarnil") {
        c.send("200 done\r\n");
      } else if (verb == "quit") {
        c.send("205 bye\r\n");
        return;
      } else {
        c.send("500 what\r\n");
      }
    }
  }
  std::map<std::string, std::vector<std::string>> groups_;
  std::vector<std::string> overview_;
  Hook hook_;
  std::mutex mu_;
  std::string got_;
  int l_ = -1;
  std::thread thread_;
};

TEST(KemblyReadCheck, NewsgroupsIsASubstringTestThatStopsTheProgram) {
  auto art = [](const std::string &ng) { return "Path: s\r\nNewsgroups: " + ng + "\r\nSubject: s\r\n\r\nbody\r\n"; };
  TempDir dir(false);
  {
    // An article posted to test.10 passes the check for test.1.
    Scripted s({{"test.0", {art("test.0")}}, {"test.1", {art("test.10"), art("x,test.1")}}});
    Result got = kembly_test::run(dir.path(), {"-to", "127.0.0.1:" + std::to_string(s.port), "-read", "-groups", "2",
                                               "-items", "3"});
    EXPECT_EQ(got.status, 0) << got.out;
    EXPECT_TRUE(has(got.out, "OK: In total read 3 items from server\n")) << got.out;
  }
  {
    Scripted s({{"test.0", {art("test.0"), art("other.group")}}});
    Result got = kembly_test::run(dir.path(), {"-to", "127.0.0.1:" + std::to_string(s.port), "-read", "-groups", "1",
                                               "-items", "2"});
    EXPECT_EQ(got.status, -1) << got.out;
    EXPECT_TRUE(has(got.out, "Could not find newsgroup in header (test.0 2) (Newsgroups: other.group)\n")) << got.out;
    EXPECT_FALSE(has(got.out, "OK: In total")) << got.out;
  }
}

// The overview of a group exported while one of its lines is cut short: that line is reported
// and left out, the others become pages with their texts encoded.
TEST(KemblyReadCheck, ExportSkipsAnOverviewLineOfAnotherShape) {
  auto art = [](const std::string &body) { return "Path: s\r\nNewsgroups: g\r\nSubject: s\r\n\r\n" + body; };
  TempDir dir(false);
  Scripted s({{"g", {art("one\r\n"), art("two\r\n"), art("<i>three</i> & more\r\n")}}},
             {"1\tfirst\tx@s\tTue, 15 Dec 2026 20:00:00 +0000\t<g.1@s>\t\t10\t1\tXref: s g:1",
              "2\tcut short",
              "3\t<b>third</b>\tx@s\t<date>\t<g.3@s>\t\t10\t1\tXref: s g:3"});
  mkdir(dir.file("site").c_str(), 0755);
  Result got = kembly_test::run(dir.path(), {"-to", "127.0.0.1:" + std::to_string(s.port), "-group", "g", "-export", "site"});
  EXPECT_EQ(got.status, 0) << got.out;
  EXPECT_TRUE(has(got.out, "Got bad response (2\tcut short)\n")) << got.out;
  std::string index = zn_test::read_file(dir.file("site/index.htm"));
  EXPECT_TRUE(has(index, "3 <a href=\"item_3.htm\">&lt;b&gt;third&lt;/b&gt; &lt;date&gt;</a><br>\n1 <a href=\"item_1.htm\">first "))
      << index;
  EXPECT_FALSE(has(index, "item_2")) << index;
  EXPECT_TRUE(has(zn_test::read_file(dir.file("site/item_3.htm")), "<pre>\n&lt;i&gt;three&lt;/i&gt; &amp; more\n</pre>\n"))
      << zn_test::read_file(dir.file("site/item_3.htm"));
  EXPECT_FALSE(has(s.received(), "body 2")) << s.received();
}

// The control tool sends the server's key where a password goes: from the file TARNIL_KEY_FILE
// names, else tarnil.key in the current folder, else the word PASSWORD; the key is never shown.
TEST(KemblyReadCheck, ControlToolTakesTheKeyFromItsFile) {
  struct row {
    std::string env_file, env_key, local_key, sent;
  } rows[] = {
      {"named.key", " s3cret-named \n", "s3cret-local\n", "tarnil s3cret-named newgroup a.b y"},
      {"", "", "s3cret-local\r\n", "tarnil s3cret-local newgroup a.b y"},
      {"", "", "", "tarnil PASSWORD newgroup a.b y"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.sent);
    TempDir dir(false);
    std::vector<std::string> env;
    if (!r.env_file.empty()) {
      zn_test::write_file(dir.file(r.env_file), r.env_key);
      env.push_back("TARNIL_KEY_FILE=" + dir.file(r.env_file));
    }
    if (!r.local_key.empty()) zn_test::write_file(dir.file("tarnil.key"), r.local_key);
    Scripted s({});
    Result got = kembly_test::run(dir.path(), {"-host", "127.0.0.1:" + std::to_string(s.port), "newgroup", "a.b", "y"},
                                  kembly_test::program("tarnil"), env);
    EXPECT_EQ(got.status, 0) << got.out;
    EXPECT_TRUE(has(got.out, "200 done")) << got.out;
    EXPECT_TRUE(zn_test::wait_until([&] { return has(s.received(), "quit\n"); })) << s.received();
    EXPECT_TRUE(has(s.received(), r.sent + " \n") || has(s.received(), r.sent + "\n")) << s.received();
    EXPECT_FALSE(has(got.out, "s3cret")) << got.out;
    EXPECT_FALSE(has(zn_test::read_file(dir.file("tarnil.log")), "s3cret"));
  }
}

// Lists longer than kembly keeps (numbers of a group, Message-IDs of a server) are read on to their
// dot line: what fits is used and the next reply on the link is
// read as the reply it is.
int count_in(const std::string &text, const std::string &part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

TEST(KemblyLongLists, GroupNumbers) {
  // Group test.0 lists 90,003 numbers; the 90,000 kept are asked for, then test.1 reads as usual.
  std::string numbers = "211 list follows\r\n";
  for (int i = 1; i <= 90003; i++) numbers += std::to_string(i) + "\r\n";
  numbers += ".\r\n";
  TempDir dir(false);
  std::string current;
  Scripted s({{"test.0", {"x"}}, {"test.1", {"Path: s\r\nNewsgroups: test.1\r\nSubject: s\r\n\r\nbody\r\n"}}}, {},
             [&](const std::string &verb, const std::string &arg, std::string *reply) {
               if (verb == "group") current = arg;
               if (current != "test.0") return false;
               if (verb == "listgroup") *reply = numbers;
               else if (verb == "article") *reply = "423 no such article\r\n";
               else return false;
               return true;
             });
  Result got = kembly_test::run(dir.path(), {"-to", "127.0.0.1:" + std::to_string(s.port), "-read", "-groups", "2",
                                             "-items", "1"}, kembly_test::program(), {}, std::chrono::seconds(280));
  std::string sent = s.received();
  EXPECT_EQ(90001, count_in(sent, "article ")) << got.out.substr(0, 2000);
  EXPECT_TRUE(has(sent, "article 90000\n"));
  EXPECT_FALSE(has(sent, "article 90001\n"));
  EXPECT_TRUE(has(sent, "group test.1\nlistgroup\narticle 1\nstat <test.1.1@s>\n")) << sent.substr(sent.size() - 300);
  EXPECT_FALSE(has(got.out, "BAD2 tcp group response test.1")) << got.out.substr(got.out.size() - 2000);
}

TEST(KemblyLongLists, ServerMessageIds) {
  // The first server answers 125,003 Message-IDs; 125,000 are compared and the second server's
  // list is read on the next connection.
  auto server = [](int n) {
    std::string ids = "221 message-id follows\r\n";
    for (int i = 1; i <= n; i++) ids += std::to_string(i) + " <" + std::to_string(i) + "@a>\r\n";
    ids += ".\r\n";
    return [=](const std::string &verb, const std::string &, std::string *reply) {
      if (verb == "group") *reply = "211 " + std::to_string(n) + " 1 " + std::to_string(n) + " g\r\n";
      else if (verb == "xhdr") *reply = ids;
      else return false;
      return true;
    };
  };
  TempDir dir(false);
  Scripted first({}, {}, server(125003)), second({}, {}, server(3));
  Result got = kembly_test::run(dir.path(), {"-host", "127.0.0.1:" + std::to_string(first.port), "-group", "g",
                                             "-completion", "127.0.0.1:" + std::to_string(second.port)});
  EXPECT_TRUE(has(got.out, "We got 125000 xover records from the first host\n")) << got.out.substr(0, 2000);
  EXPECT_TRUE(has(got.out, "We got 3 xover records from the second host")) << got.out.substr(0, 2000);
  EXPECT_TRUE(has(got.out, "Local ones missing 0\n")) << got.out.substr(got.out.size() - 2000);
}

// An export that could not do its work ends with status 1: no server, a group the server has no
// overview for, a folder that cannot take the pages.
TEST(KemblyReadCheck, ExportThatFailsEndsWithStatusOne) {
  struct row {
    const char *name;
    bool listening;
    const char *xover;
    bool folder;
  } rows[] = {
      {"no server", false, nullptr, true},
      {"no overview", true, "412 no newsgroup selected\r\n", true},
      {"no folder", true, nullptr, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    TempDir dir(false);
    Scripted s({{"g", {"Path: s\r\nNewsgroups: g\r\nSubject: s\r\n\r\nbody\r\n"}}},
               {"1\tfirst\tx@s\tdate\t<g.1@s>\t\t10\t1\tXref: s g:1"},
               [&](const std::string &verb, const std::string &, std::string *reply) {
                 if (verb != "xover" || !r.xover) return false;
                 *reply = r.xover;
                 return true;
               });
    int port = r.listening ? s.port : zn_test::free_port();
    if (r.folder) mkdir(dir.file("site").c_str(), 0755);
    Result got = kembly_test::run(dir.path(), {"-to", "127.0.0.1:" + std::to_string(port), "-group", "g", "-export", "site"});
    EXPECT_EQ(1, got.status) << got.out;
    EXPECT_FALSE(zn_test::file_exists(dir.file("site/item_1.htm")));
  }
}

}  // namespace
