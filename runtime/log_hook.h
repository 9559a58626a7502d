// The one type of the runtime's log hooks: a printf-style writer (the server hands in emsg and
// imsg); an unset hook keeps its module silent.
#pragma once

typedef int (*log_hook_fn)(const char *fmt, ...);
