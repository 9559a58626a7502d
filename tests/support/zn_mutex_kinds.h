#pragma once
// The lock kinds, made while the program's statics are made, before any test takes a lock. One
// definition for the test files that want it, which may be compiled together.
#include "runtime/mutex.h"

inline const int g_kinds = mutex_init();
