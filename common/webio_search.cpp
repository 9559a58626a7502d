// The admin page search.
#include "common/webio_search.h"

#include <string.h>

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "common/webio_int.h"
#include "runtime/emsg.h"
#include "runtime/lib_text.h"

namespace {

using sv = std::string_view;

// Both pointers stay null until web_search_set_table stores them. run_page needs both and treats a
// null one as an unknown page, so a search before that call finds nothing.
std::atomic<web_search_find_fn> g_find{nullptr};
std::atomic<web_search_run_fn> g_run{nullptr};

// Holds copies, since the link, anchor and page in search_state are overwritten as the search
// moves on.
struct search_result {
  std::string link, anchor, text, excerpt, page;
};

// The search text and results last for the whole search; link, page, anchor and buffer are reset
// for each page, and anchor also moves on within a page.
struct search_state {
  std::string text;
  std::string link;     // a template text: "cgi" expands to the admin script path
  std::string anchor;
  std::string page;
  std::vector<search_result> results;
  std::string buffer;
};

// The output callback while pages are rendered: data is the search_state. It returns len
// unchanged, so the writer sees everything as taken.
int collect(void *data, const char *bytes, int len) {
  std::string &buffer = ((search_state *)data)->buffer;
  if (len > 0) {
    if (buffer.capacity() < buffer.size() + (size_t)len)
      buffer.reserve(buffer.size() + (size_t)len + SEARCH_BUFFER_STEP);
    buffer.append(bytes, (size_t)len);
  }
  return len;
}

// Page text is shown again as a template line: a '|' in it must not read as markup.
std::string no_markup(sv text) {
  std::string out;
  for (char c : text) {
    if (c == '|') {
      out += "&#124;";
    } else {
      out += c;
    }
  }
  return out;
}

std::string encoded(sv text) {
  std::string in(text);
  std::string out(in.size() * 6 + 8, 0);
  web_html_encode(out.data(), in.c_str(), (int)out.size(), 0);
  out.resize(strlen(out.c_str()));
  // Bars are replaced last, so the encoder never sees the '&' of "&#124;".
  return no_markup(out);
}

// Builds the excerpt with each match as a link to the page and its current anchor. s.text must not
// be empty: an empty match would never move the loop on.
std::string excerpt(const search_state &s, sv span) {
  std::string target = s.link;
  if (!s.anchor.empty()) {
    target += '#';
    target += encoded(s.anchor);
  }
  std::string out;
  size_t at = web_find_nocase(span, s.text);
  size_t end = 0;
  bool first = true, stopped = false;
  while (at != sv::npos) {
    if (first) {
      // A match at 100 gives "..." and characters 60 to 99; one at 40 or less keeps all the text
      // before it.
      if (at > SEARCH_EDGE) {
        out += "...";
        out += no_markup(span.substr(at - SEARCH_EDGE, SEARCH_EDGE));
      } else {
        out += no_markup(span.substr(0, at));
      }
    } else {
      // Tested only from the second match on, so the first is shown however much text stands
      // before it. The size counts the link markup too.
      if (out.size() > SEARCH_MATCHES_UNTIL) {
        stopped = true;
        break;
      }
      sv gap = span.substr(end, at - end);
      // A gap of 80 is kept whole; one of 81 becomes its first 40, the dots and its last 40.
      if (gap.size() <= SEARCH_GAP_WHOLE) {
        out += no_markup(gap);
      } else {
        out += no_markup(gap.substr(0, SEARCH_EDGE));
        out += "......";
        out += no_markup(gap.substr(gap.size() - SEARCH_EDGE));
      }
    }
    first = false;
    end = at + s.text.size();
    out += "<a href=\"";
    out += target;
    out += "\">";
    out += no_markup(span.substr(at, s.text.size()));
    out += "</a>";
    sv rest = span.substr(end);
    size_t next = web_find_nocase(rest, s.text);
    at = next == sv::npos ? sv::npos : end + next;
  }
  if (stopped) {
    // The note is 58 characters long, so after at most 939 it ends at 997 and the cut below leaves
    // it whole.
    if (out.size() < SEARCH_NOTE_BELOW) out += "<br><b>Too many results. Please refine your search</b><br>";
  } else {
    sv rest = span.substr(end);
    out += no_markup(rest.substr(0, SEARCH_EDGE));
    if (rest.size() > SEARCH_EDGE) out += "...";
  }
  if (out.size() > SEARCH_EXCERPT_MAX) out.resize(SEARCH_EXCERPT_MAX);
  return out;
}

void examine(search_state &s, sv span) {
  if (span.size() <= 1) return;
  if (web_find_nocase(span, s.text) == sv::npos) return;
  for (const search_result &r : s.results) {
    // One result for each link and anchor: later matches under the same anchor add nothing, while
    // a new anchor on the page can add another.
    if (r.link == s.link && r.anchor == s.anchor) return;
  }
  s.results.push_back({s.link, s.anchor, s.text, excerpt(s, span.substr(0, SEARCH_SPAN_MAX)), s.page});
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// An "<a ... name=value>" tag makes its value (over 2 characters) the current anchor, and the
// value is searched as a span too.
void examine_tag(search_state &s, sv tag) {
  if (tag.size() < 3 || strncasecmp(tag.data(), "<a ", 3) != 0) return;
  size_t at = web_find_nocase(tag, " name");
  if (at == sv::npos) return;
  // Steps over " name": in <a name="top"> the blank is at 2, so this lands on the '=' at 7, and
  // the value runs from 9 up to 12.
  at += 5;
  while (at < tag.size() && blank(tag[at])) at++;
  if (at >= tag.size() || tag[at] != '=') return;
  at++;
  while (at < tag.size() && blank(tag[at])) at++;
  if (at >= tag.size()) return;
  size_t from = at, to;
  if (tag[at] == '"' || tag[at] == '\'') {
    from = at + 1;
    to = tag.find(tag[at], from);
    // Without a closing quote the value runs up to the '>' that ends the tag.
    if (to == sv::npos) to = tag.size() - 1;
  } else {
    to = from;
    while (to < tag.size() && !blank(tag[to]) && tag[to] != '>') to++;
  }
  sv name = tag.substr(from, to - from);
  if (name.size() <= 2) return;
  // Set before the value is examined, so a match in the name links to that very anchor.
  s.anchor = std::string(name.substr(0, SEARCH_TEXT - 1));
  examine(s, name);
}

// Searches from the end of the head on; a page without that tag, such as one that was not run,
// gives no results. depth counts nested '<', so a tag inside another belongs to the outer one.
void scan(search_state &s) {
  sv page(s.buffer);
  size_t start = page.find("</head>");
  if (start == sv::npos) start = page.find("</HEAD>");
  if (start == sv::npos) return;
  int depth = 0;
  size_t text_from = start, tag_from = start;
  for (size_t i = start; i < page.size(); i++) {
    if (page[i] == '<') {
      if (depth == 0) {
        examine(s, page.substr(text_from, i - text_from));
        tag_from = i;
      }
      depth++;
    } else if (page[i] == '>' && depth > 0) {
      if (--depth == 0) {
        examine_tag(s, page.substr(tag_from, i + 1 - tag_from));
        text_from = i + 1;
      }
    }
  }
}

void run_page(web_context *w, void *session, const std::string &name) {
  web_search_find_fn find = g_find.load();
  web_search_run_fn run = g_run.load();
  int changes = 0;
  void *handler = find && run ? find(name.c_str(), &changes) : nullptr;
  // The search shows pages; it never runs what changes something, nor itself.
  if (!handler || changes || name == "search") {
    emsg("Search: page %.200s unknown\n", name.c_str());
    return;
  }
  // The page's head goes into the buffer, not to the client. Restoring the flag lets
  // web_search_pages still send the real one.
  int header_sent = w->header_sent;
  dmsg("zmgr_cmd_search (%.200s) start\n", name.c_str());
  run(session, handler);
  dmsg("zmgr_cmd_search (%.200s) done\n", name.c_str());
  // Must come before scan reads the buffer, so that output still held back reaches collect.
  web_flush(w);
  w->header_sent = header_sent;
}

}  // namespace

int web_search_set_table(web_search_find_fn find, web_search_run_fn run) {
  g_find.store(find);
  g_run.store(run);
  return 1;
}

int web_search_pages(web_context *w, void *session) {
  if (!w) return 0;
  search_state s;
  s.text = std::string(sv(web_form_get(w, "search_text")).substr(0, SEARCH_TEXT - 1));
  std::string pages = web_form_get(w, "search_pages");
  if (s.text.empty() || pages.empty()) return 0;
  web_output_fn kept_fn = w->out_fn;
  void *kept_data = w->out_data;
  // collect points at the local s, so the kept output must be put back before this function
  // returns.
  web_output_redirect(w, collect, &s);
  size_t at = 0;
  // The last name sets at to size + 1, which ends the loop: "a,b" gives 0, 2, then 4.
  while (at <= pages.size()) {
    size_t comma = pages.find(',', at);
    std::string name = pages.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    at = comma == std::string::npos ? pages.size() + 1 : comma + 1;
    name.erase(0, name.find_first_not_of(" \t\r\n"));
    if (name.size() > SEARCH_TEXT - 1) name.resize(SEARCH_TEXT - 1);
    s.buffer.clear();
    s.anchor.clear();
    s.page = name;
    // Three bytes for each character, as in "%20", and the terminator.
    char cmd[SEARCH_TEXT * 3 + 1];
    web_url_encode_new(name.c_str(), cmd, (int)sizeof cmd);
    // The bars here are meant as markup: they expand when the excerpt is shown.
    s.link = std::string("||cgi||?cmd=") + cmd;
    run_page(w, session, name);
    scan(s);
    s.buffer = std::string();
  }
  web_output_redirect(w, kept_fn, kept_data);
  if (!w->header_sent) web_http_header_html(w);
  web_show_line(w, "||include||search_top.htm||", nullptr);
  const std::string *last_link = nullptr;
  for (const search_result &r : s.results) {
    // Results lie in page order, so a changed link starts a new page heading. The pointer stays
    // valid because results no longer grows.
    if (!last_link || *last_link != r.link) {
      std::string line = last_link ? "<br><b>" : "<b>";
      line += encoded(r.page);
      line += "</b><br>";
      web_show_line(w, line.c_str(), nullptr);
    }
    last_link = &r.link;
    std::string line = r.excerpt + "<br>";
    web_show_line(w, line.c_str(), nullptr);
  }
  if (s.results.empty()) web_show_line(w, "<b>No results found.</b><br>", nullptr);
  web_show_line(w, "||include||search_end.htm||", nullptr);
  // Clears what the templates may have left behind, the same three fields web_show_page resets
  // before a page.
  w->if_level = 0;
  w->skipping = 0;
  w->include_depth = 0;
  return 1;
}
