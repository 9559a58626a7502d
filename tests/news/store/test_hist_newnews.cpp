// NEWNEWS and the rebuild from hist.dat, over log files laid out as the ring leaves them.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "news/store/group.h"
#include "news/store/hist.h"
#include "tests/news/store_test_util.h"
#include "tests/support/zn_test.h"

using zn_test::write_file;

namespace {

struct dat_line {
  std::string id;
  int time;
  std::string groups;  // "gid:number,..."
};

std::string text_of(const std::vector<dat_line> &lines) {
  std::string s;
  for (const dat_line &l : lines) s += l.id + "\t" + std::to_string(l.time) + "\t" + l.groups + "\n";
  return s;
}

// "<" and the number (built by appending: a prefix added to a temporary trips a false compiler
// warning).
std::string open_id(int n) { return std::string("<").append(std::to_string(n)); }

// Lines of times from..to (step 1) in group 0, ids "<t@tag>" padded so every line is long.
std::vector<dat_line> run_of(int from, int to, const std::string &tag) {
  std::vector<dat_line> v;
  for (int t = from; t <= to; t++) v.push_back({open_id(t) + "@" + tag + ".padding.example>", t, "0:1,"});
  return v;
}

std::vector<std::string> ids_of(const std::vector<dat_line> &lines, int later_than) {
  std::vector<std::string> v;
  for (const dat_line &l : lines)
    if (l.time > later_than) v.push_back(l.id);
  return v;
}

int collect(void *context, const char *id) {
  static_cast<std::vector<std::string> *>(context)->push_back(id);
  return 1;
}

class NewNews : public zn_store_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    mkdir((dir_.path() + "/hist").c_str(), 0700);
    mkdir((dir_.path() + "/work").c_str(), 0700);
  }
  void TearDown() override {
    hist_free();
    if (groups_) group_close_files();
    StoreTest::TearDown();
  }
  // Lays hist.dat out as given with the write position at, and loads the history.
  void lay_out(const std::string &dat, long long at) {
    ASSERT_TRUE(write_file(hist("hist.dat"), dat));
    ASSERT_TRUE(write_file(hist("hist.at"), std::to_string(at) + "\n"));
    ASSERT_EQ(1, hist_init(50000000, 1000));
    ASSERT_EQ(at, hist_dat_position());
  }
  std::vector<std::string> newnews(int time, const char *pattern = "*") {
    std::vector<std::string> got;
    EXPECT_EQ(1, hist_newnews(time, collect, &got, pattern));
    return got;
  }
  void make_groups(const std::vector<std::string> &names) {
    group_reinit();
    groups_ = true;
    for (const std::string &n : names) {
      int gid = -1;
      ASSERT_EQ(1, group_new(n.c_str(), 0, &gid, ""));
    }
  }
  bool groups_ = false;
};

TEST_F(NewNews, BeforeTheFirstWrap) {
  std::vector<dat_line> lines = run_of(100, 199, "a");
  std::string dat = text_of(lines);
  lay_out(dat, (long long)dat.size());
  struct {
    int time;
    std::vector<std::string> want;
  } cases[] = {
      {0, ids_of(lines, 0)},
      {99, ids_of(lines, 99)},
      {100, ids_of(lines, 100)},
      {150, ids_of(lines, 150)},
      {198, {lines.back().id}},
      {199, {}},
      {5000, {}},
  };
  for (auto &c : cases) EXPECT_EQ(c.want, newnews(c.time)) << c.time;
}

// After a wrap: the newer lines from 0, the rest of a line they cut, then the older lines.
TEST_F(NewNews, AfterAWrap) {
  std::vector<dat_line> newer = run_of(1000, 1029, "new");
  std::vector<dat_line> older = run_of(500, 899, "old");
  std::string head = text_of(newer);
  std::string dat = head + "ial-line@cut.example>\t400\t0:1,\n" + text_of(older);
  lay_out(dat, (long long)head.size());
  // The older lines whose start is inside the 1000 bytes behind the write position may be
  // overwritten while they are read: the search starts behind them.
  size_t region = head.size() + 1000;
  std::vector<dat_line> readable;
  size_t at = dat.find("<500@");
  for (const dat_line &l : older) {
    if (at >= region) readable.push_back(l);
    at += l.id.size() + 1 + std::to_string(l.time).size() + 1 + l.groups.size() + 1;
  }
  ASSERT_GT(readable.size(), 300u);
  auto cat = [](std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct {
    const char *what;
    int time;
    std::vector<std::string> want;
  } cases[] = {
      {"before every line", 0, cat(ids_of(readable, 0), ids_of(newer, 0))},
      {"in the older region", 700, cat(ids_of(readable, 700), ids_of(newer, 0))},
      {"at the older region's last line", 899, ids_of(newer, 0)},
      {"in the newer region", 1010, ids_of(newer, 1010)},
      {"after every line", 1029, {}},
      {"far after every line", 99999, {}},
  };
  for (auto &c : cases) EXPECT_EQ(c.want, newnews(c.time)) << c.what;
}

// Links flush their windows in any order, so a line may be older than the one before it: every
// line later than the moment is listed, in file order, before and after a wrap, wherever the
// steps back in time fall (the first line of the scan, just after the moment, many in a row).
TEST_F(NewNews, LinesOutOfTimeOrderAreAllListed) {
  // Times rising from 1000 with steps back: every fifth line a second back, every 40th a
  // window of a minute ago.
  auto jumbled = [](int from, int count, const std::string &tag) {
    std::vector<dat_line> v;
    for (int i = 0; i < count; i++) {
      int t = from + i / 3;
      if (i % 5 == 4) t -= 1;
      if (i % 40 == 39) t -= 60;
      v.push_back({open_id(i) + "@" + tag + ".padding.example>", t, "0:1,"});
    }
    return v;
  };
  auto later = [](const std::vector<dat_line> &lines, int time) {
    std::vector<std::string> v;
    for (const dat_line &l : lines)
      if (l.time > time) v.push_back(l.id);
    return v;
  };
  std::vector<dat_line> older = jumbled(1000, 600, "old"), newer = jumbled(1200, 300, "new");
  // After a wrap: the newer lines from 0, the rest of a cut line, then the older ones, of which
  // those within 1000 bytes of the write position are not searched.
  std::string head = text_of(newer), tail = text_of(older);
  std::string cut = "ut-line@x>\t900\t0:1,\n" + std::string(30, 'x') + "\n";
  std::vector<dat_line> both;
  size_t at = head.size() + cut.size();
  for (const dat_line &l : older) {
    if (at >= head.size() + 1000) both.push_back(l);
    at += text_of({l}).size();
  }
  ASSERT_GT(both.size(), 500u);
  both.insert(both.end(), newer.begin(), newer.end());
  struct {
    const char *layout;
    std::string dat;
    long long at;
    const std::vector<dat_line> &lines;
  } layouts[] = {
      {"before a wrap", tail, (long long)tail.size(), older},
      {"after a wrap", head + cut + tail, (long long)head.size(), both},
  };
  for (auto &l : layouts) {
    SCOPED_TRACE(l.layout);
    hist_free();
    lay_out(l.dat, l.at);
    for (int time : {0, 999, 1000, 1003, 1050, 1100, 1150, 1199, 1200, 1250, 1298, 1299, 5000}) {
      std::vector<std::string> want = later(l.lines, time), got = newnews(time);
      EXPECT_EQ(want.size(), got.size()) << time;
      EXPECT_EQ(want, got) << time;
    }
  }
}

// The duplicate check logs an id before its article has numbers, storing logs it again with
// them: only that line names an article, so each stored article is reported once, in the order
// of storing, and one that was never stored not at all.
TEST_F(NewNews, OnlyTheLineOfAStoredArticleIsReported) {
  std::vector<dat_line> lines = {
      {"<a@x>", 10, "0:-1,"},      {"<b@x>", 11, "0:-1,"},      {"<c@x>", 11, "0:-1,1:-1,"},
      {"<a@x>", 12, "0:1,"},       {"<c@x>", 13, "0:-1,1:7,"},  {"<d@x>", 13, "0:0,"},
      {"<e@x>", 14, "0:-1,"},      {"<e@x>", 14, "0:2,"},
  };
  std::string dat = text_of(lines);
  lay_out(dat, (long long)dat.size());
  EXPECT_EQ((std::vector<std::string>{"<a@x>", "<c@x>", "<e@x>"}), newnews(5));
  EXPECT_EQ((std::vector<std::string>{"<c@x>", "<e@x>"}), newnews(12));
}

TEST_F(NewNews, LinesThatDoNotParseArePassedOver) {
  std::string dat = "<a@x>\t10\t0:1,\n"
                    "garbage without tabs\n"
                    "<b@x> no tabs either\n"
                    "x<c@x>\t11\t0:1,\n"
                    "<d@x>\t12\t0:1,\n" +
                    std::string(1500, 'z') + "\n" + "<e@x>\t13\t0:1,\n";
  lay_out(dat, (long long)dat.size());
  EXPECT_EQ((std::vector<std::string>{"<a@x>", "<d@x>", "<e@x>"}), newnews(1));
}

TEST_F(NewNews, GroupPatterns) {
  make_groups({"comp.lang.c", "comp.lang.Go", "alt.test"});
  int c = group_find("comp.lang.c"), go = group_find("comp.lang.Go"), alt = group_find("alt.test");
  auto g = [](int gid) { return std::to_string(gid) + ":1,"; };
  std::vector<dat_line> lines = {
      {"<c@x>", 10, g(c)},
      {"<go@x>", 11, g(go)},
      {"<alt@x>", 12, g(alt)},
      {"<cross@x>", 13, g(alt) + g(go)},
      {"<nogroup@x>", 14, "5000:3,"},
      {"<none@x>", 15, ""},
  };
  std::string dat = text_of(lines);
  lay_out(dat, (long long)dat.size());
  using V = std::vector<std::string>;
  struct {
    const char *pattern;
    V want;
  } cases[] = {
      {"*", {"<c@x>", "<go@x>", "<alt@x>", "<cross@x>", "<nogroup@x>"}},
      {"", {"<c@x>", "<go@x>", "<alt@x>", "<cross@x>", "<nogroup@x>"}},
      {"comp.*", {"<c@x>", "<go@x>", "<cross@x>"}},
      {"comp.lang.go", {"<go@x>", "<cross@x>"}},
      {"comp.*,!comp.lang.go", {"<c@x>"}},
      {"*,!alt.*", {"<c@x>", "<go@x>", "<cross@x>"}},  // its other group matches
      {"alt.test,comp.lang.c", {"<c@x>", "<alt@x>", "<cross@x>"}},
      {"no.such.*", {}},
  };
  for (auto &cs : cases) EXPECT_EQ(cs.want, newnews(1, cs.pattern)) << cs.pattern;
}

TEST_F(NewNews, ACallbackEndsTheScan) {
  std::string dat = text_of(run_of(1, 50, "stop"));
  lay_out(dat, (long long)dat.size());
  int calls = 0;
  auto stop_at_3 = [](void *ctx, const char *) { return ++*static_cast<int *>(ctx) < 3 ? 1 : 0; };
  EXPECT_EQ(1, hist_newnews(0, stop_at_3, &calls, "*"));
  EXPECT_EQ(3, calls);
}

TEST_F(NewNews, AHundredByteRing) {
  ASSERT_EQ(1, hist_init(100, 1000));
  for (int i = 0; i < 7; i++) {
    group_list l{};
    l.count = 1;
    l.gid[0] = 1;
    l.number[0] = i;
    ASSERT_EQ(1, hist_add((open_id(i) + "@ring.test>").c_str(), 100 + i, &l, 1));  // 23 bytes a line
  }
  // The fifth line takes the position past 100; 5 and 6 then overwrite 0 and 1.
  EXPECT_EQ(46, hist_dat_position());
  EXPECT_EQ((std::vector<std::string>{"<5@ring.test>", "<6@ring.test>"}), newnews(0));
  EXPECT_EQ((std::vector<std::string>{"<6@ring.test>"}), newnews(105));
  EXPECT_EQ((std::vector<std::string>{}), newnews(106));
}

TEST_F(NewNews, MissingLogReportsNothing) {
  ASSERT_EQ(1, hist_init(50000000, 1000));
  unlink(hist("hist.dat").c_str());
  std::vector<std::string> got;
  EXPECT_EQ(0, hist_newnews(0, collect, &got, "*"));
  EXPECT_TRUE(got.empty());
}

// The first later line of a region found by halving: every probe later than the moment must not
// lose the later lines that lie before the last probe.
TEST_F(NewNews, FindTimeReturnsTheFirstLaterLine) {
  std::vector<dat_line> lines = run_of(100, 399, "find");
  std::string dat = text_of(lines);
  lay_out(dat, (long long)dat.size());
  int fd = open(hist("hist.dat").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  auto offset_of = [&](int t) { return (long long)dat.find(open_id(t) + "@"); };
  long long first = offset_of(100);
  struct {
    long long start;
    int time;
    long long want;  // -1: none
  } cases[] = {
      {0, 0, first},
      {0, 99, first},
      {0, 100, offset_of(101)},
      {0, 250, offset_of(251)},
      {0, 398, offset_of(399)},
      {0, 399, -1},
      {offset_of(200) + 3, 0, offset_of(201)},  // a start inside a line: its rest is no line
      {offset_of(200) + 3, 300, offset_of(301)},
  };
  for (auto &c : cases) {
    long long pos = -7;
    int found = hist_find_time(fd, c.start, (long long)dat.size(), c.time, &pos);
    EXPECT_EQ(c.want >= 0, found == 1) << c.start << " " << c.time;
    if (c.want >= 0) {
      EXPECT_EQ(c.want, pos) << c.start << " " << c.time;
    }
  }
  close(fd);
}

TEST_F(NewNews, FindTimeTakesAProbeWithoutATabAsNotLater) {
  // Long lines without a TAB where the probes fall; the later lines after them.
  std::string dat;
  for (int i = 0; i < 20; i++) dat.append("<").append(std::to_string(i)).append("@x>").append(300, 'q').append("\n");
  long long later = (long long)dat.size();
  dat += text_of(run_of(500, 520, "tab"));
  lay_out(dat, (long long)dat.size());
  int fd = open(hist("hist.dat").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  long long pos = -1;
  EXPECT_EQ(1, hist_find_time(fd, 0, (long long)dat.size(), 10, &pos));
  EXPECT_EQ(later, pos);
  close(fd);
}

TEST_F(NewNews, RebuildFromTheLogAddsNumberedLines) {
  std::string dat = text_of({{"<n1@x>", 10, "1:5,"},
                             {"<unnumbered@x>", 11, "1:-1,"},
                             {"<zero@x>", 12, "1:0,2:-1,"},
                             {"<n2@x>", 13, "1:-1,2:8,"},
                             {"<none@x>", 14, ""}}) +
                    "cut-line@x>\t15\t1:9,\n";
  lay_out(dat, (long long)dat.size());
  hist_add("<old@x>", 1, nullptr, 0);
  ASSERT_EQ(1, hist_have("<old@x>"));
  EXPECT_EQ(1, hist_rebuild_from_dat(nullptr, nullptr));
  EXPECT_EQ(0, hist_have("<old@x>")) << "the memory index starts empty";
  EXPECT_EQ(1, hist_have("<n1@x>"));
  EXPECT_EQ(1, hist_have("<n2@x>"));
  EXPECT_EQ(0, hist_have("<unnumbered@x>"));
  EXPECT_EQ(0, hist_have("<zero@x>"));
  EXPECT_EQ(0, hist_have("<none@x>"));
  EXPECT_EQ(0, hist_have("cut-line@x>"));
  int gid = -1, number = -1;
  ASSERT_EQ(1, hist_lookup("<n2@x>", &gid, &number, 0));
  EXPECT_EQ(1, gid) << "the record takes the first entry";
  EXPECT_EQ(-1, number);
  EXPECT_EQ(dat, zn_test::read_file(hist("hist.dat"))) << "the log is only read";
}

}  // namespace
