// kembly driven as its users drive it: the front end on its own, then its modes against this
// server and INN 2.7, each started for the test on loopback with throw-away files.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/news/nntp_test_util.h"
#include "tests/support/zn_test.h"
#include "tests/tools/kembly_test_util.h"

namespace {

using kembly_test::count_of;
using kembly_test::Proc;
using kembly_test::Result;
using kembly_test::run;
using zn_test::TempDir;

using zn_test::has;

// ---- The front end, no server needed ----

TEST(KemblyFront, UsageAndExitStatus) {
  TempDir dir;
  const std::string usage_first = "Usage: kembly -to site -threads n -user bob password -group test.1\n";
  struct row {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> out;     // texts the output holds
    std::vector<std::string> not_out; // and those it must not
  } rows[] = {
      {{}, 0, {usage_first, "\t-download   use with -nzb, if true then fetches each body and stores.\n"}, {}},
      // The usage says what the options alone do not: the other names, and where a feed goes.
      {{"-help"},
       0,
       {usage_first, "Control tool (started under a name holding \"tarnil\"", "TARNIL_KEY_FILE",
        "-feed without -groups sends every article to test.big2, whatever -group says\n",
        "   upload file.name server[:port] "},
       {"Unknown option", "usage: You must specify one of."}},
      {{"--help"}, 0, {usage_first}, {"Unknown option"}},
      // Nothing to run is a failed run, whatever the words given.
      {{"-silent"},
       1,
       {"usage: You must specify one of.   -read -feed -xover -readspeed -missing -quit \n" + usage_first},
       {}},
      {{"-bogus", "-silent"}, 1, {"Unknown option (-bogus)\n", "usage: You must specify one of."}, {}},
      // "-sleep" ends the program at once: the feed after it never starts.
      {{"-sleep", "0", "-feed", "-to", "127.0.0.1:1"}, 0, {"Sleeping for 0 seconds\n"}, {"Thread 0 started"}},
      // An option without its value is a clear error, not a read past the arguments.
      {{"-read", "-group"}, 1, {"Option -group needs a value\n"}, {"Reading Thread"}},
      {{"-user", "bob"}, 1, {"Option -user needs a value\n"}, {}},
      {{"-blackhole", "1190"}, 1, {"Option -blackhole needs a value\n"}, {"Got connection"}},
      {{"-feed", "-to"}, 1, {"Option -to needs a value\n"}, {}},
      {{"-feed", "-random", "-to", "127.0.0.1:1"}, 1, {"-random needs a number of groups"}, {"Thread 0 started"}},
      {{"-write", "2"}, 0, {"Write speed "}, {}},
  };
  for (const row &r : rows) {
    std::string shown;
    for (const std::string &a : r.args) shown += a + " ";
    SCOPED_TRACE("kembly " + shown);
    Result got = run(dir.path(), r.args);
    EXPECT_EQ(got.status, r.status) << got.out;
    for (const std::string &t : r.out) EXPECT_TRUE(has(got.out, t)) << got.out;
    for (const std::string &t : r.not_out) EXPECT_FALSE(has(got.out, t)) << got.out;
  }
  // Asking for the usage leaves no log behind.
  TempDir quiet;
  EXPECT_EQ(run(quiet.path(), {"-help"}).status, 0);
  EXPECT_FALSE(zn_test::file_exists(quiet.file("kembly.log")));
  // The disk write test leaves 2 x 100 blocks of 10,000 bytes.
  struct stat st;
  ASSERT_EQ(stat(dir.file("test.tmp").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 2000000);
}

TEST(KemblyFront, GroupCountWritesTestmakeAndTheProgramLinksNoTls) {
  TempDir dir;
  Result got = run(dir.path(), {"-groups", "3", "-testnext", "-to", "127.0.0.1:1"});
  EXPECT_TRUE(has(got.out, "Created testmake.cmd which can be used to create the groups test.*\n")) << got.out;
  EXPECT_EQ(zn_test::read_file(dir.file("testmake.cmd")),
            "tarnil newgroup test.0 y\ntarnil newgroup test.1 y\ntarnil newgroup test.2 y\n");

  // The load-test client carries no TLS: the dynamic linker is asked what the program needs.
  std::string ldd = dir.file("ldd.out");
  ASSERT_EQ(zn_news_test::run_program({"ldd", kembly_test::program()}, ldd), 0);
  std::string needed = zn_test::read_file(ldd);
  EXPECT_TRUE(has(needed, "libc.so")) << needed;
  EXPECT_FALSE(has(needed, "libssl")) << needed;
  EXPECT_FALSE(has(needed, "libcrypto")) << needed;
}

// A control command with no server to reach: status 1, as for every job that did not do its work.
TEST(KemblyFront, ControlToolWithoutALinkFails) {
  TempDir dir;
  // Any name that holds "tarnil" is the control tool.
  std::string copy = dir.file("my-tarnil-copy");
  ASSERT_EQ(symlink(kembly_test::program().c_str(), copy.c_str()), 0);
  Result got = run(dir.path(), {"-host", "127.0.0.1:1", "status"}, copy);
  EXPECT_EQ(got.status, 1) << got.out;
  EXPECT_TRUE(has(got.out, "Could not open link 0 ")) << got.out;
  got = run(dir.path(), {"status", "-host"}, kembly_test::program("tarnil"));
  EXPECT_EQ(got.status, 1) << got.out;
  EXPECT_TRUE(has(got.out, "Option -host needs a value")) << got.out;
}

// ---- Modes against a server ----

using Factory = std::function<std::unique_ptr<kembly_test::Peer>()>;

struct PeerKind {
  std::string name;
  Factory make;
};

std::ostream &operator<<(std::ostream &os, const PeerKind &k) { return os << k.name; }

// The numbered groups up to test.9 take "-parts -crosspost"'s second groups.
const std::vector<std::string> k_groups{"test.0", "test.1", "test.2", "test.3", "test.4", "test.5", "test.6",
                                        "test.7", "test.8", "test.9", "kembly.daily", "kembly.export",
                                        "kembly.misc", "kembly.dots"};

// "211 count first last group" of a group on the reading address; "" when none came.
std::string group_line(const std::string &address, const std::string &group) {
  nntp_test::Client c;
  int port = atoi(address.substr(address.find(':') + 1).c_str());
  if (!c.connect_to("127.0.0.1", port) || c.line_or_empty().compare(0, 1, "2") != 0) return "";
  c.send("GROUP " + group + "\r\n");
  return c.line_or_empty();
}

int group_count(const std::string &address, const std::string &group) {
  std::string line = group_line(address, group);
  return line.rfind("211 ", 0) == 0 ? atoi(line.c_str() + 4) : -1;
}

// The control tool against this server: its exit status is the server's verdict, 0 when the
// command was taken, 1 when it was refused; the reply is shown either way and the key never.
TEST(KemblyControl, ExitStatusFollowsTheServersAnswer) {
  kembly_test::Ours ours;
  ASSERT_TRUE(ours.start({"kembly.control"})) << ours.log();
  TempDir dir(false);
  zn_test::write_file(dir.file("wrong.key"), "not-the-key\n");
  const std::string right = "TARNIL_KEY_FILE=" + ours.home().file("tarnil.key");
  const std::string wrong = "TARNIL_KEY_FILE=" + dir.file("wrong.key");
  struct row {
    std::vector<std::string> words;
    std::string key;
    int status;
    std::string shown;
  } rows[] = {
      {{"newgroup", "kembly.more", "y"}, right, 0, " Created (kembly.more) "},
      // A reply that ends without the lone dot is still a reply.
      {{"help"}, right, 0, "\tnewgroup x.y.z\tCreate a news group\n"},
      {{"newgroup", "kembly.other", "y"}, wrong, 1, "500 Sorry wrong tarnil key\n"},
      {{"nosuchcommand"}, right, 1, "500 Unknown manager command (nosuchcommand) - try help\n"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.words[0] + " " + r.key);
    std::vector<std::string> args{"-host", ours.address()};
    args.insert(args.end(), r.words.begin(), r.words.end());
    Result got = run(dir.path(), args, kembly_test::program("tarnil"), {r.key});
    EXPECT_EQ(got.status, r.status) << got.out;
    EXPECT_TRUE(has(got.out, r.shown)) << got.out;
    EXPECT_FALSE(has(got.out, "not-the-key")) << got.out;
  }
  // Only the command the server took had its effect.
  EXPECT_EQ(group_count(ours.address(), "kembly.more"), 0);
  EXPECT_EQ(group_count(ours.address(), "kembly.other"), -1);
}

// A run that did not do its work fails, whatever the Part of the output that says so: a feed
// whose articles the server refused (without -groups they all go to test.big2, which it lacks),
// a timing run on a group too small to time or one the server does not have, a link that never
// opened.
TEST(KemblyExit, RunsThatDidNotDoTheirWorkFail) {
  kembly_test::Ours ours;
  ASSERT_TRUE(ours.start({"kembly.small"})) << ours.log();
  TempDir dir(false);
  struct row {
    std::vector<std::string> args;
    std::string shown;
  } rows[] = {
      {{"-to", ours.address(), "-group", "kembly.small", "-items", "3", "-feed", "-silent"}, " test.big2\n"},
      {{"-to", ours.address(), "-group", "kembly.small", "-items", "5", "-time"},
       "Nothing to fetch in kembly.small: a group needs at least 3 articles\n"},
      {{"-to", ours.address(), "-group", "kembly.none", "-time_head"}, "BAD group response kembly.none 411 "},
      {{"-to", "127.0.0.1:1", "-items", "1", "-feed"}, "Could not open link 0 "},
      {{"-to", "127.0.0.1:1", "-time_xover"}, "open LINK FAILED"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.args[2] + " " + r.args.back());
    Result got = run(dir.path(), r.args, kembly_test::program(), {}, std::chrono::seconds(60));
    EXPECT_EQ(got.status, 1) << got.out;
    EXPECT_TRUE(has(got.out, r.shown)) << got.out;
  }
  // The refused articles were each shown, -silent or not.
  Result got = run(dir.path(), {"-to", ours.address(), "-items", "2", "-feed", "-silent"});
  EXPECT_EQ(count_of(got.out, "Response 4"), 2) << got.out;
  EXPECT_EQ(group_count(ours.address(), "kembly.small"), 0);
}

// The Message-IDs a feed printed ("To <id> group"), by group.
std::map<std::string, std::vector<std::string>> fed_ids(const std::string &out) {
  std::map<std::string, std::vector<std::string>> ids;
  std::regex to("To (<[^>]+>) (\\S+)");
  for (std::sregex_iterator i(out.begin(), out.end(), to), end; i != end; ++i) ids[(*i)[2]].push_back((*i)[1]);
  return ids;
}

class KemblyModes : public ::testing::TestWithParam<PeerKind> {
 protected:
  void SetUp() override {
    if (GetParam().name == "inn" && !kembly_test::inn_usable()) GTEST_SKIP() << "INN 2.7 is not installed";
    peer_ = GetParam().make();
    ASSERT_TRUE(peer_->start(k_groups)) << peer_->log();
  }
  Result kembly(const std::vector<std::string> &args, const std::string &to = "",
                std::chrono::milliseconds deadline = std::chrono::seconds(120)) {
    std::vector<std::string> all{"-to", to.empty() ? peer_->address() : to};
    all.insert(all.end(), args.begin(), args.end());
    return run(dir_.path(), all, kembly_test::program(), {}, deadline);
  }
  // Feeds items articles to each of the first n numbered groups; their Message-IDs by group, once
  // the reading side shows them all.
  std::map<std::string, std::vector<std::string>> feed(int groups, int items, std::vector<std::string> more = {}) {
    std::vector<std::string> args{"-groups", std::to_string(groups), "-items", std::to_string(items * groups),
                                  "-size", "2000", "-feed", "-silent"};
    args.insert(args.end(), more.begin(), more.end());
    Result got = kembly(args, peer_->feed_address());
    EXPECT_EQ(got.status, 0) << got.out;
    EXPECT_TRUE(has(got.out, "Feed speed was ")) << got.out;
    auto ids = fed_ids(got.out);
    for (int g = 0; g < groups; g++) {
      std::string name = "test." + std::to_string(g);
      EXPECT_TRUE(zn_test::wait_until([&] { return group_count(peer_->address(), name) >= items; },
                                      std::chrono::seconds(30)))
          << name << ": " << group_line(peer_->address(), name) << "\n" << got.out;
    }
    return ids;
  }
  // True once the reading side no longer has the article: STAT by its Message-ID fails, or the
  // group's Message-IDs leave it out (ours answers STAT by Message-ID from the history it keeps
  // to refuse the article again).
  bool gone(const std::string &mid, const std::string &group) {
    return zn_test::wait_until(
        [&] {
          nntp_test::Client c;
          int port = atoi(peer_->address().substr(peer_->address().find(':') + 1).c_str());
          if (!c.connect_to("127.0.0.1", port) || c.line_or_empty().compare(0, 1, "2") != 0) return false;
          c.send("STAT " + mid + "\r\n");
          if (c.line_or_empty().compare(0, 3, "430") == 0) return true;
          c.send("GROUP " + group + "\r\nXHDR Message-ID 1-\r\n");
          if (c.line_or_empty().compare(0, 3, "211") != 0 || c.line_or_empty().compare(0, 3, "221") != 0) return false;
          std::string ids = c.until("\r\n.\r\n");
          return !ids.empty() && ids.find(mid) == std::string::npos;
        },
        std::chrono::seconds(30));
  }
  // Posts an article (CR LF lines) through kembly -post; the output.
  std::string post(const std::string &text, const std::string &extra = "") {
    zn_test::write_file(dir_.file("post.txt"), text);
    std::vector<std::string> args{"-post", "post.txt"};
    if (!extra.empty()) args.push_back(extra);
    Result got = kembly(args, extra == "-ihave" ? peer_->feed_address() : "");
    EXPECT_EQ(got.status, 0) << got.out;
    return got.out;
  }
  TempDir dir_;
  std::unique_ptr<kembly_test::Peer> peer_;
};

TEST_P(KemblyModes, FeedThenReadBackUntilAnArticleIsRemoved) {
  // Two threads, started 100 ms apart, share the items; groups in turn.
  auto ids = feed(3, 4, {"-threads", "2"});
  ASSERT_EQ(ids["test.0"].size(), 8u);  // each thread sends all of -items
  Result got = kembly({"-read", "-groups", "3", "-items", "24", "-threads", "2"});
  EXPECT_EQ(got.status, 0) << got.out;
  EXPECT_TRUE(has(got.out, "OK: In total read 24 items from server\n")) << got.out;
  EXPECT_EQ(count_of(got.out, "Reading Thread "), 2) << got.out;

  ASSERT_TRUE(peer_->remove(ids["test.1"][3])) << peer_->log();
  ASSERT_TRUE(gone(ids["test.1"][3], "test.1")) << peer_->log();
  got = kembly({"-read", "-groups", "3", "-items", "24"});
  EXPECT_EQ(got.status, 1) << got.out;
  EXPECT_TRUE(has(got.out, "BAD: Wrong number of items got 23, wanted 24\n")) << got.out;
  // One thread: the action on the main thread, no progress line.
  EXPECT_FALSE(has(got.out, " items/sec ")) << got.out;

  got = kembly({"-testnext", "-group", "test.0"});
  EXPECT_EQ(got.status, 0) << got.out;
  EXPECT_TRUE(has(got.out, "Reading forwards got 8/8 items\n")) << got.out;
  EXPECT_TRUE(has(got.out, "Reading backwards got 8/8 items\n")) << got.out;
  std::string line = group_line(peer_->address(), "test.0");
  int first = atoi(line.c_str() + line.find(' ', 4) + 1);
  // NEXT from the first article marks the seven after it, LAST back from the last the seven before.
  EXPECT_TRUE(has(got.out, "Range " + std::to_string(first) + "->" + std::to_string(first + 7) + "\n"))
      << got.out << line;
}

TEST_P(KemblyModes, PartsCrosspostsAndHeads) {
  Result got = kembly({"-items", "1", "-parts", "-crosspost", "-replicate", "-feed"}, peer_->feed_address());
  EXPECT_EQ(got.status, 0) << got.out;
  auto ids = fed_ids(got.out);
  ASSERT_EQ(ids["test.big2"].size(), 10u) << got.out;
  EXPECT_EQ(count_of(got.out, "Response 239 "), 10) << got.out;
  // Each part crossposted to the next of test.2 .. test.9, test.1 ...: test.2 holds the first.
  ASSERT_TRUE(zn_test::wait_until([&] { return group_count(peer_->address(), "test.2") >= 1; },
                                  std::chrono::seconds(30)));
  Result article = kembly({"-group", "test.2", "-get", ids["test.big2"][0]});
  EXPECT_EQ(article.status, 0) << article.out;
  std::string text = zn_test::read_file(dir_.file("get.msg"));
  EXPECT_TRUE(has(text, "Subject: message 0..0 (1/10)")) << text;
  EXPECT_TRUE(has(text, "Newsgroups: test.big2,test.2")) << text;
  EXPECT_TRUE(has(text, "This is test message " + ids["test.big2"][0] + " to test.big2")) << text;
  EXPECT_TRUE(has(text, "EXTRA LAST LINE TO SEE IF IT HELPS")) << text;
  // The Message-ID names the item index (0 for the one item) as its second number.
  EXPECT_TRUE(std::regex_search(ids["test.big2"][9], std::regex("^<[0-9]+_0@[0-9a-f]+\\.kembly\\.test>$")))
      << ids["test.big2"][9];
}

TEST_P(KemblyModes, PostIhaveAndQuit) {
  std::string out = post("From: poster <poster@kembly.test>\r\nNewsgroups: kembly.misc\r\nSubject: posted by kembly\r\n"
                         "\r\n.a line led by a dot\r\nlast line\r\n");
  EXPECT_TRUE(has(out, "response was 340 ") || has(out, "response was 340\n")) << out;
  EXPECT_TRUE(has(out, "response was 240 ")) << out;
  EXPECT_TRUE(has(out, "longest line ")) << out;
  out = post("From: poster <poster@kembly.test>\r\nNewsgroups: kembly.misc\r\nSubject: offered\r\n\r\nbody\r\n",
             "-ihave");
  EXPECT_TRUE(has(out, "Sending using 'ihave' command\n")) << out;
  EXPECT_TRUE(has(out, "response was 335")) << out;
  EXPECT_EQ(count_of(out, "response was "), 2) << out;

  // 400 links that leave without QUIT; the server still answers afterwards. The run waits 100 ms
  // between links, and INN forks a reader for each: on a loaded machine that alone nears two minutes.
  Result got = kembly({"-quit"}, "", std::chrono::seconds(400));
  EXPECT_EQ(got.status, 0) << got.out;
  EXPECT_EQ(count_of(got.out, "Response 2") + count_of(got.out, "Response 4"), 400) << got.out;
  EXPECT_EQ(count_of(got.out, "Unable to open link"), 0) << got.out;
  EXPECT_EQ(group_count(peer_->address(), "kembly.misc"), 1);
}

TEST_P(KemblyModes, DailyRunsAroundARemovalAndTheWatch) {
  auto ids = feed(1, 6);
  const std::string g = "test.0";
  Result got = kembly({"-daily", "-group", g});
  EXPECT_EQ(got.status, 0) << got.out;
  EXPECT_TRUE(has(got.out, "Group test.0, Read 6 ")) << got.out;
  std::string report = zn_test::read_file(dir_.file("last_test.0.log"));
  EXPECT_TRUE(has(report, "Running analysis of group test.0 ")) << report;
  EXPECT_FALSE(has(report, "Gone Since Yesterday")) << report;
  EXPECT_FALSE(has(report, "NEW      Gap")) << report;
  std::vector<std::string> dat = kembly_test::lines_of(zn_test::read_file(dir_.file("last_test.0.dat")));
  ASSERT_EQ(dat.size(), 8u);
  int first = atoi(dat[0].c_str()), last = atoi(dat[1].c_str());
  EXPECT_EQ(last - first, 5);
  // Each article saved under the group's folder, by number.
  EXPECT_TRUE(has(zn_test::read_file(dir_.file(g + "/" + std::to_string(first + 2))), ids[g][2]));

  ASSERT_TRUE(peer_->remove(ids[g][2])) << peer_->log();
  ASSERT_TRUE(gone(ids[g][2], g));
  got = kembly({"-daily", "-group", g});
  EXPECT_EQ(got.status, 0) << got.out;
  report = zn_test::read_file(dir_.file("last_test.0.log"));
  std::string n = std::to_string(first + 2);
  EXPECT_TRUE(has(report, "Current Gap " + n + "\t" + n + " (1 items)\n")) << report;
  EXPECT_TRUE(has(report, "Gone Since Yesterday\t" + n + "\t" + n + "\n")) << report;
  dat = kembly_test::lines_of(zn_test::read_file(dir_.file("last_test.0.dat")));
  EXPECT_EQ(dat.size(), 7u);

  // The watch: the removed one is missing from the overview and from the articles.
  Proc watch;
  ASSERT_TRUE(watch.start(dir_.path(), kembly_test::program(), {"-to", peer_->address(), "-missing", "-group", g}));
  EXPECT_TRUE(watch.wait_output("missing " + n + "\n")) << watch.output();
  // INN keeps a cancelled article's overview line until its overview expiry runs.
  if (peer_->name() == "ours") {
    EXPECT_TRUE(has(watch.output(), "Missing " + n + "  " + std::to_string(first) + "-" + std::to_string(last) + "\n"))
        << watch.output();
  }
  EXPECT_FALSE(has(watch.output(), "Missing " + std::to_string(first + 1) + " ")) << watch.output();
  watch.stop();
}

TEST_P(KemblyModes, NzbCheckAndDownload) {
  auto ids = feed(1, 2);
  auto bare = [](const std::string &id) { return id.substr(1, id.size() - 2); };
  auto nzb = [&](const std::vector<std::string> &segments) {
    std::string text = "<?xml version=\"1.0\"?>\n<nzb>\n<file subject=\"x\">\n<groups>\n<group>test.0</group>";
    // The first segment on the group's line: checked as well.
    for (size_t i = 0; i < segments.size(); i++)
      text += std::string(i ? "\n" : "") + "<segment bytes=\"10\" number=\"" + std::to_string(i + 1) + "\">" +
              segments[i] + "</segment>";
    text += "\n</groups>\n</file>\n</nzb>\n";
    zn_test::write_file(dir_.file("f.nzb"), text);
  };
  nzb({bare(ids["test.0"][0]), bare(ids["test.0"][1])});
  Result got = kembly({"-nzb", "f.nzb"});
  EXPECT_EQ(got.status, 0) << got.out;
  EXPECT_TRUE(has(got.out, "Group (test.0)\n")) << got.out;
  EXPECT_TRUE(has(got.out, "nseg 2, nok 2\n")) << got.out;

  nzb({bare(ids["test.0"][0]), "never.sent@kembly.test"});
  got = kembly({"-nzb", "f.nzb"});
  EXPECT_EQ(got.status, 1) << got.out;
  EXPECT_TRUE(has(got.out, "nseg 2, nok 1\n")) << got.out;
  EXPECT_TRUE(has(got.out, "Missing never.sent@kembly.test ")) << got.out;

  // Downloaded bodies are named after their Message-IDs, each made a plain name here.
  nzb({bare(ids["test.0"][1]), "../../x/y@kembly.test"});
  got = kembly({"-nzb", "f.nzb", "-download"});
  EXPECT_EQ(got.status, 1) << got.out;
  EXPECT_TRUE(has(got.out, "nseg 2, nok 1\n")) << got.out;
  EXPECT_TRUE(has(zn_test::read_file(dir_.file(bare(ids["test.0"][1]) + ".txt")), ids["test.0"][1])) << got.out;
}

TEST_P(KemblyModes, TimingModesListAndReadSpeed) {
  feed(2, 8);
  struct row {
    std::vector<std::string> args;
    std::string kind;
  } rows[] = {
      {{"-time"}, "Body"},
      {{"-time_head"}, "Head"},
      {{"-time_xover"}, "Xover"},
      {{"-time_xover", "-time_head"}, "Xover"},
  };
  // Each runs until ended; together they take one pass of the 10-second progress clock.
  std::vector<std::unique_ptr<Proc>> procs;
  std::vector<std::unique_ptr<TempDir>> dirs;
  for (const row &r : rows) {
    dirs.push_back(std::make_unique<TempDir>(false));
    procs.push_back(std::make_unique<Proc>());
    std::vector<std::string> args{"-to", peer_->address(), "-groups", "2"};
    args.insert(args.end(), r.args.begin(), r.args.end());
    ASSERT_TRUE(procs.back()->start(dirs.back()->path(), kembly_test::program(), args));
  }
  for (size_t i = 0; i < procs.size(); i++) {
    SCOPED_TRACE(rows[i].args[0] + (rows[i].args.size() > 1 ? " " + rows[i].args[1] : ""));
    Proc &p = *procs[i];
    // A second progress line comes past the first 10 seconds.
    EXPECT_TRUE(zn_test::wait_until([&] { return count_of(p.output(), " Read ") >= 2 || p.poll_end(); },
                                    std::chrono::seconds(60)))
        << p.output();
    std::string out = p.output();
    EXPECT_EQ(count_of(out, rows[i].kind + " Read "), count_of(out, " Read ")) << out;
    EXPECT_TRUE(has(out, "Thread 0 started - total items to fetch 100000\n")) << out;
    EXPECT_FALSE(has(out, "BAD")) << out;
    EXPECT_FALSE(has(out, "missing message")) << out;
    p.stop();
  }

  // "-items" bounds a timing run, which then ends by itself having fetched that many.
  struct bounded {
    std::string mode, sent;
  } runs[] = {{"-time", "--> article "}, {"-time_head", "--> head "}, {"-time_xover", "--> xover "}};
  for (const bounded &b : runs) {
    SCOPED_TRACE(b.mode);
    Result r = run(dir_.path(), {"-to", peer_->address(), "-groups", "2", b.mode, "-items", "5", "-debug"},
                   kembly_test::program(), {}, std::chrono::seconds(30));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(count_of(r.out, b.sent), 5) << r.out;
    EXPECT_TRUE(has(r.out, "Thread 0 started - total items to fetch 5\n")) << r.out;
    EXPECT_FALSE(has(r.out, "Basic speed was    0 ")) << r.out;
  }

  Result got = kembly({"-list"});
  EXPECT_EQ(got.status, 0) << got.out;
  EXPECT_TRUE(has(got.out, "Sending 'list' command\n")) << got.out;
  std::string listed = zn_test::read_file(dir_.file("list.got"));
  EXPECT_TRUE(has(listed, "test.1 ")) << listed;
  EXPECT_TRUE(has(got.out, "ngroups=" + std::to_string(count_of(listed, "\n")) + "\n")) << got.out;
  got = kembly({"-list", "-active"});
  EXPECT_TRUE(has(zn_test::read_file(dir_.file("list.got")), "kembly.daily ")) << got.out;

  got = kembly({"-xover", "-group", "test.1", "-range", "1-"});
  EXPECT_EQ(got.status, 0) << got.out;
  // 8 overview lines and the dot.
  EXPECT_TRUE(std::regex_search(got.out, std::regex("Finished [0-9]+msec 9 lines "))) << got.out;
  // The default range reaches 3,000 below the last number, here below 1: ours takes it, INN
  // refuses it.
  got = kembly({"-xover", "-group", "test.1"});
  EXPECT_EQ(got.status, 0) << got.out;
  if (peer_->name() == "ours") {
    EXPECT_TRUE(std::regex_search(got.out, std::regex("Finished [0-9]+msec 9 lines "))) << got.out;
  } else {
    EXPECT_TRUE(has(got.out, "Got 501 ")) << got.out;
  }
  // A refused overview is its one reply line, not the start of data to wait for.
  got = kembly({"-xover", "-group", "kembly.nosuchgroup"});
  EXPECT_EQ(got.status, 0) << got.out;
  EXPECT_TRUE(std::regex_search(got.out, std::regex("First response took [0-9]+msec\nGot [45][0-9][0-9] "))) << got.out;
  EXPECT_FALSE(has(got.out, "Finished ")) << got.out;
  EXPECT_TRUE(has(got.out, "LIST speed was ")) << got.out;

  // One megabyte read as 2 KB articles over and over, each checked for its group.
  got = kembly({"-readspeed", "-mb", "1", "-group", "test.1"});
  EXPECT_EQ(got.status, 0) << got.out;
  EXPECT_TRUE(std::regex_search(got.out, std::regex("Total Downloaded [0-9]+ messages message [0-9]+ bytes"))) << got.out;
  got = kembly({"-readspeed", "-mb", "1", "-head", "-group", "test.1", "-debug"});
  EXPECT_TRUE(has(got.out, "headers only downloaded\n")) << got.out;
  EXPECT_TRUE(has(got.out, "--> head ")) << got.out;
}

TEST_P(KemblyModes, RunsStartedInTheSameSecondOfferDifferentIds) {
  auto first = feed(1, 2);
  auto second = feed(1, 2);
  ASSERT_FALSE(first["test.0"].empty());
  for (const std::string &id : second["test.0"])
    EXPECT_EQ(first["test.0"].end(), std::find(first["test.0"].begin(), first["test.0"].end(), id)) << id;
}

TEST_P(KemblyModes, ExportGetAndScripts) {
  feed(1, 2);
  // 300 numbered articles and one more whose subject would be markup.
  zn_test::write_file(dir_.file("groups.txt"), "kembly.export\n");
  Result got = kembly({"-gfile", "groups.txt", "-items", "300", "-size", "500", "-feed", "-silent"},
                      peer_->feed_address());
  EXPECT_EQ(got.status, 0) << got.out;
  EXPECT_TRUE(has(got.out, "Read (1) groups from (groups.txt)\n")) << got.out;
  std::string hostile = "<script>alert(1)</script> & \"q\"";
  post("From: x <x@kembly.test>\r\nNewsgroups: kembly.export\r\nSubject: " + hostile + "\r\n\r\nbody <b>bold</b>\r\n");
  ASSERT_TRUE(zn_test::wait_until([&] { return group_count(peer_->address(), "kembly.export") == 301; },
                                  std::chrono::seconds(60)))
      << group_line(peer_->address(), "kembly.export");
  mkdir(dir_.file("site").c_str(), 0755);
  zn_test::write_file(dir_.file("site/index.top"), "<html><body><!--top-->\n");
  zn_test::write_file(dir_.file("site/index.tail"), "<!--tail--></body></html>\n");
  zn_test::write_file(dir_.file("site/item.tail"), "<!--item tail-->\n");
  got = kembly({"-group", "kembly.export", "-export", "site"});
  EXPECT_EQ(got.status, 0) << got.out;
  // The missing piece is reported and the pages are written without it.
  EXPECT_TRUE(has(got.out, "site/item.head: ")) << got.out;
  std::string index = zn_test::read_file(dir_.file("site/index.htm"));
  std::string next = zn_test::read_file(dir_.file("site/index_1.htm"));
  EXPECT_EQ(count_of(index, "<a href=\"item_"), 300) << index.substr(0, 2000);
  EXPECT_EQ(count_of(next, "<a href=\"item_"), 1) << next;
  EXPECT_TRUE(has(index, "<br><a href=\"index_1.htm\">Next Page</a><br>\n<!--tail-->")) << index.substr(index.size() - 500);
  EXPECT_TRUE(has(index, "<!--top-->")) << index.substr(0, 200);
  EXPECT_FALSE(has(zn_test::read_file(dir_.file("site/index_2.htm")), "item_")) << "no third page";
  // Newest first: the posted article heads the first page, the oldest fed one is alone on the next.
  std::string line = group_line(peer_->address(), "kembly.export");
  int first = atoi(line.c_str() + line.find(' ', 4) + 1);
  EXPECT_TRUE(has(next, std::to_string(first) + " <a href=\"item_" + std::to_string(first) + ".htm\">")) << next;
  size_t hostile_at = index.find("&lt;script&gt;alert(1)&lt;/script&gt; &amp; &#34;q&#34;");
  EXPECT_NE(hostile_at, std::string::npos) << index.substr(0, 1000);
  EXPECT_LT(hostile_at, index.find("<a href=\"item_", index.find("<a href=\"item_") + 1));
  EXPECT_FALSE(has(index, "<script>")) << index.substr(0, 1000);
  // The article page: subject, date and body encoded, the piece files as they are.
  std::regex item("<a href=\"(item_[0-9]+\\.htm)\">&lt;script");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(index, m, item)) << index.substr(0, 1000);
  std::string page = zn_test::read_file(dir_.file("site/" + m[1].str()));
  EXPECT_TRUE(has(page, "<title>&lt;script&gt;alert(1)&lt;/script&gt; &amp; &#34;q&#34; - ")) << page;
  EXPECT_TRUE(has(page, "<pre>\nbody &lt;b&gt;bold&lt;/b&gt;\n</pre>\n<!--item tail-->\n")) << page;
  EXPECT_FALSE(has(page, "<script>")) << page;

  // A dot-stuffed article fetched whole into get.msg, the stuffing undone.
  post("From: x <x@kembly.test>\r\nNewsgroups: kembly.dots\r\nSubject: dots\r\nMessage-ID: <dots@kembly.test>\r\n\r\n"
       ".leading dot\r\n..two dots\r\nplain\r\n");
  ASSERT_TRUE(zn_test::wait_until([&] { return group_count(peer_->address(), "kembly.dots") == 1; },
                                  std::chrono::seconds(30)));
  got = kembly({"-group", "kembly.dots", "-get", "<dots@kembly.test>", "-debug"});
  EXPECT_EQ(got.status, 0) << got.out;
  EXPECT_TRUE(has(got.out, "--> article <dots@kembly.test>\r\n")) << got.out;
  EXPECT_TRUE(has(got.out, "isnulls 0\n")) << got.out;
  std::string msg = zn_test::read_file(dir_.file("get.msg"));
  EXPECT_TRUE(has(msg, "\r\n\r\n.leading dot\r\n..two dots\r\nplain\r\n")) << msg;
  got = kembly({"-group", "kembly.dots", "-get", "<nothere@kembly.test>"});
  EXPECT_EQ(got.status, 1) << got.out;
  EXPECT_TRUE(has(got.out, "Failed 430")) << got.out;

  // Scripts: the words of the last reply line carried into the next command.
  zn_test::write_file(dir_.file("good.scr"),
                      "send group test.0\r\nread 211*\r\nsend article ||4||\r\nread 2*\r\nreaddot\r\n"
                      "send stat ||3||\nread 223\nsend quit\nread *\n");
  got = kembly({"-script", "good.scr"});
  EXPECT_EQ(got.status, 0) << got.out;
  EXPECT_TRUE(has(got.out, "+++++++++Script successful\n")) << got.out;
  std::string gl = group_line(peer_->address(), "test.0");
  std::string last = gl.substr(gl.find(' ', gl.find(' ', 4) + 1) + 1);
  last = last.substr(0, last.find(' '));
  EXPECT_TRUE(has(got.out, "send-> article " + last + "\n")) << got.out;
  EXPECT_FALSE(has(got.out, "Read 0 lines in readdot")) << got.out;
  zn_test::write_file(dir_.file("bad.scr"), "send group kembly.nosuchgroup\nread 211\nsend quit\nread 205\n");
  got = kembly({"-script", "bad.scr"});
  EXPECT_EQ(got.status, 1) << got.out;
  EXPECT_TRUE(has(got.out, "----------Total of 1 failures in script\n")) << got.out;
  EXPECT_TRUE(has(zn_test::read_file(dir_.file("kembly.err")), "Failed - got (411")) << "the error file";
}

// The newest articles of one group on two servers: the same 2,600 offered to ours and INN, one
// then cancelled on INN. The compared window (half the 10,000 sample to a quarter below each
// list's end) holds the oldest hundred, the cancelled one among them.
TEST(KemblyCompletion, OneCancelOnInnIsMissingThere) {
  if (!kembly_test::inn_usable()) GTEST_SKIP() << "INN 2.7 is not installed";
  kembly_test::Ours ours;
  kembly_test::Inn inn;
  const std::string g = "kembly.compare";
  ASSERT_TRUE(ours.start({g}));
  ASSERT_TRUE(inn.start({g})) << inn.log();
  const int n = 2600;
  auto mid = [](int i) { return "<cmp" + std::to_string(i) + "@kembly.test>"; };
  for (kembly_test::Peer *peer : std::vector<kembly_test::Peer *>{&ours, &inn}) {
    SCOPED_TRACE(peer->name());
    std::string to = peer->feed_address();
    nntp_test::Client c;
    ASSERT_TRUE(c.connect_to("127.0.0.1", atoi(to.substr(to.find(':') + 1).c_str())));
    ASSERT_EQ(c.line_or_empty().compare(0, 1, "2"), 0);
    for (int i = 0; i < n; i++) {
      c.send("IHAVE " + mid(i) + "\r\n");
      ASSERT_EQ(c.line_or_empty().compare(0, 3, "335"), 0) << i;
      c.send("From: x <x@kembly.test>\r\nNewsgroups: " + g + "\r\nSubject: item " + std::to_string(i) +
             "\r\nMessage-ID: " + mid(i) + "\r\nDate: Tue, 15 Dec 2026 20:00:00 +0000\r\nPath: feeder\r\n\r\nbody\r\n.\r\n");
      ASSERT_EQ(c.line_or_empty().compare(0, 3, "235"), 0) << i;
    }
    ASSERT_TRUE(zn_test::wait_until([&] { return group_count(peer->address(), g) == n; }, std::chrono::seconds(60)))
        << group_line(peer->address(), g);
  }
  const int cancelled = 40;
  ASSERT_TRUE(inn.remove(mid(cancelled))) << inn.log();
  TempDir dir;
  auto compare = [&] {
    return run(dir.path(), {"-completion", inn.address(), "-host", ours.address(), "-group", g});
  };
  Result got;
  // The cancel reaches nnrpd's view of the group a moment later.
  EXPECT_TRUE(zn_test::wait_until([&] { return has((got = compare()).out, "Remote ones missing 1\n"); },
                                  std::chrono::seconds(30)))
      << got.out;
  EXPECT_EQ(got.status, 0) << got.out;
  EXPECT_TRUE(has(got.out, "We got 2600 xover records from the first host\n")) << got.out;
  EXPECT_TRUE(has(got.out, "We got 2599 xover records from the second host (" + inn.address() + ")\n")) << got.out;
  EXPECT_TRUE(has(got.out, "Missing [" + std::to_string(n - cancelled) + "] on (" + inn.address() + ") " + mid(cancelled) + "\n"))
      << got.out;
  EXPECT_EQ(count_of(got.out, "Missing ["), 1) << got.out;
  EXPECT_TRUE(has(got.out, "Local ones missing 0\n")) << got.out;
}

INSTANTIATE_TEST_SUITE_P(Peers, KemblyModes,
                         ::testing::Values(PeerKind{"ours", [] { return std::unique_ptr<kembly_test::Peer>(new kembly_test::Ours); }},
                                           PeerKind{"inn", [] { return std::unique_ptr<kembly_test::Peer>(new kembly_test::Inn); }}),
                         [](const ::testing::TestParamInfo<PeerKind> &i) { return i.param.name; });

}  // namespace
