// After a kill -9: settling the message-ids that the history had reserved for articles still in
// flight. An id whose only records are unnumbered ones from the crashed run's last minute is
// looked for among the journaled index records of its first group: when one of them holds the
// article, the history gets its numbered record; otherwise the reservation goes, so the article
// can be offered again.
#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "common/emsg.h"
#include "news/db.h"
#include "news/hist.h"
#include "news/index_int.h"

namespace {

enum { k_window = 60, k_head_max = 256 * 1024 };

struct Inflight {
  uint32_t w1, w2;
  int gid, time;
  bool found;
};

void note(void *user, uint32_t w1, uint32_t w2, int gid, int time) {
  static_cast<std::vector<Inflight> *>(user)->push_back(Inflight{w1, w2, gid, time, false});
}

// The stored head of a record, "" when it cannot be read.
std::string read_head(const IdxRec &r) {
  if (r.head_len <= 0 || r.head_len > k_head_max) return "";
  char err[DB_TEXT_SIZE] = "";
  ReadHandle *h = db_read_open(r.head_bucket, r.head_offset, r.head_len, DB_PART_HEAD, err);
  if (!h) return "";
  std::string head;
  std::vector<char> buf((size_t)r.head_len + 1);
  int fault = 0;
  for (int n; (n = db_read_data(h, buf.data(), r.head_len, &fault, err)) > 0;) head.append(buf.data(), (size_t)n);
  db_read_release(h);
  return head;
}

// The value of the first header line called name (without its colon, any case); "" when absent.
std::string head_value(const std::string &head, const char *name) {
  size_t len = strlen(name);
  for (size_t at = 0; at < head.size();) {
    size_t end = head.find('\n', at);
    if (end == std::string::npos) end = head.size();
    if (end - at > len && head[at + len] == ':' && strncasecmp(head.data() + at, name, len) == 0) {
      size_t v = at + len + 1;
      while (v < end && head[v] == ' ') v++;
      size_t e = end;
      while (e > v && (head[e - 1] == '\r' || head[e - 1] == '\n')) e--;
      return head.substr(v, e - v);
    }
    at = end + 1;
  }
  return "";
}

}  // namespace

int idx_recover_inflight(const IdxRec *recs, int count) {
  std::vector<Inflight> ids;
  hist_unnumbered_recent(k_window, note, &ids);
  if (ids.empty()) return 0;
  int added = 0, removed = 0;
  for (int i = 0; i < count; i++) {
    const IdxRec &r = recs[i];
    // The first group of an article is the one its record carries no cross-post flag in.
    if (r.xpost) continue;
    bool wanted = false;
    for (const Inflight &f : ids) wanted |= !f.found && f.gid == r.gid;
    if (!wanted) continue;
    std::string head = read_head(r);
    std::string id = head_value(head, "Message-ID");
    if (id.empty() || id.size() >= HIST_TEXT_SIZE) continue;
    uint32_t w1, w2;
    hist_hash(id.c_str(), &w1, &w2);
    for (Inflight &f : ids) {
      if (f.found || f.gid != r.gid || f.w1 != w1 || f.w2 != w2) continue;
      f.found = true;
      group_list list{};
      std::string xref = head_value(head, "Xref");
      if (xref.size() < HIST_TEXT_SIZE) hist_parse_xref(xref.c_str(), &list);
      if (list.count == 0) {
        list.count = 1;
        list.gid[0] = r.gid;
        list.number[0] = r.number;
      }
      hist_add(id.c_str(), f.time, &list, 1);
      imsg("idx: in-flight %s found as %d:%d\n", id.c_str(), r.gid, r.number);
      added++;
    }
  }
  for (const Inflight &f : ids) {
    if (f.found) continue;
    hist_remove_words(f.w1, f.w2);
    removed++;
  }
  imsg("idx: in-flight articles at the crash: %d indexed, %d ids released\n", added, removed);
  return added;
}
