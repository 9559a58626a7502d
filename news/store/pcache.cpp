// The proxy article cache: slot files, their index, the used table and the group numbers.
#include "news/store/pcache.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "news/settings/nini.h"
#include "news/settings/nlib.h"
#include "news/store/hist.h"
#include "runtime/coding.h"
#include "runtime/dfopen.h"
#include "runtime/emsg.h"
#include "runtime/lib_file.h"
#include "runtime/lib_match.h"
#include "runtime/lib_size.h"
#include "runtime/lib_text.h"
#include "runtime/mutex.h"

namespace {

// One index entry, where a slot of 0 marks it free. Message-ID keys store the two words from
// hist_hash; group keys store the cache group number in w1 and the article number in w2. Both
// kinds share the one table.
struct pc_entry {
  int32_t slot;
  uint32_t w1;
  uint32_t w2;
};

// Everything below is guarded by MUTEX_PCACHE.
long long g_size;               // S; 0: the cache is off
int g_slots;                    // N
std::vector<pc_entry> g_index;  // 2N entries
// Indexed by slot number. A size of 0 means that the slot holds nothing to count or expire.
std::vector<int32_t> g_used;    // N sizes
// Kept equal to the sum of the positive sizes in g_used, and g_used_count to their number. Change
// g_used through set_used_locked, or recount both as pcache_init does.
double g_used_bytes;
int g_used_count;
int g_upto;
// Numbering starts at 1 because pcache_grp_add returns 0 for failure.
int g_next_group = 1;
std::unordered_map<std::string, int> g_groups;
// Set while one thread is deleting slots in pcache_expire; another thread calling it meanwhile
// returns at once instead of deleting alongside.
bool g_expiring;
int g_lookups, g_hits, g_mismatches, g_dups;
char g_folder[PCACHE_TEXT_SIZE];

const char k_idx[] = "pcache.idx";
const char k_used[] = "pcache.used";
const char k_upto[] = "pcache.upto";
const char k_grp[] = "pcache.grp";

std::string home_path(const char *name) {
  char path[NINI_TEXT_SIZE];
  return nini_home_file(name, path);
}

// Writes bytes to name through "<name>_new" renamed over it. 1 when all reached the disk.
int write_whole(const char *name, const std::vector<unsigned char> &bytes) {
  std::string path = home_path(name), tmp = path + "_new";
  FILE *f = DFOPEN(tmp.c_str(), "wb");
  if (!f) {
    emsg("pcache: cannot create (%s) %s\n", tmp.c_str(), strerror(errno));
    return 0;
  }
  bool whole = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  int ok = lib_file_finish_tmp(f, __FILE__, __LINE__);
  if (!whole || !ok || !lib_file_commit_tmp(tmp.c_str(), path.c_str(), __FILE__, __LINE__)) {
    emsg("pcache: write of (%s) failed %s\n", path.c_str(), strerror(errno));
    remove(tmp.c_str());
    return 0;
  }
  return 1;
}

// Reads as much of name into bytes as the file holds and bytes can take.
void read_into(const char *name, unsigned char *bytes, size_t size) {
  FILE *f = DFOPEN(home_path(name).c_str(), "rb");
  if (!f) return;
  size_t n = fread(bytes, 1, size, f);
  (void)n;
  DFCLOSE(f);
}

// The key's entry position; the caller holds the lock and the cache is on.
pc_entry &entry_at(uint32_t w1, uint32_t w2) { return g_index[(size_t)pcache_position(w1, w2, g_slots)]; }

// Each key has exactly one position and there is no probing, so a new key replaces whatever was
// there. The replaced article's file stays on disk but can't be found under that key any more.
// g_dups also counts a key entered again over itself.
void enter_locked(int slot, uint32_t w1, uint32_t w2) {
  pc_entry &e = entry_at(w1, w2);
  if (e.slot != 0) g_dups++;
  e = {slot, w1, w2};
}

// The old size is taken off before the new one is added, so reusing a slot doesn't count it twice.
// Replacing 40000 bytes by 25000 lowers g_used_bytes by 15000 and leaves g_used_count as it was. A
// size of 0 or less empties the slot.
void set_used_locked(int slot, int size) {
  int32_t &u = g_used[(size_t)slot];
  if (u > 0) {
    g_used_bytes -= u;
    g_used_count--;
  }
  u = size > 0 ? size : 0;
  if (u > 0) {
    g_used_bytes += u;
    g_used_count++;
  }
}

// One word of a blank-separated Xref value equals "group:number", ignoring case.
bool xref_has(const char *xref, const char *pair) {
  size_t n = strlen(pair);
  for (const char *p = xref; *p;) {
    p += strspn(p, " \t\r\n");
    size_t len = strcspn(p, " \t\r\n");
    // The lengths are compared first, so looking for "alt.test:12" doesn't match the word
    // "alt.test:123".
    if (len == n && lib_strnicmp(p, pair, (int)n) == 0) return true;
    p += len;
  }
  return false;
}

}  // namespace

// ---- Sizing ----

long long pcache_size_from(const char *size_text) {
  // Null, text without a leading number, zero and negative values all give 0, which turns the
  // cache off. "500" gives 500,000,000 bytes.
  long long mb = atoll(size_text ? size_text : "");
  return mb > 0 ? mb * 1000000LL : 0;
}

// A positive entries text decides alone, and the size counts only without one. Either result is
// raised to at least PCACHE_MIN_SLOTS, but the upper limits differ. For example, 2,000,000,000
// bytes give 40,000 slots, while 100,000,000 bytes would give 2,000 and are raised to 10,000.
int pcache_slots_from(long long size, const char *entries_text) {
  long long entries = lib_size_parse_bytes(entries_text ? entries_text : "");
  if (entries > 0) {
    if (entries < PCACHE_MIN_SLOTS) return PCACHE_MIN_SLOTS;
    return entries > PCACHE_MAX_ENTRIES ? PCACHE_MAX_ENTRIES : (int)entries;
  }
  long long n = size / PCACHE_SLOT_BYTES;
  if (n < PCACHE_MIN_SLOTS) return PCACHE_MIN_SLOTS;
  return n > PCACHE_MAX_SLOTS ? PCACHE_MAX_SLOTS : (int)n;
}

int pcache_position(uint32_t w1, uint32_t w2, int slots) {
  if (slots <= 0) return 0;
  // The sum may wrap at 32 bits, which is harmless because storing and looking up compute it the
  // same way. With 10,000 slots, the words 7 and 20005 give 20012 % 20000 = 12. The largest slot
  // count doubled still fits an int.
  return (int)((uint32_t)(w1 + w2) % (uint32_t)(2 * slots));
}

// ---- Life ----

int pcache_init(void) {
  char text[NINI_TEXT_SIZE];
  nini_str_copy(nullptr, NINI_G_PROXY_PATH, text, (int)sizeof text);
  char folder[NINI_TEXT_SIZE];
  if (!text[0]) nini_home_file("proxy_cache", folder);
  else lib_ncpy(folder, text, NINI_TEXT_SIZE - 1);
  nini_str_copy(nullptr, NINI_G_PROXY_SIZE, text, (int)sizeof text);
  long long size = pcache_size_from(text);
  imsg("pcache: proxy size %g (%s)\n", (double)size, text);
  {
    // Everything is reset even when the new settings turn the cache off, so that a second call
    // leaves no tables or counters from the first.
    mutex_guard lock(MUTEX_PCACHE);
    lib_ncpy(g_folder, folder, PCACHE_TEXT_SIZE - 1);
    g_size = size;
    g_slots = 0;
    g_index.clear();
    g_used.clear();
    g_used_bytes = 0;
    g_used_count = 0;
    g_groups.clear();
    g_next_group = 1;
    g_upto = 0;
    g_lookups = g_hits = g_mismatches = g_dups = 0;
  }
  if (size == 0) return 0;
  nini_str_copy(nullptr, NINI_G_PROXY_ENTRIES, text, (int)sizeof text);
  int slots = pcache_slots_from(size, text);
  {
    mutex_guard lock(MUTEX_PCACHE);
    // Must be set before the loads below: pcache_idx_load sizes both tables by it and
    // pcache_upto_load checks its range against it. They take the lock themselves, so it is
    // released first.
    g_slots = slots;
  }
  pcache_grp_load();
  pcache_idx_load();
  pcache_upto_load();
  mutex_guard lock(MUTEX_PCACHE);
  // The totals aren't stored on disk; they are recounted from the used table just loaded.
  g_used_bytes = 0;
  g_used_count = 0;
  for (int32_t u : g_used)
    if (u > 0) {
      g_used_bytes += u;
      g_used_count++;
    }
  return 1;
}

// Nothing is written here, so pcache_save has to come first if the state is to be kept. Once the
// size is 0, the lookups, adds and saves return early instead of touching the emptied tables.
int pcache_close(void) {
  mutex_guard lock(MUTEX_PCACHE);
  g_size = 0;
  g_slots = 0;
  // Swapping with an empty temporary gives the memory back, which clear() would not do.
  std::vector<pc_entry>().swap(g_index);
  std::vector<int32_t>().swap(g_used);
  g_groups.clear();
  g_used_bytes = 0;
  g_used_count = 0;
  return 1;
}

int pcache_idx_load(void) {
  int slots;
  {
    mutex_guard lock(MUTEX_PCACHE);
    slots = g_slots;
  }
  if (slots <= 0) return 0;
  // The files carry no slot count. If N has changed since they were saved, old entries may lie at
  // positions where their keys are no longer looked for; such a lookup is a plain miss, since
  // pcache_find compares both words.
  std::vector<unsigned char> raw((size_t)slots * 2 * PCACHE_ENTRY_BYTES, 0);
  read_into(k_idx, raw.data(), raw.size());
  std::vector<pc_entry> index((size_t)slots * 2);
  for (size_t i = 0; i < index.size(); i++) {
    const unsigned char *p = &raw[i * PCACHE_ENTRY_BYTES];
    index[i] = {(int32_t)coding_get32(p), coding_get32(p + 4), coding_get32(p + 8)};
  }
  std::vector<unsigned char> raw_used((size_t)slots * 4, 0);
  read_into(k_used, raw_used.data(), raw_used.size());
  std::vector<int32_t> used((size_t)slots);
  for (size_t i = 0; i < used.size(); i++) used[i] = (int32_t)coding_get32(&raw_used[i * 4]);
  // The files are read and decoded into local tables, and the lock is held just for the swap.
  mutex_guard lock(MUTEX_PCACHE);
  g_index.swap(index);
  g_used.swap(used);
  return 1;
}

int pcache_save(void) {
  std::vector<unsigned char> idx, used;
  int upto;
  {
    // A copy under the lock: the writes then run without holding up the sessions.
    mutex_guard lock(MUTEX_PCACHE);
    if (g_size == 0 || g_index.empty()) return 0;
    idx.resize(g_index.size() * PCACHE_ENTRY_BYTES);
    for (size_t i = 0; i < g_index.size(); i++) {
      unsigned char *p = &idx[i * PCACHE_ENTRY_BYTES];
      coding_put32(p, (uint32_t)g_index[i].slot);
      coding_put32(p + 4, g_index[i].w1);
      coding_put32(p + 8, g_index[i].w2);
    }
    used.resize(g_used.size() * 4);
    for (size_t i = 0; i < g_used.size(); i++) coding_put32(&used[i * 4], (uint32_t)g_used[i]);
    upto = g_upto;
  }
  int ok = write_whole(k_idx, idx);
  // The used table is skipped when the index could not be written, but the slot counter below is
  // still attempted.
  ok = ok && write_whole(k_used, used);
  char text[32];
  lib_snprintf(text, sizeof text, "%d\n", upto);
  if (!lib_file_replace_text(home_path(k_upto).c_str(), text, 0700)) ok = 0;
  return ok;
}

int pcache_upto_load(void) {
  FILE *f = DFOPEN(home_path(k_upto).c_str(), "rb");
  if (!f) return 0;
  char line[64] = "";
  if (!fgets(line, sizeof line, f)) line[0] = 0;
  DFCLOSE(f);
  mutex_guard lock(MUTEX_PCACHE);
  g_upto = atoi(line);
  // A counter outside the current ring, for example after N was lowered, restarts at 0, so the
  // next slot handed out is 1.
  if (g_upto < 0 || g_upto >= g_slots) g_upto = 0;
  return 1;
}

int pcache_upto_save(void) {
  char text[32];
  {
    mutex_guard lock(MUTEX_PCACHE);
    if (g_size == 0) return 0;
    lib_snprintf(text, sizeof text, "%d\n", g_upto);
  }
  return lib_file_replace_text(home_path(k_upto).c_str(), text, 0700);
}

int pcache_grp_load(void) {
  FILE *f = DFOPEN(home_path(k_grp).c_str(), "rb");
  if (!f) return 0;
  char line[PCACHE_TEXT_SIZE + 40];
  while (fgets(line, sizeof line, f)) {
    int number = atoi(line);
    char *tab = strchr(line, '\t');
    // Lines without a positive number or a tab are skipped. The name ends at the second tab that
    // pcache_grp_add writes.
    if (number <= 0 || !tab) continue;
    char *name = tab + 1;
    name[strcspn(name, "\t\r\n")] = 0;
    pcache_grp_put(name, number);
  }
  DFCLOSE(f);
  return 1;
}

int pcache_grp_put(const char *name, int number) {
  mutex_guard lock(MUTEX_PCACHE);
  g_groups[name] = number;
  // Keeps the next number above every one loaded, so a new group can't share the number of a
  // recorded one.
  if (number >= g_next_group) g_next_group = number + 1;
  return 1;
}

int pcache_grp_add(char *name) {
  // The map is keyed by lower-case names, so spellings that differ just in ASCII case share one
  // number. The caller's buffer is changed, so pass a copy if the original is still needed.
  for (char *p = name; *p; p++)
    if (*p >= 'A' && *p <= 'Z') *p = (char)(*p - 'A' + 'a');
  int number;
  {
    mutex_guard lock(MUTEX_PCACHE);
    if (g_size == 0) return 0;
    auto at = g_groups.find(name);
    if (at != g_groups.end()) return at->second;
    // Reserved at once, so that a second thread asking meanwhile gets the same number.
    number = g_next_group++;
    g_groups[name] = number;
  }
  FILE *f = DFOPEN(home_path(k_grp).c_str(), "ab");
  bool written = f && fprintf(f, "%d\t%s\t\n", number, name) > 0;
  if (f && DFCLOSE(f) != 0) written = false;
  if (!written) {
    emsg("pcache: cannot record group (%s) in %s\n", name, k_grp);
    mutex_guard lock(MUTEX_PCACHE);
    // Forgotten so that a later call tries to record the group again, under a new number. This
    // caller still gets the number it reserved.
    g_groups.erase(name);
  }
  return number;
}

// ---- Slots ----

char *pcache_slot_path(char *out, int slot) {
  char folder[PCACHE_TEXT_SIZE];
  {
    mutex_guard lock(MUTEX_PCACHE);
    lib_ncpy(folder, g_folder, PCACHE_TEXT_SIZE - 1);
  }
  // Files are spread over 100 folders by the last two digits: slot 12345 lies in "45/c12345.dat"
  // under the cache folder.
  lib_snprintf(out, PCACHE_TEXT_SIZE, "%s/%d/c%d.dat", folder, slot % 100, slot);
  return out;
}

int pcache_slot_next(char *path, int *slot) {
  {
    mutex_guard lock(MUTEX_PCACHE);
    if (g_size == 0) return 0;
    g_upto++;
    // The ring wraps to 1, not 0, because slot 0 means a free entry in the index. With 10,000
    // slots, 9999 is followed by 1.
    if (g_upto >= g_slots) g_upto = 1;
    *slot = g_upto;
  }
  pcache_slot_path(path, *slot);
  return 1;
}

int pcache_add(const char *path, int slot, const char *mid, const char *xref, int size) {
  std::vector<std::string> pairs;
  for (const char *p = xref ? xref : ""; *p;) {
    p += strspn(p, " \r\n");
    size_t len = strcspn(p, " \r\n");
    if (len) pairs.emplace_back(p, len);
    p += len;
  }
  // The first word is the host; each further group:number is a key.
  std::vector<std::pair<int, int>> keys;
  // Word 0, the host, is skipped. From "news.host alt.test:12 misc.test:7" come two keys, one for
  // each group. Words without a colon are ignored, and the last colon separates the number.
  for (size_t i = 1; i < pairs.size(); i++) {
    size_t colon = pairs[i].rfind(':');
    if (colon == std::string::npos) continue;
    char group[PCACHE_TEXT_SIZE];
    lib_ncpy(group, pairs[i].substr(0, colon).c_str(), PCACHE_TEXT_SIZE - 1);
    // Takes the lock itself, so all group numbers are collected before the lock is taken for the
    // entries.
    int gnum = pcache_grp_add(group);
    if (gnum > 0) keys.emplace_back(gnum, atoi(pairs[i].c_str() + colon + 1));
  }
  uint32_t w1 = 0, w2 = 0;
  hist_hash(mid, &w1, &w2);
  {
    mutex_guard lock(MUTEX_PCACHE);
    if (g_size == 0 || slot < 0 || slot >= g_slots) return 0;
    imsg("pcache_add(%s) h1=%d h2=%d id=%d\n", mid, (int)w1, (int)w2, slot);
    enter_locked(slot, w1, w2);
    for (const auto &k : keys) enter_locked(slot, (uint32_t)k.first, (uint32_t)k.second);
    // Replaces the size of the article that held this slot before. Its index entries aren't
    // cleared; pcache_find rejects them when the headers don't match.
    set_used_locked(slot, size);
  }
  (void)path;
  // Called with the lock released, since expiry takes it for short steps and deletes files in
  // between.
  pcache_expire(slot);
  return 1;
}

FILE *pcache_find(const char *mid, const char *group, int number, char *file_mid, char *file_xref) {
  uint32_t w1 = 0, w2 = 0;
  char pair[PCACHE_TEXT_SIZE + 20] = "";
  if (number != 0) {
    char name[PCACHE_TEXT_SIZE];
    lib_ncpy(name, group ? group : "", PCACHE_TEXT_SIZE - 1);
    // Works on a copy because the name is lower-cased in place. A group not seen before gets its
    // number here too, and a line in "pcache.grp".
    int gnum = pcache_grp_add(name);
    if (gnum <= 0) return nullptr;
    w1 = (uint32_t)gnum;
    w2 = (uint32_t)number;
    lib_snprintf(pair, sizeof pair, "%s:%d", group, number);
  } else {
    hist_hash(mid, &w1, &w2);
  }
  int slot;
  {
    mutex_guard lock(MUTEX_PCACHE);
    if (g_size == 0) return nullptr;
    g_lookups++;
    const pc_entry &e = entry_at(w1, w2);
    // Both words must match, since different keys can share a position. The slot is copied out
    // because the entry may change once the lock is released.
    slot = e.slot != 0 && e.w1 == w1 && e.w2 == w2 ? e.slot : 0;
  }
  if (number != 0) imsg("pcache: find group (%s) %d id=%d\n", group, number, slot);
  else imsg("pcache: find mid (%s) id=%d\n", mid, slot);
  if (slot == 0) return nullptr;
  char path[PCACHE_TEXT_SIZE];
  pcache_slot_path(path, slot);
  FILE *f = DFOPEN(path, "rb");
  // The file may have been expired since it was entered. That is a miss which counts neither as a
  // hit nor as a mismatch.
  if (!f) return nullptr;
  char fmid[PCACHE_TEXT_SIZE], xref[PCACHE_TEXT_SIZE];
  pcache_headers(f, fmid, xref);
  // The index alone proves nothing: the slot may have been refilled for another article, or two
  // Message-IDs may hash alike. The group comparison ignores case, so the caller's spelling of the
  // name will do.
  bool ok = number != 0 ? xref_has(xref, pair) : lib_stricmp(fmid, mid ? mid : "") == 0;
  if (ok) {
    if (file_mid) lib_ncpy(file_mid, fmid, PCACHE_TEXT_SIZE - 1);
    if (file_xref) lib_ncpy(file_xref, xref, PCACHE_TEXT_SIZE - 1);
    mutex_guard lock(MUTEX_PCACHE);
    g_hits++;
    // The stream stands where pcache_headers stopped reading, not at the start of the file; a
    // caller that wants the whole article has to rewind it.
    return f;
  }
  DFCLOSE(f);
  {
    mutex_guard lock(MUTEX_PCACHE);
    g_mismatches++;
  }
  if (number != 0) imsg("pcache: failed as didn't find gnum (%s) in %s\n", pair, path);
  else imsg("pcache: failed as didn't match mid (%s) (%s)\n", fmid, mid);
  return nullptr;
}

int pcache_expire(int slot) {
  int slots;
  {
    mutex_guard lock(MUTEX_PCACHE);
    // This test and the setting of g_expiring happen under one lock, so two threads can't both
    // start deleting.
    if (g_expiring || g_size == 0 || g_used_bytes <= (double)g_size) return 0;
    g_expiring = true;
    slots = g_slots;
  }
  // With 10,000 slots, slot 500 starts the deletion at 2500, while slot 9000 would give 11000 and
  // starts it at 0.
  int at = slot + PCACHE_EXPIRE_SKIP;
  if (at >= slots) at = 0;
  int visited = 0, deleted = 0;
  for (;;) {
    int size;
    {
      mutex_guard lock(MUTEX_PCACHE);
      // Checked again before each slot, so deletion stops as soon as the total fits, including
      // when other threads changed it meanwhile.
      if (g_used_bytes <= (double)g_size) break;
      if (at >= slots) at = 0;
      size = g_used[(size_t)at];
    }
    // Ends the search after about two rounds of the ring, for when files can't be deleted and the
    // total therefore doesn't fall.
    if (visited++ > 2 * slots) {
      emsg("pcache: Cannot find anything to expire %d %d\n", visited, slots);
      break;
    }
    if (size > 0) {
      char path[PCACHE_TEXT_SIZE];
      pcache_slot_path(path, at);
      // A file that is already gone counts as deleted, so its size leaves the total. After any
      // other failure the size stays recorded, and the slot is tried again on the next round.
      if (remove(path) != 0 && errno != ENOENT) {
        emsg("pcache: Expire (%s) failed %s\n", path, strerror(errno));
      } else {
        mutex_guard lock(MUTEX_PCACHE);
        set_used_locked(at, 0);
        deleted++;
      }
    }
    at++;
  }
  mutex_guard lock(MUTEX_PCACHE);
  g_expiring = false;
  return deleted;
}

int pcache_headers(FILE *f, char *mid, char *xref) {
  mid[0] = xref[0] = 0;
  char pcache[PCACHE_TEXT_SIZE] = "";
  if (fseek(f, 0, SEEK_SET) != 0) {
    imsg("pcache: seek failed %s\n", strerror(errno));
    return 0;
  }
  char line[PCACHE_TEXT_SIZE];
  int lines = 0;
  while (fgets(line, sizeof line, f)) {
    lines++;
    // Just a bare CR LF ends the headers; without one, reading goes on to the end of the file.
    if (strcmp(line, "\r\n") == 0) break;
    // The first value found is kept; later lines of the same name are not looked at.
    if (!mid[0]) header_line_value(line, mid, "Message-ID:");
    if (!xref[0]) header_line_value(line, xref, "Xref:");
    if (!pcache[0]) header_line_value(line, pcache, "X-Pcache:");
    // The rest of an over-long line is not a header line of its own.
    while (!strchr(line, '\n') && fgets(line, sizeof line, f)) {
    }
  }
  imsg("pcache: scanned %d lines looking for headers\n", lines);
  // X-Pcache is collected separately, so Xref wins whichever of the two comes first in the file.
  if (!xref[0]) lib_ncpy(xref, pcache, PCACHE_TEXT_SIZE - 1);
  return mid[0] && xref[0] ? 1 : 0;
}

// ---- Status ----

char *pcache_status(char *buf) {
  mutex_guard lock(MUTEX_PCACHE);
  // At least 1, to keep the hit rate below from dividing by zero; before the first lookup the text
  // therefore shows 1.
  int lookups = g_lookups > 0 ? g_lookups : 1;
  double used_pct = g_size > 0 ? g_used_bytes * 100.0 / (double)g_size : 0;
  lib_snprintf(buf, PCACHE_STATUS_SIZE, "Bodies %d/%d dup=%d %dmb/%dmb %2.0f%%, hits %d/%d of %d %2.0f%%", g_used_count,
               g_slots, g_dups, (int)(g_used_bytes / 1000000), (int)(g_size / 1000000), used_pct, g_hits, g_mismatches,
               lookups, g_hits * 100.0 / lookups);
  return buf;
}

int pcache_on(void) {
  mutex_guard lock(MUTEX_PCACHE);
  return g_size > 0 ? 1 : 0;
}

int pcache_slot_count(void) {
  mutex_guard lock(MUTEX_PCACHE);
  return g_slots;
}

int pcache_used_slots(void) {
  mutex_guard lock(MUTEX_PCACHE);
  return g_used_count;
}

double pcache_used_bytes(void) {
  mutex_guard lock(MUTEX_PCACHE);
  return g_used_bytes;
}

int pcache_used_size(int slot) {
  mutex_guard lock(MUTEX_PCACHE);
  // Also 0 when the cache is off, because the table is then empty.
  return slot >= 0 && slot < (int)g_used.size() ? g_used[(size_t)slot] : 0;
}

int pcache_upto(void) {
  mutex_guard lock(MUTEX_PCACHE);
  return g_upto;
}

// Points at the module's own buffer, whose text the next pcache_init replaces; it is not to be
// freed.
const char *pcache_folder(void) { return g_folder; }

void pcache_counts(int *lookups, int *hits, int *mismatches, int *dups) {
  mutex_guard lock(MUTEX_PCACHE);
  *lookups = g_lookups;
  *hits = g_hits;
  *mismatches = g_mismatches;
  *dups = g_dups;
}
