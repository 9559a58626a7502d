// The arena and its header list.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "runtime/keep.h"
#include "tests/support/zn_death.h"
#include "tests/support/zn_test.h"

namespace {

// Checks an arena that hands out pieces from a chain of chunks and keeps an ordered list of name
// and value pairs in the same memory. The tests read the chunk, first and last fields directly,
// and this function flattens the list so that order and content compare in one step. The byte
// total is shared by all arenas, so tests measure it against a value taken at their start. Freeing
// the arena releases all its pieces at once and clears the caller's pointer.
std::vector<std::string> pairs_of(const keep *k) {
  std::vector<std::string> out;
  for (const keep_pair *p = k->first; p; p = p->next) out.push_back(std::string(p->name) + "=" + p->value);
  return out;
}

TEST(Keep, ChunkSizesFollowTheRequest) {
  keep *k = nullptr;
  long long before = keep_total();
  ASSERT_EQ(keep_new(&k), 1);
  // A new arena owns no chunk; the first request brings one.
  EXPECT_EQ(k->chunk, nullptr);
  char *a = (char *)keep_alloc(10, k, __FILE__, __LINE__);
  ASSERT_NE(k->chunk, nullptr);
  EXPECT_EQ(k->chunk->capacity, 4000);
  EXPECT_EQ(k->chunk->used, 10);
  EXPECT_EQ(keep_total() - before, 4000);
  char *b = (char *)keep_alloc(5000, k, __FILE__, __LINE__);
  // A request too big for the usual 4000 gets a chunk of its own size plus 100, placed at the head
  // of the chain. Together they make 9100.
  EXPECT_EQ(k->chunk->capacity, 5100);
  EXPECT_EQ(k->chunk->next->capacity, 4000);
  EXPECT_EQ(keep_total() - before, 9100);
  char *c = (char *)keep_alloc(50, k, __FILE__, __LINE__);
  EXPECT_EQ(c, b + 5000);  // small pieces now come from the newest chunk
  EXPECT_EQ(k->chunk->used, 5050);
  memset(a, 1, 10);
  memset(b, 2, 5000);
  memset(c, 3, 50);
  keep_free(&k);
  EXPECT_EQ(k, nullptr);
  EXPECT_EQ(keep_total(), before);
  EXPECT_EQ(keep_free(&k), 1);  // a NULL arena is left alone
}

TEST(Keep, AlignedPiecesAndPairsSit8ByteAligned) {
  keep *k = nullptr;
  keep_new(&k);
  // Sizes 1, 4, 7, 10 and so on up to 37 leave every remainder modulo 8, so the aligned request
  // has to skip gaps of every width from 0 to 7.
  for (int odd = 1; odd < 40; odd += 3) {
    keep_alloc(odd, k, __FILE__, __LINE__);
    uint64_t *w = (uint64_t *)keep_alloc_aligned((int)sizeof(uint64_t) * 4, k, __FILE__, __LINE__);
    ASSERT_EQ((uintptr_t)w % 8, 0u);
    for (int i = 0; i < 4; i++) w[i] = 0x0123456789abcdefULL + (uint64_t)i;  // UBSan checks the alignment
    double *d = (double *)keep_calloc(k, 3, (int)sizeof(double));
    ASSERT_EQ((uintptr_t)d % 8, 0u);
    // Cleared memory reads as 0.0 in all three doubles.
    EXPECT_EQ(d[0] + d[1] + d[2], 0.0);
    d[2] = 1.5;
  }
  for (int i = 0; i < 200; i++) {
    std::string name(1 + i % 7, 'n');
    ASSERT_EQ(keep_pair_append(&k, name.c_str(), "v"), 1);
    // The pair record holds pointers, so it needs alignment even after names of one to seven
    // characters and the loose string below.
    ASSERT_EQ((uintptr_t)k->last % 8, 0u);
    keep_strdup(k, "odd", __FILE__, __LINE__);
  }
  keep_free(&k);
}

TEST(Keep, AlignedRequestThatDoesNotFitStartsANewChunk) {
  keep *k = nullptr;
  keep_new(&k);
  keep_alloc(10, k, __FILE__, __LINE__);
  // 10 + 3985 = 3995 bytes used leaves 5 of 4000, too few for an aligned piece of 8.
  keep_alloc(3985, k, __FILE__, __LINE__);
  keep_chunk *first = k->chunk;
  ASSERT_EQ(first->capacity - first->used, 5);
  void *p = keep_alloc_aligned(8, k, __FILE__, __LINE__);
  EXPECT_NE(k->chunk, first);
  EXPECT_EQ((uintptr_t)p % 8, 0u);
  keep_free(&k);
}

TEST(Keep, ContinuationJoinsTheLastValue) {
  keep *k = nullptr;
  // An empty name means a continuation line, and here there is no pair to continue.
  EXPECT_EQ(keep_pair_append(&k, "", "orphan"), 0);  // creates the arena, adds nothing
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->first, nullptr);
  ASSERT_EQ(keep_pair_append(&k, "Subject", "A"), 1);
  ASSERT_EQ(keep_pair_append(&k, "", "B"), 1);
  // A null name continues the last value just as an empty one does.
  ASSERT_EQ(keep_pair_append(&k, nullptr, "C"), 1);
  EXPECT_STREQ(keep_pair_get(k, "Subject"), "A\r\n B\r\n C");
  keep_free(&k);
}

// A header folded over thousands of lines (anyone who posts can send one) must cost the arena in
// proportion to its length, not a fresh copy of the whole value per line.
TEST(Keep, HeaderFoldedOverManyLinesCostsItsOwnSize) {
  keep *k = nullptr;
  long long before = keep_total();
  ASSERT_EQ(keep_pair_append(&k, "X-Long", "a"), 1);
  std::string want = "a";
  // The pieces alternate between two characters and one, and each join adds three more for the
  // line break and space. The finished value is 1 + 1500 * 5 + 1500 * 4 = 13501 characters.
  for (int i = 0; i < 3000; i++) {
    std::string piece = i % 2 ? "b" : "cd";
    ASSERT_EQ(keep_pair_append(&k, "", piece.c_str()), 1);
    want += "\r\n " + piece;
  }
  EXPECT_EQ(std::string(keep_pair_get(k, "X-Long")), want);
  // The bound is 8 * 13501 + 8000 = 116008 bytes. A new copy per line would take about 3000 times
  // the average length of 6750, some 20 million.
  EXPECT_LT(keep_total() - before, 8 * (long long)want.size() + 8000) << "bytes the arena took";
  keep_free(&k);
}

// Joins in place must leave every other piece of the arena alone: pairs around the folded one,
// pieces taken between two of its lines, and a value that is the caller's own text.
TEST(Keep, JoinsKeepTheirNeighboursWhole) {
  keep *k = nullptr;
  keep_pair_append(&k, "A", "1");
  keep_pair_append(&k, "", "2");
  // This piece lies after the value of A, so the next join cannot simply write on past the end of
  // that value.
  char *between = KEEP_STRDUP(k, "between");
  keep_pair_append(&k, "", "3");
  keep_pair_append(&k, "B", "x");
  for (int i = 0; i < 500; i++) keep_pair_append(&k, "", "yy");
  char shared[] = "caller";
  keep_pair_prepend_ref(&k, "Ref", shared);
  keep_pair_append(&k, "C", "z");
  // Removing the last pair makes B the last again, so the continuation that follows must join B.
  keep_pair_delete(k, "C", nullptr);
  keep_pair_append(&k, "", "after delete");
  std::string b = "x";
  for (int i = 0; i < 500; i++) b += "\r\n yy";
  EXPECT_EQ(pairs_of(k), (std::vector<std::string>{"Ref=caller", "A=1\r\n 2\r\n 3", "B=" + b + "\r\n after delete"}));
  EXPECT_STREQ(between, "between");
  EXPECT_STREQ(shared, "caller");
  keep_free(&k);
  keep *only_ref = nullptr;
  // The value is the caller's array, which has no room to grow, so the join must build the longer
  // text in the arena and leave the array as it was.
  keep_pair_prepend_ref(&only_ref, "Ref", shared);
  keep_pair_append(&only_ref, "", "more");
  EXPECT_STREQ(keep_pair_get(only_ref, "Ref"), "caller\r\n more");
  EXPECT_STREQ(shared, "caller");
  keep_free(&only_ref);
}

TEST(Keep, DeleteIgnoresCaseAndRelinksTheLastPair) {
  keep *k = nullptr;
  keep_pair_append(&k, "Subject", "one");
  keep_pair_append(&k, "From", "me");
  keep_pair_append(&k, "SUBJECT", "two");
  keep_pair_append(&k, "Path", "x");
  keep_pair_append(&k, "subject", "ONE");
  // Both name and value are compared without case, so the first and the fifth pair go while "two"
  // stays.
  EXPECT_EQ(keep_pair_delete(k, "subject", "one"), 0);
  EXPECT_EQ(pairs_of(k), (std::vector<std::string>{"From=me", "SUBJECT=two", "Path=x"}));
  // The deleted pair was the tail. A stale last pointer would make the next append attach to a
  // pair no longer in the list.
  EXPECT_STREQ(k->last->name, "Path");
  // A null value deletes the pair whatever its value is.
  keep_pair_delete(k, "PATH", nullptr);
  EXPECT_STREQ(k->last->name, "SUBJECT");
  keep_pair_append(&k, "Lines", "3");
  EXPECT_EQ(pairs_of(k), (std::vector<std::string>{"From=me", "SUBJECT=two", "Lines=3"}));
  keep_pair_delete(k, "Subject", nullptr);
  EXPECT_EQ(pairs_of(k), (std::vector<std::string>{"From=me", "Lines=3"}));
  EXPECT_EQ(keep_pair_delete(nullptr, "x", nullptr), 0);
  keep_free(&k);
}

TEST(Keep, GetIsCaseSensitiveAndPrependKeepsTheLast) {
  keep *k = nullptr;
  keep_pair_append(&k, "From", "a");
  keep_pair_prepend(&k, "Path", "p");
  char shared[] = "caller text";
  keep_pair_prepend_ref(&k, "Ref", shared);
  EXPECT_EQ(pairs_of(k), (std::vector<std::string>{"Ref=caller text", "Path=p", "From=a"}));
  EXPECT_STREQ(k->last->name, "From");
  // Comparing pointers, not text, shows that the pair refers to the caller's array itself, which
  // must therefore outlive the arena's use of it.
  EXPECT_EQ(keep_pair_get(k, "Ref"), shared);
  // Lookup by name is exact, unlike deletion.
  EXPECT_EQ(keep_pair_get(k, "from"), nullptr);
  EXPECT_STREQ(keep_pair_get(k, "From"), "a");
  keep *fresh = nullptr;
  keep_pair_prepend(&fresh, "Only", "1");
  // In an empty list a prepended pair is the tail as well, so both ends must be set.
  EXPECT_EQ(fresh->first, fresh->last);
  keep_free(&fresh);
  keep_free(&k);
}

TEST(Keep, FreeChunksEmptiesTheArena) {
  keep *k = nullptr;
  long long before = keep_total();
  keep_pair_append(&k, "A", "1");
  keep_alloc(9000, k, __FILE__, __LINE__);
  EXPECT_GT(keep_total(), before);
  // Only the chunks go; the arena record stays valid. The pairs lived in those chunks, so the list
  // has to be emptied with them.
  keep_free_chunks(k);
  EXPECT_EQ(keep_total(), before);
  EXPECT_EQ(k->chunk, nullptr);
  keep_pair_append(&k, "B", "2");  // the arena can be used again
  EXPECT_EQ(pairs_of(k), (std::vector<std::string>{"B=2"}));
  keep_free(&k);
}

// A reset arena is as a fresh one to its next user: no pairs, bytes that read zero, and no
// chunk but one of the usual size kept (a huge head does not stay with the record for good).
TEST(Keep, ResetKeepsOneUsualChunkCleared) {
  long long before = keep_total();
  // 0 keeps the arena to one usual chunk, while 9000 adds a large one at the head that the reset
  // must drop.
  for (int big : {0, 9000}) {
    keep *k = nullptr;
    keep_pair_append(&k, "A", "1");
    char *first = (char *)keep_alloc(200, k, __FILE__, __LINE__);
    memset(first, 'x', 200);
    if (big) memset(keep_alloc(big, k, __FILE__, __LINE__), 'y', (size_t)big);
    keep_reset(k);
    EXPECT_EQ(pairs_of(k), std::vector<std::string>{}) << big;
    ASSERT_NE(k->chunk, nullptr) << big;
    EXPECT_EQ(k->chunk->next, nullptr) << big;
    EXPECT_EQ(k->chunk->capacity, (int)KEEP_MIN_CHUNK) << big;
    EXPECT_EQ(keep_total(), before + KEEP_MIN_CHUNK) << big;
    // Asking for the whole chunk covers the bytes filled with x above, so a reset that only
    // rewound the counter would be noticed.
    char *again = (char *)keep_alloc(KEEP_MIN_CHUNK, k, __FILE__, __LINE__);
    EXPECT_EQ(std::string(again, KEEP_MIN_CHUNK), std::string(KEEP_MIN_CHUNK, '\0')) << big;
    keep_pair_append(&k, "B", "2");
    EXPECT_EQ(pairs_of(k), (std::vector<std::string>{"B=2"})) << big;
    keep_free(&k);
  }
  EXPECT_EQ(keep_total(), before);
  // Only a chunk bigger than the usual size: none is kept.
  keep *k = nullptr;
  keep_new(&k);
  keep_alloc(9000, k, __FILE__, __LINE__);
  keep_reset(k);
  EXPECT_EQ(k->chunk, nullptr);
  EXPECT_EQ(keep_total(), before);
  keep_free(&k);
}

TEST(Keep, ImpossibleSizesStopTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  zn_test::DeathDir dir;
  keep *k = nullptr;
  keep_new(&k);
  // 2^20 * 2^12 is 2^32, which does not fit in an int; cut to 32 bits it would be 0 and look like
  // a harmless request.
  EXPECT_DEATH(keep_calloc(k, 1 << 20, 1 << 12), "");
  EXPECT_DEATH(keep_calloc(k, -1, 8), "");
  EXPECT_DEATH(keep_alloc(-5, k, __FILE__, __LINE__), "");
  // The largest int leaves no room for alignment or chunk overhead without overflowing.
  EXPECT_DEATH(keep_alloc_aligned(0x7fffffff, k, __FILE__, __LINE__), "");
  keep_free(&k);
}

}  // namespace
