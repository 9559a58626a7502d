// Pair lists and pair files, including hostile names and values.
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "runtime/lib_pair.h"
#include "runtime/lib_text.h"
#include "tests/support/zn_death.h"
#include "tests/support/zn_test.h"

namespace {

using list_t = std::vector<std::string>;

// Flattens the list from head to tail into "name=value" strings, so one comparison checks names,
// values and order together. A null head gives an empty vector.
list_t items(const pair *p) {
  list_t out;
  for (; p; p = p->next) out.push_back(std::string(p->name) + "=" + p->value);
  return out;
}

// Owns a list head for the length of a test. The destructor also runs when an ASSERT returns
// early, so the nodes are still freed. Do not copy one: both copies would hold the same head and
// each would free it.
struct List {
  pair *p = nullptr;
  ~List() { pair_free(&p); }
};

std::vector<std::string> g_errors;
// Stores the formatted text, not the format, so tests can search the message as it would be
// logged. g_errors outlives each test, so clear it before counting.
int record_error(const char *fmt, ...) {
  char buf[2000];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  g_errors.push_back(buf);
  return 0;
}

std::vector<std::string> g_printed;
// The buffer is far larger than the 1000-character line limit tested below, so any cut seen there
// comes from the dump and not from this recorder.
int record_print(const char *fmt, ...) {
  char buf[4000];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  g_printed.push_back(buf);
  return n;
}

TEST(Pair, AddReplaceAndOrder) {
  List l;
  // The last two arguments are the replace flag and the add-at-end flag. With both 0, each pair
  // goes to the head, so b ends up before a.
  pair_add(&l.p, "a", "1", __FILE__, __LINE__, 0, 0);
  pair_add(&l.p, "b", "2", __FILE__, __LINE__, 0, 0);
  EXPECT_EQ(items(l.p), (list_t{"b=2", "a=1"}));
  // Replacing keeps the node's position: a stays behind b and only its value changes.
  pair_add(&l.p, "a", "3", __FILE__, __LINE__, 1, 0);
  EXPECT_EQ(items(l.p), (list_t{"b=2", "a=3"}));
  pair_add(&l.p, "c", "4", __FILE__, __LINE__, 1, 1);  // replace set, name absent: at the end
  EXPECT_EQ(items(l.p), (list_t{"b=2", "a=3", "c=4"}));
  pair_add(&l.p, "a", "5", __FILE__, __LINE__, 0, 0);  // no replace: a second a at the head
  EXPECT_EQ(items(l.p), (list_t{"a=5", "b=2", "a=3", "c=4"}));
  // Replacing with the pair's own value text changes nothing.
  pair *b = pair_find_node(l.p, "b");
  // The new value aliases the text already held by the node. Freeing the old value before copying
  // the new one would read freed memory; the pointer check below proves the text was neither freed
  // nor moved.
  char *own = b->value;
  pair_add(&l.p, "b", own, __FILE__, __LINE__, 1, 0);
  EXPECT_EQ(b->value, own);
  pair_push(&l.p, "b", "top");
  EXPECT_STREQ(pair_get(l.p, "b"), "top");
}

TEST(Pair, ReadersAndNumbers) {
  List l;
  pair_add_int(&l.p, "n", 42, __FILE__, __LINE__);
  pair_add_float(&l.p, "f", 2.5);
  pair_set_n(&l.p, "row", 3, "third");
  pair_add(&l.p, "Mixed", "case", __FILE__, __LINE__, 1, 0);
  EXPECT_EQ(pair_get_int(l.p, "n"), 42);
  EXPECT_STREQ(pair_get(l.p, "f"), "2.5");
  EXPECT_STREQ(pair_get_n(l.p, "row", 3), "third");
  EXPECT_STREQ(pair_get(l.p, "missing"), "");
  EXPECT_EQ(pair_find(l.p, "missing"), nullptr);
  EXPECT_EQ(pair_find(l.p, "mixed"), nullptr);
  EXPECT_STREQ(pair_find_nocase(l.p, "mixed"), "case");
  EXPECT_STREQ(pair_get_nocase(l.p, "MIXED"), "case");
  EXPECT_STREQ(pair_get_nocase(l.p, "none"), "");
  EXPECT_EQ(pair_del_n(&l.p, "row", 3), 1);
  EXPECT_STREQ(pair_get_n(l.p, "row", 3), "");
}

TEST(Pair, DeleteVariants) {
  List l;
  pair_add(&l.p, "k", "v1", __FILE__, __LINE__, 0, 0);
  pair_add(&l.p, "k", "v2", __FILE__, __LINE__, 0, 0);
  pair_add(&l.p, "K", "V3", __FILE__, __LINE__, 0, 0);
  // With a value given, name and value must both match: k=v1 at the tail goes, although k=v2 comes
  // earlier.
  EXPECT_EQ(pair_del(&l.p, "k", "v1"), 1);
  EXPECT_EQ(items(l.p), (list_t{"K=V3", "k=v2"}));
  EXPECT_EQ(pair_del(&l.p, "k", "zz"), 0);
  // Case is ignored in the value as well as the name, so "k", "v3" removes K=V3.
  EXPECT_EQ(pair_del_nocase(&l.p, "k", "v3"), 1);
  EXPECT_EQ(items(l.p), (list_t{"k=v2"}));
  // A null value matches whatever value the pair has. This was the last pair, so the head must
  // become null.
  EXPECT_EQ(pair_del(&l.p, "k", nullptr), 1);
  EXPECT_EQ(l.p, nullptr);
  EXPECT_EQ(pair_del(&l.p, "k", nullptr), 0);
}

TEST(Pair, UniquePruneCopyAndAppend) {
  List l, c;
  pair_add(&l.p, "a", "1", __FILE__, __LINE__, 0, 1);
  pair_add(&l.p, "b", "2", __FILE__, __LINE__, 0, 1);
  pair_add(&l.p, "a", "3", __FILE__, __LINE__, 0, 1);
  pair_add(&l.p, "e", "", __FILE__, __LINE__, 0, 1);
  EXPECT_EQ(items(l.p), (list_t{"a=1", "b=2", "a=3", "e="}));
  // The last value of a repeated name wins, and the order changes. The result equals adding each
  // pair again with replace set at the head: a=1, then b=2 a=1, then b=2 a=3, then e in front.
  pair_unique(&l.p);
  EXPECT_EQ(items(l.p), (list_t{"e=", "b=2", "a=3"}));
  // The result is 0 although a pair was removed, so it is not a count of removals.
  EXPECT_EQ(pair_prune_empty(&l.p), 0);
  EXPECT_EQ(items(l.p), (list_t{"b=2", "a=3"}));
  // Copying reverses the order here, as each name is new and lands at the head.
  c.p = pair_copy(l.p, __FILE__, __LINE__);
  EXPECT_EQ(items(c.p), (list_t{"a=3", "b=2"}));
  // Changes only the node passed in, here the head of c. The source list keeps "3", which shows
  // that the copy has its own text.
  pair_append_value(c.p, "+more");
  EXPECT_STREQ(pair_get(c.p, "a"), "3+more");
  EXPECT_STREQ(pair_get(l.p, "a"), "3");
  // Adding a list replaces names already present in place, so "3+more" returns to "3" and the
  // order stays.
  pair_add_list(&c.p, l.p, __FILE__, __LINE__);
  EXPECT_EQ(items(c.p), (list_t{"a=3", "b=2"}));
}

TEST(Pair, HeaderListsJoinContinuations) {
  List l;
  pair *last = nullptr;
  // No header has been added yet, so last is null and there is nothing to continue: the line is
  // rejected.
  EXPECT_EQ(pair_add_header(&l.p, &last, "", "orphan"), 0);
  EXPECT_EQ(pair_add_header(&l.p, &last, "Subject", "A"), 1);
  EXPECT_EQ(pair_add_header(&l.p, &last, "", "B"), 1);
  EXPECT_EQ(pair_add_header(&l.p, &last, "From", "x"), 1);
  EXPECT_EQ(items(l.p), (list_t{"Subject=A\r\n B", "From=x"}));
  // last follows the newest node, which is where the next continuation would be joined.
  EXPECT_EQ(last, l.p->next);
}

TEST(Pair, SortWithEachComparison) {
  List l;
  EXPECT_EQ(pair_sort(&l.p, pair_cmp_name), 0);
  pair_add(&l.p, "b", "1", __FILE__, __LINE__, 0, 1);
  // The result is the number of pairs in the list, not whether anything moved.
  EXPECT_EQ(pair_sort(&l.p, pair_cmp_name), 1);
  pair_add(&l.p, "C", "0", __FILE__, __LINE__, 0, 1);
  pair_add(&l.p, "a", "2", __FILE__, __LINE__, 0, 1);
  EXPECT_EQ(pair_sort(&l.p, pair_cmp_name), 3);
  // Plain comparison goes by character code, so "C" (67) sorts before "a" (97).
  EXPECT_EQ(items(l.p), (list_t{"C=0", "a=2", "b=1"}));
  pair_sort(&l.p, pair_cmp_name_nocase);
  EXPECT_EQ(items(l.p), (list_t{"a=2", "b=1", "C=0"}));
  pair_sort(&l.p, pair_cmp_value);
  EXPECT_EQ(items(l.p), (list_t{"C=0", "b=1", "a=2"}));
}

TEST(Pair, DumpAndDumpLine) {
  List l;
  pair_add(&l.p, "a", "1", __FILE__, __LINE__, 0, 1);
  pair_add(&l.p, "b", "2", __FILE__, __LINE__, 0, 1);
  g_printed.clear();
  pair_dump(l.p, record_print);
  EXPECT_EQ(g_printed, (std::vector<std::string>{"[a]=[1]", "[b]=[2]"}));
  g_printed.clear();
  pair_dump_line(l.p, "pre: ", record_print);
  EXPECT_EQ(g_printed, (std::vector<std::string>{"pre: [a]=[1] [b]=[2] \n"}));
  // Pairs that do not fit end the line with "..." within the 1000-character buffer.
  for (int i = 0; i < 30; i++) pair_add(&l.p, ("name" + std::to_string(i)).c_str(), std::string(60, 'v').c_str(),
                                         __FILE__, __LINE__, 0, 1);
  // The 30 added pairs need 71 or 72 characters each, 2150 in all, so the line must be cut.
  g_printed.clear();
  pair_dump_line(l.p, "pre: ", record_print);
  ASSERT_EQ(g_printed.size(), 1u);
  EXPECT_LE(g_printed[0].size(), 1001u);
  EXPECT_EQ(g_printed[0].substr(g_printed[0].size() - 4), "...\n");
}

TEST(Pair, LoadFileFormat) {
  zn_test::TempDir dir;
  // Covers a repeated name, leading and trailing blanks, a CR before the LF, a name alone, a blank
  // line and tabs as separators. Only the blanks inside a value survive.
  zn_test::write_file(dir.file("p.dat"), "a 1\nb 2\na 3\n  spaced   value with  inner   \r\nlonely\n\n\tt\tx\n");
  List l;
  ASSERT_EQ(pair_loadfile(&l.p, dir.file("p.dat").c_str(), __FILE__, __LINE__), 1);
  EXPECT_EQ(items(l.p), (list_t{"t=x", "=", "lonely=", "spaced=value with  inner", "b=2", "a=3"}));
  EXPECT_EQ(pair_loadfile(&l.p, dir.file("missing.dat").c_str(), __FILE__, __LINE__), 0);
  // Saving writes the distinct names in reverse file order.
  ASSERT_EQ(pair_savefile(l.p, dir.file("out.dat").c_str()), 1);
  EXPECT_EQ(zn_test::read_file(dir.file("out.dat")),
            "t x\n \nlonely \nspaced value with  inner\nb 2\na 3\n");
  List again;
  pair_loadfile(&again.p, dir.file("out.dat").c_str(), __FILE__, __LINE__);
  // Loading puts each new name at the head, so one save and load turns the order round.
  EXPECT_EQ(items(again.p), (list_t{"a=3", "b=2", "spaced=value with  inner", "lonely=", "=", "t=x"}));
}

TEST(Pair, SavingRefusesPairsThatWouldNotReadBack) {
  zn_test::TempDir dir;
  lib_set_log_fn(record_error);
  g_errors.clear();
  List l;
  pair_add(&l.p, "admin", "no", __FILE__, __LINE__, 0, 1);
  pair_add(&l.p, "user", "bob\nadmin yes", __FILE__, __LINE__, 0, 1);    // LF forges a line
  pair_add(&l.p, "note", "x\radmin yes", __FILE__, __LINE__, 0, 1);      // so does CR
  pair_add(&l.p, "admin yes", "", __FILE__, __LINE__, 0, 1);             // a blank in the name
  pair_add(&l.p, "tab\tname", "v", __FILE__, __LINE__, 0, 1);
  pair_add(&l.p, "", "admin yes", __FILE__, __LINE__, 0, 1);              // an empty name with a value
  pair_add(&l.p, "long", (std::string(995, 'x') + " admin yes").c_str(), __FILE__, __LINE__, 0, 1);
  pair_add(&l.p, "ok", "fine value", __FILE__, __LINE__, 0, 1);
  for (int safe = 0; safe < 2; safe++) {
    std::string path = dir.file(safe ? "safe.dat" : "plain.dat");
    g_errors.clear();
    // Refused pairs are skipped and logged, yet the save still returns 1. Both save functions must
    // behave alike.
    ASSERT_EQ(safe ? pair_savefile_safe(l.p, path.c_str()) : pair_savefile(l.p, path.c_str()), 1);
    EXPECT_EQ(zn_test::read_file(path), "admin no\nok fine value\n");
    // Eight pairs were added and two are written, which leaves six messages.
    EXPECT_EQ(g_errors.size(), 6u);
    for (const std::string &e : g_errors) {
      EXPECT_NE(e.find("refused"), std::string::npos) << e;
      EXPECT_EQ(e.find('\r'), std::string::npos);
      EXPECT_EQ(e.find('\n'), e.size() - 1) << "the log line carries no line end of the hostile name";
    }
    List back;
    pair_loadfile(&back.p, path.c_str(), __FILE__, __LINE__);
    // Loading lets a later duplicate replace an earlier one, so a forged "admin yes" line would
    // have changed this value.
    EXPECT_STREQ(pair_get(back.p, "admin"), "no");
  }
  lib_set_log_fn(nullptr);
}

TEST(Pair, OverLongLinesDoNotBecomeRecords) {
  zn_test::TempDir dir;
  // "sig " and 995 x's make 999 characters. A reader that took the line in 999-character pieces
  // would see "admin yes" as a line of its own and replace the first record. The surplus must be
  // dropped and reading must resume at "b 2".
  std::string line = "sig " + std::string(995, 'x') + "admin yes\n";
  zn_test::write_file(dir.file("long.dat"), "admin no\n" + line + "b 2\n");
  List l;
  pair_loadfile(&l.p, dir.file("long.dat").c_str(), __FILE__, __LINE__);
  EXPECT_STREQ(pair_get(l.p, "admin"), "no");
  EXPECT_EQ(std::string(pair_get(l.p, "sig")).size(), 995u);
  EXPECT_STREQ(pair_get(l.p, "b"), "2");
}

TEST(Pair, SafeSaveReplacesAndFailsCleanly) {
  zn_test::TempDir dir;
  std::string path = dir.file("users.dat");
  zn_test::write_file(path, "old 1\n");
  List l;
  pair_add(&l.p, "new", "2", __FILE__, __LINE__, 0, 1);
  ASSERT_EQ(pair_savefile_safe(l.p, path.c_str()), 1);
  EXPECT_EQ(zn_test::read_file(path), "new 2\n");
  EXPECT_FALSE(zn_test::file_exists(path + "_new_tmp"));
  // The folder does not exist, so neither function can create its file, and both report 0.
  EXPECT_EQ(pair_savefile_safe(l.p, dir.file("no/such/folder.dat").c_str()), 0);
  EXPECT_EQ(pair_savefile(l.p, dir.file("no/such/folder.dat").c_str()), 0);
}

TEST(Pair, WritersOfOneFileEachReplaceItWhole) {
  zn_test::TempDir dir;
  std::string path = dir.file("lbruser.dat");
  // Two versions of one file, long enough for a write to be caught halfway.
  std::string text[2];
  List version[2];
  for (int v = 0; v < 2; v++)
    for (int i = 0; i < 300; i++) {
      // Each version comes to 14290 bytes, and every line differs between the two, so a mixture
      // cannot equal either text.
      std::string name = "key" + std::to_string(i), value = std::string(40, v ? 'b' : 'a');
      pair_add(&version[v].p, name.c_str(), value.c_str(), __FILE__, __LINE__, 0, 1);
      text[v] += name + " " + value + "\n";
    }
  // The file must exist before the threads start, or the reader could look before the first save
  // and count a false tear.
  ASSERT_EQ(1, pair_savefile_safe(version[0].p, path.c_str()));
  std::atomic<bool> done{false};
  std::atomic<int> failed{0}, torn{0};
  std::vector<std::thread> writers;
  // v is captured by value because the loop variable changes while the threads run. Each writer
  // uses its own list, so the file is all they contend for.
  for (int v = 0; v < 2; v++)
    writers.emplace_back([&, v] {
      for (int i = 0; i < 200; i++)
        if (pair_savefile_safe(version[v].p, path.c_str()) != 1) failed++;
    });
  std::thread reader([&] {
    while (!done) {
      std::string got = zn_test::read_file(path);
      if (got != text[0] && got != text[1]) torn++;
    }
  });
  for (auto &t : writers) t.join();
  // Set only after the writers have finished, so the reader covers their whole run, and before
  // reader.join(), which would otherwise never return.
  done = true;
  reader.join();
  EXPECT_EQ(0, failed.load());
  EXPECT_EQ(0, torn.load());
  std::string last = zn_test::read_file(path);
  EXPECT_TRUE(last == text[0] || last == text[1]);
  int files = 0;
  // Counts every regular file in the folder, so a leftover is found whatever its name.
  for (auto &e : std::filesystem::directory_iterator(dir.path())) files += e.is_regular_file();
  EXPECT_EQ(1, files) << "no temporary file is left behind";
}

// Each call runs in a child process, so p stays null in this one and there is nothing to free.
TEST(Pair, NullNameOrValueStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  zn_test::DeathDir dir;
  pair *p = nullptr;
  EXPECT_DEATH(pair_add(&p, nullptr, "v", __FILE__, __LINE__, 1, 0), "");
  EXPECT_DEATH(pair_add(&p, "n", nullptr, __FILE__, __LINE__, 1, 0), "");
}

}  // namespace
