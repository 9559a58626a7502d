// kembly's copies out of the server: a group exported as static HTML pages (newest first, framed
// by the user's piece files) and one article fetched into "get.msg".
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "runtime/dfopen.h"
#include "runtime/lib_escape.h"
#include "runtime/lib_text.h"
#include "runtime/tcplib.h"
#include "tools/kembly/kembly.h"

namespace {

// Both entry points open their own link, send reader commands on it and close it before they
// return. The group export gathers the xover lines in memory first, writes the index pages from
// the last entry back to the first, and only then fetches the bodies over the same link, because
// the overview reply must be read to its end before another command's reply can follow. The
// article fetch writes raw pieces to disk and treats the dots afterwards. Text from the server is
// escaped before it goes into a page.
const int k_page = 300;

struct entry {
  int number;
  std::string subject;
  std::string date;
};

std::string path_of(const char *name) { return std::string(g_kb.export_dir) + "/" + name; }

// Piece files are the user's own HTML: copied as they are.
void copy_piece(FILE *page, const char *name) {
  std::string path = path_of(name);
  FILE *f = dfopen_plain(path.c_str(), "r");
  if (!f) {
    // A missing piece costs only its own part of the page; the caller goes on with the rest.
    printf("%s: %s\n", path.c_str(), strerror(errno));
    return;
  }
  // A longer line is copied in several pieces, and since fputs adds no newline they join up
  // unchanged.
  char line[1000];
  while (fgets(line, sizeof line, f)) fputs(line, page);
  dfclose_plain(f);
}

void export_item(tcp_channel *link, const entry &e) {
  char name[40];
  snprintf(name, sizeof name, "item_%d.htm", e.number);
  std::string path = path_of(name);
  FILE *page = dfopen_plain(path.c_str(), "w");
  // Leaving before the body command is sent keeps the link in step for the next item.
  if (!page) return;
  std::string subject = lib_html_string(e.subject), date = lib_html_string(e.date);
  fprintf(page, "<html>\n<head>\n<title>%s - %s</title>\n", subject.c_str(), date.c_str());
  fprintf(page, "<META NAME=\"keywords\" CONTENT=\"%s\">\n", subject.c_str());
  fprintf(page, "<META NAME=\"description\" CONTENT=\"%s\">\n", subject.c_str());
  copy_piece(page, "item.head");
  fprintf(page, "%s - %s\n", subject.c_str(), date.c_str());
  copy_piece(page, "item.head2");
  fputs("<pre>\n", page);
  my_printf(link, "body %d\r\n", e.number);
  char line[KEMBLY_LINE + 1];
  // A refusal such as 423 has no text after it, so the loop below must not run: it would wait for
  // lines that do not come.
  if (kembly_read_line(link, line, (int)sizeof line) && kembly_code(line) <= 300) {
    while (kembly_read_line(link, line, (int)sizeof line) && strcmp(line, ".") != 0) {
      line[strcspn(line, "\r")] = 0;
      // A body line that begins with a dot came doubled.
      fprintf(page, "%s\n", lib_html_string(line[0] == '.' ? line + 1 : line).c_str());
    }
    fputs("</pre>\n", page);
    copy_piece(page, "item.tail");
  }
  dfclose_plain(page);
}

}  // namespace

char *kembly_html(const char *text, char *out, int size) { return lib_html_escape(out, text, size); }

int kembly_export_group(void) {
  tcp_channel *link = nullptr;
  if (!kembly_connect(&link)) return 0;
  char line[KEMBLY_LINE + 1];
  my_printf(link, "group %s\r\n", g_kb.group);
  if (!kembly_read_line(link, line, (int)sizeof line)) {
    kembly_close(&link);
    return 0;
  }
  my_printf(link, "xover 1-\r\n");
  if (!kembly_read_line(link, line, (int)sizeof line) || kembly_code(line) != 224) {
    kembly_close(&link);
    return 0;
  }
  std::vector<entry> entries;
  for (;;) {
    if (!kembly_read_line(link, line, (int)sizeof line)) {
      kembly_close(&link);
      return 0;
    }
    if (!strcmp(line, ".")) break;
    if (entries.empty() && kembly_code(line) == 224) continue;
    line[strcspn(line, "\r")] = 0;
    std::vector<std::string> field;
    size_t at = 0;
    std::string text(line);
    // Empty fields are kept, so positions stay fixed. The cap of 30 lies above the 9 wanted, so a
    // line with too many tabs still fails the count below.
    while (field.size() < 30) {
      size_t tab = text.find('\t', at);
      field.push_back(text.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
      if (tab == std::string::npos) break;
      at = tab + 1;
    }
    // A line of another shape is reported and left out; the rest of the group still goes out.
    if (field.size() != 9) {
      printf("Got bad response (%s)\n", line);
      continue;
    }
    if (g_kb.from[0] && field[2].find(g_kb.from) == std::string::npos) continue;
    // Once the list is full, later lines are still read and dropped, so that the reply is drained
    // up to its closing dot.
    if (entries.size() < KEMBLY_KEEP) entries.push_back({atoi(field[0].c_str()), field[1], field[3]});
  }

  int page_number = 0;
  std::string index = path_of("index.htm");
  FILE *page = dfopen_plain(index.c_str(), "w");
  if (!page) {
    printf("%s: %s\n", index.c_str(), strerror(errno));
    kembly_close(&link);
    return 0;
  }
  copy_piece(page, "index.top");
  int on_page = 0;
  // The test comes before the decrement: index 0 is still visited, and an empty list gives no
  // round instead of a wrapped index.
  for (size_t i = entries.size(); i-- > 0;) {
    // The page is changed only when another entry is waiting, so 300 entries fill index.htm alone
    // and the 301st opens index_1.htm.
    if (on_page == k_page) {
      page_number++;
      fprintf(page, "<br><a href=\"index_%d.htm\">Next Page</a><br>\n", page_number);
      copy_piece(page, "index.tail");
      dfclose_plain(page);
      char name[40];
      snprintf(name, sizeof name, "index_%d.htm", page_number);
      std::string path = path_of(name);
      page = dfopen_plain(path.c_str(), "w");
      if (!page) {
        printf("%s: %s\n", path.c_str(), strerror(errno));
        kembly_close(&link);
        return 0;
      }
      copy_piece(page, "index.top");
      on_page = 0;
    }
    const entry &e = entries[i];
    fprintf(page, "%d <a href=\"item_%d.htm\">%s %s</a><br>\n", e.number, e.number, lib_html_string(e.subject).c_str(),
            lib_html_string(e.date).c_str());
    on_page++;
  }
  copy_piece(page, "index.tail");
  dfclose_plain(page);
  for (const entry &e : entries) export_item(link, e);
  kembly_close(&link);
  return 1;
}

int kembly_get_article(const char *text) {
  tcp_channel *link = nullptr;
  // Stays empty when the connect fails, so the failure message below has a string to print.
  char line[KEMBLY_LINE + 1] = "";
  bool ok = kembly_connect(&link);
  if (ok) {
    my_printf(link, "group %s\r\n", g_kb.group);
    ok = kembly_read_line(link, line, (int)sizeof line);
  }
  if (ok) {
    my_printf(link, "article %s\r\n", text);
    ok = kembly_read_line(link, line, (int)sizeof line) && kembly_code(line) <= 300;
  }
  if (!ok) {
    printf("Failed %s\n", line);
    kembly_close(&link);
    return 0;
  }
  FILE *f = dfopen_plain("get.msg", "wb");
  if (!f) {
    printf("get.msg: %s\n", strerror(errno));
    kembly_close(&link);
    return 0;
  }
  int nulls = 0, first = 1, whole = 0;
  for (;;) {
    int len = 0, end = 0, nul = 0;
    char *piece = tcp_read_dot_chunk(link, &len, &end, &nul, KEMBLY_DOT_WAIT_S, first);
    // A link that ends early leaves whole at 0: the bytes so far stay in get.msg, but the result
    // is 0.
    if (!piece) break;
    if (nul) nulls = 1;
    if (len > 0) {
      first = 0;
      fwrite(piece, 1, (size_t)len, f);
    }
    if (end) {
      whole = 1;
      break;
    }
  }
  // The close counts as part of the writing, since buffered bytes may fail to reach the disk only
  // then.
  int written = dfclose_plain(f) == 0;
  kembly_close(&link);
  // Works on the file by name, so it has to come after the close.
  int stripped = lib_file_strip_dot_lines("get.msg");
  printf("isnulls %d\n", nulls);
  return whole && written && stripped;
}
