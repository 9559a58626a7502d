// Helpers of the usage-quota tests: records of "ulimit2.dat" made byte by byte, the report line
// of one name, and a fixture with a fresh working folder.
#pragma once
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "runtime/coding.h"
#include "runtime/emsg.h"
#include "runtime/lib_strlist.h"
#include "runtime/limit.h"
#include "runtime/mutex.h"
#include "runtime/tcplib.h"
#include "tests/support/zn_test.h"

namespace limit_test {

inline int quiet_log(const char *, ...) { return 0; }

inline void le32(std::string &out, uint32_t v) {
  unsigned char b[4];
  coding_put32(b, v);
  out.append((const char *)b, sizeof b);
}
inline void le_double(std::string &out, double d) {
  uint64_t u;
  memcpy(&u, &d, sizeof u);
  unsigned char b[8];
  coding_put64(b, u);
  out.append((const char *)b, sizeof b);
}

// One 104-byte record: name in 50 bytes (no terminator when it fills them), 6 zero bytes,
// today, month, connections, 4 zero bytes, reset day, version, 16 zero bytes.
inline std::string record(const std::string &name, double today, double month, int reset_day = 0,
                          int version = 3, int connections = 0) {
  std::string r = name.substr(0, 50);
  r.resize(56, '\0');
  le_double(r, today);
  le_double(r, month);
  le32(r, (uint32_t)connections);
  le32(r, 0);
  le32(r, (uint32_t)reset_day);
  le32(r, (uint32_t)version);
  r.resize(104, '\0');
  return r;
}

inline std::string &collected() {
  static std::string text;
  return text;
}
inline int collect(tcp_channel *, const char *text, int len) {
  collected().append(text, (size_t)len);
  return len;
}

// The report line of one name ("" when the table does not have it), without its line end.
inline std::string report_line(const std::string &name) {
  strlist *names = nullptr;
  STRLIST_ADD(&names, name.c_str(), 1);
  collected().clear();
  limit_report("report.txt", collect, nullptr, names);
  strlist_free(&names);
  std::string text = collected();
  size_t start = text.find("\r\n") + 2;
  size_t end = text.find("\r\n", start);
  std::string line = text.substr(start, end - start);
  return line.rfind("Total Users", 0) == 0 ? "" : line;
}

// The tab-separated fields of a report line: name, month k, today k, connections, reset day,
// references.
inline std::vector<std::string> fields(const std::string &line) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    size_t tab = line.find('\t', pos);
    std::string f = line.substr(pos, tab == std::string::npos ? std::string::npos : tab - pos);
    size_t a = f.find_first_not_of(' ');
    out.push_back(a == std::string::npos ? "" : f.substr(a));
    if (tab == std::string::npos) break;
    pos = tab + 1;
  }
  return out;
}

// The table lives for the process: every test uses names of its own.
inline std::string unique(const std::string &base) {
  static int n = 0;
  return base + "_" + std::to_string(++n);
}

class Fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    mutex_init();
    tcp_init(quiet_log);
    emsg_channels_close();
  }
  void TearDown() override {
    limit_close();
    limit_set_master("", "");
    emsg_channels_close();
  }
  std::string limit_log() {
    emsg_channels_close();
    return zn_test::read_file(dir_.file("limit.log"));
  }
  zn_test::TempDir dir_;
};

}  // namespace limit_test
