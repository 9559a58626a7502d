// The subject word index. Adding is a memory insert under lock kind 87 (FTS); the "ftscycle"
// thread appends one bucket's pending entries to its file each second (continuously while many
// wait). Searches read the files without the lock and the pending lists under it.
#include "news/store/fts.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "news/news.h"
#include "news/settings/nini.h"
#include "news/store/group.h"
#include "runtime/dfopen.h"
#include "runtime/dmalloc.h"
#include "runtime/emsg.h"
#include "runtime/lib_clock.h"
#include "runtime/lib_file.h"
#include "runtime/lib_hash.h"
#include "runtime/lib_match.h"
#include "runtime/lib_text.h"
#include "runtime/mutex.h"

namespace {

const char *const k_separators = " /\t\"'[]()<>\\.,;:!~?";

const char *const k_stop_words[] = {"re:", "re",   "is",  "if",  "the", "and", "or",  "yenc",
                                    "jpg", "jpeg", "gif", "dvd", "mpeg", "mp3", "divx"};
constexpr int k_stop_count = (int)(sizeof k_stop_words / sizeof k_stop_words[0]);

struct media_row {
  const char *ext;
  int type;
};
constexpr media_row k_media[] = {
    {".jpg", 1},   {".jpeg", 1}, {".gif", 1},  {".bmp", 1},  {".png", 1},   {".mp3", 3},
    {".divx", 2},  {".mpeg", 2}, {".mpg", 2},  {".avi", 2},  {".mov", 2},   {".codec", 2},
    {".vcd", 2},   {".svcd", 2}, {".vob", 2},  {".svcd", 2}, {".rar", 2},   {".wmv", 2},
};
// The longest extension above, its dot included.
constexpr size_t k_media_ext_max = 6;
static_assert(
    [] {
      for (const media_row &m : k_media)
        if (std::char_traits<char>::length(m.ext) > k_media_ext_max) return false;
      return true;
    }(),
    "k_media_ext_max holds every extension");

// A pending entry: the file form plus the bucket list's link.
struct fts_node {
  fts_entry e;
  fts_node *next;
};

// Under FTS.
fts_node *g_pending[FTS_BUCKETS];
int g_pending_count;
bool g_cache_loaded;  // this run has taken "ftscache.dat" back (or found none)

// The stop-word table: 451 chains of indexes into k_stop_words, built once.
int g_stop_first[FTS_STOP_SLOTS];
int g_stop_next[k_stop_count];
std::once_flag g_stop_once;

void stop_build(void) {
  for (int &s : g_stop_first) s = -1;
  for (int i = 0; i < k_stop_count; i++) {
    int slot = lib_hash_str(k_stop_words[i], FTS_STOP_SLOTS);
    g_stop_next[i] = g_stop_first[slot];
    g_stop_first[slot] = i;
  }
}

bool is_separator(char c) { return c != 0 && strchr(k_separators, c) != nullptr; }

// Cuts text in place at the separators into at most max non-empty words.
int split_words(char *text, char **words, int max) {
  int n = 0;
  char *p = text;
  while (*p && n < max) {
    while (is_separator(*p)) *p++ = 0;
    if (!*p) break;
    words[n++] = p;
    while (*p && !is_separator(*p)) p++;
  }
  if (*p) *p = 0;
  return n;
}

bool all_digits(const char *w) {
  for (; *w; w++)
    if (*w < '0' || *w > '9') return false;
  return true;
}

// Appends word to out (blank-separated, FTS_TEXT_SIZE bytes); false when it does not fit.
bool append_word(char *out, int *len, const char *word) {
  int wl = (int)strlen(word);
  int need = wl + (*len ? 1 : 0);
  if (*len + need > FTS_TEXT_SIZE - 1) return false;
  if (*len) out[(*len)++] = ' ';
  memcpy(out + *len, word, (size_t)wl);
  *len += wl;
  out[*len] = 0;
  return true;
}

// The word's first 14 characters, zero-padded.
void word_key(const char *word, char key[FTS_WORD_SIZE + 1]) {
  memset(key, 0, FTS_WORD_SIZE + 1);
  memcpy(key, word, std::min(strlen(word), (size_t)FTS_WORD_SIZE));
}

int bucket_of(const char *key) { return lib_hash_str(key, FTS_BUCKETS); }

int bucket_of_entry(const fts_entry &e) {
  char key[FTS_WORD_SIZE + 1];
  memcpy(key, e.word, FTS_WORD_SIZE);
  key[FTS_WORD_SIZE] = 0;
  return bucket_of(key);
}

fts_node *node_new(const fts_entry &e) {
  fts_node *n = (fts_node *)DMALLOC(sizeof(fts_node));
  n->e = e;
  n->e.reserved = 0;
  n->next = nullptr;
  return n;
}

// Puts n at the front of bucket b's list. FTS held.
void link_locked(fts_node *n, int b) {
  n->next = g_pending[b];
  g_pending[b] = n;
  g_pending_count++;
}

void free_list(fts_node *n) {
  while (n) {
    fts_node *next = n->next;
    DFREE(n);
    n = next;
  }
}

void drop_pending(void) {
  mutex_guard lock(MUTEX_FTS);
  for (fts_node *&n : g_pending) {
    free_list(n);
    n = nullptr;
  }
  g_pending_count = 0;
}

char *bucket_path(int b, char *out) {
  char name[64];
  snprintf(name, sizeof name, "fts/fts_%d.dat", b);
  return nini_work_file(name, out);
}

// A crash in the middle of an append leaves a part entry at the end; the next append must not
// start there, or every later entry of the file would be read askew.
void cut_torn_tail(FILE *f) {
  struct stat st;
  if (fstat(fileno(f), &st) != 0) return;
  off_t whole = st.st_size - st.st_size % FTS_ENTRY_SIZE;
  if (whole != st.st_size && ftruncate(fileno(f), whole) != 0)
    emsg("fts: cannot cut the torn end of %s %s\n", lib_nonnull(dfopen_name_of(f)), strerror(errno));
}

// Appends the bucket's pending entries to its file. FTS held.
int flush_bucket_locked(int b) {
  if (!g_pending[b]) return 0;
  char path[NINI_TEXT_SIZE];
  bucket_path(b, path);
  FILE *f = lib_fopen_mkdir(path, "ab", 504);
  if (!f) {
    emsg("fts: Could not write to (%s) %s\n", path, strerror(errno));
    return 0;
  }
  cut_torn_tail(f);
  int count = 0;
  for (fts_node *n = g_pending[b]; n; n = n->next) count++;
  std::vector<fts_entry> out;
  out.reserve((size_t)count);
  for (fts_node *n = g_pending[b]; n; n = n->next) out.push_back(n->e);
  size_t wrote = dfwrite(out.data(), sizeof(fts_entry), out.size(), f, __FILE__, __LINE__);
  if (wrote != out.size()) emsg("fts: count not append data %s %s\n", path, strerror(errno));
  free_list(g_pending[b]);
  g_pending[b] = nullptr;
  g_pending_count -= count;
  if (dfclose(f, __FILE__, __LINE__) != 0) emsg("fts: count not append data %s %s\n", path, strerror(errno));
  return 1;
}


// An article's count of matched words during a search.
struct art_count {
  int gid;
  int number;
  int count;
  int time;
  int next;  // index of the next article of the slot, -1 ends
};

struct search_state {
  std::vector<art_count> arts;
  int first[FTS_STOP_SLOTS];
  int first_total = 0;  // matches of the first word
};

void count_match(search_state &s, const fts_entry &e) {
  int slot = (int)(((long long)e.gid * 1000 + e.number) % FTS_STOP_SLOTS);
  if (slot < 0) slot += FTS_STOP_SLOTS;
  for (int i = s.first[slot]; i >= 0; i = s.arts[(size_t)i].next) {
    art_count &a = s.arts[(size_t)i];
    if (a.gid == e.gid && a.number == e.number) {
      a.count++;
      return;
    }
  }
  s.arts.push_back({e.gid, e.number, 1, e.time, s.first[slot]});
  s.first[slot] = (int)s.arts.size() - 1;
}

// Counts e when it matches key (and media). false once the source's scan must stop.
bool scan_one(search_state &s, const fts_entry &e, const char *key, int media, bool first_word, int *hits) {
  if (memcmp(e.word, key, FTS_WORD_SIZE) != 0) return true;
  if (media && e.media != media) return true;
  (*hits)++;
  count_match(s, e);
  if (first_word) s.first_total++;
  return s.first_total <= FTS_FIRST_WORD_CAP;
}

void scan_file(search_state &s, int b, const char *key, int media, bool first_word, int *hits) {
  char path[NINI_TEXT_SIZE];
  bucket_path(b, path);
  FILE *f = DFOPEN(path, "rb");
  if (!f) return;
  std::vector<fts_entry> buf(1024);
  bool go = true;
  while (go) {
    size_t n = dfread(buf.data(), sizeof(fts_entry), buf.size(), f, __FILE__, __LINE__);
    if (n == 0) break;
    for (size_t i = 0; i < n && go; i++) go = scan_one(s, buf[i], key, media, first_word, hits);
  }
  DFCLOSE(f);
}

// Copies the whole entries of from into to; the count, -1 when a write failed.
long long copy_entries(FILE *from, FILE *to) {
  std::vector<fts_entry> buf(1024);
  long long count = 0;
  for (size_t n; (n = dfread(buf.data(), sizeof(fts_entry), buf.size(), from, __FILE__, __LINE__)) > 0;) {
    if (dfwrite(buf.data(), sizeof(fts_entry), n, to, __FILE__, __LINE__) != n) return -1;
    count += (long long)n;
  }
  return count;
}

bool in_range(const fts_entry &e) {
  int low, high, count;
  if (!group_range(e.gid, &low, &high, &count)) return false;
  return e.number >= low && e.number <= high;
}

// Rewrites one bucket file keeping the entries of articles within their group's range. The
// bulk is filtered without the lock; what the flush thread appended meanwhile is copied as it
// is under the lock, and the new file replaces the old one in one rename.
int expire_bucket(int b) {
  char path[NINI_TEXT_SIZE], tmp[NINI_TEXT_SIZE + 8];
  bucket_path(b, path);
  FILE *old = DFOPEN(path, "rb");
  if (!old) return 1;
  lib_snprintf(tmp, (int)sizeof tmp, "%s_new", path);
  FILE *out = DFOPEN(tmp, "wb");
  if (!out) {
    emsg("Failed during expire one %d %s\n", b, strerror(errno));
    DFCLOSE(old);
    return 0;
  }
  struct stat st;
  long long whole = fstat(fileno(old), &st) == 0 ? st.st_size / FTS_ENTRY_SIZE : 0;
  std::vector<fts_entry> buf(1024);
  bool ok = true;
  long long done = 0;
  while (ok && done < whole) {
    size_t want = (size_t)std::min<long long>((long long)buf.size(), whole - done);
    size_t n = dfread(buf.data(), sizeof(fts_entry), want, old, __FILE__, __LINE__);
    if (n == 0) break;
    done += (long long)n;
    size_t kept = 0;
    for (size_t i = 0; i < n; i++)
      if (in_range(buf[i])) buf[kept++] = buf[i];
    if (kept && dfwrite(buf.data(), sizeof(fts_entry), kept, out, __FILE__, __LINE__) != kept) ok = false;
  }
  mutex_guard lock(MUTEX_FTS);
  if (ok && copy_entries(old, out) < 0) ok = false;
  DFCLOSE(old);
  if (!lib_file_finish_tmp(out, __FILE__, __LINE__)) ok = false;
  if (!ok) {
    emsg("Failed during expire one %d %s\n", b, strerror(errno));
    remove(tmp);
    return 0;
  }
  if (!lib_file_commit_tmp(tmp, path, __FILE__, __LINE__)) {
    emsg("rename failed (%s) %s\n", path, strerror(errno));
    remove(tmp);
    return 0;
  }
  return 1;
}

}  // namespace

int fts_is_stopword(const char *word) {
  if (!word || !*word) return 0;
  std::call_once(g_stop_once, stop_build);
  for (int i = g_stop_first[lib_hash_str(word, FTS_STOP_SLOTS)]; i >= 0; i = g_stop_next[i])
    if (strcmp(k_stop_words[i], word) == 0) return 1;
  return 0;
}

int fts_file_type(const char *group, const char *subject, int *type) {
  *type = FTS_MEDIA_NONE;
  if (!subject) return 0;
  for (const char *p = strchr(subject, '.'); p; p = strchr(p + 1, '.')) {
    // The bytes after the dot lower-cased once, not once for each extension: a subject with many
    // dots (a message-id in it) cost a case-blind compare per dot and extension.
    char low[k_media_ext_max];
    size_t n = 0;
    for (; n < sizeof low && p[n]; n++) low[n] = (char)(p[n] >= 'A' && p[n] <= 'Z' ? p[n] - 'A' + 'a' : p[n]);
    if (n < 2) continue;
    for (const media_row &m : k_media) {
      if (m.ext[1] != low[1]) continue;
      size_t i = 2;
      while (m.ext[i] && i < n && m.ext[i] == low[i]) i++;
      if (!m.ext[i]) {
        *type = m.type;
        return 1;
      }
    }
  }
  if (!strstr(subject, "yenc") && !strstr(subject, ".par")) return 0;
  const char *g = group ? group : "";
  if (lib_list_match("*mp3*", g))
    *type = FTS_MEDIA_AUDIO;
  else if (lib_list_match("*picture*", g))
    *type = FTS_MEDIA_PICTURE;
  else if (lib_list_match("*dvd*", g) || lib_list_match("*mpeg*", g) || lib_list_match("*divx*", g))
    *type = FTS_MEDIA_VIDEO;
  return 1;
}

int fts_words(const char *subject, char *out) {
  out[0] = 0;
  char copy[FTS_TEXT_SIZE];
  lib_ncpy(copy, subject ? subject : "", FTS_TEXT_SIZE - 1);
  char *words[FTS_MAX_WORDS];
  int n = split_words(copy, words, FTS_MAX_WORDS);
  int len = 0, kept = 0;
  for (int i = 0; i < n; i++) {
    char *w = words[i];
    for (char *c = w; *c; c++)
      if (*c == '-' || *c == '+') *c = '_';
    if (all_digits(w) && atoi(w) < 100) continue;
    if (strlen(w) <= 2 || fts_is_stopword(w)) continue;
    if (!append_word(out, &len, w)) break;
    kept++;
    if (!strchr(w, '_')) continue;
    char parts[FTS_TEXT_SIZE];
    lib_ncpy(parts, w, FTS_TEXT_SIZE - 1);
    for (char *save = nullptr, *part = strtok_r(parts, "_-", &save); part; part = strtok_r(nullptr, "_-", &save)) {
      if (strlen(part) <= 3 || atoi(part) != 0 || fts_is_stopword(part)) continue;
      if (!append_word(out, &len, part)) return kept;
      kept++;
    }
  }
  return kept;
}

int fts_add(int gid, int number, const char *subject, int when) {
  if (!subject || !*subject) return 0;
  char group[GROUP_TEXT_SIZE];
  group_name(gid, group);
  int media = 0;
  if (!fts_file_type(group, subject, &media) && !nini_int(nullptr, NINI_G_FTS_ALL)) return 0;
  char name[1000], file[101];
  int part = 1, total = 1;
  // Only the last part of a multi-part post is indexed.
  if (lib_subject_part(subject, name, file, &part, &total) && part < total) return 0;

  char lower[FTS_TEXT_SIZE], washed[FTS_TEXT_SIZE];
  lib_ncpy(lower, subject, FTS_TEXT_SIZE - 1);
  lib_str_lower(lower);
  fts_words(lower, washed);
  dmsg("fts: adding (%s)\n", washed);
  char *words[FTS_MAX_WORDS];
  int n = split_words(washed, words, FTS_MAX_WORDS);
  fts_entry entries[FTS_MAX_WORDS];
  int count = 0;
  for (int i = 0; i < n; i++) {
    bool seen = false;
    for (int j = 0; j < i && !seen; j++) seen = strcmp(words[j], words[i]) == 0;
    if (seen) continue;
    fts_entry &e = entries[count++];
    memset(&e, 0, sizeof e);
    memcpy(e.word, words[i], std::min(strlen(words[i]), (size_t)FTS_WORD_SIZE));
    e.position = (uint8_t)i;
    e.media = (uint8_t)media;
    e.gid = gid;
    e.number = number;
    e.time = when;
  }
  if (!count) return 0;
  // Made before the lock is taken: the intake threads wait on it only for the linking.
  fts_node *nodes[FTS_MAX_WORDS];
  int buckets[FTS_MAX_WORDS];
  for (int i = 0; i < count; i++) {
    nodes[i] = node_new(entries[i]);
    buckets[i] = bucket_of_entry(entries[i]);
  }
  mutex_guard lock(MUTEX_FTS);
  for (int i = 0; i < count; i++) link_locked(nodes[i], buckets[i]);
  return 1;
}

fts_hit *fts_search(const char *const *words, int count, int *hits, int, int, int media) {
  search_state s;
  for (int &f : s.first) f = -1;
  for (int w = 0; w < count; w++) {
    int dummy = 0;
    int *h = hits ? &hits[w] : &dummy;
    *h = 0;
    char key[FTS_WORD_SIZE + 1];
    word_key(words[w] ? words[w] : "", key);
    int b = bucket_of(key);
    bool first = w == 0;
    scan_file(s, b, key, media, first, h);
    mutex_guard lock(MUTEX_FTS);
    for (fts_node *n = g_pending[b]; n; n = n->next)
      if (!scan_one(s, n->e, key, media, first, h)) break;
  }
  int best = 0;
  for (const art_count &a : s.arts) best = std::max(best, a.count);
  fts_hit *head = nullptr, **tail = &head;
  int taken = 0;
  for (; best > 0 && taken < FTS_MAX_RESULTS; best--) {
    for (int slot = 0; slot < FTS_STOP_SLOTS; slot++) {
      for (int i = s.first[slot]; i >= 0; i = s.arts[(size_t)i].next) {
        const art_count &a = s.arts[(size_t)i];
        if (a.count != best) continue;
        fts_hit *h = (fts_hit *)DMALLOC(sizeof(fts_hit));
        *h = {a.gid, a.number, a.count, a.time, nullptr};
        *tail = h;
        tail = &h->next;
        taken++;
      }
    }
  }
  return head;
}

void fts_free_results(fts_hit *list) {
  while (list) {
    fts_hit *next = list->next;
    DFREE(list);
    list = next;
  }
}

int fts_cycle(void) {
  std::call_once(g_stop_once, stop_build);
  fts_load_cache();
  int b = 0;
  while (!news_exiting()) {
    // Sleeps in short steps so that the stop is not held up by a whole second.
    for (int i = 0; i < 10 && !news_exiting() && fts_pending() < FTS_BUSY_PENDING; i++) lib_sleep_ms(100);
    if (news_exiting()) break;
    mutex_guard lock(MUTEX_FTS);
    flush_bucket_locked(b);
    b = (b + 1) % FTS_BUCKETS;
  }
  return 1;
}

int fts_flush_all(void) {
  int written = 0;
  for (int b = 0; b < FTS_BUCKETS && !news_exiting(); b++) {
    mutex_guard lock(MUTEX_FTS);
    written += flush_bucket_locked(b);
  }
  return written;
}

int fts_clear_all(void) {
  drop_pending();
  char path[NINI_TEXT_SIZE];
  for (int b = 0; b < FTS_BUCKETS; b++) remove(bucket_path(b, path));
  return 1;
}

int fts_expire(void) {
  int ok = 1;
  for (int b = 0; b < FTS_BUCKETS; b++)
    if (!expire_bucket(b)) ok = 0;
  return ok;
}

int fts_save_cache(void) {
  char path[NINI_TEXT_SIZE], tmp[NINI_TEXT_SIZE];
  nini_work_file("ftscache.dat", path);
  nini_work_file("ftscache.tmp", tmp);
  FILE *f = DFOPEN(tmp, "wb");
  if (!f) {
    emsg("Cannot write ftscache.dat %s\n", strerror(errno));
    return 0;
  }
  bool ok = true;
  // A stop before the flush thread took the last run's cache back must not lose it.
  int got = MUTEX_GET_WAIT(MUTEX_FTS, 5);
  bool loaded = g_cache_loaded;
  if (got) MUTEX_FREE(MUTEX_FTS);
  if (!loaded) {
    FILE *old = DFOPEN(path, "rb");
    if (old) {
      if (copy_entries(old, f) < 0) ok = false;
      DFCLOSE(old);
    }
  }
  std::vector<fts_entry> buf;
  for (int b = 0; b < FTS_BUCKETS && ok; b++) {
    // A stuck holder must not block the exit: the bucket is written without the lock then.
    int held = MUTEX_GET_WAIT(MUTEX_FTS, 5);
    buf.clear();
    for (fts_node *n = g_pending[b]; n; n = n->next) buf.push_back(n->e);
    if (held) MUTEX_FREE(MUTEX_FTS);
    if (!buf.empty() && dfwrite(buf.data(), sizeof(fts_entry), buf.size(), f, __FILE__, __LINE__) != buf.size())
      ok = false;
  }
  if (!lib_file_finish_tmp(f, __FILE__, __LINE__)) ok = false;
  if (!ok || !lib_file_commit_tmp(tmp, path, __FILE__, __LINE__)) {
    emsg("Cannot write ftscache.dat %s\n", strerror(errno));
    remove(tmp);
    return 0;
  }
  return 1;
}

int fts_load_cache(void) {
  char path[NINI_TEXT_SIZE];
  nini_work_file("ftscache.dat", path);
  mutex_guard lock(MUTEX_FTS);
  if (g_cache_loaded) return 0;
  g_cache_loaded = true;
  FILE *f = DFOPEN(path, "rb");
  if (!f) {
    if (errno != ENOENT) emsg("Cannot read ftscache.dat %s\n", strerror(errno));
    return 0;
  }
  int count = 0;
  fts_entry e;
  while (dfread(&e, sizeof e, 1, f, __FILE__, __LINE__) == 1) {
    link_locked(node_new(e), bucket_of_entry(e));
    count++;
  }
  DFCLOSE(f);
  remove(path);
  return count;
}

int fts_pending(void) {
  mutex_guard lock(MUTEX_FTS);
  return g_pending_count;
}

int fts_reset(void) {
  drop_pending();
  mutex_guard lock(MUTEX_FTS);
  g_cache_loaded = false;
  return 1;
}
