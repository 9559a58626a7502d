// The feed list and the outgoing queue on a real store: types, ids, group sets, the status table,
// the acceptance test in its order, the hash split, header stripping across chunk boundaries,
// the Xref line, and the trim that moves what no link holds to the back store.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "news/feed/feed.h"
#include "news/store/hist.h"
#include "runtime/dmem.h"
#include "runtime/mutex.h"
#include "tests/news/feed_test_util.h"

namespace {

using zn_feed_test::FeedTest;

// Googletest builds a new fixture object for each TEST_F, but a second load inside one test
// replaces the feeds of the first, so Feed pointers have to be fetched again with nth_feed after
// it.
class Feeds : public FeedTest {};

// ---- Feed list ----

TEST_F(Feeds, TypeWordsSetTheFlagsAndChannels) {
  struct row {
    const char *type;
    int header, full_only, path_limited, posting, channels;
  };
  // A word that is not known, the empty word and "Header" with a capital still make a feed, with
  // the same flags as "full". "posting" is the row where the type overrides the line: maxchan=4
  // becomes 1 channel.
  const row rows[] = {
      {"header", 1, 0, 0, 0, 4},   {"mixed", 0, 0, 0, 0, 4},    {"posting", 0, 1, 1, 1, 1},
      {"old", 0, 1, 0, 0, 4},      {"normal", 0, 1, 0, 0, 4},   {"full", 0, 1, 0, 0, 4},
      {"upstream", 0, 1, 1, 0, 4}, {"localonly", 0, 1, 1, 0, 4}, {"Header", 0, 1, 0, 0, 4},
      {"", 0, 1, 0, 0, 4},         {"bogus", 0, 1, 0, 0, 4},
  };
  std::string lines;
  // One line per row, in order, so that nth_feed(i) is the feed of rows[i] below.
  for (const row &r : rows) lines += std::string("\tg_feed host=peer.example maxchan=4 type=") + r.type + "\n";
  load(lines);
  for (size_t i = 0; i < std::size(rows); i++) {
    Feed *f = nth_feed((int)i);
    ASSERT_NE(nullptr, f) << i;
    SCOPED_TRACE(rows[i].type);
    EXPECT_EQ(rows[i].header, f->header);
    EXPECT_EQ(rows[i].full_only, f->full_only);
    EXPECT_EQ(rows[i].path_limited, f->path_limited);
    EXPECT_EQ(rows[i].posting, f->posting);
    EXPECT_EQ(rows[i].channels, f->channels);
  }
  // The path may be null, and a std::string cannot be built from a null pointer, hence the
  // fallback to "". The two texts are joined because the message may stand in either.
  std::string err = zn_test::read_file(emsg_err_path() ? emsg_err_path() : "");
  std::string all = log() + err;
  EXPECT_NE(std::string::npos, all.find("Unkown feed type (Header)"));
  EXPECT_NE(std::string::npos, all.find("Unkown feed type ()"));
  EXPECT_NE(std::string::npos, all.find("Unkown feed type (bogus)"));
  EXPECT_NE(std::string::npos, send_log().find("Unkown feed type (bogus)"));
}

TEST_F(Feeds, DefaultsNameFromHostSixChannelsAndSizes) {
  // The first feed has no name and no maxchan, the second has maxchan=0, and the third has no
  // host. A missing name is taken from the host, a missing or zero maxchan gives 6, and a line
  // without a host makes no feed.
  load("\tg_feed host=a.example min=1k max=2mb hash=0 type=full\n"
       "\tg_feed name=bee host=b.example maxchan=0 type=full\n"
       "\tg_feed name=nohost type=full\n");
  Feed *a = nth_feed(0), *b = nth_feed(1);
  ASSERT_NE(nullptr, a);
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(nullptr, nth_feed(2));
  EXPECT_STREQ("a.example", a->name);
  EXPECT_STREQ("bee", b->name);
  EXPECT_EQ(6, a->channels);
  EXPECT_EQ(6, b->channels);
  // Size suffixes count in powers of 1024: 1k is 1024 and 2mb is 2 * 1024 * 1024 = 2097152.
  EXPECT_EQ(1024, a->min);
  EXPECT_EQ(2097152, a->max);
  // Slot 0 is a valid choice, so hash alone cannot tell "hash=0" from no hash at all; hash_set
  // carries that difference.
  EXPECT_EQ(1, a->hash_set);
  EXPECT_EQ(0, a->hash);
  EXPECT_EQ(0, b->hash_set);
}

TEST_F(Feeds, IdsAreTheLowestFreeAndStableOverAReload) {
  // One line more than the list takes: 300 lines give 299 feeds. Ids start at 1, so in a fresh
  // list the id equals the position plus one.
  std::string lines;
  for (int i = 0; i < 300; i++) lines += "\tg_feed host=h" + std::to_string(i) + ".example type=full\n";
  load(lines);
  int count = 0;
  for (Feed *f = nth_feed(0); f; f = f->next) {
    count++;
    EXPECT_EQ(count, f->id);
  }
  EXPECT_EQ(299, count);
  // The hosts are new, so ids 1 and 2 can only come from the feeds that the reload let go.
  load("\tg_feed host=x.example type=full\n\tg_feed host=y.example type=full\n");
  EXPECT_EQ(1, nth_feed(0)->id);
  EXPECT_EQ(2, nth_feed(1)->id);
  // A freed id is handed out again before a higher one.
  Feed *x = nth_feed(0);
  // The feed has to leave the list before its memory goes, or the list would still lead to it. The
  // y.example feed keeps id 2, which makes 1 the lowest free id.
  feed_unlink(x);
  feed_free(x);
  Feed *n = feed_new();
  ASSERT_NE(nullptr, n);
  EXPECT_EQ(1, n->id);
}

TEST_F(Feeds, GroupSetsFromStarPatternsPoisonAndFile) {
  std::string list = dir_.file("feeds.txt");
  ASSERT_TRUE(zn_test::write_file(list, "comp.lang.c other words\n\nno.such.group\nalt.test\n"));
  // "@" has two meanings here: before a pattern it marks poison groups, before a path it names a
  // file to read the groups from. A file that cannot be read leaves the feed with no groups, the
  // same as a line without groups=.
  load("\tg_feed host=all.example groups=* type=full\n"
       "\tg_feed host=comp.example groups=comp.*,!comp.binaries.* type=full\n"
       "\tg_feed host=poison.example groups=*,@alt.binaries.* type=full\n"
       "\tg_feed host=file.example groups=@" + list + " type=full\n"
       "\tg_feed host=missing.example groups=@" + dir_.file("nope.txt") + " type=full\n"
       "\tg_feed host=none.example type=full\n");
  struct row {
    int feed;
    const char *group;
    int wanted, poison;
  };
  const row rows[] = {
      {0, "comp.lang.c", 1, 0},     {0, "alt.binaries.pics", 1, 0}, {1, "comp.lang.c", 1, 0},
      {1, "comp.binaries.x", 0, 0}, {1, "alt.test", 0, 0},          {2, "alt.binaries.pics", 0, 1},
      {2, "alt.test", 1, 0},        {3, "comp.lang.c", 1, 0},       {3, "alt.test", 1, 0},
      {3, "comp.binaries.x", 0, 0}, {4, "comp.lang.c", 0, 0},       {5, "alt.test", 0, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(std::to_string(r.feed) + " " + r.group);
    // Starting at -1 proves that the check writes the flag in both cases, also when the answer is
    // 0.
    int poison = -1;
    EXPECT_EQ(r.wanted, feed_group_check(nth_feed(r.feed), group_find(r.group), &poison));
    EXPECT_EQ(r.poison, poison);
  }
  // The count of 3 matches the non-blank lines of the list file; the words after comp.lang.c do
  // not add to it.
  EXPECT_NE(std::string::npos, send_log().find("feed: Set 3 groups from file (" + list + ")"));
  // "*" covers every gid of the table, also one not in use.
  EXPECT_EQ(1, lib_bits_test(nth_feed(0)->include, group_max_gid()));
  // A crosspost with a poison group is refused even though another group is wanted.
  EXPECT_EQ(1, offer("<p1@x>", {"alt.binaries.pics", "alt.test"}, article("<p1@x>")));
  // The all.example feed wants the article, so an entry is queued anyway, and the refusal shows
  // only in the marks. want is indexed by feed id, not by position in the list.
  QEntry *head = feed_queue_head();
  ASSERT_NE(nullptr, head);
  EXPECT_EQ(1, head->want[nth_feed(0)->id]);
  EXPECT_EQ(0, head->want[nth_feed(2)->id]);
}

TEST_F(Feeds, NewGroupJoinsMatchingFeedsButNeverAsPoison) {
  load("\tg_feed host=comp.example groups=comp.* type=full\n"
       "\tg_feed host=poison.example groups=alt.*,@comp.* type=full\n");
  // The group is made after the load, so the patterns must have been kept to be matched again. The
  // second feed names comp.* as poison, yet the new group ends up neither wanted nor poison there.
  int gid = make_group("comp.new.group");
  feed_group_new(gid);
  int poison = -1;
  EXPECT_EQ(1, feed_group_check(nth_feed(0), gid, &poison));
  EXPECT_EQ(0, feed_group_check(nth_feed(1), gid, &poison));
  EXPECT_EQ(0, poison);
}

TEST_F(Feeds, GroupMadeWhileRunningJoinsTheMatchingFeedsAtOnce) {
  load("\tg_feed host=all.example groups=* type=full\n"
       "\tg_feed host=comp.example groups=comp.* type=full\n"
       "\tg_feed host=alt.example groups=alt.* type=full\n");
  // Unlike the test above there is no call to feed_group_new: making the group has to be enough to
  // bring it into the feeds.
  int gid = make_group("comp.auto.made");
  ASSERT_GE(gid, 0);
  int poison = -1;
  EXPECT_EQ(1, feed_group_check(nth_feed(0), gid, &poison));
  EXPECT_EQ(1, feed_group_check(nth_feed(1), gid, &poison));
  EXPECT_EQ(0, feed_group_check(nth_feed(2), gid, &poison));
  EXPECT_EQ(0, poison);
}

TEST_F(Feeds, StatusTableHeadingRowsAndTotals) {
  load("\tg_feed host=one.example type=full\n");
  char line[FEED_TEXT];
  // Row 0 is the heading and row 1 the first feed. With one feed loaded, row 2 is past the end and
  // returns 0.
  ASSERT_EQ(1, feed_status_table(0, 3, line));
  EXPECT_STREQ("     Back/Mem   Items/s  Bytes/s      Nok    Ndrop    Nback   Nretry     Nrej     Ndup Hostname", line);
  EXPECT_EQ(0, feed_status_table(2, 0, line));
  Feed *f = nth_feed(0);
  {
    mutex_guard lock(MUTEX_FEED);
    f->ok = 7;
    f->dropped = 2;
    f->outstanding = 3;
  }
  ASSERT_EQ(1, feed_status_table(1, 0, line));
  std::string row(line);
  // The outstanding count of 3 is what the row prints as lost=3.
  EXPECT_NE(std::string::npos, row.find(" one.example fid=1 lost=3 du=0")) << row;
  EXPECT_NE(std::string::npos, row.find("       7 ")) << row;
  EXPECT_EQ(7, feed_total_sent());
  // This roll sets the starting point at ok = 7. Raising ok to 67 before the second roll makes 60
  // items for the latest minute, which the table shows as 1.0/s.
  feed_stats_roll(f);
  {
    mutex_guard lock(MUTEX_FEED);
    f->ok = 67;
  }
  feed_stats_roll(f);
  ASSERT_EQ(1, feed_status_table(1, 1, line));
  row = line;
  EXPECT_NE(std::string::npos, row.find("1.0/s")) << row;
  EXPECT_NE(std::string::npos, row.find(" 0-1 min")) << row;
  feed_reset_stats();
  EXPECT_EQ(0, feed_total_sent());
  EXPECT_EQ(0, nth_feed(0)->dropped);
}

// ---- Acceptance ----

TEST_F(Feeds, AcceptanceTestInItsOrder) {
  reconfigure("\tg_feed_hash 3\n");
  load("\tg_feed_hash 3\n"
       "\tg_feed name=full host=f.example groups=* type=full\n"
       "\tg_feed name=mixed host=m.example groups=* type=mixed\n"
       "\tg_feed name=header host=h.example groups=* type=header\n"
       "\tg_feed name=upstream host=u.example groups=* type=upstream\n"
       "\tg_feed name=small host=s.example groups=* min=100 max=300 type=mixed\n"
       "\tg_feed name=slot1 host=s1.example groups=* hash=1 type=mixed\n"
       "\tg_feed name=only host=o.example groups=* only=comp.* type=mixed\n"
       "\tg_feed name=exclude host=e.example groups=* exclude=peer,*.bad type=mixed\n"
       "\tg_feed name=comp host=c.example groups=comp.* type=mixed\n");
  std::string mid = "<order@x>";
  // The slot depends on the message id alone, and one id serves all rows, so the slot1 feed gives
  // the same answer in each of them: 1 if the id falls in slot 1 of the three, otherwise 0.
  int slot = feed_hash_slot(mid.c_str());
  struct row {
    const char *what;
    std::vector<std::string> groups;
    int header_only;
    const char *path;
    size_t size;
    std::vector<int> wanted;  // one per feed in order
  };
  int s1 = slot == 1;
  // The columns follow the load order: full, mixed, header, upstream, small, slot1, only, exclude,
  // comp. A head-only article is refused by the header feed too and passes at mixed ones. upstream
  // takes a path with three bangs but not four. only=comp.* fails as soon as one group of a
  // crosspost is outside it. exclude matches a path element, by name (peer) or by pattern (*.bad).
  const std::vector<row> rows = {
      {"plain", {"alt.test"}, 0, "a!b", 40, {1, 1, 1, 1, 0, s1, 0, 1, 0}},
      {"head only", {"alt.test"}, 1, "a!b", 40, {0, 1, 0, 0, 0, s1, 0, 1, 0}},
      {"four bangs", {"alt.test"}, 0, "a!b!c!d!e", 40, {1, 1, 1, 0, 0, s1, 0, 1, 0}},
      {"three bangs", {"alt.test"}, 0, "a!b!c!d", 40, {1, 1, 1, 1, 0, s1, 0, 1, 0}},
      {"sized", {"comp.lang.c"}, 0, "a!b", 150, {1, 1, 1, 1, 1, s1, 1, 1, 1}},
      {"crosspost only", {"comp.lang.c", "alt.test"}, 0, "a!b", 40, {1, 1, 1, 1, 0, s1, 0, 1, 1}},
      {"excluded", {"alt.test"}, 0, "x!peer!y", 40, {1, 1, 1, 1, 0, s1, 0, 0, 0}},
      {"excluded suffix", {"alt.test"}, 0, "x!news.bad", 40, {1, 1, 1, 1, 0, s1, 0, 0, 0}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    QEntry *e = feed_new_entry();
    std::string text = article(mid, "", r.size);
    text.resize(std::max(text.size(), r.size));
    // Sets the size that min and max are tested against: rows with size 40 end at 90 bytes, just
    // under min=100, while "sized" ends at 150, inside 100 to 300. Only that row is wanted by the
    // small feed.
    text.resize(r.size < 100 ? 90 : r.size);
    feed_add_data(e, text.data(), (int)text.size());
    group_list g = groups_of(r.groups);
    int n = 0;
    for (Feed *f = nth_feed(0); f; f = f->next, n++) {
      // feed_wants is called with MUTEX_FEED held; the guard is released again before the next
      // feed.
      mutex_guard lock(MUTEX_FEED);
      EXPECT_EQ(r.wanted[(size_t)n], feed_wants(f, &g, r.header_only, r.path, mid.c_str(), e)) << f->name;
    }
    // The entry was never passed to feed_add, so the test still owns it.
    feed_entry_free(e, "test");
  }
  EXPECT_NE(std::string::npos, send_log().find("feed: only didn't match (comp.*) (alt.test)"));
}

TEST_F(Feeds, HashSlotIsTheSumOfTheHashWordsModuloTheSplit) {
  load("\tg_feed_hash 7\n\tg_feed host=a.example type=full\n");
  for (const char *mid : {"<a@b>", "<zz@top>", "<1234567890@long.example.com>", "<>"}) {
    uint32_t w1 = 0, w2 = 0;
    hist_hash(mid, &w1, &w2);
    // The sum wraps at 32 bits before the modulo. With w1 = 4294967295 and w2 = 2 it is 1, giving
    // slot 1 of 7; a 64-bit sum would give slot 5.
    EXPECT_EQ((int)((uint32_t)(w1 + w2) % 7u), feed_hash_slot(mid)) << mid;
  }
}

TEST_F(Feeds, NothingWantedNeverQueuesAndOnceStopsAtTheFirstFeed) {
  load("\tg_feed host=a.example groups=comp.* type=full\n\tg_feed host=b.example groups=comp.* type=full\n");
  // The return value 1 means the offer was handled, not that it was queued: no feed carries
  // alt.test, and the queue stays empty.
  EXPECT_EQ(1, offer("<none@x>", {"alt.test"}, article("<none@x>")));
  EXPECT_EQ(nullptr, feed_queue_head());
  EXPECT_EQ(1, offer("<both@x>", {"comp.lang.c"}, article("<both@x>")));
  ASSERT_NE(nullptr, feed_queue_head());
  EXPECT_EQ(2, feed_queue_head()->nwant);
  load("\tg_feed_once true\n\tg_feed host=a.example groups=comp.* type=full\n\tg_feed host=b.example groups=comp.* "
       "type=full\n");
  EXPECT_EQ(1, offer("<once@x>", {"comp.lang.c"}, article("<once@x>")));
  // New entries go in at the head, so this is the article just offered. Both feeds match it, but
  // with g_feed_once the first in list order takes it and the second gets no mark.
  QEntry *e = feed_queue_head();
  ASSERT_NE(nullptr, e);
  EXPECT_STREQ("<once@x>", e->mid);
  EXPECT_EQ(1, e->nwant);
  EXPECT_EQ(1, e->want[nth_feed(0)->id]);
  EXPECT_EQ(0, e->want[nth_feed(1)->id]);
}

TEST_F(Feeds, RefusedOffersSayWhy) {
  // A feed has to exist for the refusals: before any feed was made, a null entry is accepted
  // silently with 1, as the next test shows.
  load("\tg_feed host=a.example groups=* type=full\n");
  group_list g = groups_of({"alt.test"});
  EXPECT_EQ(0, feed_add(nullptr, "<a@b>", &g, 0, "p"));
  QEntry *e = feed_new_entry();
  EXPECT_EQ(0, feed_add(e, "<a@b>", &g, 0, nullptr));
  EXPECT_EQ(0, feed_add(e, nullptr, &g, 0, "p"));
  // An entry whose buffer is gone is refused just like a null entry.
  dmem_free(&e->data);
  EXPECT_EQ(0, feed_add(e, "<a@b>", &g, 0, "p"));
  // A refused entry stays with the caller, who still has to free it.
  feed_entry_free(e, "test");
  std::string s = send_log();
  EXPECT_NE(std::string::npos, s.find("feed: path  structure is null so can't add it"));
  EXPECT_NE(std::string::npos, s.find("feed: mid is null so can't add it"));
  EXPECT_NE(std::string::npos, s.find("feed: msg structure is null so can't add it"));
}

// Run alone in a fresh process: no feed has ever been made there. Exit codes name the step that
// went wrong.
TEST_F(Feeds, WithoutAFeedTheIntakeMakesNoEntryAndOffersQuietly) {
  // The threadsafe style starts the test binary again for the child and runs just this test there,
  // so feeds made by earlier tests do not count.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in the child, where a failed EXPECT would not reach the parent; the exit
  // code is what carries the result back.
  EXPECT_EXIT(
      {
        const item_plug *plug = item_plug_get();
        group_list g = groups_of({"alt.test"});
        if (feed_ever_created()) _exit(2);
        if (plug->feed_new_entry_at(__FILE__, __LINE__)) _exit(3);
        if (feed_add(nullptr, "<quiet@x>", &g, 0, "here!not-for-mail") != 1) _exit(4);
        if (send_log().find("structure is null") != std::string::npos) _exit(5);
        load("\tg_feed host=a.example groups=* type=full\n");
        QEntry *e = plug->feed_new_entry_at(__FILE__, __LINE__);
        if (!e) _exit(6);
        std::string text = article("<fed@x>");
        feed_add_data(e, text.data(), (int)text.size());
        if (feed_add(e, "<fed@x>", &g, 0, "here!not-for-mail") != 1) _exit(7);
        if (e->nwant != 1) _exit(8);
        feed_entry_free(e, "test");
        unload();
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(Feeds, AnArticlePastOneHundredMegabytesIsNotFed) {
  load("\tg_feed host=a.example groups=* type=full\n");
  QEntry *e = feed_new_entry();
  std::string piece(1000000, 'x');
  // The loop runs 101 times, so 101,000,000 bytes are held and the buffer is still there. The next
  // call finds the limit passed and drops the whole buffer, leaving data null, which feed_add then
  // refuses.
  for (int i = 0; i <= 100; i++) feed_add_data(e, piece.data(), (int)piece.size());
  EXPECT_NE(nullptr, e->data);
  feed_add_data(e, piece.data(), (int)piece.size());
  EXPECT_EQ(nullptr, e->data);
  group_list g = groups_of({"alt.test"});
  EXPECT_EQ(0, feed_add(e, "<big@x>", &g, 0, "p"));
  feed_entry_free(e, "test");
  EXPECT_NE(std::string::npos, log().find("Message exceeded 100mb, so dumping from feed"));
}

// ---- Header changes ----

// Header stripping gives the same bytes wherever the chunks of the buffer are cut.
TEST_F(Feeds, StripHeadersAcrossChunkBoundaries) {
  // Names are given in lower case with their colon and matched without regard to case; the null
  // pointer ends the list.
  const char *names[] = {"xref:", "path:", nullptr};
  // A folded line shares the fate of its header: the one under Xref goes, the one under Subject
  // stays. Stripping ends at the empty line, so the Xref in the body survives.
  std::string text =
      "Path: a!b\r\nFrom: x@y\r\nXref: host g:1\r\n\tcontinued xref\r\nSubject: folded\r\n more subject\r\n"
      "XREF: again\r\n\r\nbody\r\nXref: in body stays\r\n";
  std::string want = "From: x@y\r\nSubject: folded\r\n more subject\r\n\r\nbody\r\nXref: in body stays\r\n";
  for (size_t cut1 = 1; cut1 < text.size(); cut1++) {
    // The chunks are [0, cut1), [cut1, cut2) and [cut2, end). The middle one is absent, 1 byte, 3
    // bytes or all the rest, so names, line ends and folds get split at each possible place.
    for (size_t cut2 : {cut1, cut1 + 1, cut1 + 3, text.size()}) {
      if (cut2 < cut1 || cut2 > text.size()) continue;
      dmem *d = nullptr;
      dmem_new(&d);
      // Prepends make separate chunks: build the buffer back to front.
      dmem_append(d, text.data() + cut2, (int)(text.size() - cut2));
      if (cut2 > cut1) dmem_prepend(d, text.data() + cut1, (int)(cut2 - cut1));
      dmem_prepend(d, text.data(), (int)cut1);
      // The result is a new buffer and the input stays as it was, so both are freed.
      dmem *out = feed_strip_headers(d, names);
      ASSERT_NE(nullptr, out) << cut1 << " " << cut2;
      EXPECT_EQ(want, data_of(out)) << cut1 << " " << cut2;
      dmem_free(&out);
      dmem_free(&d);
    }
  }
}

TEST_F(Feeds, StripHeadersWithoutAnEndCutsAtTheFirstLineFeedPastTheMiddle) {
  const char *names[] = {"xref:", nullptr};
  // A header block that never reaches its empty line. At 40,000 bytes or more it is still
  // stripped, and all that is missing from the result is the Xref line.
  std::string head = "Xref: h g:1\r\n";
  while (head.size() < 40000) head += "X-Filler: " + std::string(60, 'f') + "\r\n";
  dmem *d = nullptr;
  dmem_new(&d);
  dmem_append(d, head.data(), (int)head.size());
  dmem *out = feed_strip_headers(d, names);
  ASSERT_NE(nullptr, out);
  std::string got = data_of(out);
  EXPECT_EQ(head.size() - strlen("Xref: h g:1\r\n"), got.size());
  EXPECT_EQ(head.substr(strlen("Xref: h g:1\r\n")), got);
  dmem_free(&out);
  dmem_free(&d);
  dmem *small = nullptr;
  dmem_new(&small);
  dmem_append(small, "Xref: a\r\nFrom: b\r\n", 18);
  // With only 18 bytes and no end of headers the answer is null, so there is no result to free
  // here.
  EXPECT_EQ(nullptr, feed_strip_headers(small, names));
  dmem_free(&small);
}

TEST_F(Feeds, XrefIsAddedForTheSplitAndStrippedAgain) {
  load("\tg_feed_hash 1\n\tg_feed host=a.example groups=* type=full\n");
  EXPECT_EQ(1, offer("<x1@x>", {"alt.test", "comp.lang.c"}, article("<x1@x>")));
  std::string got = data_of(feed_queue_head()->data);
  // Position 0 means that the new Xref line was put in front of the article, ahead of Path.
  EXPECT_EQ(0u, got.find("Xref: ")) << got;
  EXPECT_NE(std::string::npos, got.find(" alt.test:1 comp.lang.c:2\r\nPath: ")) << got;
  load("\tg_feed_hash 1\n\tg_feed_strip true\n\tg_feed host=a.example groups=* type=full\n");
  // The article brings its own Xref. With g_feed_strip on, neither that line nor one for the split
  // may be left in the queued data.
  EXPECT_EQ(1, offer("<x2@x>", {"alt.test"}, article("<x2@x>", "Xref: old 1\r\n")));
  // The reload sent <x1@x> to the back store, whose thread may queue it again at any moment: look
  // the entry up by its id, not by its place.
  got.clear();
  {
    // The lock covers the whole walk and the copy of the data, since the back store's thread can
    // change the queue meanwhile.
    mutex_guard lock(MUTEX_FEED);
    for (QEntry *e = feed_queue_head(); e; e = e->next)
      if (std::string(e->mid) == "<x2@x>") got = data_of(e->data);
  }
  EXPECT_EQ(article("<x2@x>"), got);
}

// ---- Trim ----

TEST_F(Feeds, TrimMovesNewestFirstToTheBackStoreAndKeepsBatches) {
  load("\tg_back_mem 5000000\n\tg_feed host=a.example groups=* type=full\n");
  // g_back_mem below 10 MB counts as 20 MB; each article is just under 1 MB.
  ASSERT_EQ(20000000, feed_back_mem());
  // Twenty articles stay below 20,000,000 bytes, and the twenty-first comes to at least 21 *
  // 990,000 = 20,790,000.
  std::string body(990000, 'b');
  QEntry *held = nullptr;
  for (int i = 0; i < 20; i++) {
    std::string mid = "<t" + std::to_string(i) + "@x>";
    ASSERT_EQ(1, offer(mid, {"alt.test"}, article(mid) + body));
    if (i == 19) {
      held = feed_queue_head();
      mutex_guard lock(MUTEX_FEED);
      // Makes <t19@x> look like part of a batch being sent. The extra reference keeps the pointer
      // valid for the test until it is given back at the end.
      held->in_flight = 1;
      held->refcount++;
    }
  }
  // The twenty-first passes g_back_mem: the trim brings the queue under 70 % of it.
  ASSERT_EQ(1, offer("<t20@x>", {"alt.test"}, article("<t20@x>") + body));
  EXPECT_LT(feed_queue_bytes(), 14000000);
  std::vector<std::string> left;
  for (QEntry *e = feed_queue_head(); e; e = e->next) left.push_back(e->mid);
  // The newest went first, past the one in a batch and the one its item still held; the oldest
  // stay.
  std::vector<std::string> want = {"<t20@x>", "<t19@x>"};
  for (int i = 11; i >= 0; i--) want.push_back("<t" + std::to_string(i) + "@x>");
  EXPECT_EQ(want, left);
  Feed *f = nth_feed(0);
  EXPECT_EQ(21 - (int)left.size(), f->backed);
  EXPECT_EQ(21 - (int)left.size(), f->back_count);
  EXPECT_GT(f->back_bytes, 0);
  // A trim to 0 leaves only what is in use.
  feed_trim(0, 0);
  ASSERT_EQ(held, feed_queue_head());
  EXPECT_EQ(nullptr, held->next);
  {
    mutex_guard lock(MUTEX_FEED);
    held->in_flight = 0;
  }
  // Gives back the reference taken above, after in_flight has been cleared.
  feed_entry_free(held, "test");
}

TEST_F(Feeds, FinishedEntriesLeaveAtTheNextTrimWithoutTheBackStore) {
  load("\tg_feed host=a.example groups=* type=full\n");
  ASSERT_EQ(1, offer("<done@x>", {"alt.test"}, article("<done@x>")));
  Feed *f = nth_feed(0);
  {
    mutex_guard lock(MUTEX_FEED);
    QEntry *e = feed_queue_head();
    // The state of an entry after its last feed took it: the mark moves from want to sent, and
    // nsent reaches nwant, which is 1 with a single feed.
    e->sent[f->id] = 1;
    e->want[f->id] = 0;
    e->nsent = 1;
  }
  feed_trim(0, 0);
  EXPECT_EQ(nullptr, feed_queue_head());
  // An empty queue alone would not tell the two ways out apart; backed at 0 shows that the entry
  // was not written to the back store.
  EXPECT_EQ(0, f->backed);
}

}  // namespace
