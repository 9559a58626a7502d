// A group as an RSS feed: its newest articles, replies folded into their thread, each with the
// start of its body.
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <string>

#include "common/webio.h"
#include "news/settings/nini.h"
#include "news/web/lumbrin.h"
#include "runtime/dmalloc.h"
#include "runtime/emsg.h"
#include "runtime/lib_date.h"
#include "runtime/lib_text.h"
#include "runtime/tcplib.h"

namespace {

// Upper limit in bytes for an excerpt, whatever length the settings ask for.
constexpr int k_excerpt_max = 999;
// Articles larger than this get no excerpt, since the server would send the whole body for a few
// hundred bytes of text.
constexpr int k_excerpt_row_bytes = 25000;

int rss_fail(lbr_request *r, const char *reason) {
  lbr_rows_free(r->rows, &r->row_count);
  web_var_set(r->w, "reason", reason);
  r->w->no_page_comments = 1;
  // A feed reader gets the error as a feed page too. The header is sent only if it has not gone
  // out already.
  if (!r->w->header_sent) web_http_header(r->w, "application/rss+xml");
  web_show_page(r->w, "rss_error.htm", nullptr);
  return 1;
}

}  // namespace

namespace {

// Reads the answer to "body" of a row into its description. -1 when no answer came.
int excerpt_read(lbr_request *r, lbr_row &row, int size) {
  char line[LBR_TEXT * 4];
  if (!lbr_link_line(r, line, (int)sizeof line)) return -1;
  // A refusal is a single line with no body after it, so nothing is left to read and the row
  // simply stays without a description.
  if (atoi(line) >= 300) {
    imsg("rss body failed %s\n", line);
    return 0;
  }
  std::string text;
  while (lbr_link_line(r, line, (int)sizeof line) && strcmp(line, ".") != 0) {
    // Once there is enough text the lines are still read, because the rest of this body comes
    // before the next answer on the link. With size 400, a 60-byte line added at 390 gives 451
    // bytes, which is cut to 400 and ends at 403 with the dots.
    if ((int)text.size() > size - 2) continue;
    text += line[0] == '.' ? line + 1 : line;
    text += ' ';
  }
  if ((int)text.size() > size) text.resize((size_t)size);
  text += "...";
  row.description = DSTRDUP(text.c_str());
  return 1;
}

// More than a test: it also frees the old description, even for a row that is too large.
bool wants_excerpt(lbr_row &row) {
  if (row.description) DFREE(row.description);
  row.description = nullptr;
  return row.bytes <= k_excerpt_row_bytes;
}

}  // namespace

int lbr_rss_excerpt(lbr_request *r, lbr_row *rows, int index, int size) {
  lbr_row &row = rows[index];
  if (!wants_excerpt(row)) return 1;
  if (!lbr_link_send(r, "body %d", row.number)) return 0;
  return excerpt_read(r, row, std::min(size, k_excerpt_max)) == 1;
}

int lumbrin_rss(lbr_request *r) {
  web_context *w = r->w;
  lbr_row rows[LBR_ROWS];
  r->rows = rows;
  r->row_count = 0;
  int page = nini_int(r->m, NINI_G_RSS_PAGE);
  if (page <= 0) page = 20;
  int body = nini_int(r->m, NINI_G_RSS_BODY);
  // Unset means 400 bytes. Values of 2 or less that are not 0, such as -1, turn excerpts off
  // through the test further down.
  if (body == 0) body = 400;
  const char *at = strstr(w->path ? w->path : "", "/rss/");
  if (!at) {
    r->rows = nullptr;
    return 1;
  }
  std::string group(at + 5);
  // "/rss/comp.lang.c/x" leaves "comp.lang.c/x", cut at index 11 to "comp.lang.c". Without a slash
  // find gives npos, and min keeps the full length.
  group.resize(std::min(group.find('/'), group.size()));
  char name[LBR_TEXT];
  lbr_cut_eol(group.c_str(), name, LBR_TEXT);
  w->no_page_comments = 1;
  imsg("rss: Called group (%s) page=%d body=%d user=%s\n", name, page, body, r->user);
  web_var_set(w, "group", name);
  char text[LBR_TEXT];
  lib_snprintf(text, (int)sizeof text, "Usenet Group %s", name);
  web_var_set(w, "description", text);
  char date[100];
  // 172800 seconds is two days, so the feed's pubdate lies two days back while lastbuilddate is
  // now.
  web_var_set(w, "pubdate", lib_date_http(date, time(nullptr) - 172800));
  web_var_set(w, "lastbuilddate", lib_date_http_now(date));
  web_var_set(w, "manager", nini_str(r->m, NINI_G_MANAGER));
  int low = 0, high = 0, count = 0;
  if (!lbr_group_range(r, name, &low, &high, &count, 0)) return rss_fail(r, "group_range failed");
  // Numbers grow with age of the group, so the newest are at the top: high 1000 and page 20 ask
  // for 980-1000. low takes over when the group holds fewer.
  int from = std::max(low, high - page);
  if (!lbr_link_send(r, "XOVER %d-%d", from, high)) return rss_fail(r, "");
  char status[LBR_TEXT];
  if (!lbr_link_line(r, status, LBR_TEXT)) return rss_fail(r, "xosearch response failed");
  if (status[0] != '2') {
    lib_snprintf(text, (int)sizeof text, "xover response bad %s", status);
    return rss_fail(r, text);
  }
  char line[16000];
  while (lbr_link_line(r, line, (int)sizeof line) && strcmp(line, ".") != 0)
    lbr_row_add(rows, &r->row_count, line[0] == '.' ? line + 1 : line, 0);
  if (body > 2) {
    // All the "body" commands leave in one write and the answers are read in turn: one round
    // trip for the feed instead of one per item.
    std::string ask;
    for (int i = 0; i < r->row_count; i++)
      if (wants_excerpt(rows[i])) ask += "body " + std::to_string(rows[i].number) + "\r\n";
    // Answers come in the order of the commands, so the rows are walked in the same order with the
    // same size limit. A refused row does not stop the loop; a lost link does.
    if (!ask.empty() && tcp_write(r->link, ask.data(), (int)ask.size()) > 0)
      for (int i = 0; i < r->row_count; i++)
        if (rows[i].bytes <= k_excerpt_row_bytes && excerpt_read(r, rows[i], std::min(body, k_excerpt_max)) < 0)
          break;
  }
  imsg("rss: Page of %d items read\n", r->row_count);
  web_var_set_int(w, "min", low);
  web_var_set_int(w, "max", high);
  web_http_header(w, "application/rss+xml");
  web_show_page(w, "rss.htm", nullptr);
  lbr_rows_free(rows, &r->row_count);
  r->rows = nullptr;
  return 1;
}
