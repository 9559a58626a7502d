// The POP3 pickup, the mail-to-article conversion and the posting of article files.
#include "news/mail/getmail.h"

#include <ctype.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "news/intake/item.h"
#include "news/mail/perflog_plug.h"
#include "news/news.h"
#include "news/link/nthread.h"
#include "news/settings/setused.h"
#include "news/settings/nini.h"
#include "news/settings/nlib.h"
#include "runtime/dfopen.h"
#include "runtime/dmalloc.h"
#include "runtime/emsg.h"
#include "runtime/ld_sha.h"
#include "runtime/lib_match.h"
#include "runtime/lib_text.h"
#include "runtime/lib_text_path.h"
#include "runtime/tcplib.h"
#include "runtime/thread.h"
#include "runtime/vini.h"
#include "runtime/zmail.h"

namespace {

// Two minutes, set on the channel once it is connected, so it bounds the waits for reply lines;
// the mail text itself is read with GETMAIL_DOT_TIMEOUT_S instead.
constexpr int k_pop_read_ms = 120000;

// Set by the pass, the recount and the tick of the getmail thread; read by the tests.
std::atomic<long long> g_last_fetch{0};
// Zero means no recount has run yet, which makes the first pass of the thread do one at once when
// the setting asks for it.
std::atomic<long long> g_last_recount{0};
std::atomic<long long> g_last_sample{0};
// Zero means nothing was flushed yet, so the first sample is followed by a flush whatever the
// interval.
std::atomic<long long> g_last_flush{0};

// The whole prefix has to match. The header names passed in carry their colon, so "Posted:" does
// not catch "Posted-By:".
bool starts_with_nocase(const char *line, const char *prefix) {
  return lib_strnicmp(line, prefix, (int)strlen(prefix)) == 0;
}

// The Message-ID of a mail that has none: a digest of its bytes, so the same mail fetched again
// is known as a duplicate. 1 with the id in out (GETMAIL_TEXT bytes).
int mid_from_digest(const char *path, char *out) {
  char hex[SHA1_HEX_SIZE];
  char made[NLIB_TEXT_SIZE];
  news_make_mid(made);
  const char *at = strchr(made, '@');
  // Only the part from the '@' on is taken from the made id. Without a digest or an '@' the made
  // id is used whole; it is not tied to the mail's bytes, so 0 tells the caller that a second
  // fetch need not give the same id.
  if (!sha1_file(path, hex) || !at) {
    lib_ncpy(out, made, GETMAIL_TEXT - 1);
    return 0;
  }
  lib_snprintf(out, GETMAIL_TEXT, "<%s%s", hex, at);
  return 1;
}

// The next line of a mail: up to room - 1 characters, NUL bytes left out, cut at the first CR
// (what follows it up to the line end is dropped). *whole is 0 when the line went on past room
// (its rest is the next read). 0 at the end of the file. The stream is the caller's alone, so it
// is read without stdio's per-character lock.
int mail_line(FILE *f, char *buf, int room, int *whole) {
  int n = 0;
  bool cut = false;
  bool any = false;
  *whole = 1;
  for (;;) {
    int c = getc_unlocked(f);
    if (c == EOF) break;
    // Set before NUL and CR are filtered, so a last line without a line feed, or one that held
    // nothing but dropped bytes, still counts as a line and not as the end of the file.
    any = true;
    if (c == '\n') {
      buf[n] = 0;
      return 1;
    }
    if (c == 0) continue;
    if (c == '\r') cut = true;
    if (cut) continue;
    buf[n++] = (char)c;
    // The buffer is full, so what follows decides whether the line is whole. With room 5, "abcd"
    // CR LF gives "abcd" with *whole 1 and no empty line after it; "abcdef" CR LF gives "abcd"
    // with *whole 0, and the next call gives "ef".
    if (n >= room - 1) {
      // A CR LF right behind the last character still ends this line.
      int next = getc_unlocked(f);
      if (next == '\r') {
        int after = getc_unlocked(f);
        if (after == '\n') break;
        // Only the character after the CR goes back, as one pushed-back character is all that
        // stdio guarantees. The CR itself is remembered through cut, which drops everything up to
        // the line end.
        if (after != EOF) ungetc(after, f);
        cut = true;
        continue;
      }
      if (next == '\n') break;
      if (next != EOF) ungetc(next, f);
      *whole = 0;
      break;
    }
  }
  buf[n] = 0;
  return any ? 1 : 0;
}

// Drops the rest of an over-long line.
void skip_line(FILE *f) {
  for (int c; (c = getc_unlocked(f)) != EOF && c != '\n';) {
  }
}

// A header line of the form "Name: ...": a name of printable characters and a colon.
bool header_form(const char *line) {
  // "From: a" passes. "From : a", the mailbox separator "From joe ..." and ": a" do not, because a
  // blank before the colon or an empty name ends the test.
  const char *p = line;
  while (*p && *p != ':') {
    unsigned char c = (unsigned char)*p;
    if (c <= ' ' || c >= 0x7F) return false;
    p++;
  }
  return *p == ':' && p > line;
}

// These lines vanish together with their continuation lines. Newsgroups has to be here because the
// conversion writes its own, and a second one from the mail would compete with it.
const char *const k_dropped[] = {"Newsgroups:", "Posting-Version:", "Relay-Version:", "Posted:", "Received:",
                                 "Date-Received:"};
// Lines that would steer the server (cancel, approve, supersede, route, number) if a mail could
// set them; they survive only as information.
const char *const k_defused[] = {"Approved:", "Control:", "Also-Control:", "Supersedes:", "Path:", "Xref:"};

int add_one(void *ctx, const char *value) {
  FILE *out = (FILE *)ctx;
  // A configured value is written as one header line. An empty one would end the head early and
  // one with a line end would add a second line, so both are skipped, still with 1 as the result.
  if (value[0] && !strpbrk(value, "\r\n")) fprintf(out, "%s\r\n", value);
  return 1;
}

void thread_sleep(int ms) {
  // Slept in slices of 100 ms so that a stop is noticed quickly instead of after the full time.
  for (int slept = 0; slept < ms && !news_exiting(); slept += 100) lib_sleep_ms(100);
}

}  // namespace

// ---- Posting ----

int getmail_post_item(const char *path, const char *poster, const char *mid, char *reason, int *retry) {
  // *retry tells the caller whose fault a failure is: 1 for trouble on this side (open, read,
  // store), where the same file may succeed later, 0 when the article itself is refused. A caller
  // that does not care passes NULL.
  int dummy = 0;
  if (!retry) retry = &dummy;
  *retry = 0;
  FILE *f = DFOPEN(path, "rb");
  if (!f) {
    lib_snprintf(reason, GETMAIL_TEXT, "Could not open (%s) %s", path, strerror(errno));
    emsg("Could not open (%s) %s\n", path, strerror(errno));
    *retry = 1;
    return 0;
  }
  struct stat st;
  // A failed fstat is let through here; the running total in the read loop applies the same limit
  // again.
  if (fstat(fileno(f), &st) == 0 && st.st_size > GETMAIL_MAIL_MAX) {
    // Half an article would go out as if it were whole: too big is refused, never cut.
    lib_snprintf(reason, GETMAIL_TEXT, "Message exceeded limit %dk/%dk", (int)(st.st_size / 1000),
                 GETMAIL_MAIL_MAX / 1000);
    DFCLOSE(f);
    return 0;
  }
  item *it = item_new(nullptr);
  it->trusted_source = 1;
  lib_ncpy(it->source, poster ? poster : "", ITEM_TEXT_SIZE - 1);
  if (mid && mid[0])
    lib_ncpy(it->suggested_id, mid, ITEM_TEXT_SIZE - 1);
  else
    news_make_mid(it->suggested_id);
  // Must be set before item_finish, which receives a copy of it. After a success the text stays in
  // reason, so it also shows up in the caller's success line.
  lib_ncpy(reason, "No reason defined yet", GETMAIL_TEXT - 1);
  item_set_post(it);
  long long total = 0;
  int failed = 0;
  char piece[GETMAIL_PIECE];
  for (size_t n; (n = fread(piece, 1, sizeof piece, f)) > 0;) {
    total += (long long)n;
    if (total > GETMAIL_MAIL_MAX) {
      // The file grew after it was measured.
      lib_snprintf(reason, GETMAIL_TEXT, "Message exceeded limit %dk/%dk", (int)(total / 1000),
                   GETMAIL_MAIL_MAX / 1000);
      failed = 1;
      break;
    }
    if (!item_add_data(it, piece, (int)n)) {
      lib_ncpy(reason, "msg_write failed, disk may be full", GETMAIL_TEXT - 1);
      failed = 1;
      *retry = 1;
      break;
    }
  }
  // fread returns 0 for an error as well as for the end of the file. Without this test a file that
  // broke off halfway would be finished as a complete article.
  if (ferror(f)) {
    lib_snprintf(reason, GETMAIL_TEXT, "Could not read (%s) %s", path, strerror(errno));
    failed = 1;
    *retry = 1;
  }
  DFCLOSE(f);
  char why[ITEM_TEXT_SIZE];
  lib_ncpy(why, reason, ITEM_TEXT_SIZE - 1);
  item_finish(it, failed, why);
  int ok = 0;
  // Either of these two flags counts as success even when the item is also marked failed; the
  // failed mark decides only when both are clear.
  if (it->report_ok || it->part_held) {
    ok = 1;
  } else if (!it->failed) {
    ok = 1;
  } else {
    if (it->error[0]) lib_ncpy(reason, it->error, GETMAIL_TEXT - 1);
    if (item_not_kept(it)) *retry = 1;
  }
  item_free(it);
  return ok;
}

// ---- Conversion ----

int getmail_target_group(const char *hname, const char *value, const char *rule_group, char *out) {
  imsg("getmail: togroup hname=%s hdr=%s groups=%s\n", hname ? hname : "", value ? value : "",
       rule_group ? rule_group : "");
  out[0] = 0;
  // With no header name the rule's group is the target exactly as configured, without the name
  // check or the match below. With a header name the same text serves as the list of patterns the
  // found name has to match.
  if (!hname || !hname[0]) {
    lib_ncpy(out, rule_group ? rule_group : "", GETMAIL_TEXT - 1);
    return out[0] ? 1 : 0;
  }
  std::string text = value ? value : "";
  for (char &c : text) c = (char)tolower((unsigned char)c);
  // The first address: inside the first "<...>" when there is one, else the first word.
  size_t lt = text.find('<');
  size_t start = 0, stop = text.size();
  if (lt != std::string::npos) {
    start = lt + 1;
    size_t gt = text.find('>', start);
    if (gt != std::string::npos) stop = gt;
  }
  std::string addr = text.substr(start, stop - start);
  size_t a = addr.find_first_not_of(" \t\r\n\"");
  if (a == std::string::npos) {
    imsg("getmail: invalid togroups (%s)\n", text.c_str());
    return 0;
  }
  size_t b = addr.find_first_of("<>@ \t\r\n", a);
  std::string word = addr.substr(a, b == std::string::npos ? std::string::npos : b - a);
  if (word.empty() || !group_name_valid(word.c_str())) {
    imsg("getmail: invalid togroups (%s)\n", text.c_str());
    return 0;
  }
  if (rule_group && rule_group[0] && !lib_list_match(rule_group, word.c_str())) {
    imsg("getmail: News group not valid (%s) (%s)\n", word.c_str(), rule_group);
    return 0;
  }
  lib_ncpy(out, word.c_str(), GETMAIL_TEXT - 1);
  return 1;
}

int getmail_add_headers(FILE *out) {
  nini_list_each(NINI_G_GETMAIL_ADD, add_one, out);
  return 1;
}

// Reads the mail at path and writes the article next to it as path plus "_2": filtered head lines
// first, then the gateway's own headers, then the body. That second file is what getmail_post_item
// sends. The result tells the pickup whether the mail is done with (posted or refused) or must be
// tried again.
int getmail_convert(const getmail_rule *rule, const char *path, char *reason) {
  char prefix[GETMAIL_TEXT + 2] = "";
  if (rule->header[0]) {
    lib_ncpy(prefix, rule->header, GETMAIL_TEXT - 1);
    if (!strchr(prefix, ':')) lib_ncat(prefix, ":", GETMAIL_TEXT);
  }
  char out_path[GETMAIL_TEXT + 8];
  lib_snprintf(out_path, (int)sizeof out_path, "%s_2", path);
  FILE *in = DFOPEN(path, "rb");
  if (!in) {
    lib_snprintf(reason, GETMAIL_TEXT, "Could not open (%s) %s", path, strerror(errno));
    return GETMAIL_RETRY;
  }
  FILE *out = DFOPEN(out_path, "wb");
  if (!out) {
    lib_snprintf(reason, GETMAIL_TEXT, "Could not create (%s) %s", out_path, strerror(errno));
    DFCLOSE(in);
    return GETMAIL_RETRY;
  }
  int keep_to = nini_int(nullptr, NINI_G_GETMAIL_KEEP_TO);
  char own[GETMAIL_TEXT];
  // This line is written into each article converted here and searched for in each incoming head.
  // A mail that already carries it has been through this server, and posting it again could go
  // round forever.
  lib_snprintf(own, (int)sizeof own, "X-Gateway-From: %.90s", lib_nonnull(nini_host_name()));

  char mid[GETMAIL_TEXT] = "";
  char source[GETMAIL_TEXT] = "";
  bool have_source = false;
  bool looped = false;
  // What happens to continuation lines: 0 dropped, 1 written.
  int cont = 0;
  char line[GETMAIL_LINE + 16];
  int whole = 1;
  while (mail_line(in, line, GETMAIL_LINE - 1, &whole)) {
    if (!whole) skip_line(in);  // a head line is never split into a second header
    if (!line[0]) break;
    if (line[0] == ' ' || line[0] == '\t') {
      // A folded line shares the fate of the header it belongs to. cont starts at 0, so a
      // continuation line before the first header is dropped.
      if (cont) fprintf(out, "%s\r\n", line);
      continue;
    }
    // A line that is no header would break the article's head, so it goes, along with its
    // continuation lines.
    if (!header_form(line)) {
      cont = 0;
      continue;
    }
    cont = 1;
    if (starts_with_nocase(line, "Message-id:")) {
      // Kept only as the one Message-ID line written below.
      char value[GETMAIL_TEXT];
      lib_ncpy(value, line + strlen("Message-id:"), GETMAIL_TEXT - 1);
      const char *id = lib_str_trim(value);
      // The first acceptable id wins. Later ones and malformed ones are ignored, and when none is
      // left the digest id is used.
      if (!mid[0] && mid_check(id) == MID_FINE) lib_ncpy(mid, id, GETMAIL_TEXT - 1);
      cont = 0;
      continue;
    }
    // Looked at before the dropping and renaming below, so a rule can take its group from a header
    // that never reaches the article, such as To: or Received:. Only the first such header counts,
    // and only its first line.
    if (prefix[0] && !have_source && starts_with_nocase(line, prefix)) {
      lib_ncpy(source, line + strlen(prefix), GETMAIL_TEXT - 1);
      have_source = true;
      imsg("getmail: Found group in header (%s) (%s)\n", prefix, source);
    }
    bool dropped = false;
    for (const char *name : k_dropped)
      if (starts_with_nocase(line, name)) dropped = true;
    if (dropped) {
      cont = 0;
      continue;
    }
    bool defused = false;
    for (const char *name : k_defused)
      if (starts_with_nocase(line, name)) defused = true;
    if (defused) {
      // "Control: x" becomes "X-Original-Control: x". cont stays 1, so the folded rest follows it
      // under the new name.
      fprintf(out, "X-Original-%s\r\n", line);
      continue;
    }
    if (starts_with_nocase(line, "To:") || starts_with_nocase(line, "Cc:")) {
      if (keep_to)
        fprintf(out, "X-Original-%s\r\n", line);
      else
        cont = 0;
      continue;
    }
    if (lib_stristr(line, own)) {
      lib_ncpy(reason, "Found gateway header", GETMAIL_TEXT - 1);
      looped = true;
      break;
    }
    fprintf(out, "%s\r\n", line);
  }

  char group[GETMAIL_TEXT] = "";
  bool postable = !looped;
  if (postable) {
    fprintf(out, "X-Gateway-Administrator: %s\r\n", nini_str(nullptr, NINI_G_MANAGER));
    fprintf(out, "%s\r\n", own);
    // A group taken straight from the rule has had no name check, so line ends are tested here:
    // one would split the Newsgroups line into two headers.
    if (!getmail_target_group(prefix, source, rule->group, group) || strpbrk(group, "\r\n")) {
      imsg("getmail: header (%s) is not valid (%s)\n", prefix, source);
      lib_snprintf(reason, GETMAIL_TEXT, "header (%s) is not valid (%.200s)", prefix, source);
      postable = false;
    }
  }
  if (postable) {
    // The digest is taken over the mail as fetched, not over the converted file, so changed
    // gateway settings do not change the id.
    if (!mid[0]) mid_from_digest(path, mid);
    imsg("getmail: Newsgroups (%s)\n", group);
    fprintf(out, "Newsgroups: %.90s\r\n", group);
    fprintf(out, "Message-ID: %.250s\r\n", mid);
    getmail_add_headers(out);
    fprintf(out, "\r\n");
    // The body: over-long lines become lines of at most 998 characters; a piece that starts
    // with a dot is stuffed like every other such line of the transfer.
    bool continuing = false;
    // mail_line stores one character less than its room, hence the + 1. The rest of a long line
    // arrives as the next read, and continuing marks it as a piece whose leading dot was not
    // doubled by the sender.
    while (mail_line(in, line, GETMAIL_OUT_LINE + 1, &whole)) {
      if (continuing && line[0] == '.') fputc('.', out);
      fprintf(out, "%s\r\n", line);
      continuing = !whole;
    }
  }
  DFCLOSE(in);
  // Buffered output may fail only when it is flushed or closed, for example on a full disk, so
  // both results count before the file is posted.
  bool written = fflush(out) == 0 && !ferror(out);
  if (DFCLOSE(out) != 0) written = false;
  if (!postable) return GETMAIL_REFUSED;
  if (!written) {
    lib_snprintf(reason, GETMAIL_TEXT, "Could not write (%s) %s", out_path, strerror(errno));
    unlink(out_path);
    return GETMAIL_RETRY;
  }
  int retry = 0;
  int ok = getmail_post_item(out_path, rule->user, mid, reason, &retry);
  unlink(out_path);
  if (ok) return GETMAIL_POSTED;
  return retry ? GETMAIL_RETRY : GETMAIL_REFUSED;
}

int getmail_post_file(const char *groups, const char *path, char *reason) {
  // All fields start empty. The empty header makes the conversion use groups as the target without
  // looking at any mail header, and the empty user becomes the poster.
  getmail_rule rule{};
  lib_ncpy(rule.group, groups ? groups : "", GETMAIL_TEXT - 1);
  return getmail_convert(&rule, path, reason);
}

// ---- POP3 ----

int getmail_reply(tcp_channel *ch, char *line) {
  // On either failure line tells why: the channel's error text, or the server's own line starting
  // with '-'. Any other first character counts as a yes. line needs GETMAIL_TEXT bytes.
  if (!tcp_read_line(ch, line, GETMAIL_TEXT)) {
    tcp_errstr(ch, line);
    imsg("getmail: readline failed (%s)\n", line);
    return 0;
  }
  line[strcspn(line, "\r\n")] = 0;
  if (line[0] == '-') {
    imsg("getmail: Got (%s)\n", line);
    return 0;
  }
  return 1;
}

int getmail_read_message(tcp_channel *ch, const getmail_rule *rule, int *broken) {
  *broken = 0;
  char name[64], path[NINI_TEXT_SIZE];
  // The name carries the thread id, so two threads fetching at once do not write into one file.
  // Within a thread each message overwrites the one before.
  snprintf(name, sizeof name, "popin_%d.tmp", th_thread_id());
  nini_work_file(name, path);
  char reason[GETMAIL_TEXT] = "None";
  FILE *f = DFOPEN(path, "wb");
  if (!f) {
    lib_ncpy(reason, strerror(errno), GETMAIL_TEXT - 1);
    emsg("getmail: Could not open %s %s\n", path, reason);
  }
  long long total = 0;
  bool write_failed = f == nullptr;
  bool first = true;
  for (;;) {
    int len = 0, end = 0, nul = 0;
    char *chunk = tcp_read_dot_chunk(ch, &len, &end, &nul, GETMAIL_DOT_TIMEOUT_S, first ? 1 : 0);
    first = false;
    if (!chunk) {
      *broken = 1;
      break;
    }
    // Reading goes on to the end mark even when the file could not be opened, a write failed or
    // the limit is reached; otherwise the rest of the mail would be taken for the reply to the
    // next command. A total that ends below the limit means that no chunk was left out for size.
    if (f && !write_failed && total < GETMAIL_MAIL_MAX && len > 0 && fwrite(chunk, 1, (size_t)len, f) != (size_t)len)
      write_failed = true;
    total += len;
    if (end) break;
  }
  if (f) {
    if (fflush(f) != 0) write_failed = true;
    if (DFCLOSE(f) != 0) write_failed = true;
  }
  imsg("getmail: got message %lld bytes\n", total);
  int fate = GETMAIL_RETRY;
  if (*broken) {
    lib_ncpy(reason, "connection lost", GETMAIL_TEXT - 1);
  } else if (write_failed) {
    if (f) lib_snprintf(reason, GETMAIL_TEXT, "Could not write %s", path);
  } else if (total >= GETMAIL_MAIL_MAX) {
    // Kept in the mailbox for its owner to deal with; said once each pass.
    lib_snprintf(reason, GETMAIL_TEXT, "Message exceeded limit %dk/%dk", (int)(total / 1000), GETMAIL_MAIL_MAX / 1000);
    emsg("getmail: %s, left in the mailbox of %s\n", reason, rule->user);
  } else {
    imsg("getmail: Submitting message\n");
    fate = getmail_convert(rule, path, reason);
    if (fate == GETMAIL_POSTED)
      imsg("getmail: Success (%s)\n", reason);
    else
      imsg("getmail: posting message failed (%s)\n", reason);
    imsg("getmail: Submitting message-done\n");
  }
  imsg("getmail: Finished processing message (%s) %s\n", path, fate == GETMAIL_POSTED ? "Temp file deleted" : "Temp file left");
  if (fate == GETMAIL_POSTED) unlink(path);
  // A refused mail counts as settled as well, so it is deleted from the mailbox and not fetched on
  // each pass; its temporary file stays until the next message reuses the name. Only GETMAIL_RETRY
  // leaves the mail on the server.
  return fate == GETMAIL_RETRY ? 0 : 1;
}

// One POP3 session: log in, then retr and, for settled mails, dele for each number, then QUIT. The
// server carries out the deletions only at QUIT, so each early return through done(0) leaves the
// mailbox as it was. 1 means the session reached its end, not that each mail was posted.
int getmail_fetch(const getmail_rule *rule) {
  imsg("getmail: Doing fetch %s %s %s\n", rule->host, rule->user, rule->group);
  tcp_channel *ch = nullptr;
  TCP_NEW(&ch);
  char line[GETMAIL_TEXT];
  char et[TCP_TEXT_SIZE];
  auto done = [&](int rc) {
    dmsg("getmail: Done\n");
    tcp_free(&ch);
    return rc;
  };
  if (!TCP_OPEN(ch, rule->host, GETMAIL_POP_PORT, nullptr)) {
    imsg("getmail: Could not open (%s) %s\n", rule->host, tcp_errstr(ch, et));
    return done(0);
  }
  tcp_set_timeout(ch, k_pop_read_ms);
  tcp_nodelay(ch, 1);
  if (!getmail_reply(ch, line)) {
    emsg("getmail: open of (%s) failed %s\n", rule->host, line);
    return done(0);
  }
  auto say = [&](const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
    char text[GETMAIL_TEXT + 8];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(text, GETMAIL_TEXT, fmt, ap);
    va_end(ap);
    if (n < 0) return false;
    // vsnprintf returns the length the full text would have had, so it is brought back inside the
    // buffer before it is used as an index.
    if (n > GETMAIL_TEXT - 1) n = GETMAIL_TEXT - 1;
    text[n] = 0;
    lib_ncat(text, "\r\n", GETMAIL_TEXT + 2);
    int len = (int)strlen(text);
    if (tcp_write(ch, text, len) != len) {
      imsg("getmail: Error on channel %s\n", tcp_errstr(ch, et));
      return false;
    }
    return true;
  };
  // A line end inside the name or password would finish the command early and send the remainder
  // as a command of its own.
  if (strpbrk(rule->user, "\r\n") || strpbrk(rule->pass, "\r\n")) {
    emsg("getmail: login of (%s) holds a line end, not sent\n", rule->host);
    return done(0);
  }
  if (!say("user %.200s", rule->user) || !getmail_reply(ch, line)) return done(0);
  if (!say("pass %.200s", rule->pass) || !getmail_reply(ch, line)) return done(0);
  // Message numbers stay fixed during a POP3 session, also after dele, so n simply counts up. A
  // stop request ends the loop between two mails and still goes through QUIT, which keeps the
  // deletions made so far.
  for (int n = 1; n < GETMAIL_MESSAGES_MAX && !news_exiting(); n++) {
    if (!say("retr %d", n)) return done(0);
    bool got = tcp_read_line(ch, line, GETMAIL_TEXT) != 0;
    if (!got) {
      imsg("getmail: readline failed (%s)\n", tcp_errstr(ch, et));
      return done(0);
    }
    line[strcspn(line, "\r\n")] = 0;
    imsg("getmail: retr %d, %s\n", n, line);
    // No message count is asked for: the first number the server refuses is taken as the end of
    // the mailbox.
    if (line[0] == '-') {
      dmsg("getmail finished %d %s\n", n, line);
      break;
    }
    imsg("getmail: Wait for data %d\n", n);
    int broken = 0;
    int settled = getmail_read_message(ch, rule, &broken);
    // Without QUIT the mailbox keeps every mail of this session, the ones marked too.
    if (broken) return done(0);
    if (!settled) continue;
    if (!say("dele %d", n)) {
      imsg("getmail: Del of message failed\n");
      return done(0);
    }
    // Read directly and not through getmail_reply: a refused dele is only logged and the session
    // goes on, while a lost line ends it.
    if (!tcp_read_line(ch, line, GETMAIL_TEXT)) return done(0);
    line[strcspn(line, "\r\n")] = 0;
    imsg("getmail: dele %d, %s\n", n, line);
  }
  imsg("getmail: Finished fetching for user %s\n", rule->user);
  if (say("QUIT")) {
    getmail_reply(ch, line);
    dmsg("getmail: quit resonse %s\n", line);
  }
  return done(1);
}

int getmail_fetch_all(void) {
  vini_handle *view = nullptr;
  VINI_HANDLE_NEW(&view);
  int count = 0;
  vini_cursor cur;
  for (vini_cursor *c = vini_find_ptr(view, NINI_G_GETMAIL, &cur); c && !news_exiting(); c = vini_next_ptr(c)) {
    getmail_rule *rule = (getmail_rule *)DCALLOC(1, sizeof(getmail_rule));
    lib_ncpy(rule->host, vini_cur_ptr(c, "host"), GETMAIL_TEXT - 1);
    lib_ncpy(rule->user, vini_cur_ptr(c, "user"), GETMAIL_TEXT - 1);
    lib_ncpy(rule->pass, vini_cur_ptr(c, "pass"), GETMAIL_TEXT - 1);
    lib_ncpy(rule->group, vini_cur_ptr(c, "group"), GETMAIL_TEXT - 1);
    lib_ncpy(rule->header, vini_cur_ptr(c, "header"), GETMAIL_TEXT - 1);
    // The result is not used, so one unreachable server does not keep the other rules from their
    // turn. The count returned includes rules without a host and failed fetches.
    if (rule->host[0]) getmail_fetch(rule);
    DFREE(rule);
    count++;
  }
  VINI_HANDLE_FREE(&view);
  return count;
}

// ---- The thread ----

int perflog_tick(void) {
  if (perflog_plug_disabled()) return 0;
  long long period = perflog_plug_sample_period();
  if (period <= 0) return 0;
  long long now = (long long)time(nullptr);
  long long last = g_last_sample.load();
  if (now - last <= period) return 0;
  if (period > 10) imsg("perflog: updating graph logs\n");
  // A slightly late tick moves the mark by exactly one period, so delays do not add up: with
  // period 10 and last 100, a tick at 112 sets 110. Past one and a half periods, as at 120, the
  // mark jumps to now instead of making up missed samples. The first tick, with last still 0,
  // takes that road too.
  if (now - last <= period * 3 / 2) {
    g_last_sample.store(last + period);
  } else {
    g_last_sample.store(now);
    imsg("perflog: Last data logtime does not fall within expected timeframe (ok if messing witch clock/hiberantion etc)\n");
  }
  perflog_plug_sample(1);
  long long interval = nini_int(nullptr, NINI_G_PERFLOG_FLUSH_INTERVAL);
  if (interval <= 0) interval = PERFLOG_FLUSH_DEFAULT;
  long long flushed = g_last_flush.load();
  // Reached only after a sample was taken, so an interval shorter than the sample period flushes
  // once per sample.
  if (flushed == 0 || now - flushed > interval) {
    imsg("perflog: flushing log files to disk (every %d seconds) \n", (int)interval);
    perflog_plug_flush();
    g_last_flush.store(now);
  }
  return 1;
}

// One thread does three periodic jobs in turn: the mail pickup, the recount and the performance
// sample. A long pickup therefore delays the other two.
void getmail_thread(void *arg) {
  thread_arg *holder = (thread_arg *)arg;
  news_thread_gate();
  imsg("getmail: Thread started\n");
  long long every = 0;
  // Sets the last fetch back in time so that, with the default interval, the first pickup comes
  // about GETMAIL_FIRST_DELAY seconds after the start and not a whole interval later.
  g_last_fetch.store((long long)time(nullptr) - (GETMAIL_EVERY_DEFAULT * 60 - GETMAIL_FIRST_DELAY));
  while (!news_exiting()) {
    long long now = (long long)time(nullptr);
    every = nini_int(nullptr, NINI_G_GETMAIL_EVERY);
    long long period = (every > 0 ? every : (long long)GETMAIL_EVERY_DEFAULT) * 60;
    if (now - g_last_fetch.load() > period) {
      getmail_fetch_all();
      // The time is read again after the pass, so the interval runs from the end of a pickup,
      // however long it took.
      g_last_fetch.store((long long)time(nullptr));
    }
    int setauto = nini_int(nullptr, NINI_G_AUTHENT_SETAUTO);
    long long last = g_last_recount.load();
    if (setauto > 0 && (last == 0 || now - last > (long long)setauto * 60)) {
      g_last_recount.store(now);
      setused(nullptr);
    }
    perflog_tick();
    thread_sleep(GETMAIL_TICK_MS);
  }
  thread_arg_free(holder);
}

int getmail_start(void) { return news_thread_start(getmail_thread, nullptr, "getmail"); }

// ---- Outgoing mail holder ----

int imail_open(imail **out) {
  // The holder is handed out before the session is opened, so the caller has to release it with
  // imail_free even when the open fails.
  imail *m = (imail *)DCALLOC(1, sizeof(imail));
  *out = m;
  char server[NLIB_TEXT_SIZE];
  return zmail_open(&m->session, news_manager_smtp(server));
}

int imail_send(imail *m, const char *to) {
  if (m && m->session) zmail_rcpt(m->session, to);
  return 0;
}

int imail_printf(imail *m, const char *fmt, ...) {
  if (!m || !m->session) return 0;
  char text[GETMAIL_TEXT];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  // The finished text is passed as an argument and not as the format, so a percent sign in it is
  // sent as it is. Text beyond GETMAIL_TEXT - 1 characters is cut.
  return zmail_printf(m->session, "%s\r\n", text);
}

int imail_free(imail **pm) {
  if (!pm || !*pm) return 1;
  // The session goes first because its pointer lives in the holder. Clearing the caller's pointer
  // afterwards makes a second call harmless.
  zmail_free(&(*pm)->session);
  DFREE(*pm);
  *pm = nullptr;
  return 1;
}

int imail_noop(imail *) { return 1; }
