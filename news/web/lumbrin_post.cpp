// Posting from the reader: new posts, follow-ups with their quote, cancels of one's own articles,
// the verification picture for anonymous posters, and the posting identity and page settings.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "common/webio.h"
#include "news/settings/nini.h"
#include "news/settings/setdomain.h"
#include "news/web/lumbrin.h"
#include "news/web/lumbrin_item.h"
#include "runtime/decode.h"
#include "runtime/emsg.h"
#include "runtime/lib_escape.h"
#include "runtime/lib_text.h"
#include "runtime/tcplib.h"
#include "runtime/thread.h"
#include "runtime/verify.h"

namespace {

// Byte limit for a quoted article. quote_article stops reading once it is passed and then trims
// back to it.
constexpr size_t k_quote_max = 32999;

std::string form(lbr_request *r, const char *name) { return web_form_get(r->w, name); }

// A header value: one line, whatever the form held.
std::string one_line(const std::string &text) {
  // CR and LF are dropped, not replaced, so a form value cannot begin a header of its own:
  // "a\r\nX: b" becomes "aX: b". Every form value that lbr_cmd_dopost puts in a header goes
  // through here or through message_ids.
  std::string out;
  for (char c : text)
    if (c != '\r' && c != '\n') out += c;
  return out;
}

// The words of text that look like message-ids, "<...>" without blanks inside.
std::string message_ids(const std::string &text) {
  std::string out, word;
  auto flush = [&]() {
    // The search starts at index 1, so the first further bracket must be the closing one: "<a@b>"
    // is kept, "<>" fails the size test and "<a><b>" is dropped. Kept words are joined by one
    // blank.
    if (word.size() > 2 && word.front() == '<' && word.back() == '>' && word.find_first_of("<>", 1) == word.size() - 1)
      out += (out.empty() ? "" : " ") + word;
    word.clear();
  };
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') flush();
    else word += c;
  }
  // The last word has no blank after it, so the loop has not flushed it yet.
  flush();
  return out;
}

bool starts_nocase(const char *text, const char *prefix) { return strncasecmp(text, prefix, strlen(prefix)) == 0; }

// A header value as a reader reads it: encoded words decoded.
std::string readable(const std::string &value) {
  // The decoder works inside this buffer and is told its full size, so the room beyond the value
  // is there for text that grows. The copy below includes the ending NUL.
  std::vector<char> buf(value.size() * 3 + 16);
  memcpy(buf.data(), value.c_str(), value.size() + 1);
  return decode_header_words(buf.data(), (int)buf.size());
}

// A header value as it goes on the wire: text beyond ASCII in encoded words.
std::string wire(const std::string &value, int whole) {
  std::vector<char> buf(value.size() * 2 + 64);
  // whole is passed straight to the encoder: 1 for a display name, 0 for a subject. A negative
  // result leaves the value unencoded instead of losing it.
  int n = mime_header_encode(value.c_str(), whole, buf.data(), (int)buf.size());
  return n < 0 ? value : std::string(buf.data(), (size_t)n);
}

const char *peer(lbr_request *r) { return lbr_peer_addr(r); }

// The name the server's login writes into X-Authenticated-User for this reader's user: the link
// logs in as "user@domain", which the login cuts at the domain's separator (unless told to keep
// it) and gives the domain's user-name prefix.
std::string posting_name(lbr_request *r) {
  char login[LBR_TEXT], domain[LBR_TEXT], prefix[NINI_TEXT_SIZE] = "";
  lbr_cut_eol(r->user, login, LBR_TEXT);
  // login is cut in place and becomes part of the result. lbr_cmd_cancel compares that result byte
  // for byte with the article's header, so a change here changes who may cancel.
  setdomain_split(login, nini_str(r->m, NINI_G_DOMAIN_SEPARATOR), nini_int(r->m, NINI_G_USER_KEEPDOMAIN), domain, LBR_TEXT);
  nini_prefix(r->m, prefix);
  return std::string(prefix) + login;
}

int set_identity(lbr_request *r) {
  web_var_set(r->w, "from", lumbrin_user_get(r, "from"));
  web_var_set(r->w, "from_name", lumbrin_user_get(r, "from_name"));
  web_var_set(r->w, "group", web_form_get(r->w, "group"));
  return 1;
}

int fetch_article(lbr_request *r, const char *group, int item, std::string &path) {
  int low = 0, high = 0, count = 0;
  // An article number has a meaning only within a group, so the group call comes before the
  // "article" command.
  if (!lbr_group_range(r, group, &low, &high, &count, 0)) {
    imsg("lumbrin: range failed for group (%s)\n", group);
    return 0;
  }
  // path is set only from here on. Callers take an empty path to mean that there is no file to
  // remove, and they remove the file themselves even when this method returns 0. The thread number
  // keeps two requests at once from sharing a file.
  path = "lbrtmp/lumbrin_" + std::to_string(th_thread_id()) + ".tmp";
  FILE *f = lbr_tmp_open(path);
  if (!f) {
    imsg("lumbrin: file open failed (%s) (%s)\n", path.c_str(), strerror(errno));
    return 0;
  }
  char reason[LBR_TEXT];
  int ok = lbr_nntp_file(r, ("article " + std::to_string(item)).c_str(), f, reason, path.c_str());
  fclose(f);
  if (!ok) imsg("lumbrin: get for followup failed (%s)\n", reason);
  return ok;
}

// Turns a fetched article into page variables: the quote under var, plus ref, mid and h_subject.
// It also leaves the bare subject in the form as group_search. The defaults below stand in for
// headers the article lacks.
int quote_article(lbr_request *r, const char *var, const std::string &path) {
  FILE *f = fopen(lbr_home_file(path).c_str(), "rb");
  if (!f) return 0;
  std::string from = "Nobody", refs, mid = "none", subject = "none", quote;
  bool head = true;
  // A body line longer than this buffer arrives in pieces, and each piece gets its own ">".
  char line[992];
  while (fgets(line, sizeof line, f)) {
    line[strcspn(line, "\r\n")] = 0;
    if (head) {
      // The empty line ends the headers. The "wrote:" line is built here because from has its
      // final value only now; an article without an empty line gives an empty quote.
      if (!line[0]) {
        head = false;
        quote = from + " wrote:\r\n";
        continue;
      }
      if (starts_nocase(line, "From: ")) from = readable(line + 6);
      else if (starts_nocase(line, "Message-ID: ")) mid = line + 12;
      else if (starts_nocase(line, "References: ")) refs = line + 12;
      else if (starts_nocase(line, "Subject: ")) subject = readable(line + 9);
      continue;
    }
    quote += std::string(">") + line + "\r\n";
    // The test runs after a whole line was added, so the quote may overshoot: 32990 bytes plus a
    // 23-byte quoted line is 33013. Reading stops there and the resize below cuts it to 32999,
    // possibly in mid-line.
    if (quote.size() > k_quote_max) break;
  }
  fclose(f);
  if (quote.size() > k_quote_max) quote.resize(k_quote_max);
  web_var_set(r->w, var, quote.c_str());
  web_var_set(r->w, "ref", refs.c_str());
  web_var_set(r->w, "mid", mid.c_str());
  // After this line the subject has at least four characters, which the "+ 4" below relies on.
  // "Cats" becomes "Re: Cats", "RE: Cats" stays as it is, and both leave "Cats" in group_search.
  if (!starts_nocase(subject.c_str(), "re: ")) subject = "Re: " + subject;
  char escaped[LIB_ESCAPE_OUT];
  web_var_set(r->w, "h_subject", lib_html_escape(escaped, subject.c_str(), (int)sizeof escaped));
  web_form_set(r->w, "group_search", subject.c_str() + 4);
  return 1;
}

}  // namespace

int lbr_verify(lbr_request *r) {
  // Signed-in users, and servers with the setting off, need no picture, and that counts as
  // success. 0 means no entry could be made; the callers here show their page in either case.
  if (!lbr_anonymous(r->user) || !nini_int(r->m, NINI_G_LUMBRIN_VERIFY)) return 1;
  verify_entry *e = verify_new();
  if (!e) return 0;
  web_var_set(r->w, "image_verify", "true");
  web_var_set(r->w, "verification_id", e->id);
  verify_add(e);
  return 1;
}

namespace {

// Copies a text file to the server with POST. reply: LBR_TEXT bytes. 1 when it was handed over.
int post_file(lbr_request *r, const std::string &path, char *reply) {
  // Emptied first so that the caller can tell a refusal, which leaves the server's text here, from
  // a link that gave no answer.
  reply[0] = 0;
  if (!lbr_link_send(r, "post") || !lbr_link_line(r, reply, LBR_TEXT)) return 0;
  // A reply such as "440 posting not allowed" ends the exchange here, before any text of the
  // article is sent.
  if (atoi(reply) >= 400) return 0;
  FILE *f = fopen(lbr_home_file(path).c_str(), "rb");
  if (!f) return 0;
  std::string out;
  char line[LBR_TEXT];
  bool start = true;
  while (fgets(line, sizeof line, f)) {
    // A line of a lone "." ends the article on the wire, so a dot at the start of a line is
    // doubled: ".sig" goes out as "..sig". start is false when a long line continues in the next
    // buffer, since a dot there is in mid-line.
    if (start && line[0] == '.') out += '.';
    out += line;
    size_t n = strlen(line);
    start = n > 0 && line[n - 1] == '\n';
    // Sent in large batches to keep the number of writes low without holding a big attachment in
    // memory.
    if (out.size() > 60000) {
      if (tcp_write(r->link, out.data(), (int)out.size()) <= 0) break;
      out.clear();
    }
  }
  fclose(f);
  // The closing dot must stand on a line of its own, so a file without a final line end gets one
  // here.
  if (!start) out += "\r\n";
  out += ".\r\n";
  if (tcp_write(r->link, out.data(), (int)out.size()) <= 0) return 0;
  // The result says only that a closing line arrived. Whether the article was taken is in reply,
  // which lbr_cmd_cancel compares with 240 and lbr_cmd_dopost shows to the user.
  return lbr_link_line(r, reply, LBR_TEXT);
}

// "begin 666 <name>", the file in 45-byte lines, "end".
int attach_uuencode(FILE *out, const char *file, const char *uploaded) {
  // Browsers may send a full path, and only its last part is kept. "C:\docs\a.txt" loses the
  // drive, then the leading backslash, and the loop moves name past the last separator to "a.txt".
  const char *name = uploaded;
  if (isalpha((unsigned char)name[0]) && name[1] == ':') name += 2;
  if (*name == '/' || *name == '\\') name++;
  for (const char *c = name; *c; c++)
    if (*c == '/' || *c == '\\') name = c + 1;
  // Opened before anything is written, so an unreadable upload leaves no half-made attachment in
  // the article.
  FILE *in = fopen(file, "rb");
  if (!in) return 0;
  fprintf(out, "\r\nbegin 666 %s\r\n", one_line(name).c_str());
  decode_uu_encode(in, out);
  fclose(in);
  fprintf(out, "end\r\n");
  return 1;
}

// The common end of a posting, good or bad. The page is the same and reason tells the outcome;
// failed affects only the log. An empty path means no temporary file was made yet.
int posted(lbr_request *r, const std::string &path, const char *reason, bool failed) {
  if (failed) imsg("lumbrin: post failed (%s)\n", reason);
  web_var_set(r->w, "reason", reason);
  if (!path.empty()) remove(lbr_home_file(path).c_str());
  return lbr_show(r, "posted.htm");
}

}  // namespace

int lbr_cmd_post(lbr_request *r) {
  set_identity(r);
  lbr_verify(r);
  return lbr_show(r, "post.htm");
}

int lbr_cmd_follow(lbr_request *r) {
  imsg("lumbrin: followup starting\n");
  set_identity(r);
  std::string path;
  if (fetch_article(r, form(r, "group").c_str(), atoi(web_form_get(r->w, "was")), path))
    quote_article(r, "quote_body", path);
  // Outside the if because a fetch can fail after its file was created. Without a quote the form
  // still opens as an empty post.
  if (!path.empty()) remove(lbr_home_file(path).c_str());
  lbr_verify(r);
  return lbr_show(r, "post.htm");
}

int lbr_cmd_related(lbr_request *r) {
  set_identity(r);
  std::string path;
  // quote_article has put the subject into the form's group_search before lbr_list runs, so this
  // order matters.
  if (fetch_article(r, form(r, "group").c_str(), atoi(web_form_get(r->w, "item")), path))
    quote_article(r, "quote_body", path);
  if (!path.empty()) remove(lbr_home_file(path).c_str());
  return lbr_list(r);
}

int lbr_cmd_verify_image(lbr_request *r) {
  char code[LBR_TEXT];
  std::string id = form(r, "verification_id");
  if (!verify_code(id.c_str(), code)) {
    emsg("web command verify_image called with invalid verification ID [%s] (possible hacking attempt)\n",
         one_line(id).c_str());
    // An unknown id still gets a picture, one that reads ERROR, so the page's image is not left
    // broken.
    lib_ncpy(code, "ERROR", 10);
  }
  void *png = nullptr;
  int size = 0;
  verify_image(code, &png, &size);
  // A cached copy could show an old code beside a new id. Headers must be added before
  // web_http_header sends them off.
  web_header_add(r->w, "Cache-Control", "no-store");
  web_http_header(r->w, "image/PNG");
  if (r->w->link) r->w->link->write_timeout_ms = 6000;
  if (png) web_write(r->w, (const char *)png, size);
  verify_free_png(png);
  return 1;
}

int lbr_cmd_dopost(lbr_request *r) {
  // Becomes true only when a code was asked for and matched; it then adds " IsHuman" to the
  // X-Newsposter header.
  bool human = false;
  if (lbr_anonymous(r->user) && nini_int(r->m, NINI_G_LUMBRIN_VERIFY)) {
    std::string id = form(r, "verification_id"), typed = form(r, "verification_text2");
    // The check takes the code away: one code, one post.
    if (id.empty() || !verify_check(id.c_str(), typed.c_str())) {
      emsg("human: human verification code did not match=  (source ip=%s)\n", peer(r));
      return posted(r, "", "Verification code did not match (or expired)", true);
    }
    emsg("human: human verification succeeded (source ip=%s) %s\n", peer(r), one_line(id).c_str());
    human = true;
  }
  std::string path = "lbrtmp/lumbrin_post_" + std::to_string(th_thread_id()) + ".tmp";
  FILE *f = lbr_tmp_open(path);
  if (!f) {
    emsg("lumbrin: Unable to write (%s)\n", path.c_str());
    return 1;
  }
  std::string from = one_line(form(r, "from")), from_name = one_line(form(r, "from_name"));
  std::string group = one_line(form(r, "group")), subject = one_line(form(r, "subject"));
  if (from.empty() || group.empty()) {
    // The file is closed first because posted removes it. An empty subject is let through; only
    // the sender and the group are required.
    fclose(f);
    return posted(r, path, from.empty() ? "Sorry you must specify a 'from' address" : "Sorry you must specify a 'newsgroup'",
                  true);
  }
  // Remembered before the article is sent, so the next form is filled in even if the server
  // refuses this one.
  lumbrin_user_set(r, "from_name", from_name.c_str());
  lumbrin_user_set(r, "from", from.c_str());
  // A name beyond ASCII goes as encoded words, which may not stand inside quotes.
  std::string name = wire(from_name, 1);
  std::string head = "Newsgroups: " + group + "\r\nFrom: " + (name == from_name ? "\"" + name + "\"" : name) + " <" + from + ">\r\n";
  // References is the old chain followed by the answered article: ref "<a@x> <b@x>" and mid
  // "<c@x>" give all three in that order. The "none" that quote_article uses for a missing id is
  // dropped by message_ids, and without a mid no References line is written.
  std::string mid = message_ids(form(r, "mid")), ref = message_ids(form(r, "ref"));
  if (!mid.empty()) head += "References: " + (ref.empty() ? mid : ref + " " + mid) + "\r\n";
  head += "Subject: " + wire(subject, 0) + "\r\n";
  // The browser sends what the UTF-8 pages show.
  head += "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: 8bit\r\n";
  // The second line end closes the headers; whatever is written after it is body.
  head += std::string("X-Newsposter: ZarvoNews/Lumbrin ") + one_line(peer(r)) + (human ? " IsHuman" : "") + "\r\n\r\n";
  fputs(head.c_str(), f);
  // The message with CR LF line ends whatever the browser sent.
  std::string message = form(r, "message"), body;
  // Each CR is dropped and one is put before each LF, so "a\nb" and "a\r\nb" both become "a\r\nb".
  // Dots are left alone here because post_file doubles them while sending.
  for (size_t i = 0; i < message.size(); i++) {
    if (message[i] == '\r') continue;
    if (message[i] == '\n') body += '\r';
    body += message[i];
  }
  fputs((body + "\r\n").c_str(), f);
  const char *upload = web_form_file(r->w, "attach");
  if (upload && upload[0]) attach_uuencode(f, upload, web_var_get(r->w, "attach_name"));
  // Buffered text may reach the disk only at the close, so a full disk can show up here and a
  // cut-off article must not be posted.
  if (fclose(f) != 0) return posted(r, path, "Unable to write the article", true);
  char reply[LBR_TEXT];
  if (!post_file(r, path, reply)) return posted(r, path, reply[0] ? reply : "post failed", true);
  return posted(r, path, reply, false);
}

int lbr_cmd_cancel(lbr_request *r) {
  web_context *w = r->w;
  int item = atoi(web_form_get(w, "was"));
  std::string group = form(r, "group");
  std::string reason = "rawbody fetch failed", poster, mid;
  int low = 0, high = 0, count = 0;
  if (!lbr_group_range(r, group.c_str(), &low, &high, &count, 1)) return 1;
  web_var_set_int(w, "item", item);
  // One file per thread: two cancels at once never share it.
  std::string path = "lbrtmp/cancel_" + std::to_string(th_thread_id()) + ".tmp";
  FILE *f = lbr_tmp_open(path);
  // The single way out once the file name is set, for success as well as failure. It captures by
  // reference, so it shows whatever reason holds when it is called. f is null after a close, which
  // keeps the file from being closed twice.
  auto finish = [&]() {
    if (f) fclose(f);
    f = nullptr;
    remove(lbr_home_file(path).c_str());
    web_var_set(w, "error", reason.c_str());
    return lbr_error(r, reason.c_str());
  };
  if (!f) return finish();
  char line[LBR_TEXT];
  // A found article answers 221; a missing one answers in the 400s and fails the test.
  if (!lbr_link_send(r, "HEAD %d", item) || !lbr_link_line(r, line, LBR_TEXT) || atoi(line) > 300) {
    reason = std::string("Fetch failed (") + line + ")\n";
    return finish();
  }
  for (;;) {
    if (!lbr_link_line(r, line, LBR_TEXT)) {
      reason = std::string("Fetch failed (") + line + ")\n";
      return finish();
    }
    if (strcmp(line, ".") == 0) break;
    const char *l = line[0] == '.' ? line + 1 : line;
    if (starts_nocase(l, "X-Authenticated-User: ")) poster = l + 22;
    // The id goes into the Control line instead of being copied: the cancel is an article of its
    // own and cannot carry the id of the one it removes. The other headers are copied as they
    // come.
    if (starts_nocase(l, "Message-ID: ")) {
      mid = l + 12;
      continue;
    }
    fprintf(f, "%s\r\n", l);
  }
  fprintf(f, "Control: cancel %s\r\n\r\nCancel message\r\n\r\n", mid.c_str());
  // Closed before post_file opens the same path for reading, or the buffered end of the text would
  // be missing.
  fclose(f);
  f = nullptr;
  // An article without the header was not posted by a signed-in user: nobody may cancel it here.
  if (poster.empty() || lbr_anonymous(r->user) || poster != posting_name(r)) {
    reason = "Sorry you must be logged in as (" + (poster.empty() ? std::string("NoAuthentHeader") : poster) + ") not (" +
             r->user + ") to cancel that message";
    return finish();
  }
  char reply[LBR_TEXT];
  // Only a taken cancel is a success: a refusal is shown as the server's reply.
  if (post_file(r, path, reply) && atoi(reply) == 240)
    reason = std::string("Cancel message sent successfully item should now vanish, server responded... ") + reply;
  else
    reason = reply;
  return finish();
}

int lbr_cmd_config(lbr_request *r) {
  for (const char *name : {"from", "from_name", "pagesize", "pagesizei", "hide_partial"})
    web_var_set(r->w, name, lumbrin_user_get(r, name));
  return lbr_show(r, "config.htm");
}

// Saves the form's values, then lets lbr_cmd_config read them back, so the page shows what was
// stored.
int lbr_cmd_config_save(lbr_request *r) {
  for (const char *name : {"pagesize", "pagesizei", "from", "hide_partial", "from_name"})
    lumbrin_user_set(r, name, web_form_get(r->w, name));
  return lbr_cmd_config(r);
}
