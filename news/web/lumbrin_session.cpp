// Reader sessions, the count of wrong sign-in passwords and the remember-me password cipher.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <deque>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/webio.h"
#include "news/news.h"
#include "news/web/lumbrin.h"
#include "runtime/emsg.h"
#include "runtime/ld_sha.h"
#include "runtime/lib_file.h"
#include "runtime/lib_pair.h"
#include "runtime/lib_text.h"
#include "runtime/mutex.h"

namespace {

struct lbr_session {
  // Kept in the spelling given at sign-in; only the lookup tables use the lower-cased form.
  std::string user;
  std::string password;
  // The browser's half of a sign-in, sent back only as a cookie: the number in the pages is worth
  // nothing without it. Empty for a session kept by name (an anonymous visitor's).
  std::string key;
  // Set when the session is made and renewed by lookups. lbr_session_expire measures idle time
  // from it.
  time_t last_used = 0;
  // Made for a name handed out by the request itself: nobody has shown yet that they keep it.
  bool fresh = false;
  std::vector<std::pair<std::string, std::string>> parked;  // that request's settings
};

// Sessions by number, the numbers of the sessions kept by name, and the sign-ins of each user
// (oldest first), all by lower-cased user name (LUMBRIN lock).
std::unordered_map<uint64_t, lbr_session> g_by_sid;
// Holds sessions from lbr_session_find_or_add and lbr_session_add_fresh, one per name. Those from
// lbr_session_sign_in are listed in g_sign_ins instead, several per user.
std::unordered_map<std::string, uint64_t> g_by_name;
std::unordered_map<std::string, std::deque<uint64_t>> g_sign_ins;
// Fresh sessions, oldest first (some may since have been claimed or removed).
std::deque<uint64_t> g_fresh_order;
// The number of sessions whose fresh flag is set. Adding, claiming and dropping must each keep it
// in step; g_fresh_order can be longer.
int g_fresh_count = 0;

void wipe(std::string &s) {
  // clear alone would leave the characters in the string's memory.
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

void copy_out(char *out, const std::string &text) {
  if (out) lib_ncpy(out, text.c_str(), LBR_TEXT - 1);
}

// Called with the lock held.
void drop(std::unordered_map<uint64_t, lbr_session>::iterator it) {
  std::string key = lib_lower(it->second.user.c_str());
  auto name = g_by_name.find(key);
  // The same user may have a session by name and others by sign-in, so the name entry goes only if
  // it points at this very session.
  if (name != g_by_name.end() && name->second == it->first) g_by_name.erase(name);
  auto own = g_sign_ins.find(key);
  if (own != g_sign_ins.end()) {
    std::erase(own->second, it->first);
    if (own->second.empty()) g_sign_ins.erase(own);
  }
  wipe(it->second.password);
  wipe(it->second.key);
  // The number stays in g_fresh_order; later passes skip it when they find no fresh session behind
  // it.
  if (it->second.fresh) g_fresh_count--;
  g_by_sid.erase(it);
}

// A number no live session has; 0 when the random source fails. Lock held.
uint64_t new_number() {
  // 0 stands for "no session" throughout, so it is never handed out. A draw that is 0 or already
  // in use is repeated, up to 16 times.
  uint64_t sid = 0;
  for (int tries = 0; tries < 16 && (sid == 0 || g_by_sid.count(sid)); tries++)
    if (RAND_bytes((unsigned char *)&sid, (int)sizeof sid) != 1) sid = 0;
  return sid == 0 || g_by_sid.count(sid) ? 0 : sid;
}

// ---- The cipher key ----

constexpr int k_key_bytes = 32;
// The nonce goes in front of the ciphertext and the tag behind it, so even an empty password seals
// to (12 + 16) * 2 = 56 hex digits.
constexpr int k_nonce_bytes = 12;
constexpr int k_tag_bytes = 16;
const char k_key_file[] = "lumbrin.key";

std::string key_path() { return std::string(news_home()[0] ? news_home() : ".") + "/" + k_key_file; }

// The key, made on first use. 1 with key filled.
int key_get(unsigned char *key) {
  // Held from the read to the commit. Two threads that each made a key would leave cookies sealed
  // under the one that was overwritten.
  mutex_guard hold(MUTEX_LUMBRIN);
  std::string path = key_path();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    ssize_t n = read(fd, key, k_key_bytes);
    close(fd);
    // A file of the wrong length is reported and left in place; no new key is made over it.
    if (n == k_key_bytes) return 1;
    emsg("lumbrin: %s is damaged, remember-me logins fail until it is removed\n", path.c_str());
    return 0;
  }
  if (RAND_bytes(key, k_key_bytes) != 1) return 0;
  std::string tmp = path + "_new";
  // O_EXCL below refuses an existing file, so a leftover from a broken run has to go first. The
  // mode 0600 keeps the key readable by its owner alone.
  remove(tmp.c_str());
  fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  // Flushed to disk before the commit gives it the real name, so that a crash does not leave a
  // short key under that name.
  bool ok = fd >= 0 && write(fd, key, k_key_bytes) == k_key_bytes && fsync(fd) == 0;
  if (fd >= 0 && close(fd) != 0) ok = false;
  if (!ok || !lib_file_commit_tmp(tmp.c_str(), path.c_str(), __FILE__, __LINE__)) {
    emsg("lumbrin: cannot write %s: %s\n", path.c_str(), strerror(errno));
    remove(tmp.c_str());
    // A key that was not stored must not be used: nothing sealed with it could be opened later.
    OPENSSL_cleanse(key, k_key_bytes);
    return 0;
  }
  return 1;
}

// Accepts lower-case digits only, which is what lbr_cookie_seal writes. Other characters give -1.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

int lumbrin_session_find(uint64_t sid, const char *key, char *user, char *password) {
  size_t len = strlen(key ? key : "");
  // Sessions kept by name have an empty key and so can never be found through this method,
  // whatever number is given.
  if (!sid || len != LBR_KEY_HEX) return 0;
  mutex_guard hold(MUTEX_LUMBRIN);
  auto it = g_by_sid.find(sid);
  // The lengths are compared first because CRYPTO_memcmp reads len bytes from both sides. Its
  // running time does not depend on where the keys differ.
  if (it == g_by_sid.end() || it->second.key.size() != len || CRYPTO_memcmp(it->second.key.data(), key, len) != 0)
    return 0;
  it->second.last_used = time(nullptr);
  copy_out(user, it->second.user);
  copy_out(password, it->second.password);
  return 1;
}

uint64_t lbr_session_find_or_add(const char *user, const char *password) {
  mutex_guard hold(MUTEX_LUMBRIN);
  std::string key = lib_lower(lib_str_nullok(user));
  auto named = g_by_name.find(key);
  if (named != g_by_name.end()) {
    // Relies on drop removing the name together with the session; with a stale number the [] would
    // create an empty session.
    g_by_sid[named->second].last_used = time(nullptr);
    return named->second;
  }
  uint64_t sid = new_number();
  if (!sid) return 0;
  lbr_session s;
  s.user = user ? user : "";
  // The password is stored only with a new session; one found by name is returned as it stands.
  s.password = password ? password : "";
  s.last_used = time(nullptr);
  g_by_sid[sid] = std::move(s);
  g_by_name[key] = sid;
  imsg("lumbrin: made a session for (%s)\n", user ? user : "");
  return sid;
}

uint64_t lbr_session_sign_in(const char *user, const char *password, char *key) {
  // On failure the caller sees an empty key and 0. On success key receives LBR_KEY_HEX digits and
  // a NUL, so its buffer must have room for both.
  if (key) key[0] = 0;
  unsigned char bytes[LBR_KEY_HEX / 2];
  if (!key || RAND_bytes(bytes, (int)sizeof bytes) != 1) return 0;
  mutex_guard hold(MUTEX_LUMBRIN);
  uint64_t sid = new_number();
  if (!sid) return 0;
  std::string name = lib_lower(lib_str_nullok(user));
  // One user signing in over and over keeps only the newest few.
  for (auto own = g_sign_ins.find(name); own != g_sign_ins.end() && own->second.size() >= LBR_USER_SESSIONS;
       own = g_sign_ins.find(name)) {
    // The list is looked up again on each turn because drop erases it once it is empty, which
    // would leave own dangling. A number without a session is popped by hand, or the loop would
    // not end.
    auto it = g_by_sid.find(own->second.front());
    if (it != g_by_sid.end()) drop(it);
    else own->second.pop_front();
  }
  lbr_session s;
  s.user = user ? user : "";
  s.password = password ? password : "";
  // Each step writes two digits and a NUL that the next step overwrites: the byte 10 becomes "0a".
  for (size_t i = 0; i < sizeof bytes; i++) lib_snprintf(key + 2 * i, 3, "%02x", bytes[i]);
  OPENSSL_cleanse(bytes, sizeof bytes);
  s.key = key;
  s.last_used = time(nullptr);
  g_by_sid[sid] = std::move(s);
  // Added at the back, which keeps the list oldest first for the trimming above.
  g_sign_ins[name].push_back(sid);
  imsg("lumbrin: made a session for (%s)\n", user ? user : "");
  return sid;
}

uint64_t lbr_session_add_fresh(const char *user) {
  mutex_guard hold(MUTEX_LUMBRIN);
  std::string key = lib_lower(lib_str_nullok(user));
  // The name may already have a session, claimed or not; its number is returned and nothing new is
  // made.
  if (g_by_name.count(key)) return g_by_name[key];
  // A flood of first visits must not grow the table without end: the oldest unclaimed goes.
  while (g_fresh_count >= LBR_FRESH_MAX && !g_fresh_order.empty()) {
    // A queued number may belong to a session that was claimed or removed since. Such a number is
    // just taken off the queue, and only a session still fresh is dropped.
    auto it = g_by_sid.find(g_fresh_order.front());
    g_fresh_order.pop_front();
    if (it != g_by_sid.end() && it->second.fresh) drop(it);
  }
  uint64_t sid = new_number();
  if (!sid) return 0;
  lbr_session s;
  s.user = user ? user : "";
  s.last_used = time(nullptr);
  s.fresh = true;
  g_by_sid[sid] = std::move(s);
  g_by_name[key] = sid;
  g_fresh_order.push_back(sid);
  g_fresh_count++;
  return sid;
}

int lbr_session_park(uint64_t sid, const pair *settings) {
  mutex_guard hold(MUTEX_LUMBRIN);
  auto it = g_by_sid.find(sid);
  if (it == g_by_sid.end() || !it->second.fresh) return 0;
  // A later call replaces the earlier settings. Names and values are copied into strings, so the
  // caller's list need not outlive this call.
  it->second.parked.clear();
  for (const pair *p = settings; p; p = p->next) it->second.parked.emplace_back(p->name, p->value);
  return 1;
}

int lbr_session_claim(uint64_t sid, pair **settings) {
  std::vector<std::pair<std::string, std::string>> parked;
  {
    mutex_guard hold(MUTEX_LUMBRIN);
    auto it = g_by_sid.find(sid);
    if (it == g_by_sid.end() || !it->second.fresh) return 0;
    // Cleared under the lock, so of two requests claiming at once one gets 1 and the settings, the
    // other 0.
    it->second.fresh = false;
    g_fresh_count--;
    parked.swap(it->second.parked);
  }
  // Done after the lock is released, as parked is now this call's own copy.
  for (auto &[name, value] : parked) pair_add(settings, name.c_str(), value.c_str(), __FILE__, __LINE__, 1, 1);
  return 1;
}

int lbr_session_remove(uint64_t sid) {
  mutex_guard hold(MUTEX_LUMBRIN);
  auto it = g_by_sid.find(sid);
  if (it == g_by_sid.end()) return 0;
  drop(it);
  return 1;
}

int lbr_session_expire(int seconds) {
  mutex_guard hold(MUTEX_LUMBRIN);
  time_t now = time(nullptr);
  int gone = 0;
  for (auto it = g_by_sid.begin(); it != g_by_sid.end();) {
    // Taken before a possible drop, because erasing the session makes it invalid.
    auto next = std::next(it);
    // Fresh sessions get the shorter of the two limits. The test is strict: with 600 seconds, a
    // session idle for exactly 600 stays and one idle for 601 goes.
    if (now - it->second.last_used > (it->second.fresh ? std::min(seconds, (int)LBR_FRESH_SECONDS) : seconds)) {
      drop(it);
      gone++;
    }
    it = next;
  }
  while (!g_fresh_order.empty() && !g_by_sid.count(g_fresh_order.front())) g_fresh_order.pop_front();
  // Claimed sessions are still alive, so the loop above stops at them and the queue can grow
  // behind. With 10 fresh sessions it is rebuilt once it holds more than 10 * 2 + 64 = 84 numbers.
  if (g_fresh_order.size() > (size_t)g_fresh_count * 2 + 64) {
    std::deque<uint64_t> kept;
    for (uint64_t sid : g_fresh_order) {
      auto it = g_by_sid.find(sid);
      if (it != g_by_sid.end() && it->second.fresh) kept.push_back(sid);
    }
    g_fresh_order.swap(kept);
  }
  return gone;
}

int lbr_session_count(void) {
  mutex_guard hold(MUTEX_LUMBRIN);
  return (int)g_by_sid.size();
}

int lbr_session_age(uint64_t sid, int seconds) {
  mutex_guard hold(MUTEX_LUMBRIN);
  auto it = g_by_sid.find(sid);
  if (it == g_by_sid.end()) return 0;
  // Makes the session look idle for that much longer, so a following lbr_session_expire can reach
  // it without waiting.
  it->second.last_used -= seconds;
  return 1;
}

// ---- Sign-in guesses ----

namespace {

// A user name's entry in the web's guess table, whose entries are keyed by short texts: a digest
// stands for a name of any length and can never equal an address.
std::string user_key(const char *user) {
  // Lower-cased first, so "Bob" and "bob" share one count. The buffer below holds the 40 hex
  // digits of a SHA-1 and a NUL.
  std::string name = lib_lower(lib_str_nullok(user));
  char hex[41];
  sha1_block_hex((const unsigned char *)name.data(), (int)name.size(), hex);
  return std::string("lumbrin user ") + hex;
}

}  // namespace

int lbr_guess_refused(const char *address, const char *user) {
  // A count equal to the limit still passes. When both counts are over, the address is the one
  // reported.
  if (web_auth_guess_count(address ? address : "") > LBR_GUESS_LIMIT) return LBR_GUESS_ADDRESS;
  if (web_auth_guess_count(user_key(user).c_str()) > LBR_GUESS_LIMIT) return LBR_GUESS_USER;
  return 0;
}

int lbr_guess_wrong(const char *address, const char *user, const char *password) {
  // Noted twice: the address entry catches one place trying many names, the user entry many places
  // trying one name.
  web_auth_guess_note(address ? address : "", user, password);
  web_auth_guess_note(user_key(user).c_str(), user, password);
  return 1;
}

// Clears the user's count alone. The address keeps its own, so one correct password does not wipe
// out guesses made from there at other names.
int lbr_guess_right(const char *user) { return web_auth_guess_reset(user_key(user).c_str()); }

// ---- Cipher: hex of nonce, ciphertext and tag under AES-256-GCM ----

int lbr_cookie_seal(const char *password, char *out, int size) {
  if (!out || size < 1) return 0;
  out[0] = 0;
  unsigned char key[k_key_bytes];
  if (!key_get(key)) return 0;
  int len = (int)strlen(password ? password : "");
  // Two hex digits per byte and a NUL: an 8-character password needs (12 + 8 + 16) * 2 + 1 = 73
  // bytes. Too small a buffer fails here with out left empty.
  if ((k_nonce_bytes + len + k_tag_bytes) * 2 + 1 > size) {
    OPENSSL_cleanse(key, sizeof key);
    return 0;
  }
  std::string buf((size_t)(k_nonce_bytes + len + k_tag_bytes), '\0');
  unsigned char *nonce = (unsigned char *)buf.data();
  unsigned char *ct = nonce + k_nonce_bytes;
  unsigned char *tag = ct + len;
  // A new nonce for each call, since GCM loses its protection when one is repeated under the same
  // key. The same password therefore seals to a different text each time.
  int ok = RAND_bytes(nonce, k_nonce_bytes) == 1;
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  int n = 0;
  // The chain stops at the first failure. The tag exists only after the final step, so it is
  // fetched last.
  ok = ok && c && EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key, nonce) == 1 &&
       EVP_EncryptUpdate(c, ct, &n, (const unsigned char *)password, len) == 1 &&
       EVP_EncryptFinal_ex(c, ct + n, &n) == 1 &&
       EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, k_tag_bytes, tag) == 1;
  EVP_CIPHER_CTX_free(c);
  OPENSSL_cleanse(key, sizeof key);
  if (ok)
    for (size_t i = 0; i < buf.size(); i++) lib_snprintf(out + 2 * i, 3, "%02x", (unsigned char)buf[i]);
  OPENSSL_cleanse(buf.data(), buf.size());
  return ok ? 1 : 0;
}

int lbr_cookie_open(const char *text, char *out, int size) {
  if (!out || size < 1) return 0;
  out[0] = 0;
  size_t hex = strlen(text ? text : "");
  // Anything shorter than a nonce and a tag, 56 digits, cannot have come from lbr_cookie_seal.
  if (hex % 2 || hex < (size_t)(k_nonce_bytes + k_tag_bytes) * 2) return 0;
  std::string buf(hex / 2, '\0');
  for (size_t i = 0; i < buf.size(); i++) {
    int hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return 0;
    buf[i] = (char)(hi * 16 + lo);
  }
  // The reverse of the sealing sum: 72 digits are 36 bytes, less 12 and 16 leaves a password of 8.
  int len = (int)buf.size() - k_nonce_bytes - k_tag_bytes;
  if (len + 1 > size) return 0;
  unsigned char key[k_key_bytes];
  if (!key_get(key)) return 0;
  unsigned char *nonce = (unsigned char *)buf.data();
  unsigned char *ct = nonce + k_nonce_bytes;
  unsigned char *tag = ct + len;
  std::string plain((size_t)len + 1, '\0');
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  int n = 0, m = 0;
  // The final step checks the tag, which has to be set before it. Until that succeeds the
  // decrypted bytes are unproven, so they stay in plain and out remains empty.
  int ok = c && EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key, nonce) == 1 &&
           EVP_DecryptUpdate(c, (unsigned char *)plain.data(), &n, ct, len) == 1 &&
           EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, k_tag_bytes, tag) == 1 &&
           EVP_DecryptFinal_ex(c, (unsigned char *)plain.data() + n, &m) == 1;
  EVP_CIPHER_CTX_free(c);
  OPENSSL_cleanse(key, sizeof key);
  // The result is a C string, so a NUL inside would silently shorten it; such a text is refused.
  if (ok && memchr(plain.data(), 0, (size_t)len) == nullptr) {
    memcpy(out, plain.data(), (size_t)len);
    out[len] = 0;
  } else {
    ok = 0;
  }
  OPENSSL_cleanse(plain.data(), plain.size());
  return ok ? 1 : 0;
}
