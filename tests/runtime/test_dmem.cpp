// Chunked buffers and growable strings.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "runtime/dmem.h"
#include "runtime/rstring.h"
#include "tests/support/zn_test.h"

namespace {

// Lists the used bytes, not the capacity, in chain order, so one comparison checks the number of
// chunks, their order and their fill. A buffer without chunks gives an empty list.
std::vector<int> chunk_sizes(dmem *dm) {
  std::vector<int> sizes;
  for (dmem_chunk *c = dm->first; c; c = c->next) sizes.push_back(c->used);
  return sizes;
}

// The generator's output for a given seed is fixed by the standard, so the text is the same on
// each run. Different seeds for the pieces of a test let swapped or repeated pieces show up.
std::string pattern(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, 0);
  for (auto &c : s) c = (char)('a' + gen() % 26);
  return s;
}

// Sends the buffer through dmem_write and reads the file back, so the result is the content in
// chain order. The returned count is checked against the file size on the way.
std::string written(dmem *dm, const zn_test::TempDir &dir) {
  std::string path = dir.file("out.bin");
  FILE *f = fopen(path.c_str(), "wb");
  int n = dmem_write(f, dm);
  // Closing flushes the stream; reading the file before this could miss buffered bytes.
  fclose(f);
  std::string data = zn_test::read_file(path);
  EXPECT_EQ(n, (int)data.size());
  return data;
}

}  // namespace

TEST(Dmem, AppendFillsChunksOf30000) {
  zn_test::TempDir dir;
  dmem *dm = nullptr;
  // A new buffer has no chunk yet; the first append or prepend makes it.
  ASSERT_EQ(dmem_new(&dm), 1);
  EXPECT_EQ(dm->first, nullptr);
  std::string data = pattern(70000, 1);
  EXPECT_EQ(dmem_append(dm, data.data(), (int)data.size()), 1);
  EXPECT_EQ(chunk_sizes(dm), (std::vector<int>{30000, 30000, 10000}));
  EXPECT_EQ(dm->total, 70000);
  // Each chunk is terminated after its used part.
  for (dmem_chunk *c = dm->first; c; c = c->next) EXPECT_EQ(c->data[c->used], 0);
  EXPECT_EQ(written(dm, dir), data);
  // Small appends keep filling the last chunk.
  for (int i = 0; i < 1000; i++) dmem_append(dm, "0123456789", 10);
  // 1000 appends of 10 bytes bring the last chunk from 10000 to 20000 without a new chunk.
  EXPECT_EQ(chunk_sizes(dm), (std::vector<int>{30000, 30000, 20000}));
  // One append may be split: 10000 bytes fill the third chunk and the other 5000 start a fourth.
  dmem_append(dm, data.data(), 15000);
  EXPECT_EQ(chunk_sizes(dm), (std::vector<int>{30000, 30000, 30000, 5000}));
  dmem_append(nullptr, "x", 1);  // nothing to do
  // Freeing also clears the caller's pointer, so the second free below gets null and still returns
  // 1.
  EXPECT_EQ(dmem_free(&dm), 1);
  EXPECT_EQ(dm, nullptr);
  EXPECT_EQ(dmem_free(&dm), 1);
}

TEST(Dmem, PrependedChunkTakesLaterAppendsOnlyWhileLast) {
  zn_test::TempDir dir;
  dmem *dm = nullptr;
  dmem_new(&dm);
  std::string head = pattern(100, 2), body = pattern(9000, 3);
  dmem_prepend(dm, head.data(), (int)head.size());
  // On an empty buffer the prepended chunk must become the last one too, as appends go to the last
  // chunk.
  ASSERT_EQ(dm->first, dm->last);
  // A prepend of 100 bytes still gets room for 8000, and an append may use the rest.
  EXPECT_EQ(dm->first->cap, 8000);
  dmem_append(dm, body.data(), (int)body.size());
  // The 9000 appended bytes put 7900 behind the 100 already there, and the remaining 1100 go to a
  // new chunk of the normal size.
  EXPECT_EQ(chunk_sizes(dm), (std::vector<int>{8000, 1100}));
  EXPECT_EQ(dm->last->cap, 30000);
  EXPECT_EQ(written(dm, dir), head + body);
  EXPECT_EQ(dm->total, 9100);

  // In front of existing chunks: a new first chunk; the last one keeps taking appends.
  std::string xref = "Xref: host group:1\r\n";
  dmem_prepend(dm, xref.data(), (int)xref.size());
  dmem_append(dm, "tail", 4);
  // The new first chunk is left as it is, because it is not the last; the 4 bytes of "tail" take
  // the last one from 1100 to 1104.
  EXPECT_EQ(chunk_sizes(dm), (std::vector<int>{(int)xref.size(), 8000, 1104}));
  EXPECT_EQ(written(dm, dir), xref + head + body + "tail");
  // A large prepend gets a chunk of its own size.
  std::string big = pattern(12000, 4);
  dmem_prepend(dm, big.data(), (int)big.size());
  EXPECT_EQ(dm->first->cap, 12000);
  dmem_free(&dm);
}

// Each row builds another chain before the clear. The same 40000 bytes are then appended, so
// leftovers in a kept chunk, or a kept chunk of unusual size, would change the content or the
// split.
TEST(Dmem, ClearedBufferHoldsOnlyWhatComesAfter) {
  zn_test::TempDir dir;
  struct {
    const char *name;
    int prepend, append;
  } cases[] = {
      {"empty", 0, 0},
      {"one chunk", 0, 100},
      {"three chunks", 0, 70000},
      {"a large prepend first", 50000, 10},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.name);
    dmem *dm = nullptr;
    dmem_new(&dm);
    // The temporary string lives until the end of the full statement, so its data stays valid
    // during the call. A size of 0 skips the call, which lets the "empty" row clear a buffer that
    // never had a chunk.
    if (k.prepend) dmem_prepend(dm, pattern((size_t)k.prepend, 1).data(), k.prepend);
    if (k.append) dmem_append(dm, pattern((size_t)k.append, 2).data(), k.append);
    dmem_clear(dm);
    EXPECT_EQ(0, dm->total);
    EXPECT_EQ("", written(dm, dir));
    EXPECT_LE(chunk_sizes(dm).size(), 1u) << "at most one chunk is kept";
    for (dmem_chunk *c = dm->first; c; c = c->next) EXPECT_LE(c->cap, DMEM_CHUNK) << "no large chunk is kept";
    std::string next = pattern(40000, 3);
    dmem_append(dm, next.data(), (int)next.size());
    EXPECT_EQ(next, written(dm, dir));
    EXPECT_EQ(40000, dm->total);
    // The first chunk has to take 30000 bytes, whether it was kept by the clear or newly made.
    EXPECT_EQ((std::vector<int>{30000, 10000}), chunk_sizes(dm));
    dmem_free(&dm);
  }
}

TEST(Dmem, PrintfAndFiles) {
  zn_test::TempDir dir;
  dmem *dm = nullptr;
  dmem_new(&dm);
  // Success is 0 here, while dmem_append and dmem_append_file return 1.
  EXPECT_EQ(dmem_printf(dm, "%s=%d;", "n", 5), 0);
  std::string long_text(1500, 'z');
  dmem_printf(dm, "%s", long_text.c_str());
  EXPECT_EQ(dm->total, 4 + 900);  // cut to its first 900 characters
  std::string file_data = pattern(5000, 5);
  ASSERT_TRUE(zn_test::write_file(dir.file("in.bin"), file_data));
  FILE *f = fopen(dir.file("in.bin").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(dmem_append_file(dm, f), 1);
  fclose(f);
  // The three pieces follow each other without gaps: 4 + 900 + 5000 bytes. The caller closes the
  // input file itself.
  EXPECT_EQ(written(dm, dir), "n=5;" + long_text.substr(0, 900) + file_data);
  dmem_free(&dm);
}

TEST(Rstring, SetCatReserveCopy) {
  rstring *rs = rstring_new();
  ASSERT_NE(rs, nullptr);
  EXPECT_EQ(rs->text, nullptr);
  char buf[16];
  // Copying from a string that has no text yet must still terminate the target.
  EXPECT_EQ(rstring_copy(rs, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(rstring_set(rs, "hello"), 5);
  // The capacity counts the terminator: 5 characters need 6 bytes.
  EXPECT_EQ(rs->cap, 6);
  EXPECT_EQ(rstring_cat(rs, " world"), 11);
  EXPECT_STREQ(rs->text, "hello world");
  // The count limits the source to one character, and the result is the new total length.
  EXPECT_EQ(rstring_cat_n(rs, "!!!", 1), 12);
  EXPECT_STREQ(rs->text, "hello world!");
  // A shorter source is padded with NULs up to n.
  EXPECT_EQ(rstring_set_n(rs, "ab", 5), 5);
  // Six bytes are compared: the two letters, three NULs of padding and the terminator, so the
  // length of 5 includes the padding.
  EXPECT_EQ(memcmp(rs->text, "ab\0\0\0", 6), 0);
  rstring_reserve(rs, 100);
  // Reserving asks for characters, and one byte is added for the terminator. The smaller request
  // below must not shrink the buffer.
  EXPECT_EQ(rs->cap, 101);
  rstring_reserve(rs, 50);
  EXPECT_EQ(rs->cap, 101);
  rstring_set(rs, "copy me");
  // A target of 5 bytes takes 4 characters and the terminator, and the result counts the
  // characters copied.
  EXPECT_EQ(rstring_copy(rs, buf, 5), 4);
  EXPECT_STREQ(buf, "copy");
  // Starting with 'x' shows that the terminator is really written when there is room for nothing
  // else.
  char one[1] = {'x'};
  EXPECT_EQ(rstring_copy(rs, one, 1), 0);
  EXPECT_EQ(one[0], 0);
  rstring_free(&rs);
  EXPECT_EQ(rs, nullptr);
}

TEST(Rstring, PrintfCutsAt4095) {
  rstring *rs = rstring_new();
  EXPECT_EQ(rstring_printf(rs, "%d-%s", 42, "x"), 4);
  EXPECT_STREQ(rs->text, "42-x");
  // The result counts the added characters alone, unlike rstring_cat, which returns the whole
  // length.
  EXPECT_EQ(rstring_printf_cat(rs, "+%c", 'y'), 2);
  EXPECT_STREQ(rs->text, "42-x+y");
  std::string big(5000, 'q');
  // 5000 characters are cut to 4095, and the return value is the length kept, not the length
  // wanted.
  EXPECT_EQ(rstring_printf(rs, "%s", big.c_str()), 4095);
  EXPECT_EQ(rs->len, 4095);
  EXPECT_EQ(std::string(rs->text), big.substr(0, 4095));
  rstring_free(&rs);
}
