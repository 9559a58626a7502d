// The item record's life (creation, raw bytes in, release) and the header line splitter: raw
// article chunks into name/value pairs, with a line cut by a chunk boundary (or between its CR
// and LF) joined through the carry.
#include <stdio.h>
#include <stddef.h>
#include <string.h>
#include <time.h>

#include "common/misc.h"
#include "common/utoken.h"
#include "news/intake/item.h"
#include "news/intake/item_int.h"
#include "news/link/mlink.h"
#include "news/settings/nini.h"
#include "news/store/hist.h"
#include "runtime/dmalloc.h"
#include "runtime/dmem.h"
#include "runtime/keep.h"
#include "runtime/lib_text.h"

const char *item_value(const item *it, int slot) {
  const char *v = it->headers.slot[slot].value;
  return v ? v : "";
}

void item_slot_set(item *it, int slot, const char *text) {
  header_value &hv = it->headers.slot[slot];
  char *copy = nullptr;
  if (text) {
    if (!it->header_list) keep_new(&it->header_list);
    copy = KEEP_STRDUP(it->header_list, text);
  }
  if (hv.value && !hv.kept) DFREE(hv.value);
  hv.value = copy;
  hv.kept = 1;
}

int item_refuse_v(item *it, const char *fmt, va_list ap) {
  vsnprintf(it->error, sizeof it->error, fmt, ap);
  it->failed = 1;
  return 0;
}

int item_refuse(item *it, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  item_refuse_v(it, fmt, ap);
  va_end(ap);
  return 0;
}

namespace {

// Set at start-up, before the first article comes in.
item_plug g_plug;

}  // namespace

int item_plug_set(const item_plug *plug) {
  g_plug = plug ? *plug : item_plug{};
  return 1;
}

const item_plug *item_plug_get(void) { return &g_plug; }

int item_nostore(void) { return nini_int(nullptr, NINI_G_DB_NOSTORE); }

namespace {
constexpr int k_carry_head = 8;
}  // namespace

char *item_carry_make(const char *a, int na, const char *b, int nb) {
  int n = na + nb;
  char *base = (char *)DMALLOC(k_carry_head + n + 1);
  memcpy(base, &n, sizeof n);
  char *text = base + k_carry_head;
  if (na > 0) memcpy(text, a, (size_t)na);
  if (nb > 0) memcpy(text + na, b, (size_t)nb);
  text[n] = 0;
  return text;
}

int item_carry_length(const char *carry) {
  int n;
  memcpy(&n, carry - k_carry_head, sizeof n);
  return n;
}

void item_carry_free(item *it) {
  if (!it->carry) return;
  DFREE(it->carry - k_carry_head);
  it->carry = nullptr;
}

// ---- Record ----

namespace {

// The record's texts, by place: each is read only up to its terminator.
struct text_span {
  size_t at, size;
};
constexpr text_span k_texts[] = {
    {offsetof(item, source), sizeof item::source},     {offsetof(item, error), sizeof item::error},
    {offsetof(item, attach_rule), sizeof item::attach_rule}, {offsetof(item, user), sizeof item::user},
    {offsetof(item, xbody), sizeof item::xbody},       {offsetof(item, suggested_id), sizeof item::suggested_id},
    {offsetof(item, mod_path), sizeof item::mod_path},
};

static_assert(
    [] {
      for (size_t i = 1; i < sizeof k_texts / sizeof k_texts[0]; i++)
        if (k_texts[i].at < k_texts[i - 1].at + k_texts[i - 1].size) return false;
      return true;
    }(),
    "the texts in the record's order");

// A zeroed record whose texts are empty: zeroing their 7 KB an article cost more than the rest.
void item_clear(item *it) {
  char *base = (char *)it;
  size_t from = 0;
  for (const text_span &t : k_texts) {
    memset(base + from, 0, t.at - from);
    base[t.at] = 0;
    from = t.at + t.size;
  }
  memset(base + from, 0, sizeof(item) - from);
}

// A cleared record's first fields.
void item_init(item *it, mlink *conn) {
  it->header_pending = 1;
  if (conn) {
    it->conn = conn;
    const char *src = (conn->feed_ok && strlen(conn->feed_host) > 1) ? conn->feed_host : conn->who.peer_addr;
    lib_ncpy(it->source, src, ITEM_TEXT_SIZE - 1);
    if (conn->who.user && conn->who.user->login) lib_ncpy(it->user, conn->who.user->login, ITEM_TEXT_SIZE - 1);
  }
}

void item_taps_new(item *it) {
  if (g_plug.feed_new_entry_at) it->feed_tap = g_plug.feed_new_entry_at(__FILE__, __LINE__);
  if (g_plug.tomail_new) it->mail_tap = g_plug.tomail_new();
}

// Everything an item holds but its record and its body's buffer; reuse keeps the header
// arena, emptied, for the record's next article.
void item_release(item *it, bool reuse) {
  item_settled(it);
  // Refused after its duplicate test: the id stays known, as a record without a number.
  if (it->claimed && it->headers.slot[HDR_MESSAGE_ID].value)
    hist_claim_keep(it->headers.slot[HDR_MESSAGE_ID].value, (int)time(nullptr), it->groups.count > 0 ? it->groups.gid[0] : -1);
  it->claimed = 0;
  if (it->write_handle) {
    // Its part never ended: a window's kept handle goes on from where the part began.
    char why[DB_TEXT_SIZE] = "";
    item_handle_done(it, 1, why);
  }
  if (it->xref_line) DFREE(it->xref_line);
  item_carry_free(it);
  for (header_value &hv : it->headers.slot) {
    if (hv.value && !hv.kept) DFREE(hv.value);
    hv.value = nullptr;
  }
  if (g_plug.feed_entry_free) g_plug.feed_entry_free(it->feed_tap, "item_free");
  if (g_plug.tomail_free) g_plug.tomail_free(it->mail_tap);
  if (it->mod_file) fclose(it->mod_file);
  if (reuse)
    keep_reset(it->header_list);
  else if (it->header_list)
    keep_free(&it->header_list);
}

}  // namespace

item *item_alloc(mlink *conn) {
  item *it = (item *)DMALLOC(sizeof(item));
  item_clear(it);
  item_init(it, conn);
  return it;
}

item *item_new(mlink *conn) {
  item *it = item_alloc(conn);
  item_taps_new(it);
  dmem_new(&it->body);
  return it;
}

item *item_new_in(mlink *conn, item_batch *b) {
  if (!b || b->spare.empty()) return item_new(conn);
  item *it = b->spare.back();
  b->spare.pop_back();
  dmem *body = it->body;
  keep *arena = it->header_list;
  item_clear(it);
  item_init(it, conn);
  item_taps_new(it);
  it->body = body;
  it->header_list = arena;
  if (!it->body) dmem_new(&it->body);
  return it;
}

int item_free_to(item_batch *b, item *it) {
  if (!it) return 0;
  if (!b || b->spare.size() >= ITEM_SPARE_MAX) return item_free(it);
  item_release(it, true);
  dmem_clear(it->body);
  b->spare.push_back(it);
  return 1;
}

void item_spare_free(item_batch *b) {
  for (item *it : b->spare) {
    dmem_free(&it->body);
    keep_free(&it->header_list);
    DFREE(it);
  }
  b->spare.clear();
}

int item_add_data(item *it, const char *bytes, int length) {
  if (length > 0) {
    if (!it->body) dmem_new(&it->body);
    dmem_append(it->body, bytes, length);
    misc_bytes_in_add(length);
  }
  return 1;
}

int item_drop_data(item *it) {
  dmem_free(&it->body);
  return 1;
}

const hist_id *item_id_words(item *it, const char *mid) {
  if (it->offer_id && strcmp(it->offer_id, mid) == 0)
    it->id_words = it->offer_words;
  else
    hist_id_of(mid, &it->id_words);
  it->offer_id = nullptr;
  return &it->id_words;
}

int item_set_post(item *it) {
  it->is_post = 1;
  return 1;
}

int item_free(item *it) {
  if (!it) return 0;
  item_release(it, false);
  if (it->body) dmem_free(&it->body);
  DFREE(it);
  return 1;
}

// ---- Header lines ----

int item_header_lines(item *it, char *bytes, int length) {
  if (length <= 0) return 1;
  char *joined = nullptr;
  if (it->carry) {
    joined = item_carry_make(it->carry, item_carry_length(it->carry), bytes, length);
    item_carry_free(it);
    length = item_carry_length(joined);
    bytes = joined;
  }
  char *p = bytes;
  char *end = bytes + length;
  if (it->cr_pending && p < end && *p == '\n') p++;
  it->cr_pending = 0;

  char *line = nullptr;   // start of the current line
  bool empty = true;      // nothing seen on it yet
  bool in_name = true;    // still reading its name
  char *value = nullptr;  // start of its value
  char sep = 0;           // the byte that ended the name
  bool blank_skipped = false;
  char *stop = nullptr;   // where the blank line begins
  for (; p < end; p++) {
    char c = *p;
    if (in_name && (c == ':' || c == ' ' || c == '\t')) {
      if (!line) line = p;  // a continuation line: empty name
      empty = false;
      sep = c;
      *p = 0;
      value = p + 1;
      if (value < end && *value == ' ') {
        value++;
        p++;
        blank_skipped = true;
      }
      in_name = false;
      continue;
    }
    if (c == '\r' || c == '\n') {
      if (empty) {
        // The blank line: the body starts here.
        it->header_done = 1;
        stop = p;
        break;
      }
      *p = 0;
      if (c == '\r') {
        if (p + 1 >= end || p[1] == 0)
          it->cr_pending = 1;
        else if (p[1] == '\n')
          p++;
      }
      if (!line) break;
      if (value) keep_pair_append(&it->header_list, line, value);  // no separator: dropped
      line = nullptr;
      empty = true;
      in_name = true;
      value = nullptr;
      blank_skipped = false;
      continue;
    }
    if (!line) line = p;
    empty = false;
  }
  bool bare_end = stop && (*stop == '\n' || (stop + 1 < end && stop[1] != '\n' && stop[1] != 0));
  if (bare_end) {
    // A blank line of a bare LF or CR: the store finds a body after a CR LF blank line only.
    it->carry = item_carry_make("\r\n", 2, stop + 1, (int)(end - stop - 1));
  } else if (stop) {
    it->carry = item_carry_make(stop, (int)(end - stop), nullptr, 0);
  } else if (line) {
    if (value) {
      // The separator became a terminator: put the line back together as it came.
      char sep_text[3] = {sep, blank_skipped ? ' ' : '\0', 0};
      int nn = (int)strlen(line);
      int sn = (int)strlen(sep_text);
      char *head = item_carry_make(line, nn, sep_text, sn);
      it->carry = item_carry_make(head, nn + sn, value, (int)(end - value));
      DFREE(head - k_carry_head);
    } else {
      it->carry = item_carry_make(line, (int)(end - line), nullptr, 0);
    }
  }
  if (joined) DFREE(joined - k_carry_head);
  return 1;
}
