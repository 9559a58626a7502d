// Block pools and the pair table: carving, waste, rebuilds, formats and files.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "runtime/qpair.h"
#include "tests/support/zn_test.h"

namespace {

// Exercises two layers: a pool that carves memory out of growing blocks, and a table of name and
// value texts that lives in such a pool. Replaced texts stay in the pool and are counted as waste;
// when there is enough of it, a table that owns its pool is copied into a fresh one. That is why
// changing calls take the address of the table pointer, and why node pointers must not be kept
// across them. A null table reads as empty, and the first set creates it. This helper exposes the
// list order, newest first until a rebuild reverses it.
std::vector<std::string> names_in_order(qpair_table *t) {
  std::vector<std::string> names;
  for (qpair_node *n = qpair_first(t); n; n = n->next) names.push_back(n->name);
  return names;
}

}  // namespace

TEST(BlockPool, CarvesAndGrowsByDoubling) {
  block_pool *pool = pool_new(10, __FILE__, __LINE__);
  EXPECT_EQ(pool->block_size, 1000);  // at least 1000
  // The count starts at the size of the pool's own header, so the checks below are relative to it.
  int head = pool->used;
  EXPECT_EQ(head, (int)sizeof(block_pool));
  char *a = pool_alloc_text(pool, 10);
  char *b = pool_alloc_text(pool, 10);
  EXPECT_EQ(b, a + 10);  // unaligned carving is contiguous
  EXPECT_EQ(pool->used, head + 20);
  int total = pool->total;
  pool_alloc(pool, pool->room);  // not below the room: a new block of twice the size
  EXPECT_EQ(pool->block_size, 2000);
  EXPECT_GT(pool->total, total);
  // The 2000-byte block already holds the previous request, so 1990 more cannot fit and the size
  // doubles to 4000. The 50 bytes after it still fit there.
  pool_alloc(pool, 1990);
  pool_alloc(pool, 50);
  EXPECT_EQ(pool->block_size, 4000);
  // Doubling 4000 would give only 8000, so here the request sets the size.
  pool_alloc(pool, 100000);  // a block of at least the request
  EXPECT_EQ(pool->block_size, 100000);
  pool_free(pool, __FILE__, __LINE__);
}

TEST(BlockPool, AlignmentWasteAndReset) {
  block_pool *pool = pool_new(1000, __FILE__, __LINE__);
  // Three bytes leave the offset off an 8-byte boundary, which gives the aligned request below
  // something to correct.
  pool_alloc_text(pool, 3);
  void *p = pool_alloc_align(pool, 16, 8);
  EXPECT_EQ((uintptr_t)p % 8, 0u);
  void *q = pool_alloc_align(pool, 1, 1);
  EXPECT_EQ((char *)q, (char *)p + 16);
  void *r = pool_alloc_align(pool, 4, 0);  // 1 or less: no alignment
  EXPECT_EQ((char *)r, (char *)q + 1);

  EXPECT_EQ(pool_strdup(pool, nullptr), nullptr);
  char *e1 = pool_strdup(pool, "");
  char *e2 = pool_strdup(pool, "");
  EXPECT_EQ(e1, e2);  // the shared empty text
  EXPECT_STREQ(pool_strdup(pool, "copy"), "copy");

  EXPECT_EQ(pool_waste(pool), 0);
  pool_waste_add(pool, 10);
  pool_waste_str(pool, "abc");
  pool_waste_str(pool, nullptr);
  // 10 added directly, plus 4 for "abc" with its terminator, plus nothing for the null.
  EXPECT_EQ(pool_waste(pool), 14);
  EXPECT_EQ(pool_waste(nullptr), 0);

  int used = (int)sizeof(block_pool);
  // 50 requests of 500 bytes come to 25000, far more than the first block holds, so the reset has
  // later blocks to release.
  for (int i = 0; i < 50; i++) pool_alloc(pool, 500);
  EXPECT_NE(pool->first, pool->last);
  pool_reset(pool, __FILE__, __LINE__);
  // Only the first block survives a reset, so pointers into the pool from before it must not be
  // used any more.
  EXPECT_EQ(pool->first, pool->last);
  EXPECT_EQ(pool->used, used);
  EXPECT_EQ(pool->block_size, 1000);
  EXPECT_EQ(pool->waste, 0);
  char *again = pool_alloc_text(pool, 100);
  memset(again, 'x', 100);  // the first block is usable after the reset
  pool_free(pool, __FILE__, __LINE__);
}

TEST(QpairTable, SetGetReplaceDelete) {
  qpair_table *t = nullptr;
  EXPECT_EQ(qpair_get(t, "x"), std::string(""));
  EXPECT_EQ(qpair_first(t), nullptr);
  qpair_set(&t, "Host", "example.com", __FILE__, __LINE__);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->nbuckets, 100);
  EXPECT_STREQ(qpair_get(t, "Host"), "example.com");
  EXPECT_EQ(qpair_get(t, "host"), std::string(""));  // names are case-sensitive
  qpair_set(&t, "host", "lower", __FILE__, __LINE__);
  EXPECT_STREQ(qpair_get(t, "Host"), "example.com");
  EXPECT_STREQ(qpair_get(t, "host"), "lower");

  // Setting the same value changes nothing and adds no waste.
  qpair_set(&t, "Host", "example.com", __FILE__, __LINE__);
  EXPECT_EQ(pool_waste(t->pool), 0);
  qpair_set(&t, "Host", "other.org", __FILE__, __LINE__);
  // The terminator counts as well: 11 characters and 1 make 12 bytes of waste.
  EXPECT_EQ(pool_waste(t->pool), (int)strlen("example.com") + 1);
  EXPECT_STREQ(qpair_get(t, "Host"), "other.org");

  // The empty value: qpair_get cannot tell it from an absent pair, qpair_get_value can.
  qpair_set(&t, "Empty", "", __FILE__, __LINE__);
  EXPECT_STREQ(qpair_get(t, "Empty"), "");
  ASSERT_NE(qpair_get_value(t, "Empty"), nullptr);
  EXPECT_EQ(qpair_get_value(t, "Absent"), nullptr);

  qpair_set_int(&t, "Count", -42, __FILE__, __LINE__);
  EXPECT_STREQ(qpair_get(t, "Count"), "-42");
  // Numbers are stored as text and converted on reading; an absent pair reads as 0, just like a
  // stored "0".
  EXPECT_EQ(qpair_get_int(t, "Count"), -42);
  EXPECT_EQ(qpair_get_int(t, "Absent"), 0);

  // qpair_del with a different value leaves the pair.
  qpair_del(&t, "host", "not it", __FILE__, __LINE__);
  EXPECT_STREQ(qpair_get(t, "host"), "lower");
  qpair_del(&t, "host", "lower", __FILE__, __LINE__);
  EXPECT_EQ(qpair_get_value(t, "host"), nullptr);
  // A null value deletes the pair. Both lookups are checked because the node has to leave its
  // bucket chain as well as the table-wide list.
  qpair_set(&t, "Count", nullptr, __FILE__, __LINE__);
  EXPECT_EQ(qpair_find(t, "Count"), nullptr);
  EXPECT_EQ(qpair_find_linear(t, "Count"), nullptr);
  qpair_set(&t, "Never", nullptr, __FILE__, __LINE__);  // deleting an absent pair adds nothing
  // "Host" keeps its original place although its value was replaced: a replacement does not move
  // the node to the front.
  EXPECT_EQ(names_in_order(t), (std::vector<std::string>{"Empty", "Host"}));
  qpair_free(&t, __FILE__, __LINE__);
  EXPECT_EQ(t, nullptr);
}

TEST(QpairTable, HashSpreadsNamesAndAppendKeepsDuplicates) {
  // Byte order matters: "ab" gives 25185 % 100 = 85, while "ba" gives 24930 % 100 = 30.
  EXPECT_NE(qpair_hash("ab", 100), qpair_hash("ba", 100));
  // Sum of the bytes shifted by 0, 8, 16, 24 by position: "ab" = 97 + 98 * 256.
  EXPECT_EQ(qpair_hash("ab", 1000000), (97u + 98u * 256u) % 1000000u);
  // The fifth byte starts again at shift 0, so 'e' (101) is added unshifted.
  EXPECT_EQ(qpair_hash("abcde", 0xFFFFFFF), (97u + (98u << 8) + (99u << 16) + (100u << 24) + 101u) % 0xFFFFFFFu);
  // Bytes above 0x7F count as negative values.
  EXPECT_EQ(qpair_hash("\xff", 1000), (uint32_t)-1 % 1000u);

  // With only 7 buckets, the 500 names below must share chains.
  qpair_table *t = qpair_new(7, __FILE__, __LINE__);
  qpair_append(&t, "X", "1", __FILE__, __LINE__);
  qpair_append(&t, "X", "2", __FILE__, __LINE__);
  // Appending a null value adds no pair, so the size stays at 2.
  qpair_append(&t, "X", nullptr, __FILE__, __LINE__);
  EXPECT_EQ(names_in_order(t).size(), 2u);
  EXPECT_STREQ(qpair_get(t, "X"), "2");  // the newest is found first
  EXPECT_STREQ(qpair_find_linear(t, "X")->value, "2");
  // Many names across few buckets still all resolve.
  for (int i = 0; i < 500; i++) {
    std::string n = "name" + std::to_string(i);
    qpair_set(&t, n.c_str(), std::to_string(i * 3).c_str(), __FILE__, __LINE__);
  }
  for (int i = 0; i < 500; i++) {
    std::string n = "name" + std::to_string(i);
    ASSERT_EQ(qpair_get_int(t, n.c_str()), i * 3) << n;
  }
  qpair_free(&t, __FILE__, __LINE__);
}

TEST(QpairTable, NodesAreAligned) {
  qpair_table *t = nullptr;
  // Odd-length names and values push the carve offset off any boundary.
  for (int i = 0; i < 200; i++) {
    // Name stems of 1 to 7 characters plus the number, with values of 0 to 4 characters, vary the
    // bytes carved between nodes.
    std::string n(1 + i % 7, 'n');
    n += std::to_string(i);
    qpair_set(&t, n.c_str(), std::string(i % 5, 'v').c_str(), __FILE__, __LINE__);
  }
  for (qpair_node *n = qpair_first(t); n; n = n->next) {
    ASSERT_EQ((uintptr_t)n % 8, 0u);
  }
  EXPECT_EQ((uintptr_t)t % 8, 0u);
  // The bucket array holds pointers, so it needs the same alignment as the nodes.
  EXPECT_EQ((uintptr_t)t->buckets % 8, 0u);
  qpair_free(&t, __FILE__, __LINE__);
}

TEST(QpairTable, ReplacementsRebuildAndReverseOrder) {
  qpair_table *t = nullptr;
  qpair_set(&t, "a", "1", __FILE__, __LINE__);
  qpair_set(&t, "b", "2", __FILE__, __LINE__);
  qpair_set(&t, "c", "3", __FILE__, __LINE__);
  qpair_table *first = t;
  EXPECT_EQ(names_in_order(t), (std::vector<std::string>{"c", "b", "a"}));
  int rebuilds = 0;
  std::string last;
  // The loop ends at the first rebuild; 2000 is only a bound in case none happens. A second
  // rebuild would turn the list order back and spoil the check below.
  for (int i = 0; i < 2000 && !rebuilds; i++) {
    last = "value number " + std::to_string(i);
    qpair_table *before = t;
    qpair_set(&t, "b", last.c_str(), __FILE__, __LINE__);
    // A changed table pointer is the sign of a rebuild.
    if (t != before) rebuilds++;
  }
  ASSERT_EQ(rebuilds, 1);
  EXPECT_NE(t, first);
  EXPECT_EQ(t->nbuckets, 100);
  // Only current values are copied, so the new pool starts without waste.
  EXPECT_EQ(pool_waste(t->pool), 0);
  // The copy added the pairs newest first, so the list order is reversed.
  EXPECT_EQ(names_in_order(t), (std::vector<std::string>{"a", "b", "c"}));
  // The value whose set triggered the rebuild must come through the copy too.
  EXPECT_STREQ(qpair_get(t, "b"), last.c_str());
  EXPECT_STREQ(qpair_get(t, "a"), "1");
  EXPECT_STREQ(qpair_get(t, "c"), "3");
  qpair_free(&t, __FILE__, __LINE__);
}

TEST(QpairTable, CompactionRulesAndTablesOnCallerPools) {
  qpair_table *t = qpair_new(13, __FILE__, __LINE__);
  qpair_set(&t, "k", "v", __FILE__, __LINE__);
  EXPECT_EQ(qpair_compact(&t), 0);  // no waste
  pool_waste_add(t->pool, 101);     // above 100, but not above 3/4 of the used bytes
  // The used bytes depend on structure sizes, so the check runs only where it applies: 135 * 3 / 4
  // is 101 in integer arithmetic, so from 135 used bytes on, a waste of 101 is not above the
  // limit.
  if (101 <= t->pool->used * 3 / 4) {
    EXPECT_EQ(qpair_compact(&t), 0);
  }
  // Adding the full used count puts the waste past both limits at once.
  pool_waste_add(t->pool, t->pool->used);
  qpair_table *old = t;
  EXPECT_EQ(qpair_compact(&t), 1);
  EXPECT_NE(t, old);
  EXPECT_EQ(t->nbuckets, 100);  // whatever the old count was
  EXPECT_STREQ(qpair_get(t, "k"), "v");
  qpair_free(&t, __FILE__, __LINE__);

  // A table on a caller's pool is never rebuilt, and freeing it leaves the pool alone.
  block_pool *pool = pool_new(1000, __FILE__, __LINE__);
  // Passing a pool makes the table a guest in it: own_pool stays null, and the caller must free
  // the pool after the table.
  qpair_table *shared = hash_new(10, 0, pool, __FILE__, __LINE__);
  EXPECT_EQ(shared->own_pool, nullptr);
  for (int i = 0; i < 300; i++) {
    qpair_set(&shared, "x", std::to_string(i).c_str(), __FILE__, __LINE__);
  }
  EXPECT_EQ(shared->pool, pool);
  // The 299 replaced values "0" to "298" leave 10 * 2 + 90 * 3 + 199 * 4 = 1086 bytes, well past
  // 100, and still no rebuild takes place.
  EXPECT_GT(pool_waste(pool), 100);
  qpair_free(&shared, __FILE__, __LINE__);
  EXPECT_EQ(shared, nullptr);
  // Writing to new memory from the pool shows that qpair_free did not release it.
  char *still = pool_alloc_text(pool, 10);
  memcpy(still, "usable", 7);
  pool_free(pool, __FILE__, __LINE__);
}

TEST(QpairTable, PrefixesEmptyValuesEqualityAndCopy) {
  qpair_table *t = nullptr;
  const char *pairs[][2] = {{"req_a", "1"}, {"tpl_b", "2"}, {"other", "3"}, {"req_empty", ""},
                            {"tpl_c", ""}};
  for (auto &p : pairs) qpair_set(&t, p[0], p[1], __FILE__, __LINE__);
  qpair_table *copy = qpair_copy(t, __FILE__, __LINE__);
  EXPECT_EQ(qpair_equal(t, copy), 1);
  EXPECT_EQ(names_in_order(copy).size(), 5u);

  qpair_keep_prefixes(&t, "req_", "tpl_");
  EXPECT_EQ(qpair_find(t, "other"), nullptr);
  EXPECT_EQ(names_in_order(t).size(), 4u);
  qpair_drop_empty(&t);
  EXPECT_EQ(names_in_order(t), (std::vector<std::string>{"tpl_b", "req_a"}));
  // A null prefix is ignored and does not match every name, so "req_a" goes.
  qpair_keep_prefixes(&t, "tpl_", nullptr);
  EXPECT_EQ(names_in_order(t), (std::vector<std::string>{"tpl_b"}));

  // An absent pair counts as the empty value.
  qpair_table *x = nullptr, *y = nullptr;
  qpair_set(&x, "a", "1", __FILE__, __LINE__);
  qpair_set(&x, "e", "", __FILE__, __LINE__);
  qpair_set(&y, "a", "1", __FILE__, __LINE__);
  // "e" exists only in x, but with an empty value, so the tables still count as equal.
  EXPECT_EQ(qpair_equal(x, y), 1);
  qpair_set(&y, "b", "2", __FILE__, __LINE__);
  EXPECT_EQ(qpair_equal(x, y), 0);
  // Checked both ways round, because the extra pair is in y only and a walk over x alone would
  // miss it.
  EXPECT_EQ(qpair_equal(y, x), 0);
  EXPECT_EQ(qpair_equal(nullptr, nullptr), 1);
  for (qpair_table **p : {&t, &copy, &x, &y}) qpair_free(p, __FILE__, __LINE__);
}

TEST(QpairTable, FormatAndParse) {
  char out[200];
  EXPECT_STREQ(qpair_format_one("n", "a\"b\\c", out, sizeof out), "n=\"a\\\"b\\\\c\" ");
  // name length + 2 x value length + 5 must stay below the size.
  EXPECT_STREQ(qpair_format_one("nm", "abc", out, 13), "");
  // 2 + 2 * 3 + 5 = 13, so a size of 13 is refused and 14 accepted, although the text has only 9
  // characters. The doubled length leaves room for a backslash before each character.
  EXPECT_STREQ(qpair_format_one("nm", "abc", out, 14), "nm=\"abc\" ");

  qpair_table *t = nullptr;
  qpair_set(&t, "first", "1", __FILE__, __LINE__);
  qpair_set(&t, "long", std::string(100, 'L').c_str(), __FILE__, __LINE__);
  qpair_set(&t, "empty", "", __FILE__, __LINE__);
  qpair_set(&t, "last", "2", __FILE__, __LINE__);
  // Pairs come out newest first, and the one with an empty value is left out.
  EXPECT_STREQ(qpair_format(t, out, sizeof out, 0),
               ("last=\"2\" long=\"" + std::string(100, 'L') + "\" first=\"1\" ").c_str());
  // A pair that does not fit is skipped; a shorter one after it may still fit.
  char small[30];
  // The long pair needs 108 characters by itself and is passed over, while "first" still fits
  // behind "last".
  EXPECT_STREQ(qpair_format(t, small, sizeof small, 0), "last=\"2\" first=\"1\" ");

  char work[100];
  char text[] = "a=1 b=\"two words\" c=\"q\\\"x\" d=";
  qpair_table *p = nullptr;
  // The final "d=" counts as a pair with an empty value, which makes four.
  EXPECT_EQ(qpair_parse(text, &p, work, sizeof work), 4);
  EXPECT_STREQ(qpair_get(p, "a"), "1");
  EXPECT_STREQ(qpair_get(p, "b"), "two words");
  EXPECT_STREQ(qpair_get(p, "c"), "q\"x");
  ASSERT_NE(qpair_get_value(p, "d"), nullptr);

  char quoted[] = "a=1 b \"rest";
  qpair_table *q = nullptr;
  EXPECT_EQ(qpair_parse_quoted(quoted, &q, work, sizeof work), 1);
  EXPECT_STREQ(qpair_get(q, "a"), "1 b ");  // an unquoted value runs to the next quote

  char stop[] = "a=1 noequals";
  qpair_table *r = nullptr;
  // Parsing stops at a name without an equals sign; the pair before it is kept.
  EXPECT_EQ(qpair_parse(stop, &r, work, sizeof work), 1);

  // Round trip: the format reads back through the parser.
  qpair_table *back = nullptr;
  char all[200];
  qpair_format(p, all, sizeof all, 0);
  EXPECT_EQ(qpair_parse(all, &back, work, sizeof work), 3);  // the empty "d" is not formatted
  // Equality holds without "d", since an absent pair counts as empty.
  EXPECT_EQ(qpair_equal(p, back), 1);
  // Values are cut to size - 9 characters.
  char cut[] = "v=abcdefghijkl";
  qpair_table *c = nullptr;
  qpair_parse(cut, &c, work, 13);
  // A work size of 13 leaves 13 - 9 = 4 characters of the value.
  EXPECT_STREQ(qpair_get(c, "v"), "abcd");
  for (qpair_table **x : {&t, &p, &q, &r, &back, &c}) qpair_free(x, __FILE__, __LINE__);
}

TEST(QpairTable, SaveAndLoadFiles) {
  zn_test::TempDir dir;
  ASSERT_TRUE(zn_test::write_file(dir.file("in.txt"),
                                  "  alpha   one two  \r\nbeta\n\ngamma\tthree\n"));
  qpair_table *t = nullptr;
  // The input covers leading and trailing blanks, a CR LF ending, a name without a value, an empty
  // line and a tab as separator.
  EXPECT_EQ(qpair_loadfile(&t, dir.file("in.txt").c_str()), 1);
  EXPECT_STREQ(qpair_get(t, "alpha"), "one two");
  ASSERT_NE(qpair_get_value(t, "beta"), nullptr);
  EXPECT_STREQ(qpair_get(t, "beta"), "");
  EXPECT_STREQ(qpair_get(t, "gamma"), "three");
  // A missing file returns 0, while the table keeps its pairs, as the save below shows.
  EXPECT_EQ(qpair_loadfile(&t, dir.file("missing.txt").c_str()), 0);

  EXPECT_EQ(qpair_savefile(t, dir.file("out.txt").c_str()), 1);
  // Written newest first; "beta" keeps the separating space although its value is empty.
  EXPECT_EQ(zn_test::read_file(dir.file("out.txt")), "gamma three\nbeta \nalpha one two\n");
  qpair_table *back = nullptr;
  qpair_loadfile(&back, dir.file("out.txt").c_str());
  // Loading the saved file reverses the list order again, which qpair_equal does not take into
  // account.
  EXPECT_EQ(qpair_equal(t, back), 1);
  EXPECT_EQ(qpair_savefile(t, dir.file("no/such/dir/x").c_str()), 0);
  qpair_free(&t, __FILE__, __LINE__);
  qpair_free(&back, __FILE__, __LINE__);
}

TEST(QpairTable, RandomOperationsMatchAMap) {
  // A fixed seed, so a failure can be repeated.
  std::mt19937 gen(77);
  std::map<std::string, std::string> model;
  qpair_table *t = nullptr;
  int rebuilds = 0;
  for (int i = 0; i < 20000; i++) {
    std::string name = "k";
    // Only 40 names for 20000 steps, so most sets replace a value and build up the waste that
    // triggers rebuilds.
    name += std::to_string(gen() % 40);
    qpair_table *before = t;
    switch (gen() % 4) {
      case 0:
      case 1: {
        // Lengths run from 0 to 29, so empty values, which must not be mistaken for deletions,
        // occur as well.
        std::string v(gen() % 30, (char)('a' + gen() % 26));
        qpair_set(&t, name.c_str(), v.c_str(), __FILE__, __LINE__);
        model[name] = v;
        break;
      }
      case 2:
        qpair_set(&t, name.c_str(), nullptr, __FILE__, __LINE__);
        model.erase(name);
        break;
      default:
        // With a null value, qpair_del removes the pair whatever its value is.
        qpair_del(&t, name.c_str(), nullptr, __FILE__, __LINE__);
        model.erase(name);
    }
    // The check on before leaves out the first set, which turns a null pointer into a table
    // without a rebuild.
    if (before && t != before) rebuilds++;
  }
  EXPECT_GT(rebuilds, 0);
  size_t count = 0;
  for (qpair_node *n = qpair_first(t); n; n = n->next) {
    count++;
    ASSERT_TRUE(model.count(n->name)) << n->name;
    EXPECT_EQ(model[n->name], n->value);
  }
  // Together with the lookup of each name above, equal counts rule out pairs that were lost or
  // listed twice.
  EXPECT_EQ(count, model.size());
  for (auto &kv : model) EXPECT_STREQ(qpair_get(t, kv.first.c_str()), kv.second.c_str());
  qpair_free(&t, __FILE__, __LINE__);
}
