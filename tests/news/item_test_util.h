// The whole article store in a temporary home: group table, history, buckets and group index
// brought up as start-up does, with helpers that feed an article through the item pipeline and
// read its stored parts back.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "news/intake/item.h"
#include "news/news.h"
#include "news/news_hooks.h"
#include "news/server/item_plug.h"
#include "news/store/db.h"
#include "news/store/group.h"
#include "news/store/hist.h"
#include "news/store/index.h"
#include "tests/news/store_test_util.h"

namespace zn_item_test {

enum { HIST_RECORDS = 100000 };

inline const char *group_name_hook(int gid, char *buf, int size) {
  char name[GROUP_TEXT_SIZE];
  group_name(gid, name);
  snprintf(buf, (size_t)size, "%s", name);
  return buf;
}

// Brings the store up in the current configuration as start-up does; after_crash as a start
// that found the last run killed. 1 when every part started.
inline int store_up(const std::string &index_path, bool after_crash = false) {
  news_hooks hooks{};
  hooks.group_max_gid = group_max_gid;
  hooks.group_exists = group_exists;
  hooks.group_name = group_name_hook;
  news_hooks_set(&hooks);
  item_plug_install();
  if (after_crash) {
    // The markers a killed run leaves behind, read by the start-up step that reads them.
    if (!zn_test::write_file("listen.is", "") || !zn_test::write_file("busy.db", "")) return 0;
    news_unclean_start_test();
    if (!news_unclean_start() || !news_db_was_open()) return 0;
  }
  if (!group_reinit() || !hist_init(50000000, HIST_RECORDS) || !db_init()) return 0;
  return idx_init(std::max(group_max_gid(), (int)IDX_MIN_GIDS), index_path.c_str());
}

inline void store_down() {
  idx_free();
  db_forget();
  hist_free();
  group_close_files();
  news_hooks_set(nullptr);
}

// What item_finish made of one article.
struct outcome {
  int finished = 0;
  int failed = 0;
  int duplicate = 0;
  int not_kept = 0;  // item_not_kept: to be offered again
  std::string error;
  group_list groups{};
  ItemLoc head{};
  ItemLoc body{};
};

// Feeds text (as it travels in NNTP) in pieces of at most chunk bytes; prepare may set the
// caller-owned fields first.
template <typename Prepare>
outcome feed(const std::string &text, Prepare prepare, size_t chunk = 1 << 20) {
  outcome o;
  item *it = item_new(nullptr);
  snprintf(it->source, sizeof it->source, "%s", "test.source");
  prepare(it);
  for (size_t at = 0; at < text.size(); at += chunk)
    item_add_data(it, text.data() + at, (int)std::min(chunk, text.size() - at));
  char reason[ITEM_TEXT_SIZE] = "";
  o.finished = item_finish(it, 0, reason);
  o.failed = it->failed;
  o.duplicate = it->duplicate;
  o.not_kept = item_not_kept(it);
  o.error = it->error;
  o.groups = it->groups;
  o.head = it->head_loc;
  o.body = it->body_loc;
  item_free(it);
  return o;
}
inline outcome feed(const std::string &text) {
  return feed(text, [](item *) {});
}

// Gives text whole to a new item of window b, as a stream's article, and finishes it; the item,
// which the window owns once staged.
inline item *stage_in(item_batch *b, const std::string &text, const char *source) {
  item *it = item_new(nullptr);
  snprintf(it->source, sizeof it->source, "%s", source);
  it->batch = b;
  item_add_data(it, text.data(), (int)text.size());
  char reason[ITEM_TEXT_SIZE] = "";
  item_finish(it, 0, reason);
  return it;
}

// A stored part's bytes between its separator and its end line; "" when it cannot be read.
inline std::string raw_part(const ItemLoc &loc) {
  char err[DB_TEXT_SIZE] = "";
  ReadHandle *h = db_read_open(loc.slot, loc.offset, loc.length, DB_PART_HEAD, err);
  if (!h) return "";
  std::string out;
  char buf[4096];
  int fault = 0;
  for (int n; (n = db_read_data(h, buf, (int)sizeof buf - 1, &fault, err)) > 0;) out.append(buf, (size_t)n);
  db_read_release(h);
  return fault ? "" : out;
}

// The body as a reader gets it (after the Xref line and the blank line); not_fetched and the
// error text of item_body_open when there is none.
struct body_read {
  bool opened = false;
  int not_fetched = 0;
  std::string text;
  std::string err;
};
inline body_read read_body(int gid, int number) {
  body_read b;
  char err[ITEM_TEXT_SIZE] = "";
  ReadHandle *h = item_body_open(gid, number, nullptr, &b.not_fetched, err);
  b.err = err;
  if (!h) return b;
  b.opened = true;
  char buf[4096];
  int fault = 0;
  for (int n; (n = db_read_data(h, buf, (int)sizeof buf - 1, &fault, err)) > 0;) b.text.append(buf, (size_t)n);
  item_body_close(h);
  return b;
}

inline std::string read_head(int gid, int number, std::string *err = nullptr) {
  int len = 0, total = 0;
  char why[ITEM_TEXT_SIZE] = "";
  char *head = item_get_head(gid, number, &len, &total, why);
  if (err) *err = why;
  if (!head) return "";
  std::string out(head, (size_t)len);
  item_free_text(head);
  return out;
}

// Kill tests: a child feeds numbered articles and reports on a pipe; the parent kills it and
// checks that every article answered before the kill survived.

// The child's report: "A <i> <gid> <number> ..." once article i was answered as stored. A
// report the pipe cannot take ends the child.
inline void report_stored(int fd, int i, const outcome &o) {
  char line[4096];
  int len = snprintf(line, sizeof line, "A %d", i);
  for (int k = 0; k < o.groups.count && len < (int)sizeof line - 30; k++)
    len += snprintf(line + len, sizeof line - (size_t)len, " %d %d", o.groups.gid[k], o.groups.number[k]);
  line[len++] = '\n';
  if (write(fd, line, (size_t)len) != (ssize_t)len) _exit(3);
}

// article -> (gid, number) of each copy, from the "A" lines of the reports; the numbers of
// the other lines ("O <i>") go to *others when given.
using stored_copies = std::map<int, std::vector<std::pair<int, int>>>;
inline stored_copies parse_reports(const std::string &got, std::set<int> *others = nullptr) {
  stored_copies stored;
  std::istringstream in(got);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string kind;
    int i;
    words >> kind >> i;
    if (kind != "A") {
      if (others) others->insert(i);
      continue;
    }
    for (int gid, n; words >> gid >> n;) stored[i].push_back({gid, n});
  }
  return stored;
}

// Every reported copy is in the history under its first copy's number, no number was given
// twice, and each copy reads back with its Message-ID and its body. Returns the highest number
// seen per group.
inline std::map<int, int> check_survivors(const stored_copies &stored,
                                          const std::function<std::string(int)> &mid_of,
                                          const std::function<std::string(int)> &body_of) {
  std::map<int, int> top;
  std::set<std::pair<int, int>> seen;
  for (auto &[i, copies] : stored) {
    SCOPED_TRACE(mid_of(i));
    int gid = -1, number = -1;
    EXPECT_EQ(1, hist_lookup(mid_of(i).c_str(), &gid, &number, 0));
    EXPECT_EQ(copies[0].first, gid);
    EXPECT_EQ(copies[0].second, number);
    for (auto [g, n] : copies) {
      EXPECT_TRUE(seen.insert({g, n}).second) << "number " << n << " of " << g << " given twice";
      top[g] = std::max(top[g], n);
      std::string head = read_head(g, n);
      EXPECT_NE(std::string::npos, head.find("Message-ID: " + mid_of(i) + "\r\n")) << g << ":" << n << " " << head;
      EXPECT_TRUE(body_of(i) == read_body(g, n).text) << "body of " << g << ":" << n;
    }
    if (::testing::Test::HasFailure()) break;
  }
  return top;
}

// The articles a group holds.
inline int group_count(const std::string &group) {
  int low = 0, high = 0, n = 0;
  group_range(group_find(group.c_str()), &low, &high, &n);
  return n;
}

// The head (and with body given, the body) of a group's newest article.
inline std::string newest_head(const std::string &group, std::string *body = nullptr) {
  int gid = group_find(group.c_str());
  int low = 0, high = 0, n = 0;
  group_range(gid, &low, &high, &n);
  if (body) *body = read_body(gid, high).text;
  return read_head(gid, high);
}

// A configuration with a spool disk and the index folder inside the test's home.
class StoreFixture : public zn_store_test::StoreTest {
 protected:
  void SetUp() override {
    zn_store_test::StoreTest::SetUp();
    mkdir((dir_.path() + "/work").c_str(), 0700);
    setup("");
  }
  void TearDown() override {
    if (up_) store_down();
    zn_store_test::StoreTest::TearDown();
  }
  std::string settings(const std::string &extra) const {
    std::string spool = spool_.empty() ? dir_.path() + "/spool" : spool_;
    return "\tg_spool path=\"" + spool + "\" mb=1000\n\tg_index_path \"" + dir_.path() + "/idx\"\n" + extra;
  }
  // Applies the settings and (re)starts the store.
  void setup(const std::string &extra) {
    if (up_) store_down();
    configure(settings(extra));
    ASSERT_EQ(1, store_up(dir_.path() + "/idx"));
    up_ = true;
  }
  // Applies settings without restarting the store.
  void reconfigure(const std::string &extra) { configure(settings(extra)); }
  int make_group(const std::string &name) {
    int gid = -1;
    EXPECT_EQ(1, group_create(name.c_str(), 0, &gid, "test"));
    return gid;
  }
  bool up_ = false;
  std::string spool_;  // the spool folder; "" for "spool" in the home
};

}  // namespace zn_item_test
