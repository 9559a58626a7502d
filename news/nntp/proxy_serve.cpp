// What a proxy-mode session reads through the proxy: ARTICLE from the article cache or from the
// upstream with a copy into a new cache slot, and XOVER partly from the local overview store.
#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <string>

#include "news/link/mlink.h"
#include "news/nntp/nntp.h"
#include "news/nntp/proxy.h"
#include "news/settings/nini.h"
#include "news/store/group.h"
#include "news/store/pcache.h"
#include "news/store/xhash.h"
#include "news/store/xover.h"
#include "runtime/dfopen.h"
#include "runtime/emsg.h"
#include "runtime/lib_file.h"
#include "runtime/lib_match.h"
#include "runtime/lib_text.h"
#include "runtime/lstat.h"
#include "runtime/tcplib.h"
#include <time.h>

namespace {

const char k_nomid[] = "proxy.nomid";
enum { CACHE_BLOCK = 60000, XOVER_LOCAL_LINE = 4000, OUT_FLUSH = 32000 };

std::atomic<long long> g_made_up{0};

// Sends a cached article in 60,000-byte blocks, the status line with the first and the end
// line with the last (an article of one block leaves in one write). The bytes sent.
long long send_cached(mlink *m, FILE *f, int number, const char *mid) {
  std::string out;
  char status[PROXY_TEXT_SIZE + 80];
  lib_snprintf(status, sizeof status, "220 %d %s article retrieved from cache\r\n", number, mid);
  out = status;
  fseek(f, 0, SEEK_SET);
  long long total = 0;
  char last = '\n';
  // Blocks are read straight into the reply: a buffer of the thread's own would be set up,
  // and its memory touched, for every thread the server starts.
  for (;;) {
    size_t at = out.size();
    out.resize(at + CACHE_BLOCK);
    size_t n = fread(&out[at], 1, CACHE_BLOCK, f);
    out.resize(at + n);
    if (n == 0) break;
    if (total > 0) {  // the block before goes; the last one waits for the end line
      if (nntp_write(m, out.data(), (int)at) <= 0) return total;
      out.erase(0, at);
    }
    total += (long long)n;
    proxy_count_cache(-1, (long long)n);
    last = out.back();
  }
  if (last != '\n') {
    out.append("\r\n");
    imsg("CAched message didn't end properly, adding crlf\n");
  }
  out.append(".\r\n");
  nntp_write(m, out.data(), (int)out.size());
  return total;
}

int make_dirs(void *, const char *) { return 1; }

// A new slot file for an article, with its X-Pcache line; NULL when none could be made.
FILE *slot_create(char *path, int *slot, const char *group, int number, const char *arg) {
  if (!pcache_slot_next(path, slot)) return nullptr;
  FILE *f = DFOPEN(path, "w+b");
  if (!f && errno == ENOENT) {
    lib_mkdir_path_cb(path, 0700, make_dirs, nullptr, __FILE__, __LINE__);
    f = DFOPEN(path, "w+b");
  }
  if (!f) {
    emsg("pcache: Could not create file %s\n", path);
    return nullptr;
  }
  if (number > 0) fprintf(f, "X-Pcache: host %s:%d\r\n", group, number);
  imsg("pcache_next %d %s %s\n", *slot, path, arg);
  return f;
}

}  // namespace

int proxy_made_up_number(void) {
  long long expected = 0;
  long long start = (long long)(((unsigned long long)time(nullptr) * 1000ULL) & 0x7fffffffULL);
  if (start == 0) start = 1;
  g_made_up.compare_exchange_strong(expected, start);
  return (int)(g_made_up.fetch_add(1) & 0x7fffffff);
}

int proxy_cached_headers(char *mid, char *xref, FILE *f) { return pcache_headers(f, mid, xref); }

int xref_group_number(const char *xref, const char *group) {
  if (!group || !group[0]) return 0;
  std::string key = std::string(" ") + group + ":";
  const char *at = lib_stristr(xref ? xref : "", key.c_str());
  return at ? atoi(at + key.size()) : 0;
}

int proxy_article(mlink *m, const char *line, const char *word) {
  lstat_mark mark;
  lstat_start(&mark, PROXY_SLOT_ARTICLE);
  int r = prox_article(m, line, word);
  lstat_stop(&mark, PROXY_SLOT_ARTICLE);
  return r;
}

int prox_article(mlink *m, const char *line, const char *word) {
  char group[PROXY_TEXT_SIZE] = "";
  if (m->proxy) lib_ncpy(group, m->proxy->group, PROXY_TEXT_SIZE - 1);
  imsg("prox_article (%s) (%s) group (%s)\n", line, word, group);
  char arg[PROXY_TEXT_SIZE];
  proxy_argument(line, arg);
  if (!arg[0]) return proxy_forward(m, line, nullptr, nullptr);
  int number = atoi(arg) > 0 ? atoi(arg) : 0;
  const char *mid = number > 0 ? "" : arg;
  int gid = group[0] ? group_find(group) : -1;
  if (gid >= 0) group_count_read(gid);

  lstat_mark mark;
  lstat_start(&mark, PROXY_SLOT_FIND);
  char fmid[PROXY_TEXT_SIZE] = "", xref[PROXY_TEXT_SIZE] = "";
  FILE *f = pcache_find(mid, group, number, fmid, xref);
  lstat_stop(&mark, PROXY_SLOT_FIND);
  if (f) {
    proxy_count_cache(1, 0);
    imsg("pcache: Getting item from cache %s\n", arg);
    // The lookup read the headers that confirmed it.
    if (fmid[0] && xref[0]) {
      int num = number > 0 ? number : xref_group_number(xref, group);
      if (num == 0) {
        imsg("pcache: number not found\n");
        DFCLOSE(f);
        return proxy_forward(m, line, nullptr, nullptr);
      }
      long long sent = send_cached(m, f, num, fmid);
      DFCLOSE(f);
      if (gid >= 0) group_add_read_bytes(gid, (int)(sent / 1000));
      return 1;
    }
    DFCLOSE(f);
  }

  proxy_count_cache(0, 0);
  int cache_gid = gid;
  char cache_group[PROXY_TEXT_SIZE];
  lib_ncpy(cache_group, group, PROXY_TEXT_SIZE - 1);
  if (cache_gid < 0) {
    cache_gid = group_find(k_nomid);
    if (cache_gid < 0) group_create(k_nomid, 0, &cache_gid, "proxy for items with no mid");
    if (cache_gid >= 0) group_set_popular(cache_gid);
    lib_ncpy(cache_group, k_nomid, PROXY_TEXT_SIZE - 1);
    number = proxy_made_up_number();
  } else if (number == 0) {
    number = proxy_made_up_number();
  }
  imsg("proxy: should we store it, gid=%d, num=%d\n", cache_gid, number);
  FILE *slot_file = nullptr;
  char path[PCACHE_TEXT_SIZE] = "";
  int slot = 0;
  if ((group_is_popular(cache_gid) || nini_int(m, NINI_G_PROXY_CACHE_ALL)) && pcache_on())
    slot_file = slot_create(path, &slot, cache_group, number, arg);
  long long bytes = 0;
  int ok = proxy_forward(m, line, slot_file, &bytes);
  if (!ok) imsg("pcache: could not get item from upstream\n");
  if (gid >= 0) group_add_read_bytes(gid, (int)(bytes / 1000));
  if (!slot_file) return ok;

  bool found = proxy_cached_headers(fmid, xref, slot_file) != 0;
  if (found) imsg("proxy: found xref info (%s)\n", xref);
  else imsg("pcache: could not find mid and xref\n");
  bool flushed = fflush(slot_file) == 0;
  fseek(slot_file, 0, SEEK_END);
  long size = ftell(slot_file);
  bool closed = DFCLOSE(slot_file) == 0;
  if (!found || !ok || !flushed || !closed || size <= 0) {
    char fault[PCACHE_TEXT_SIZE + 20];
    lib_snprintf(fault, sizeof fault, "%s/fault.dat", pcache_folder());
    // rename() replaces an older fault.dat in one step.
    if (rename(path, fault) != 0) remove(path);
    imsg("pcache: removing (%s) as pcache failed - saved as (%s)\n", path, fault);
    return ok;
  }
  imsg("pcache: adding to pcache (%s) id=%d %s\n", path, slot, fmid);
  pcache_add(path, slot, fmid, xref, (int)size);
  return ok;
}

// ---- XOVER from the local overview store ----

int proxy_xover_local(mlink *m, char *line) {
  proxy_session *p = m->proxy;
  p->xover_first = p->xover_last = 0;
  int gid = m->group;
  int low = 0, high = 0, count = 0;
  // The settled range: a number still being written is not offered, here or from upstream.
  group_settled_range(gid, &low, &high, &count);
  nntp_printf(m, "224 data follows (me)\r\n");
  imsg("proxy: rawcmd (%s)\n", line);
  char arg[PROXY_TEXT_SIZE];
  proxy_argument(line, arg);
  // Only a range of numbers is held here: a message-id (or anything else) goes upstream.
  if (!isdigit((unsigned char)arg[0]) || gid < 0) return 0;
  int from = atoi(arg), to = from;
  const char *dash = strchr(arg, '-');
  if (dash) to = atoi(dash + 1);
  if (from < low) from = low;
  if (to <= 0 || to > high) to = high;
  int xmin = 0, xmax = 0;
  group_proxy_get(gid, &xmin, &xmax);
  if (xmin > 0 && xmin < low) {
    xhash_expire_range(gid, low, high);
    xmin = low;
    group_proxy_set(gid, xmin, xmax);
  }
  imsg("proxy: xover: from=%d to=%d, mefrom=%d meto=%d\n", from, to, xmin, xmax);
  imsg("proxy: xmin=%d xmaxx=%d, group min=%d max=%d\n", xmin, xmax, low, high);
  // Only a range that starts inside the held part is answered from it: below xmin nothing
  // is held.
  if (xmax < from || xmin <= 0 || from < xmin) {
    p->xover_first = from;
    p->xover_last = to;
    return 0;
  }
  imsg("proxy: sending from cache %d-%d\n", from, to < xmax ? to : xmax);
  xover_flush_group(gid);
  std::string out;
  char buf[XOVER_LOCAL_LINE];
  int end = to < xmax ? to : xmax;
  for (int n = from; n <= end; n++) {
    int len = 0;
    char err[XHASH_ERROR_SIZE];
    if (!xhash_get(gid, n, buf, sizeof buf, &len, err)) {
      if (err[0]) imsg("proxy: failed item %s:%d %s\n", group_name_ptr(gid), n, err);
      continue;
    }
    out.append(buf, (size_t)len);
    proxy_count_xover(1, len);
    if (out.size() > OUT_FLUSH) {
      if (nntp_write(m, out.data(), (int)out.size()) <= 0) break;
      out.clear();
    }
  }
  xhash_thread_release();
  if (to <= xmax) {
    out.append(".\r\n");
    nntp_write(m, out.data(), (int)out.size());
    return 1;
  }
  if (!out.empty()) nntp_write(m, out.data(), (int)out.size());
  p->xover_first = xmax + 1;
  p->xover_last = high;
  lib_snprintf(line, NNTP_LINE_SIZE, "xover %d-%d", p->xover_first, p->xover_last);
  imsg("proxy: sending from upstream %d-%d\n", p->xover_first, p->xover_last);
  return 0;
}

int proxy_xover_add(mlink *m, const char *line) {
  int number = atoi(line);
  proxy_session *p = m->proxy;
  if (number < 1 || !p || number < p->xover_first || number > p->xover_last) return 0;
  int gid = m->group, xmin = 0, xmax = 0;
  group_proxy_get(gid, &xmin, &xmax);
  if (xmin <= 0) xmin = xmax = number;
  else if (number > xmax) xmax = number;
  group_proxy_set(gid, xmin, xmax);
  std::string text = std::string(line) + "\r\n";
  return xover_queue_add(gid, number, text.c_str(), (int)text.size());
}
