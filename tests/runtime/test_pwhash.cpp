// The stored password form and the plain comparison that both password checkers share.
#include <gtest/gtest.h>

#include "runtime/pwhash.h"

// Checks that the form made by pwhash_make is accepted only with the exact password, letter case
// included, that a malformed or plain stored text matches nothing, and that pwhash_same treats a
// null on one side as different.
TEST(Pwhash, StoredFormChecksOnlyItsOwnPassword) {
  char stored[PWHASH_SIZE];
  ASSERT_EQ(1, pwhash_make("Right-1", stored, sizeof stored));
  EXPECT_EQ(1, pwhash_is_strong(stored));
  EXPECT_EQ(1, pwhash_check("Right-1", stored));
  EXPECT_EQ(0, pwhash_check("right-1", stored));
  EXPECT_EQ(0, pwhash_check("Right-1", "$pbkdf2$x$y$z"));
  EXPECT_EQ(0, pwhash_check("Right-1", "Right-1"));
}

TEST(Pwhash, SameComparesWholeTexts) {
  struct {
    const char *a, *b;
    int same;
  } cases[] = {{"abc", "abc", 1}, {"", "", 1}, {"abc", "abd", 0}, {"abc", "ab", 0},
               {"ab", "abc", 0},  {"Abc", "abc", 0}, {nullptr, "x", 0}, {"x", nullptr, 0}};
  // A null is replaced by a word in the message, since a null char pointer must not be streamed.
  for (const auto &c : cases) EXPECT_EQ(c.same, pwhash_same(c.a, c.b)) << (c.a ? c.a : "null") << " " << (c.b ? c.b : "null");
}
