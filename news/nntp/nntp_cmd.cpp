// The NNTP command table, the dispatcher and the fixed-reply commands.
#include <ctype.h>
#include <string.h>
#include <time.h>

#include <string>

#include "news/link/mask.h"
#include "news/link/mlink.h"
#include "news/nntp/nntp.h"
#include "news/nntp/nntp_feed.h"
#include "news/nntp/nntp_int.h"
#include "news/nntp/nntp_read.h"
#include "news/nntp/post.h"
#include "news/nntp/proxy.h"
#include "runtime/emsg.h"
#include "runtime/lib_file.h"
#include "runtime/lib_match.h"
#include "runtime/lib_text.h"
#include "runtime/lstat.h"
#include "runtime/tcplib.h"
#include "runtime/trace.h"

namespace {

// Set at start-up, before any session reads it.
nntp_plug g_plug;

// Returns 0, where the fixed-reply handlers below return 1, and the dispatcher hands that value on
// to its caller. It also serves as the fallback for a plug slot that holds no handler.
int unknown(mlink *m, const char *verb, const char *line) {
  nntp_reply_direct(m, "500 Unknown command (%s) (%s)\r\n", verb, line);
  return 0;
}

// The slot is read on each call, so the table row can stay constant while the plug decides what
// runs. With an empty slot the client gets the same 500 as for a word the table does not have.
int plugged_tarnil(mlink *m, const char *arg, const char *line) {
  nntp_handler h = nntp_plug_get()->tarnil_command;
  return h ? h(m, arg, line) : unknown(m, "TARNIL", line);
}

int plugged_xindex(mlink *m, const char *arg, const char *line) {
  nntp_handler h = nntp_plug_get()->xindex_command;
  return h ? h(m, arg, line) : unknown(m, "XINDEX", line);
}

}  // namespace

// The struct is copied, so the caller need not keep its own. Null puts back a default-built plug.
// Nothing here locks the copy, so the call must not overlap with a session that reads it.
int nntp_plug_set(const nntp_plug *plug) {
  g_plug = plug ? *plug : nntp_plug{};
  return 1;
}

// Hands out the one global itself: the pointer is never null, and a later nntp_plug_set changes
// what its holders see.
const nntp_plug *nntp_plug_get(void) { return &g_plug; }

// One row per command; the first row whose word equals the command wins. Keep the order.
const nntp_cmd nntp_cmd_table[] = {
    {"QUIT", nntp_cmd_quit, 0, "Closes connection"},
    {"TAKETHIS", nntp_cmd_takethis, 0, "takethis <messageid> accepts a news item"},
    {"TAKEHEAD", nntp_cmd_takehead, 0, "takehead <messageid> accepts a news header item"},
    {"CHECK", nntp_cmd_check, 0, "check <messageid> reports if message is wanted"},
    {"HIST_CHECK", nntp_cmd_check, 0, "check <messageid> reports if message is wanted"},
    {"HIST_ADD", nntp_cmd_hist_add, 0, "hist_add <messageid> record mid as received"},
    {"HEAD", nntp_cmd_head, 0, "head <messageid>|num  Retrieves message header"},
    {"GROUP", nntp_cmd_group, 0, "group group.name Select current group"},
    {"ARTICLE", nntp_cmd_article, 0, "article <messageid>|num  Retrieves message"},
    {"BODY", nntp_body, 0, "body <messageid>|num  Retrieves message body"},
    {"HELP", nntp_cmd_help, 0, "Sends help on each command HELP COMMAND"},
    {"MODE", nntp_cmd_mode, 0, "Set various mode options"},
    {"NEXT", nntp_cmd_next, 0, "Find next item if it exists"},
    {"LAST", nntp_cmd_last, 0, "Find previous item if it exists"},
    {"LIST", nntp_cmd_list, 0, "list [active|active.times|newsgroups|subscriptions|overview.fmt]"},
    {"DATE", nntp_cmd_date, 0, "Show server date"},
    {"SLAVE", nntp_cmd_slave, 0, "Tells server that a slave or cache is using this link"},
    {"IHAVE", nntp_cmd_ihave, 0, "Incoming message from another news server"},
    {"STAT", nntp_cmd_stat, 0, "stat <messageid>|num Set current item and check it exists"},
    {"NEWGROUPS", nntp_cmd_newgroups, 0, "newgroups [yy]yymmdd hhmmss [GMT] [<distributions>]"},
    {"NEWNEWS", nntp_cmd_newnews, 0, "newnews newsgroups [yy]yymmdd hhmmss [GMT] [<distributions>]"},
    {"XGTITLE", nntp_cmd_xgtitle, 0, "xgtitle [group pattern] list group titles matching pattern"},
    {"LISTGROUP", nntp_cmd_listgroup, 0, "listgroup [group.name] List all items in this group"},
    {"AUTHINFO", nntp_cmd_authinfo, 0, "authinfo user xxx | pass yyy"},
    {"POST", nntp_cmd_post, 0, "post Send in a new local post"},
    {"XHDR", nntp_cmd_xhdr, 0, "xhdr header [range|MessageID]"},
    {"XPAT", nntp_cmd_xpat, 0, "xpat header [range] wildpat [more patterns]"},
    {"XOVER", nntp_cmd_xover, 0, "xover [range|MessageID]"},
    {"TESTING", nntp_cmd_testing, 0, "testing [range|MessageID]"},
    {"TARNIL", plugged_tarnil, 0, "Tarnil extension"},
    {"XINDEX", plugged_xindex, 0, "Pravik xindex extensions"},
    {"XWIDE", nntp_cmd_xwide, 0, "Pravik xwide"},
    {"YELVAN", nntp_cmd_yelvan, 0, "Pravik yelvan extension for listing news heirarchy"},
    {"XYELVAN", nntp_cmd_yelvan, 0, "Pravik yelvan extension for listing news heirarchy"},
    {"XOFIND", nntp_cmd_xofind, 0, "Pravik ofind extension for searching xover"},
    {"XOSEARCH", nntp_cmd_xosearch, 0, "Pravik xoseaerch extension for searching xover"},
    {"OFIND", nntp_cmd_xofind, 0, "Pravik ofind extension for searching xover"},
    {"FCMD", nntp_cmd_fcmd, 0, "Pravik fcmd tarnil extension (ombrix)"},
    {"TEST_GROUP", nntp_cmd_test_group, 0, "Test group for gaps, non standard"},
    {"XQADD", nntp_cmd_xqadd, 0, "Add an entry to the download queue for this user"},
    {"XQSTATUS", nntp_cmd_xqstatus, 0, "Set status of message ID"},
    {"XQDELETE", nntp_cmd_xqdelete, 0, "Delete messages matching ID "},
    {"XQLIST", nntp_cmd_xqlist, 0, "List messages queued for download"},
    {"", nullptr, 0, ""},
};

namespace {

// Sent by HELP without an argument. HELP with a word takes its text from the table row instead, so
// a new command needs an entry in both places to show up in both.
const char *const help_lines[] = {
    "  authinfo user Name|pass Password",
    "  article [MessageID|Number]",
    "  body [MessageID|Number]",
    "  check MessageID",
    "  date",
    "  group newsgroup",
    "  head [MessageID|Number]",
    "  help",
    "  ihave",
    "  last",
    "  list [active|active.times|newsgroups|subscriptions]",
    "  listgroup newsgroup",
    "  mode stream",
    "  mode reader",
    "  newgroups yymmdd hhmmss [GMT] [<distributions>]",
    "  newnews newsgroups yymmdd hhmmss [GMT] [<distributions>]",
    "  next",
    "  post",
    "  slave",
    "  stat [MessageID|Number]",
    "  takethis MessageID",
    "  xgtitle [group_pattern]",
    "  xhdr header [range|MessageID]",
    "  xover [range]",
    "  xpat header range|MessageID pat [morepat...]\t",
};

// Works in place. The cast matters because toupper is undefined for negative values, which a plain
// char above 127 can be.
void upper(char *text) {
  for (; *text; text++) *text = (char)toupper((unsigned char)*text);
}

}  // namespace

// The compare is case-sensitive and the rows are upper case, so callers must upper-case the word
// first. It also compares whole words: LISTGROUP is tried against LAST and LIST and matches
// neither. The empty word of the last row ends the scan, so that row must stay.
const nntp_cmd *nntp_cmd_find(const char *word) {
  if (!word || !word[0]) return nullptr;
  // Every command looks itself up: rows of another first letter are passed without a compare.
  for (const nntp_cmd *c = nntp_cmd_table; c->word[0]; c++)
    if (c->word[0] == word[0] && strcmp(c->word, word) == 0) return c;
  return nullptr;
}

// The time measured is that of the whole dispatch, so for a transfer command it includes waiting
// for the peer to send the article.
int nntp_command(mlink *m, const char *line) {
  lstat_mark mark;
  lstat_start(&mark, NNTP_TIMING_SLOT);
  int r = nntp_dispatch(m, line);
  lstat_stop(&mark, NNTP_TIMING_SLOT);
  return r;
}

// The handler's result is returned as it is; null input, an empty verb and an unknown command give
// 0. Handlers receive the bounded copy of the line, in the client's own letter case, and not the
// caller's pointer.
int nntp_dispatch(mlink *m, const char *line) {
  if (!m || !line) return 0;
  char copy[NNTP_LINE_SIZE];
  lib_ncpy(copy, line, NNTP_LINE_MAX);
  char verb[NNTP_LINE_SIZE];
  char arg[NNTP_LINE_SIZE];
  arg[0] = 0;
  // Only a space ends the verb. "GROUP alt.test" has its blank at offset 5, so the verb takes 5
  // characters and the argument the 8 after the blank. With a tab instead, the whole line would
  // become the verb and match no row.
  const char *blank = strchr(copy, ' ');
  if (blank) {
    lib_ncpy(verb, copy, (int)(blank - copy));
    const char *rest = blank + 1;
    // The argument is the second word alone: "XHDR subject 1-20" gives "subject", and a handler
    // that needs the range must take it from the line. Two spaces after the verb give an empty
    // argument.
    lib_ncpy(arg, rest, (int)strcspn(rest, " "));
  } else {
    lib_ncpy(verb, copy, NNTP_LINE_MAX);
  }
  // Done after the split so that only the verb changes; the argument and the copy keep their case,
  // which message-ids need.
  upper(verb);
  // However the line is spaced, an AUTHINFO line may carry a password: never into the status.
  size_t first = strcspn(copy, " \t");
  bool secret = strcmp(verb, "AUTHINFO") == 0 || (first == 8 && lib_strnicmp(copy, "AUTHINFO", 8) == 0);
  // The commands of a stream carry a message-id and nothing else the status needs.
  bool streaming = strcmp(verb, "TAKETHIS") == 0 || strcmp(verb, "CHECK") == 0 || strcmp(verb, "TAKEHEAD") == 0;
  // HIST_CHECK shares CHECK's handler but is not counted as streaming, so its reply is not
  // collected and its line takes the masked path below.
  if (streaming) {
    // Only the verb and the id are shown, so no secret can ride along and the filter, which
    // TAKETHIS's first letter sets off, is not run for every article.
    char line_shown[NNTP_LINE_SIZE], shown[NNTP_LOG_TEXT];
    size_t vl = strlen(verb), al = strlen(arg);
    // Clips the id so that verb, blank and id fill at most one byte less than the array. The verb
    // is one of three short words here, so the subtraction cannot go below zero.
    if (vl + 1 + al >= sizeof line_shown) al = sizeof line_shown - vl - 2;
    memcpy(line_shown, verb, vl);
    line_shown[vl] = ' ';
    memcpy(line_shown + vl + 1, arg, al);
    tcp_log_escape(line_shown, (int)(vl + 1 + al), shown, (int)sizeof shown);
    mlink_set_status(m, shown);
  } else if (!secret) {
    // XWIDE carries the usage master's password.
    char shown[NNTP_LOG_TEXT];
    mlink_set_status(m, mask_log_text(copy, shown, (int)sizeof shown));
  }

  // A session in proxy mode sends its reader commands upstream.
  int proxied = 0;
  // The proxy is asked before the table. When it takes the command, its result is returned at
  // once, and neither the buffering switch nor the IDLE status below is reached.
  if (proxy_dispatch(m, verb, copy, &proxied)) return proxied;

  const nntp_cmd *row = nntp_cmd_find(verb);
  if (!row) return verb[0] ? unknown(m, verb, copy) : 0;
  TRACE(row->word);
  // The replies of a stream (CHECK and TAKETHIS) collect in the output buffer until no more
  // input waits; any other command sends them first.
  if (m->link) tcp_set_buffered(m->link, streaming ? 1 : 0);
  int r = row->handler(m, arg, copy);
  char idle[MLINK_TEXT];
  // Built in a separate buffer because the old status is part of the new one. The handler may have
  // changed it meanwhile: a TAKETHIS that ends on "Storedok" leaves "IDLE-Storedok".
  lib_ncpy(idle, "IDLE-", NNTP_STATUS_MAX);
  lib_ncat(idle, m->status, NNTP_STATUS_MAX);
  mlink_set_status(m, idle);
  // A stream's next command follows at once and its point says this one ended.
  if (!streaming) TRACE("nntp_done");
  return r;
}

// ---- Fixed-reply handlers ----

int nntp_cmd_quit(mlink *m, const char *, const char *) {
  // The reply is issued before the session is marked as closing. QUIT is not a streaming verb, so
  // the dispatcher has already turned collecting off and earlier stream replies go out ahead of
  // the 205.
  imsg("quit received for ip %s\n", m->who.peer_name);
  nntp_printf(m, "205 Command QUIT, disconnecting\r\n");
  set_closing(m, 1);
  return 1;
}

int nntp_cmd_help(mlink *m, const char *arg, const char *) {
  std::string text;
  if (arg && arg[0]) {
    char word[NNTP_LINE_SIZE];
    // The argument arrives in the client's case, so a copy is upper-cased for the lookup: "help
    // xover" finds the XOVER row.
    lib_ncpy(word, arg, NNTP_LINE_MAX);
    upper(word);
    const nntp_cmd *row = nntp_cmd_find(word);
    if (row)
      text = std::string("100 ") + row->help + "\r\n";
    else
      text = "100-No such command\r\n";
  } else {
    text = "100 Legal commands\r\n";
    for (const char *l : help_lines) text.append(l).append("\r\n");
  }
  // The line with a lone dot ends the multi-line reply; without it a client would go on reading.
  text += ".\r\n";
  // The whole reply leaves in one write.
  nntp_reply_text(m, text.c_str(), (int)text.size());
  return 1;
}

// Only "zarvonews" changes the session here. "stream" is just acknowledged, since the dispatcher
// turns reply collecting on by verb and not by mode.
int nntp_cmd_mode(mlink *m, const char *arg, const char *) {
  if (!arg) arg = "";
  if (lib_stricmp(arg, "stream") == 0) {
    nntp_printf(m, "203 StreamOK\r\n");
  } else if (lib_stricmp(arg, "zarvonews") == 0) {
    nntp_printf(m, "203 ZarvoNews reader ok\r\n");
    m->reader_mode = 1;
  } else if (lib_stricmp(arg, "reader") == 0) {
    nntp_printf(m, "200 Reader mode is enabled anyway\r\n");
  } else if (lib_stricmp(arg, "headfeed") == 0) {
    // Reports the flag without setting it. The same flag makes TAKETHIS and IHAVE treat their
    // articles as header only.
    if (m->header_feed)
      nntp_printf(m, "250 Mode Command ok\r\n");
    else
      nntp_printf(m, "500 Not enabled, set g_access_header %s in zarvomail.ini\r\n", m->who.peer_name);
  } else {
    nntp_printf(m, "500 syntax error, unknown mode option (%s) \r\n", arg);
  }
  return 1;
}

int nntp_cmd_date(mlink *m, const char *, const char *) {
  time_t now = time(nullptr);
  struct tm tm;
  lib_gmtime_r(&now, &tm);
  int year = tm.tm_year + 1900;
  // The digit loop below writes exactly four digits for the year, so any other width goes through
  // the general format.
  if (year < 1000 || year > 9999) {
    nntp_printf(m, "111 %d%02d%02d%02d%02d%02d\r\n", year, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
    return 1;
  }
  // Clients poll DATE to keep a connection alive: its digits cost no general format.
  char reply[24] = "111 ";
  int n = 4;
  // Each value gives two digits, so the year is split: 2024 becomes 20 and 24. tm_mon counts from
  // 0, hence the 1 added.
  for (int v : {year / 100, year % 100, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec}) {
    // A value of 7 gives '0' and then '7', so the zero padding needs no extra case.
    reply[n++] = (char)('0' + v / 10 % 10);
    reply[n++] = (char)('0' + v % 10);
  }
  reply[n++] = '\r';
  reply[n++] = '\n';
  // 4 characters of code, 14 digits and CR LF make n 20; the terminator is the 21st of the 24
  // bytes and is not counted in the length sent.
  reply[n] = 0;
  nntp_reply_text(m, reply, n);
  return 1;
}

// Acknowledges only; nothing in the session changes.
int nntp_cmd_slave(mlink *m, const char *, const char *) {
  nntp_printf(m, "202 slave status noted\r\n");
  return 1;
}

int nntp_cmd_noop(mlink *m, const char *, const char *) {
  nntp_printf(m, "250 Command NOOP OK\r\n");
  return 1;
}
