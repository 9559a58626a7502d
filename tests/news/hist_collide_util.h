// Pairs of message-ids of the common <time.pid.counter@host> shape that share both history
// words, found with the real hash.
#pragma once
#include <stdint.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "news/store/hist.h"

namespace zn_hist_test {

// At least want pairs (fewer only if the shape had none), each two ids with equal words.
inline std::vector<std::pair<std::string, std::string>> colliding_ids(size_t want, const std::string &host) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::map<std::pair<uint32_t, uint32_t>, std::string> seen;
  for (long long t = 1765900000; t < 1765900100 && pairs.size() < want; t++) {
    for (int counter = 0; counter < 100 && pairs.size() < want; counter++) {
      std::string id = "<" + std::to_string(t) + ".12345." + std::to_string(counter) + "@" + host + ">";
      uint32_t w1 = 0, w2 = 0;
      hist_hash(id.c_str(), &w1, &w2);
      auto [it, fresh] = seen.emplace(std::make_pair(w1, w2), id);
      if (!fresh) {
        pairs.emplace_back(it->second, id);
        seen.erase(it);
      }
    }
  }
  return pairs;
}

}  // namespace zn_hist_test
