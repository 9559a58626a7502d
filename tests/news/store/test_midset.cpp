// Message-id sets keyed by the history hash.
#include <gtest/gtest.h>

#include <string>

#include "news/store/midset.h"

// Adds 5000 ids, looks them up again, then probes 5000 ids that were not added and expects no hit.
TEST(Midset, HoldsWhatWasAddedAsTheHistoryHashesIt) {
  midset *s = nullptr;
  ASSERT_EQ(1, midset_new(&s, 97));
  for (int i = 0; i < 5000; i++) midset_add(s, ("<id" + std::to_string(i) + "@set.test>").c_str());
  for (int i = 0; i < 5000; i++) EXPECT_EQ(1, midset_has(s, ("<id" + std::to_string(i) + "@set.test>").c_str())) << i;
  int false_hits = 0;
  for (int i = 5000; i < 10000; i++) false_hits += midset_has(s, ("<id" + std::to_string(i) + "@set.test>").c_str());
  EXPECT_EQ(0, false_hits);
  EXPECT_EQ(1, midset_has(s, "ID17@SET.TEST")) << "lower-cased, brackets dropped";
  midset_free(&s);
  EXPECT_EQ(nullptr, s);
}
