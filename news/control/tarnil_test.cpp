// Control commands that time and check the server's own read path: group listings, overview
// lines, heads and bodies read through the session's reply path, heads against overview lines,
// subjects a remote server has and this one lacks, and the completeness of multi-part posts.
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "news/control/tarnil_int.h"
#include "news/intake/item.h"
#include "news/link/mlink.h"
#include "news/nntp/nntp.h"
#include "news/nntp/nntp_read.h"
#include "news/settings/nini.h"
#include "news/settings/nlib.h"
#include "news/store/group.h"
#include "news/store/index.h"
#include "news/store/xhash.h"
#include "news/store/xover.h"
#include "runtime/dfopen.h"
#include "runtime/emsg.h"
#include "runtime/lib_clock.h"
#include "runtime/lib_match.h"
#include "runtime/lib_strlist.h"
#include "runtime/lib_text.h"
#include "runtime/lstat.h"
#include "runtime/tcplib.h"

namespace {

// Times and checks how the server reads its own articles, and compares its groups with a remote
// server's listing. A row function turns the call's text arguments into numbers for a named
// operation, or replays plain news commands on the session. The operations resolve the group to a
// range of numbers, may narrow it, then walk it with a callback that returns 1 to go on and 0 to
// stop. Where reply output is measured, a scoped hook diverts the session's writes into a byte
// counter until its block ends. The multi-part analysis runs one at a time.
enum { PART_SLOTS = 10000 };

// Holds 1 while a multi-part analysis runs, so a second request is refused instead of waiting.
// Once tarnil_part_test has taken the flag, its returns must put back 0, or later requests stay
// refused.
std::atomic<int> g_part_busy{0};

// What a write hook of one command collects: the bytes, and "body.log" while the command needs it.
struct hook_sink {
  FILE *file = nullptr;
  // Set before the open is tried, so it means tried, not succeeded: if file stays null, bytes are
  // still counted and the open is not repeated for the next write.
  bool opened = false;
  // The tests put this back to 0 between phases while the file stays open across them.
  double bytes = 0;
};

int hook_body_log(void *ctx, const char *data, int len) { return tarnil_body_log(ctx, data, len); }
int hook_out_log(void *ctx, const char *data, int len) { return tarnil_out_log(ctx, data, len); }

// Clearing opened as well lets a later write open the log afresh, and mode "wb" then empties it.
// The tests therefore close it once, after the last phase that writes to it.
void close_body_log(hook_sink *s) {
  if (s->file) DFCLOSE(s->file);
  s->file = nullptr;
  s->opened = false;
}

// The session's writes go to the hook while this record lives.
class hooked {
 public:
  // The sink is kept by pointer, so it must outlive this record. A null session, or one without a
  // link, leaves ch_ null, and both ends then do nothing.
  hooked(mlink *m, tcp_write_hook_fn fn, hook_sink *s) : ch_(m ? m->link : nullptr) {
    if (ch_) tcp_set_write_hook(ch_, fn, s);
  }
  // Clears the hook instead of restoring an earlier one, so two of these must not be nested on one
  // channel: the end of the inner one would also end the outer one's capture.
  ~hooked() {
    if (ch_) tcp_set_write_hook(ch_, nullptr, nullptr);
  }
  hooked(const hooked &) = delete;
  hooked &operator=(const hooked &) = delete;

 private:
  tcp_channel *ch_;
};

// At least 1, because the result is the divisor in per_second and k_per_second, and a short phase
// can begin and end within the same millisecond.
int elapsed_ms(int start) {
  int ms = lstat_wall_ms() - start;
  return ms > 0 ? ms : 1;
}

double per_second(int items, int ms) { return items * 1000.0 / ms; }
// Bytes per millisecond equal thousands of bytes per second, so no factor is needed: 600000 bytes
// in 200 ms give 3000k.
double k_per_second(double bytes, int ms) { return bytes / ms; }

struct group_window {
  int gid = -1, low = 0, high = 0, count = 0;
};

// The group's marks and the first lines every test writes; 0 (after the refusal) when unknown.
int open_group(tcp_channel *ch, const char *group, group_window *w) {
  if (!tarnil_group_range(group, &w->gid, &w->low, &w->high, &w->count)) {
    tarnil_printf(ch, " Sorry no such group (%s)\r\n", group);
    return 0;
  }
  tarnil_printf(ch, " test_group: (%s) min=%d max=%d nitems=%d \r\n", group, w->low, w->high, w->count);
  return 1;
}

// Moves the lower mark alone. The count stays that of the whole group, which is what the listgroup
// timing in tarnil_testgroup needs, as that command is not limited to the subset.
void subset(tcp_channel *ch, const char *group, group_window *w, int low) {
  w->low = low;
  tarnil_printf(ch, " test_group: Subset (%s) min=%d max=%d nitems=%d \r\n", group, w->low, w->high, w->count);
}

// ---- Replays ----

int row_showgroup(tarnil_call *c) {
  int start = lstat_wall_ms();
  tarnil_replay(c->m, "group %s", c->a1);
  tarnil_replay(c->m, "xhdr subject 1-");
  return tarnil_printf(c->ch, "Elapsed time %d msec\n", lstat_wall_ms() - start);
}

int row_xover_test(tarnil_call *c) {
  int start = lstat_wall_ms();
  tarnil_replay(c->m, "group %s", c->a1);
  tarnil_replay(c->m, "xover 1-");
  return tarnil_printf(c->ch, "Elapsed time %d msec\n", lstat_wall_ms() - start);
}

// a2 names the header, and a3 is wrapped in stars so that it matches anywhere in that header, from
// article 1 up.
int row_search(tarnil_call *c) {
  tarnil_replay(c->m, "group %s", c->a1);
  return tarnil_replay(c->m, "xpat %s 1- *%s*", c->a2, c->a3);
}

// The group is selected first because an article number in a2 has its meaning within the selected
// group.
int replay_article(tarnil_call *c, const char *verb) {
  tarnil_replay(c->m, "group %s", c->a1);
  return tarnil_replay(c->m, "%s %s", verb, c->a2);
}

int row_showhead(tarnil_call *c) { return replay_article(c, "head"); }
int row_showbody(tarnil_call *c) { return replay_article(c, "body"); }
int row_showarticle(tarnil_call *c) { return replay_article(c, "article"); }

// ---- Timed tests ----

int row_testgroup(tarnil_call *c) { return tarnil_testgroup(c->m, c->a1, tarnil_num(c->a2), tarnil_num(c->a3)); }

int row_testbodies(tarnil_call *c) {
  tarnil_printf(c->ch, "Syntax: testbodies group.name  timeout  lastn start\r\n");
  return tarnil_testbodies(c->m, c->a1, tarnil_num(c->a2), tarnil_num(c->a3), tarnil_num(c->a4));
}

int row_test_xover(tarnil_call *c) { return tarnil_test_xover(c->m, c->a1, tarnil_num(c->a2)); }

int row_test_xovermatch(tarnil_call *c) {
  int timeout = tarnil_num(c->a2), max = tarnil_num(c->a3);
  tarnil_printf(c->ch, "groups (%s), Timeout %d seconds, maxitems %d\r\n", c->a1, timeout, max);
  return tarnil_test_xovermatch(c->m, c->a1, timeout, max);
}

int row_missing(tarnil_call *c) { return tarnil_missing(c->m, c->a1, c->a2, c->a3, c->a4); }
int row_part_test(tarnil_call *c) { return tarnil_part_test(c->m, c->a1, tarnil_num(c->a2), tarnil_num(c->a3)); }

// ---- The remote half of "missing" ----

// Reads one line from the remote server and shows it to the client. 0 when the read failed.
int remote_line(tcp_channel *ch, tcp_channel *remote, char *line, int size) {
  if (!tcp_read_line(remote, line, size)) return 0;
  tarnil_printf(ch, "Rmt: %s\r\n", line);
  return 1;
}

// fmt must hold one %s and its own CR LF, as no line end is added here.
int remote_send(tcp_channel *remote, const char *fmt, const char *arg) {
  char text[TARNIL_LINE_SIZE + 100];
  lib_snprintf(text, (int)sizeof text, fmt, arg);
  return tcp_write(remote, text, (int)strlen(text)) > 0;
}

// The subjects of the remote group's sample into *subjects; 1 when its listing ended with ".".
int remote_sample(tcp_channel *ch, tcp_channel *remote, const char *group, const char *user, const char *password,
                  strlist **subjects, int *count) {
  char line[TARNIL_LINE_SIZE * 4];
  // The greeting comes unasked and has to be read first, or the reply to each command would be
  // read one line late.
  if (!remote_line(ch, remote, line, (int)sizeof line) || atoi(line) >= 300) return 0;
  if (user && user[0]) {
    if (!remote_send(remote, "AUTHINFO USER %s\r\n", user) || !remote_line(ch, remote, line, (int)sizeof line)) return 0;
    if (!remote_send(remote, "AUTHINFO PASS %s\r\n", password) || !remote_line(ch, remote, line, (int)sizeof line))
      return 0;
  }
  if (!remote_send(remote, "group %s\r\n", group) || !remote_line(ch, remote, line, (int)sizeof line)) return 0;
  char *save = nullptr;
  const char *words[5] = {};
  int n = 0;
  // A good reply reads "211 count low high name", so words[2] and words[3] are the marks and four
  // words are the least that will do. strtok_r ends the first word in place, so atoi(line) below
  // still reads the reply code.
  for (char *w = strtok_r(line, " \t", &save); w && n < 5; w = strtok_r(nullptr, " \t", &save)) words[n++] = w;
  if (atoi(line) >= 300 || n <= 3) return 0;
  int low = tarnil_num(words[2]), high = tarnil_num(words[3]);
  // Goes back 1500 numbers from the top, and the range below then leaves out the newest 500: marks
  // 1 and 10000 give 8500-9500.
  if (high - 1500 > low) low = high - 1500;
  char range[100];
  lib_snprintf(range, (int)sizeof range, "%d-%d", low, high - 500);
  if (!remote_send(remote, "xhdr subject %s\r\n", range) || !remote_line(ch, remote, line, (int)sizeof line)) return 0;
  if (atoi(line) >= 300) return 0;
  // A listing line is "number subject". The number is cut off at the first blank, because two
  // servers number the same article differently and the subject is what can be compared. A read
  // that fails before the "." line gives 0, and the caller still frees the subjects gathered so
  // far.
  while (remote_line(ch, remote, line, (int)sizeof line)) {
    if (strcmp(line, ".") == 0) return 1;
    const char *blank = strchr(line, ' ');
    STRLIST_ADD(subjects, blank ? blank + 1 : "", 0);
    (*count)++;
  }
  return 0;
}

// ---- Multi-part analysis: one table per run ----

struct part_slot {
  std::string name;
  // seen counts articles, so the same part posted twice raises it twice; count is the total named
  // by the latest subject. lowest and highest are positions from the start of the analyzed range,
  // not article numbers.
  int seen = 0, count = 0, lowest = 0, highest = 0;
};

struct part_table {
  std::vector<part_slot> slots;
  // Slot index by series name, or -1 for a name that came after the table was full.
  std::map<std::string, int> by_name;
  int overflow = 0;  // series past the table's last slot
};

// The slot of the series, a new one for a new name; none once the table is full.
part_slot *part_name(part_table *t, const std::string &name) {
  auto it = t->by_name.find(name);
  if (it != t->by_name.end()) return it->second < 0 ? nullptr : &t->slots[(size_t)it->second];
  if ((int)t->slots.size() >= PART_SLOTS) {
    // Remembering the refused name makes overflow count series instead of articles: ten parts of
    // one late series raise it by 1.
    t->by_name[name] = -1;
    t->overflow++;
    return nullptr;
  }
  t->by_name[name] = (int)t->slots.size();
  t->slots.push_back(part_slot{name});
  return &t->slots.back();
}

void part_count(part_table *t, const char *subject, int position) {
  char name[1000], file[101];
  int part = 0, total = 0;
  if (!lib_subject_part(subject, name, file, &part, &total)) return;
  part_slot *s = part_name(t, name);
  if (!s) return;
  s->seen++;
  s->count = total;
  if (position < s->lowest || s->lowest == 0) s->lowest = position;
  if (position > s->highest || s->highest == 0) s->highest = position;
}

void part_report(tcp_channel *ch, part_table *t, int window) {
  int complete = 0, partial = 0, ignored = t->overflow;
  long long range_sum = 0;
  tarnil_out out(ch);
  for (const part_slot &s : t->slots) {
    // Enough articles make a series complete wherever it lies. Otherwise it is partial if at least
    // half was seen and it keeps clear of both edges, beyond which further parts may lie. With a
    // window of 100000 the positions must be within 20000 to 90000, and 5 of 10 parts pass while 4
    // do not. A window under 30000 leaves no room for a partial series.
    if (s.seen >= s.count) {
      complete++;
      range_sum += s.highest - s.lowest;
    } else if (s.lowest >= 20000 && s.highest <= window - 10000 && s.seen * 2 >= s.count) {
      out.printf(" Range %d, %d of %d %s\r\n", s.highest - s.lowest, s.seen, s.count, s.name.c_str());
      partial++;
    } else {
      ignored++;
    }
  }
  // The percentage is taken of complete plus partial, so ignored series do not lower it: 3
  // complete and 1 partial give 75.0%. The test also keeps that divisor above zero.
  if (complete + partial > 0)
    out.printf(" %d multi part messages, %d complete %2.1f%%, ignored %d, avg range %d\r\n\r\n", complete + partial, complete,
               complete * 100.0 / (complete + partial), ignored, complete ? (int)(range_sum / complete) : 0);
  else
    out.printf(" No multi part messages found\r\n");
}

}  // namespace

// ---- Write hooks ----

int tarnil_body_log(void *context, const char *data, int length) {
  hook_sink *s = (hook_sink *)context;
  if (!s || length <= 0) return length;
  // Opening at the first write means that a command which sends nothing leaves an older "body.log"
  // as it was.
  if (!s->opened) {
    s->opened = true;
    char path[NINI_TEXT_SIZE];
    s->file = DFOPEN(nini_home_file("body.log", path), "wb");
  }
  if (s->file) fwrite(data, 1, (size_t)length, s->file);
  s->bytes += length;
  return length;
}

int tarnil_out_log(void *context, const char *data, int length) {
  hook_sink *s = (hook_sink *)context;
  if (length <= 0) return length;
  // The message log gets at most the first 999 bytes of a write, while the count below takes the
  // full length.
  imsg("%.*s\n", length < 999 ? length : 999, data);
  if (s) s->bytes += length;
  return length;
}

// ---- Named operations ----

int tarnil_testgroup(mlink *m, const char *group, int timeout, int last) {
  tcp_channel *ch = m ? m->link : nullptr;
  if (timeout <= 0) timeout = 20;
  time_t began = time(nullptr);
  group_window w;
  if (!open_group(ch, group, &w)) return 0;
  // With marks 1 and 5000, a last of 100 moves the lower mark to 4900. A last that spans the whole
  // range or more changes nothing.
  if (last > 0 && last < w.high - w.low) subset(ch, group, &w, w.high - last);
  tarnil_printf(ch, " test_group: From upstream (%d %f)\r\n", group_items_in(w.gid), group_bytes(w.gid));
  // The overview, head and body phases may each use a third of the time: a timeout of 20 gives
  // 6666 ms. The listgroup phase is not limited by it, so the head and body walks also test the
  // total time since began.
  int phase_ms = timeout * 1000 / 3;
  hook_sink sink;
  tarnil_full_rights rights(m);

  // The article list, as a reader gets it.
  int start = lstat_wall_ms();
  {
    // The block ends the hook before the result line is printed, so that the report goes to the
    // client and not into the log.
    hooked h(m, hook_body_log, &sink);
    nntp_command(m, (std::string("group ") + group).c_str());
    nntp_command(m, "listgroup");
  }
  int ms = elapsed_ms(start);
  tarnil_printf(ch, " Listgroup:\t%d msec, %d items, %4.2f items/second %6.0fk/sec\r\n", ms, w.count,
                per_second(w.count, ms), k_per_second(sink.bytes, ms));
  {
    // A separate sink with the other hook keeps the reply to this group command out of "body.log".
    hook_sink quiet;
    hooked h(m, hook_out_log, &quiet);
    nntp_command(m, (std::string("group ") + group).c_str());
  }
  m->group = w.gid;

  // Overview lines.
  sink.bytes = 0;
  int items = 0, reached = w.low;
  start = lstat_wall_ms();
  {
    tarnil_out out(ch);
    idx_cursor cur{};
    // The cursor starts one below the lower mark so that the article at the mark itself can be the
    // first one found.
    idx_cursor_init(&cur, w.gid, w.low - 1);
    int number = w.low - 1;
    char line[4000];
    tarnil_pace pace;
    while (elapsed_ms(start) <= phase_ms) {
      pace.step();
      // A timeout of exactly 15 switches on a trace around each step, which shows the number at
      // which a read hangs.
      if (timeout == 15) out.printf("Upto %d call next\n", number);
      if (!idx_next(&cur, &number, w.high, __FILE__, __LINE__)) break;
      // Follows the index, not the overview: a number without an overview line moves reached but
      // is not counted in items.
      reached = number;
      int len = 0;
      if (xover_get(w.gid, number, line, 3999, &len)) {
        items++;
        sink.bytes += len;
      }
      if (timeout == 15) out.printf("Upto %d\n", number);
    }
    if (timeout == 15) out.printf("Finished xover fetching\n");
    idx_cursor_free(&cur);
    xhash_thread_release();
  }
  ms = elapsed_ms(start);
  tarnil_printf(ch, " Xover took:\t%dmsec, %d items, %4.2f items/second %6.0fk/sec upto %d/%d\r\n", ms, items,
                per_second(items, ms), k_per_second(sink.bytes, ms), reached, w.high);

  // Heads.
  sink.bytes = 0;
  items = 0;
  int missing = 0, gaps = 0, first = 0, previous = 0;
  std::string first_date, last_date;
  start = lstat_wall_ms();
  tarnil_walk(w.gid, w.low, w.high, [&](int number) {
    if (elapsed_ms(start) > phase_ms || time(nullptr) - began > timeout) return 0;
    int length = 0, total = 0;
    char err[ITEM_TEXT_SIZE] = "";
    char *head = item_get_head(w.gid, number, &length, &total, err);
    if (!head) {
      // The first 20 failures are shown with their index record and reason. Later ones are just
      // counted, so a group with many missing heads does not flood the client.
      if (++missing <= 20) {
        char shown[IDX_SHOW_SIZE] = "";
        idx_show(group, number, shown);
        tarnil_printf(ch, "MISSING ITEM %d %s \r\nReason: %s\r\n", number, shown, err);
      }
      return 1;
    }
    sink.bytes += length;
    items++;
    char date[ITEM_TEXT_SIZE] = "";
    header_find(head, "Date:", date);
    // The head text has to be given back here for each article read. The date was copied out
    // before, so nothing below points into it.
    item_free_text(head);
    last_date = date;
    if (first_date.empty()) first_date = date;
    // previous moves on for heads that were read, so a missing head makes a gap just as an unused
    // number does. A longer run still counts once: 5, 6, 9 is one gap. The total is printed with
    // the body results.
    if (previous && number > previous + 1) gaps++;
    if (!first) first = number;
    previous = number;
    return 1;
  });
  ms = elapsed_ms(start);
  tarnil_printf(ch, " Header:\t%dmsec, %d items, %4.2f items/second %6.0fk/sec %d missing\r\n", ms, items,
                per_second(items, ms), k_per_second(sink.bytes, ms), missing);
  tarnil_printf(ch, " First item: %d, Dated: %s\r\n Last item: %d, Dated: %s\r\n", first, first_date.c_str(), previous,
                last_date.c_str());

  // Bodies, through the session's own reply path into "body.log".
  sink.bytes = 0;
  items = 0;
  int heads_only = 0;
  start = lstat_wall_ms();
  {
    hooked h(m, hook_body_log, &sink);
    tarnil_walk(w.gid, w.low, w.high, [&](int number) {
      if (elapsed_ms(start) > phase_ms || time(nullptr) - began > timeout) return 0;
      char text[20];
      lib_snprintf(text, (int)sizeof text, "%d", number);
      if (nntp_body_noauth(m, text))
        items++;
      else
        heads_only++;
      return 1;
    });
  }
  ms = elapsed_ms(start);
  // Closing waits until here because the listgroup phase and this one write to the same sink, and
  // so into one file.
  close_body_log(&sink);
  tarnil_printf(ch, " Body:\t\t%dmsec, %d items, %4.2f items/second %6.0fk/sec %d headers only, %d gaps\r\n", ms, items,
                per_second(items, ms), k_per_second(sink.bytes, ms), heads_only, gaps);
  return 1;
}

int tarnil_testbodies(mlink *m, const char *group, int timeout, int last, int start_back) {
  tcp_channel *ch = m ? m->link : nullptr;
  if (timeout <= 0) timeout = 20;
  time_t began = time(nullptr);
  group_window w;
  if (!open_group(ch, group, &w)) return 0;
  // start_back takes precedence and sets a window below the top: a high mark of 10000, start_back
  // 500 and last 100 give 9500 to 9600. Without it, last counts back from the top.
  if (start_back > 0) {
    int high = w.high;
    w.high = high - start_back + last;
    subset(ch, group, &w, high - start_back);
  } else if (last > 0 && last < w.high - w.low) {
    subset(ch, group, &w, w.high - last);
  }
  hook_sink sink;
  tarnil_full_rights rights(m);
  int items = 0, heads_only = 0, gaps = 0, ms = 1;
  {
    hooked h(m, hook_body_log, &sink);
    std::string select = std::string("group ") + group;
    nntp_command(m, select.c_str());
    tarnil_printf(ch, "%s\r\n", select.c_str());
    // Taken after the group command, so that selecting the group is not part of the measured body
    // time.
    int start = lstat_wall_ms();
    int previous = 0;
    tarnil_walk(w.gid, w.low, w.high, [&](int number) {
      if (time(nullptr) - began > timeout) return 0;
      char text[20];
      lib_snprintf(text, (int)sizeof text, "%d", number);
      if (nntp_body(m, text, text)) {
        items++;
      } else {
        tarnil_printf(ch, " Missing body %d\r\n", number);
        heads_only++;
      }
      // previous also moves on for a missing body here, so a gap means numbers the walk did not
      // visit, not failed reads.
      if (previous && number > previous + 1) gaps++;
      previous = number;
      return 1;
    });
    ms = elapsed_ms(start);
  }
  close_body_log(&sink);
  return tarnil_printf(ch, " Body:\t\t%dmsec, %d items, %4.2f items/second %6.0fk/sec %d headers only, %d gaps\r\n", ms,
                       items, per_second(items, ms), k_per_second(sink.bytes, ms), heads_only, gaps) > 0;
}

int tarnil_test_xover(mlink *m, const char *group, int count) {
  tcp_channel *ch = m ? m->link : nullptr;
  int gid = -1, low = 0, high = 0, items = 0;
  if (!tarnil_group_range(group, &gid, &low, &high, &items)) {
    tarnil_printf(ch, " Sorry no such group (%s)\r\n", group);
    return 0;
  }
  // A high mark of 9000 and a count of 500 start at 8500; a count that reaches below the group
  // starts at its lower mark.
  int start = high - count > low ? high - count : low;
  time_t began = time(nullptr);
  int lines = 0;
  long long bytes = 0;
  char line[4000];
  tarnil_walk(gid, start, high, [&](int number) {
    int len = 0;
    // A number without an overview line is skipped and does not use up the limit of 2000 lines.
    if (!xover_get(gid, number, line, 3999, &len)) return 1;
    bytes += len;
    return ++lines < 2000 ? 1 : 0;
  });
  xhash_thread_release();
  long long seconds = time(nullptr) - began;
  // A quick run can take 0 whole seconds, which would make the division below fail.
  if (seconds <= 0) seconds = 1;
  int k = (int)(bytes / 1024);
  return tarnil_printf(ch, " Read %d xover records from %d, %dk %dk/sec\n", lines, start, k, (int)(k / seconds)) > 0;
}

int tarnil_test_xovermatch(mlink *m, const char *group, int timeout, int max_items) {
  tcp_channel *ch = m ? m->link : nullptr;
  group_window w;
  if (!open_group(ch, group, &w)) return 0;
  if (max_items > 0 && max_items < w.high - w.low) subset(ch, group, &w, w.high - max_items);
  time_t began = time(nullptr);
  tarnil_out out(ch);
  int tested = 0;
  tarnil_over over;
  tarnil_walk(w.gid, w.low, w.high, [&](int number) {
    int length = 0, total = 0;
    char err[ITEM_TEXT_SIZE];
    char *head = item_get_head(w.gid, number, &length, &total, err);
    // The comma returns 1 after the print, so the walk goes on. Such a number is not counted as
    // tested and does not reach the time check at the end.
    if (!head) return out.printf(" Header Missing %s:%d\r\n", group, number), 1;
    char id[ITEM_TEXT_SIZE] = "";
    header_find(head, "Message-ID:", id);
    item_free_text(head);
    int fields = tarnil_over_get(w.gid, number, &over);
    if (fields == 0) return out.printf(" Xover Missing %s:%d\r\n", group, number), 1;
    // field[4], the message id, is compared when the line has at least 7 fields; a shorter one is
    // reported as bad, yet still counts as tested.
    if (fields < 7)
      out.printf(" xover bad %s:%d\r\n", group, number);
    else if (lib_stricmp(over.field[4], id) != 0)
      out.printf(" Missmatch (%s) (%s)\r\n", over.field[4], id);
    if (++tested % 1000 == 0) out.printf(" Done %d entries\n", tested);
    return timeout > 0 && time(nullptr) - began > timeout ? 0 : 1;
  });
  xhash_thread_release();
  out.printf(" Tested %d header/xover matches\n", tested);
  return 1;
}

int tarnil_missing(mlink *m, const char *host, const char *group, const char *user, const char *password) {
  tcp_channel *ch = m ? m->link : nullptr;
  int gid = -1, low = 0, high = 0, count = 0;
  if (!tarnil_group_range(group, &gid, &low, &high, &count)) {
    tarnil_printf(ch, " Sorry no such group (%s)\r\n", group);
    return 0;
  }
  // The local sample: the subjects of the group's last 2000 numbers.
  strlist *local = nullptr;
  int local_count = 0;
  // These 2000 numbers are a wider span than the remote sample, which leaves room for articles
  // that arrived here in another order.
  tarnil_walk_over(gid, high - 2000 > low ? high - 2000 : low, high, [&](int, tarnil_over &over) {
    STRLIST_ADD(&local, over.field[1], 0);
    return ++local_count, 1;
  });
  tarnil_printf(ch, " Got local sample %d items ok, now getting remote sample\r\n", local_count);

  tcp_channel *remote = nullptr;
  TCP_NEW(&remote);
  strlist *subjects = nullptr;
  int remote_count = 0;
  if (!tcp_opena(remote, host, 119, nullptr, __FILE__, __LINE__)) {
    char why[TCP_TEXT_SIZE];
    tarnil_printf(ch, "Rmt: Open failed (%s) %s\r\n", host, tcp_errstr(remote, why));
  } else {
    tcp_nodelay(remote, 1);
    tcp_set_timeout(remote, 60000);
    // A listing that was cut short gives 0 and is not compared, as its missing percentage would
    // cover an unknown part of the range.
    if (remote_sample(ch, remote, group, user, password, &subjects, &remote_count)) {
      strlist_reverse(&subjects, __FILE__, __LINE__);
      tarnil_out out(ch);
      out.printf(" Got remote sample %d items ok\r\n", remote_count);
      int missing = 0;
      for (strlist *s = subjects; s; s = s->next) {
        if (strlist_has(local, s->text)) continue;
        missing++;
        out.printf(" Missing: %s\r\n", s->text);
      }
      out.printf(" Missing items %d/%d %3.2f%%\r\n", missing, remote_count,
                 remote_count ? missing * 100.0 / remote_count : 0.0);
    }
    tcp_close(remote);
  }
  // Needed after a failed open too, since the channel was made before the attempt. The two lists
  // are likewise freed on both paths.
  tcp_free(&remote);
  strlist_free(&subjects);
  strlist_free(&local);
  return 1;
}

int tarnil_part_test(mlink *m, const char *group, int count, int offset) {
  tcp_channel *ch = m ? m->link : nullptr;
  int expected = 0;
  // Testing and taking the flag is one atomic step, so of two sessions that ask at the same moment
  // one is refused.
  if (!g_part_busy.compare_exchange_strong(expected, 1)) {
    tarnil_printf(ch, " Sorry busy anlayzing another group\r\n");
    return 0;
  }
  int gid = -1, low = 0, high = 0, items = 0;
  if (!tarnil_group_range(group, &gid, &low, &high, &items)) {
    g_part_busy.store(0);
    tarnil_printf(ch, " Sorry no such group (%s)\r\n", group);
    return 0;
  }
  if (count <= 0) count = 1000;
  // offset shifts the range down and count then keeps its newest part: marks 1 and 100000, offset
  // 1000 and count 50000 give 49000 to 99000.
  int from = low - offset, to = high - offset;
  if (count < high - low) from = high - offset - count;
  tarnil_printf(ch, " Analyzing (%s) from %d to %d \r\n", group, from, to);
  part_table table;
  std::string oldest;
  tarnil_over over;
  tarnil_walk(gid, from, to, [&](int number) {
    int fields = tarnil_over_get(gid, number, &over);
    if (fields < 2) return 1;
    // Keeps the first date met, and the walk begins at the low end. The date is the fourth field,
    // so a line can have a subject to count and still no date.
    if (oldest.empty() && fields > 3) oldest = over.field[3];
    part_count(&table, over.field[1], number - from);
    return 1;
  });
  xhash_thread_release();
  part_report(ch, &table, count);
  g_part_busy.store(0);
  return tarnil_printf(ch, " Oldest message dated %s\r\n", oldest.c_str()) > 0;
}

// ---- The rows ----

const tarnil_row tarnil_test_rows[] = {
    {"testgroup", row_testgroup, 0},
    {"testbodies", row_testbodies, 0},
    {"test_xover", row_test_xover, 0},
    {"test_xovermatch", row_test_xovermatch, 0},
    {"missing", row_missing, 0},
    {"showgroup", row_showgroup, 0},
    {"xover_test", row_xover_test, 0},
    {"search", row_search, 0},
    {"showhead", row_showhead, 0},
    {"showbody", row_showbody, 0},
    {"showarticle", row_showarticle, 0},
    {"part_test", row_part_test, 0},
    {"parts_test", row_part_test, 0},
    {nullptr, nullptr, 0},
};
