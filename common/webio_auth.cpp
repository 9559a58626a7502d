// Sign-in of the web administration: the account file, the Basic check, the per-address guess
// table and the 401 answer.
#include <errno.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <semaphore>
#include <thread>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/webio.h"
#include "common/webio_int.h"
#include "runtime/dfopen.h"
#include "runtime/emsg.h"
#include "runtime/ld_sha.h"
#include "runtime/lib_abort.h"
#include "runtime/lib_date.h"
#include "runtime/lib_hash.h"
#include "runtime/lib_pair.h"
#include "runtime/lib_text.h"
#include "runtime/lib_url.h"
#include "runtime/mutex.h"
#include "runtime/pwhash.h"
#include "runtime/tcplib.h"

namespace {

const char k_admin_file[] = "admin.dat";
const char k_page_file[] = "needauth.htm";
// k_mac is the length of an HMAC-SHA-256 digest, so every buffer handed to mac_of must hold that
// many bytes. k_line counts the terminator: one fgets takes at most 999 characters.
enum { k_mac = 32, k_addr = 100, k_line = 1000 };

std::atomic<int> g_localhost{0};
// Atomic because now_seconds reads it without a lock of its own; null selects the system clock.
std::atomic<long long (*)(void)> g_clock{nullptr};

long long now_seconds() {
  long long (*fn)(void) = g_clock.load();
  return fn ? fn() : (long long)time(nullptr);
}

// ---- Account table (lock kind MISC) ----

struct file_key {
  // Nanoseconds and inode are compared too, so a file replaced within the same second by one of
  // equal size still counts as changed.
  long long sec, nsec, size, ino;
  bool operator==(const file_key &o) const { return sec == o.sec && nsec == o.nsec && size == o.size && ino == o.ino; }
};

pair *g_accounts[WEB_AUTH_BUCKETS];
file_key g_loaded{};
long long g_generation;  // moves on with every change of the table

// Keyed digests of user, password and code of the sign-ins the slow hash proved right: a browser
// sends its credentials with every request, and each would cost the whole slow hash again.
std::unordered_map<std::string, std::string> g_proved;

// The caller holds MUTEX_MISC. The proofs go together with the accounts, and the new generation
// tells a sign-in whose slow hash is still running outside the lock that its result belongs to an
// older table.
void accounts_free() {
  for (pair *&bucket : g_accounts) pair_free(&bucket);
  g_proved.clear();
  g_generation++;
}

// A file that cannot be examined gives the all-zero key, the same value g_loaded has before the
// first load and after webio_admin_clear.
file_key admin_file_key() {
  struct stat st;
  if (stat(k_admin_file, &st) != 0) return file_key{};
  return file_key{(long long)st.st_mtim.tv_sec, (long long)st.st_mtim.tv_nsec, (long long)st.st_size,
                  (long long)st.st_ino};
}

// One "name:code" line, cut at its line end. Leading colons are skipped; a second colon ends the
// code.
void account_line(char *line) {
  line[strcspn(line, "\r\n")] = 0;
  char *name = line;
  while (*name == ':') name++;
  char *colon = strchr(name, ':');
  // A line without a colon, or with nothing but colons before its end, makes no account. For
  // example ":ann:abc:rest" gives the name "ann" and the code "abc", while "ann:" is dropped below
  // for its empty code.
  if (!colon || colon == name) return;
  *colon = 0;
  char *code = colon + 1;
  code[strcspn(code, ":")] = 0;
  if (!*code) return;
  pair_add(&g_accounts[lib_hash_str(name, WEB_AUTH_BUCKETS)], name, code, __FILE__, __LINE__, 1, 0);
}

// The file's lines, the rest of an over-long line dropped (it is no account of its own). 0 with
// errno set when reading failed.
int accounts_lines(FILE *f, std::vector<std::string> *lines) {
  char line[k_line];
  while (fgets(line, sizeof line, f)) {
    if (!strchr(line, '\n')) {
      // Also runs for a last line that has no line feed; there the first fgetc meets the end of
      // the file and the line is kept.
      for (int c; (c = fgetc(f)) != EOF && c != '\n';) {
      }
    }
    lines->emplace_back(line);
  }
  OPENSSL_cleanse(line, sizeof line);
  return ferror(f) ? 0 : 1;
}

// Called only after the whole file was read, because the old table is emptied first. The caller
// holds MUTEX_MISC.
void accounts_fill(std::vector<std::string> &lines, const char *program) {
  accounts_free();
  for (std::string &line : lines) {
    account_line(line.data());
    // account_line writes terminators into the text but leaves the string's size alone, so this
    // wipes the whole line, code included.
    OPENSSL_cleanse(line.data(), line.size());
  }
  for (pair *bucket : g_accounts) {
    for (pair *p = bucket; p; p = p->next) {
      if (!pwhash_is_strong(p->value))
        emsg("WARNING: admin.dat account (%.200s) has an old password code, use %s -password to store the "
             "strong form\n",
             p->name, program);
    }
  }
}

// ---- Guess table (lock kind MISC) ----

struct guess {
  guess *next;                  // same bucket
  // The ends of this list are g_newest and g_oldest. Each entry is in its bucket chain and in this
  // list at once, and must leave both before it is freed.
  guess *newer, *older;         // use order, newest first
  // When the present counting period began, not the time of the latest guess: further guesses do
  // not prolong a refusal.
  long long first;
  int count;
  int has_last;
  unsigned char last[k_mac];    // keyed digest of the last user and password, never the password
  char address[k_addr];
};

guess *g_guess[WEB_AUTH_GUESS_BUCKETS];
guess *g_newest, *g_oldest;
int g_guesses;
unsigned char g_mac_key[k_mac];
std::once_flag g_mac_once;

// Writes k_mac bytes to out. The key is drawn once per process and kept in memory only, so digests
// can be compared within one run but mean nothing after a restart.
void mac_of(const char *user, const char *password, unsigned char *out, const char *code = nullptr) {
  std::call_once(g_mac_once, [] {
    if (RAND_bytes(g_mac_key, sizeof g_mac_key) != 1) {
      FILE *r = fopen("/dev/urandom", "rb");
      // Without random bytes from either source the process stops, since digests under a
      // predictable key would let passwords be tested against them.
      if (!r || fread(g_mac_key, 1, sizeof g_mac_key, r) != sizeof g_mac_key) lib_abort(__FILE__, __LINE__);
      fclose(r);
    }
  });
  std::string joined(user ? user : "");
  // The zero byte keeps the parts apart: user "ab" with password "c" and user "a" with password
  // "bc" would otherwise give the same digest.
  joined.push_back(0);
  joined += password ? password : "";
  if (code) {
    joined.push_back(0);
    joined += code;
  }
  unsigned int len = k_mac;
  HMAC(EVP_sha256(), g_mac_key, (int)sizeof g_mac_key, (const unsigned char *)joined.data(), joined.size(), out, &len);
  OPENSSL_cleanse(joined.data(), joined.size());
}

// Takes g out of the use order only; its bucket chain is untouched. A missing neighbour means g
// was at that end, so the list's end pointer moves instead.
void use_unlink(guess *g) {
  (g->newer ? g->newer->older : g_newest) = g->older;
  (g->older ? g->older->newer : g_oldest) = g->newer;
  g->newer = g->older = nullptr;
}

void use_front(guess *g) {
  g->older = g_newest;
  g->newer = nullptr;
  (g_newest ? g_newest->newer : g_oldest) = g;
  g_newest = g;
}

// slot_out, when given, receives the bucket's head even if nothing is found, so that a caller can
// insert there without hashing again.
guess *guess_find(const char *address, guess ***slot_out) {
  guess **slot = &g_guess[lib_hash_str(address, WEB_AUTH_GUESS_BUCKETS)];
  if (slot_out) *slot_out = slot;
  for (guess *g = *slot; g; g = g->next) {
    if (strcmp(g->address, address) == 0) return g;
  }
  return nullptr;
}

// g must be in the table: the walk along its bucket has no end test. The use order is mended
// before the wipe, which destroys the links it needs.
void guess_drop(guess *g) {
  guess **p = &g_guess[lib_hash_str(g->address, WEB_AUTH_GUESS_BUCKETS)];
  while (*p != g) p = &(*p)->next;
  *p = g->next;
  use_unlink(g);
  OPENSSL_cleanse(g, sizeof *g);
  delete g;
  g_guesses--;
}

// A count past its life starts again.
void guess_age(guess *g, long long now) {
  // Strictly greater, to match locked_out: at exactly 43200 seconds the old count still holds, and
  // one second later it is zero.
  if (now - g->first > WEB_AUTH_GUESS_LIFE) {
    g->count = 0;
    g->first = now;
  }
}

bool locked_out(const guess *g, long long now) {
  return g->count >= WEB_AUTH_REFUSE && now - g->first <= WEB_AUTH_GUESS_LIFE;
}

// Room for one more address: the least recently used one that is not locked out goes; only when
// every one is locked out, the oldest of them.
void guess_make_room(long long now) {
  // Walks from the least recently used entry towards the newest. Passing over refused addresses
  // keeps a flood of new addresses from pushing them out and so ending their refusal early.
  for (guess *g = g_oldest; g; g = g->newer) {
    if (!locked_out(g, now)) {
      guess_drop(g);
      return;
    }
  }
  if (g_oldest) guess_drop(g_oldest);
}

// At most a quarter of the cores run the slow hash at once: a flood of guesses cannot take the
// machine from the sign-ins already proved, nor from the server's other work.
std::counting_semaphore<1024> &slow_gate() {
  // With 16 cores 4 hashes run at once; with 2 cores the division gives 0 and the lower bound
  // makes it 1, as it does when the core count is unknown. The upper bound is the semaphore's own
  // maximum.
  static std::counting_semaphore<1024> gate((ptrdiff_t)std::max(1u, std::min(1024u, std::thread::hardware_concurrency() / 4)));
  return gate;
}

// The text belongs to the link. Contexts without a link give "" and so share one entry in the
// guess table.
const char *client_address(web_context *w) { return w && w->link ? w->link->peer_ip : ""; }

void append_piece(std::string &body, const char *text) { body += text; }

}  // namespace

int web_auth_clock_set(long long (*now)(void)) {
  g_clock.store(now);
  return 1;
}

int web_set_localhost_admin(int on) {
  g_localhost.store(on ? 1 : 0);
  return 1;
}

int web_auth_guess_count(const char *address) {
  mutex_guard lock(MUTEX_MISC);
  guess *g = guess_find(address ? address : "", nullptr);
  if (!g) return 0;
  guess_age(g, now_seconds());
  return g->count;
}

// webio_admin_check calls this while it already holds MUTEX_MISC, so the lock must allow the same
// thread to take it again.
int web_auth_guess_note(const char *address, const char *user, const char *password) {
  unsigned char mac[k_mac];
  mac_of(user, password, mac);
  mutex_guard lock(MUTEX_MISC);
  long long now = now_seconds();
  guess **slot = nullptr;
  guess *g = guess_find(address ? address : "", &slot);
  if (!g) {
    if (g_guesses >= WEB_AUTH_GUESS_MAX) guess_make_room(now);
    g = new guess{};
    lib_ncpy(g->address, address ? address : "", k_addr - 1);
    g->first = now;
    g->next = *slot;
    *slot = g;
    g_guesses++;
  } else {
    // Only an entry found in the table is in the use order already; a new one has no links yet.
    // Both are then put at the front.
    use_unlink(g);
  }
  use_front(g);
  guess_age(g, now);
  // A browser resending one pair with each request stays at the same count. Only the last pair is
  // remembered, so two pairs sent in turn count every time.
  if (g->has_last && CRYPTO_memcmp(g->last, mac, k_mac) == 0) return g->count;
  memcpy(g->last, mac, k_mac);
  g->has_last = 1;
  return ++g->count;
}

int web_auth_guess_reset(const char *address) {
  mutex_guard lock(MUTEX_MISC);
  guess *g = guess_find(address ? address : "", nullptr);
  // The last digest stays, so the pair that just signed in is not counted when it comes again.
  if (g) g->count = 0;
  return 1;
}

int web_auth_guesses_clear(void) {
  mutex_guard lock(MUTEX_MISC);
  while (g_oldest) guess_drop(g_oldest);
  return 1;
}

int webio_admin_load(const char *program) {
  mutex_guard lock(MUTEX_MISC);
  file_key key = admin_file_key();
  if (key == g_loaded) return 1;
  // Stored before the read, so a file that fails is reported once and not tried again until its
  // key changes.
  g_loaded = key;
  if (!program) program = "";
  std::vector<std::string> lines;
  FILE *f = DFOPEN(k_admin_file, "r");
  int read = f ? accounts_lines(f, &lines) : 0;
  // Saved before closing the file, which may change errno.
  int err = errno;
  if (f) DFCLOSE(f);
  if (!read) {
    // The accounts of the last good read stay.
    emsg("Could not read (admin.dat)(%s), use %s -password to recreate\n", strerror(err), program);
    return 0;
  }
  accounts_fill(lines, program);
  return 1;
}

int webio_admin_clear(void) {
  mutex_guard lock(MUTEX_MISC);
  accounts_free();
  g_loaded = file_key{};
  return 1;
}

int webio_admin_check(const char *user, const char *password, const char *program, const char *address) {
  if (!user) user = "";
  if (!password) password = "";
  char code[k_line] = "";
  unsigned char proof[k_mac];
  long long generation = 0;
  bool strong = false, match = false;
  {
    mutex_guard lock(MUTEX_MISC);
    // Counted before the check, so guesses still waiting for the slow hash are in the count
    // already; a match sets it back to zero at the end.
    web_auth_guess_note(address, user, password);
    webio_admin_load(program);
    const char *stored = pair_find(g_accounts[lib_hash_str(user, WEB_AUTH_BUCKETS)], user);
    if (stored && *password) {
      if (pwhash_is_strong(stored)) {
        // The slow hash runs outside the lock, on a copy: sign-ins do not queue behind it.
        lib_ncpy(code, stored, k_line - 1);
        // The stored code is part of the digest, so a proof stops matching once the account gets
        // another code.
        mac_of(user, password, proof, stored);
        auto proved = g_proved.find(user);
        if (proved != g_proved.end() && CRYPTO_memcmp(proved->second.data(), proof, k_mac) == 0) {
          match = true;
        } else {
          strong = true;
          generation = g_generation;
        }
      } else {
        match = pwhash_same(lib_pw_hash(password, stored), stored);
        // The first 6 characters are the "{ssha}" mark; the digest is made anew from what follows
        // it and compared with that.
        if (!match && strlen(stored) > 6) {
          mutex_guard ssha(MUTEX_SSHA);
          char made[k_line];
          if (ssha_digest(password, made, sizeof made, stored + 6)) match = pwhash_same(made, stored + 6);
        }
      }
    }
  }
  if (strong) {
    slow_gate().acquire();
    match = pwhash_check(password, code) == 1;
    slow_gate().release();
    mutex_guard lock(MUTEX_MISC);
    // If the table was replaced during the hash, this sign-in still succeeds but leaves no proof.
    // Only names with an account get here, which bounds the map.
    if (match && generation == g_generation) g_proved[user] = std::string((const char *)proof, k_mac);
  }
  OPENSSL_cleanse(code, sizeof code);
  if (!match) return 0;
  web_auth_guess_reset(address);
  return 1;
}

int web_auth_decode_basic(web_context *w, const char *value, char *user, char *password, int size) {
  if (user && size > 0) user[0] = 0;
  if (password && size > 0) password[0] = 0;
  if (!value || !user || !password || size < 1) return 0;
  // The value holds the credentials: the lines name the client, never the value.
  const char *basic = strstr(value, "Basic");
  if (!basic) {
    emsg("web_auth no basic method (%s)\n", client_address(w));
    return 0;
  }
  size_t len = strlen(basic);
  if (len > WEB_AUTH_VALUE_MAX) {
    emsg("web_auth line too long (%s)\n", client_address(w));
    return 0;
  }
  char text[WEB_AUTH_VALUE_MAX + 1] = "";
  // Skips "Basic" and the one character after it; a shorter value leaves the text empty.
  if (len > 6) lib_ncpy(text, basic + 6, WEB_AUTH_VALUE_MAX);
  size_t end = strlen(text);
  while (end && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r' || text[end - 1] == '\n')) end--;
  text[end] = 0;
  unsigned char decoded[WEB_AUTH_DECODED_MAX + 2];
  int n = b64_decode(text, decoded, WEB_AUTH_DECODED_MAX + 1);
  if (n < 0 || n > WEB_AUTH_DECODED_MAX) return 0;
  decoded[n] = 0;
  // The first colon splits, so a password may hold colons: "ann:x:y" gives "ann" and "x:y".
  // Without a colon the password is empty, which webio_admin_check never accepts.
  char *colon = strchr((char *)decoded, ':');
  if (colon) *colon = 0;
  lib_ncpy(user, (char *)decoded, size - 1);
  lib_ncpy(password, colon ? colon + 1 : "", size - 1);
  OPENSSL_cleanse(decoded, sizeof decoded);
  return 1;
}

int web_auth(web_context *w, const char *value) {
  const char *address = client_address(w);
  int count = web_auth_guess_count(address);
  // The 45th counted guess is still checked; the next request is refused before its credentials
  // are even decoded, right or wrong.
  if (count >= WEB_AUTH_REFUSE) {
    emsg("WARNING: web_auth (%s) too many guesses (%d) at password\n", address, count);
    return 0;
  }
  char user[WEB_TEXT], password[WEB_TEXT];
  int ok = 0;
  if (web_auth_decode_basic(w, value, user, password, WEB_TEXT)) {
    if (webio_admin_check(user, password, "zarvonews", address)) {
      w->authorised = 1;
      ok = 1;
    } else {
      // webio_admin_check has counted this pair already; the repeat adds nothing unless another
      // pair from the address came in between.
      web_auth_guess_note(address, user, password);
      emsg("web_auth bad login from (%s)\n", address);
    }
  }
  OPENSSL_cleanse(password, sizeof password);
  return ok;
}

int web_authorised(web_context *w) {
  if (!w) return 0;
  if (g_localhost.load() && strcmp(client_address(w), "127.0.0.1") == 0) w->authorised = 1;
  const char *value = pair_get_nocase(w->headers, "Authorization");
  // The result is not used: a wrong header does not take back a flag that is already set.
  if (*value) web_auth(w, value);
  return w->authorised;
}

int web_auth_page(web_context *w, const char *program, int quiet) {
  if (!program) program = "";
  std::string body;
  FILE *f = DFOPEN(k_page_file, "r");
  if (f) {
    char line[k_line];
    while (fgets(line, sizeof line, f)) {
      line[strcspn(line, "\r\n")] = 0;
      body += line;
      body += "\r\n";
    }
    DFCLOSE(f);
  } else {
    append_piece(body, "<HTML>\r\n<HEAD></HEAD>\r\n<BODY>\r\n");
    if (!quiet) {
      body += std::string("<H3>Welcome to ") + program +
              " Manager CGI, to set the password create a SHELL/DOS prompt and type in:<BR><BR>\r\n";
      body += std::string("<PRE>  ") + program + " -password<BR></PRE></H3>\r\n";
      append_piece(body, "<P>If you do not get the login username/Password prompt, in IE go to Menu Tools, ");
      append_piece(body, "Security, click Internet Icon, click \"Custom level\" Scroll to bottom of list, ");
      append_piece(body,
                   "User Authentication - Logon - Choose \"Prompt for user name and password\", click on Ok's.</P>\r\n");
    }
    append_piece(body, "</BODY></HTML>\r\n");
  }
  char host[200], date[100];
  tcp_hostname(host);
  lib_date_http_now(date);
  // The length is of the bytes sent: lines are cut and given CR LF, so the file's size may differ.
  char head[1200];
  // The precision limits on host and date keep the head within its buffer whatever their length.
  lib_snprintf(head, (int)sizeof head,
               "HTTP/1.0 401 Unauthorized\r\nServer: Melvane\r\nMIME-version: 1.0\r\nContent-type: text/html\r\n"
               "Content-Length: %d\r\nWWW-Authenticate: Basic realm=\"%s.%.200s\"\r\nDate: %.200s\r\n\r\n",
               (int)body.size(), "zarvonews", host, date);
  std::string answer = head + body;
  return web_send_all(w, answer.data(), (int)answer.size());
}
