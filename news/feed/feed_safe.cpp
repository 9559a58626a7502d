// What a kill cannot take from the feeds: the checkpoint file "back0.safe" in the back store
// folder holds a time before which every queue entry made was safe (finished by every feed that
// wanted it, or in a live back-store record). After an unclean stop every stored article the
// history lists from that time on is offered to the feeds again; the peers refuse at CHECK the
// ones they already took.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <string>
#include <unordered_set>
#include <vector>

#include "news/feed/feed.h"
#include "news/intake/item.h"
#include "news/news.h"
#include "news/settings/nlib.h"
#include "news/store/db.h"
#include "news/store/hist.h"
#include "runtime/emsg.h"
#include "runtime/lib.h"
#include "runtime/lib_file.h"

namespace {

std::atomic<int> g_owed{0};
std::atomic<long long> g_since{0};

char *safe_path(char *out) { return feed_back_path(0, ".safe", out); }

int write_file(long long t, bool owed) {
  char name[FEED_TEXT], text[64];
  lib_snprintf(text, sizeof text, owed ? "%lld\nowed\n" : "%lld\n", t);
  if (lib_file_replace_text(safe_path(name), text, 0700)) return 1;
  int err = errno;
  if (!emsg_fd_short_said(err)) emsg_send("feed: could not write %s %s\n", name, strerror(err));
  return 0;
}

enum { NEWEST_RECORDS = 262144 };

struct id_list {
  std::vector<std::string> ids;
  std::unordered_set<std::string> seen;
};

// The log lists an id when it is checked in and again when it is stored: each is offered once.
int collect(void *context, const char *message_id) {
  id_list *l = (id_list *)context;
  if (l->seen.insert(message_id).second) l->ids.push_back(message_id);
  return 1;
}

struct place_list {
  time_t since;
  std::vector<std::pair<int, int>> places;
};

void collect_place(void *context, const HistRec *r) {
  place_list *l = (place_list *)context;
  if (r->time >= l->since && r->gid >= 0 && r->number > 0) l->places.emplace_back(r->gid, r->number);
}

// Builds the entry of the stored article gid:number (its head given) as the intake made it
// (head, blank line, body in transmission form) and offers it; 1 when a feed took it.
int offer_head(const char *mid, int gid, int number, char *head, int head_len, int total, time_t since) {
  char value[ITEM_TEXT_SIZE], err[ITEM_TEXT_SIZE] = "";
  group_list groups{};
  if (header_find(head, "Xref:", value)) hist_parse_xref(value, &groups);
  if (groups.count == 0) {
    groups.gid[0] = gid;
    groups.number[0] = number;
    groups.count = 1;
  }
  char path[ITEM_TEXT_SIZE];
  header_find(head, "Path:", path);
  QEntry *e = feed_new_entry();
  // Not safe since before the checkpoint, like the entry the kill took.
  e->created = since;
  feed_add_data(e, head, head_len);
  if (head_len > 0 && head[head_len - 1] != '\n') feed_add_data(e, "\r\n", 2);
  int header_only = total <= 0;
  bool whole = true;
  if (!header_only) {
    feed_add_data(e, "\r\n", 2);
    int not_fetched = 0;
    ReadHandle *h = item_body_open(gid, number, nullptr, &not_fetched, err);
    if (!h) {
      whole = false;
    } else {
      char piece[30000];
      for (;;) {
        int fault = 0;
        int n = db_read_data(h, piece, (int)sizeof piece - 1, &fault, err);  // it ends the piece with a NUL
        if (n < 0 || (n == 0 && fault)) whole = false;
        if (n <= 0) break;
        feed_add_data(e, piece, n);
      }
      item_body_close(h);
    }
  }
  int offered = 0;
  if (whole) {
    offered = feed_add(e, mid, &groups, header_only, path) && e->queued;
  } else {
    emsg_send("feed: could not read %s to offer it again %s\n", mid, err);
    feed_entry_safe(e);
  }
  feed_entry_free(e, "reoffer");
  return offered;
}

int offer_at(const char *mid, int gid, int number, time_t since) {
  int head_len = 0, total = 0;
  char err[ITEM_TEXT_SIZE] = "";
  char *head = item_get_head(gid, number, &head_len, &total, err);
  if (!head) {
    emsg_send("feed: %s is not offered again: %s\n", mid, err);
    return 0;
  }
  int offered = offer_head(mid, gid, number, head, head_len, total, since);
  item_free_text(head);
  return offered;
}

}  // namespace

time_t feed_safe_read(void) {
  char name[FEED_TEXT];
  FILE *in = fopen(safe_path(name), "r");
  if (!in) return 0;
  long long t = 0;
  if (fscanf(in, "%lld", &t) != 1) t = 0;
  fclose(in);
  return (time_t)t;
}

int feed_safe_checkpoint(void) {
  if (g_owed.load()) return 0;
  return write_file((long long)feed_safe_time(), false);
}

void feed_safe_start(int unclean) {
  char name[FEED_TEXT];
  FILE *in = fopen(safe_path(name), "r");
  long long t = 0;
  char word[16] = "";
  if (in) {
    if (fscanf(in, "%lld %15s", &t, word) < 1) t = 0;
    fclose(in);
  }
  // A re-offer that an orderly stop cut short is still owed after a clean start.
  if ((unclean || strcmp(word, "owed") == 0) && t > 0) {
    g_since = t;
    g_owed = 1;
    write_file(t, true);
    emsg_send("feed: unclean stop: articles since %lld are offered again\n", t);
    return;
  }
  if (unclean) emsg_send("feed: unclean stop without %s: nothing offered again\n", name);
  g_owed = 0;
  feed_safe_checkpoint();
}

int feed_safe_reoffer(time_t since) {
  id_list list;
  // Lines of the very second the checkpoint names are included.
  if (!hist_newnews((int)since - 1, collect, &list, "*")) return -1;
  emsg_send("feed: the history lists %d articles since %lld\n", (int)list.ids.size(), (long long)since);
  int offered = 0;
  for (const std::string &mid : list.ids) {
    if (news_exiting() || feed_stop_requested()) return -1;
    int gid = -1, number = -1;
    if (!hist_lookup(mid.c_str(), &gid, &number, 0) || gid < 0 || number <= 0) {
      emsg_send("feed: %s is not offered again: not stored (%d:%d)\n", mid.c_str(), gid, number);
      continue;
    }
    offered += offer_at(mid.c_str(), gid, number, since);
  }
  // The newest records of the history index name the stored articles too, also those whose log
  // line a kill took.
  place_list places{since, {}};
  hist_newest(NEWEST_RECORDS, collect_place, &places);
  int more = 0;
  for (const auto &p : places.places) {
    if (news_exiting() || feed_stop_requested()) return -1;
    int head_len = 0, total = 0;
    char err[ITEM_TEXT_SIZE] = "", mid[ITEM_TEXT_SIZE];
    char *head = item_get_head(p.first, p.second, &head_len, &total, err);
    if (!head) continue;
    if (header_find(head, "Message-ID:", mid) && list.seen.insert(mid).second) {
      more++;
      offered += offer_head(mid, p.first, p.second, head, head_len, total, since);
    }
    item_free_text(head);
  }
  if (more) emsg_send("feed: %d more articles since %lld from the history index\n", more, (long long)since);
  return offered;
}

int feed_safe_recover(void) {
  if (!g_owed.load()) return 1;
  int offered = feed_ever_created() ? feed_safe_reoffer((time_t)g_since.load()) : 0;
  if (offered < 0) return 0;
  emsg_send("feed: %d articles offered again after an unclean stop\n", offered);
  g_owed = 0;
  feed_safe_checkpoint();
  return 1;
}
