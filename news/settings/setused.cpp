// The usage recount.
#include "news/settings/setused.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "news/settings/nini.h"
#include "news/settings/nlib.h"
#include "runtime/emsg.h"
#include "runtime/emsg_channel.h"
#include "runtime/ex_auth.h"
#include "runtime/lib_strlist.h"
#include "runtime/lib_text.h"
#include "runtime/limit.h"
#include "runtime/tcplib.h"

namespace {

// A progress line to the control session that asked for the run. The lines are short (a user
// word and a figure, or one reply of the helper), so they are never cut here.
void say(tcp_channel *ch, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Copies each user's month volume into the user's record as newsused. setused lets ex_search feed
// record lines to setused_collect, restores their order and passes them one by one to
// setused_record, which extracts the user name, formats the figure and sends it off. Progress goes
// to the log and, through say, to the control channel if there is one.
void say(tcp_channel *ch, const char *fmt, ...) {
  if (!ch) return;
  char line[3 * SETUSED_TEXT_SIZE];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  // vsnprintf returns the length of the untruncated text, so the count is limited to what line
  // holds.
  if (n > 0) tcp_write(ch, line, n < (int)sizeof line ? n : (int)sizeof line - 1);
}

}  // namespace

// Returns 1 for dropped lines as well, so records past the limit are passed over without telling
// ex_search.
int setused_collect(void *context, const char *line) {
  setused_run *run = (setused_run *)context;
  if (!run || !line || run->count >= SETUSED_MAX_RECORDS) return 1;
  STRLIST_ADD(&run->records, line, 0);
  run->count++;
  return 1;
}

// "x joe a=1" gives "joe". Two blanks in a row after the first word give "", which setused_record
// skips.
char *setused_user_word(const char *line, char *user) {
  user[0] = 0;
  const char *blank = line ? strchr(line, ' ') : nullptr;
  if (!blank) return user;
  blank++;
  int n = (int)strcspn(blank, " ");
  lib_ncpy(user, blank, n < SETUSED_TEXT_SIZE - 1 ? n : SETUSED_TEXT_SIZE - 1);
  return user;
}

int setused_record(tcp_channel *ch, const char *line) {
  char user[SETUSED_TEXT_SIZE];
  if (!setused_user_word(line, user)[0]) return 0;
  char value[100];
  // Divided by 1000 and rounded to a whole number: 1,234,567 becomes "1235".
  lib_snprintf(value, (int)sizeof value, "%.0f", limit_get_month(user) / 1000);
  char reply[NLIB_TEXT_SIZE] = "";
  if (newsused_set_user(user, line, "newsused", value, reply)) {
    say(ch, "set %s newsused=%s\r\n", user, value);
    imsg("set %s newsused=%s\n", user, value);
    return 1;
  }
  say(ch, "Problem setting user %s\r\n", reply);
  emsg_channel(EMSG_CH_SETUSED, "Problem setting user %s\n", reply);
  return 0;
}

int setused(tcp_channel *ch) {
  setused_run run{};
  char err[SETUSED_TEXT_SIZE] = "";
  // A failed search writes nothing, even if some records had already arrived.
  if (!ex_search("*", err, (int)sizeof err, setused_collect, &run)) {
    say(ch, "Search failed (%s)\n", err);
    emsg_channel(EMSG_CH_SETUSED, "setused: Search failed (%s)\n", err);
    strlist_free(&run.records);
    return 0;
  }
  emsg_channel(EMSG_CH_SETUSED, "setused: Search found %d records %d\n", run.count, SETUSED_MAX_RECORDS);
  // The helper sent the records in order; set them in that order.
  strlist_reverse(&run.records, __FILE__, __LINE__);
  int done = 0;
  // A user that fails adds 0 and the loop goes on, so the run still returns 1; only the logged
  // done/count pair shows the difference.
  for (strlist *s = run.records; s; s = s->next) done += setused_record(ch, s->text);
  strlist_free(&run.records);
  emsg_channel(EMSG_CH_SETUSED, "setused: finished %d/%d records\n", done, run.count);
  return 1;
}
