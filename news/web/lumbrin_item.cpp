// The reader's article views: the article page with its display hook and attachment block, the
// plain-text view and the sending of an extracted file.
#include "news/web/lumbrin_item.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/webio.h"
#include "news/news.h"
#include "news/settings/nini.h"
#include "news/store/group.h"
#include "news/web/lumbrin.h"
#include "news/web/lumbrin_thumb.h"
#include "runtime/decode.h"
#include "runtime/emsg.h"
#include "runtime/lib_clock.h"
#include "runtime/lib_escape.h"
#include "runtime/lib_pair.h"
#include "runtime/lib_text.h"
#include "runtime/tcplib.h"
#include "runtime/thread.h"

namespace {

// The request whose article page this thread is showing: the display hook runs inside the
// template and gets only the connection.
thread_local lbr_request *t_shown = nullptr;

// In the order of an overview line after its article number: lbr_cmd_body stores fields[i] under
// k_fields[i - 1], so field 1 is Subject and field 7 is Lines. Reordering the names would mislabel
// the headers.
const char *const k_fields[] = {"Subject", "From", "Date", "Message-ID", "References", "Bytes", "Lines"};

std::string form(lbr_request *r, const char *name) { return web_form_get(r->w, name); }


std::string sid_text(lbr_request *r) { return std::to_string((unsigned long long)r->sid); }

std::string group_form(const char *group) {
  char out[LIB_ESCAPE_OUT];
  return lib_html_escape_form(out, group);
}

// The link comes back as the body command with xq=true, which lumbrin_item_hook answers by
// queueing the item instead of showing it. total goes only into the label.
std::string queue_link(lbr_request *r, const char *group, int item, int total) {
  char label[100];
  lib_snprintf(label, (int)sizeof label, "Add item to download queue (%d parts)", total);
  return "<a href=\"/lumbrin?cmd=body&amp;xq=true&amp;sid=" + sid_text(r) + "&amp;group=" + group_form(group) +
         "&amp;item=" + std::to_string(item) + "\">" + label + "</a><br>";
}

int body_failed(lbr_request *r, const char *reason) {
  emsg("lumbrin: body failed for some reason(%s)\n", reason);
  web_var_set(r->w, "error", reason);
  return lbr_error(r, reason);
}

// A URL query value: the name of a file in "lbrtmp" holds only safe characters, but encode anyway.
std::string url_value(const std::string &text) {
  // Percent-encoding turns one byte into at most three, so this holds LBR_TEXT bytes of input and
  // the terminator.
  char out[LBR_TEXT * 3 + 1];
  web_url_encode(text.c_str(), out, (int)sizeof out);
  return out;
}

}  // namespace

// Empty fields are kept, so positions stay fixed: "a", two tabs and "b" give three fields, the
// middle one empty. An empty line gives one empty field, and whatever follows the 20th field is
// dropped.
std::vector<std::string> lbr_split_tabs(const std::string &line) {
  std::vector<std::string> out;
  size_t from = 0;
  for (;;) {
    size_t tab = line.find('\t', from);
    out.push_back(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
    if (tab == std::string::npos || out.size() >= 20) break;
    from = tab + 1;
  }
  return out;
}

// An empty home becomes ".", so the name is then taken from the current directory.
std::string lbr_home_file(const std::string &name) {
  const char *home = news_home();
  return std::string(home[0] ? home : ".") + "/" + name;
}

// The folder is made only after an open fails with ENOENT, then the open is tried once more. The
// result of mkdir needs no check, because that second open decides; NULL goes back to the caller
// with errno set.
FILE *lbr_tmp_open(const std::string &name) {
  std::string path = lbr_home_file(name);
  FILE *f = fopen(path.c_str(), "wb");
  if (!f && errno == ENOENT) {
    mkdir(lbr_home_file("lbrtmp").c_str(), 0770);
    f = fopen(path.c_str(), "wb");
  }
  return f;
}

// ---- NNTP to file ----

int lbr_nntp_file(lbr_request *r, const char *cmd, FILE *f, char *reason, const char *path) {
  // Set beforehand so that a failed send already has its reason; the server's status line then
  // replaces it.
  lib_ncpy(reason, "nntp_file failed sending command", LBR_TEXT - 1);
  if (!lbr_link_send(r, "%s", cmd)) return 0;
  // A status above 300 is a refusal: "430 no such article" returns 0 and stays in reason for the
  // caller to show.
  if (!lbr_link_line(r, reason, LBR_TEXT) || !reason[0] || atoi(reason) > 300) return 0;
  int ok = 1;
  // Kept across chunks: when one chunk ends with a line break and the next begins with a dot, that
  // dot is still seen as the first of its line.
  bool line_start = true;
  for (int first = 1;; first = 0) {
    int len = 0, end = 0, nul = 0;
    char *piece = tcp_read_dot_chunk(r->link, &len, &end, &nul, LBR_LINK_MS / 1000, first);
    if (!piece) {
      char error[TCP_TEXT_SIZE];
      lib_snprintf(reason, LBR_TEXT, "read dot %s", tcp_errstr(r->link, error));
      return 0;
    }
    // A line that begins with a dot came with a second one in front of it.
    int from = 0;
    // from marks the start of the bytes not yet written. For "ab", a line break and "..c", the
    // first dot makes the loop write "ab" with its break and step over that dot; ".c" goes out
    // with the write after the loop.
    for (int i = 0; i < len; i++) {
      if (line_start && piece[i] == '.') {
        if (i > from && fwrite(piece + from, 1, (size_t)(i - from), f) != (size_t)(i - from)) ok = 0;
        from = i + 1;
      }
      line_start = piece[i] == '\n';
    }
    if (len > from && fwrite(piece + from, 1, (size_t)(len - from), f) != (size_t)(len - from)) ok = 0;
    // A failed write does not leave the loop: the rest of the answer is still read up to its end,
    // or the next command on this link would read article text as its reply. The message begins
    // with "f", so the test keeps the first failure's text from being overwritten. path serves
    // only this message.
    if (!ok && reason[0] != 'f') {
      char cwd[LBR_TEXT] = "";
      if (!getcwd(cwd, sizeof cwd)) cwd[0] = 0;
      lib_snprintf(reason, LBR_TEXT, "fwrite %s failed %s %s", path, strerror(errno), cwd);
    }
    if (end) break;
  }
  return ok;
}

// ---- Text ----

char *lbr_linkify(const char *text, char *out, int size) {
  int o = 0;
  out[0] = 0;
  if (size < 1) return out;
  for (const char *p = text; *p && o < size - 1;) {
    if (strncmp(p, "http://", 7) != 0) {
      out[o++] = *p++;
      continue;
    }
    const char *addr = p + 7;
    size_t n = strcspn(addr, " \t\r\n");
    std::string a(addr, n);
    std::string anchor = "<a href=\"http://" + a + "\">http://" + a + "</a>";
    // An anchor goes in whole or not at all, since a cut one would leave an open tag in the page.
    // It takes 29 bytes plus twice the address after the scheme: 10 bytes there make 49. The
    // strict comparison keeps a byte for the terminator.
    if (o + (int)anchor.size() < size) {
      memcpy(out + o, anchor.data(), anchor.size());
      o += (int)anchor.size();
    }
    p = addr + n;
  }
  out[o] = 0;
  return out;
}

namespace {

// A text part into the page from f (closed here; none writes only the frame).
int show_text_from(lbr_request *r, FILE *f) {
  // An HTML part goes out as text too: an article's markup never runs in the reader's pages.
  web_printf(r->w, "<pre>\r\n");
  if (f) {
    char line[LBR_TEXT], escaped[LIB_ESCAPE_OUT], linked[6000];
    // A line longer than the buffer comes in several pieces, each escaped and linked by itself.
    while (fgets(line, sizeof line, f)) {
      // Escaping comes before linking; the other way round the anchors would be escaped too and
      // show up as text.
      lib_html_escape_n(escaped, line, (int)sizeof escaped);
      lbr_linkify(escaped, linked, (int)sizeof linked);
      web_write(r->w, linked, (int)strlen(linked));
    }
    fclose(f);
  }
  web_printf(r->w, "</pre>\r\n<hr>\r\n");
  return 1;
}

int show_part_text(lbr_request *r, const lbr_part &p) {
  // fmemopen may refuse a size of zero, so an empty held part passes no stream and gets just the
  // frame.
  if (p.held) return show_text_from(r, p.text.empty() ? nullptr : fmemopen((void *)p.text.data(), p.text.size(), "rb"));
  // A part not yet stored is still in its working file; after storing, its bytes are found under
  // path.
  return lbr_show_text(r, (p.work.empty() ? p.path : p.work).c_str());
}

// The name an article gave a part (decoded when it was taken apart), for the page.
std::string shown_name(const std::string &name) {
  char out[LIB_ESCAPE_OUT];
  return lbr_html_text(out, name.c_str(), (int)sizeof out);
}

// "attachment" with the name the article gave the part, so that a download is saved under it:
// its last path element, a risky extension renamed as on the disk, in UTF-8 beside the cleaned
// disk name for browsers that read only that.
std::string disposition(const std::string &path, const std::string &given) {
  char plain[LBR_TEXT];
  std::string out = "attachment; filename=\"" + std::string(lbr_part_name(path.c_str(), plain)) + "\"";
  // Both separators count, so "dir\sub/a.txt" gives "a.txt".
  size_t slash = given.find_last_of("/\\");
  std::string base;
  for (char c : given.substr(slash == std::string::npos ? 0 : slash + 1))
    if ((unsigned char)c >= 32 && c != 127) base += c;
  // Renaming comes after the control bytes are dropped, so the extension is judged on the name
  // that will be sent.
  base = lbr_rename_risky(base);
  // A name that ends up empty, is a dot name or is not valid UTF-8 leaves just the plain filename.
  // A thumbnail takes this way too, as its given name is "".
  if (base.empty() || base == "." || base == ".." || !lib_utf8_valid((const unsigned char *)base.data(), (int)base.size()))
    return out;
  char encoded[LBR_TEXT * 3 + 1];
  return out + "; filename*=UTF-8''" + web_url_encode_new(base.c_str(), encoded, (int)sizeof encoded);
}

}  // namespace

int lbr_show_text(lbr_request *r, const char *path) { return show_text_from(r, fopen(lbr_home_file(path).c_str(), "rb")); }

// ---- Names ----

char *lbr_part_name(const char *path, char *out) {
  // Drops the folder and the first three pieces that end in an underscore:
  // "lbrtmp/tmp_12-345_0_photo_1.jpg" gives "photo_1.jpg", later underscores untouched. With fewer
  // than three underscores the whole base name is returned.
  const char *base = strrchr(path, '/');
  base = base ? base + 1 : path;
  const char *at = base;
  for (int i = 0; i < 3 && at; i++) {
    at = strchr(at, '_');
    if (at) at++;
  }
  lib_ncpy(out, at ? at : base, LBR_TEXT - 1);
  return out;
}

char *lbr_thumb_display_name(const char *path, char *out) {
  if (strlen(path) <= 10) {
    lib_ncpy(out, path, LBR_TEXT - 1);
    return out;
  }
  lbr_part_name(path, out);
  // Ends the name before its first ".th": "photo.jpg.th1" becomes "photo.jpg".
  if (char *th = strstr(out, ".th")) *th = 0;
  return out;
}

// ---- Attachment block ----

int lbr_shown_part(const lbr_parts &parts) {
  // Its own plain text first; HTML, shown only as source, only when there is no plain text.
  auto first = [&](bool unnamed, const char *what) {
    // Thread articles and parts without a path are passed over. The extension is looked for
    // anywhere in the path, not only at its end.
    for (size_t i = 0; i < parts.size(); i++)
      if (!parts[i].thread && !parts[i].path.empty() && parts[i].unnamed == unnamed &&
          parts[i].path.find(what) != std::string::npos)
        return (int)i;
    return -1;
  };
  // Being unnamed counts before the type: an article with an unnamed ".htm" part and an attached
  // "notes.txt" shows the HTML source and lists the text file as an attachment.
  for (auto [unnamed, what] : {std::pair{true, ".txt"}, std::pair{true, ".htm"}, std::pair{false, ".txt"},
                               std::pair{false, ".htm"}}) {
    int at = first(unnamed, what);
    if (at >= 0) return at;
  }
  return -1;
}

int lbr_show_parts(lbr_request *r, const char *group, int item, lbr_parts &parts, int joined) {
  web_context *w = r->w;
  int shown = lbr_shown_part(parts);
  // The article's text goes first wherever it stands in the list; the loop below skips it and
  // keeps the others in their order.
  if (shown >= 0) show_part_text(r, parts[(size_t)shown]);
  int listed = 0;
  char name[LBR_TEXT];
  for (size_t i = 0; i < parts.size(); i++) {
    const lbr_part &p = parts[i];
    if ((int)i == shown) continue;
    // Counted before the kinds are told apart, so thread articles and parts that were not kept
    // also bring the closing rule.
    listed++;
    if (p.thread) {
      show_part_text(r, p);
      continue;
    }
    if (p.path.empty()) {
      web_printf(w, "Attachment %s (not kept: no room in the reader's folder)<br>\r\n", shown_name(p.name).c_str());
      continue;
    }
    if (!p.thumb.empty()) {
      // Zeroed so that a failed stat shows 0k. The size is rounded down: 1500 bytes show as 1k.
      struct stat st {};
      stat(lbr_home_file(p.path).c_str(), &st);
      web_printf(w,
                 "<a target=\"_blank\" href=\"/lumbrin/%s?cmd=part&amp;sid=%s&amp;fname=%s\">Click for full image "
                 "%dk<img src=\"/lumbrin?cmd=part&amp;sid=%s&amp;fname=%s\" width=\"%d\" height=\"%d\"></a><br>\r\n",
                 url_value(lbr_thumb_display_name(p.thumb.c_str(), name)).c_str(), sid_text(r).c_str(),
                 url_value(p.path).c_str(), (int)(st.st_size / 1024), sid_text(r).c_str(), url_value(p.thumb).c_str(),
                 p.thumb_w, p.thumb_h);
      continue;
    }
    // The name put into the link's path is for display: lbr_cmd_part finds the file by fname
    // alone.
    lbr_part_name(p.path.c_str(), name);
    web_printf(w, "<a target=\"_blank\" href=\"/lumbrin/%s?cmd=part&amp;sid=%s&amp;fname=%s\">Attachment %s</a><br>\r\n",
               url_value(name).c_str(), sid_text(r).c_str(), url_value(p.path).c_str(), shown_name(p.name).c_str());
    if (nini_int(r->m, NINI_G_LUMBRIN_XQ) && !joined) web_printf(w, "%s\r\n", queue_link(r, group, item, 1).c_str());
  }
  if (listed) web_printf(w, "<hr>\r\n");
  return 1;
}

// ---- The display hook ----

int lumbrin_item_hook(void *, const char *) {
  // Set by lbr_cmd_body only while the template runs; a call outside of that writes nothing.
  lbr_request *r = t_shown;
  if (!r) return 1;
  web_context *w = r->w;
  int item = atoi(web_form_get(w, "item"));
  std::string group = form(r, "group");
  // The undecoded Subject that lbr_cmd_body put into the headers; they must not be freed before
  // the template is done.
  std::string subject = pair_get(r->headers, "Subject");
  char name[LBR_TEXT], file[LBR_TEXT];
  int part = 0, total = 0;
  int counted = lib_subject_part(subject.c_str(), name, file, &part, &total);
  // Queueing needs only the subject, so it is answered before anything is fetched or joined.
  if (form(r, "xq") == "true") return lbr_queue_item(r, group.c_str(), item, subject.c_str());
  // The thread id keeps two requests served at once from writing to the same working file. A
  // single article is held in memory and uses this name only in messages.
  std::string path = "lbrtmp/lumbrin_" + std::to_string(th_thread_id()) + ".tmp";
  // A subject counted 1/1 is no series and is shown as an ordinary article.
  bool series = counted && total >= 2;
  bool join = form(r, "join") == "true";
  if (join && !series) imsg("lumbrin: not doing join because lib_parts_subj didn't like it %d/%d\n", part, total);
  // An article, or a joined post, is taken apart once while its parts are fresh: every view
  // links the same files.
  int gid = group_find(group.c_str());
  lbr_parts parts;
  std::string picture;
  bool joined = false;
  if (join && series) {
    // The joined post has a key of its own, so its parts and those of the single article never
    // stand in for each other.
    std::string key = lbr_set_key(gid, item, true);
    joined = lbr_set_find(key, parts);
    char reason[LBR_TEXT];
    if (!joined && lbr_join_parts(r, path, name, reason, 0)) {
      lbr_extract(r, key, path, parts, picture);
      remove(lbr_home_file(path).c_str());
      lbr_set_store(key, gid, parts);
      joined = true;
    } else if (!joined) {
      // After a failed join the page goes on to the block below, which offers the join link again
      // under the reason.
      web_printf(w, "%s<br>\r\n", lib_html_string(reason).c_str());
    }
  }
  // One piece of a series is not fetched by itself: the page offers the links and ends here.
  if (!joined && series) {
    if (nini_int(r->m, NINI_G_LUMBRIN_XQ)) web_printf(w, "%s\r\n", queue_link(r, group.c_str(), item, total).c_str());
    web_printf(w,
               "<a href=\"/lumbrin?cmd=body&amp;join=true&amp;sid=%s&amp;group=%s&amp;item=%d\">Join up multi part item "
               "%d parts</a><br>\r\n",
               sid_text(r).c_str(), group_form(group.c_str()).c_str(), item, total);
    return 1;
  }
  std::string key = lbr_set_key(gid, item, false);
  if (!joined && !lbr_set_find(key, parts)) {
    // The body command selected this group on the link moments ago: no second GROUP.
    char selected[LBR_TEXT];
    lbr_cut_eol(group.c_str(), selected, LBR_TEXT);
    // An article number means something only within the group selected on the link, so another or
    // an empty group has to be selected before the ARTICLE command.
    if (!r->range_group[0] || strcmp(r->range_group, selected) != 0) {
      int low = 0, high = 0, count = 0;
      if (!lbr_group_range(r, group.c_str(), &low, &high, &count, 0)) return 0;
    }
    // One article goes through memory: a working file costs more than the rest of the page.
    char *article = nullptr;
    size_t size = 0;
    FILE *f = open_memstream(&article, &size);
    if (!f) {
      imsg("lumbrin: file open failed (%s) (%s)\n", path.c_str(), strerror(errno));
      return 0;
    }
    char reason[LBR_TEXT];
    int ok = lbr_nntp_file(r, ("article " + std::to_string(item)).c_str(), f, reason, path.c_str());
    // article and size are final only once the stream is closed, and closing can itself fail on
    // the last flush. A reason already set by lbr_nntp_file is kept.
    if (fclose(f) != 0 && ok) {
      lib_snprintf(reason, LBR_TEXT, "fwrite %s failed %s", path.c_str(), strerror(errno));
      ok = 0;
    }
    // Owns the buffer from here on, so that each return below frees it. It is taken after the
    // close because the stream may move the buffer while it grows.
    std::unique_ptr<char, decltype(&free)> own(article, free);
    if (!ok) {
      emsg("show item failed (%s)\n", reason);
      char text[LBR_TEXT + 20];
      lib_snprintf(text, (int)sizeof text, "Show Error (%s)", reason);
      char encoded[LIB_ESCAPE_OUT];
      web_var_set(w, "error", text);
      web_var_set(w, "reason", lib_html_escape(encoded, text, (int)sizeof encoded));
      web_show_template(w, "error.htm", nullptr);
      return 1;
    }
    // An empty answer opens no stream and leaves parts empty. lbr_extract_from closes the stream,
    // which reads straight from article, so the buffer has to outlive that call.
    FILE *in = size ? fmemopen(article, size, "rb") : nullptr;
    if (in) lbr_extract_from(key, in, parts, picture);
    lbr_set_store(key, gid, parts);
  }
  // Thread articles are added after lbr_set_store, so they belong to this view and do not enter
  // the stored set.
  if (!joined && atoi(web_form_get(w, "th")) > 1) lbr_thread_items(r, group.c_str(), item, parts);
  lbr_show_parts(r, group.c_str(), item, parts, joined);
  // Must follow the showing: a part that was not stored may still be read from its working file.
  lbr_parts_discard(parts);
  return 1;
}

// ---- Commands ----

int lbr_cmd_body(lbr_request *r) {
  web_context *w = r->w;
  int item = atoi(web_form_get(w, "item"));
  std::string group = form(r, "group");
  const char *reason = "body fetch failed";
  int low = 0, high = 0, count = 0;
  if (!lbr_group_range(r, group.c_str(), &low, &high, &count, 1)) return 1;
  web_var_set_int(w, "item", item);
  // Neighbours are offered only within the group's range: with low 100 and high 200, item 100 gets
  // next_item 101 and no last_item. Whether the neighbour still exists is not checked.
  if (item - 1 >= low) web_var_set_int(w, "last_item", item - 1);
  if (item + 1 <= high) web_var_set_int(w, "next_item", item + 1);
  web_var_set(w, "owner", "true");
  char line[16000];
  // 224 is the NNTP status that announces overview lines.
  if (!lbr_link_send(r, "XOVER %d", item) || !lbr_link_line(r, line, LBR_TEXT) || atoi(line) != 224)
    return body_failed(r, reason);
  if (!lbr_link_line(r, line, (int)sizeof line)) return body_failed(r, "xover request failed");
  // A lone dot ends an answer without any line: the article is gone. The terminator has then been
  // read already.
  if (strcmp(line, ".") == 0) return body_failed(r, "item has expired already sorry");
  char end[LBR_TEXT];
  // Takes the dot that ends the one-line answer; left unread, it would be taken for the reply to
  // the next command.
  lbr_link_line(r, end, LBR_TEXT);
  std::vector<std::string> fields = lbr_split_tabs(line);
  // At least seven fields are needed, the number up to Bytes; Lines may be missing.
  if (fields.size() <= 6) return body_failed(r, "xover request corrupt");
  pair_free(&r->headers);
  char decoded[LBR_TEXT], escaped[LIB_ESCAPE_OUT];
  for (size_t i = 1; i < fields.size() && i - 1 < sizeof k_fields / sizeof k_fields[0]; i++) {
    const char *name = k_fields[i - 1];
    // The headers keep the value as sent, while the page variable below gets it decoded and
    // escaped.
    pair_add(&r->headers, name, fields[i].c_str(), __FILE__, __LINE__, 1, 0);
    std::string var = std::string("h_") + name;
    for (char &c : var) c = (char)tolower((unsigned char)c);
    lib_ncpy(decoded, fields[i].c_str(), 500);
    // Decoding comes before escaping, because an encoded word may hold markup characters that show
    // up only once it is decoded.
    decode_header_words(decoded, (int)sizeof decoded);
    web_var_set(w, var.c_str(), lib_html_escape_n(escaped, decoded, (int)sizeof escaped));
    if (strcmp(name, "From") == 0) web_var_set(w, "h_from_mailto", lib_html_escape_short(escaped, fields[i].c_str()));
  }
  // The page's own hook, whether or not the listener's table named it.
  web_list_callback_add(w, "do_lumbrin_item", lumbrin_item_hook);
  // Set only around lbr_show, which runs the hook on this thread; left set, it would point to a
  // request that has ended.
  t_shown = r;
  lbr_show(r, "item.htm");
  t_shown = nullptr;
  pair_free(&r->headers);
  return 1;
}

int lbr_cmd_raw(lbr_request *r) {
  web_context *w = r->w;
  int item = atoi(web_form_get(w, "item"));
  std::string group = form(r, "group");
  int low = 0, high = 0, count = 0;
  if (!lbr_group_range(r, group.c_str(), &low, &high, &count, 1)) return 1;
  web_var_set_int(w, "item", item);
  std::string path = "lbrtmp/lumbrin_raw_" + std::to_string(th_thread_id()) + ".tmp";
  // The article goes to a file first, so no page header is out yet when the fetch fails and the
  // error page can still be sent.
  FILE *f = lbr_tmp_open(path);
  if (!f) return 1;
  char reason[LBR_TEXT];
  int ok = lbr_nntp_file(r, ("article " + std::to_string(item)).c_str(), f, reason, path.c_str());
  if (fclose(f) != 0 && ok) {
    lib_snprintf(reason, LBR_TEXT, "fwrite %s failed %s", path.c_str(), strerror(errno));
    ok = 0;
  }
  if (!ok) {
    remove(lbr_home_file(path).c_str());
    web_var_set(w, "error", reason);
    return lbr_error(r, reason);
  }
  web_header_add(w, "X-Content-Type-Options", "nosniff");
  web_header_add(w, "Referrer-Policy", "same-origin");
  web_http_header(w, "text/plain");
  f = fopen(lbr_home_file(path).c_str(), "rb");
  if (f) {
    char buf[32768];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
      if (web_write(w, buf, (int)n) <= 0) break;
    fclose(f);
  }
  remove(lbr_home_file(path).c_str());
  return 1;
}

int lbr_cmd_part(lbr_request *r) {
  web_context *w = r->w;
  std::string name = form(r, "fname");
  // Only files of a stored set, directly in the folder, to a user whose link opens the set's group.
  if (name.compare(0, 7, "lbrtmp/") != 0) return 1;
  // 7 is the length of "lbrtmp/". What remains must be a bare file name, without separators,
  // colons, ".." or control bytes.
  std::string rest = name.substr(7);
  if (rest.find_first_of("/\\:") != std::string::npos || rest.find("..") != std::string::npos) return 1;
  for (char c : rest)
    if ((unsigned char)c < 32) return 1;
  std::string given;
  // Being in the folder is not enough: a working file, such as that of lbr_cmd_raw, belongs to no
  // stored set, gives -1 and is refused.
  int gid = lbr_set_owner(name, &given);
  char group[GROUP_TEXT_SIZE];
  int low = 0, high = 0, count = 0;
  if (gid < 0 || !group_name(gid, group)[0] || !lbr_group_range(r, group, &low, &high, &count, 0)) return 1;
  std::string path = lbr_home_file(name);
  // The length is the opened file's: a set made again renames a new file over this name.
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) return 1;
  struct stat st {};
  // Taken from the open handle, so the length and the bytes sent belong to the same file. Anything
  // but a regular file is refused.
  if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
    fclose(f);
    return 1;
  }
  // Sent here rather than by the file server, so that the reader's headers go with it.
  web_header_add(w, "X-Content-Type-Options", "nosniff");
  // Files that lbr_is_resizable accepts go without this header, so the browser may show them in
  // place; the others are offered as downloads.
  if (!lbr_is_resizable(name.c_str())) web_header_add(w, "Content-Disposition", disposition(name, given).c_str());
  web_header_add(w, "Content-Length", std::to_string((long long)st.st_size).c_str());
  web_http_header(w, web_content_type(path.c_str()));
  char buf[32768];
  size_t n;
  // A failed write ends the sending, as the browser is no longer taking data.
  while ((n = fread(buf, 1, sizeof buf, f)) > 0)
    if (web_write(w, buf, (int)n) <= 0) break;
  fclose(f);
  return 1;
}
