// The runtime library: one include for every lib_ header.
#pragma once
#include "runtime/lib_abort.h"
#include "runtime/lib_text.h"
#include "runtime/lib_hash.h"
#include "runtime/lib_match.h"
#include "runtime/lib_strlist.h"
