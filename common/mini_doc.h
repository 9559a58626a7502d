// The settings help page: a hand-written source page merged with the setting table into one HTML
// page for the global settings (keys beginning "g_") or one for the domain settings.
#pragma once

// One row of the table to document; the caller's texts stay untouched.
struct mini_doc_row {
  const char *key;      // the name, a blank and its parameter types
  const char *desc;     // short description
  const char *example;  // "" for none
  const char *topic;    // related-topic tokens, "" for none
  const char *help;     // long help; "hide" or "help" keeps the row off the page
};

enum {
  MINI_DOC_GROUPS = 128,   // topic groups
  MINI_DOC_MEMBERS = 123,  // rows of one topic group
  MINI_DOC_LINE = 999,     // characters of a source line
};

// Builds the page dst from the source page src and count rows. A companion page name beginning
// with "d" documents the global settings (related domain settings link to it), any other the
// domain settings. Reports go to standard output. 1 when the page was written; 0 when src cannot
// be read, dst cannot be written or src names an unknown setting.
int mini_doc_make(const mini_doc_row *rows, int count, const char *src, const char *dst, const char *companion);
