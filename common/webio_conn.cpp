// The count of open web connections, per client address and in all.
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/webio.h"

namespace {

// Counts open connections in one locked table, by address and in total. Each web_conn_admit that
// returns 1 needs one web_conn_leave with the same address, or the place stays taken.
struct conn_table {
  std::mutex lock;
  std::unordered_map<std::string, int> by_address;  // only addresses with a connection open
  int total = 0;
  int most = WEB_CONN_MAX;
};

conn_table &table() {
  static conn_table *t = new conn_table;  // outlives the threads that still leave at exit
  return *t;
}

}  // namespace

int web_conn_admit(const char *addr) {
  if (!addr) return 0;
  conn_table &t = table();
  std::lock_guard<std::mutex> hold(t.lock);
  // Also holds after the cap is lowered below the current total: open connections stay, and new
  // ones are refused until enough have left.
  if (t.total >= t.most) return 0;
  auto found = t.by_address.find(addr);
  if (found != t.by_address.end() && found->second >= WEB_CONN_PER_ADDRESS) return 0;
  t.by_address[addr]++;
  t.total++;
  return 1;
}

int web_conn_leave(const char *addr) {
  if (!addr) return 0;
  conn_table &t = table();
  std::lock_guard<std::mutex> hold(t.lock);
  auto found = t.by_address.find(addr);
  if (found == t.by_address.end()) return 0;
  // Dropping the entry at zero keeps the map from growing with every address ever seen.
  if (--found->second <= 0) t.by_address.erase(found);
  t.total--;
  return 1;
}

int web_conn_open(const char *addr) {
  conn_table &t = table();
  std::lock_guard<std::mutex> hold(t.lock);
  if (!addr) return t.total;
  auto found = t.by_address.find(addr);
  return found == t.by_address.end() ? 0 : found->second;
}

int web_conn_set_total(int total) {
  conn_table &t = table();
  std::lock_guard<std::mutex> hold(t.lock);
  // Zero, a negative number or anything from WEB_CONN_MAX up sets the cap to WEB_CONN_MAX, so it
  // cannot be used to refuse everyone.
  t.most = total > 0 && total < WEB_CONN_MAX ? total : WEB_CONN_MAX;
  return 1;
}

int web_conn_total(void) {
  conn_table &t = table();
  std::lock_guard<std::mutex> hold(t.lock);
  return t.most;
}
