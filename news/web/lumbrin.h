// The web news reader's entry from the web router.
#pragma once

struct mlink;

// Serves one reader request (a path below "/lumbrin", "/rss/", or an index path on a reader
// listener). 1 when it answered; 0 when it declined (nothing sent).
int lumbrin_request(mlink *m);
// The hook "do_lumbrin_item": the reader's article display.
int lumbrin_item_hook(void *session, const char *line);
