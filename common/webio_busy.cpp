// Busy slots that cap the requests of one kind running at once, and the button maker.
#include <string.h>

#include "common/webio.h"
#include "runtime/lib_text.h"
#include "runtime/mutex.h"

namespace {

// Keeps a count of running requests for each numbered slot and, separately, fills in the HTML for
// buttons. A caller asks web_busy_full first, takes a place with web_busy_add when the answer is
// 0, and gives it back with web_busy_done when the request ends. These calls share g_slots and
// take the lock themselves, while web_html_button uses none of that state.
struct busy_slot {
  const char *name;
  int limit;
  int in_use;
  // Raised whenever web_busy_full answers 1, and not lowered when a place comes free.
  int refusals;
};

// Guarded by lock kind 37 (WEB_LIMIT).
busy_slot g_slots[WEB_BUSY_SLOTS] = {{"Image", WEB_BUSY_LIMIT, 0, 0}, {"CGI", WEB_BUSY_LIMIT, 0, 0}};

bool slot_ok(int index) { return index >= 0 && index < WEB_BUSY_SLOTS; }

struct button_style {
  const char *name;
  const char *format;
  bool has_id;  // the format's first %s is the id; else its only %s is the text
};

const button_style k_styles[] = {
    {"text", "<div id='%s' class='btn'>%s</div>", true},
    {"icontext",
     "<table class='xbtn icontext'><tr><td class='btn_start'/><td class='btn_mid'><div id='%s' "
     "class='pic'></div></td><td class='btn_mid'>%s</td><td class='btn_end'/></tr></table>",
     true},
    {"menu",
     "<table class='xbtn menu'><tr><td><td class='btn_start'/><td class='btn_mid'>%s</td><td "
     "class='btn_drop'><div class='drop'></div></td><td class='btn_end'/></tr></table>",
     false},
    {"iconmenu",
     "<table class='xbtn menu'><tr><td><td class='btn_start'/><td class='btn_mid'><div id='%s' "
     "class='pic'></div></td><td class='btn_mid'>%s</td><td class='btn_drop'><div "
     "class='drop'></div></td><td class='btn_end'/></tr></table>",
     true},
    {"multi",
     "<table class='xbtn multi'><tr><td><td class='btn_start'/><td class='btn_mid'>%s</td><td "
     "class='btn_bar'/><td class='btn_drop'><div class='drop'></div></td><td "
     "class='btn_end'/></tr></table>",
     false},
    {"iconmulti",
     "<table class='xbtn multi'><tr><td><td class='btn_start'/><td class='btn_mid'><div id='%s' "
     "class='pic'></div></td><td class='btn_mid'>%s</td><td class='btn_bar'/><td "
     "class='btn_drop'><div class='drop'></div></td><td class='btn_end'/></tr></table>",
     true},
};

}  // namespace

// More than a query: asking while the slot is full also counts a refusal. With a limit of 4, an
// in_use of 3 gives 0 and 4 gives 1. An index out of range reads as not full.
int web_busy_full(int index) {
  if (!slot_ok(index)) return 0;
  mutex_guard lock(MUTEX_WEB_LIMIT);
  busy_slot &s = g_slots[index];
  if (s.in_use < s.limit) return 0;
  s.refusals++;
  return 1;
}

// Does not compare with the limit; that is left to web_busy_full.
int web_busy_add(int index) {
  if (!slot_ok(index)) return 0;
  mutex_guard lock(MUTEX_WEB_LIMIT);
  g_slots[index].in_use++;
  return 1;
}

// Call it once for each web_busy_add that returned 1. The count has no floor, so an extra call at
// 0 would leave -1 and make room for one request too many.
int web_busy_done(int index) {
  if (!slot_ok(index)) return 0;
  mutex_guard lock(MUTEX_WEB_LIMIT);
  g_slots[index].in_use--;
  return 1;
}

int web_busy_in_use(int index) {
  if (!slot_ok(index)) return 0;
  mutex_guard lock(MUTEX_WEB_LIMIT);
  return g_slots[index].in_use;
}

int web_busy_refusals(int index) {
  if (!slot_ok(index)) return 0;
  mutex_guard lock(MUTEX_WEB_LIMIT);
  return g_slots[index].refusals;
}

int web_html_button(const char *id, const char *text, const char *style, char *out) {
  // Stays in use when style is null or matches no name, so the first table entry is the default.
  const button_style *use = &k_styles[0];
  for (const button_style &s : k_styles)
    if (style && strcmp(style, s.name) == 0) use = &s;
  // The formats quote with "'": the encoder turns it into an entity.
  char safe_id[WEB_BUTTON_SIZE], safe_text[WEB_BUTTON_SIZE];
  web_html_encode(safe_id, id, sizeof safe_id, 0);
  web_html_encode(safe_text, text, sizeof safe_text, 0);
  // The bound is WEB_BUTTON_SIZE, not a size from the caller, so out must have that much room.
  if (use->has_id) lib_snprintf(out, WEB_BUTTON_SIZE, use->format, safe_id, safe_text);
  else lib_snprintf(out, WEB_BUTTON_SIZE, use->format, safe_text);
  return 1;
}
