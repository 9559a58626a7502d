// The checks an article passes at the end of its header (the known headers, the groups, the
// attachment rules, cancels, the message-id, age and body filter, the hash split between servers,
// the duplicate check), the scans of its text as it is written (attachment names, yEnc parts),
// and the hand-over of a moderated group's post to its moderator by mail.
#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <atomic>
#include <string>

#include "news/intake/item.h"
#include "news/intake/item_int.h"
#include "news/settings/nini.h"
#include "news/settings/nlib.h"
#include "news/store/article.h"
#include "news/store/group.h"
#include "news/store/hist.h"
#include "news/store/index.h"
#include "runtime/dmalloc.h"
#include "runtime/dmem.h"
#include "runtime/emsg.h"
#include "runtime/emsg_channel.h"
#include "runtime/keep.h"
#include "runtime/lib_escape.h"
#include "runtime/lib_mail.h"
#include "runtime/lib_match.h"
#include "runtime/lib_text.h"
#include "runtime/mutex.h"
#include "runtime/vini.h"
#include "runtime/zmail.h"

namespace {

constexpr int k_filter_scan = 32001;      // the body filter stops after this many bytes
constexpr int k_attach_scan = 8000;       // attachment names are looked for this far into a part
constexpr int k_ypart_scan = 6000;        // a yEnc part line is looked for this far
constexpr int k_yenc_trailer = 200;
constexpr int k_yenc_samples = 10;

std::atomic<int> g_filtered, g_yenc_bad, g_yenc_size, g_yenc_ok;
int g_mod_next;  // under lock kind 28

// The bytes of a chunked buffer one at a time.
struct dmem_reader {
  const dmem_chunk *c;
  int at = 0;
  explicit dmem_reader(const dmem *dm) : c(dm ? dm->first : nullptr) {}
  int next() {
    while (c && at >= c->used) {
      c = c->next;
      at = 0;
    }
    return c ? (unsigned char)c->data[at++] : -1;
  }
};

// The value of key (e.g. "size=") in a yEnc trailer, in base; 0 when it is absent.
int yenc_field(const char *trailer, const char *key, int base, unsigned long *value) {
  const char *p = strstr(trailer, key);
  if (!p) return 0;
  *value = strtoul(p + strlen(key), nullptr, base);
  return 1;
}

// A copy of a damaged yEnc post for a look by hand: the known headers and the text received.
void yenc_sample(item *it) {
  int n = g_yenc_bad.load();
  if (n >= k_yenc_samples) return;
  char path[40];
  snprintf(path, sizeof path, "yenc_%d.msg", n);
  FILE *f = fopen(path, "wb");
  if (!f) return;
  for (int i = 0; i < HEADER_SLOTS; i++) {
    if (i == HDR_XREF || i == HDR_XBODY || !it->headers.slot[i].value) continue;
    fprintf(f, "%s: %s\r\n", header_slot[i].name, it->headers.slot[i].value);
  }
  if (it->body) dmem_write(f, it->body);
  fclose(f);
  lib_file_strip_dot_lines(path);
}

}  // namespace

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

int group_name_valid(const char *name) {
  if (!name) return 0;
  size_t n = strlen(name);
  if (n == 0 || n > 80) return 0;
  int dot = 0;
  for (const unsigned char *p = (const unsigned char *)name; *p; p++) {
    if (*p == '.') {
      // Every part between the dots has a name: ".", "..x", "a..b" and "alt." are no groups.
      if (p == (const unsigned char *)name || p[1] == '.' || p[1] == 0) return 0;
      dot = 1;
      continue;
    }
    if (!isalnum(*p) && *p != '-' && *p != '_' && *p != '+') return 0;
  }
  return dot;
}

// ---- End-of-header checks ----

int item_process_headers(item *it) {
  keep *k = it->header_list;
  if (!k) return 1;
  // A known header leaves the list for its slot; its value stays where it lies in the arena.
  keep_pair **at = &k->first;
  k->last = nullptr;
  while (keep_pair *p = *at) {
    int slot = header_slot_find(p->name);
    if (slot < 0) {
      k->last = p;
      at = &p->next;
      continue;
    }
    *at = p->next;
    header_value &hv = it->headers.slot[slot];
    if (hv.value && !hv.kept) DFREE(hv.value);
    hv.value = p->value ? p->value : KEEP_STRDUP(k, "");
    hv.kept = 1;
  }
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

// Cancels are kept in a group of their own: made with the first cancel that finds it missing,
// as without it every cancel, a poster's own included, would be refused before it could act.
static int cancel_group(item *it, const char *name, int unknown) {
  if (unknown != 1 || strcmp(it->error, "Cross post to blocked group") == 0) return 0;
  imsg("cancel: Adding group (%s) for cancel messages\n", name);
  int gid = -1;
  group_create(name, 0, &gid, "Cancel messages");
  it->error[0] = 0;
  return group_newsgroups_gids(name, &it->groups, &unknown, it->error);
}

int process_newsgroups(item *it) {
  const char *text = item_value(it, HDR_NEWSGROUPS);
  const bool cancel = lib_strnicmp(item_value(it, HDR_CONTROL), "cancel", 6) == 0 ||
                      lib_strnicmp(item_value(it, HDR_SUBJECT), "cmsg cancel", 11) == 0;
  if (cancel) text = "control.cancel";
  int unknown = 0;
  if (!group_newsgroups_gids(text, &it->groups, &unknown, it->error) &&
      !(cancel ? cancel_group(it, text, unknown) : auto_group(it, text, unknown))) {
    it->failed = 1;
    return 0;
  }
  int max = nini_int(nullptr, NINI_G_CROSSPOST_MAX);
  if (max > 0 && it->groups.count > max) return item_refuse(it, "Too many news groups");
  return 1;
}

int item_check_mid(item *it) {
  const char *mid = item_value(it, HDR_MESSAGE_ID);
  switch (mid_check(mid)) {
    case MID_FINE:
      return 1;
    case MID_NO_OPEN:
      return item_refuse(it, "Missing opening angle bracket");
    case MID_TOO_LONG:
      return item_refuse(it, "MessageID is too long");
    case MID_NO_CLOSE:
      return item_refuse(it, "Closing angle bracket missing");
    case MID_EARLY_CLOSE:
      return item_refuse(it, "Closing angle bracket at %dth char of MID", (int)(strchr(mid, '>') - mid) + 1);
    case MID_BAD_CHAR:
      return item_refuse(it, "Invalid character in MessageID");
    case MID_NO_PARTS:
      break;
  }
  return item_refuse(it, "MessageID needs an @ between two parts");
}

int item_check_id_age_filter(item *it) {
  if (!it->headers.slot[HDR_MESSAGE_ID].value) return item_refuse(it, "No Message-ID in message");
  if (!item_check_mid(it)) return 0;
  if (!it->trusted_source && !post_age(it)) return 0;
  if (!it->is_post && nini_int(nullptr, NINI_G_FILTER_FEED) && !item_body_filter(it)) return 0;
  return 1;
}

int item_check_duplicate(item *it) {
  if (it->report_ok || it->from_part_buffer) return 1;
  const char *mid = item_value(it, HDR_MESSAGE_ID);
  // The claim reserves the id in memory: of two threads taking it at once only one gets past
  // here. Its record is written once, by the flush of the window that stores the article. The
  // claim's own walk finds every id the lookup would; the lookup is skipped when the id's CHECK
  // just found it unknown.
  const hist_id *words = item_id_words(it, mid);
  bool known = (it->body_only || !it->offer_checked) && hist_have_id(words);
  // A window's claims take their nodes from its history batch, without the history lock.
  hist_batch *hb = it->batch ? article_batch_hist(&it->batch->store) : nullptr;
  if (known || (!it->body_only && !hist_batch_claim_id(hb, words))) {
    it->duplicate = 1;
    return item_refuse(it, "Duplicate message");
  }
  it->claimed = it->body_only ? 0 : 1;
  return 1;
}

// ---- Attachment rules and cancels ----

int process_rules(item *it) {
  it->attach_rule[0] = 0;
  vini_handle *view = nullptr;
  // A window's articles share one view while the settings stay as they are: two takes of the
  // settings lock a window rather than an article.
  vini_handle **kept = it->batch ? &it->batch->rules_view : nullptr;
  if (kept && *kept && vini_handle_table(*kept) != vini_global()) VINI_HANDLE_FREE(kept);
  if (kept && *kept) view = *kept;
  else VINI_HANDLE_NEW(&view);
  if (kept) *kept = view;
  vini_cursor cur;
  for (vini_cursor *c = vini_find_own(view, NINI_G_RULE_ATTACH, &cur); c; c = vini_next_ptr(c)) {
    const char *source = vini_cur_ptr(c, "source");
    if (strcmp(source, "post") == 0) {
      if (!it->is_post) continue;
    } else if (strcmp(source, "feed") == 0) {
      if (it->is_post) continue;
    } else if (*source) {
      imsg("invalid source setting, should be post or feed (%s)\n", source);
    }
    const char *groups = vini_cur_ptr(c, "groups");
    for (int i = 0; i < it->groups.count; i++) {
      char name[GROUP_TEXT_SIZE];
      if (lib_list_match(groups, group_name(it->groups.gid[i], name))) {
        lib_ncpy(it->attach_rule, vini_cur_ptr(c, "name"), ITEM_TEXT_SIZE - 1);
        break;
      }
    }
  }
  if (!kept) VINI_HANDLE_FREE(&view);
  return 1;
}

int item_cancel(item *it) {
  const char *target = nullptr;
  const char *control = item_value(it, HDR_CONTROL), *subject = item_value(it, HDR_SUBJECT);
  if (lib_strnicmp(control, "cancel ", 7) == 0) target = control + 7;
  if (lib_strnicmp(subject, "cmsg cancel ", 12) == 0) target = subject + 12;
  if (!target) return 1;
  if (!it->user[0] && !it->is_post) {
    imsg("cancel: Ignoring because not from authenticated user and not a local post\n");
    return 1;
  }
  const char *lt = strchr(target, '<');
  const char *gt = lt ? strchr(lt, '>') : nullptr;
  if (!gt) return 1;
  char mid[ITEM_TEXT_SIZE];
  lib_ncpy(mid, lt, std::min<int>((int)(gt - lt) + 1, ITEM_TEXT_SIZE - 1));
  int gid = -1, number = -1;
  if (!hist_lookup(mid, &gid, &number, 1)) {
    imsg("cancel: cannot find %s to delete\n", mid);
    return 1;
  }
  // Only the poster may take an article back: the user the cancel came from must be the one
  // the article names.
  char err[ITEM_TEXT_SIZE], author[ITEM_TEXT_SIZE] = "", xref[ITEM_TEXT_SIZE] = "";
  int length = 0, total = 0;
  if (char *head = number >= 0 ? item_get_head(gid, number, &length, &total, err) : nullptr) {
    header_find(head, "X-Authenticated-User:", author);
    header_find(head, "Xref:", xref);
    item_free_text(head);
  }
  if (!it->user[0] || strcmp(author, it->user) != 0) {
    imsg("cancel: Not deleting %s, cancel from (%s) but posted by (%s)\n", mid, it->user, author);
    return 1;
  }
  group_list copies{};
  if (!xref[0] || !hist_parse_xref(xref, &copies)) {
    copies.count = 1;
    copies.gid[0] = gid;
    copies.number[0] = number;
  }
  for (int i = 0; i < copies.count; i++) {
    imsg("cancel: Deleting item %s %d\n", mid, copies.number[i]);
    idx_delete(copies.gid[i], copies.number[i]);
  }
  return 1;
}

// ---- Age and body filter ----

int post_age(item *it) {
  int limit = nini_int(nullptr, NINI_G_RULE_AGE);
  if (limit == 0) return 1;
  const char *date = item_value(it, HDR_DATE);
  if (!*date) {
    imsg("post_age: No date specified\n");
    return 1;
  }
  time_t when = date_parse(date);
  if (when <= 1) return 1;
  time_t now = time(nullptr);
  if (when > now) {
    imsg("post_age: date is %d minutes in the future\n", (int)((when - now) / 60));
    return 1;
  }
  int age = (int)((now - when) / 86400);
  if (age > limit) return item_refuse(it, "post age %d>%d days so rejecting\n", age, limit);
  return 1;
}

int item_body_filter(item *it) {
  int scanned = 0;
  char reason[NLIB_TEXT_SIZE];
  for (const dmem_chunk *c = it->body ? it->body->first : nullptr; c && scanned < k_filter_scan; c = c->next) {
    if (c->used <= 0) continue;
    if (flt_match(c->data, c->used, reason)) {
      g_filtered++;
      return item_refuse(it, "%s", reason);
    }
    scanned += c->used;
  }
  return 1;
}

int item_filtered_count(void) { return g_filtered.load(); }

// ---- Hash split between the servers of a farm ----

int item_hash_split(item *it) {
  if (nini_int(nullptr, NINI_G_FEED_HASH) <= 0 || it->header_only) return 1;
  const char *me_text = nini_str(nullptr, NINI_G_FEED_HASH_ME);
  if (!me_text || !*me_text) return 1;
  int me = atoi(me_text);
  const char *mid = item_value(it, HDR_MESSAGE_ID);
  int (*hash_slot)(const char *) = item_plug_get()->feed_hash_slot;
  int slot = hash_slot ? hash_slot(mid) : 0;
  imsg("item: hash=%d me=%d %s\n", slot, me, mid);
  if (slot == me) return 1;
  it->report_ok = 1;
  lib_ncpy(it->error, "Not for us, hash not matched", ITEM_TEXT_SIZE - 1);
  return 0;
}

// ---- Attachments ----

int item_attach_name(const char *line, char *out) {
  out[0] = 0;
  size_t len = strcspn(line, "\r\n");
  const char *from = nullptr;
  bool yenc = lib_strnicmp(line, "=ybegin ", 8) == 0;
  if (yenc) {
    std::string head(line, len);
    size_t at = head.find(" name=");
    if (at == std::string::npos) return 0;
    from = line + at + 6;
  } else if (strncmp(line, "begin ", 6) == 0 && len >= 10 && isdigit((unsigned char)line[6]) &&
             isdigit((unsigned char)line[7]) && isdigit((unsigned char)line[8]) && isspace((unsigned char)line[9])) {
    from = line + 10;
  } else {
    return 0;
  }
  size_t n = std::min(strcspn(from, "\r\n"), (size_t)ITEM_TEXT_SIZE - 1);
  memcpy(out, from, n);
  out[n] = 0;
  if (yenc)
    for (char *p = out; *p; p++) *p = (char)tolower((unsigned char)*p);
  return 1;
}

int item_attach_scan(item *it, const char *bytes, int length) {
  if (!it->write_handle || !it->attach_rule[0]) return 1;
  int slot = 0, offset = 0, written = 0;
  db_write_where(it->write_handle, &slot, &offset, &written);
  if (written > k_attach_scan) return 1;
  int span = std::min(length, k_attach_scan);
  // A zero-terminated copy: a name runs to the end of its line.
  std::string text(bytes, (size_t)span);
  const char *t = text.c_str();
  for (int i = 0; i < span; i++) {
    if (i > 0 && t[i - 1] != '\n') continue;
    if (span - i <= 6 || (t[i] != 'b' && t[i] != '=')) continue;
    char name[ITEM_TEXT_SIZE];
    if (!item_attach_name(t + i, name)) continue;
    imsg("item: Found file name in message (%s)\n", name);
    if (lib_list_match(it->attach_rule, name))
      return item_refuse(it, "Found illegal attachment (%.30s) (%.30s)", name, it->attach_rule);
    return 1;
  }
  return 1;
}

// ---- yEnc parts ----

int item_yenc_check(item *it) {
  int check_crc = nini_int(nullptr, NINI_G_YENC_CRC), check_size = nini_int(nullptr, NINI_G_YENC_SIZE);
  if ((!check_crc && !check_size) || !lib_stristr(item_value(it, HDR_SUBJECT), "yEnc") || !it->body) return 1;
  // The data starts after the part line.
  dmem_reader r(it->body);
  std::string lead;
  int c;
  while ((int)lead.size() < k_ypart_scan && (c = r.next()) >= 0) lead.push_back((char)c);
  size_t part = lead.find("=ypart ");
  if (part == std::string::npos) return 1;
  size_t data = lead.find('\n', part);
  if (data == std::string::npos) return 1;
  // Replays the bytes after the part line, then goes on through the reader.
  std::string pending = lead.substr(data + 1);
  size_t pending_at = 0;
  auto next = [&]() { return pending_at < pending.size() ? (unsigned char)pending[pending_at++] : r.next(); };
  crc32_acc crc;
  crc32_init(&crc);
  long long count = 0;
  bool line_start = true, escape = false;
  std::string trailer;
  bool ended = false;
  static const char k_end[] = "=yend ";
  while (!ended && (c = next()) >= 0) {
    if (c == '\n') {
      // A line that begins "=yend " ends the data; anything else that begins alike is data.
      std::string seen;
      int d = -1;
      while (seen.size() < 6 && (d = next()) >= 0 && d == (unsigned char)k_end[seen.size()]) seen.push_back((char)d);
      if (seen.size() == 6) {
        trailer = "=yend ";
        while ((d = next()) >= 0 && d != '\n' && trailer.size() < (size_t)k_yenc_trailer)
          if (d != '\r') trailer.push_back((char)d);
        ended = true;
        break;
      }
      if (d >= 0 && seen.size() < 6) seen.push_back((char)d);
      pending = seen + pending.substr(std::min(pending_at, pending.size()));
      pending_at = 0;
      line_start = true;
      escape = false;
      continue;
    }
    if (c == '\r') {
      line_start = true;
      escape = false;
      continue;
    }
    if (c == '.' && line_start) {
      line_start = false;
      continue;
    }
    line_start = false;
    if (c == '=' && !escape) {
      escape = true;
      continue;
    }
    unsigned char b = (unsigned char)(escape ? c - 64 - 42 : c - 42);
    escape = false;
    count++;
    if (check_crc) crc32_add(&crc, b);
  }
  if (!ended) return 1;
  unsigned long want = 0;
  if (check_size && yenc_field(trailer.c_str(), "size=", 10, &want)) {
    if ((long long)want != count) {
      yenc_sample(it);
      g_yenc_size++;
      if (nini_int(nullptr, NINI_G_YENC_BOUNCE)) {
        item_refuse(it, "yenc size wrong wanted %d got %d\n", (int)want, (int)count);
        imsg("%s %s\n", it->error, trailer.c_str());
        return 0;
      }
    } else if (!check_crc) {
      g_yenc_ok++;
    }
  }
  if (check_crc && yenc_field(trailer.c_str(), "pcrc32=", 16, &want)) {
    uint32_t got = crc32_value(&crc);
    if ((uint32_t)want == got) {
      g_yenc_ok++;
    } else {
      yenc_sample(it);
      g_yenc_bad++;
      if (nini_int(nullptr, NINI_G_YENC_BOUNCE)) {
        item_refuse(it, "yenc corrupt wanted %x got %x\n", (unsigned)want, got);
        imsg("%s %s\n", it->error, trailer.c_str());
        return 0;
      }
      emsg_channel(EMSG_CH_CRC, "yenc: %x got %x, ip=%s mid=%s path=%s\n", (unsigned)want, got, it->source,
                   item_value(it, HDR_MESSAGE_ID), item_value(it, HDR_PATH));
      emsg("yenc: %x got %x, ip=%s mid=%s path=%s\n", (unsigned)want, got, it->source, item_value(it, HDR_MESSAGE_ID),
           item_value(it, HDR_PATH));
    }
  }
  return 1;
}

int yenc_bad_count(void) { return g_yenc_bad.load(); }
int yenc_size_count(void) { return g_yenc_size.load(); }
int yenc_ok_count(void) { return g_yenc_ok.load(); }

// ---- Moderated groups: the post goes to the moderator by mail ----

int item_moderator_tmp(item *it) {
  int n;
  {
    mutex_guard lock(MUTEX_MISC);
    n = ++g_mod_next;
  }
  char name[40];
  snprintf(name, sizeof name, "mod%d.tmp", n);
  nini_work_file(name, it->mod_path);
  it->mod_file = fopen(it->mod_path, "wb");
  if (!it->mod_file) emsg("moderator: Unable to create (%s) %s\n", it->mod_path, strerror(errno));
  return 1;
}

int item_moderated_send(item *it) {
  if (!it->mod_file) return 0;
  fclose(it->mod_file);
  it->mod_file = nullptr;
  return item_to_moderator(it, it->mod_path);
}

int item_to_moderator(item *it, const char *path) {
  char group[GROUP_TEXT_SIZE], addr[NLIB_TEXT_SIZE] = "", user[NLIB_TEXT_SIZE], smtp[NLIB_TEXT_SIZE];
  group_name(it->mod_gid, group);
  char from_text[ITEM_TEXT_SIZE], from[ITEM_TEXT_SIZE] = "";
  lib_ncpy(from_text, item_value(it, HDR_FROM), ITEM_TEXT_SIZE - 1);
  lib_addr_first(from_text, from);
  zmail_session *s = nullptr;
  int ok = 0;
  if (!mod_find(group, addr, user)) {
    emsg("moderator: No moderator for (%s)\n", group);
  } else if (zmail_open(&s, news_manager_smtp(smtp)) && zmail_raw(s, 1)) {
    imsg("moderator: Sending to moderator now.. (%s) %s\n", group, addr);
    if (zmail_start(s, from, from, addr, nullptr, nullptr, "")) {
      if (FILE *f = fopen(path, "rb")) {
        char line[ITEM_TEXT_SIZE];
        bool line_start = true;
        while (fgets(line, sizeof line, f)) {
          bool whole = strchr(line, '\n') != nullptr;
          line[strcspn(line, "\r\n")] = 0;
          // The file holds the post as it travelled, its dots stuffed; the mail client stuffs them
          // again, so a stuffed dot goes here.
          const char *text = line_start && line[0] == '.' ? line + 1 : line;
          zmail_printf(s, "%s\r\n", text);
          line_start = whole;
        }
        fclose(f);
      }
      ok = zmail_end(s);
    }
  }
  if (ok) imsg("moderator: Send to moderator ok (%s) %s\n", group, addr);
  else emsg("moderator: Send to moderator failed (%s) %s\n", group, s ? zmail_response(s) : "no session");
  zmail_free(&s);
  unlink(path);
  return ok;
}
