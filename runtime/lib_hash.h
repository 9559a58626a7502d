// Integer hashes of texts and numbers. Their values choose buckets and file names, so they must
// never change.
#pragma once

int lib_hash_str(const char *text, int n);                  // 0 .. n-1
int lib_hash_int(int value, int n);                         // 0 .. n-1
int lib_hash_shift(const char *text, int n);                // 0 .. n-1
int lib_hash_nocase(const char *bytes, int n, int count);   // 0 .. n-1, count bytes, folded
