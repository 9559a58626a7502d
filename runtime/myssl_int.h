// State of the TLS layer shared by its source files; not for other modules.
#pragma once
#include <atomic>

#include "runtime/myssl.h"

// One server context per virtual domain; records are linked at the head and never unlinked while
// the process serves, so readers walk the list without a lock.
struct domain_context {
  char *name;
  std::atomic<SSL_CTX *> ctx;
  domain_context *next;
};

domain_context *myssl_domain_list(void);

// The writers handed to the set-up; silent before it.
int myssl_info(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int myssl_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Logs the warning about a generator without enough seed (error writer), when it lacks seed.
void myssl_warn_seed(void);
