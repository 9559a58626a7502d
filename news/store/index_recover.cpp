// After a kill -9: settling the message-ids that the history had reserved for articles still in
// flight. An id whose only records are unnumbered ones from the crashed run's last minute is
// looked for among the journaled index records of its first group: when one of them holds the
// article, the history gets its numbered record; otherwise the reservation goes, so the article
// can be offered again.
#include <vector>

#include "news/news_hooks.h"
#include "news/settings/nlib.h"
#include "news/store/hist.h"
#include "news/store/index_int.h"
#include "runtime/emsg.h"

namespace {

enum { k_window = 60 };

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
  if (ids.empty()) return 0;
  int added = 0, removed = 0;
  const news_hooks *hk = news_hooks_get();
  for (int i = 0; i < count; i++) {
    const IdxRec &r = recs[i];
    // The first group of an article is the one its record carries no cross-post flag in.
    if (r.xpost) continue;
    bool wanted = false;
    for (const Inflight &f : ids) wanted |= !f.found && f.gid == r.gid;
    if (!wanted) continue;
    int length = 0, total = 0;
    char err[IDX_TEXT_SIZE], id[NLIB_TEXT_SIZE], xref[NLIB_TEXT_SIZE];
    char *head = hk->item_get_head ? hk->item_get_head(r.gid, r.number, &length, &total, err) : nullptr;
    if (!head) continue;
    int have_id = header_find(head, "Message-ID:", id);
    header_find(head, "Xref:", xref);
    if (hk->item_free_text) hk->item_free_text(head);
    if (!have_id || !id[0]) continue;
    uint32_t w1, w2;
    hist_hash(id, &w1, &w2);
    uint32_t key = hist_key(id);
    for (Inflight &f : ids) {
      if (f.found || f.gid != r.gid || f.w1 != w1 || f.w2 != w2 || (f.key && f.key != key)) continue;
      f.found = true;
      group_list list{};
      hist_parse_xref(xref, &list);
      if (list.count == 0) {
        list.count = 1;
        list.gid[0] = r.gid;
        list.number[0] = r.number;
      }
      hist_add(id, f.time, &list, 1);
      imsg("idx: in-flight %s found as %d:%d\n", id, r.gid, r.number);
      added++;
    }
  }
  for (const Inflight &f : ids) {
    if (f.found) continue;
    hist_remove_words(f.w1, f.w2, f.key);
    removed++;
  }
  imsg("idx: in-flight articles at the crash: %d indexed, %d ids released\n", added, removed);
  return added;
}
