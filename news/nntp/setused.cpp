// The usage recount and the control protocol's usage limit commands.
#include "news/nntp/setused.h"

#include <string.h>

#include "news/control/tarnil_int.h"
#include "news/link/mlink.h"
#include "news/settings/nini.h"
#include "news/settings/nlib.h"
#include "runtime/emsg.h"
#include "runtime/emsg_channel.h"
#include "runtime/ex_auth.h"
#include "runtime/lib_strlist.h"
#include "runtime/lib_text.h"
#include "runtime/limit.h"
#include "runtime/tcplib.h"
#include "runtime/vini.h"

// Copies each user's usage for the month from the limit counters into the "newsused" field of the
// user's record. The search first gathers matching records into a list, and only when it has ended
// are they set one by one, so a failed search changes nothing. Progress goes to the control
// channel if there is one, and to the log either way. The remaining functions are control commands
// that write limit reports or reset limit counters.
int setused_collect(void *context, const char *line) {
  setused_run *run = (setused_run *)context;
  // Records past the cap are dropped, but the answer is the same 1, so the search sees no
  // difference.
  if (!run || !line || run->count >= SETUSED_MAX_RECORDS) return 1;
  STRLIST_ADD(&run->records, line, 0);
  run->count++;
  return 1;
}

// Takes the second word of a record line: "user bob x" gives "bob". The result is empty when the
// line has no space or has two in a row after the first word. The buffer must hold
// SETUSED_TEXT_SIZE bytes.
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
  // Stored in thousands and rounded to a whole number: 1,234,567 becomes "1235".
  lib_snprintf(value, (int)sizeof value, "%.0f", limit_get_month(user) / 1000);
  char reply[NLIB_TEXT_SIZE] = "";
  if (newsused_set_user(user, line, "newsused", value, reply)) {
    if (ch) tarnil_printf(ch, "set %s newsused=%s\r\n", user, value);
    imsg("set %s newsused=%s\n", user, value);
    return 1;
  }
  if (ch) tarnil_printf(ch, "Problem setting user %s\r\n", reply);
  emsg_channel(EMSG_CH_SETUSED, "Problem setting user %s\n", reply);
  return 0;
}

int setused(tcp_channel *ch) {
  setused_run run{};
  char err[SETUSED_TEXT_SIZE] = "";
  if (!ex_search("*", err, (int)sizeof err, setused_collect, &run)) {
    if (ch) tarnil_printf(ch, "Search failed (%s)\n", err);
    emsg_channel(EMSG_CH_SETUSED, "setused: Search failed (%s)\n", err);
    // A search may fail after handing over some records, so the list is freed here too.
    strlist_free(&run.records);
    return 0;
  }
  emsg_channel(EMSG_CH_SETUSED, "setused: Search found %d records %d\n", run.count, SETUSED_MAX_RECORDS);
  // The helper sent the records in order; set them in that order.
  strlist_reverse(&run.records, __FILE__, __LINE__);
  int done = 0;
  // One record that can't be set does not stop the rest; it only lowers the done count, and the
  // run still returns 1.
  for (strlist *s = run.records; s; s = s->next) done += setused_record(ch, s->text);
  strlist_free(&run.records);
  emsg_channel(EMSG_CH_SETUSED, "setused: finished %d/%d records\n", done, run.count);
  return 1;
}

// Gathers the area names from the global settings table and every domain table, then asks for a
// limit report on those names.
int tarnil_area_report(mlink *m) {
  strlist *names = nullptr;
  vini_handle *view = nullptr;
  VINI_HANDLE_NEW(&view);
  VINI_LOCK();
  // Remembered because the loop points the view at other tables; it is switched back before the
  // handle is freed.
  vini_table *own = vini_handle_table(view);
  for (vini_table *t = vini_global(); t; t = vini_domain_next(t)) {
    vini_handle_switch(view, t);
    vini_cursor cur;
    for (vini_cursor *c = vini_find_own(view, NINI_AREA, &cur); c; c = vini_next_ptr(c)) {
      const char *name = vini_cur_ptr(c, "name");
      if (name && name[0]) STRLIST_ADD(&names, name, 0);
    }
  }
  if (own) vini_handle_switch(view, own);
  vini_unlock();
  VINI_HANDLE_FREE(&view);
  // Runs after the unlock, so the settings lock is not held while the report is written to the
  // client.
  int r = limit_report("limit_report.txt", tcp_write, m ? m->link : nullptr, names);
  strlist_free(&names);
  return r;
}

// ---- The control rows ----

int tarnil_row_setused_all(tarnil_call *c) { return setused(c->ch); }
int tarnil_row_area_report(tarnil_call *c) { return tarnil_area_report(c->m); }

int tarnil_row_limit_report(tarnil_call *c) {
  tarnil_printf(c->ch, " Gernating limit_report.txt\n");
  // No name list is passed here, unlike in the area report.
  return limit_report("limit_report.txt", tcp_write, c->ch, nullptr);
}

int tarnil_row_limit_newday(tarnil_call *c) {
  tarnil_printf(c->ch, " Fake newday for limits\n");
  return limit_reset_all();
}

int tarnil_row_limit_newmonth(tarnil_call *c) {
  // The day comes from the command's argument, not from the clock.
  int day = tarnil_num(c->a1);
  tarnil_printf(c->ch, " Fake newmonth for limits - day %d\n", day);
  return limit_day_roll(day);
}

int tarnil_row_limit_reset(tarnil_call *c) {
  tarnil_printf(c->ch, " reset quota for user (%s)\n", c->a1);
  return limit_reset_user(c->a1);
}
