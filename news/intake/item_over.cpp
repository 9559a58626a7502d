// An article's overview line: from the parsed record as it comes in, and from a stored head
// the store reads back.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "news/intake/item.h"
#include "news/store/xover.h"
#include "runtime/lib_match.h"

namespace {

constexpr int k_room_fields = 1100;  // room a field must leave before the next
constexpr int k_room_end = 1000;     // room the line must leave at its end
// Used only when an article gives no byte count but does give its lines: 10 lines count as 720
// bytes.
constexpr int k_bytes_per_line = 72;

// Appends to a fixed buffer and silently cuts what does not fit. room() holds one byte back, so
// length stays at most size - 1 and a terminator can always follow.
struct line_out {
  char *buf;
  int size;
  int length;
  int room() const { return size - 1 - length; }
  void put(const char *text, int n) {
    if (n > room()) n = room();
    if (n <= 0) return;
    memcpy(buf + length, text, (size_t)n);
    length += n;
  }
  void put(const char *text) { put(text, (int)strlen(text)); }
};

const char *header(const item *it, int slot) {
  const char *v = it->headers.slot[slot].value;
  return v ? v : "";
}

void put_field(line_out &o, const item *it, int field, int bytes) {
  static const int k_slots[XOVER_FIELDS] = {HDR_SUBJECT, HDR_FROM, HDR_DATE, HDR_MESSAGE_ID,
                                            HDR_REFERENCES, HDR_BYTES, HDR_LINES};
  if (k_slots[field] != HDR_BYTES) {
    o.put(xover_field_text(header(it, k_slots[field])).c_str());
    return;
  }
  // The caller's count wins, then the article's own byte header, then its line count times
  // k_bytes_per_line. When all three give 0 the field stays empty, though its tab still follows.
  long long size = bytes;
  if (size == 0) size = atoll(header(it, HDR_BYTES));
  if (size == 0) size = atoll(header(it, HDR_LINES)) * k_bytes_per_line;
  if (size == 0) return;
  char text[32];
  snprintf(text, sizeof text, "%lld", size);
  o.put(text);
}

void put_xref(line_out &o, const item *it) {
  // The line made for this article goes before the header it arrived with. Its own "Xref:" and one
  // blank are skipped so that the name is not written twice.
  if (it->xref_line) {
    const char *v = it->xref_line;
    if (lib_strnicmp(v, "Xref:", 5) == 0) v += 5;
    if (*v == ' ') v++;
    o.put("Xref: ");
    o.put(v, (int)strcspn(v, "\r\n"));
    return;
  }
  const char *v = header(it, HDR_XREF);
  if (!*v) return;
  o.put("Xref: ");
  o.put(xover_field_text(v).c_str());
}

}  // namespace

// Returns 1 for a whole line, 0 when room ran out; what was written by then is still ended and its
// length set. A negative number leaves the number column out.
int item_xover_format(item *it, int number, char *buf, int size, int *len, int bytes) {
  *len = 0;
  if (size <= 0) return 0;
  line_out o{buf, size, 0};
  int result = 1;
  if (number >= 0) {
    char text[32];
    snprintf(text, sizeof text, "%d\t", number);
    o.put(text);
  }
  for (int field = 0; field < XOVER_FIELDS; field++) {
    put_field(o, it, field, bytes);
    // Tested after the field is written: with a size of 4096, a line that has reached 2996 bytes
    // stops here. A buffer of 1100 bytes or less therefore gives 0 every time.
    if (o.length + k_room_fields >= size) {
      result = 0;
      break;
    }
    o.put("\t");
  }
  if (result && o.length + k_room_fields >= size) result = 0;
  if (result) {
    put_xref(o, it);
    if (o.length + k_room_end >= size) result = 0;
  }
  // CR LF and the terminator take three bytes. A fuller line gets the terminator alone, which fits
  // because length never passes size - 1.
  if (o.length < size - 4) {
    memcpy(buf + o.length, "\r\n", 3);
    o.length += 2;
  } else {
    buf[o.length] = 0;
  }
  *len = o.length;
  return result;
}

// The head must be writable: the splitter puts terminators into it in place, so its text is no
// longer whole afterwards.
int item_xover_head(char *head, int head_length, int number, char *buf, int size, int *len, int bytes) {
  item *it = item_alloc(nullptr);
  item_header_lines(it, head, head_length);
  // Ends a last line that came without its line end, or is the blank line after the head.
  char end[] = "\r\n";
  item_header_lines(it, end, 2);
  item_process_headers(it);
  int result = item_xover_format(it, number, buf, size, len, bytes);
  item_free(it);
  return result;
}
