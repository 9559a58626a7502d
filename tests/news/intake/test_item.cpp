// The intake pipeline: header lines split across chunks at every position, the known headers,
// the Newsgroups resolution with automatic groups and the cross-post limit, the message-id
// checks, and the duplicate check raced from several threads.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "news/intake/item.h"
#include "news/intake/item_int.h"
#include "news/store/group.h"
#include "news/store/hist.h"
#include "runtime/dmalloc.h"
#include "runtime/keep.h"
#include "tests/news/store_test_util.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// What the splitter made of an article: its header pairs, whether the header ended, and the
// text handed on as body (the carry, then the chunks that followed).
struct Split {
  Pairs pairs;
  bool done = false;
  std::string body;
  std::string carry;  // a cut line still held when the text ran out
};

// Chunks go through the splitter until header_done is set; later ones bypass it and are appended
// to the body untouched. The carry has two meanings here: once the header has ended it is the
// start of the body, and before that it is an unfinished header line.
Split split_chunks(const std::vector<std::string> &chunks) {
  item *it = item_alloc(nullptr);
  Split s;
  for (const std::string &c : chunks) {
    if (it->header_done) {
      s.body += c;
      continue;
    }
    // A fresh copy for each chunk keeps the caller's text intact, so the same case can be cut
    // again at another position.
    std::string work = c;  // the splitter works in place on a zero-terminated chunk
    item_header_lines(it, work.data(), (int)work.size());
    // Runs at most once per article, since the next round takes the branch above. Freeing the
    // carry here keeps the body's first bytes from being reported again as a cut line below.
    if (it->header_done && it->carry) {
      // The length is passed because the body may hold zero bytes, where a plain C string copy
      // would stop.
      s.body.assign(it->carry, (size_t)item_carry_length(it->carry));
      item_carry_free(it);
    }
  }
  s.done = it->header_done != 0;
  if (it->carry) s.carry.assign(it->carry, (size_t)item_carry_length(it->carry));
  // An item that took no header line may have no list. The names and values are copied into
  // strings before item_free ends the item they belong to.
  if (it->header_list)
    for (keep_pair *p = it->header_list->first; p; p = p->next) s.pairs.emplace_back(p->name, p->value);
  item_free(it);
  return s;
}

// Cuts are absolute offsets in ascending order, and n cuts give n + 1 chunks: "abcdef" with {2, 5}
// becomes "ab", "cde", "f". With no cuts the whole text is one chunk. A descending cut would make
// at - from wrap round, as both are unsigned.
Split split_at(const std::string &text, std::vector<size_t> cuts) {
  std::vector<std::string> chunks;
  size_t from = 0;
  for (size_t at : cuts) {
    chunks.push_back(text.substr(from, at - from));
    from = at;
  }
  chunks.push_back(text.substr(from));
  return split_chunks(chunks);
}

// One article and what must come out of it however it is cut. The body begins with the CR LF of
// the blank line, because that line is handed on with the body; it is empty when the header did
// not end.
struct SplitCase {
  const char *label;
  std::string text;
  Pairs pairs;
  bool done;
  std::string body;
};

// Each row pins one rule of the splitter. In the folded row "\r\n\ttwo" becomes "\r\n two": the
// line break stays and the run of leading blanks shrinks to one. In the bare line feed row only
// the blank line is rewritten as CR LF, while the "\n" after "body" stays as it came.
std::vector<SplitCase> split_cases() {
  return {
      {"plain", "Subject: hi\r\nFrom: a@b.c\r\n\r\nbody line\r\n",
       {{"Subject", "hi"}, {"From", "a@b.c"}}, true, "\r\nbody line\r\n"},
      {"folded lines keep one blank",
       "Subject: one\r\n\ttwo\r\n  three\r\nX: y\r\n\r\nb\r\n",
       {{"Subject", "one\r\n two\r\n three"}, {"X", "y"}}, true, "\r\nb\r\n"},
      {"separator blank or colon, one blank skipped",
       "Name value\r\nK:v\r\nL:  two\r\n\r\n",
       {{"Name", "value"}, {"K", "v"}, {"L", " two"}}, true, "\r\n"},
      {"a line without separator is dropped", "Subject: s\r\nnoseparator\r\nX: 1\r\n\r\nz",
       {{"Subject", "s"}, {"X", "1"}}, true, "\r\nz"},
      {"no blank line", "Subject: s\r\nX: 1\r\n", {{"Subject", "s"}, {"X", "1"}}, false, ""},
      {"cut short inside the last line", "Subject: s\r\nX: 1", {{"Subject", "s"}}, false, ""},
      {"a bare line feed blank line becomes the CR LF one the store reads", "Subject: s\nX: 1\n\nbody\n",
       {{"Subject", "s"}, {"X", "1"}}, true, "\r\nbody\n"},
      {"empty header", "\r\nbody\r\n", {}, true, "\r\nbody\r\n"},
  };
}

// With no cuts the splitter sees the article in a single call, so a failure here points at the
// line rules and not at the joining of chunks.
TEST(ItemSplit, WholeArticles) {
  for (const SplitCase &c : split_cases()) {
    Split s = split_at(c.text, {});
    EXPECT_EQ(c.pairs, s.pairs) << c.label;
    EXPECT_EQ(c.done, s.done) << c.label;
    EXPECT_EQ(c.body, s.body) << c.label;
  }
}

// Every one- and two-cut split gives the pairs and body of the whole text, the CR|LF splits
// included; a line still open at the end is held whole.
TEST(ItemSplit, ChunkBoundariesAtEveryPosition) {
  for (const SplitCase &c : split_cases()) {
    // The table has no column for the held line, so the uncut run supplies it: "X: 1" for the row
    // cut short inside its last line.
    Split whole = split_at(c.text, {});
    // Cuts run from 1 to size - 1, so no chunk is empty. A text of n bytes gives n - 1 single cuts
    // and (n - 1)(n - 2) / 2 pairs; the 8 bytes of the "empty header" row give 7 and 21.
    for (size_t a = 1; a < c.text.size(); a++) {
      Split s = split_at(c.text, {a});
      ASSERT_EQ(c.pairs, s.pairs) << c.label << " cut at " << a;
      ASSERT_EQ(c.done, s.done) << c.label << " cut at " << a;
      ASSERT_EQ(c.body, s.body) << c.label << " cut at " << a;
      ASSERT_EQ(whole.carry, s.carry) << c.label << " cut at " << a;
      // Starting at a + 1 makes the middle chunk as short as one byte, so a lone CR or LF arrives
      // in a call of its own.
      for (size_t b = a + 1; b < c.text.size(); b++) {
        Split t = split_at(c.text, {a, b});
        ASSERT_EQ(c.pairs, t.pairs) << c.label << " cut at " << a << "," << b;
        ASSERT_EQ(c.body, t.body) << c.label << " cut at " << a << "," << b;
      }
    }
  }
}

TEST(ItemSplit, CutShortLineIsHeldAsItCame) {
  // A finished line would lose one blank after the colon, and a finished continuation would have
  // its tab turned into a blank. A held line shows neither change, since more of it may still
  // come.
  Split s = split_at("Subject: s\r\nX:  partial", {});
  EXPECT_EQ("X:  partial", s.carry);
  s = split_at("Subject: s\r\n\tcontinued", {});
  EXPECT_EQ("\tcontinued", s.carry);
}

// A window's spare record takes the next article with nothing of the one before: its known
// headers, the other header lines and the values set on it all start empty, whether the one
// before had a head of a few lines or one past the arena's usual chunk.
TEST(ItemSplit, SpareRecordStartsEmpty) {
  struct Case {
    const char *label;
    std::string before;
  } cases[] = {
      {"short head", "Subject: old\r\nOrganization: old org\r\nX-Old: 1\r\n\r\n"},
      {"long head", "Subject: old\r\nOrganization: old org\r\nX-Old: " + std::string(9000, 'o') + "\r\n\r\n"},
  };
  for (const Case &c : cases) {
    // Both records are taken from this batch and given back to it with item_free_to before
    // item_batch_free ends it.
    item_batch *b = item_batch_new();
    item *first = item_new_in(nullptr, b);
    std::string text = c.before;
    item_header_lines(first, text.data(), (int)text.size());
    item_process_headers(first);
    // Lines is set by hand and not by a header line, so the reset is checked for values that
    // arrive by either way.
    item_slot_set(first, HDR_LINES, "7");
    // Shows that the old record really held a value; without this the emptiness checks below would
    // prove nothing.
    ASSERT_STREQ("old org", item_value(first, HDR_ORGANIZATION)) << c.label;
    item_free_to(b, first);
    item *it = item_new_in(nullptr, b);
    // The same pointer must come back. A newly made record would start empty anyway, and the rest
    // of the test would pass without touching the reuse.
    EXPECT_EQ(first, it) << c.label << ": the spare record is reused";
    // The raw pointers are read because item_value gives "" for an unset slot, which would hide a
    // slot that was left pointing at an empty string.
    for (int slot = 0; slot < HEADER_SLOTS; slot++)
      EXPECT_EQ(nullptr, it->headers.slot[slot].value) << c.label << " " << header_slot[slot].name;
    text = "Subject: new\r\nX-New: 2\r\n\r\n";
    item_header_lines(it, text.data(), (int)text.size());
    item_process_headers(it);
    EXPECT_STREQ("new", item_value(it, HDR_SUBJECT)) << c.label;
    EXPECT_STREQ("", item_value(it, HDR_ORGANIZATION)) << c.label;
    EXPECT_STREQ("", item_value(it, HDR_LINES)) << c.label;
    // Only X-New may be listed. X-Old showing up here would mean that the list had outlived its
    // article.
    Pairs rest;
    for (keep_pair *p = it->header_list->first; p; p = p->next) rest.emplace_back(p->name, p->value);
    EXPECT_EQ((Pairs{{"X-New", "2"}}), rest) << c.label;
    item_free_to(b, it);
    item_batch_free(b);
  }
}

// Body bytes after the blank line travel whole, zero bytes included.
TEST(ItemSplit, BodyBytesWithZerosSurviveTheCarry) {
  // The zero byte is added as a char on its own, since a string built from one literal would end
  // at it.
  std::string text = std::string("S: x\r\n\r\nab") + '\0' + "cd\r\n";
  Split s = split_at(text, {});
  EXPECT_EQ(std::string("\r\nab") + '\0' + "cd\r\n", s.body);
}

// Known names are matched without regard to case and leave the list for their slots. The other
// lines stay in the list in the order they came, and both Subject lines are gone from it although
// only the later value is kept.
TEST(ItemHeaders, KnownHeadersFillTheirSlotsAndLeaveTheRest) {
  item *it = item_alloc(nullptr);
  std::string text =
      "subject: first\r\nX-Other: o1\r\nMESSAGE-ID: <a@b>\r\nSubject: second\r\nReply-To: r@s\r\n"
      "X-More: o2\r\nxbody: h g 1\r\n\r\n";
  item_header_lines(it, text.data(), (int)text.size());
  ASSERT_TRUE(it->header_done);
  EXPECT_EQ(1, item_process_headers(it));
  EXPECT_STREQ("second", it->headers.slot[HDR_SUBJECT].value);  // a later duplicate wins
  EXPECT_STREQ("<a@b>", it->headers.slot[HDR_MESSAGE_ID].value);
  EXPECT_STREQ("r@s", it->headers.slot[HDR_REPLY_TO].value);
  EXPECT_STREQ("h g 1", it->headers.slot[HDR_XBODY].value);
  // A known header that the article lacks leaves its slot null and not an empty string.
  EXPECT_EQ(nullptr, it->headers.slot[HDR_FROM].value);
  Pairs rest;
  for (keep_pair *p = it->header_list->first; p; p = p->next) rest.emplace_back(p->name, p->value);
  EXPECT_EQ((Pairs{{"X-Other", "o1"}, {"X-More", "o2"}}), rest);
  item_free(it);

  // An item that never saw a header line gives the same return value as one that was processed.
  it = item_alloc(nullptr);
  EXPECT_EQ(1, item_process_headers(it));  // no list: nothing to do
  item_free(it);
}

// The HDR_ constants are indexes into header_slot, so a row added or moved without its constant
// shows up here as a wrong name or count. The lookup ignores case and returns that index, or -1
// for a name not in the table.
TEST(ItemHeaders, TheOneTableOfKnownHeaders) {
  EXPECT_EQ(HEADER_SLOTS, 21);
  EXPECT_STREQ("Message-ID", header_slot[HDR_MESSAGE_ID].name);
  EXPECT_STREQ("Return-Path", header_slot[HDR_RETURN_PATH].name);
  EXPECT_EQ(1, header_slot[HDR_FROM].required);
  EXPECT_EQ(1, header_slot[HDR_NEWSGROUPS].required);
  EXPECT_EQ(0, header_slot[HDR_SUBJECT].required);
  EXPECT_EQ(HDR_XREF, header_slot_find("XREF"));
  EXPECT_EQ(-1, header_slot_find("X-Unknown"));
}

// As the rows show, a name needs at least one dot, no empty part between dots, and only letters,
// digits, '-', '_' and '+' besides. Blanks, commas, colons and bytes above ASCII are refused.
TEST(ItemRules, GroupNameRule) {
  struct {
    const char *name;
    int ok;
  } cases[] = {
      {"comp.lang.c", 1}, {"alt.a-b_c+d", 1}, {"a.B9", 1}, {"nodot", 0}, {"", 0},
      {"comp.la ng", 0},  {"comp.x,y", 0},    {"comp.x:1", 0}, {"comp.\xe9t\xe9", 0},
      // Every part between the dots has a name.
      {".", 0}, {"..", 0}, {"..x", 0}, {"a..b", 0}, {"alt.", 0}, {".alt", 0}, {"a.b.", 0}, {"x.y.z", 1},
  };
  for (const auto &c : cases) EXPECT_EQ(c.ok, group_name_valid(c.name)) << c.name;
  // Two characters plus 78 make exactly 80, the longest name accepted; the extra "c" makes 81 and
  // is refused.
  std::string eighty = "a." + std::string(78, 'b');
  EXPECT_EQ(1, group_name_valid(eighty.c_str()));
  EXPECT_EQ(0, group_name_valid((eighty + "c").c_str()));
}

// Puts a value straight into its slot, so the check under test runs without the splitter or
// item_process_headers before it.
void set_header(item *it, int slot, const char *value) { item_slot_set(it, slot, value); }

// The checks against a real group table and history in a temporary home.
class ItemCheck : public zn_store_test::StoreTest {
 protected:
  // The order matters: the base class sets up first, then the two directories are made, and only
  // then does start() bring up the group table and the history.
  void SetUp() override {
    StoreTest::SetUp();
    mkdir((dir_.path() + "/work").c_str(), 0700);
    mkdir((dir_.path() + "/hist").c_str(), 0700);
    start();
  }
  // The history and the group files are let go before the base class takes its own set-up down.
  void TearDown() override {
    hist_free();
    group_close_files();
    StoreTest::TearDown();
  }
  // ASSERT needs a function that returns void. A fatal failure here during SetUp makes gtest skip
  // the test body.
  void start() {
    ASSERT_EQ(1, group_reinit());
    ASSERT_EQ(1, hist_init(50000000, 1000));
  }
  // Returns the id of the new group. EXPECT is used because ASSERT cannot stand in a function that
  // returns a value, so the caller goes on even after a failure.
  int make(const char *name) {
    int gid = -1;
    EXPECT_EQ(1, group_new(name, 0, &gid, "")) << name;
    return gid;
  }
};

// The groups are compared only when the article is accepted, and the error only when it is
// refused, so an accepted row leaves the error empty.
struct GroupsCase {
  const char *label;
  const char *settings;
  const char *newsgroups;
  int is_post;
  int ok;
  std::vector<const char *> groups;  // the resolved names in order
  const char *error;                 // part of the refusal text
  const char *created;               // a group that must exist afterwards, or nullptr
};

// All rows share one group table, so a group made by an earlier row is still there for the later
// ones. The names expected to be unknown must therefore not be made by a row above.
TEST_F(ItemCheck, NewsgroupsResolution) {
  GroupsCase cases[] = {
      {"known", "", "a.one,a.two", 0, 1, {"a.one", "a.two"}, "", nullptr},
      {"duplicates once", "", "a.one, a.one\ta.two", 0, 1, {"a.one", "a.two"}, "", nullptr},
      {"unknown beside known", "", "a.one,x.unknown", 0, 1, {"a.one"}, "", nullptr},
      {"all unknown", "", "x.unknown", 0, 0, {}, "Nothing found in Newsgroups: (x.unknown)", nullptr},
      {"blocked beside known", "\tg_groups_block \"bad.*\"\n", "a.one,bad.x", 0, 0, {},
       "Cross post to blocked group", nullptr},
      {"auto creates the one unknown", "\tg_group_auto true\n", "new.group", 0, 1, {"new.group"}, "",
       "new.group"},
      {"auto skips two unknown", "\tg_group_auto true\n", "new.g1,new.g2", 0, 0, {}, "Nothing found", nullptr},
      {"auto skips an invalid name", "\tg_group_auto true\n", "nodot", 0, 0, {}, "Nothing found", nullptr},
      {"auto never creates a blocked name", "\tg_group_auto true\n\tg_groups_block \"bad.*\"\n", "bad.x", 0, 0,
       {}, "Cross post to blocked group", nullptr},
      {"auto is not for local posts", "\tg_group_auto true\n", "new.post", 1, 0, {}, "Nothing found", nullptr},
      {"limit 3 takes 3", "\tg_crosspost_max 3\n", "a.one,a.two,a.three", 0, 1, {"a.one", "a.two", "a.three"},
       "", nullptr},
      {"limit 3 refuses 4", "\tg_crosspost_max 3\n", "a.one,a.two,a.three,a.four", 0, 0, {},
       "Too many news groups", nullptr},
      {"cancel control", "", "a.one", 0, 1, {"control.cancel"}, "", nullptr},
  };
  for (const GroupsCase &c : cases) {
    SCOPED_TRACE(c.label);
    configure(c.settings);
    // Only the first round makes these. With control.cancel already present, the cancel row tests
    // the choice of group and not its creation.
    for (const char *g : {"a.one", "a.two", "a.three", "a.four", "control.cancel"})
      if (group_find(g) < 0) make(g);
    item *it = item_alloc(nullptr);
    it->is_post = c.is_post;
    set_header(it, HDR_NEWSGROUPS, c.newsgroups);
    // The Control header hangs on the label: renaming that row would turn it into an ordinary
    // article for a.one. The capital C also shows that the command is matched without regard to
    // case.
    if (strcmp(c.label, "cancel control") == 0) set_header(it, HDR_CONTROL, "Cancel <x@y>");
    EXPECT_EQ(c.ok, process_newsgroups(it));
    // The item's own flag must agree with the return value, as exactly 0 or 1.
    EXPECT_EQ(!c.ok, it->failed);
    if (c.ok) {
      // The count is asserted first, so the loop reads no gid beyond those resolved. The
      // comparison by index also fixes the order.
      ASSERT_EQ((int)c.groups.size(), it->groups.count);
      for (size_t i = 0; i < c.groups.size(); i++) EXPECT_EQ(group_find(c.groups[i]), it->groups.gid[i]);
    } else {
      EXPECT_NE(nullptr, strstr(it->error, c.error)) << it->error;
    }
    if (c.created) {
      EXPECT_GE(group_find(c.created), 0);
    }
    item_free(it);
  }
  // Looked up after all rows have run, so neither the local post nor the blocked name may have
  // left a group behind.
  EXPECT_EQ(-1, group_find("new.post"));
  EXPECT_EQ(-1, group_find("bad.x"));
  std::string text = log();
  EXPECT_NE(std::string::npos, text.find("g_group_auto: Adding group (new.group)"));
  EXPECT_NE(std::string::npos, text.find("g_group_auto: Skipping group as 2 unknown"));
  EXPECT_NE(std::string::npos, text.find("g_group_auto: Skipping as invalid group name (nodot)"));
}

// A subject starting with cmsg, in either case, counts as a cancel without any Control header. The
// group named in Newsgroups is replaced, not added to: the count stays 1 and a.one is gone.
TEST_F(ItemCheck, SubjectCmsgCancelGoesToTheCancelGroup) {
  int gid = make("control.cancel");
  make("a.one");
  item *it = item_alloc(nullptr);
  set_header(it, HDR_NEWSGROUPS, "a.one");
  set_header(it, HDR_SUBJECT, "CMSG cancel <x@y>");
  EXPECT_EQ(1, process_newsgroups(it));
  ASSERT_EQ(1, it->groups.count);
  EXPECT_EQ(gid, it->groups.gid[0]);
  item_free(it);
}

// Without its group a cancel could never be stored, so it could never act either: the first one
// makes the group, for a reader's post and a peer's article alike, unless the name is blocked.
TEST_F(ItemCheck, TheFirstCancelMakesTheMissingCancelGroup) {
  make("a.one");
  // The order of the rows carries the test. The blocked row must come first, while the group is
  // still missing; the second makes it, and the third must find it there.
  struct {
    const char *label;
    const char *settings;
    int is_post;
    bool stored;
  } cases[] = {
      {"blocked", "\tg_groups_block \"control.*\"\n", 1, false},
      {"a reader's cancel", "", 1, true},
      {"a peer's cancel once the group is there", "", 0, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    configure(c.settings);
    item *it = item_alloc(nullptr);
    it->is_post = c.is_post;
    set_header(it, HDR_NEWSGROUPS, "a.one");
    set_header(it, HDR_CONTROL, "cancel <x@y>");
    EXPECT_EQ(c.stored ? 1 : 0, process_newsgroups(it)) << it->error;
    EXPECT_EQ(c.stored ? 0 : 1, it->failed);
    if (c.stored) {
      ASSERT_EQ(1, it->groups.count);
      EXPECT_EQ(group_find("control.cancel"), it->groups.gid[0]);
      EXPECT_GE(it->groups.gid[0], 0);
    } else {
      EXPECT_EQ(-1, group_find("control.cancel"));
    }
    item_free(it);
  }
  std::string text = log();
  size_t first = text.find("cancel: Adding group (control.cancel) for cancel messages");
  EXPECT_NE(std::string::npos, first) << text;
  // Searching from first + 1 looks for a second creation. If the first search found nothing, npos
  // + 1 is 0 and this line passes, which is why the one above it is needed.
  EXPECT_EQ(std::string::npos, text.find("cancel: Adding group", first + 1)) << "made once";
}

TEST_F(ItemCheck, MessageIdChecks) {
  // One bracket, 244 letters and the five characters "@b.c>" make 250, the longest id that passes.
  std::string id250 = "<" + std::string(244, 'a') + "@b.c>";
  ASSERT_EQ(250u, id250.size());
  std::string id251 = "<" + std::string(245, 'a') + "@b.c>";
  // Where an id breaks several rules the row shows which one is reported: "<" lacks both a closing
  // bracket and an @, and the bracket comes first. "<@a@b>" passes because its last @ has "@a"
  // before it and "b" after it, while either @ in "<@@>" has an empty side.
  struct {
    std::string id;
    const char *error;  // "" passes
  } cases[] = {
      {"<ok@example.com>", ""},
      {id250, ""},
      {id251, "MessageID is too long"},
      {"no-bracket@x>", "Missing opening angle bracket"},
      {"<open@x", "Closing angle bracket missing"},
      {"<a>b@x>", "Closing angle bracket at 3th char of MID"},
      {"<a b@x>", "Invalid character in MessageID"},
      {"<a@x\r\n b>", "Invalid character in MessageID"},
      {"<a\tb@x>", "Invalid character in MessageID"},
      {"<a\x7f@x>", "Invalid character in MessageID"},
      {"<caf\xc3\xa9@x>", "Invalid character in MessageID"},
      {"<a<b@x>", "Invalid character in MessageID"},
      {"<", "Closing angle bracket missing"},
      // An @ between two parts that are not empty.
      {"<>", "MessageID needs an @ between two parts"},
      {"<a>", "MessageID needs an @ between two parts"},
      {"<@>", "MessageID needs an @ between two parts"},
      {"<@b>", "MessageID needs an @ between two parts"},
      {"<a@>", "MessageID needs an @ between two parts"},
      {"<@@>", "MessageID needs an @ between two parts"},
      {"<a@b>", ""},
      {"<@a@b>", ""},
  };
  for (const auto &c : cases) {
    item *it = item_alloc(nullptr);
    set_header(it, HDR_MESSAGE_ID, c.id.c_str());
    EXPECT_EQ(c.error[0] ? 0 : 1, item_check_id_age_filter(it)) << c.id;
    // The whole text is compared, so an id that passes must also leave the error empty.
    EXPECT_STREQ(c.error, it->error) << c.id;
    item_free(it);
  }
  item *it = item_alloc(nullptr);
  EXPECT_EQ(0, item_check_id_age_filter(it));
  EXPECT_STREQ("No Message-ID in message", it->error);
  item_free(it);
}

// The check looks up and reserves in one step: the id is in the history as soon as the first call
// returns, though no article was stored. The first item is kept until the end, so the others are
// judged while the holder of the id still exists.
TEST_F(ItemCheck, DuplicateCheckReservesTheId) {
  item *a = item_alloc(nullptr);
  set_header(a, HDR_MESSAGE_ID, "<dup@x>");
  EXPECT_EQ(1, item_check_duplicate(a));
  EXPECT_EQ(1, hist_have("<dup@x>"));
  item *b = item_alloc(nullptr);
  set_header(b, HDR_MESSAGE_ID, "<dup@x>");
  EXPECT_EQ(0, item_check_duplicate(b));
  EXPECT_EQ(1, b->duplicate);
  EXPECT_STREQ("Duplicate message", b->error);
  item_free(b);
  // Re-submissions by the part buffer and articles not stored here skip the check.
  for (int which = 0; which < 2; which++) {
    // The id is still reserved by the first item, so without its flag this one would be refused
    // just as the second was.
    item *c = item_alloc(nullptr);
    set_header(c, HDR_MESSAGE_ID, "<dup@x>");
    (which ? c->report_ok : c->from_part_buffer) = 1;
    EXPECT_EQ(1, item_check_duplicate(c));
    item_free(c);
  }
  // A body for a stored head does not reserve.
  item *d = item_alloc(nullptr);
  set_header(d, HDR_MESSAGE_ID, "<body@x>");
  // With body_only set the check passes but leaves no trace, as the lookup below shows.
  d->body_only = 1;
  EXPECT_EQ(1, item_check_duplicate(d));
  EXPECT_EQ(0, hist_have("<body@x>"));
  item_free(d);
  item_free(a);
}

TEST_F(ItemCheck, DuplicatesRacingFromEightThreadsPassOnce) {
  for (int round = 0; round < 20; round++) {
    // A new id for each round, since the one before stays reserved and would make all eight
    // threads fail.
    std::string id = "<race" + std::to_string(round) + "@x>";
    std::atomic<int> ready{0};
    std::atomic<int> passed{0}, dups{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
      threads.emplace_back([&] {
        item *it = item_alloc(nullptr);
        set_header(it, HDR_MESSAGE_ID, id.c_str());
        ready++;
        // Spins until all eight threads have their item ready, so that the checks start as close
        // together as possible.
        while (ready.load() < 8) {
        }
        // A refusal for another reason raises neither counter, so the expected 1 and 7 also show
        // that all eight threads ended in one of the two ways.
        if (item_check_duplicate(it))
          passed++;
        else if (it->duplicate)
          dups++;
        item_free(it);
      });
    }
    // The threads hold references to the id and the counters of this round, so they must be joined
    // before those go out of scope.
    for (auto &th : threads) th.join();
    EXPECT_EQ(1, passed.load()) << id;
    EXPECT_EQ(7, dups.load()) << id;
  }
}

}  // namespace
