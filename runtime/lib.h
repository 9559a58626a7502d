// The runtime library: one include for every lib_ header.
#pragma once
#include "runtime/lib_abort.h"
#include "runtime/lib_text.h"
#include "runtime/lib_hash.h"
#include "runtime/lib_match.h"
#include "runtime/lib_strlist.h"
#include "runtime/lib_date.h"
#include "runtime/lib_escape.h"
#include "runtime/lib_pair.h"
#include "runtime/lib_clock.h"
#include "runtime/lib_file.h"
#include "runtime/lib_mail.h"
#include "runtime/lib_size.h"
