// After a kill -9: settling the message-ids of articles still in flight. A window writes its
// index journal before its history, so the newest journaled articles may have no history record:
// they get their numbered one, and a peer offering them again finds them stored. An id whose only
// records are unnumbered ones from the crashed run's last minute (the reservations of an older
// run) is looked for among the journaled index records of its first group: when one of them holds
// the article, the history gets its numbered record; otherwise the reservation goes, so the
// article can be offered again.
#include <time.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "news/settings/nlib.h"
#include "news/store/article.h"
#include "news/store/hist.h"
#include "news/store/index_int.h"
#include "runtime/emsg.h"

namespace {

// The newest journaled articles looked at: far more than the windows of every link can hold
// between their journal and history writes.
enum { k_window = 60, k_unrecorded_scan = 8192, k_line_bytes = 1000 };

// The article of r: its id and Xref line read from its head. 0 when it cannot be read.
int record_id(const IdxRec &r, char *id, char *xref) {
  int length = 0, total = 0;
  char err[ARTICLE_TEXT_SIZE];
  char *head = article_head(r.gid, r.number, &length, &total, err);
  if (!head) return 0;
  int have_id = header_find(head, "Message-ID:", id);
  header_find(head, "Xref:", xref);
  article_free_text(head);
  return have_id && id[0];
}

// The history record of an article found in the index, numbered by its Xref line.
void record_found(const char *id, const char *xref, const IdxRec &r, int time) {
  group_list list{};
  hist_parse_xref(xref, &list);
  if (list.count == 0) {
    list.count = 1;
    list.gid[0] = r.gid;
    list.number[0] = r.number;
  }
  hist_add(id, time, &list, 1);
}

// The newest journaled articles whose ids the history does not know and hist.dat's newest lines
// do not name (an id logged may have left a small ring since). The count recorded.
int record_unrecorded(const IdxRec *recs, int count) {
  int added = 0, looked = 0;
  int now = (int)time(nullptr);
  std::unordered_set<std::string> logged;
  hist_dat_recent((long long)k_unrecorded_scan * k_line_bytes,
                  [](void *user, const char *id) { static_cast<std::unordered_set<std::string> *>(user)->insert(id); },
                  &logged);
  for (int i = count - 1; i >= 0 && looked < k_unrecorded_scan; i--) {
    const IdxRec &r = recs[i];
    if (r.xpost || r.head_bucket < 0) continue;
    looked++;
    char id[NLIB_TEXT_SIZE], xref[NLIB_TEXT_SIZE];
    // A record given up after its journal write reads as deleted: no head comes back.
    if (!record_id(r, id, xref) || hist_have(id) || logged.count(id)) continue;
    record_found(id, xref, r, now);
    imsg("idx: unrecorded %s found as %d:%d\n", id, r.gid, r.number);
    added++;
  }
  return added;
}

struct Inflight {
  uint32_t w1, w2, key;  // key 0: not known
  int gid, time;
  bool found;
};

void note(void *user, uint32_t w1, uint32_t w2, uint32_t key, int gid, int time) {
  static_cast<std::vector<Inflight> *>(user)->push_back(Inflight{w1, w2, key, gid, time, false});
}

}  // namespace

int idx_recover_inflight(const IdxRec *recs, int count) {
  std::vector<Inflight> ids;
  hist_unnumbered_recent(k_window, note, &ids);
  int added = 0, removed = 0;
  for (int i = 0; i < count && !ids.empty(); i++) {
    const IdxRec &r = recs[i];
    // The first group of an article is the one its record carries no cross-post flag in.
    if (r.xpost) continue;
    bool wanted = false;
    for (const Inflight &f : ids) wanted |= !f.found && f.gid == r.gid;
    if (!wanted) continue;
    char id[NLIB_TEXT_SIZE], xref[NLIB_TEXT_SIZE];
    if (!record_id(r, id, xref)) continue;
    uint32_t w1, w2;
    hist_hash(id, &w1, &w2);
    uint32_t key = hist_key(id);
    for (Inflight &f : ids) {
      if (f.found || f.gid != r.gid || f.w1 != w1 || f.w2 != w2 || (f.key && f.key != key)) continue;
      f.found = true;
      record_found(id, xref, r, f.time);
      imsg("idx: in-flight %s found as %d:%d\n", id, r.gid, r.number);
      added++;
    }
  }
  for (const Inflight &f : ids) {
    if (f.found) continue;
    hist_remove_words(f.w1, f.w2, f.key);
    removed++;
  }
  int unrecorded = record_unrecorded(recs, count);
  if (!ids.empty() || unrecorded > 0)
    imsg("idx: in-flight articles at the crash: %d indexed, %d ids released, %d without history\n", added,
         removed, unrecorded);
  return added + unrecorded;
}
