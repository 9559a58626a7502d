// The admin page search: each listed admin page rendered into memory, its text between tags and
// its anchor names searched for a word, and a page of excerpts that link back to where each
// match is.
#pragma once

#include "common/webio.h"

enum {
  SEARCH_TEXT = 1000,           // search text, page and anchor names: 999 characters
  SEARCH_SPAN_MAX = 995,        // of a span given to the excerpt
  SEARCH_BUFFER_STEP = 1000,
  SEARCH_EDGE = 40,             // characters kept before and after a match
  SEARCH_GAP_WHOLE = 80,        // a gap between two matches kept whole up to this
  SEARCH_MATCHES_UNTIL = 800,   // no more matches once an excerpt is longer
  SEARCH_NOTE_BELOW = 940,      // the too-many note is added below this
  SEARCH_EXCERPT_MAX = 999,
};

// The admin command table as the search sees it: the handler of the row named exactly name, or
// NULL; *changes set to 1 for a row that saves, deletes, clears, restarts, stops or crashes.
typedef void *(*web_search_find_fn)(const char *name, int *changes);
// Runs a handler found by the finder with the session.
typedef int (*web_search_run_fn)(void *session, void *handler);

// The admin front hands over its command table once at start-up. 1.
int web_search_set_table(web_search_find_fn find, web_search_run_fn run);
// Searches the pages of the form's "search_pages" (a comma list of command names) for its
// "search_text" and sends the result page. 0, sending nothing, when either is empty; else 1.
// Rows that change something, and "search" itself, are never run: they count as unknown pages.
int web_search_pages(web_context *w, void *session);
