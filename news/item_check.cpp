// The checks an article passes at the end of its header: the known headers, the groups, the
// message-id and the duplicate check.
#include <ctype.h>
#include <string.h>
#include <strings.h>

#include "news/item.h"

const header_slot_row header_slot[HEADER_SLOTS] = {
    {"Subject", 0},      {"From", 1},           {"Date", 0},
    {"Message-ID", 0},   {"References", 0},     {"Bytes", 0},
    {"Lines", 0},        {"NNTP-Posting-Host", 0}, {"Organization", 0},
    {"Distribution", 0}, {"Path", 0},           {"Xref", 0},
    {"Approved", 0},     {"Newsgroups", 1},     {"Control", 0},
    {"X-Authenticated-User", 0}, {"X-Trace", 0}, {"XBody", 0},
    {"Reply-to", 0},     {"Sender", 0},         {"Return-Path", 0},
};

int header_slot_find(const char *name) {
  if (!name) return -1;
  for (int i = 0; i < HEADER_SLOTS; i++)
    if (strcasecmp(header_slot[i].name, name) == 0) return i;
  return -1;
}

int group_name_valid(const char *name) {
  if (!name) return 0;
  size_t n = strlen(name);
  if (n == 0 || n > 80) return 0;
  int dot = 0;
  for (const unsigned char *p = (const unsigned char *)name; *p; p++) {
    if (*p == '.') {
      dot = 1;
      continue;
    }
    if (!isalnum(*p) && *p != '-' && *p != '_' && *p != '+') return 0;
  }
  return dot;
}
