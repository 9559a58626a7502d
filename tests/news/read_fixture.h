// A reading home for the reader-command tests: a temporary home whose store is filled through
// the item pipeline with a small set of articles (a body line that starts with ".", a body
// without a final line end, a crosspost, a group the reader may not read), then the built
// zarvonews started on it with NNTP on a loopback port.
//
// Typical use, once per test suite:
//   static zn_read_test::ReadHome *home;  // SetUpTestSuite: home = new ReadHome; home->fill();
//   home->start();                         // then connect to 127.0.0.1:home->port
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "news/intake/item.h"
#include "news/settings/nini.h"
#include "news/store/db.h"
#include "news/store/group.h"
#include "news/store/hist.h"
#include "news/store/index.h"
#include "runtime/emsg.h"
#include "runtime/mutex.h"
#include "runtime/vini.h"
#include "tests/news/item_test_util.h"
#include "tests/news/news_server_util.h"
#include "tests/news/nntp_test_util.h"
#include "tests/support/zn_home.h"
#include "tests/support/zn_settings.h"
#include "tests/support/zn_test.h"

namespace zn_read_test {

// One fixture article as the pipeline took it and as a reader is to see it.
struct article {
  std::string mid;                   // "<one@fix.test>"
  std::vector<std::string> groups;   // its Newsgroups, in order
  std::vector<int> numbers;          // its number in each of those groups (filled by fill())
  std::string from, subject, date;
  std::string body;                  // the body as sent (dot-stuffed wire form, CR LF lines)
  std::string reader_body() const { return nntp_test::reader_text(body); }  // unstuffed lines, LF ends
  std::string text() const {  // the article as fed in
    std::string ng;
    for (const std::string &g : groups) ng += (ng.empty() ? "" : ",") + g;
    return "Path: fixture.test!not-for-mail\r\nFrom: " + from + "\r\nNewsgroups: " + ng + "\r\nSubject: " + subject +
           "\r\nDate: " + date + "\r\nMessage-ID: " + mid + "\r\n\r\n" + body;
  }
};

// About 100 KB of numbered lines, every seventh one dot-stuffed.
inline std::string big_body() {
  std::string b;
  for (int i = 0; b.size() < 100000; i++)
    b += (i % 7 == 3 ? ".." : "") + std::string("line ") + std::to_string(i) + " of a long body, padded out to a fair length\r\n";
  return b;
}

// The readable groups, the unreadable one and what each holds. Numbers follow the order here.
inline std::vector<article> fixture_articles() {
  const std::string date = "Tue, 13 Dec 2005 10:20:30 +0000";
  return {
      {"<one@fix.test>", {"fix.read"}, {}, "Ann <ann@fix.test>", "First fixture article", date,
       "Hello from the first article.\r\n..a line that starts with a dot\r\nlast line\r\n"},
      {"<two@fix.test>", {"fix.read"}, {}, "Bob <bob@fix.test>", "No final line end", date,
       "first line\r\nthis body has no final line end"},
      {"<three@fix.test>", {"fix.read", "fix.other"}, {}, "Cid <cid@fix.test>", "Crossposted article", date,
       "In two groups at once.\r\n"},
      {"<secret@fix.test>", {"fix.secret"}, {}, "Dee <dee@fix.test>", "Not for this reader", date,
       "Only readers of fix.secret see this.\r\n"},
      {"<big@fix.test>", {"fix.big"}, {}, "Eve <eve@fix.test>", "A body of many pieces", date, big_body()},
  };
}

// Ids the history maps to the first article, whose own Message-ID is another: each is meant to
// be asked for once (the server forgets it then).
inline const std::vector<std::string> &mismatched_ids() {
  static const std::vector<std::string> ids{"<ghost1@fix.test>", "<ghost2@fix.test>", "<ghost3@fix.test>",
                                            "<ghost4@fix.test>"};
  return ids;
}

// For more_fill: one article in group name (made when missing) numbered n; the group's high-water
// mark is set just below n first, so numbers near the top are reached without the articles
// before them. True when the article took n.
inline bool feed_numbered(const std::string &name, int n) {
  int gid = group_find(name.c_str());
  if (gid < 0 && group_create(name.c_str(), 0, &gid, "") != 1) return false;
  int low = 0, high = 0, count = 0;
  group_range(gid, &low, &high, &count);
  if (group_set_range(gid, count > 0 ? low : n, n - 1) != 1) return false;
  std::string number = std::to_string(n);
  article a{"<n" + number + "." + name + "@fix.test>", {name}, {}, "Num <num@fix.test>", "number " + number,
            "Tue, 13 Dec 2005 10:20:30 +0000", "body of " + number + "\r\n"};
  zn_item_test::outcome o = zn_item_test::feed(a.text());
  return !o.failed && o.groups.count == 1 && o.groups.number[0] == n;
}

inline const std::vector<std::string> &fixture_groups() {
  static const std::vector<std::string> g{"fix.read", "fix.other", "fix.secret", "fix.empty", "fix.big"};
  return g;
}

class ReadHome {
 public:
  ReadHome() : home_(false) { mkdir(home_.file("work").c_str(), 0700); }
  ~ReadHome() { stop(); }

  // The settings of both the fill and the server; extra lines go into the global section and
  // usergroup replaces the reader's access line.
  std::string ini_text(const std::string &extra = "",
                       const std::string &usergroup =
                           "\tusergroup name=notloggedin ip=127.0.0.1 groups=\"*,!fix.secret\" post=*\n") const {
    std::string h = home_.path();
    return "global_settings\n" + zn_home::lines(h, true) + zn_news_test::test_ports() + extra +
           "vdomain name=\"fixture.test\"\n" + usergroup;
  }

  // Makes the groups and feeds the articles through the item pipeline in this process, then
  // closes the store as a clean stop does. Call before start(), once. True when all went in.
  bool fill() {
    articles = fixture_articles();
    return edit_store([&] {
      bool ok = true;
      for (const std::string &g : fixture_groups()) {
        int gid = -1;
        ok = ok && group_create(g.c_str(), 0, &gid, ("The group " + g).c_str()) == 1;
      }
      for (article &a : articles) {
        zn_item_test::outcome o = zn_item_test::feed(a.text());
        ok = ok && !o.failed && o.groups.count == (int)a.groups.size();
        if (o.failed) ADD_FAILURE() << "fixture article " << a.mid << " refused: " << o.error;
        for (int i = 0; i < o.groups.count; i++) a.numbers.push_back(o.groups.number[i]);
      }
      // History entries that lead to an article carrying another Message-ID.
      for (const std::string &ghost : mismatched_ids()) {
        group_list at{};
        at.count = 1;
        at.gid[0] = group_find("fix.read");
        at.number[0] = articles.empty() || articles[0].numbers.empty() ? 0 : articles[0].numbers[0];
        ok = ok && hist_add(ghost.c_str(), (int)time(nullptr), &at, 1) == 1;
      }
      if (more_fill) ok = more_fill() && ok;
      return ok;
    });
  }

  // Marks groups of the filled home as read today (the others keep their days). Before start().
  bool set_read(const std::vector<std::string> &names) {
    return edit_store([&] {
      bool ok = true;
      for (const std::string &name : names) ok = ok && group_set_read(group_find(name.c_str()), 1) == 1;
      return ok;
    });
  }

  // Starts the server on the filled home (extra and usergroup as in ini_text) and waits until
  // it listens. True when it runs; port holds its NNTP port.
  bool start(const std::string &extra = "", const std::string &usergroup = "") {
    return start_text(usergroup.empty() ? ini_text(extra) : ini_text(extra, usergroup));
  }
  // The same with the whole settings text given.
  bool start_text(const std::string &text) {
    std::string ini = home_.file("server.ini");
    zn_test::write_file(ini, text);
    server_ = std::make_unique<zn_news_test::Server>();
    port = zn_news_test::start_listening(*server_, ini, home_.file("server.out"));
    return port > 0;
  }

  // Stops a started server through its exit file and waits for its end. True when it ended.
  bool stop() {
    if (!server_ || server_->ended) return true;
    zn_test::write_file(home_.file("zarvonews.exit"), "");
    bool ended = server_->wait_end(std::chrono::seconds(60));
    if (!ended) server_->signal(SIGKILL);
    return ended;
  }

  // Kills a started server with SIGKILL and waits for its end. True when it was killed.
  bool kill9() {
    if (!server_ || server_->ended) return false;
    server_->signal(SIGKILL);
    return server_->wait_end(std::chrono::seconds(60)) && server_->killed_by(SIGKILL);
  }

  std::string file(const std::string &name) const { return home_.file(name); }
  std::string log() const { return zn_test::read_file(home_.file("news.log")); }
  std::string output() const { return server_ ? server_->output() : ""; }
  const article &by_mid(const std::string &mid) const {
    for (const article &a : articles)
      if (a.mid == mid) return a;
    static article none;
    return none;
  }

  std::vector<article> articles;
  int port = 0;
  // Runs inside fill() after the fixture articles went in, with the store open: a test's own
  // groups and articles. False fails the fill.
  std::function<bool()> more_fill;

 private:
  // Brings the home's store up in this process, runs change, then closes the store as a clean
  // stop does. True when it came up and change succeeded.
  template <typename Change>
  bool edit_store(Change change) {
    // The store writes some files beside the working folder: keep them in the home.
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd) || chdir(home_.path().c_str()) != 0) return false;
    mutex_init();
    emsg_set_level("info");
    emsg_set_log_path(home_.file("fill.log").c_str());
    std::string ini = home_.file("zarvonews.ini");
    zn_test::write_file(ini, ini_text());
    zn_settings::up(ini);
    bool ok = nini_apply() == 1 && zn_item_test::store_up(home_.file("idx")) == 1;
    ok = ok && change();
    idx_flush_all();
    rej_log_close();
    hist_close();
    group_save();
    group_close();
    db_close();
    zn_item_test::store_down();
    zn_settings::down();
    return chdir(cwd) == 0 && ok;
  }

  zn_test::TempDir home_;
  std::unique_ptr<zn_news_test::Server> server_;
};

}  // namespace zn_read_test
