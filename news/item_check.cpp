// The checks an article passes at the end of its header: the known headers, the groups, the
// message-id and the duplicate check.
#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include "common/emsg.h"
#include "news/group.h"
#include "news/hist.h"
#include "news/item.h"
#include "news/item_int.h"
#include "news/nini.h"
#include "runtime/dmalloc.h"
#include "runtime/keep.h"
#include "runtime/lib_match.h"
#include "runtime/lib_text.h"

namespace {

// Moves an article's known headers into fixed slots and judges from them whether it may go on.
// item_process_headers has to run first, since the other checks read the slots, and
// process_newsgroups has to fill it->groups before item_check_duplicate hands them to the history.
// The checks return 1 to go on and 0 to stop, so a caller can end at the first refusal.
constexpr int k_mid_max = 250;  // characters of a message-id, brackets included

}  // namespace

// The row index is the slot number behind the HDR_ constants, so a row can't move without its
// constant.
const header_slot_row header_slot[HEADER_SLOTS] = {
    {"Subject", 0},      {"From", 1},           {"Date", 0},
    {"Message-ID", 0},   {"References", 0},     {"Bytes", 0},
    {"Lines", 0},        {"NNTP-Posting-Host", 0}, {"Organization", 0},
    {"Distribution", 0}, {"Path", 0},           {"Xref", 0},
    {"Approved", 0},     {"Newsgroups", 1},     {"Control", 0},
    {"X-Authenticated-User", 0}, {"X-Trace", 0}, {"XBody", 0},
    {"Reply-to", 0},     {"Sender", 0},         {"Return-Path", 0},
};

int header_slot_find(const char *name) {
  if (!name) return -1;
  for (int i = 0; i < HEADER_SLOTS; i++)
    if (strcasecmp(header_slot[i].name, name) == 0) return i;
  return -1;
}

// Passes 1 to 80 characters with at least one dot: "alt.test" gives 1, while "test" leaves dot at
// 0 and is refused.
int group_name_valid(const char *name) {
  if (!name) return 0;
  size_t n = strlen(name);
  if (n == 0 || n > 80) return 0;
  int dot = 0;
  for (const unsigned char *p = (const unsigned char *)name; *p; p++) {
    if (*p == '.') {
      dot = 1;
      continue;
    }
    if (!isalnum(*p) && *p != '-' && *p != '_' && *p != '+') return 0;
  }
  return dot;
}

// ---- End-of-header checks ----

int item_process_headers(item *it) {
  if (!it->header_list) return 1;
  // Of several headers with the same name the last one wins, replacing the copy made before.
  for (keep_pair *p = it->header_list->first; p; p = p->next) {
    int slot = header_slot_find(p->name);
    if (slot < 0) continue;
    header_value &hv = it->headers.slot[slot];
    if (hv.value) DFREE(hv.value);
    // The slot needs its own copy because the listed pairs are deleted below. A null value becomes
    // an empty text, so a null slot still means the header was absent.
    hv.value = DSTRDUP(p->value ? p->value : "");
  }
  for (int i = 0; i < HEADER_SLOTS; i++) keep_pair_delete(it->header_list, header_slot[i].name, nullptr);
  return 1;
}

// The automatic creation of the one unknown group a peer's article names; 1 when the group
// text resolves afterwards.
static int auto_group(item *it, const char *text, int unknown) {
  if (it->is_post || !nini_int(nullptr, NINI_G_GROUP_AUTO)) return 0;
  // A name the blocked list refuses is not created behind its back.
  if (strcmp(it->error, "Cross post to blocked group") == 0) return 0;
  if (unknown > 1) {
    imsg("g_group_auto: Skipping group as %d unknown %.200s %.200s\n", unknown, text, it->error);
    return 0;
  }
  if (unknown != 1) return 0;
  char copy[ITEM_TEXT_SIZE];
  // strtok_r writes into its buffer, and the untouched text is needed again for the second lookup.
  lib_ncpy(copy, text, ITEM_TEXT_SIZE - 1);
  char *save = nullptr;
  const char *first = strtok_r(copy, " \t,", &save);
  if (!first || !group_name_valid(first)) {
    imsg("g_group_auto: Skipping as invalid group name (%.200s)\n", first ? first : "");
    return 0;
  }
  imsg("g_group_auto: Adding group (%s)\n", first);
  int gid = -1;
  group_create(first, item_value(it, HDR_APPROVED)[0] != 0, &gid, "g_group_auto");
  return group_newsgroups_gids(text, &it->groups, &unknown, it->error);
}

int process_newsgroups(item *it) {
  const char *text = item_value(it, HDR_NEWSGROUPS);
  // A cancel is resolved as control.cancel alone, whatever its Newsgroups header says.
  if (lib_strnicmp(item_value(it, HDR_CONTROL), "cancel", 6) == 0 ||
      lib_strnicmp(item_value(it, HDR_SUBJECT), "cmsg cancel", 11) == 0)
    text = "control.cancel";
  int unknown = 0;
  // auto_group runs only after a failed lookup and relies on the unknown count and error text
  // which that lookup left.
  if (!group_newsgroups_gids(text, &it->groups, &unknown, it->error) && !auto_group(it, text, unknown)) {
    it->failed = 1;
    return 0;
  }
  int max = nini_int(nullptr, NINI_G_CROSSPOST_MAX);
  // With a limit of 5, five groups pass and six are refused; 0 or less means no limit.
  if (max > 0 && it->groups.count > max) return item_refuse(it, "Too many news groups");
  return 1;
}

int item_check_mid(item *it) {
  const char *mid = item_value(it, HDR_MESSAGE_ID);
  size_t n = strlen(mid);
  // An empty text is refused here, so n is at least 1 where mid[n - 1] is read.
  if (mid[0] != '<') return item_refuse(it, "Missing opening angle bracket");
  if (n > (size_t)k_mid_max) return item_refuse(it, "MessageID is too long");
  if (mid[n - 1] != '>') return item_refuse(it, "Closing angle bracket missing");
  const char *close = strchr(mid, '>');
  // The position counts from 1: in "<a>b>" the first closing bracket has index 2 and is reported
  // as 3.
  if (close != mid + n - 1) return item_refuse(it, "Closing angle bracket at %dth char of MID", (int)(close - mid) + 1);
  // A fold or a control byte would travel into the history, the framed files and replies.
  for (size_t i = 0; i < n; i++) {
    unsigned char c = (unsigned char)mid[i];
    if (c <= 0x20 || c >= 0x7F || (c == '<' && i > 0)) return item_refuse(it, "Invalid character in MessageID");
  }
  return 1;
}

int item_check_id_age_filter(item *it) {
  if (!it->headers.slot[HDR_MESSAGE_ID].value) return item_refuse(it, "No Message-ID in message");
  if (!item_check_mid(it)) return 0;
  // Trusted sources skip the age check, and the body filter comes last, for fed articles only and
  // when switched on.
  if (!it->trusted_source && !post_age(it)) return 0;
  if (!it->is_post && nini_int(nullptr, NINI_G_FILTER_FEED) && !item_body_filter(it)) return 0;
  return 1;
}

int item_check_duplicate(item *it) {
  if (it->report_ok || it->from_part_buffer) return 1;
  const char *mid = item_value(it, HDR_MESSAGE_ID);
  // The early add reserves the id: of two threads taking it at once only one gets past here.
  if (hist_have(mid) || (!it->body_only && !hist_add_new(mid, (int)time(nullptr), &it->groups, 1))) {
    it->duplicate = 1;
    return item_refuse(it, "Duplicate message");
  }
  return 1;
}
