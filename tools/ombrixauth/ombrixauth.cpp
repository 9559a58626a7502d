// ombrixauth: answers login checks from "users.dat", one request line at a time.
#include "tools/ombrixauth/ombrixauth.h"

#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "runtime/dfopen.h"
#include "runtime/dmalloc.h"
#include "runtime/lib_hash.h"
#include "runtime/lib_text.h"
#include "runtime/lib_text_split.h"
#include "runtime/pwhash.h"

namespace {

const char *const k_users_file = "users.dat";

ombrixauth_user *g_bucket[OMBRIXAUTH_BUCKETS];
struct timespec g_file_time;  // modification time seen at the previous check
int g_checked = 0;            // 0 until the first check
struct timespec g_warned_time;  // file time of the load that last warned about weak entries
int g_warn = 1;

void lower_ascii(char *text) {
  for (; *text; ++text)
    if (*text >= 'A' && *text <= 'Z') *text = (char)(*text - 'A' + 'a');
}

std::string lower_copy(const char *text) {
  std::string s(text);
  lower_ascii(s.data());
  return s;
}


// A decimal number as far as it goes ("  -12x" is -12, "" is 0); 0 when it leaves the int range.
int read_decimal(const char *text, int *value) {
  const char *p = text;
  while (*p == ' ' || *p == '\t') ++p;
  int negative = 0;
  if (*p == '-' || *p == '+') negative = *p++ == '-';
  long long v = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    v = v * 10 + (*p - '0');
    if (v > (long long)INT_MAX + 1) return 0;
  }
  if (negative) v = -v;
  if (v > INT_MAX || v < INT_MIN) return 0;
  *value = (int)v;
  return 1;
}

int legacy_ok(const char *given, const char *stored) {
  const char *dot = strchr(stored, '.');
  if (!dot) return 0;
  int salt = 0, digest = 0;
  if (!read_decimal(stored, &salt) || !read_decimal(dot + 1, &digest)) return 0;
  int h = ombrixauth_hash(salt, given);
  return h >= 0 && h == digest;
}

int is_legacy(const char *stored) { return stored[0] && !pwhash_is_strong(stored); }

void add_user(const char *name, const char *password, const char *groups) {
  ombrixauth_user *u = (ombrixauth_user *)DCALLOC(1, sizeof(ombrixauth_user));
  u->name = DSTRDUP(name);
  lower_ascii(u->name);
  u->password = DSTRDUP(password);
  u->groups = DSTRDUP(groups);
  int b = ombrixauth_bucket(u->name);
  u->next = g_bucket[b];
  g_bucket[b] = u;
}

// Splits a users.dat line at every ':' (empty fields count) and adds the user when it has six.
void add_line(char *line, int number) {
  char *field[6];
  int n = 0;
  char *p = line;
  while (n < 6) {
    field[n++] = p;
    char *colon = strchr(p, ':');
    if (!colon) break;
    *colon = 0;
    p = colon + 1;
  }
  if (n < 6) return;
  if (g_warn && is_legacy(field[1]))
    fprintf(stderr,
            "ombrixauth: %s line %d: user %.100s has a weak stored password; store it in the "
            "$pbkdf2$ form\n",
            k_users_file, number, field[0]);
  add_user(field[0], field[1], field[5]);
}

// Reads one whole line into buf: 1 when it fits, 2 when it was longer (buf holds its start and
// the rest is skipped up to the line end), 0 at the end of input. A long line is never read as
// the start of another.
int read_whole_line(FILE *f, char *buf, int size) {
  if (!fgets(buf, size, f)) return 0;
  size_t n = strlen(buf);
  if ((n > 0 && buf[n - 1] == '\n') || (int)n < size - 1) return 1;
  // Full buffer: only a line end (or the end of input) right after it means the line fitted.
  int c = getc(f);
  if (c == '\r') {
    int after = getc(f);
    if (after == '\n' || after == EOF) return 1;
    c = after;
  }
  if (c == '\n' || c == EOF) return 1;
  while ((c = getc(f)) != EOF && c != '\n') {
  }
  return 2;
}

struct timespec file_time(void) {
  struct stat st;
  struct timespec zero = {0, 0};
  if (stat(k_users_file, &st) != 0) return zero;
  return st.st_mtim;
}

void split_groups(const char *text, char **groups, int *count, int max) {
  std::string copy(text);
  char *save = nullptr;
  int added = 0;
  for (char *g = strtok_r(copy.data(), " ,\r\n", &save); g && added < max;
       g = strtok_r(nullptr, " ,\r\n", &save)) {
    groups[(*count)++] = DSTRDUP(g);
    ++added;
  }
}

void reply_check(const char *user, const char *password) {
  char *groups[OMBRIXAUTH_MAX_GROUPS];
  int count = 0;
  if (!ombrixauth_check_user(user, password, groups, &count, OMBRIXAUTH_MAX_GROUPS)) {
    printf("-ERR %s login failed\n", user);
    return;
  }
  std::string list;
  for (int i = 0; i < count; ++i) {
    list += groups[i];
    list += ',';
    DFREE(groups[i]);
  }
  if (list.size() > 999) list.resize(999);
  printf("+OK %s config 0 groups=\"%s\"\n", user, list.c_str());
}

}  // namespace

int ombrixauth_bucket(const char *lower_name) {
  return lib_hash_str(lower_name ? lower_name : "", OMBRIXAUTH_BUCKETS);
}

int ombrixauth_hash(int salt, const char *text) {
  // 32-bit arithmetic that wraps: unsigned sums and shifts, converted back to signed.
  int32_t h = 0, s = salt;
  for (const unsigned char *p = (const unsigned char *)(text ? text : ""); *p; ++p) {
    int32_t b = (int8_t)*p;
    h = (int32_t)(((uint32_t)h + (uint32_t)b) << 6);
    int32_t divisor = (int32_t)((uint32_t)b + (uint32_t)s + 1000000u);
    if (divisor == 0) return -1;
    int32_t r = (h / 3) % divisor;  // h / 3 is never INT_MIN, so no divisor overflows it
    h = (int32_t)((uint32_t)h + (uint32_t)s + (uint32_t)r);
    s = (int32_t)((uint32_t)s + (uint32_t)h) / 2;
    h = h % 1000000;
  }
  return h < 0 ? -h : h;
}

int ombrixauth_password_ok(const char *given, const char *stored) {
  if (!given || !stored || !stored[0]) return 0;
  if (pwhash_is_strong(stored)) return pwhash_check(given, stored);
  if (stored[0] == '$' && stored[1] == '1') return legacy_ok(given, stored + 2);
  // A password is a secret to its last letter: capitals count.
  return pwhash_same(given, stored);
}

void ombrixauth_free_users(void) {
  for (auto &head : g_bucket) {
    while (head) {
      ombrixauth_user *u = head;
      head = u->next;
      DFREE(u->name);
      DFREE(u->password);
      DFREE(u->groups);
      DFREE(u);
    }
  }
}

int ombrixauth_load_users(void) {
  struct stat st;
  if (stat(k_users_file, &st) != 0) {
    if (errno == ENOENT) return 0;
    memset(&st, 0, sizeof st);
  }
  FILE *f = dfopen_plain(k_users_file, "r");
  if (!f) {
    fprintf(stderr, "-ERR Error reading %s\n", k_users_file);
    return 0;
  }
  ombrixauth_free_users();
  // The first check reloads the file the start has just read; warn once per version of it.
  g_warn = st.st_mtim.tv_sec != g_warned_time.tv_sec || st.st_mtim.tv_nsec != g_warned_time.tv_nsec;
  g_warned_time = st.st_mtim;
  char line[OMBRIXAUTH_FILE_LINE];
  int number = 0;
  for (int got; (got = read_whole_line(f, line, (int)sizeof line)) != 0;) {
    ++number;
    if (got == 2) {
      fprintf(stderr, "ombrixauth: %s line %d is longer than %d characters, skipped\n", k_users_file,
              number, OMBRIXAUTH_FILE_LINE - 1);
      continue;
    }
    if (line[0] == '#') continue;
    add_line(line, number);
  }
  dfclose_plain(f);
  return 1;
}

int ombrixauth_check_user(const char *user, const char *password, char **groups, int *count, int max) {
  struct timespec t = file_time();
  if (!g_checked || t.tv_sec != g_file_time.tv_sec || t.tv_nsec != g_file_time.tv_nsec) {
    ombrixauth_load_users();
    g_file_time = t;
    g_checked = 1;
  }
  char name[201];
  lib_ncpy(name, user ? user : "", 200);
  lower_ascii(name);
  for (ombrixauth_user *u = g_bucket[ombrixauth_bucket(name)]; u; u = u->next) {
    if (strcmp(u->name, name) != 0) continue;
    if (!ombrixauth_password_ok(password ? password : "", u->password)) continue;
    if (groups && count) split_groups(u->groups, groups, count, max);
    return 1;
  }
  return 0;
}

int ombrixauth_main(void) {
  ombrixauth_load_users();
  char line[OMBRIXAUTH_REQUEST_LINE];
  for (;;) {
    fflush(stdout);
    int got = read_whole_line(stdin, line, (int)sizeof line);
    if (!got) break;
    if (got == 2) {
      printf("-ERR request line too long\n");
      continue;
    }
    char *word[5];
    int n = lib_split(line, word, " \r\n", 5);
    if (n < 1) continue;
    const char *verb_text = word[0];
    const char *user = n > 1 ? word[1] : "";
    const char *password = n > 2 ? word[2] : "";
    std::string verb = lower_copy(verb_text);
    if (verb == "check") {
      reply_check(user, password);
    } else if (verb == "set" || verb == "lookup" || verb == "search") {
      printf("-ERR %s SET IS NOT SUPPORTED\n", user);
    } else if (verb == "exit" || verb == "quit") {
      printf("+OK exiting\n");
      break;
    } else {
      printf("-ERR %s NOT SUPPORTED\n", verb_text);
    }
  }
  fflush(stdout);
  ombrixauth_free_users();
  return 0;
}

int main(void) {
  // A client program: the plain heap and plain files of the shared runtime.
  dmalloc_set_mode(DMALLOC_MODE_PASSTHROUGH);
  return ombrixauth_main();
}
