// Message-ids of one shape that share both history words, found with the real hash, and the
// shapes of ids that news software makes.
#pragma once
#include <stdint.h>
#include <stdio.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "news/store/hist.h"

namespace zn_hist_test {

using id_shape = std::function<std::string(int)>;

// At most want pairs of the ids shape(0), shape(1) ... shape(tries - 1), each two ids with
// equal words, the first of each pair the earlier; no id is in two pairs.
inline std::vector<std::pair<std::string, std::string>> colliding_pairs(const id_shape &shape, size_t want, int tries) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::map<std::pair<uint32_t, uint32_t>, std::string> seen;
  for (int i = 0; i < tries && pairs.size() < want; i++) {
    std::string id = shape(i);
    uint32_t w1 = 0, w2 = 0;
    hist_hash(id.c_str(), &w1, &w2);
    auto [it, fresh] = seen.emplace(std::make_pair(w1, w2), id);
    if (!fresh) {
      pairs.emplace_back(it->second, id);
      seen.erase(it);
    }
  }
  return pairs;
}

// At least want pairs (fewer only if the shape had none) of the common <time.pid.counter@host> shape.
inline std::vector<std::pair<std::string, std::string>> colliding_ids(size_t want, const std::string &host) {
  return colliding_pairs(
      [&host](int i) {
        return "<" + std::to_string(1765900000 + i / 100) + ".12345." + std::to_string(i % 100) + "@" + host + ">";
      },
      want, 10000);
}

struct named_shape {
  const char *name;
  id_shape shape;
};

// Ids of one sender with a counter at their end, as feeds, readers and posting tools make
// them: the history's words leave out the last characters of an id and sum only every other
// group of four, so such ids of the lengths below share both words by the thousand.
inline std::vector<named_shape> id_shapes() {
  auto n = [](int i) { return std::to_string(i); };
  auto hex = [](int i) {
    char b[16];
    snprintf(b, sizeof b, "%08x", (unsigned)i);
    return std::string(b);
  };
  return {
      {"feed counter", [=](int i) { return "<x@feed.test." + n(i) + ">"; }},
      {"feed counter, 2", [=](int i) { return "<xy@feed.test." + n(i) + ">"; }},
      {"feed counter, 3", [=](int i) { return "<xyz@feed.test." + n(i) + ">"; }},
      {"feed counter, 8", [=](int i) { return "<feedbot1@feed.test." + n(i) + ">"; }},
      {"time.pid@host.counter, 5", [=](int i) { return "<1765900000.12345@relay.example.org." + n(i) + ">"; }},
      {"time.pid@host.counter, 6", [=](int i) { return "<1765900000.12345@server.example.org." + n(i) + ">"; }},
      {"time.pid@host.counter, 7", [=](int i) { return "<1765900000.12345@newshub.example.org." + n(i) + ">"; }},
      {"time.pid@host.counter, 8", [=](int i) { return "<1765900000.12345@newsfeed.example.org." + n(i) + ">"; }},
      {"hex serial, 8", [=](int i) { return "<articles." + hex(i) + ">"; }},
      {"hex serial, 10", [=](int i) { return "<newsserver." + hex(i) + ">"; }},
      {"reader, 8", [=](int i) { return "<slrn1234.user@host.invalid." + n(i) + ">"; }},
      {"reader, 10", [=](int i) { return "<slrn123456.user@host.invalid." + n(i) + ">"; }},
      {"yEnc poster", [=](int i) { return "<part1of50.ABCDEFGH@powerpost.local." + n(i) + ">"; }},
      {"yEnc poster, 10", [=](int i) { return "<part1of50.ABCDEFGHIJ@powerpost.local." + n(i) + ">"; }},
  };
}

}  // namespace zn_hist_test
