// What the reader commands hand to modules that are not built yet: the pull of a group a reader
// asks for. Each stands in unconfigured (no pull sites) until its module replaces it here.
#pragma once

struct mlink;

// A reader asks for a group: a pull of it may be due, or (the wait form) its first pull must
// be done before the reply.
int pull_trigger(int gid);
int pull_trigger_wait(int gid);

