// The intake pipeline end to end on a real store in a temporary home: articles cut into chunks
// at every position are stored byte for byte as whole ones, refusals and what rej.log shows of
// them, the caller's own failures, a write failure, the no-store mode, bodies for stored heads,
// status texts, and duplicates raced through item_finish from eight threads.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "news/intake/item.h"
#include "news/news_hooks.h"
#include "news/server/item_plug.h"
#include "news/link/mlink.h"
#include "news/store/group.h"
#include "news/store/hist.h"
#include "news/store/index.h"
#include "runtime/dmalloc.h"
#include "runtime/dmem.h"
#include "tests/news/item_test_util.h"
#include "tests/news/store_test_util.h"

namespace {

using zn_item_test::feed;
using zn_item_test::group_name_hook;
using zn_item_test::outcome;
using zn_item_test::raw_part;

// Group table, history, buckets and group index in a temporary home, as start-up brings them up.
class ItemPipeline : public zn_store_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    mkdir((dir_.path() + "/work").c_str(), 0700);
    reconfigure("");
    news_hooks hooks{};
    hooks.group_max_gid = group_max_gid;
    hooks.group_exists = group_exists;
    hooks.group_name = group_name_hook;
    news_hooks_set(&hooks);
    item_plug_install();
    ASSERT_EQ(1, group_reinit());
    ASSERT_EQ(1, hist_init(50000000, 10000));
    ASSERT_EQ(1, db_init());
    ASSERT_EQ(1, idx_init(std::max(group_max_gid(), (int)IDX_MIN_GIDS), (dir_.path() + "/idx").c_str()));
  }
  void TearDown() override {
    rej_log_close();
    idx_free();
    db_forget();
    hist_free();
    group_close_files();
    news_hooks_set(nullptr);
    StoreTest::TearDown();
  }
  void reconfigure(const std::string &extra) {
    configure("\tg_spool path=\"" + dir_.path() + "/spool\" mb=1000\n\tg_index_path \"" + dir_.path() + "/idx\"\n" +
              extra);
  }
  int make_group(const std::string &name) {
    int gid = -1;
    EXPECT_EQ(1, group_create(name.c_str(), 0, &gid, "test"));
    return gid;
  }
  std::string rej() {
    rej_log_flush();
    return zn_test::read_file(work("rej.log"));
  }
};

// The stored bytes of an article do not depend on where its text was cut: the chunk boundary
// falls at every position of the header, CR|LF splits included.
TEST_F(ItemPipeline, ChunkBoundariesAtEveryPositionStoreTheSameBytes) {
  make_group("cut.one");
  const std::string base =
      "Path: peer\r\nFrom: a@b.test\r\nSubject: one\r\n two\r\nNewsgroups: cut.one\r\nX-Other: o\r\n"
      "Message-ID: <cut{N}@t>\r\n\r\nline 1\r\n..stuffed\r\nlast\r\n";
  auto article = [&](size_t n) {
    std::string t = base;
    t.replace(t.find("{N}"), 3, std::to_string(n));
    return t;
  };
  // The reference: the whole article as one chunk.
  outcome ref = feed(article(0));
  ASSERT_FALSE(ref.failed) << ref.error;
  auto strip_numbers = [](std::string part, const std::string &id) {
    // Message-ID and Xref numbers differ from article to article; compare the rest.
    size_t at = part.find(id);
    if (at != std::string::npos) part.replace(at, id.size(), "<ID>");
    at = part.find("cut.one:");
    while (at != std::string::npos) {
      size_t end = part.find_first_of("\r\n ", at);
      part.replace(at, end - at, "cut.one:N");
      at = part.find("cut.one:", at + 9);
    }
    return part;
  };
  std::string ref_head = strip_numbers(raw_part(ref.head), "<cut0@t>");
  std::string ref_body = strip_numbers(raw_part(ref.body), "<cut0@t>");
  ASSERT_NE("", ref_head);
  for (size_t cut = 1; cut < base.size(); cut++) {
    std::string text = article(cut);
    std::string id = "<cut" + std::to_string(cut) + "@t>";
    item *it = item_new(nullptr);
    // Two chunks of the item's buffer, cut where the test says.
    std::string first = text.substr(0, cut), second = text.substr(cut);
    item_add_data(it, first.data(), (int)first.size());
    // The buffer cuts chunks at 30,000 bytes; call this chunk full so the cut falls here.
    it->body->last->cap = it->body->last->used;
    item_add_data(it, second.data(), (int)second.size());
    ASSERT_EQ(2, [&] {
      int n = 0;
      for (dmem_chunk *c = it->body->first; c; c = c->next) n++;
      return n;
    }()) << cut;
    char reason[ITEM_TEXT_SIZE] = "";
    EXPECT_EQ(1, item_finish(it, 0, reason));
    ASSERT_FALSE(it->failed) << cut << " " << it->error;
    // Bytes: counts the text as received, so only the id's length changes it.
    std::string head = strip_numbers(raw_part(it->head_loc), id);
    std::string want = ref_head;
    size_t b = want.find("Bytes: ");
    want.replace(b, want.find("\r\n", b) - b, "Bytes: " + std::to_string(text.size()));
    EXPECT_EQ(want, head) << "cut at " << cut;
    EXPECT_EQ(ref_body, strip_numbers(raw_part(it->body_loc), id)) << "cut at " << cut;
    item_free(it);
  }
}

// Articles many buffer chunks long, one after another into the same bucket: a small one between
// large ones, a head that runs past the first chunk, dot-stuffed lines across chunk edges. Each
// reads back byte for byte, with its Bytes and Lines, also once the later ones are written.
TEST_F(ItemPipeline, LargeArticlesReadBackWholeBetweenSmallOnes) {
  int gid = make_group("large.one");
  struct shape {
    const char *what;
    size_t head_pad, body_size;
  };
  const shape shapes[] = {
      {"one chunk", 0, 1800},
      {"body of many chunks", 0, 250000},
      {"small after a large one", 0, 300},
      {"head past the first chunk", 45000, 180000},
      {"body just under a chunk", 0, (size_t)DMEM_CHUNK - 400},
      {"body of one byte", 0, 1},
  };
  struct stored {
    std::string body;
    int number;
    size_t size;
    int lines;
  };
  std::vector<stored> all;
  int n = 0;
  for (const shape &sh : shapes) {
    std::string mid = "<large" + std::to_string(n++) + "@t>";
    std::string head = "Path: peer\r\nFrom: a@b.test\r\nNewsgroups: large.one\r\nSubject: big\r\nMessage-ID: " + mid + "\r\n";
    while (head.size() < sh.head_pad) head += "X-Pad: " + std::string(200, 'h') + "\r\n";
    std::string body;
    int lines = 0;
    for (int k = 0; body.size() < sh.body_size; k++, lines++)
      body += k % 7 == 3 ? "..\r\n" : k % 5 == 1 ? "..dot led line " + std::to_string(k) + "\r\n"
                                                : "line " + std::to_string(k) + std::string(k % 90, 'b') + "\r\n";
    std::string text = head + "\r\n" + body;
    // Pieces of an odd size, as the network hands them over.
    outcome o = feed(text, [](item *) {}, 7001);
    ASSERT_FALSE(o.failed) << sh.what << ": " << o.error;
    ASSERT_EQ(1, o.groups.count) << sh.what;
    std::string stored_head = raw_part(o.head);
    EXPECT_NE(std::string::npos, stored_head.find("\r\nBytes: " + std::to_string(text.size()) + "\r\n")) << sh.what;
    EXPECT_NE(std::string::npos, stored_head.find("\r\nLines: " + std::to_string(lines) + "\r\n")) << sh.what;
    all.push_back({body, o.groups.number[0], text.size(), lines});
    EXPECT_TRUE(body == zn_item_test::read_body(gid, o.groups.number[0]).text) << sh.what;
  }
  for (size_t i = 0; i < all.size(); i++)
    EXPECT_TRUE(all[i].body == zn_item_test::read_body(gid, all[i].number).text) << shapes[i].what << " read again";
}

TEST_F(ItemPipeline, RefusalsAreLoggedAndLeaveNothingStored) {
  make_group("ok.one");
  reconfigure("\tg_groups_block \"blocked.*\"\n");
  struct {
    const char *label;
    std::string text;
    const char *error;
  } cases[] = {
      {"cut short inside its last header line", "Newsgroups: ok.one\r\nMessage-ID: <short@t>\r\nFrom: a", "Item is blank"},
      {"unknown group", "Newsgroups: no.such\r\nMessage-ID: <unknown@t>\r\n\r\nb\r\n",
       "Nothing found in Newsgroups: (no.such)"},
      {"blocked group", "Newsgroups: ok.one,blocked.x\r\nMessage-ID: <blocked@t>\r\n\r\nb\r\n",
       "Cross post to blocked group"},
      {"no id", "Newsgroups: ok.one\r\n\r\nb\r\n", "No Message-ID in message"},
      {"folded id", "Newsgroups: ok.one\r\nMessage-ID: <fold\r\n ed@t>\r\n\r\nb\r\n", "Invalid character in MessageID"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    char reason[ITEM_TEXT_SIZE] = "";
    item *it = item_new(nullptr);
    snprintf(it->source, sizeof it->source, "%s", "peer.test");
    item_add_data(it, c.text.data(), (int)c.text.size());
    EXPECT_EQ(1, item_finish(it, 0, reason));
    EXPECT_TRUE(it->failed);
    EXPECT_STREQ(c.error, it->error);
    EXPECT_STREQ(c.error, reason);
    EXPECT_EQ(nullptr, it->write_handle);
    item_free(it);
  }
  std::string log = rej();
  EXPECT_NE(std::string::npos, log.find(" reject: peer.test   Item is blank\n")) << log;
  EXPECT_NE(std::string::npos, log.find("reject: peer.test <unknown@t> no.such Nothing found")) << log;
  // Control bytes of header values show as '?', so a line stays one line.
  EXPECT_NE(std::string::npos, log.find("reject: peer.test <fold?? ed@t> ok.one Invalid character in MessageID"))
      << log;
  // Nothing of them reached the index or the history's stored ids.
  int low = 0, high = 0, count = 0;
  group_range(group_find("ok.one"), &low, &high, &count);
  EXPECT_EQ(0, count);
  EXPECT_EQ(0, hist_have("<short@t>"));
}

TEST_F(ItemPipeline, CallerFailureIsReturnedUnchangedAndNotLogged) {
  make_group("ok.one");
  item *it = item_new(nullptr);
  std::string text = "Newsgroups: ok.one\r\nMessage-ID: <big@t>\r\n\r\nb\r\n";
  item_add_data(it, text.data(), (int)text.size());
  char reason[ITEM_TEXT_SIZE] = "message size exceeded";
  EXPECT_EQ(0, item_finish(it, 1, reason));
  EXPECT_TRUE(it->failed);
  EXPECT_STREQ("message size exceeded", it->error);
  EXPECT_STREQ("message size exceeded", reason);
  EXPECT_EQ(nullptr, it->body);
  item_free(it);
  EXPECT_EQ(0, hist_have("<big@t>"));
  EXPECT_EQ("", rej());
  // Finishing an item that had already failed does nothing more.
  it = item_new(nullptr);
  it->failed = 1;
  EXPECT_EQ(0, item_finish(it, 0, reason));
  item_free(it);
}

// The caller hears "accepted" only once the body part is whole in its bucket and the history
// holds the id with the article's place.
TEST_F(ItemPipeline, AcceptedMeansStoredAndInTheHistory) {
  int gid = make_group("ok.one");
  outcome o = feed("Newsgroups: ok.one\r\nMessage-ID: <acc@t>\r\nSubject: s\r\n\r\nthe body\r\n");
  ASSERT_FALSE(o.failed) << o.error;
  EXPECT_EQ(1, hist_have("<acc@t>"));
  int g = -1, n = -1;
  ASSERT_EQ(1, hist_lookup("<acc@t>", &g, &n, 0));
  EXPECT_EQ(gid, g);
  EXPECT_EQ(o.groups.number[0], n);
  EXPECT_EQ("Xref: localhost ok.one:" + std::to_string(n) + "\r\n\r\nthe body\r\n", raw_part(o.body));
  EXPECT_NE(std::string::npos, raw_part(o.head).find("Message-ID: <acc@t>\r\n"));
  // Offered again: a duplicate, counted apart.
  outcome again = feed("Newsgroups: ok.one\r\nMessage-ID: <acc@t>\r\n\r\nother\r\n");
  EXPECT_TRUE(again.failed);
  EXPECT_TRUE(again.duplicate);
  EXPECT_EQ("Duplicate message", again.error);
}

TEST_F(ItemPipeline, NoStoreWritesNothingAndStillNumbers) {
  int gid = make_group("ok.one");
  reconfigure("\tg_db_nostore true\n");
  outcome o = feed("Newsgroups: ok.one\r\nMessage-ID: <nostore@t>\r\n\r\nb\r\n");
  EXPECT_FALSE(o.failed) << o.error;
  EXPECT_EQ(gid, o.groups.gid[0]);
  EXPECT_GE(o.groups.number[0], 1);
  EXPECT_EQ(0, o.body.slot) << "no bucket written";
  EXPECT_EQ(0, o.head.slot);
  EXPECT_EQ(1, hist_have("<nostore@t>"));
}

TEST_F(ItemPipeline, ArticleWithoutBlankLineGetsAnEmptyBody) {
  make_group("ok.one");
  outcome o = feed("Newsgroups: ok.one\r\nMessage-ID: <noblank@t>\r\nSubject: s\r\n");
  ASSERT_FALSE(o.failed) << o.error;
  std::string body = raw_part(o.body);
  EXPECT_EQ("Xref: localhost ok.one:" + std::to_string(o.groups.number[0]) + "\r\n\r\n", body);
}

TEST_F(ItemPipeline, PostAddLinesEndTheBody) {
  make_group("ok.one");
  ASSERT_TRUE(zn_test::write_file(work("post.add"), "-- \nadded line\r\n" + std::string(1200, 'x') + "\n"));
  outcome o = feed("Newsgroups: ok.one\r\nMessage-ID: <postadd@t>\r\n\r\nbody\r\n",
                   [](item *it) { it->add_post_add = 1; });
  ASSERT_FALSE(o.failed) << o.error;
  EXPECT_EQ("Xref: localhost ok.one:" + std::to_string(o.groups.number[0]) + "\r\n\r\nbody\r\n-- \r\nadded line\r\n" +
                std::string(990, 'x') + "\r\n",
            raw_part(o.body));
}

TEST_F(ItemPipeline, ConnectionStatusFollowsTheSteps) {
  make_group("ok.one");
  mlink m{};
  snprintf(m.who.peer_addr, sizeof m.who.peer_addr, "%s", "192.0.2.7");
  item *it = item_new(&m);
  EXPECT_STREQ("192.0.2.7", it->source);
  std::string text = "Newsgroups: ok.one\r\nMessage-ID: <status@t>\r\n\r\nb\r\n";
  item_add_data(it, text.data(), (int)text.size());
  char reason[ITEM_TEXT_SIZE] = "";
  EXPECT_EQ(1, item_finish(it, 0, reason));
  EXPECT_FALSE(it->failed) << it->error;
  EXPECT_STREQ("Finish12", m.status);
  item_free(it);
  // A peer with feed rights is named by its feed entry.
  m.feed_ok = 1;
  snprintf(m.feed_host, sizeof m.feed_host, "%s", "upstream-feed");
  it = item_alloc(&m);
  EXPECT_STREQ("upstream-feed", it->source);
  item_free(it);
}

// Eight threads offer the same article at once: exactly one stores it.
TEST_F(ItemPipeline, DuplicatesRacingFromEightThreadsStoreOnce) {
  int gid = make_group("race.one");
  int low = 0, before = 0, count = 0;
  group_range(gid, &low, &before, &count);
  for (int round = 0; round < 5; round++) {
    std::string text = "Newsgroups: race.one\r\nMessage-ID: <race" + std::to_string(round) + "@t>\r\n\r\nbody\r\n";
    std::atomic<int> ready{0}, accepted{0}, dups{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
      threads.emplace_back([&] {
        ready++;
        while (ready.load() < 8) {
        }
        outcome o = feed(text);
        if (!o.failed) accepted++;
        if (o.duplicate) dups++;
      });
    for (auto &th : threads) th.join();
    EXPECT_EQ(1, accepted.load());
    EXPECT_EQ(7, dups.load());
  }
  int high = 0;
  group_range(gid, &low, &high, &count);
  EXPECT_EQ(before + 5, high) << "one number for each article taken";
}

TEST_F(ItemPipeline, RejectLogIsDroppedPastItsLimitAndReopened) {
  std::string long_reason(800, 'r');
  for (int i = 0; i < 1300; i++) rej_log("reject: %d %s\n", i, long_reason.c_str());
  rej_log_flush();
  std::string text = zn_test::read_file(work("rej.log"));
  EXPECT_LT(text.size(), 1000000u + 1000u);
  EXPECT_GT(text.size(), 0u);
  // A line without its newline gets one; an over-long one is cut at 900 characters.
  rej_log_close();
  unlink(work("rej.log").c_str());
  rej_log("no newline");
  rej_log("%s", std::string(1200, 'l').c_str());
  rej_log_flush();
  text = zn_test::read_file(work("rej.log"));
  EXPECT_NE(std::string::npos, text.find(" no newline\n"));
  EXPECT_NE(std::string::npos, text.find(" " + std::string(900, 'l') + "\n"));
  EXPECT_NE(std::string::npos, log().find("FATAL, INMSG ERROR TOO LONG"));
}

// An article not stored here (the hash split's) is handed on, refused locally and logged; it
// takes no place in the history.
TEST_F(ItemPipeline, ReportedButNotStored) {
  make_group("ok.one");
  // The split itself comes with the feeds; its mark is set here as it would set it.
  outcome o = feed("Newsgroups: ok.one\r\nMessage-ID: <elsewhere@t>\r\n\r\nb\r\n", [](item *it) { it->report_ok = 1; });
  EXPECT_TRUE(o.failed);
  EXPECT_EQ(0, o.body.slot);
  EXPECT_EQ(0, hist_have("<elsewhere@t>"));
  EXPECT_NE(std::string::npos, rej().find("reject: test.source <elsewhere@t> ok.one "));
}

// A body fetched later for a stored head: no header work, no history, the body part written
// after the caller's Xref line.
TEST_F(ItemPipeline, BodyForAStoredHead) {
  int gid = make_group("ok.one");
  outcome head = feed("Newsgroups: ok.one\r\nMessage-ID: <later@t>\r\nSubject: s\r\n",
                      [](item *it) { it->header_only = 1; });
  ASSERT_FALSE(head.failed) << head.error;
  ASSERT_EQ(0, head.body.slot);
  std::string xref = "Xref: localhost ok.one:" + std::to_string(head.groups.number[0]) + "\r\n";
  outcome body = feed("\r\nthe late body\r\n", [&](item *it) {
    it->body_only = 1;
    ASSERT_EQ(1, item_parse_xref(it, xref.c_str() + 6));
    it->xref_line = DSTRDUP(xref.c_str());
  });
  ASSERT_FALSE(body.failed) << body.error;
  EXPECT_EQ(gid, body.groups.gid[0]);
  EXPECT_EQ(xref + "\r\nthe late body\r\n", raw_part(body.body));
  EXPECT_EQ(1, hist_have("<later@t>")) << "the head's own entry stays";
}

// A write that fails half-way (the file size limit of the process stands in for a full disk)
// refuses the article and frees its id, so that a later offer of it is not a duplicate.
TEST_F(ItemPipeline, WriteFailureRefusesAndFreesTheId) {
  make_group("ok.one");
  std::string big = "Newsgroups: ok.one\r\nMessage-ID: <toobig@t>\r\n\r\n";
  while (big.size() < 3 * 1024 * 1024) big += std::string(998, 'b') + "\r\n";
  struct rlimit lim;
  lim.rlim_cur = lim.rlim_max = 1024 * 1024;
  EXPECT_EXIT(
      {
        signal(SIGXFSZ, SIG_IGN);
        setrlimit(RLIMIT_FSIZE, &lim);
        outcome o = feed(big);
        int code = 0;
        if (!o.failed) code = 1;
        else if (o.error.rfind("Write failure", 0) != 0) code = 2;
        else if (hist_have("<toobig@t>")) code = 3;
        fprintf(stderr, "error: %s\n", o.error.c_str());
        fflush(stderr);
        _exit(code);
      },
      ::testing::ExitedWithCode(0), "error: Write failure");
}

TEST_F(ItemPipeline, CrashDumpNeedsAMessageInProgress) { EXPECT_EQ(0, item_crash_dump()); }

}  // namespace
