// E-mail posting rules: the articles of a group mailed to an address on behalf of a user; one
// rule per group and user, kept in memory by group and in "erule.rul".
#pragma once

struct tcp_channel;

enum {
  RULE_CHAINS = 5000,
  RULE_TEXT_SIZE = 1000,   // addresses and error texts (999 characters)
  RULE_LINE = 1000,        // lines of "erule.rul" are read up to 999 characters
  RULE_FIELDS = 99,
};

// A caller-owned list of distinct destinations.
struct rule_list {
  char *dest;
  char *user;
  int gid;
  rule_list *next;
};

// Start-up: reads "erule.rul" (0 when missing).
int rule_load(void);
// Rule lines read at start-up and rules added since.
int rules_count(void);
// Adds the rule (replacing the user's rule for that group); with append the line is added to
// "erule.rul". 0 with the reason in err (RULE_TEXT_SIZE bytes) for an unknown group or a user
// or address holding a line end or "|".
int rule_add(const char *group, const char *user, const char *dest, int when, int append, char *err);
// Removes the user's rule for the group and rewrites the file. 0 when there was none.
int rule_remove(const char *group, const char *user);
// 1 with the destination in out (RULE_TEXT_SIZE bytes) when the group has a rule for the user.
int rule_find(const char *group, const char *user, char *out);
// Adds each rule of gid whose destination the list lacks. 1.
int rule_list_for_group(int gid, rule_list **list);
int rule_list_free(rule_list **list);
// Whether a sender may mail into the gateway: g_hide_allow, or the destination of some rule.
int rule_sender_allowed(const char *sender);
// Rewrites the file, then sends each of its lines as "  %s\r\n". 1.
int rule_list_send(tcp_channel *ch);
// Writes every rule to "erule.new" and renames it over "erule.rul". 0 when not written.
int nlib_rules_rewrite(void);
