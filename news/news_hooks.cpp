// The plug-in table of calls into modules that register themselves at start-up.
#include "news/news_hooks.h"

#include <atomic>

namespace {

news_hooks g_tables[2];
std::atomic<int> g_current{0};

}  // namespace

// The table is swapped whole: a reader never sees half of an old and half of a new table.
// Plugging happens at start-up, before the threads that read it start.
int news_hooks_set(const news_hooks *hooks) {
  int next = 1 - g_current.load();
  g_tables[next] = hooks ? *hooks : news_hooks{};
  g_current.store(next);
  return 1;
}

const news_hooks *news_hooks_get(void) { return &g_tables[g_current.load()]; }
