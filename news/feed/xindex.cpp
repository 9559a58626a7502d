// The served side of the index-server network: the XINDEX command of a master and of a feeder.
#include "news/feed/xindex.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "news/feed/feed.h"
#include "news/link/mlink.h"
#include "news/settings/nini.h"
#include "news/store/group.h"
#include "news/store/msg.h"
#include "runtime/emsg.h"
#include "runtime/lib_text.h"
#include "runtime/lib_text_split.h"
#include "runtime/mutex.h"
#include "runtime/pwhash.h"
#include "runtime/tcplib.h"

namespace {

// Looked up in the home folder by xindex_cmd_login, one account per line with fields split by '|':
// name, stored password, feeder list.
const char *const k_users_file = "index_users.dat";
const char *const k_login_first = "502 xindex: login first\r\n";

// Held in memory only, so a restart empties it and every user must log in again before xtoken can
// succeed.
std::map<std::string, std::string> g_tokens;  // user -> token, under lock kind 81
std::atomic<unsigned (*)(void)> g_random{nullptr};

// Picks the starting record in xindex_lookup_answer and nothing else; tokens and challenges come
// from random_decimal, which has no clock fallback.
unsigned random_word(void) {
  unsigned (*fn)(void) = g_random.load();
  if (fn) return fn();
  unsigned v = 0;
  if (RAND_bytes((unsigned char *)&v, sizeof v) != 1) v = (unsigned)time(nullptr);
  return v;
}

// n random bytes as one decimal number.
void random_decimal(int n, char *out, int size) {
  unsigned char b[16] = {};
  if (n > (int)sizeof b) n = (int)sizeof b;
  if (RAND_bytes(b, n) != 1) {
    // An empty string is the failure signal: xindex_token_new tests for it, and cmd_token_login
    // refuses an empty challenge.
    out[0] = 0;
    return;
  }
  // The bytes are read as one big-endian number, so 0x01 0x02 gives 258. Sixteen bytes fill the
  // 128 bits exactly and make at most 39 digits, which fits both rev and a token buffer.
  unsigned __int128 v = 0;
  for (int i = 0; i < n; i++) v = v << 8 | b[i];
  char rev[48];
  int k = 0;
  // Digits come out lowest first and are reversed below. The do-while makes a value of zero print
  // as "0" rather than as the empty string that means failure.
  do {
    rev[k++] = (char)('0' + (int)(v % 10));
    v /= 10;
  } while (v && k < (int)sizeof rev);
  int i = 0;
  for (; i < k && i < size - 1; i++) out[i] = rev[k - 1 - i];
  out[i] = 0;
}

// An empty text is refused, so a caller never passes a blank argument on as a number.
bool all_digits(const char *text, int max_len) {
  int n = (int)strlen(text);
  if (n == 0 || n > max_len) return false;
  for (int i = 0; i < n; i++)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

// A bucket number: digits that fit an int.
bool bucket_number(const char *text, int *out) {
  // Ten digits are enough for 2147483647 and keep atoll far from overflow; 2147483648 also has ten
  // digits and is turned away by the range check below.
  if (!all_digits(text, 10)) return false;
  long long v = atoll(text);
  if (v > 0x7fffffff) return false;
  *out = (int)v;
  return true;
}

void reply(mlink *m, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void reply(mlink *m, const char *fmt, ...) {
  // The extra 40 bytes leave room for the line end after a full 999-character line, which
  // cmd_token_login and the lookup verb pass with "\r\n" added.
  char text[XINDEX_LINE_SIZE + 40];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  feed_plug_get()->reply(m, "%s", text);
}

// The access values are separate rights, not levels: a password login does not open sendme, and a
// token login does not open verify, wegotit, expired or lookup.
struct verb_row {
  const char *verb;
  int args;       // arguments it needs
  int access;     // 0 none, 1 "login" passed, 2 token login passed
  int numeric;    // the argument (1-3) that must be a number, 0 none
};

const verb_row k_verbs[] = {
    {"login", 2, 0, 0},         {"verify", 3, 1, 2},      {"wegotit", 3, 1, 3},
    {"expired", 2, 1, 2},       {"lookup", 1, 1, 0},      {"token_challenge", 0, 0, 0},
    {"token_login", 2, 0, 0},   {"sendme", 0, 2, 0},
};

void cmd_login(mlink *m, const char *user, const char *password) {
  char feeders[XINDEX_LINE_SIZE], token[XINDEX_TOKEN_SIZE];
  if (!xindex_cmd_login(user, password, feeders, token)) {
    reply(m, "508 login failed\r\n");
    return;
  }
  m->xindex_login = 1;
  imsg("xindex: sending token to %s\n", user);
  // One write; only the status line reaches the log, never the token.
  std::string block = "301 Login successful data follows, ends with dot\r\ntoken ";
  // Built as a string because a feeder list of up to 999 characters plus the token and the fixed
  // text would not fit the buffer in reply. The client reads up to the line holding a single dot.
  block.append(token).append("\r\nfeeders ").append(feeders).append("\r\n.\r\n");
  feed_plug_get()->reply_text(m, block.data(), (int)block.size());
}

void cmd_token_login(mlink *m, const char *user, const char *response) {
  char line[XINDEX_LINE_SIZE];
  // A challenge answers once: a token login seen on the wire cannot be played again.
  char challenge[sizeof m->xindex_challenge];
  lib_ncpy(challenge, m->xindex_challenge, (int)sizeof challenge - 1);
  // Cleared before the check with the master, so the challenge is spent whether the answer proves
  // right or wrong. A client that fails has to send token_challenge again.
  m->xindex_challenge[0] = 0;
  if (!challenge[0]) {
    reply(m, "508 %s User token was invalid\r\n", user);
    return;
  }
  // The verdict comes from the master through xindex_verify_remote, and its reply line is handed
  // to the client unchanged below.
  int ok = xindex_verify_remote(user, challenge, response, line);
  imsg("token response sent (%s)\n", line);
  // A token from the master opens the feed, not the master's own verbs.
  if (ok) m->xindex_peer = 1;
  reply(m, "%s\r\n", line);
}

}  // namespace

void xindex_set_random(unsigned (*fn)(void)) { g_random.store(fn); }

int xindex_code(const char *line) {
  if (!line) return -1;
  for (int i = 0; i < 3; i++)
    if (line[i] < '0' || line[i] > '9') return -1;
  // The digit loop has already stopped at an early terminator, so line[3] is within the string.
  // "200" and "200 ok" give 200, while "2000" gives -1.
  if (line[3] && line[3] != ' ' && line[3] != '\r' && line[3] != '\n') return -1;
  return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

int xindex_response(const char *token, const char *challenge, const char *user, char *out) {
  // Both ends must build this text identically, a single blank between challenge and user, or the
  // digests differ. The key is the token's decimal text, not the number it stands for.
  std::string text = std::string(challenge ? challenge : "") + " " + (user ? user : "");
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  out[0] = 0;
  if (!token || !HMAC(EVP_sha256(), token, (int)strlen(token), (const unsigned char *)text.data(), text.size(), mac,
                      &len))
    return 0;
  static const char hex[] = "0123456789abcdef";
  int k = 0;
  // SHA-256 gives 32 bytes, so 64 hex digits are written and the last of the 65 bytes is left for
  // the terminator.
  for (unsigned i = 0; i < len && k + 2 < XINDEX_RESPONSE_SIZE; i++) {
    out[k++] = hex[mac[i] >> 4];
    out[k++] = hex[mac[i] & 15];
  }
  out[k] = 0;
  return 1;
}

int xindex_token_new(const char *user, char *token) {
  random_decimal(16, token, XINDEX_TOKEN_SIZE);
  if (!token[0]) return 0;
  // The number is drawn before the lock is taken, so the lock covers just the map. Replacing the
  // entry makes answers built from the user's previous token fail from here on.
  mutex_guard lock(MUTEX_XINDEX);
  g_tokens[user] = token;
  imsg("xindex: token created for user %s\n", user);
  return 1;
}

int xindex_cmd_login(const char *user, const char *password, char *feeders, char *token) {
  feeders[0] = token[0] = 0;
  char path[NINI_TEXT_SIZE];
  FILE *in = fopen(nini_home_file(k_users_file, path), "r");
  if (!in) {
    imsg("xindex: cannot open %s\n", k_users_file);
    return 0;
  }
  bool ok = false;
  char line[XINDEX_LINE_SIZE];
  while (fgets(line, sizeof line, in)) {
    // Fields keep their places: "user|password|" is an account without feeders.
    line[strcspn(line, "\r\n")] = 0;
    char *field[10];
    int n = 0;
    // Splits in place and keeps empty fields: "bob|x|" gives "bob", "x" and "", so n is 3 and the
    // line counts. "bob|x" gives 2 and is skipped, as is a blank line, which gives 1.
    for (char *p = line; p && n < 10;) {
      field[n++] = p;
      p = strchr(p, '|');
      if (p) *p++ = 0;
    }
    if (n < 3 || strcmp(field[0], user) != 0) continue;
    // The user's first line decides.
    const char *stored = field[1];
    if (pwhash_is_strong(stored)) {
      ok = pwhash_check(password, stored) == 1;
    } else {
      imsg("xindex: %s holds a plain password for %s; store it in the $pbkdf2$ form\n", k_users_file, user);
      ok = pwhash_same(password, stored) == 1;
    }
    if (ok) lib_ncpy(feeders, field[2], XINDEX_LINE_SIZE - 1);
    // Leaving here even after a wrong password means a second line for the same user is never
    // tried.
    break;
  }
  fclose(in);
  if (!ok) return 0;
  return xindex_token_new(user, token);
}

int xtoken(const char *user, const char *challenge, const char *response) {
  // The token is copied out so that the lock is not held during logging and the HMAC. An unknown
  // user leaves the copy empty and is refused below.
  std::string token;
  {
    mutex_guard lock(MUTEX_XINDEX);
    auto it = g_tokens.find(user);
    if (it != g_tokens.end()) token = it->second;
  }
  imsg("xindex: token check user=(%s) chal=(%s)\n", user, challenge);
  if (token.empty()) return 0;
  char want[XINDEX_RESPONSE_SIZE];
  if (!xindex_response(token.c_str(), challenge, user, want)) return 0;
  return pwhash_same(want, response);
}

int xindex_lookup_answer(const char *mid, char *out) {
  msg_hit *list = msg_find(mid);
  if (!list) {
    lib_ncpy(out, "500 Sorry nothing found for that message", XINDEX_LINE_SIZE - 1);
    return 0;
  }
  // Collected into an array because the answer starts at a random record and then wraps to the
  // front, which the linked list cannot do by index.
  std::vector<msg_hit *> hits;
  for (msg_hit *h = list; h; h = h->next) hits.push_back(h);
  int n = (int)hits.size();
  // With a single record there is nothing to choose, so no random word is drawn.
  int start = n >= 2 ? (int)(random_word() % (unsigned)n) : 0;
  imsg("send from n=%d   start=%d\n", n, start);
  for (int i = 0; i < n; i++) imsg("mstart [%d](%s)\n", i, hits[i]->host);
  std::string text = "200 ";
  auto add = [&](int i) {
    // The length is tested before adding, so the text may pass 500 by one host of at most 100
    // characters. It ends at 600 or less, well inside the reply line.
    if ((int)text.size() > XINDEX_LOOKUP_FULL) return;
    std::string one = std::string(hits[i]->host) + " ";
    // A long name is cut to 99 characters so that the separating blank still fits within the 100.
    if ((int)one.size() > XINDEX_LOOKUP_ADD) one = one.substr(0, XINDEX_LOOKUP_ADD - 1) + " ";
    text += one;
  };
  // With n=10 and start=5 this adds records 5 to 8, and the loop below adds 0, 1 and 2. The second
  // loop stays below start, so no record is added twice.
  for (int i = start; i < n && i < start + XINDEX_LOOKUP_HOSTS; i++) add(i);
  // Records before the start: one for every two positions, an odd one over counting as one.
  for (int i = 0; i < (start + 1) / 2; i++) add(i);
  imsg("result %s\n", text.c_str());
  lib_ncpy(out, text.c_str(), XINDEX_LINE_SIZE - 1);
  msg_find_free(list);
  return 1;
}

namespace {

// The feed is taken off the list unless a reload already did; the reference the list held goes.
void feed_drop_listed(Feed *f) {
  // Remembers whether the list still held the feed. If it was already taken off, that reference is
  // gone too, and freeing here would drop one too many. The free itself happens after the lock is
  // released.
  bool listed = false;
  {
    mutex_guard lock(MUTEX_FEED);
    for (Feed *g = feed_list; g; g = g->next)
      if (g == f) listed = true;
    if (listed) feed_unlink(f);
  }
  if (listed) feed_free(f);
}

}  // namespace

int xindex_read_sendme(mlink *m) {
  imsg("xindex_read_sendme starting - the remote end is requesting a feed\n");
  // The early returns leave the session open; only a feed request that got past them ends with
  // set_closing.
  if (!nini_int(nullptr, NINI_G_INDEX_SERVER)) {
    imsg("This system is not an index server\n");
    return 1;
  }
  Feed *f = feed_new();
  if (!f) {
    emsg("Unable to create feed for this link\n");
    return 1;
  }
  lib_snprintf(f->name, FEED_TEXT, "xindex_%s", m->who.peer_name);
  lib_ncpy(f->host, m->who.peer_name, FEED_TEXT - 1);
  f->header = 1;
  f->channels = 0;
  feed_group_sets_new(f);
  FeedLink *link = feed_start_link(f, 0);
  // The feed sends over the session's own connection instead of opening one, which is why the link
  // is detached again before the feed is released.
  feed_link_set_channel(link, m->link);
  tcp_set_buffered(m->link, 0);
  // Collects the client's choice of groups until sendstart or a failed read. Other words are
  // ignored, and a failed read skips the transfer but still goes through the cleanup below.
  for (;;) {
    char line[XINDEX_LINE_SIZE];
    if (!tcp_read_line(m->link, line, sizeof line)) {
      char err[TCP_TEXT_SIZE];
      imsg("read_sendme, readline failed %s\n", tcp_errstr(m->link, err));
      break;
    }
    char word[101];
    size_t w = strcspn(line, " \r\n");
    // A word over 100 characters is cut to fit the buffer and then matches none of the commands.
    lib_ncpy(word, line, (int)(w < 100 ? w : 100));
    lib_str_lower(word);
    const char *rest = line[w] == ' ' ? line + w + 1 : "";
    if (strcmp(word, "sendall") == 0) {
      feed_groups_from_file(f, "*");
    } else if (strcmp(word, "h") == 0) {
      char name[XINDEX_LINE_SIZE];
      lib_ncpy(name, rest, (int)strcspn(rest, " \r\n"));
      int gid = group_find(name);
      // A group this server does not know is passed over without telling the client.
      if (gid >= 0) feed_set_group(f, gid);
    } else if (strcmp(word, "sendstart") == 0) {
      // The client waits for a status line before the first transfer command.
      if (tcp_printf(m->link, "200 feed starting\r\n")) feed_link_run(link);
      imsg("read_sendme, finished link_run\n");
      break;
    }
  }
  imsg("read_sendme, freeing link\n");
  // Must come before the feed is released, since m->link still belongs to the session. After that
  // two references go: the list's in feed_drop_listed and this function's own in feed_free.
  feed_link_set_channel(link, nullptr);
  feed_drop_listed(f);
  feed_free(f);
  set_closing(m, 1);
  return 1;
}

int xindex_command(mlink *m, const char *, const char *line) {
  char copy[XINDEX_LINE_SIZE];
  // The words point into this copy, so it must outlive them. word[0] is the command itself,
  // word[1] the verb, and arguments start at word[2].
  lib_ncpy(copy, line ? line : "", XINDEX_LINE_SIZE - 1);
  char *word[7];
  int n = lib_split(copy, word, " \t\r\n", 7);
  const char *verb_text = n > 1 ? word[1] : "";
  char verb[XINDEX_LINE_SIZE];
  // Only the verb is lowered, in its own buffer; arguments keep their case because names,
  // message-ids and passwords are compared as sent.
  lib_ncpy(verb, verb_text, XINDEX_LINE_SIZE - 1);
  lib_str_lower(verb);
  const char *a[3] = {n > 2 ? word[2] : "", n > 3 ? word[3] : "", n > 4 ? word[4] : ""};

  const verb_row *row = nullptr;
  for (const verb_row &r : k_verbs)
    if (strcmp(r.verb, verb) == 0) row = &r;
  if (!row) {
    reply(m, "500 Unknown xindex command (%.200s)\r\n", verb);
    return 1;
  }
  // Access is tested before the arguments, so a client without the right gets the login reply even
  // when its line is malformed.
  if ((row->access == 1 && !m->xindex_login) || (row->access == 2 && !m->xindex_peer)) {
    // A server that is no feeder says so to anyone.
    if (row->access == 2 && !nini_int(nullptr, NINI_G_INDEX_SERVER))
      reply(m, "500 sorry this is not an index server\r\n");
    else
      feed_plug_get()->reply(m, "%s", k_login_first);
    return 1;
  }
  // Only missing arguments count as an error; surplus words are ignored.
  bool bad = n - 2 < row->args;
  for (int i = 0; i < row->args && !bad; i++) bad = (int)strlen(a[i]) > XINDEX_ARG_MAX;
  int number = 0;
  if (!bad && row->numeric) {
    const char *text = a[row->numeric - 1];
    // The challenge of verify is a 64-bit number of up to 20 digits, too big for an int, so it is
    // checked as text and number stays 0. For wegotit and expired the parsed bucket lands in
    // number.
    bad = row->numeric && strcmp(verb, "verify") == 0 ? !all_digits(text, 20) : !bucket_number(text, &number);
  }
  if (bad) {
    reply(m, "501 xindex: syntax error (%s)\r\n", verb);
    return 1;
  }

  if (strcmp(verb, "login") == 0) {
    cmd_login(m, a[0], a[1]);
  } else if (strcmp(verb, "verify") == 0) {
    imsg("Verify command user=(%s) chal=(%s) respwas(%s)\n", a[0], a[1], a[2]);
    if (xtoken(a[0], a[1], a[2]))
      reply(m, "208 %s User token was correct\r\n", a[0]);
    else
      reply(m, "508 %s User token was invalid\r\n", a[0]);
  } else if (strcmp(verb, "wegotit") == 0) {
    imsg("wegotit starts %s %s\n", a[0], a[1]);
    // Sent before the record is stored, so the 200 tells the sender that the report arrived, not
    // that msg_add succeeded.
    reply(m, "200 thanks\r\n");
    msg_add(a[0], a[1], number, 0, 0);
    imsg("wegotit ends\n");
  } else if (strcmp(verb, "expired") == 0) {
    imsg("xindex: expired starts %s %s\n", a[0], a[1]);
    reply(m, "200 thanks\r\n");
    msg_bucket_expired(a[0], number);
    imsg("wegotit ends\n");
  } else if (strcmp(verb, "lookup") == 0) {
    char out[XINDEX_LINE_SIZE];
    xindex_lookup_answer(a[0], out);
    reply(m, "%s\r\n", out);
  } else if (strcmp(verb, "token_challenge") == 0) {
    // A repeated request overwrites the earlier challenge, so only the latest one can be answered.
    random_decimal(8, m->xindex_challenge, (int)sizeof m->xindex_challenge);
    reply(m, "200 challenge=%s\r\n", m->xindex_challenge);
  } else if (strcmp(verb, "token_login") == 0) {
    cmd_token_login(m, a[0], a[1]);
  } else if (strcmp(verb, "sendme") == 0) {
    // The access check above lets a client with a passed token login through without looking at
    // this setting, so it is tested here as well.
    if (!nini_int(nullptr, NINI_G_INDEX_SERVER)) {
      reply(m, "500 sorry this is not an index server\r\n");
      return 1;
    }
    reply(m, "200 let me know what you want me to send end with crlf.crlf \r\n");
    xindex_read_sendme(m);
  }
  return 1;
}
