// The local posting policy of the intake pipeline.
#include "news/intake/post_policy.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <string>

#include "news/intake/item.h"
#include "news/intake/item_int.h"
#include "news/link/hide.h"
#include "news/settings/nini.h"
#include "news/settings/nlib.h"
#include "news/store/group.h"
#include "runtime/dmalloc.h"
#include "runtime/dmem.h"
#include "runtime/emsg.h"
#include "runtime/emsg_channel.h"
#include "runtime/keep.h"
#include "runtime/lib_clock.h"
#include "runtime/lib_date.h"
#include "runtime/lib_match.h"
#include "runtime/lib_text.h"
#include "runtime/tcplib.h"

namespace {

constexpr int k_posting_log = 15;  // channel log "posting.log"
const char *const k_obsolete[] = {"Posting-Version", "Relay-Version", "Posted", "Received", "Date-Received"};

// Filter rejections in a row, counted across all sessions: any post that passes the filter sets it
// back to 0, while g_filtered only grows. Both are atomic because sessions may post at the same
// time.
std::atomic<int> g_filter_streak{0};
std::atomic<int> g_filtered{0};

// Reads the first character without a null test, so it relies on item_value giving an empty string
// for an unset slot.
bool slot_empty(const item *it, int slot) { return item_value(it, slot)[0] == 0; }

// The server's own address (the local host name resolved).
std::string own_address() {
  char name[TCP_TEXT_SIZE] = "", addr[TCP_TEXT_SIZE] = "";
  tcp_hostname(name);
  // When the lookup fails the bare host name stands in, so the caller still has something to write
  // into the headers.
  if (!tcp_lookup(name, addr)) return name;
  return addr;
}

// The header name of a g_hdr_strip value: up to its first ':'.
std::string strip_name(const char *value) {
  const char *colon = strchr(value, ':');
  return colon ? std::string(value, (size_t)(colon - value)) : std::string(value);
}

// Applied to one g_hdr_strip value at a time, with the item as ctx. A header may sit in a fixed
// slot or in the free header_list, so both are cleared. A value that starts with ':' yields an
// empty name and is ignored.
int strip_one(void *ctx, const char *value) {
  item *it = (item *)ctx;
  std::string name = strip_name(value);
  if (name.empty()) return 1;
  for (int s = 0; s < HEADER_SLOTS; s++)
    if (lib_stricmp(header_slot[s].name, name.c_str()) == 0) item_slot_set(it, s, nullptr);
  keep_pair_delete(it->header_list, name.c_str(), nullptr);
  return 1;
}

// Applied to one g_hdr_add value, "Name: text". A value without a colon is skipped. The pair goes
// to header_list even if the name also has a slot.
int add_one(void *ctx, const char *value) {
  item *it = (item *)ctx;
  const char *colon = strchr(value, ':');
  if (!colon) return 1;
  std::string name(value, (size_t)(colon - value));
  // The blank after the colon is the line's, as in a header the article carried.
  keep_pair_append(&it->header_list, name.c_str(), colon[1] == ' ' ? colon + 2 : colon + 1);
  return 1;
}

}  // namespace

int post_filtered_count(void) { return g_filtered.load(); }

int post_hdr_strip(item *it) {
  nini_list_each(NINI_G_HDR_STRIP, strip_one, it);
  return 1;
}

int post_hdr_add(item *it) {
  nini_list_each(NINI_G_HDR_ADD, add_one, it);
  return 1;
}

// Returns 0 only when the post is refused. Otherwise it returns 1, with it->moderated set if the
// article has to go to the moderator first. When several groups are moderated, the last one in the
// list decides.
int post_moderation(item *it) {
  int moderated = -1;
  for (int i = 0; i < it->groups.count; i++)
    if (group_is_moderated(it->groups.gid[i])) moderated = it->groups.gid[i];
  if (moderated < 0) return 1;
  char gname[GROUP_TEXT_SIZE];
  group_name(moderated, gname);
  it->mod_gid = moderated;
  imsg("Post: moderated group %d %s\n", moderated, gname);
  bool approved = !slot_empty(it, HDR_APPROVED);
  bool match_setting = nini_int(nullptr, NINI_G_MODERATOR_MATCH) != 0;
  if (match_setting) imsg("g_moderator_match is set\n");
  // An Approved header is only taken from the group's moderator, whether or not the setting
  // asks for the check: anyone else could publish into the group by writing one.
  if (it->is_post && (match_setting || approved)) {
    const char *user = it->user;
    if (user[0]) {
      char addr[NLIB_TEXT_SIZE] = "", login[NLIB_TEXT_SIZE] = "";
      mod_find(gname, addr, login);
      // Either the address or the login may identify the moderator; the tests for a first
      // character keep an unset entry from matching.
      bool match = (addr[0] && addr_same_user(addr, user)) || (login[0] && strcmp(login, user) == 0);
      if (match) {
        // Stricter than the match above: an Approved header is added only if the user equals the
        // address (ignoring case) or the login exactly. A looser addr_same_user match lets an
        // existing Approved stand but adds none.
        if (match_setting && (lib_stricmp(addr, user) == 0 || strcmp(login, user) == 0)) {
          if (!approved) item_slot_set(it, HDR_APPROVED, user);
          approved = true;
          imsg("g_moderator_match worked (%s) (%s) and approved header added\n", addr, user);
        } else {
          imsg("g_moderator_match worked (%s) (%s) but user not identical so not auto approving\n", addr, user);
        }
      } else {
        imsg("g_moderator_match Not sent by moderator (%s) (%s)\n", addr, user);
        if (approved) return item_refuse(it, "Sorry you (%s) don't match moderator (%s)", user, addr);
      }
    } else {
      imsg("g_moderator_match not logged in\n");
      if (approved) return item_refuse(it, "Sorry you must login to post to a moderated group");
    }
  }
  if (!approved) {
    it->moderated = 1;
    imsg("post: Sending unapproved post to moderator\n");
  }
  return 1;
}

// Checks run before anything is filled in, so a required header must come with the article: the
// defaults set further down do not satisfy it. Returns 0 as soon as a step refuses the item.
int post_local_headers(item *it) {
  for (int s = 0; s < HEADER_SLOTS; s++)
    if (header_slot[s].required && slot_empty(it, s)) return item_refuse(it, "Header (%s) is required", header_slot[s].name);
  if (it->header_list)
    for (keep_pair *p = it->header_list->first; p; p = p->next)
      for (const char *name : k_obsolete)
        if (lib_stricmp(p->name, name) == 0) return item_refuse(it, "Header (%s) is obsolete", name);

  bool own_ip = nini_int(nullptr, NINI_G_HIDE_USERIP) != 0;
  std::string source = own_ip ? own_address() : std::string(it->source);
  item_slot_set(it, HDR_NNTP_POSTING_HOST, source.c_str());
  // Passing null clears the slot, so a poster who is not logged in cannot supply this header
  // himself.
  item_slot_set(it, HDR_X_AUTHENTICATED_USER, it->user[0] ? it->user : nullptr);

  const char *subject = item_value(it, HDR_SUBJECT);
  if (nini_str(nullptr, NINI_G_HIDE_DOMAIN)[0]) {
    // A copy, so the text handed to hide_header does not depend on the header arena while the loop
    // rewrites slots.
    std::string subj = subject;
    // The hidden text replaces the value through the slot's setter: the value lies in the
    // item's header arena, not on the heap hide_header frees from.
    for (int s : {HDR_FROM, HDR_REPLY_TO, HDR_SENDER, HDR_RETURN_PATH}) {
      if (!it->headers.slot[s].value) continue;
      char *hidden = DSTRDUP(it->headers.slot[s].value);
      // Takes the pointer's address because it may put another heap string in its place; the DFREE
      // below releases whichever one is left.
      hide_header(&hidden, subj.c_str());
      item_slot_set(it, s, hidden);
      DFREE(hidden);
    }
  }

  // The date changes once a second: a session formats it at most that often.
  thread_local time_t stamp_sec = -1;
  thread_local char stamp[LIB_STAMP_SIZE > 100 ? LIB_STAMP_SIZE : 100];
  time_t now = time(nullptr);
  if (now != stamp_sec) {
    const char *date = lib_now_log_date(stamp);
    // lib_now_log_date may return text held elsewhere; it is copied in so that later posts in the
    // same second find it in stamp.
    if (date != stamp) lib_ncpy(stamp, date, (int)sizeof stamp - 1);
    stamp_sec = now;
  }
  char trace[ITEM_TEXT_SIZE];
  lib_snprintf(trace, sizeof trace, "%s %d %s (%s)", nini_host_name(), (int)now, source.c_str(), stamp);
  item_slot_set(it, HDR_X_TRACE, trace);
  // Settled before the first log line, since the log lines here identify the post by its
  // Message-ID.
  if (slot_empty(it, HDR_MESSAGE_ID)) item_slot_set(it, HDR_MESSAGE_ID, it->suggested_id);
  emsg_channel(k_posting_log, "Local post %s %s %s\n", it->user, item_value(it, HDR_MESSAGE_ID),
               item_value(it, HDR_SUBJECT));

  char number[32];
  if (item_count_lines(it) > 0) {
    snprintf(number, sizeof number, "%d", it->line_count);
    item_slot_set(it, HDR_LINES, number);
  }

  if (nini_int(nullptr, NINI_G_FILTER_POST)) {
    if (!item_body_filter(it)) {
      std::string why = it->error;
      emsg_channel(k_posting_log, "Filtered (%s) %s %s %s\n", why.c_str(), it->user, item_value(it, HDR_MESSAGE_ID),
                   item_value(it, HDR_SUBJECT));
      imsg("flt: Filtered (%s) %s %s %s\n", why.c_str(), it->user, item_value(it, HDR_MESSAGE_ID),
           item_value(it, HDR_SUBJECT));
      g_filtered++;
      // A poster who keeps trying is told the post went through, so he stops tuning it.
      if (++g_filter_streak > POST_FILTER_SILENT_AFTER) it->report_ok = 1;
      return item_refuse(it, "Content Filter rejected message. Future rejections may be silent.");
    }
    g_filter_streak = 0;
  }

  if (slot_empty(it, HDR_BYTES) && !it->header_only && it->body) {
    snprintf(number, sizeof number, "%lld", (long long)it->body->total);
    item_slot_set(it, HDR_BYTES, number);
  }
  // Clearing the slot makes the next test fill in the server's time, so one path serves both a
  // missing and a replaced date.
  if (nini_int(nullptr, NINI_G_POST_REPLACE_DATE)) item_slot_set(it, HDR_DATE, nullptr);
  if (slot_empty(it, HDR_DATE)) {
    char date[100];
    item_slot_set(it, HDR_DATE, lib_date_rfc822(date, time(nullptr)));
  }
  if (slot_empty(it, HDR_PATH)) item_slot_set(it, HDR_PATH, "not-for-mail");
  // Moderation comes before the strip and add lists, so it judges the Approved header as posted,
  // not one the settings remove or add. Stripping comes before adding, so a name on both lists
  // loses the poster's value and keeps the configured one.
  if (!post_moderation(it)) return 0;
  post_hdr_strip(it);
  post_hdr_add(it);
  // Reached only when no step has refused the item.
  it->policy_done = 1;
  return 1;
}
