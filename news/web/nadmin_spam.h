// The simple filter rules ("simple.dat"), the generated block of "mfilter.rul" and the stored
// test message.
#pragma once

#include <stdio.h>

struct mlink;

enum {
  NADMIN_SPAM_ROWS = 1000,       // form rows "header_0" .. "header_999"
  NADMIN_SPAM_MESSAGE = 20000,   // characters of a test message kept
};

// The "spamlist" command. 1.
int nadmin_spamlist_page(mlink *m);
// The rule rows of "spamlist.htm" (the session, the line). 1.
int nadmin_spamlist_rows(void *session, const char *line);
// Replaces "simple.dat" from the form's rows; 1 (also when it cannot), 0 when a field was refused.
int nadmin_spamlist_save(mlink *m);
// Adds the form's rule; 0 when "simple.dat" cannot be written or a field was refused.
int nadmin_spamlist_add(mlink *m);
// Regenerates the block of "mfilter.rul". 1; 0 when the file could not be replaced.
int nadmin_mfilter_rebuild(void);
// Writes the generated block. 1.
int nadmin_mfilter_rules(FILE *f);
int nadmin_mfilter_test_page(mlink *m);
// Stores the form's message in "mfilter.test" (hook "do_mfilter_test"). 1.
int nadmin_mfilter_test(void *session, const char *line);
// Text to the page of the running test, if any. 1.
int nadmin_mfilter_print(const char *text);
