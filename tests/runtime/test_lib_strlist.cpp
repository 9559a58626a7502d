// String list, string hash set and the platform answers beside them.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "runtime/lib_hash.h"
#include "runtime/lib_strlist.h"
#include "tests/support/zn_test.h"

namespace {

// Follows the next pointers and copies each text, so that a test can compare a whole list and its
// order in one check. A null list gives an empty vector.
std::vector<std::string> texts(const strlist *l) {
  std::vector<std::string> v;
  for (; l; l = l->next) v.push_back(l->text);
  return v;
}

using V = std::vector<std::string>;

std::string name_of(int i) {
  std::string s = "name";
  return s += std::to_string(i);
}

TEST(Strlist, AddAtHeadAndAtEnd) {
  strlist *l = nullptr;
  EXPECT_EQ(STRLIST_ADD(&l, "only", 1), 1);  // at-end on an empty list makes the head
  EXPECT_EQ(texts(l), V({"only"}));
  STRLIST_ADD(&l, "first", 0);
  STRLIST_ADD(&l, "last", 1);
  EXPECT_EQ(texts(l), V({"first", "only", "last"}));
  STRLIST_ADD(&l, "first", 0);  // repeats are allowed
  EXPECT_EQ(texts(l).size(), 4u);
  // The call takes the address of the head so that it can set it to null, which lets the tests
  // below reuse the same variable for a new list.
  EXPECT_EQ(strlist_free(&l), 1);
  EXPECT_EQ(l, nullptr);
}

TEST(Strlist, TextsAreCopies) {
  strlist *l = nullptr;
  char buf[8] = "abc";
  STRLIST_ADD(&l, buf, 0);
  // If the list had kept the caller's pointer, its text would now read "Xbc".
  buf[0] = 'X';
  EXPECT_STREQ(l->text, "abc");
  strlist_free(&l);
}

TEST(Strlist, UniqueAndMembership) {
  strlist *l = nullptr;
  strlist_add_unique(&l, "abc");
  // Adding a text that is already present also returns 1, so the result does not tell whether the
  // list grew.
  EXPECT_EQ(strlist_add_unique(&l, "abc"), 1);
  EXPECT_EQ(texts(l), V({"abc"}));
  strlist_add_unique(&l, "ABC");  // case-sensitive
  // A new unique text goes to the head, which puts "ABC" before the older "abc".
  EXPECT_EQ(texts(l), V({"ABC", "abc"}));
  strlist_free(&l);

  STRLIST_ADD(&l, "abc", 0);
  EXPECT_EQ(strlist_has(l, "abc"), 1);
  EXPECT_EQ(strlist_has(l, "Abc"), 0);
  EXPECT_EQ(strlist_has_nocase(l, "Abc"), 1);
  // The whole text has to match: "abc" is a prefix of "Abcd" and still does not count.
  EXPECT_EQ(strlist_has_nocase(l, "Abcd"), 0);
  EXPECT_EQ(strlist_has(nullptr, "abc"), 0);
  strlist_free(&l);
}

TEST(Strlist, AddListReversesOntoHead) {
  strlist *a = nullptr, *b = nullptr;
  STRLIST_ADD(&a, "old", 0);
  STRLIST_ADD(&b, "x", 1);
  STRLIST_ADD(&b, "y", 1);
  STRLIST_ADD(&b, "z", 1);
  // Texts of b are taken from its head and put at the head of a one by one: x, then y, then z,
  // which leaves z in front. b keeps its own nodes, so both lists have to be freed.
  EXPECT_EQ(strlist_add_list(&a, b, __FILE__, __LINE__), 1);
  EXPECT_EQ(texts(a), V({"z", "y", "x", "old"}));
  EXPECT_EQ(texts(b), V({"x", "y", "z"}));
  strlist_free(&a);
  strlist_free(&b);
}

TEST(Strlist, SortIgnoresCase) {
  strlist *l = nullptr;
  EXPECT_EQ(strlist_sort(&l), 0);
  EXPECT_EQ(l, nullptr);
  STRLIST_ADD(&l, "one", 0);
  EXPECT_EQ(strlist_sort(&l), 1);
  STRLIST_ADD(&l, "Cx", 0);
  strlist_free(&l);
  for (const char *t : {"Bx", "ax", "Cx"}) STRLIST_ADD(&l, t, 1);
  // The result is the number of texts in the list. In plain byte order the capitals would come
  // first, giving Bx, Cx, ax.
  EXPECT_EQ(strlist_sort(&l), 3);
  EXPECT_EQ(texts(l), V({"ax", "Bx", "Cx"}));
  strlist_free(&l);
}

TEST(Strlist, ReverseAndFree) {
  strlist *l = nullptr;
  for (const char *t : {"a", "b", "c"}) STRLIST_ADD(&l, t, 1);
  EXPECT_EQ(strlist_reverse(&l, __FILE__, __LINE__), 1);
  EXPECT_EQ(texts(l), V({"c", "b", "a"}));
  strlist_reverse(nullptr, __FILE__, __LINE__);  // accepted
  strlist *empty = nullptr;
  strlist_reverse(&empty, __FILE__, __LINE__);
  EXPECT_EQ(empty, nullptr);
  strlist_free(&l);
  EXPECT_EQ(strlist_free(&l), 1);  // empty list
  EXPECT_EQ(strlist_free(nullptr), 1);
}

// Returns nonzero to keep a text and 0 to have it removed. arg is read as a size_t, so the caller
// must pass the address of one and not of an int.
int keep_short(const char *text, void *arg) {
  return strlen(text) <= *static_cast<size_t *>(arg) ? 1 : 0;
}

TEST(Strlist, RemoveFirstFailing) {
  strlist *l = nullptr;
  for (const char *t : {"a", "long1", "b", "long2"}) STRLIST_ADD(&l, t, 1);
  size_t max = 1;
  // One call takes out one text at most. With max 1 the first call drops "long1", the second
  // "long2", and the third finds nothing to drop and returns 0.
  EXPECT_EQ(strlist_remove_first_failing(&l, &max, keep_short), 1);
  EXPECT_EQ(texts(l), V({"a", "b", "long2"}));
  EXPECT_EQ(strlist_remove_first_failing(&l, &max, keep_short), 1);
  EXPECT_EQ(strlist_remove_first_failing(&l, &max, keep_short), 0);
  EXPECT_EQ(texts(l), V({"a", "b"}));
  strlist_free(&l);
  l = nullptr;
  STRLIST_ADD(&l, "headlong", 0);
  // Here the removed node is the head itself, so the caller's pointer has to change to null.
  EXPECT_EQ(strlist_remove_first_failing(&l, &max, keep_short), 1);
  EXPECT_EQ(l, nullptr);
}

TEST(Strlist, SplitAddsTokensAtHead) {
  strlist *l = nullptr;
  // The last argument is a set of single separators, and runs of them give no empty tokens. The
  // tokens a, b and c each go to the head, so they end up reversed.
  EXPECT_EQ(strlist_split(&l, ",,a, b,,c", ", "), 3);
  EXPECT_EQ(texts(l), V({"c", "b", "a"}));
  EXPECT_EQ(strlist_split(&l, "", ","), 0);
  strlist_free(&l);
}

TEST(Strlist, SaveAndLoad) {
  zn_test::TempDir dir;
  strlist *l = nullptr;
  for (const char *t : {"one", "", "three"}) STRLIST_ADD(&l, t, 1);
  // The count includes the empty text, which becomes an empty line. The relative name is found
  // again under dir, so the test relies on TempDir making its folder the current one.
  EXPECT_EQ(strlist_save(l, "list.txt"), 3);
  EXPECT_EQ(zn_test::read_file(dir.file("list.txt")), "one\n\nthree\n");
  strlist_free(&l);

  ASSERT_TRUE(zn_test::write_file(dir.file("in.txt"), "alpha\r\nbeta\n\ngamma"));
  l = strlist_load("in.txt");
  // Loading drops CR and LF, keeps the empty line and accepts a last line without a line end. Each
  // line goes to the head, so saving and loading a list once reverses it.
  EXPECT_EQ(texts(l), V({"gamma", "", "beta", "alpha"}));
  strlist_free(&l);
  EXPECT_EQ(strlist_load("missing.txt"), nullptr);
  EXPECT_EQ(strlist_save(nullptr, (dir.path() + "/no/such/dir/x").c_str()), 0);
}

TEST(Strset, AddHasFree) {
  strset *s = nullptr;
  EXPECT_EQ(strset_new(&s), 1);
  ASSERT_NE(s, nullptr);
  for (int i = 0; i < 20000; i++) strset_add(s, name_of(i).c_str());
  for (int i = 0; i < 20000; i += 997) EXPECT_EQ(strset_has(s, name_of(i).c_str()), 1);
  EXPECT_EQ(strset_has(s, "name20000"), 0);
  EXPECT_EQ(strset_has(s, "NAME1"), 0);
  // Each text sits in its lib_hash_str bucket.
  int b = lib_hash_str("name5", STRSET_BUCKETS);
  // Looks into the bucket directly, so strset_add must use the same hash and the same bucket count
  // as this line.
  EXPECT_EQ(strlist_has(s->bucket[b], "name5"), 1);
  EXPECT_EQ(strset_free(&s), 1);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(strset_free(&s), 1);
}

TEST(LibPlatform, Answers) {
  EXPECT_EQ(lib_detach(), 1);
  EXPECT_EQ(lib_is_windows(), 0);
}

}  // namespace
