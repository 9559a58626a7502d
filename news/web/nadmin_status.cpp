// The status report and the pages that show what the server does: the intake, feed and pull
// tables, the log viewer, the group browser with its overview rows and articles, the control
// console and the stop, restart and crash commands.
#include "news/intake/part.h"
#include "news/web/nadmin_status.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/misc.h"
#include "common/webio.h"
#include "news/intake/item.h"
#include "news/intake/post_policy.h"
#include "news/link/mlink.h"
#include "news/news.h"
#include "news/settings/nini.h"
#include "news/shutdown.h"
#include "news/store/db.h"
#include "news/store/group.h"
#include "news/store/hist.h"
#include "news/store/index.h"
#include "news/store/long.h"
#include "news/store/pcache.h"
#include "news/store/xover.h"
#include "news/web/nadmin.h"
#include "news/web/nadmin_gate.h"
#include "runtime/decode.h"
#include "runtime/dfopen.h"
#include "runtime/dmalloc.h"
#include "runtime/emsg.h"
#include "runtime/emsg_channel.h"
#include "runtime/ex_auth.h"
#include "runtime/lib_file.h"
#include "runtime/lib_text.h"
#include "runtime/lib_text_path.h"
#include "runtime/lstat.h"
#include "runtime/mutex.h"
#include "runtime/tcplib.h"
#include "runtime/vini.h"

namespace {

// Holds the hooks other modules hand over through nadmin_plug_set. As a zeroed static it starts
// with null pointers, and a null pointer means that module is absent: code here tests a pointer
// before calling it and leaves out that part of the report. A new hook needs the same test.
nadmin_plug g_plug;
// The zero points of the timing table, set by nadmin_start_time. Until that runs both are 0, so
// the table's total time would count from the epoch.
long long g_start_seconds;
long long g_start_cpu_ms;

// These stamp the moment this source file was compiled, so a build that recompiles only other
// files keeps showing the older date.
const char k_build_date[] = __DATE__;
const char k_build_time[] = __TIME__;

// The report is built in memory and leaves in one write: the session walk holds the LINK lock,
// which no client's slow socket may keep.
struct report {
  std::string text;
  // Appends one formatted piece, at most NADMIN_STATUS_LINE - 1 bytes; the rest of a longer one is
  // dropped. The min covers a formatter that returns the full length it wanted, not the length
  // stored. In the format attribute the hidden this is argument 1, so the format counts as 2.
  void printf(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
    char buf[NADMIN_STATUS_LINE];
    va_list ap;
    va_start(ap, fmt);
    int n = lib_vformat(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n > 0) text.append(buf, (size_t)std::min(n, (int)sizeof buf - 1));
  }
  // The text goes in as an argument, not as the format, so a percent sign in it prints as it
  // stands. The cut made by printf applies here too, line end included.
  void line(const char *t) { printf("%s\r\n", t); }
};

// An overview line's fields, at most 20.
std::vector<std::string> tab_fields(const std::string &line) {
  std::vector<std::string> fields;
  size_t at = 0;
  while (fields.size() < 20) {
    size_t tab = line.find('\t', at);
    fields.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
    if (tab == std::string::npos) break;
    at = tab + 1;
  }
  return fields;
}

// A header value with its encoded words decoded (a charset's byte may take three as UTF-8).
std::string decoded(const std::string &value) {
  std::vector<char> buf(value.size() * 3 + 16);
  memcpy(buf.data(), value.c_str(), value.size() + 1);
  return decode_header_words(buf.data(), (int)buf.size());
}

// An encoded byte takes three characters (%XX), hence three times the length; the 8 spare bytes
// leave room for the terminator.
std::string url(const char *text) {
  std::vector<char> out(strlen(text) * 3 + 8);
  web_url_encode(text, out.data(), (int)out.size());
  return out.data();
}

// To the file, the web page, or the client of a control connection.
int emit(mlink *m, FILE *f, const std::string &text) {
  if (text.empty()) return 1;
  if (!f && m) f = m->out_file;
  if (f) return fwrite(text.data(), 1, text.size(), f) == text.size();
  if (!m) return 0;
  if (m->type == LINK_WEB && mlink_web(m)) return web_write(mlink_web(m), text.data(), (int)text.size()) > 0;
  if (!m->link) return 0;
  return tcp_write(m->link, text.data(), (int)text.size()) > 0;
}

// A hook's session when its request may read the administration's state; else NULL, and the
// refusal stands in the page instead. The control protocol's status command comes on a connection
// of its own that its key has let in.
mlink *session_of(void *s) {
  mlink *m = (mlink *)s;
  if (m && m->type != LINK_WEB) return m;
  return m && nadmin_may_read(m) ? m : nullptr;
}

const char *form(mlink *m, const char *name) { return web_form_get(mlink_web(m), name); }

// The cut is by bytes, so it bounds the size of what goes on to lookups and pages but may fall
// inside a multi-byte character.
std::string form_cut(mlink *m, const char *name, size_t max) {
  std::string v = form(m, name);
  if (v.size() > max) v.resize(max);
  return v;
}

// Rows are asked for by index from 0 until pull_status returns 0. The id it also fills is not
// needed here; nadmin_pull_hook uses it for its log links.
void pull_blocks(report *r) {
  char text[NADMIN_STATUS_LINE];
  if (g_plug.pull_stats) r->line(g_plug.pull_stats(text));
  if (!g_plug.pull_status) return;
  int id = 0;
  for (int i = 0; g_plug.pull_status(i, text, &id); i++) r->line(text);
}

void intake_rows(report *r) {
  char text[ITEM_TEXT_SIZE];
  for (int n = 0; item_stats_line(n, text); n++) r->line(text);
}

// Row 0 has only its slot 0. Each later row prints slot 0 and then slots 1 to 3, stopping at the
// first slot that returns 0: a row with slots 1 and 2 in use gives three lines. The first row
// whose slot 0 returns 0 ends the table.
void feed_rows(report *r) {
  if (!g_plug.feed_status_table) return;
  char text[NADMIN_STATUS_LINE];
  for (int row = 0; g_plug.feed_status_table(row, 0, text); row++) {
    r->line(text);
    if (row == 0) continue;
    for (int slot = 1; slot < 4 && g_plug.feed_status_table(row, slot, text); slot++) r->line(text);
  }
}

// An empty setting measures the current directory and shows as "()". The division by 1000 is done
// in 64 bits before the cast to int, so 2500000 kb prints as 2500mb.
void disk_free(report *r, const char *name, int row) {
  char path[NINI_TEXT_SIZE];
  nini_str_copy(nullptr, row, path, (int)sizeof path);
  long long kb = path[0] ? lib_disk_free_kb(path) : lib_disk_free_kb(".");
  r->printf("   %s %dmb free (%s)\r\n", name, (int)(kb / 1000), web_html_string(path).c_str());
}

// Adds one row for each session in the list. The lock lasts to the end of the function, so
// everything inside must stay in memory: nothing is sent until zmgr_status calls emit, after this
// has returned.
void session_table(report *r, time_t now) {
  r->line("<hr>");
  r->line("       IP Number  User      CPU Open  Idle  Speed     Limit  State");
  mutex_guard lock(MUTEX_LINK);
  int ticks = std::max(1, lstat_ticks_per_sec());
  for (mlink *m = mlink_first(); m; m = m->next) {
    int age_ms = mlink_age(m);
    int age = age_ms / 1000;
    // The time was taken before the lock, so a session that got a command in between would come
    // out negative; it is shown as idle for 0 seconds.
    int idle = (int)now - m->last_command;
    if (idle < 0) idle = 0;
    double bytes = m->link ? (double)m->link->bytes_out : 0;
    char status[MLINK_SHORT];
    mlink_status_copy(m, status, (int)sizeof status);
    char open[16], idle_text[16];
    // Minutes and seconds, with the minutes wrapping at 100 to keep the column five characters
    // wide: 7260 seconds is 121 minutes and shows as "21:00".
    lib_snprintf(open, (int)sizeof open, "%02d:%02d", age / 60 % 100, age % 60);
    lib_snprintf(idle_text, (int)sizeof idle_text, "%02d:%02d", idle / 60 % 100, idle % 60);
    // Speed is the average over the session's life in thousands of bytes a second: 5000000 bytes
    // in 50 seconds shows 100k. A session younger than one second counts as one second old, which
    // avoids a division by zero. Address, user, status and note are encoded because the table
    // becomes part of a web page.
    r->printf("%16.100s %8s  %4.0f %s %s %6dk %6dk %14.200s %.200s\r\n", web_html_string(m->who.peer_addr).c_str(),
              web_html_string(m->who.user_name).c_str(), (double)mlink_active_ms(m) / ticks, open, idle_text,
              (int)(bytes / std::max(1, age) / 1000), m->acc.speed / 1000, web_html_string(status).c_str(),
              web_html_string(m->note).c_str());
  }
}

// The names of the timing slots the server starts; a slot not named here shows its number.
const struct {
  int slot;
  const char *name;
} k_slot_names[] = {
    {0, "db_write"},         {1, "db_open"},          {2, "idx_add"},          {4, "item_finish"},
    {5, "takethis"},         {6, "article"},          {9, "xover"},            {10, "xover_make"},
    {14, "proxy_article"},   {15, "proxy_find"},      {16, "proxy_cmd"},       {17, "proxy_thread"},
    {18, "proxy_forward"},   {19, "proxy_relay"},     {21, "throttle"},        {22, "pull_update"},
    {23, "pull_group"},      {24, "pull_batch"},      {25, "pull_one"},        {41, "feed_select"},
    {42, "feed_add"},        {43, "feed_add_trim"},   {44, "feed_trim"},       {45, "feed_group_sets"},
    {47, "feed_load"},       {48, "feed_group_new"},  {49, "feed_free_all"},   {50, "feed_free"},
    {51, "feed_new"},        {53, "feed_release"},    {54, "feed_entry_free"}, {55, "xover_miss"},
    {56, "hist_send"},       {57, "hist_slot"},       {58, "hist_connect"},    {59, "hist_timeout"},
    {60, "hist_ready"},      {61, "hist_read"},
};

// Returns either a constant from the table or the caller's buffer, so the buffer must live as long
// as the result is used. Slot 3 has no entry and gives "slot 3".
const char *slot_name(int slot, char *out, int size) {
  for (const auto &n : k_slot_names)
    if (n.slot == slot) return n.name;
  lib_snprintf(out, size, "slot %d", slot);
  return out;
}

void timing_table(report *r) {
  r->line("<hr>");
  r->line("            Function    CPU  ELAPSED         N AVGCPU AVGELAP");
  // At least 1, because each row's percentage divides by it and no CPU time may have been counted
  // yet.
  long long cpu_used = std::max(1LL, (long long)lstat_process_cpu_ms() - g_start_cpu_ms);
  // The rows below are read by sorted position, so the sort must come before the loop.
  lstat_sort();
  for (int pos = 0; pos < lstat_count(); pos++) {
    lstat_slot *s = lstat_get_sorted(pos);
    if (!s || s->count < 1) continue;
    char number[32];
    const char *name = slot_name(s->index, number, (int)sizeof number);
    double cpu = (double)s->cpu_total / 1000, wall = (double)s->wall_total / 1000;
    // The totals are in milliseconds. With cpu_total 5000, count 10 and cpu_used 20000 the row
    // shows 5.0 seconds of CPU, 25% and an average of 0.5.
    r->printf("%20s %6.1f   %6.1f %3.0f%%   %6d  %4.1f %4.1f\n", name, cpu, wall,
              (double)s->cpu_total * 100 / (double)cpu_used, (int)s->count, cpu / (double)s->count,
              wall / (double)s->count);
  }
  long long cpu_ms = (long long)lstat_process_cpu_ms() - g_start_cpu_ms;
  long long secs = std::max(1LL, (long long)time(nullptr) - g_start_seconds);
  // Busy is CPU time over elapsed time: 30000 ms of CPU in 120 seconds gives 30000 * 100 / 120000,
  // or 25%. Time on several cores adds up, so it can pass 100.
  r->printf("             Total cpu %d, Total time %d,  Busy %3.0f%%\r\n", (int)(cpu_ms / 1000), (int)secs,
            (double)cpu_ms * 100 / ((double)secs * 1000));
}

void mutex_table(report *r, long long uptime) {
  r->line("<hr>");
  r->line("Mutex Stats");
  r->line("               Mutex  Elapsed     CPU   Elapsed%");
  // Kinds without figures and kinds that were never held for any time are passed over; the loop
  // goes on, since later kinds may still have some.
  for (int k = 0; k < 99; k++) {
    char name[128] = "";
    long long hold = 0, cpu = 0;
    if (!mutex_kind_stats(k, name, &hold, &cpu) || hold <= 0) continue;
    char holder[NADMIN_STATUS_LINE] = "";
    mutex_holder_text(k, holder);
    // Hold time is in milliseconds and uptime in seconds, so dividing by 10 and by the uptime
    // gives percent directly: 5000 ms in 100 seconds is 5.00%. The holder text starts empty, so
    // the line simply ends there if nothing is filled in.
    r->printf("%20s    %4.3f   %4.3f   %2.2f%% %s\r\n", name, (double)hold / 1000, (double)cpu / 1000,
              (double)hold / 10 / (double)std::max(1LL, uptime), holder);
  }
}

}  // namespace

// Copies the struct, so the caller's own may go away afterwards. NULL clears the hooks, which
// removes their parts from the pages.
int nadmin_plug_set(const nadmin_plug *plug) {
  g_plug = plug ? *plug : nadmin_plug{};
  return 1;
}

// Sets the base that timing_table subtracts from the clock and the process CPU time. The uptime
// line of the report does not use it; that comes from news_start_time.
int nadmin_start_time(void) {
  g_start_seconds = (long long)time(nullptr);
  g_start_cpu_ms = lstat_process_cpu_ms();
  return 1;
}

// Builds the whole report in memory and sends it with a single emit at the end. The text buffer is
// shared by the calls below, so each result must be appended before the next call overwrites it.
// The return value is 1 even when the write fails.
int zmgr_status(mlink *m, FILE *f) {
  report r;
  char text[NADMIN_STATUS_LINE], host[NADMIN_STATUS_LINE] = "";
  time_t now = time(nullptr);
  // Negative when the system clock was set back after the start; it is then taken as 0.
  long long uptime = (long long)now - news_start_time();
  if (uptime < 0) uptime = 0;
  r.printf("ZarvoNews Version %s, Built %s %s, Platform %s\r\n", NADMIN_VERSION, k_build_date, k_build_time, "Linux");
  struct tm tm;
  localtime_r(&now, &tm);
  char when[64];
  strftime(when, sizeof when, "%a %b %d %H:%M:%S %Y", &tm);
  r.printf("Server time: %s - Host %s - %s\r\n", when, web_html_string(nini_param(nullptr, NINI_VDOMAIN, "name")).c_str(),
           tcp_hostname(host));
  double in = 0, out = 0;
  misc_bytes_get(&in, &out);
  // An uptime of 93784 seconds prints as "1 days 02:03:04". The rate is the average of bytes sent
  // since the start, with at least one second as the divisor.
  r.printf("Uptime: %d days %.02d:%.02d:%.02d, Total Bytes in=%.0fk, out=%.0fk %.0fk/s\r\n\r\n", (int)(uptime / 86400),
           (int)(uptime / 3600 % 24), (int)(uptime / 60 % 60), (int)(uptime % 60), in / 1000, out / 1000,
           out / 1000 / (double)std::max(1LL, uptime));
  if (g_plug.pull_status_text) {
    const char *p = g_plug.pull_status_text();
    if (p && p[0]) r.printf(" %s\r\n", p);
  }
  // Set when the previous run did not end properly. The second line then tells whether the
  // database had at least been closed, which news_db_was_open reports as 0.
  if (news_unclean_start()) {
    r.line("\tLAST SHUTDOWN WAS UNCLEAN :-) -- Examine logs crash*.log to establish cause");
    if (!news_db_was_open()) r.line("\tDB was properly closed though, what a relief ! :-)");
    else r.line("\tEeek, DB was not closed on last shutdown");
  }
  // news_paused both answers whether the server is paused and writes the text shown after the word
  // into the buffer.
  if (news_paused(text)) r.printf("\tPAUSED %s\r\n", web_html_string(text).c_str());
  session_table(&r, now);
  timing_table(&r);
  mutex_table(&r, uptime);
  r.line("<hr>");
  r.line("Path diskspace");
  disk_free(&r, "g_backstore_path", NINI_G_BACKSTORE_PATH);
  disk_free(&r, "g_home", NINI_G_HOME);
  disk_free(&r, "g_history_path", NINI_G_HISTORY_PATH);
  disk_free(&r, "g_index_path", NINI_G_INDEX_PATH);
  disk_free(&r, "g_work_path", NINI_G_WORK_PATH);
  disk_free(&r, "g_xover_path", NINI_G_XOVER_PATH);
  r.line("<hr>");
  r.line("Disk Pile Usage:");
  // As with the disk figures below, the row number counts up until the report function returns 0.
  for (int row = 0; db_pile_report(row, text); row++) r.line(text);
  r.line("<hr>");
  r.line("Disk usage figures");
  for (int row = 0; db_disk_report(row, text); row++) r.line(text);
  r.line("<hr>");
  if (g_plug.expire_text) r.line(g_plug.expire_text(text));
  r.printf("SSL/TLS Encryption is supported, Allow=%s\r\n", web_html_string(nini_str(nullptr, NINI_G_SSL_ALLOW)).c_str());
  r.line("<hr>");
  r.line("Pull Links");
  pull_blocks(&r);
  r.line("<hr>");
  r.line("\r\nIncoming News");
  intake_rows(&r);
  r.line("<hr>");
  r.line("Outgoing News Feeds");
  feed_rows(&r);
  r.line("<hr>");
  r.line(group_stats_text(text));
  r.line(dmalloc_summary(text));
  r.line(pcache_status(text));
  r.line(xover_stats(text));
  r.line(idx_stats_text(text));
  r.line(part_status(text));
  r.line(long_stats_text(text));
  r.line(item_repaired_text(text));
  r.printf("Yenc faults rejected badcrc=%d badsize=%d good=%d\r\n", yenc_bad_count(), yenc_size_count(), yenc_ok_count());
  r.line(whist_status(text));
  r.printf("body_filter.dat %d posts, %d feed\r\n", post_filtered_count(), item_filtered_count());
  if (g_plug.proxy_stats) r.line(g_plug.proxy_stats(text));
  if (g_plug.pull_body_stats) r.line(g_plug.pull_body_stats(text));
  r.line(hist_status(text));
  if (g_plug.mid_stats) r.line(g_plug.mid_stats(text));
  emit(m, f, r.text);
  return 1;
}

// Without a session the file is the only destination, and no access check is made: the caller
// decides who gets to see the file.
int zmgr_status_file(FILE *f) { return zmgr_status(nullptr, f); }

// Passes no file, so emit chooses the destination from the session. A refused request also returns
// 1, since session_of has already dealt with the answer.
int nadmin_status_hook(void *s, const char *) {
  mlink *m = session_of(s);
  return m ? zmgr_status(m, nullptr) : 1;
}

int nadmin_feedsin_hook(void *s, const char *) {
  mlink *m = session_of(s);
  if (!m) return 1;
  report r;
  r.line("Pull Links");
  pull_blocks(&r);
  r.line("\r\nIncoming News");
  intake_rows(&r);
  emit(m, nullptr, r.text);
  return 1;
}

int nadmin_feedsout_hook(void *s, const char *) {
  mlink *m = session_of(s);
  if (!m) return 1;
  report r;
  feed_rows(&r);
  emit(m, nullptr, r.text);
  return 1;
}

// The id that pull_status gives with each row becomes the pullid of the link. The page it opens
// passes that number to nadmin_pull_log_hook, which turns it into a log file name.
int nadmin_pull_hook(void *s, const char *) {
  mlink *m = session_of(s);
  if (!m) return 1;
  report r;
  if (g_plug.pull_status) {
    char text[NADMIN_STATUS_LINE];
    int id = 0;
    for (int i = 0; g_plug.pull_status(i, text, &id); i++)
      r.printf("<a href=\"/cgi/admin.cgi?cmd=pull_log&pullid=%d\">See log</a> %s\r\n", id, web_html_string(text).c_str());
  }
  emit(m, nullptr, r.text);
  return 1;
}

// ---- Article text ----

namespace {

// The states are passed in this order. "220 ..." moves from BODY_STATUS to BODY_HEAD, the first
// empty line to BODY_TEXT and a lone "." to BODY_DONE, after which further lines are ignored.
enum { BODY_STATUS, BODY_HEAD, BODY_TEXT, BODY_DONE };
constexpr size_t k_body_line_max = 65536;  // a longer line is shown in pieces

// Lives on the stack of nadmin_body_hook while the channel holds a pointer to it, so the write
// hook must be taken off before that function returns.
struct body_ctx {
  tcp_channel *ch;
  int buffered;  // the page collects its output: the article joins it there
  int state;     // BODY_*: where in the NNTP replies the next line falls
  std::string line;  // the start of a line not yet ended
};

// Sends encoded text past the hook. A page that collects its output gets it appended to the
// buffer. Otherwise the hook is lifted for the one write and then put back, because tcp_write
// would hand the text to body_write again. An empty text returns 1, so a chunk that ends no line
// still counts as written.
int body_send(body_ctx *b, const std::string &shown) {
  if (shown.empty()) return 1;
  if (b->buffered) return tcp_outbuf_add(b->ch, shown.data(), (int)shown.size());
  tcp_write_hook_fn hook = b->ch->write_hook;
  void *hook_ctx = b->ch->hook_ctx;
  tcp_set_write_hook(b->ch, nullptr, nullptr);
  int r = tcp_write(b->ch, shown.data(), (int)shown.size());
  tcp_set_write_hook(b->ch, hook, hook_ctx);
  return r;
}

// One line of the NNTP replies as the page shows it: the article as stored, without the status
// replies of a success, the dot-stuffing and the terminator, its header words decoded.
void body_line(body_ctx *b, std::string line, std::string &shown) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (b->state == BODY_DONE) return;
  if (b->state == BODY_STATUS) {
    // Only 220 opens the article. The success reply to the group command is dropped here, while a
    // 4xx or 5xx reply is shown and leaves the state unchanged, so the reply to the article
    // command is still looked at after a failed group.
    if (line.compare(0, 3, "220") == 0) b->state = BODY_HEAD;
    else if (line[0] == '4' || line[0] == '5') shown += web_html_string(line.c_str()) + "\n";  // no such group or article
    return;
  }
  // Tested before the dot is removed: a text line of one dot arrives as ".." and must become "."
  // without ending the article.
  if (line == ".") {
    b->state = BODY_DONE;
    return;
  }
  if (line[0] == '.') line.erase(0, 1);
  // The state changes before the decoding test below, so only header lines are decoded; encoded
  // words quoted in the body stay as they were stored.
  if (b->state == BODY_HEAD && line.empty()) b->state = BODY_TEXT;
  if (b->state == BODY_HEAD) line = decoded(line);
  shown += web_html_string(line.c_str()) + "\n";
}

// What the NNTP code writes for the article goes to the page encoded: a stored article is
// client text and may hold markup.
int body_write(void *ctx, const char *data, int len) {
  if (len <= 0) return len;
  body_ctx *b = (body_ctx *)ctx;
  int n = std::min(len, 60000);
  std::string chunk(data, (size_t)n);
  chunk.resize(std::min(strlen(chunk.c_str()), (size_t)NADMIN_BODY_CHUNK));
  b->line += chunk;
  std::string shown;
  size_t at = 0;
  // Takes out the finished lines; whatever follows the last newline stays for the next call. "Sub"
  // followed by "ject: x\n" is thus handled as one line.
  for (size_t end; (end = b->line.find('\n', at)) != std::string::npos; at = end + 1)
    body_line(b, b->line.substr(at, end - at), shown);
  b->line.erase(0, at);
  // Bounds the memory held for text that never brings a newline. Each piece goes through body_line
  // like a line of its own and so ends with a line break on the page.
  if (b->line.size() > k_body_line_max) {
    body_line(b, b->line, shown);
    b->line.clear();
  }
  int r = body_send(b, shown);
  // The NNTP side counts what it asked to write.
  return r > 0 ? len : r;
}

}  // namespace

// Shows an article by running the NNTP group and article commands on the web session itself, with
// a hook catching the replies. Buffering, read groups and the login flag are saved, changed for
// the two commands and then put back; a return added in between would leave the visitor with the
// administrator's read rights.
int nadmin_body_hook(void *s, const char *) {
  mlink *m = session_of(s);
  if (!m || !m->link || !g_plug.nntp_command) return 1;
  // Going through atoi means that only a number from this field can reach the article command;
  // text that is no number becomes 0.
  int number = atoi(form(m, "item"));
  std::string group = form_cut(m, "group", 999);
  // No line breaks may reach the NNTP commands from the form.
  group.resize(strcspn(group.c_str(), "\r\n \t"));
  body_ctx ctx{m->link, m->link->buffered, BODY_STATUS, ""};
  // A buffered channel would take the NNTP replies before the hook sees them.
  m->link->buffered = 0;
  // The admin reads every group: the session's own read rights are the web visitor's.
  std::string read_before = mlink_read_groups(m);
  int login_before = m->login_required;
  mlink_set_read_groups(m, "*");
  m->login_required = 0;
  tcp_set_write_hook(m->link, body_write, &ctx);
  // The group goes first: an article number has meaning only within the selected group.
  std::string line = "group " + group;
  g_plug.nntp_command(m, line.c_str());
  line = "article " + std::to_string(number);
  g_plug.nntp_command(m, line.c_str());
  tcp_set_write_hook(m->link, nullptr, nullptr);
  // A last line without a newline is still waiting in the context. It is sent after the hook has
  // gone and before buffering is restored; body_send goes by the saved flag in the context, so it
  // still lands in the page's buffer.
  if (!ctx.line.empty()) {
    std::string shown;
    body_line(&ctx, ctx.line, shown);
    body_send(&ctx, shown);
  }
  m->link->buffered = ctx.buffered;
  mlink_set_read_groups(m, read_before.c_str());
  m->login_required = login_before;
  // Clears the closing mark, so that nothing the NNTP commands did to it ends the web session.
  m->closing = 0;
  return 1;
}

// ---- Groups browser ----

namespace {

int group_count_of(int gid) {
  int low = 0, high = 0, count = 0;
  group_settled_range(gid, &low, &high, &count);
  return count;
}

// An entry that stands for a single name and is itself a group links to its articles; others link
// one level deeper. If "comp.lang.c" is the only group below "comp", the entry "comp" has count 1
// but is no group, so it shows as "comp.* - 1 groups". With a higher count no lookup is made.
void groups_row(report *r, const std::string &entry, int count) {
  int gid = count == 1 ? group_find(entry.c_str()) : -1;
  std::string shown = web_html_string(entry.c_str()), link = url(entry.c_str());
  if (gid >= 0) {
    r->printf("<a href=\"/cgi/admin.cgi?cmd=group_read&group=%s\">%s - %d items</a><br>\r\n", link.c_str(),
              shown.c_str(), group_count_of(gid));
  } else {
    r->printf("<a href=\"/cgi/admin.cgi?cmd=groups&base=%s\">%s.* - %d groups</a><br>\r\n", link.c_str(),
              shown.c_str(), count);
  }
}

}  // namespace

// Lists one level of the group names below base: names are cut to that level, equal neighbours are
// counted, and the result goes through groups.tmp as "name|count" lines before the links are made.
// Returns 0 only when that file cannot be opened.
int nadmin_groups_hook(void *s, const char *) {
  mlink *m = session_of(s);
  if (!m) return 1;
  std::string base = form_cut(m, "base", 200);
  size_t n = base.size();
  char path[NINI_TEXT_SIZE];
  nini_home_file("groups.tmp", path);
  FILE *f = DFOPEN(path, "w");
  if (!f) return 0;
  // Names are taken under the lock and written after it: no lock waits on the disk.
  std::vector<std::pair<std::string, int>> entries;
  {
    mutex_guard lock(MUTEX_GROUP);
    std::string current;
    int count = 0;
    char name[GROUP_TEXT_SIZE];
    for (int pos = 0;; pos++) {
      int gid = group_sorted(pos);
      if (gid < 0) break;
      if (!group_name(gid, name) || !name[0]) continue;
      if (n > 0 && (name[0] != base[0] || strncasecmp(name, base.c_str(), n) != 0)) continue;
      std::string entry(name, strnlen(name, 999));
      // Cuts the name at the next dot beyond the base. With base "comp" the search starts at
      // position 5, past the dot at 4, so "comp.lang.c" becomes "comp.lang"; with an empty base it
      // becomes "comp". A name with no further dot is kept whole.
      if (entry.size() > n) {
        size_t dot = entry.find('.', n + 1);
        if (dot != std::string::npos) entry.resize(dot);
      }
      // Counting by runs relies on the sorted order, which puts equal entries next to each other.
      // A finished run is stored when the next entry differs, and the last one after the loop.
      if (entry != current) {
        if (!current.empty()) entries.emplace_back(current, count);
        current = entry;
        count = 1;
      } else {
        count++;
      }
    }
    if (!current.empty()) entries.emplace_back(current, count);
  }
  for (const auto &e : entries) fprintf(f, "%s|%d\n", e.first.c_str(), e.second);
  DFCLOSE(f);
  f = DFOPEN(path, "r");
  if (!f) return 0;
  report r;
  char line[NADMIN_LINE_SIZE];
  int count = 0;
  while (dfgets(line, (int)sizeof line, f, __FILE__, __LINE__)) {
    line[strcspn(line, "\r\n")] = 0;
    char *bar = strchr(line, '|');
    if (bar) {
      *bar = 0;
      count = atoi(bar + 1);
    }
    if (line[0]) groups_row(&r, line, count);
  }
  DFCLOSE(f);
  emit(m, nullptr, r.text);
  return 1;
}

namespace {

// The base of a group page: 0 gives the last hundred numbers.
int page_base(mlink *m, int *gid_out, int *low, int *high, int *count) {
  int base = atoi(form(m, "base"));
  int gid = group_find(form_cut(m, "group", 999).c_str());
  *low = *high = *count = 0;
  // The range readers are told: a number still being written is not shown yet.
  if (gid >= 0) group_settled_range(gid, low, high, count);
  if (base == 0) base = *high - 99;
  if (base < 1) base = 1;
  *gid_out = gid;
  return base;
}

}  // namespace

// Fills the rows of the group page. It works out the base again from the form, as
// nadmin_group_read_page did, so both must go through page_base to agree on the numbers shown.
int nadmin_group_rows(void *s, const char *) {
  mlink *m = session_of(s);
  if (!m) return 1;
  web_context *w = mlink_web(m);
  int gid, low, high, count;
  int base = page_base(m, &gid, &low, &high, &count);
  if (gid < 0) return 1;
  int end = base + 100;
  idx_cursor c{};
  // Starts one before the base, so that the first step can give the base itself. From here on the
  // cursor has to be freed, which is why the loop is left by break and not by return.
  if (!idx_cursor_init(&c, gid, base - 1)) return 1;
  int number = 0;
  char over[4000];
  while (idx_next(&c, &number, high, __FILE__, __LINE__) && number <= end) {
    int len = 0;
    // A number without an overview line, or with too few fields in it, is skipped and the page
    // goes on. Fields 1, 2 and 3 are subject, author and date; field 0 is the article number.
    if (!xover_get(gid, number, over, (int)sizeof over, &len)) continue;
    std::vector<std::string> fields = tab_fields(over);
    if (fields.size() < 7) continue;
    web_var_set_int(w, "num", number);
    web_var_set(w, "subject", decoded(fields[1]).c_str());
    web_var_set(w, "from", decoded(fields[2]).c_str());
    web_var_set(w, "date", fields[3].c_str());
    if (web_list_row(w, nadmin_group_rows) == 0) break;
  }
  idx_cursor_free(&c);
  return 1;
}

// Sets the variables before the page is shown and leaves the rows to nadmin_group_rows. For an
// unknown group the pull figures are not set and the range shows zeros; a group with no pull time
// gets an empty "lastfetch".
int nadmin_group_read_page(mlink *m) {
  web_context *w = mlink_web(m);
  int gid, low, high, count;
  int base = page_base(m, &gid, &low, &high, &count);
  if (gid >= 0) {
    char when[64] = "";
    time_t t = (time_t)group_pull_time(gid);
    if (t > 0) {
      struct tm tm;
      localtime_r(&t, &tm);
      strftime(when, sizeof when, "%d %b %H:%M", &tm);
    }
    web_var_set_int(w, "nup", group_pull_next(gid));
    web_var_set_int(w, "nin", group_items_added(gid));
    web_var_set_int(w, "wanted", group_pull_last(gid));
    web_var_set(w, "lastfetch", when);
  }
  web_var_set(w, "group", form_cut(m, "group", 999).c_str());
  web_var_set_int(w, "base", base);
  web_var_set_int(w, "min", low);
  web_var_set_int(w, "max", high);
  web_var_set_int(w, "items", count);
  web_var_set_int(w, "pageup", base + 100);
  web_var_set_int(w, "pagedown", base - 100);
  return nadmin_show_page(m, "group.htm", nadmin_group_rows);
}

// The base is carried along only for the paging links. If the group, the article or its subject
// cannot be found, the title stays "Article".
int nadmin_group_item_page(mlink *m) {
  web_context *w = mlink_web(m);
  int base = atoi(form(m, "base"));
  std::string group = form_cut(m, "group", 999);
  web_var_set(w, "group", group.c_str());
  // The page is titled by the article's subject, read from its overview line.
  std::string title = "Article";
  int gid = group_find(group.c_str()), len = 0;
  char over[4000];
  if (gid >= 0 && xover_get(gid, atoi(form(m, "item")), over, (int)sizeof over, &len)) {
    std::vector<std::string> fields = tab_fields(over);
    if (fields.size() > 1 && !fields[1].empty()) title = decoded(fields[1]);
  }
  web_var_set(w, "item_subject", title.c_str());
  web_var_set_int(w, "pageup", base + 100);
  web_var_set_int(w, "pagedown", base - 100);
  return nadmin_show_page(m, "item.htm", nadmin_group_rows);
}

int nadmin_groups_page(mlink *m) { return nadmin_show_page(m, "groups.htm", zmgr_cb_domains); }

int nadmin_groups_top_page(mlink *m) {
  char text[GROUP_TEXT_SIZE];
  web_var_set(mlink_web(m), "group_status", group_stats_text(text));
  return nadmin_show_page(m, "groups_top.htm", zmgr_cb_domains);
}

// ---- Logs ----

namespace {

// The ten names the viewer shows; any other names no file.
bool log_path(const char *name, char *out, int size) {
  if (strcmp(name, "news.log") == 0) {
    lib_ncpy(out, emsg_log_path(), size - 1);
    return true;
  }
  if (strcmp(name, "news.err") == 0) {
    lib_ncpy(out, emsg_err_path(), size - 1);
    return true;
  }
  // The path is made from the table's own string, not from the requested name, so nothing in the
  // request can shape it. A new log must be added here before the viewer can show it.
  static const char *const k_home[] = {"rej.log",   "send.log",   "feedout.log", "bkt.log",
                                       "mutex.log", "mutex2.log", "posting.log", "trace.log"};
  for (const char *h : k_home) {
    if (strcmp(name, h) != 0) continue;
    char path[NINI_TEXT_SIZE];
    lib_ncpy(out, nini_home_file(h, path), size - 1);
    return true;
  }
  out[0] = 0;
  return false;
}

// An empty search text matches every line.
bool has_text(const char *line, const std::string &find) { return find.empty() || strstr(line, find.c_str()); }

void strip_eol(char *line) { line[strcspn(line, "\r\n")] = 0; }

// Steps 3 and 4 of the viewer over an open file.
void tail_lines(mlink *m, FILE *f, const std::string &find, int bytes) {
  report r;
  if (fseek(f, 0, SEEK_END) != 0) {
    r.printf("seek start failed %s\r\n", strerror(errno));
    emit(m, nullptr, r.text);
    return;
  }
  long size = ftell(f);
  long want = std::min<long>(bytes, size);
  if (fseek(f, -want, SEEK_END) != 0) {
    r.printf("seek failed %d/%d %s\r\n", (int)want, (int)size, strerror(errno));
    // If the jump back fails, the file is read from the start and the line limit below bounds the
    // output.
    fseek(f, 0, SEEK_SET);
  }
  char line[NADMIN_LINE_SIZE];
  if (ftell(f) > 0) {
    // The rest of a cut line: read to its end, however long.
    int c;
    while ((c = fgetc(f)) != EOF && c != '\n') {
    }
  }
  int lines = 0;
  while (dfgets(line, (int)sizeof line, f, __FILE__, __LINE__)) {
    lines++;
    strip_eol(line);
    if (has_text(line, find)) {
      r.text += web_html_string(line);
      r.text += "\r\n";
    }
    // The limit counts lines read, not lines that matched. The size taken at the start ends the
    // loop on a log that is still growing, perhaps through this very request.
    if (lines > NADMIN_LOG_LINES_MAX || ftell(f) > size) break;
  }
  emit(m, nullptr, r.text);
}

}  // namespace

// A negative id is taken as domain 0. The name is copied out before the view is freed, since it
// belongs to the view. Without a view the result is an empty string.
char *nadmin_domain_name(mlink *m, char *out, int size) {
  out[0] = 0;
  int d = atoi(form(m, "domainid"));
  vini_handle *v = nadmin_domain_view(m, d < 0 ? 0 : d);
  if (!v) return out;
  lib_ncpy(out, nini_view_param(v, NINI_VDOMAIN, "name"), size - 1);
  vini_handle_free(&v, __FILE__, __LINE__);
  return out;
}

// Without a search text this shows the tail of the log. With one, the whole log is read first and
// its matching lines are copied to search.out, whose tail is then shown, so the byte limit applies
// to the matches and old ones deep in the log are still found. The third argument is not read.
int nadmin_log_tail(mlink *m, const char *path, int, const char *find_text, int bytes) {
  std::string find = find_text ? find_text : "";
  FILE *f = DFOPEN(path, "r");
  report r;
  if (!f) {
    emsg("No log file found (%s) %s\n", path, strerror(errno));
    r.printf("No log file found (%s) %s\r\n", web_html_string(path).c_str(), strerror(errno));
    emit(m, nullptr, r.text);
    return 1;
  }
  if (!find.empty()) {
    char out_path[NINI_TEXT_SIZE];
    nini_home_file("search.out", out_path);
    FILE *out = DFOPEN(out_path, "w");
    if (!out) {
      emsg("Could not write search.out file (%s) \n", out_path);
      r.printf("Could not write search.out %s\r\n", strerror(errno));
      DFCLOSE(f);
      emit(m, nullptr, r.text);
      return 1;
    }
    char line[NADMIN_LINE_SIZE];
    while (dfgets(line, (int)sizeof line, f, __FILE__, __LINE__)) {
      strip_eol(line);
      if (strstr(line, find.c_str())) fprintf(out, "%s\n", line);
    }
    DFCLOSE(out);
    DFCLOSE(f);
    // From here f is the file of matches, closed at the end like the log itself would be.
    // tail_lines tests the search text again, which those lines pass.
    f = DFOPEN(out_path, "r");
    if (!f) {
      emsg("No log file found2 (%s) %s\n", out_path, strerror(errno));
      r.printf("No log file found2 (%s) %s\r\n", web_html_string(out_path).c_str(), strerror(errno));
      emit(m, nullptr, r.text);
      return 1;
    }
  }
  tail_lines(m, f, find, bytes);
  DFCLOSE(f);
  return 1;
}

int nadmin_log_hook(void *s, const char *) {
  mlink *m = session_of(s);
  if (!m) return 1;
  // atoi stops at the first character that is no digit, so "6k" gives 6 and 6000 bytes. An empty
  // or unusable value falls back to 8000.
  int bytes = atoi(form(m, "last")) * 1000;
  if (bytes <= 0) bytes = 8000;
  std::string find = form(m, "find");
  int nold = atoi(form(m, "nold"));
  if (nold <= 0) nold = 1;
  char domain[NINI_TEXT_SIZE];
  dmsg("zmgr_domain_name (%s)\n", nadmin_domain_name(m, domain, (int)sizeof domain));
  std::string name = form_cut(m, "fname", 200);
  if (name.empty()) name = "news.log";
  char path[NINI_TEXT_SIZE];
  // An unknown name leaves the path empty. The first pass then reports that no log could be
  // opened, and the loop ends before any numbered name is built from it.
  log_path(name.c_str(), path, (int)sizeof path);
  web_log("Searching log file (%s)\n", name.c_str());
  // Log text still waiting in memory has to be in the files before they are read, or the newest
  // lines would be absent.
  emsg_flush_all();
  // The count includes the current log: nold 3 shows it and then the files numbered 1 and 2. A
  // number with no file is skipped without ending the loop.
  for (int i = 0; i < nold; i++) {
    if (i == 0) {
      nadmin_log_tail(m, path, i, find.c_str(), bytes);
      continue;
    }
    if (!path[0]) break;
    char older[EMSG_TEXT_SIZE];
    emsg_numbered_name(older, path, i);
    if (access(older, F_OK) != 0) continue;
    report r;
    r.printf("\r\n\r\n========== Log File (%s) ===========\r\n", web_html_string(older).c_str());
    emit(m, nullptr, r.text);
    nadmin_log_tail(m, older, i, find.c_str(), bytes);
  }
  return 1;
}

int nadmin_log_page(mlink *m) {
  web_context *w = mlink_web(m);
  web_var_set(w, "domainid", form(m, "domainid"));
  std::string name = form_cut(m, "fname", 200);
  web_var_set(w, "fname", name.empty() ? "news.log" : name.c_str());
  web_var_set(w, "last", form(m, "last")[0] ? form(m, "last") : "6k");
  web_var_set(w, "find", form(m, "find"));
  web_var_set(w, "nold", form(m, "nold")[0] ? form(m, "nold") : "1");
  return nadmin_show_page(m, "log.htm", zmgr_cb_domains);
}

int nadmin_pull_log_page(mlink *m) {
  web_var_set(mlink_web(m), "pullid", form(m, "pullid"));
  return nadmin_show_page(m, "pull_log.htm", zmgr_cb_domains);
}

// The file name comes from the hook, given only the number in the form. The last 20000 bytes are
// shown, with no search.
int nadmin_pull_log_hook(void *s, const char *) {
  mlink *m = session_of(s);
  if (!m) return 1;
  emsg_flush_all();
  if (!g_plug.pull_log_name) return 1;
  char path[NADMIN_LINE_SIZE] = "";
  g_plug.pull_log_name(atoi(form(m, "pullid")), path);
  FILE *f = DFOPEN(path, "r");
  if (!f) {
    report r;
    r.printf("No log file found (%s) %s\r\n", web_html_string(path).c_str(), strerror(errno));
    emit(m, nullptr, r.text);
    return 1;
  }
  tail_lines(m, f, "", 20000);
  DFCLOSE(f);
  return 1;
}

int nadmin_pull_page(mlink *m) { return nadmin_show_page(m, "pull.htm", nullptr); }

// Gives the first line of this process's /proc status that begins with the prefix, the prefix
// included. The result is empty when the file cannot be opened and "notfound" when no line
// matches, so a caller can tell the two apart.
char *nadmin_proc_status(const char *prefix, char *out, int size) {
  out[0] = 0;
  char path[64];
  lib_snprintf(path, (int)sizeof path, "/proc/%d/status", (int)getpid());
  FILE *f = DFOPEN(path, "r");
  if (!f) return out;
  lib_ncpy(out, "notfound", size - 1);
  char line[NADMIN_LINE_SIZE];
  while (dfgets(line, (int)sizeof line, f, __FILE__, __LINE__)) {
    if (strncmp(line, prefix, strlen(prefix)) != 0) continue;
    strip_eol(line);
    lib_ncpy(out, line, size - 1);
    break;
  }
  DFCLOSE(f);
  return out;
}

// ---- Control console ----

int nadmin_tarnil_page(mlink *m) {
  std::string next = form(m, "next_page");
  // The page name comes from the form, so only a relative name is accepted: a leading slash or
  // backslash, a ".." part or a colon leads back to tarnil.htm.
  bool ok = !next.empty() && next[0] != '/' && next[0] != '\\' && !web_path_has_dotdot(next.c_str()) &&
            next.find(':') == std::string::npos;
  // The form shows the command it sent, so that the next send repeats or changes it.
  for (const char *name : {"p1", "p2", "p3", "p4"}) web_var_set(mlink_web(m), name, form(m, name));
  return nadmin_show_page(m, ok ? next.c_str() : "tarnil.htm", nullptr);
}

// Sends the form's command to the server's own NNTP port as a client would and shows the reply. An
// empty p1 opens no connection, so showing the page before anything was entered does nothing.
int nadmin_tarnil_hook(void *s, const char *) {
  mlink *m = (mlink *)s;
  if (!m || !form(m, "p1")[0]) return 1;
  // The exchange acts: whatever page shows this hook, the command goes only from the
  // administrator's own page, by POST.
  if (!nadmin_may_act(m)) return 1;
  char addr[NADMIN_LINE_SIZE];
  lib_addr_default(addr, "127.0.0.1", 119, nini_str(m, NINI_G_NNTP_PORT));
  imsg("tarnil: Opening (%s) port (%d)\n", addr, 119);
  report r;
  tcp_channel *ch = nullptr;
  TCP_NEW(&ch);
  if (!ch) return 1;
  if (!TCP_OPEN(ch, addr, 119, nullptr)) {
    r.printf("Could not open link  %s\n", web_html_string(ch->reason).c_str());
    tcp_free(&ch);
    emit(m, nullptr, r.text);
    return 1;
  }
  char line[NADMIN_LINE_SIZE];
  // The server speaks first: its greeting has to be read before the command goes out, or it would
  // be taken for the first line of the reply. If none comes, the exchange ends without output.
  if (tcp_read_line(ch, line, (int)sizeof line) <= 0) {
    tcp_free(&ch);
    return 1;
  }
  std::string args;
  for (int i = 1; i <= 9; i++) {
    char name[4];
    lib_snprintf(name, (int)sizeof name, "p%d", i);
    std::string v = form(m, name);
    // One control line: a form value cannot add a second.
    v.resize(strcspn(v.c_str(), "\r\n"));
    args += v + " ";
  }
  if (args.size() > 999) args.resize(999);
  // The server's own key takes the protocol's password place: it is sent, never shown.
  char key[NADMIN_LINE_SIZE] = "";
  if (g_plug.control_key) g_plug.control_key(key, (int)sizeof key);
  // When there is no key a fixed word fills its place, so the arguments keep their position. The
  // quit goes in the same write, which lets the server close the connection after its reply; the
  // loop below ends at that point or at a lone dot, whichever comes first.
  std::string request = std::string("tarnil ") + (key[0] ? key : "PASSWORD") + " " + args + "\r\nquit\r\n";
  tcp_write(ch, request.data(), (int)request.size());
  memset(key, 0, sizeof key);
  std::fill(request.begin(), request.end(), '\0');
  for (;;) {
    int n = tcp_read_line(ch, line, (int)sizeof line);
    if (n <= 0) break;
    strip_eol(line);
    if (strcmp(line, ".") == 0) break;
    r.text += web_html_string(line);
    r.text += "\n";
  }
  tcp_free(&ch);
  emit(m, nullptr, r.text);
  return 1;
}

// ---- Control commands and table pages ----

int nadmin_shutdown_page(mlink *m) { return nadmin_show_page(m, "shutdown.htm", nullptr); }

// The shutdown is requested before the page is built, and has_shutdown lets shutdown.htm tell this
// answer from the plain form shown by nadmin_shutdown_page. A refused request returns 1 without
// doing either.
int nadmin_shutdown_now(mlink *m) {
  if (!nadmin_may_act(m)) return 1;
  news_shutdown("Web shutdown command");
  web_var_set(mlink_web(m), "has_shutdown", "true");
  return nadmin_show_page(m, "shutdown.htm", nullptr);
}

int nadmin_test_cmd(mlink *m) {
  if (!nadmin_may_act(m)) return 1;
  ex_restart();
  return nadmin_global_page(m);
}

// Ends the server through its own handling of a segmentation fault. The order matters: the message
// is logged first and the logs are flushed before news_signal, as nothing after that call can be
// relied on to run.
int cmd_crash(mlink *m) {
  if (!nadmin_may_act(m)) return 1;
  emsg("cmd_crash called\n");
  ex_kill_all(0);
  emsg_flush_all();
  news_signal(SIGSEGV);
  return 1;
}

// Resets the figures before the page is built, so the table in the answer already counts from
// zero.
int nadmin_feedsin_clear(mlink *m) {
  if (!nadmin_may_act(m)) return 1;
  item_stats_reset();
  return nadmin_feedsin_page(m);
}

// The reset is left out when no feed module is plugged in; the page is shown either way.
int nadmin_feedsout_clear(mlink *m) {
  if (!nadmin_may_act(m)) return 1;
  if (g_plug.feed_reset_stats) g_plug.feed_reset_stats();
  return nadmin_feedsout_page(m);
}

// last_hcmd has to be set before nadmin_show_page, which produces the page. The report itself is
// not made here but by nadmin_status_hook.
int nadmin_status_page(mlink *m) {
  web_var_set(mlink_web(m), "last_hcmd", "cmd_status");
  return nadmin_show_page(m, "status.htm", zmgr_cb_domains);
}

int nadmin_status_page_dup(mlink *m) { return nadmin_status_page(m); }

int nadmin_status_queue_page(mlink *m) {
  web_var_set(mlink_web(m), "last_hcmd", "cmd_status_queue");
  return nadmin_show_page(m, "status_queue.htm", zmgr_cb_domains);
}

int nadmin_status_qstats_page(mlink *m) { return nadmin_show_page(m, "status_qstats.htm", zmgr_cb_domains); }

// Also the answer to nadmin_feedsin_clear, so after a clear last_hcmd names the plain view and not
// the clearing command.
int nadmin_feedsin_page(mlink *m) {
  web_var_set(mlink_web(m), "last_hcmd", "cmd_feedsin");
  return nadmin_show_page(m, "feedsin.htm", zmgr_cb_domains);
}

int nadmin_feedsout_page(mlink *m) {
  web_var_set(mlink_web(m), "last_hcmd", "cmd_feedsout");
  return nadmin_show_page(m, "feedsout.htm", zmgr_cb_domains);
}
