// E-mail posting rules in a table by group, with the file that follows it.
#include "news/mail/rule.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>

#include "news/settings/nini.h"
#include "news/store/group.h"
#include "runtime/dfopen.h"
#include "runtime/dmalloc.h"
#include "runtime/emsg.h"
#include "runtime/lib_file.h"
#include "runtime/lib_match.h"
#include "runtime/lib_text.h"
#include "runtime/lib_text_split.h"
#include "runtime/mutex.h"
#include "runtime/tcplib.h"

namespace {

struct erule {
  int gid;
  char *user;
  char *dest;
  int when;
  erule *next;
};

erule *g_rules[RULE_CHAINS];  // MISC
// Lines read at start-up and rules added since: the news-to-mail capture runs while it is above 0.
std::atomic<int> g_count{0};

char *rule_path(char *buf) { return nini_home_file("erule.rul", buf); }

// A user or address that would break the line format of the file.
bool unsafe(const char *text) { return strpbrk(text, "|\r\n") != nullptr; }

std::string bare(const char *addr) {
  std::string s = addr ? addr : "";
  if (!s.empty() && s.front() == '<') s.erase(0, 1);
  if (!s.empty() && s.back() == '>') s.pop_back();
  return s;
}

void append_line(const char *group, const char *user, const char *dest, int when) {
  char path[NINI_TEXT_SIZE];
  FILE *f = DFOPEN(rule_path(path), "a");
  if (!f) return;
  fprintf(f, "%s|%s|%s|%d|\n", group, user, dest, when);
  DFCLOSE(f);
}

}  // namespace

int nlib_rules_rewrite(void) {
  char path[NINI_TEXT_SIZE], tmp[NINI_TEXT_SIZE];
  rule_path(path);
  nini_home_file("erule.new", tmp);
  mutex_guard lock(MUTEX_MISC);
  FILE *f = DFOPEN(tmp, "w");
  if (!f) return 0;
  for (int c = 0; c < RULE_CHAINS; c++)
    for (erule *r = g_rules[c]; r; r = r->next) {
      char name[GROUP_TEXT_SIZE];
      group_name(r->gid, name);
      fprintf(f, "%s|%s|%s|%d|\n", name, r->user, r->dest, r->when);
    }
  // rename() replaces the old file in one step: a crash leaves the old list or the new one.
  if (!lib_file_finish_tmp(f, __FILE__, __LINE__)) {
    imsg("rule: remove old file failed %s\n", strerror(errno));
    remove(tmp);
    return 0;
  }
  if (!lib_file_commit_tmp(tmp, path, __FILE__, __LINE__)) {
    imsg("rule: rename failed (%s)\n", strerror(errno));
    return 0;
  }
  return 1;
}

namespace {

// Takes the user's rule of gid off its chain (MISC held). 1 when there was one.
int unlink_rule(int gid, const char *user) {
  for (erule **at = &g_rules[gid % RULE_CHAINS]; *at; at = &(*at)->next) {
    erule *r = *at;
    if (r->gid != gid || lib_stricmp(r->user, user) != 0) continue;
    *at = r->next;
    DFREE(r->user);
    DFREE(r->dest);
    DFREE(r);
    return 1;
  }
  return 0;
}

}  // namespace

int rule_remove(const char *group, const char *user) {
  int gid = group_find(group);
  if (gid < 0) return 0;
  mutex_guard lock(MUTEX_MISC);
  if (!unlink_rule(gid, user)) return 0;
  nlib_rules_rewrite();
  return 1;
}

int rule_add(const char *group, const char *user, const char *dest, int when, int append, char *err) {
  int gid = group_find(group);
  if (gid < 0) {
    if (err) lib_snprintf(err, RULE_TEXT_SIZE, "No such group (%s)", group);
    return 0;
  }
  if (unsafe(user) || unsafe(dest)) {
    if (err) lib_snprintf(err, RULE_TEXT_SIZE, "Invalid character in rule (%s)", group);
    return 0;
  }
  mutex_guard lock(MUTEX_MISC);
  // The file drops the old line before the new one is appended; while the file is being read
  // at start-up (no append) it is left alone.
  if (unlink_rule(gid, user) && append) nlib_rules_rewrite();
  erule *r = (erule *)DCALLOC(1, sizeof(erule));
  r->gid = gid;
  r->user = DSTRDUP(user);
  r->dest = DSTRDUP(dest);
  r->when = when;
  r->next = g_rules[gid % RULE_CHAINS];
  g_rules[gid % RULE_CHAINS] = r;
  if (append) {
    append_line(group, user, dest, when);
    // A rule made while running (a reader's subscription) is served before the next start.
    g_count++;
  }
  return 1;
}

int rule_find(const char *group, const char *user, char *out) {
  int gid = group_find(group);
  if (gid < 0) return 0;
  mutex_guard lock(MUTEX_MISC);
  for (erule *r = g_rules[gid % RULE_CHAINS]; r; r = r->next)
    if (r->gid == gid && lib_stricmp(r->user, user) == 0) {
      lib_ncpy(out, r->dest, RULE_TEXT_SIZE - 1);
      return 1;
    }
  return 0;
}

int rule_load(void) {
  char path[NINI_TEXT_SIZE];
  FILE *f = DFOPEN(rule_path(path), "r");
  if (!f) return 0;
  int lines = 0;
  g_count = 0;
  char line[RULE_LINE];
  while (fgets(line, sizeof line, f)) {
    lines++;
    char *fields[RULE_FIELDS + 1];
    if (lib_split(line, fields, "|\r\n", RULE_FIELDS + 1) < 4) continue;
    g_count++;
    rule_add(fields[0], fields[1], fields[2], atoi(fields[3]), 0, nullptr);
  }
  DFCLOSE(f);
  imsg("rule: Read in %d rules %d lines\n", g_count.load(), lines);
  return 1;
}

int rules_count(void) { return g_count; }

int rule_list_for_group(int gid, rule_list **list) {
  mutex_guard lock(MUTEX_MISC);
  for (erule *r = g_rules[gid % RULE_CHAINS]; r; r = r->next) {
    if (r->gid != gid) continue;
    bool have = false;
    for (rule_list *e = *list; e && !have; e = e->next) have = strcmp(e->dest, r->dest) == 0;
    if (have) continue;
    rule_list *e = (rule_list *)DCALLOC(1, sizeof(rule_list));
    e->dest = DSTRDUP(r->dest);
    e->user = DSTRDUP(r->user);
    e->gid = gid;
    e->next = *list;
    *list = e;
  }
  return 1;
}

int rule_list_free(rule_list **list) {
  while (*list) {
    rule_list *e = *list;
    *list = e->next;
    DFREE(e->dest);
    DFREE(e->user);
    DFREE(e);
  }
  return 1;
}

int rule_sender_allowed(const char *sender) {
  std::string who = bare(sender);
  char hit[NINI_SHORT_SIZE];
  if (nini_match_list(who.c_str(), NINI_G_HIDE_ALLOW, hit)) return 1;
  mutex_guard lock(MUTEX_MISC);
  for (erule *chain : g_rules)
    for (erule *r = chain; r; r = r->next)
      if (lib_stricmp(bare(r->dest).c_str(), who.c_str()) == 0) return 1;
  return 0;
}

int rule_list_send(tcp_channel *ch) {
  nlib_rules_rewrite();
  char path[NINI_TEXT_SIZE];
  FILE *f = DFOPEN(rule_path(path), "r");
  if (!f) return 1;
  char line[RULE_LINE];
  while (fgets(line, sizeof line, f)) {
    line[strcspn(line, "\n")] = 0;
    tcp_printf(ch, "  %s\r\n", line);
  }
  DFCLOSE(f);
  return 1;
}
