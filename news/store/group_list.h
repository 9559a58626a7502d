// The groups of one article and its number in each: the item pipeline keeps it, the bucket
// writer, the history, the feed queue and the news-to-mail gateway take it.
#pragma once
#include <stdint.h>

enum { GROUP_LIST_MAX = 100 };

struct group_list {
  int32_t count;  // 0 to GROUP_LIST_MAX
  int32_t gid[GROUP_LIST_MAX];
  int32_t number[GROUP_LIST_MAX];
};
