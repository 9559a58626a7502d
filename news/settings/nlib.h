// Small services shared by the NNTP service, the gateways and the article store: new
// Message-IDs and the posting domain, header and address helpers, the moderator lookup, named
// object locks, a CRC-32 accumulator, article dates, the newsused attribute and the body filter. Any thread may call any of them.
#pragma once
#include <stdint.h>
#include <time.h>

enum {
  NLIB_TEXT_SIZE = 1000,    // texts of this module (999 characters)
  NLIB_ATTR_SIZE = 10000,   // attribute texts (9,999 characters)
  FLT_CHAINS = 10000,       // chains of the body filter
  FLT_SCAN_MAX = 32000,     // bytes of a body the intake runs the filter over
};

// ---- Message-IDs and domains (buffers of NLIB_TEXT_SIZE bytes) ----
// A new Message-ID "<time_counter@domain>" in lower case; ".com" follows a dotless domain.
char *news_make_mid(char *buf);
// The server's posting domain for Path lines: g_path_stamp, else the server's own name, else
// the machine's host name. Returns buf.
char *news_domain(char *buf);
// The mail server for outgoing mail (g_manager_smtp, "" when unset). Returns buf.
char *news_manager_smtp(char *buf);

// ---- Message-id shape ----
enum { MID_MAX = 250 };  // characters of a message-id, brackets included
// What keeps a text from being a message-id, looked for in this order. The first three make it
// no message-id at all; the others keep an article out of the store.
enum mid_fault { MID_FINE, MID_NO_OPEN, MID_TOO_LONG, MID_NO_CLOSE, MID_EARLY_CLOSE, MID_BAD_CHAR, MID_NO_PARTS };
mid_fault mid_check(const char *id);
// 1 unless id starts with '<', ends with '>' and is at most MID_MAX characters (NULL too).
int mid_invalid(const char *id);

// ---- Article size ----
enum { NEWS_MSG_MAX_DEFAULT = 100000000 };  // g_msg_max when 0 or blank
// The largest article in bytes (g_msg_max as a size text; 100,000,000 when 0 or blank).
long long news_msg_max(void);

// ---- Header lines and addresses ----
// When line starts with name (case-insensitive), 1 with the rest in out (NLIB_TEXT_SIZE bytes):
// one blank after the name skipped, cut at the first CR and LF. Else 0 and out untouched.
int header_line_value(const char *line, char *out, const char *name);
// The value of the first line of head that header_line_value takes for name, in value
// (NLIB_TEXT_SIZE bytes; empty when none). 1 when found.
int header_find(const char *head, const char *name, char *value);
// 1 when the parts before the first '@' are equal, case-insensitively.
int addr_same_user(const char *a, const char *b);

// ---- Moderators ----
// The moderator of group from "moderators.local", else "moderators.dat" (home folder). 1 when
// one matched: address in addr (written only then), login name in user (cleared first); both
// NLIB_TEXT_SIZE bytes. Patterns are matched against the name with '.' turned into '-'.
int mod_find(const char *group, char *addr, char *user);
int mod_find_file(const char *file, const char *group, char *addr, char *user);

// ---- CRC-32 (the common reflected CRC of IEEE 802.3) ----
struct crc32_acc {
  uint32_t value;
  int count;
};
void crc32_init(crc32_acc *acc);
void crc32_add(crc32_acc *acc, unsigned char byte);
void crc32_add_bytes(crc32_acc *acc, const void *bytes, int length);
uint32_t crc32_value(const crc32_acc *acc);

// ---- Article dates ----
// The UTC time of an article date ("Tue, 13 Dec 2005 10:20:30 +0100"); 0 when a part is missing
// or invalid, -1 when it cannot be represented.
time_t date_parse(const char *text);

// ---- The newsused attribute, written through the authentication helper ----
// Stores name="value" among the attributes of a named user whose attribute text the caller
// holds; the helper's reply in reply (NLIB_TEXT_SIZE bytes). 1 when it begins with '+'. A
// session's user: newsused_set (news/link/mlink.h).
int newsused_set_user(const char *user, const char *attrs, const char *name, const char *value, char *reply);

// ---- Body filter: phrases of "body_filter.dat" ----
// Builds the table from the file and swaps it in. 0 when the file is missing (table empty).
int flt_load(void);
// 1 when text holds a phrase (case-insensitive); reason (NLIB_TEXT_SIZE bytes) "Matched (%s)".
int flt_match(const char *text, int length, char *reason);
int flt_clear(void);  // 1
int flt_count(void);  // phrases in the table

// ---- Left over ----
int nlib_stub(void);  // 0
// 1 for a reply code that refuses on the session's account (the peer is going down, has a
// fault, or wants a login or encryption first) rather than refusing what was asked for.
int nlib_session_refusal(int code);
const char *nlib_str_or_null(const char *text);  // "NULL" for NULL
