// Streaming MIME reader: walks a stored message line by line and says what each line is.
#pragma once
#include <stdio.h>

#include "runtime/log_hook.h"

// What mime_next found.
enum {
  MIME_END = 0,          // no more input
  MIME_HEADER = 1,       // a header line
  MIME_BODY = 2,         // a body line; data holds its decoded bytes
  MIME_BOUNDARY = 3,     // a multipart boundary line
  MIME_CONTENT_TYPE = 4, // a Content-Type header line
  MIME_HEADERS_END = 5,  // the line that ends a header block
};

// Transfer encodings of the current part.
enum { MIME_ENC_NONE = 0, MIME_ENC_BASE64 = 1, MIME_ENC_QP = 2 };

enum {
  MIME_TEXT_SIZE = 1000,  // every text field of the state
  MIME_DEPTHS = 100,      // part stack slots and counters (depth 1 to 99 is used)
  MIME_NAME_MAX = 200,    // characters of a file name taken from a header
  MIME_PART_MAX = 100,    // characters of a part number text
};

struct mime_boundary {
  char text[MIME_TEXT_SIZE];
  int number;  // 1 for the first registered
  int count;   // boundary lines that matched it
  mime_boundary *next;
};

typedef int (*mime_reader_fn)(char *buf, int size, FILE *f);

struct mime_state {
  mime_boundary *boundaries;  // newest first
  int boundary_count;
  int end;        // input ended during a look-ahead: the next step is the end
  int lookahead;  // a line waits in lookahead_line
  mime_boundary *stack[MIME_DEPTHS];
  int in_headers;
  char lookahead_line[MIME_TEXT_SIZE];
  int encoding;
  char content_type[MIME_TEXT_SIZE];
  char content_id[MIME_TEXT_SIZE];
  char part[MIME_TEXT_SIZE];  // "1.2" style
  int mime_seen;
  int counter[MIME_DEPTHS];
  int depth;
  int any_dash;  // option: any line starting "--" is a boundary
  char file_name[MIME_TEXT_SIZE];
  long long mem_len;  // memory input: all zero for file input
  const char *mem_start;
  const char *mem_at;
  int keep_continuations;  // option
  int fold_all;            // option
  char continuation[MIME_TEXT_SIZE];
  int continuation_pending;
  int last_closed;  // the latest boundary line closed its multipart
  int blank_space;  // option: a line of one blank also ends a header block
  int top_only;     // option: only the message's own boundaries are registered
  int top_done;
  mime_reader_fn reader;
};

int mime_new(mime_state **s);
int mime_free(mime_state **s);
// One step: returns a MIME_ kind. line gets the raw line (size - 1 characters at most); for
// MIME_BODY data gets the decoded bytes (terminated) and *len their count, else *len is 0.
int mime_next(mime_state *s, FILE *f, char *line, char *data, int *len, int size);
int mime_set_reader(mime_state *s, mime_reader_fn fn);
int mime_set_memory(mime_state *s, const char *start, long long length);
log_hook_fn mime_set_log(log_hook_fn fn);
int mime_charset(const char *value, char *out, int size);
// Copies the whole input from its start to "mime.crashing" in the current folder; returns 0.
int mime_dump_crash(FILE *f);

// Writing parts to files. The file name in an article is not trusted: mime_part_name gives the
// base name of the current part's file name, or a generated "part<number>" name when that name
// is missing or holds "..", ':' or control characters. Returns 1 when the article's name was
// used, 0 when a name was generated. out holds size bytes (at least 32).
int mime_part_name(const mime_state *s, char *out, int size);
// 1 when name is a plain file name that mime_part_name would keep.
int mime_part_name_ok(const char *name);
// Creates name (a plain file name) inside folder, never replacing or following anything that
// is there: O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600. A taken name is tried again as "<n>-<name>"
// for n from 1 to 99. path (size bytes, or NULL) gets the file's path. NULL with errno on failure.
FILE *mime_part_create(const char *folder, const char *name, char *path, int size);
// Closes a stream of mime_part_create; returns fclose's result.
int mime_part_close(FILE **f);
