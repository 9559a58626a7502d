// Rebuilds from the bucket files themselves: a bucket's .idx from its .itm, the group article
// indexes from every .idx (resumable across a stop through "rebuild_index.upto"), and the
// message-id history from the header buckets; with listings that check a bucket's .idx.
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "news/news.h"
#include "news/store/db_int.h"
#include "news/store/group.h"
#include "news/store/hist.h"
#include "news/store/index.h"
#include "runtime/dfopen.h"
#include "runtime/emsg.h"
#include "runtime/emsg_channel.h"
#include "runtime/lib_file.h"
#include "runtime/lib_text.h"
#include "runtime/tcplib.h"

namespace {

enum { LINE_MAX_READ = 1000, REC_BLOCK = 1000, REBUILD_PAUSE = 180, OVERLAP_MAP = 10000000, SHOW_MAX = 30000 };

const char k_upto[] = "rebuild_index.upto";
std::atomic<int> g_refusals{0};
std::atomic<int> g_rebuilding{0};  // group index rebuilds running

bool live(const Bucket &b) { return b.in_use && !b.expired && !b.delete_pending; }

Bucket slot_copy(int slot) {
  Bucket b{};
  db_slot_get(slot, &b);
  return b;
}

int live_count(void) {
  int n = db_slot_count(), count = 0;
  for (int i = 0; i < n; i++) count += live(slot_copy(i)) ? 1 : 0;
  return count;
}

// A line of at most 999 bytes with CR and LF dropped; its length in the file.
int next_line(FILE *f, char *line) {
  if (!fgets(line, LINE_MAX_READ, f)) return -1;
  int raw = (int)strlen(line);
  int n = raw;
  while (n > 0 && (line[n - 1] == '\r' || line[n - 1] == '\n')) line[--n] = 0;
  return raw;
}

void upto_save(int pass, int slot) {
  char text[64];
  lib_snprintf(text, (int)sizeof text, "%d\n%d\n", pass, slot);
  if (!lib_file_replace_text(k_upto, text, 0700)) emsg("Unable to write (%s) %s\n", k_upto, strerror(errno));
}

// Adds one bucket's .idx records to the group indexes.
void rebuild_one(int slot, int header) {
  char path[DB_TEXT_SIZE], err[DB_TEXT_SIZE];
  if (!db_idx_path(slot, path, err)) return;
  FILE *f = DFOPEN(path, "rb");
  if (!f) return;
  printf("bucket %s\n", path);
  imsg("bucket %s\n", path);
  std::vector<BucketIdxRec> recs(REC_BLOCK);
  std::vector<IdxRec> out;
  out.reserve(REC_BLOCK);
  for (size_t got; (got = fread(recs.data(), sizeof(BucketIdxRec), REC_BLOCK, f)) > 0;) {
    out.clear();
    for (size_t k = 0; k < got; k++) {
      const BucketIdxRec &r = recs[k];
      if (isbadgid(r.gid) || r.number < 0) continue;
      IdxRec x{};
      x.gid = r.gid;
      x.number = r.number;
      x.xpost = r.xpost ? 1 : 0;
      if (header) {
        x.head_bucket = r.slot;
        x.head_offset = r.offset;
        x.head_len = r.length;
      } else {
        x.body_bucket = r.slot;
        x.body_offset = r.offset;
        x.body_len = r.length;
      }
      out.push_back(x);
      // Every article has a head and a body record: counting both would count it twice.
      if (header) group_rebuild_note(r.gid, r.number);
    }
    // Numbers above a group's high-water mark are made its mark before they are indexed:
    // otherwise new articles after a kill would be given them again.
    std::map<int, int> highest;
    for (const IdxRec &x : out) highest[x.gid] = std::max(highest[x.gid], x.number);
    for (auto [gid, number] : highest) group_rebuild_raise(gid, number);
    int queued = out.empty() ? 0 : idx_add_many(out.data(), (int)out.size());
    for (int k = queued; k < (int)out.size(); k++)
      if (g_refusals.fetch_add(1) < 100) emsg("db_rebuild_one: idx_add failed\n");
  }
  DFCLOSE(f);
}

// Adds the items of a header bucket to the history; the number added.
int hist_from_bucket(int slot, int when) {
  char path[DB_TEXT_SIZE], err[DB_TEXT_SIZE], line[LINE_MAX_READ];
  if (!db_itm_path(slot, path, err)) return 0;
  FILE *f = DFOPEN(path, "rb");
  if (!f) return 0;
  std::string mid, xref;
  int count = 0;
  auto add = [&] {
    if (mid.empty() || xref.empty()) return;
    group_list list{};
    hist_parse_xref(xref.c_str(), &list);
    hist_add(mid.c_str(), when, &list, 0);
    count++;
    mid.clear();
    xref.clear();
  };
  while (next_line(f, line) >= 0) {
    if (!*line) add();
    else if (strncmp(line, "Message-ID: ", 12) == 0) mid = line + 12;
    else if (strncmp(line, "Xref: ", 6) == 0) xref = line + 6;
  }
  // The last item has no blank line after it.
  add();
  DFCLOSE(f);
  return count;
}

// The real path of a bucket file, "" when it does not resolve.
std::string real_of(const char *path) {
  char buf[PATH_MAX];
  return path && realpath(path, buf) ? std::string(buf) : std::string();
}

// The slot whose own .itm and .idx the two paths name, -1 for anything else.
int bucket_of_paths(const char *itm, const char *idx) {
  const char *base = strrchr(itm, '/');
  base = base ? base + 1 : itm;
  if (strncmp(base, "db_", 3) != 0) return -1;
  int slot = atoi(base + 3);
  char own_itm[DB_TEXT_SIZE], own_idx[DB_TEXT_SIZE], err[DB_TEXT_SIZE];
  if (slot <= 0 || !db_itm_path(slot, own_itm, err) || !db_idx_path(slot, own_idx, err)) return -1;
  std::string a = real_of(itm), b = real_of(idx);
  if (a.empty() || b.empty() || a != real_of(own_itm) || b != real_of(own_idx)) return -1;
  return slot;
}

}  // namespace

int db_rebuild_bucket_idx(int slot, char *text) {
  char idx[DB_TEXT_SIZE], itm[DB_TEXT_SIZE], line[LINE_MAX_READ];
  lib_ncpy(text, "no bucket", DB_TEXT_SIZE - 1);
  if (!db_idx_path(slot, idx, text)) return 0;
  emsg("Removing index file before rebuilding it (%s)\n", idx);
  emsg_bkt("bkt=%d Removing index file for rebuild (%s)\n", slot, idx);
  db_idx_close_idle();
  remove(idx);
  if (!db_itm_path(slot, itm, text)) return 0;
  FILE *f = DFOPEN(itm, "rb");
  if (!f) return 0;
  long long at = 0;
  int items = 0;
  bool in_item = false, in_head = false;
  long long start = 0;
  // An "END." line is only the item's end when the next separator or the end of the file comes
  // right after it: an article's own text may hold such a line.
  long long end_at = -1;
  bool blank_after_end = false;
  std::string mid, xref;
  auto finish = [&] {
    in_item = false;
    int length = (int)(end_at - start);
    group_list list{};
    hist_parse_xref(xref.c_str(), &list);
    IdxHandle *h = list.count ? db_idx_fopen(slot) : nullptr;
    if (list.count && !h) emsg("Unable to write to bucket index-open %s\n", idx);
    for (int k = 0; h && k < list.count; k++) {
      BucketIdxRec r{list.gid[k], list.number[k], k ? 1 : 0, slot, (int32_t)start, length, 0};
      ssize_t w;
      do {
        w = write(fileno(h->file), &r, sizeof r);
      } while (w < 0 && errno == EINTR);
      if (w != (ssize_t)sizeof r) {
        emsg("Unable to write to bucket index %s\n", idx);
        break;
      }
    }
    if (h) db_idx_release(h);
    items++;
  };
  // A separator inside an item without its end line before it is where an item torn by a kill
  // is followed by the next one, or a line of an article's text: it starts the item when its
  // head holds an Xref line.
  bool candidate = false;
  long long candidate_start = 0;
  for (int raw; (raw = next_line(f, line)) >= 0; at += raw) {
    long long after = at + raw;
    bool separator = strcmp(line, "-*Zarvo*-") == 0;
    if (in_item && separator && blank_after_end && at == end_at + 2) finish();
    if (!in_item) {
      if (separator) {
        start = at - 2;
        mid.clear();
        xref.clear();
        end_at = -1;
        blank_after_end = false;
        candidate = false;
        in_item = in_head = true;
      }
      continue;
    }
    if (separator) {
      candidate = true;
      candidate_start = at - 2;
      blank_after_end = false;
      continue;
    }
    blank_after_end = end_at >= 0 && at == end_at && raw == 2 && !*line;
    if (candidate && !*line) {
      candidate = false;
    } else if (candidate && strncmp(line, "Xref: ", 6) == 0) {
      candidate = false;
      start = candidate_start;
      mid.clear();
      in_head = true;
      if (end_at < start) end_at = -1;
    }
    if (in_head) {
      if (!*line) in_head = false;
      else if (strncmp(line, "Message-ID: ", 12) == 0) mid = line + 12;
      else if (strncmp(line, "Xref: ", 6) == 0) xref = line + 6;
    }
    if (strcmp(line, "END.") == 0) {
      end_at = after;
      candidate = false;
    }
  }
  // The last item ends the file with its end line; anything else was cut short.
  if (in_item && end_at >= 0 && end_at == at) finish();
  DFCLOSE(f);
  emsg("rebuild: dded %d items to bucket index for (%s)\n", items, itm);
  lib_snprintf(text, DB_TEXT_SIZE, "Bucket [%d] Rebuild found  %d items in (%s)", slot, items, itm);
  return 1;
}

int rebuild_buckets(tcp_channel *ch, int live_run) {
  if (!live_run) {
    news_pause("rebuild_buckets", REBUILD_PAUSE);
    db_idx_close_idle();
    db_write_flush();
  }
  imsg("rebuild_index: now doing headers\n");
  int n = db_slot_count();
  for (int i = 0; i < n; i++) {
    if (!live(slot_copy(i))) continue;
    if (!live_run) news_pause("rebuild_buckets", REBUILD_PAUSE);
    char text[DB_TEXT_SIZE];
    db_rebuild_bucket_idx(i, text);
    if (ch) tcp_printf(ch, "%s\r\n", text);
  }
  if (!live_run) rebuild_index(ch, 0, 0, 0);
  return 1;
}

int db_rebuild_running(void) { return g_rebuilding.load() > 0 ? 1 : 0; }

int rebuild_index(tcp_channel *ch, int resume_pass, int resume_slot, int resuming) {
  char status[DB_TEXT_SIZE];
  g_rebuilding++;
  struct running_guard {
    ~running_guard() { g_rebuilding--; }
  } running;
  news_pause("rebuild_index", REBUILD_PAUSE);
  if (!resuming) {
    group_rebuild_begin();
    db_idx_close_idle();
    db_write_flush();
  }
  imsg("rebuild_index: now doing headers\n");
  printf("rebuild_index: now doing headers\n");
  int total = live_count(), done = 0;
  int n = db_slot_count();
  // A resumed pass starts again at the bucket it was working on: records added twice land on
  // the same place, records skipped would be lost.
  int from = resuming ? resume_slot : 0;
  if (!resuming || resume_pass == 0) {
    for (int i = resuming ? from : 0; i < n; i++) {
      lib_snprintf(status, (int)sizeof status, "rebuild_index_hdr %d/%d", done, total);
      news_expire_status(status);
      Bucket b = slot_copy(i);
      if (!live(b) || !b.header) continue;
      if (ch) tcp_printf(ch, "%s\r\n", status);
      upto_save(0, i);
      imsg("rebuild - Adding items from header bucket [%d]\n", i);
      rebuild_one(i, 1);
      news_pause("rebuild_index", REBUILD_PAUSE);
      done++;
    }
  }
  imsg("rebuild_index: now doing bodies\n");
  printf("rebuild_index: now doing bodies\n");
  for (int i = resuming && resume_pass == 1 ? from : 0; i < n; i++) {
    lib_snprintf(status, (int)sizeof status, "rebuild_index_body %d/%d", done, total);
    news_expire_status(status);
    Bucket b = slot_copy(i);
    if (!live(b) || b.header || b.locked) continue;
    imsg("rebuild - Adding items from body bucket [%d]\n", i);
    upto_save(1, i);
    rebuild_one(i, 0);
    news_pause("rebuild_index", REBUILD_PAUSE);
    if (ch) tcp_printf(ch, "%s\r\n", status);
    done++;
  }
  if (!resuming) group_rebuild_end();
  remove(k_upto);
  imsg("rebuild_index finished\n");
  printf("rebuild_index finished\n");
  fflush(stdout);
  news_pause("rebuild_index_done", 5);
  if (ch) tcp_printf(ch, "Finsihed yay\r\n");
  return 1;
}

namespace {

// The value of a header line of the head item at (slot, offset, length); "" when it cannot be
// read or has none.
std::string head_line(int slot, int offset, int length, const char *name) {
  char path[DB_TEXT_SIZE], err[DB_TEXT_SIZE];
  if (length <= 0 || !db_itm_path(slot, path, err)) return "";
  FILE *f = DFOPEN(path, "rb");
  if (!f) return "";
  std::string head((size_t)std::min(length, (int)SHOW_MAX), '\0');
  size_t got = fseek(f, offset, SEEK_SET) == 0 ? fread(head.data(), 1, head.size(), f) : 0;
  DFCLOSE(f);
  head.resize(got);
  // The separator ends in CR LF, so every header line follows one.
  std::string key = std::string("\r\n") + name + ": ";
  size_t at = head.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return head.substr(at, head.find('\r', at) - at);
}

// The group index holds a readable record of the number.
bool indexed(int gid, int number) {
  IdxRec r{};
  char err[IDX_TEXT_SIZE];
  bool have = idx_get(gid, number, &r, err) && r.head_len > 0;
  if (have) idx_release(&r);
  return have;
}

}  // namespace

int db_reindex_since(int since) {
  char path[DB_TEXT_SIZE], err[DB_TEXT_SIZE];
  std::set<std::pair<int, int>> added;
  int buckets = 0;
  // Heads first: a body record takes over the head indexed before it.
  for (int pass = 0; pass < 2; pass++) {
    int n = db_slot_count();
    for (int i = 1; i < n; i++) {
      Bucket b = slot_copy(i);
      if (!live(b) || b.header != (pass == 0 ? 1 : 0) || !db_itm_path(i, path, err)) continue;
      // The file's own time: a table saved before a kill knows no later write.
      struct stat st;
      if (stat(path, &st) != 0 || (st.st_mtime < since && b.last_write < since)) continue;
      if (!db_idx_path(i, path, err)) continue;
      FILE *f = DFOPEN(path, "rb");
      if (!f) continue;
      buckets++;
      BucketIdxRec r;
      while (fread(&r, sizeof r, 1, f) == 1) {
        if (isbadgid(r.gid) || r.number < 0) continue;
        ItemLoc loc{r.slot, r.offset, r.length};
        if (pass == 1) {
          if (added.count({r.gid, r.number})) idx_add(r.gid, r.number, r.xpost, nullptr, &loc);
          continue;
        }
        if (indexed(r.gid, r.number)) continue;
        // Only an article the history took: one whose intake a kill cut short was never answered.
        std::string id = head_line(i, r.offset, r.length, "Message-ID");
        int gid = -1, number = -1;
        if (id.empty() || !hist_lookup(id.c_str(), &gid, &number, 0) || number < 1) continue;
        group_rebuild_raise(r.gid, r.number);
        if (idx_add(r.gid, r.number, r.xpost, &loc, nullptr)) added.insert({r.gid, r.number});
      }
      DFCLOSE(f);
    }
  }
  emsg("rebuild: %d articles taken back into the group indexes from %d buckets written since %d\n", (int)added.size(),
       buckets, since);
  return (int)added.size();
}

int db_rebuild_names(void) {
  std::vector<int> gids((size_t)group_nameless(nullptr, 0));
  if (gids.empty()) return 0;
  group_nameless(gids.data(), (int)gids.size());
  emsg("group: %d groups have no name; their names are looked for in the stored articles\n", (int)gids.size());
  // gid -> the names its articles' Xref lines give the gid's numbers; one left is the name.
  std::map<int, std::set<std::string>> names;
  for (int gid : gids) names[gid];
  std::vector<std::pair<int, int>> heads;  // (bucket id, slot), newest first
  int n = db_slot_count();
  for (int i = 1; i < n; i++) {
    Bucket b = slot_copy(i);
    if (live(b) && b.header) heads.push_back({b.id, i});
  }
  std::sort(heads.rbegin(), heads.rend());
  char path[DB_TEXT_SIZE], err[DB_TEXT_SIZE];
  size_t open = names.size();
  for (size_t h = 0; h < heads.size() && open > 0; h++) {
    int slot = heads[h].second;
    if (!db_idx_path(slot, path, err)) continue;
    FILE *f = DFOPEN(path, "rb");
    if (!f) continue;
    BucketIdxRec r;
    while (open > 0 && fread(&r, sizeof r, 1, f) == 1) {
      auto at = names.find(r.gid);
      if (at == names.end() || at->second.size() == 1) continue;
      std::string xref = head_line(slot, r.offset, r.length, "Xref");
      std::set<std::string> given;
      // "host group:number group:number ..."
      size_t word = xref.find(' ');
      while (word != std::string::npos) {
        size_t from = word + 1;
        word = xref.find(' ', from);
        std::string pair = xref.substr(from, word == std::string::npos ? std::string::npos : word - from);
        size_t colon = pair.rfind(':');
        if (colon == std::string::npos || atoi(pair.c_str() + colon + 1) != r.number) continue;
        // A name another group holds already is not this one's.
        std::string name = pair.substr(0, colon);
        if (group_find(name.c_str()) < 0) given.insert(name);
      }
      if (given.empty()) continue;
      std::set<std::string> &have = at->second;
      if (have.empty()) {
        have = given;
      } else {
        std::set<std::string> both;
        for (const std::string &g : given)
          if (have.count(g)) both.insert(g);
        if (!both.empty()) have.swap(both);
      }
      if (have.size() == 1) open--;
    }
    DFCLOSE(f);
  }
  int found = 0;
  for (auto &[gid, have] : names) {
    if (have.size() == 1 && group_name_found(gid, have.begin()->c_str())) {
      found++;
      continue;
    }
    emsg("group: no name found for gid %d\n", gid);
  }
  emsg("group: %d group names taken back from the stored articles, %d not found\n", found, (int)names.size() - found);
  return found;
}

int rebuild_index_resume(void) {
  FILE *f = DFOPEN(k_upto, "r");
  if (!f) return 1;
  int pass = 0, slot = 0;
  int got = fscanf(f, "%d %d", &pass, &slot);
  DFCLOSE(f);
  if (got != 2 || pass < 0 || pass > 1 || slot < 0) {
    emsg("Rebuild index resume file unreadable (%s)\n", k_upto);
    return 0;
  }
  emsg_bkt("Rebuild index resuming from bkt=%d isbody=%d\n", slot, pass);
  emsg("Rebuild index resuming from bkt=%d isbody=%d\n", slot, pass);
  return rebuild_index(nullptr, pass, slot, 1);
}

int rebuild_hist(tcp_channel *ch) {
  hist_reset();
  int total = live_count(), done = 0, items = 0;
  int n = db_slot_count();
  for (int i = 0; i < n; i++) {
    Bucket b = slot_copy(i);
    if (!live(b) || !b.header) continue;
    if (ch) tcp_printf(ch, " Rebuild_hist, Buckets %d/%d, Items %d \r\n", done, total, items);
    items += hist_from_bucket(i, b.created);
    done++;
  }
  if (ch) tcp_printf(ch, " Rebuild_hist finished %d/%d, total %d \r\n", done, total, items);
  return 1;
}

int db_overlap_check(tcp_channel *ch, int slot) {
  char path[DB_TEXT_SIZE], err[DB_TEXT_SIZE], name[GROUP_TEXT_SIZE];
  db_idx_close_idle();
  if (!db_idx_path(slot, path, err)) return 1;
  std::vector<unsigned char> map(OVERLAP_MAP, 0);
  FILE *f = DFOPEN(path, "rb");
  if (!f) return 1;
  std::vector<BucketIdxRec> recs(REC_BLOCK);
  for (size_t got; (got = fread(recs.data(), sizeof(BucketIdxRec), REC_BLOCK, f)) > 0;) {
    for (size_t k = 0; k < got; k++) {
      const BucketIdxRec &r = recs[k];
      group_name(r.gid, name);
      const char *link = r.xpost ? "islink " : "";
      long long end = (long long)r.offset + r.length;
      tcp_printf(ch, "[%d], %s:%d  %s bkt=%d len=%d pnt=%d  %d\n", slot, name, r.number, link, r.slot, r.length,
                 r.offset, end < 0 ? 1 : 0);
      if (r.xpost) continue;
      if (r.offset < 0) {
        tcp_printf(ch, "FROM ERLAPed something [%d], %s:%d  %s bkt=%d len=%d pnt=%d\n", slot, name, r.number, link,
                   r.slot, r.length, r.offset);
      } else if (r.length < 0) {
        tcp_printf(ch, "LEN ERLAPed something [%d], %s:%d  %s bkt=%d len=%d pnt=%d\n", slot, name, r.number, link,
                   r.slot, r.length, r.offset);
      } else if (end < OVERLAP_MAP) {
        bool overlap = false;
        for (long long p = r.offset; p < end; p++) {
          if (map[(size_t)p]) overlap = true;
          map[(size_t)p] = 1;
        }
        if (overlap)
          tcp_printf(ch, "OVERLAPed something [%d], %s:%d  %s bkt=%d len=%d pnt=%d\n", slot, name, r.number, link,
                     r.slot, r.length, r.offset);
      }
    }
  }
  DFCLOSE(f);
  return 1;
}

int db_show_item(tcp_channel *ch, const char *itm_path, const char *idx_path) {
  char own_itm[DB_TEXT_SIZE], own_idx[DB_TEXT_SIZE], err[DB_TEXT_SIZE], why[DB_TEXT_SIZE];
  // Only a bucket's own files are read: the control line names them, and it may name anything.
  const char *itm = itm_path ? itm_path : "";
  const char *idx = idx_path ? idx_path : "";
  char *end = nullptr;
  long slot = strtol(itm, &end, 10);
  if (*itm && end && !*end && (!*idx)) {
    if (slot <= 0 || slot >= db_slot_count() || !db_itm_path((int)slot, own_itm, err) ||
        !db_idx_path((int)slot, own_idx, err)) {
      tcp_printf(ch, "Refused: %s is not a bucket\r\n", itm);
      return 0;
    }
  } else {
    int found = bucket_of_paths(itm, idx);
    if (found < 0) {
      tcp_printf(ch, "Refused: (%.200s) (%.200s) are not a bucket's own .itm and .idx\r\n", itm, idx);
      return 0;
    }
    db_itm_path(found, own_itm, err);
    db_idx_path(found, own_idx, err);
  }
  FILE *fi = DFOPEN(own_itm, "rb");
  if (!fi) {
    tcp_printf(ch, "Unable to open (%s) (%s) \r\n", own_itm, db_errno_text(errno, why));
    return 0;
  }
  FILE *fx = DFOPEN(own_idx, "rb");
  if (!fx) {
    tcp_printf(ch, "Unable to open (%s) (%s) \r\n", own_idx, db_errno_text(errno, why));
    DFCLOSE(fi);
    return 0;
  }
  tcp_printf(ch, "Opened bucket (%s) index (%s)\n", own_itm, own_idx);
  std::vector<char> data(SHOW_MAX + 1);
  BucketIdxRec r;
  while (fread(&r, sizeof r, 1, fx) == 1) {
    char verdict[200];
    if (r.offset < 0 || fseek(fi, r.offset, SEEK_SET) != 0) {
      lib_ncpy(verdict, "Seek failed", sizeof verdict - 1);
    } else {
      int want = r.length < 0 ? 0 : (r.length > SHOW_MAX ? SHOW_MAX : r.length);
      int got = (int)fread(data.data(), 1, (size_t)want, fi);
      data[(size_t)got] = 0;
      if (got < want)
        lib_snprintf(verdict, (int)sizeof verdict, "Only got %d/%d bytes\n", got, want);
      else if (got < DB_SEP_LEN || memcmp(data.data(), DB_SEPARATOR, DB_SEP_LEN) != 0)
        lib_snprintf(verdict, (int)sizeof verdict, "Started wrong (%.80s)\n", data.data());
      else
        lib_ncpy(verdict, "OK", sizeof verdict - 1);
    }
    tcp_printf(ch, "Item %d:%d bkt=%d len=%d at=%d %s\r\n", r.gid, r.number, r.slot, r.length, r.offset, verdict);
  }
  DFCLOSE(fx);
  DFCLOSE(fi);
  return 1;
}
