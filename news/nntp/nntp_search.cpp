// XOSEARCH over the subject index, the per-owner download queue (XQADD, XQSTATUS, XQDELETE,
// XQLIST), FCMD for clients of the old control tool, and the daily usage log of bodies sent.
#include <ctype.h>
#include <limits.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "news/link/mlink.h"
#include "news/news.h"
#include "news/nntp/nntp.h"
#include "news/nntp/nntp_int.h"
#include "news/settings/nini.h"
#include "news/settings/nlib.h"
#include "news/store/fts.h"
#include "news/store/group.h"
#include "news/store/xhash.h"
#include "news/store/xover.h"
#include "runtime/dfopen.h"
#include "runtime/emsg.h"
#include "runtime/lib_file.h"
#include "runtime/lib_match.h"
#include "runtime/lib_text.h"
#include "runtime/lib_text_split.h"
#include "runtime/tcplib.h"

namespace {

enum {
  SEARCH_END_DEFAULT = 50,
  SEARCH_SPAN = 100,       // an end further past the start than this ...
  SEARCH_SPAN_CUT = 200,   // ... becomes start + 200
  SEARCH_OPTIONS = 6,      // words 4 to 9
  SEARCH_BEFORE_AHEAD = 25920000,
  SEARCH_LINE = 4000,
  QUEUE_CAP = 330000,
  // Fields after the 30th are dropped by tab_parts, so a group=, item= or id= field is matched
  // only when it stands among the first 30 of its line.
  QUEUE_PARTS = 30,
  LOGUSE_WAIT_S = 10,
};

int now_s() { return (int)time(nullptr); }

// Queue appends of one owner never interleave: one lock for all queue file changes.
std::mutex g_queue_mu;

// Opened by the first write and kept open between writes; null means the next write opens it
// again.
FILE *g_loguse = nullptr;  // under the "loguse" object lock

// The words of an entry split at tabs.
std::vector<std::string> tab_parts(const std::string &text, int max) {
  // Empty fields are kept and text beyond max fields is dropped: with max 2, "a\tb\tc" gives "a"
  // and "b". An empty text gives one empty field, not none.
  std::vector<std::string> parts;
  size_t at = 0;
  while ((int)parts.size() < max) {
    size_t tab = text.find('\t', at);
    parts.push_back(text.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
    if (tab == std::string::npos) break;
    at = tab + 1;
  }
  return parts;
}

// Compares whole fields, so "id=1" does not match "id=12".
bool has_part(const std::vector<std::string> &parts, const std::string &want) {
  for (const auto &p : parts)
    if (p == want) return true;
  return false;
}

std::string line_without_end(const char *line) {
  std::string s(line);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// The name is lowered first because the read list is matched against lower-case names; an empty
// list means the session has no restriction.
bool group_readable(mlink *m, int gid) {
  char name[GROUP_TEXT_SIZE];
  group_name(gid, name);
  lib_str_lower(name);
  const char *groups = mlink_read_groups(m);
  return !groups[0] || lib_list_match_trim(groups, name);
}

// The owner when it may name a file: not "." or "..", no path separators, no control bytes.
bool owner_ok(const char *owner) {
  if (!owner[0] || strcmp(owner, ".") == 0 || strcmp(owner, "..") == 0) return false;
  // Read as unsigned so that bytes above 127, as in UTF-8 names, pass; as signed chars they would
  // be negative and fail the test for control bytes.
  for (const unsigned char *p = (const unsigned char *)owner; *p; p++)
    if (*p == '/' || *p == '\\' || *p == ':' || *p < 32 || *p == 127) return false;
  return true;
}

}  // namespace

// ---- XOSEARCH ----

int nntp_cmd_xosearch(mlink *m, const char *, const char *line) {
  if (!nntp_limit_check(m, 0)) return 0;
  if (m->login_required) {
    nntp_printf(m, "480 authentication required to read (XOSEARCH) %s\r\n", m->login_reason);
    return 0;
  }
  char copy[NNTP_LINE_SIZE];
  // The split needs a buffer it can write to, and line is const.
  lib_ncpy(copy, line, NNTP_LINE_MAX);
  char *word[12] = {};
  int n = lib_split(copy, word, " \t", 11);
  // Three words are the least that make a search: the command, the range and the phrase.
  if (n < 3) {
    nntp_printf(m, "501 Syntax: XOSEARCH range phrase [options]\r\n");
    return 0;
  }
  // atoi stops at the hyphen, so "10-20" starts at 10. "10-" runs to 50, a lone "7" asks for hit 7
  // only, and "1-500" is cut to 1-201 because 500 lies more than 100 past the start.
  int start = atoi(word[1]), end;
  const char *hyphen = strchr(word[1], '-');
  if (hyphen)
    end = hyphen[1] ? atoi(hyphen + 1) : SEARCH_END_DEFAULT;
  else
    end = start;
  // In 64 bits: a start near the largest number must not wrap the span round.
  if ((long long)end > (long long)start + SEARCH_SPAN)
    end = (int)std::min<long long>((long long)start + SEARCH_SPAN_CUT, INT_MAX);

  char phrase[FTS_TEXT_SIZE];
  lib_ncpy(phrase, word[2], FTS_TEXT_SIZE - 1);
  lib_str_lower(phrase);
  // Kept apart from the washed words for the ranking below: "red+car" becomes "red car", which
  // must then appear in the overview line as it stands.
  std::string exact(phrase);
  for (char &c : exact)
    if (c == '+') c = ' ';
  char washed[FTS_TEXT_SIZE] = "";
  fts_words(phrase, washed);
  printf("washed phrase (%s)\n", washed);
  std::vector<std::string> words;
  {
    char split[FTS_TEXT_SIZE];
    lib_ncpy(split, washed, FTS_TEXT_SIZE - 1);
    char *w[FTS_MAX_WORDS + 1];
    int count = lib_split(split, w, " ,", FTS_MAX_WORDS);
    for (int i = 0; i < count; i++)
      if (w[i][0]) words.emplace_back(w[i]);
  }
  int type = 0;
  // Without options the time window opens at 0 and closes well ahead of the present, so hits dated
  // somewhat in the future still fall inside it.
  int since = 0, before = now_s() + SEARCH_BEFORE_AHEAD;
  for (int i = 3; i < n && i < 3 + SEARCH_OPTIONS; i++) {
    char opt[NNTP_LINE_SIZE];
    lib_ncpy(opt, word[i], NNTP_LINE_MAX);
    lib_str_lower(opt);
    if (lib_str_has_prefix(opt, "groups=")) {
    } else if (lib_str_has_prefix(opt, "ftype=")) {
      fts_file_type("", opt, &type);
      imsg("search: type (%s) %d\n", opt, type);
    } else if (lib_str_has_prefix(opt, "since=")) {
      since = atoi(opt + 6);
    } else if (lib_str_has_prefix(opt, "before=")) {
      before = atoi(opt + 7);
    } else if (opt[0]) {
      emsg("Invalid search option (%s)\n", opt);
    }
  }
  imsg("xosearch: file type %d\n", type);

  // These pointers borrow the text held in words, so words must not change until the search has
  // returned.
  std::vector<const char *> list;
  for (const auto &w : words) list.push_back(w.c_str());
  std::vector<int> hits(list.size() + 1, 0);
  // A phrase that washes down to no words runs no search: the reply is then a 229 line with 0
  // matches and the end line.
  fts_hit *results = list.empty() ? nullptr : fts_search(list.data(), (int)list.size(), hits.data(), before, since, type);
  // The total adds up the counts of the single words: hits of 3 and 4 give "Matches: 7,
  // Individuals: 3 4". It is taken before the rights check and the range, so it does not tell how
  // many lines follow.
  long long sum = 0;
  for (size_t i = 0; i < list.size(); i++) sum += hits[i];
  char first[NNTP_LINE_SIZE * 2];
  lib_snprintf(first, sizeof first, "229 Matches: %lld, Individuals:", sum);
  for (size_t i = 0; i < list.size(); i++) lib_snprintf_cat(first, sizeof first, " %d", hits[i]);
  lib_snprintf_cat(first, sizeof first, "\r\n");
  imsg("xosearch: %s", first);
  std::string out = first;
  int shown = 0, missing = 0, sent = 0;
  int now = now_s();
  for (fts_hit *h = results; h; h = h->next) {
    // The search is given no read list, so rights are checked hit by hit. This comes before the
    // numbering, so a hidden hit neither uses up a place in the range nor shows in the missing
    // count.
    if (!group_readable(m, h->gid)) continue;
    char over[SEARCH_LINE];
    int len = 0;
    if (!xover_get(h->gid, h->number, over, (int)sizeof over, &len)) {
      imsg("xosearch: could not retrieve %d:%d\n", h->gid, h->number);
      missing++;
      continue;
    }
    double score = h->count;
    if (h->time) score += (double)(now - h->time) / 300000;
    // Only this copy is lowered, to compare with the lowered phrase; the client gets the overview
    // line in its own case.
    std::string lower(over);
    for (char &c : lower) c = (char)tolower((unsigned char)c);
    if (!exact.empty() && lower.find(exact) != std::string::npos) score += 20;
    char *cr = strchr(over, '\r');
    if (!cr) {
      printf("s was null\n");
      continue;
    }
    // The tail begins with its own tab, so one that already ends the line is dropped to avoid an
    // empty field between them.
    if (cr > over && cr[-1] == '\t') cr--;
    *cr = 0;
    // Places count only hits that are readable and have a usable overview line. For range 2-3 the
    // first is passed over, the next two are sent and the fourth ends the loop.
    shown++;
    if (shown > end) break;
    if (shown < start) continue;
    char name[GROUP_TEXT_SIZE];
    group_name(h->gid, name);
    char tail[GROUP_TEXT_SIZE + 100];
    lib_snprintf(tail, sizeof tail, "\tfts_score: %3.2f\tfts_group: %s:%d\t\r\n", score, name, h->number);
    out += over;
    out += tail;
    sent++;
    // Long answers go out as they grow.
    if (out.size() > 30000) {
      tcp_write(m->link, out.data(), (int)out.size());
      out.clear();
    }
  }
  xhash_thread_release();
  fts_free_results(results);
  imsg("xosearch:  finished, got %d responses, couldn't find %d\n", sent, missing);
  out += ".\r\n";
  tcp_write(m->link, out.data(), (int)out.size());
  return 1;
}

// ---- Download queue ----

int xq_path(mlink *m, char *path, char *owner) {
  // The owner is filled in before any refusal because callers print it in their error replies;
  // path is then left empty.
  lib_ncpy(owner, m->who.user ? m->who.user_name : m->who.peer_name, NNTP_LINE_MAX);
  path[0] = 0;
  if (!owner_ok(owner)) return 0;
  char work[NINI_TEXT_SIZE];
  nini_str_copy(nullptr, NINI_G_WORK_PATH, work, (int)sizeof work);
  // Queues are spread over directories by first character: "alice" goes to xq/a/alice.dat. A
  // leading dot uses "dot", since a directory named "." would be xq itself.
  char first[4] = {owner[0], 0};
  lib_snprintf(path, NNTP_LINE_SIZE, "%s/xq/%s/%s.dat", work, owner[0] == '.' ? "dot" : first, owner);
  return 1;
}

// Takes no lock of its own: XQADD calls it with g_queue_mu held, and locking that mutex again on
// the same thread would be an error. An entry counts as queued when one stored line holds both its
// group= and its item= field.
int xq_is_queued(mlink *m, const char *entry) {
  char path[NNTP_LINE_SIZE], owner[NNTP_LINE_SIZE];
  if (!xq_path(m, path, owner)) return 0;
  // Stands in for a field the entry lacks; a stored line would need a field that is exactly "none"
  // to match it.
  std::string group = "none", item = "none";
  for (const auto &p : tab_parts(line_without_end(entry), QUEUE_PARTS)) {
    if (lib_str_has_prefix(p.c_str(), "group=")) group = p;
    if (lib_str_has_prefix(p.c_str(), "item=")) item = p;
  }
  FILE *f = fopen(path, "r");
  // No file yet means nothing is queued for this owner, not a failure.
  if (!f) return 0;
  char line[NNTP_LINE_SIZE * 4];
  int found = 0;
  while (!found && fgets(line, sizeof line, f)) {
    auto parts = tab_parts(line_without_end(line), QUEUE_PARTS);
    found = has_part(parts, group) && has_part(parts, item);
  }
  fclose(f);
  return found;
}

int nntp_cmd_xqadd(mlink *m, const char *arg, const char *line) {
  char path[NNTP_LINE_SIZE], owner[NNTP_LINE_SIZE];
  if (!xq_path(m, path, owner)) {
    nntp_printf(m, "500 Nothing queued for this user %s\r\n", owner);
    return 0;
  }
  // Skips the six characters of the command word and its space, leaving the entry with its tabs
  // intact.
  const char *entry = strlen(line) > 6 ? line + 6 : "";
  // Held from the duplicate check to the append, so two links of one owner cannot both find an
  // entry missing and both add it.
  std::lock_guard<std::mutex> lk(g_queue_mu);
  if (xq_is_queued(m, entry)) {
    nntp_printf(m, "500 Sorry that message is already in your download queue\r\n");
    return 0;
  }
  lib_mkdir_parents(path, 0700);
  FILE *f = fopen(path, "a");
  if (!f) {
    char text[NNTP_LINE_SIZE];
    lib_snprintf(text, sizeof text, "500 Unable to write que file (%s) (%s) user (%s)\r\n", path, strerror(errno), owner);
    emsg("%s", text);
    nntp_printf(m, "%s", text);
    return 0;
  }
  // The size is tested before the append, so a file of exactly 330000 bytes still takes one more
  // entry and may end above the cap.
  struct stat st;
  if (fstat(fileno(f), &st) == 0 && st.st_size > QUEUE_CAP) {
    fclose(f);
    nntp_printf(m, "500 Sorry too much data queued, download it %s\r\n", path);
    return 0;
  }
  if (arg && strlen(arg) > 6) fprintf(f, "%s\tdate=%d\n", entry, now_s());
  fclose(f);
  nntp_printf(m, "200 %s stored OK\r\n", owner);
  return 1;
}

int nntp_cmd_xqstatus(mlink *m, const char *, const char *) {
  nntp_printf(m, "200 status forgotten oops (not coded yet)\r\n");
  return 1;
}

int nntp_cmd_xqdelete(mlink *m, const char *arg, const char *) {
  char path[NNTP_LINE_SIZE], owner[NNTP_LINE_SIZE];
  if (!xq_path(m, path, owner)) {
    nntp_printf(m, "500 Nothing queued for this user %s\r\n", owner);
    return 0;
  }
  // Covers the whole copy and replacement: an entry appended by XQADD in between would go into the
  // old file and be lost with it.
  std::lock_guard<std::mutex> lk(g_queue_mu);
  FILE *in = fopen(path, "r");
  if (!in) {
    nntp_printf(m, "500 Nothing queued for this user %s\r\n", owner);
    return 0;
  }
  // The extra 8 bytes leave room for "_new" after the longest path. The copy lies beside the queue
  // file, so the replacement is a rename within one directory.
  char tmp[NNTP_LINE_SIZE + 8];
  lib_snprintf(tmp, sizeof tmp, "%s_new", path);
  FILE *out = DFOPEN(tmp, "w");
  if (!out) {
    nntp_printf(m, "500 Cannot write %s %s\r\n", tmp, strerror(errno));
    fclose(in);
    return 0;
  }
  char key[64];
  // The argument is reduced to its leading number: "12 x" looks for "id=12", and an argument
  // without digits looks for "id=0".
  lib_snprintf(key, sizeof key, "id=%d", atoi(arg ? arg : ""));
  int count = 0;
  char line[NNTP_LINE_SIZE * 4];
  while (fgets(line, sizeof line, in)) {
    if (has_part(tab_parts(line_without_end(line), QUEUE_PARTS), key))
      count++;
    else
      fputs(line, out);
  }
  fclose(in);
  // The new file replaces the old in one step: a crash leaves one of them whole.
  if (lib_file_finish_tmp(out, __FILE__, __LINE__)) {
    if (!lib_file_commit_tmp(tmp, path, __FILE__, __LINE__)) emsg("Rename %s failed %s\n", tmp, strerror(errno));
  } else {
    // The copy could not be finished, so it is discarded and the old queue stays in place.
    remove(tmp);
  }
  if (count)
    nntp_printf(m, "200 %d records deleted for (%s) OK\r\n", count, key);
  else
    nntp_printf(m, "500 Nothing found to delete matching (%s) OK\r\n", key);
  return 1;
}

int nntp_cmd_xqlist(mlink *m, const char *, const char *) {
  char path[NNTP_LINE_SIZE], owner[NNTP_LINE_SIZE];
  // Even when xq_path refuses the owner it has filled in the name, which the reply below needs.
  FILE *f = xq_path(m, path, owner) ? fopen(path, "r") : nullptr;
  if (!f) {
    nntp_printf(m, "500 Nothing queued for this user %s\r\n", owner);
    return 0;
  }
  std::string out = "200 xqlist data follows for (";
  out += owner;
  out += ")\r\n";
  char line[NNTP_LINE_SIZE * 4];
  while (fgets(line, sizeof line, f)) {
    if (line[0] == '.') out += '.';  // dot-stuffed, so a queued "." cannot end the list early
    out += line_without_end(line);
    out += "\r\n";
  }
  fclose(f);
  out += ".\r\n";
  nntp_write(m, out.data(), (int)out.size());
  return 1;
}

int nntp_cmd_fcmd(mlink *m, const char *, const char *) {
  static const char text[] =
      " ERROR - You are using OMBRIX tarnil with ZARVONEWS - you need to use the tarnil[.exe] in the ZARVONEWS "
      "directory\r\n"
      " You may want to copy it to /usr/local/bin or \\winnt\\system32\r\n"
      ".\r\n";
  // The size is that of the array less its closing zero byte, which must not go out on the wire.
  nntp_write(m, text, (int)sizeof text - 1);
  return 1;
}

// ---- Usage log ----

char *nntp_loguse_path(char *buf) {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char name[64];
  // tm_year counts from 1900 and tm_mon from 0, so 5 March 2024 (124 and 2) gives
  // loguse/u_20240305.log. The day is that of local time.
  lib_snprintf(name, sizeof name, "loguse/u_%04d%02d%02d.log", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return nini_home_file(name, buf);
}

// The caller must hold the "loguse" lock. An open file is used as it is, whatever the date, so
// moving to the next day's file takes a loguse_close first. After a failed open the next call
// tries again.
int loguse_open(void) {
  if (g_loguse) return 1;
  char path[NINI_TEXT_SIZE];
  nntp_loguse_path(path);
  lib_mkdir_parents(path, 0700);
  g_loguse = fopen(path, "a");
  return g_loguse != nullptr;
}

int loguse_close(void) {
  if (!OBJECT_LOCK("loguse", LOGUSE_WAIT_S)) return 0;
  if (g_loguse) fclose(g_loguse);
  // Cleared under the same lock, so no writer can use the closed handle and the next write opens
  // the file for the current day.
  g_loguse = nullptr;
  OBJECT_RELEASE("loguse");
  return 1;
}

// Returns 1 only when a line was handed to the log; 0 when logging is off, the lock was not gained
// or the file did not open. The body streamer passes head plus body bytes, so ARTICLE counts both
// and BODY only the body.
int nntp_loguse_write(mlink *m, const char *group, int number, int bytes) {
  if (!nini_int(nullptr, NINI_G_LOGUSE)) return 0;
  if (!OBJECT_LOCK("loguse", LOGUSE_WAIT_S)) return 0;
  int ok = 0;
  if (loguse_open()) {
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    fprintf(g_loguse, "%04d%02d%02d/%02d:%02d:%02d/%s/%s/%s/%d/%d\n", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
            tm.tm_hour, tm.tm_min, tm.tm_sec, m->who.user_name, m->who.peer_name, group ? group : "", number, bytes);
    // The file stays open between writes, so without the flush a line could sit in the buffer and
    // be lost in a crash.
    fflush(g_loguse);
    ok = 1;
  }
  // Reached also when the file did not open, so a failed write does not leave the lock held.
  OBJECT_RELEASE("loguse");
  return ok;
}
