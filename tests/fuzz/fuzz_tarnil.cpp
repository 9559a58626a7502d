// The control protocol's command line on a filled store: each input line is split, its key
// checked and its command looked up and run as a local session's TARNIL line. A line whose key
// word is "KEY" gets the real key, but only for the commands that read (listings, lookups,
// reports): the others change or stop the server and are left to their own tests, and
// "stats_groups" takes seconds a line.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "news/control/tarnil.h"
#include "news/server/news_idle.h"
#include "runtime/lib_text.h"
#include "tests/fuzz/fuzz_util.h"

namespace {

const char k_key[] = "00112233445566778899aabbccddeeff";

const std::set<std::string> &readers() {
  static const std::set<std::string> s{
      "help",      "report",     "threads",    "hostname",     "dfopen_stats", "rule_check",  "rule_list",
      "showuse",   "showupto",   "showbuckets", "showhash",     "showhandles", "showbucket",
      "xhash_handles", "showidx", "listidx",   "hist_lookup",  "long_lookup",  "showgroups",  "showbiggroups",
      "showread",  "empty_count", "validgroups", "isxover",    "showgroup",    "showhead",    "showbody",
      "showarticle", "total_items"};
  return s;
}

// The line as it is run: "KEY" becomes the real key for a reading command, a wrong one else.
std::string keyed(const std::string &line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string w; in >> w;) words.push_back(w);
  if (words.size() < 2 || words[1] != "KEY") return line;
  std::string command = words.size() > 2 ? words[2] : "";
  for (char &c : command) c = (char)tolower((unsigned char)c);
  std::string out = line;
  size_t at = out.find("KEY");
  out.replace(at, 3, readers().count(command) ? k_key : "0000");
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  zn_fuzz::setup();
  if (zn_fuzz::store(5000)) {
    zn_test::write_file(zn_fuzz::home().file("tarnil.key"), std::string(k_key) + "\n");
    zn_item_test::feed(
        "Path: fuzz!x\r\nFrom: a@fuzz.test\r\nNewsgroups: fuzz.test\r\nSubject: s\r\n"
        "Date: Tue, 13 Dec 2005 10:20:30 +0000\r\nMessage-ID: <t@fuzz.test>\r\n\r\nbody\r\n");
  }
  // The report row reaches the server's housekeeping through the hooks the start-up fills.
  news_idle_plug();
  std::vector<std::string> lines;
  std::string text((const char *)data, size);
  for (size_t at = 0; at <= text.size() && lines.size() < 16;) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(keyed(text.substr(at, nl - at)));
    at = nl + 1;
  }
  zn_fuzz::serve_client("", [&lines](mlink *m) {
    lib_ncpy(m->who.peer_addr, "127.0.0.1", MLINK_SHORT - 1);
    lib_ncpy(m->who.peer_name, "127.0.0.1", MLINK_SHORT - 1);
    for (const std::string &l : lines) tarnil_command(m, "", l.c_str());
    mlink_free(&m);
  });
  return 0;
}
