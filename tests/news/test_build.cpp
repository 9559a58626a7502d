/*
 * Calls the main routine with no arguments and expects 0.
 */
#include <gtest/gtest.h>
#include "news/news.h"

TEST(Build, MainRoutineLinks) { EXPECT_EQ(news_main(0, nullptr), 0); }
