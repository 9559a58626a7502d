// The strong stored form of a password: "$pbkdf2$<iterations>$<salt>$<hash>", PBKDF2 with
// HMAC-SHA256, salt and hash in base64. The user database (ombrixauth's "users.dat") keeps it;
// the server hashes a password itself before it hands one to the database.
#pragma once

enum {
  PWHASH_ITERATIONS = 100000,
  PWHASH_SALT = 16,
  PWHASH_HASH = 32,
  PWHASH_SIZE = 200,  // buffer for a stored form made by pwhash_make
};

// 1 when text starts with the "$pbkdf2$" tag.
int pwhash_is_strong(const char *text);
// The stored form of text with a fresh random salt into out (size bytes). 1 on success.
int pwhash_make(const char *text, char *out, int size);
// 1 when given matches a stored "$pbkdf2$" form (constant-time compare); 0 for a malformed one.
int pwhash_check(const char *given, const char *stored);
// 1 when two texts are equal, compared in a time that does not depend on where they differ.
int pwhash_same(const char *a, const char *b);
