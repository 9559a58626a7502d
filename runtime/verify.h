// Verification codes of the web news reader: a random public id paired with a secret five-digit
// code, and PNG pictures of the code.
#pragma once
#include <time.h>

struct verify_entry {
  int created;  // seconds since 1970
  char *id;     // 17 characters: "ab123456-cd123456"
  char *code;   // five digits, the first 1 to 9
  verify_entry *next;
  // Add order, oldest at the tail: expiry and the size bound work from there.
  verify_entry *newer;
  verify_entry *older;
};

enum {
  VERIFY_BUCKETS = 512,
  VERIFY_LIFETIME = 3600,     // seconds a code stays valid
  VERIFY_MAX_ENTRIES = 50000  // beyond this the oldest code makes room
};

int verify_init(void);
// A new entry (not yet in the table) with an id and code from the system's secure generator.
verify_entry *verify_new(void);
// Inserts the entry; expired entries leave first, and the oldest when the table is full. 1.
int verify_add(verify_entry *e);
// Copies the code of a live entry (999 characters) into buf and returns 1; else "NONE" and 0.
// The entry stays: the picture of a code is fetched by its id.
int verify_code(const char *id, char *buf);
// Checks an answer: 1 when it equals the live entry's code. The entry is removed whatever the
// answer, so every code is good for one check.
int verify_check(const char *id, const char *answer);
// PNG of the code (new style from "verify_fonts.png", else the old style); 1.
int verify_image(const char *code, void **png, int *size);
void verify_free_png(void *png);
int verify_purge(void);
int verify_clear(void);
int verify_settings(int force_old_style, int overlap);

// Source of "now" (time(NULL) when unset); lets tests age codes without waiting.
typedef time_t (*verify_now_fn)(void);
verify_now_fn verify_set_now_fn(verify_now_fn fn);
