// What the reader commands hand to modules that are not built yet: the reader proxy and the
// pull of a group a reader asks for. Each stands in unconfigured (no proxy, no pull sites) until
// its module replaces it here.
#pragma once

struct mlink;

// The reader proxy takes the group name for the session (the reply was sent): 1; else 0.
int proxy_group_command(mlink *m, const char *line, const char *name);
// The session's current group lives upstream: the line went there (1); else 0.
int proxy_forward(mlink *m, const char *line);
// After a login: nothing to do without a proxy. 1.
int proxy_after_login(mlink *m);
