// The control protocol's usage limit commands: the area and limit reports, the recount, and the
// day, month and user resets of the quotas.
#include "news/control/tarnil_int.h"
#include "news/link/mlink.h"
#include "news/settings/nini.h"
#include "news/settings/setused.h"
#include "runtime/lib_strlist.h"
#include "runtime/limit.h"
#include "runtime/tcplib.h"
#include "runtime/vini.h"

// Answers the usage limit commands by passing their arguments on to the limit and quota functions.
// The area report first gathers area names from the global settings table and the domain tables
// after it, moving one view from table to table under the settings lock. The lock is released
// before the report is written to the client, so a slow connection does not hold up the settings.
int tarnil_area_report(mlink *m) {
  strlist *names = nullptr;
  vini_handle *view = nullptr;
  VINI_HANDLE_NEW(&view);
  VINI_LOCK();
  vini_table *own = vini_handle_table(view);
  for (vini_table *t = vini_global(); t; t = vini_domain_next(t)) {
    vini_handle_switch(view, t);
    vini_cursor cur;
    for (vini_cursor *c = vini_find_own(view, NINI_AREA, &cur); c; c = vini_next_ptr(c)) {
      const char *name = vini_cur_ptr(c, "name");
      if (name && name[0]) STRLIST_ADD(&names, name, 0);
    }
  }
  // The walk leaves the view on the last table it visited, so it goes back to its own before it is
  // freed.
  if (own) vini_handle_switch(view, own);
  vini_unlock();
  VINI_HANDLE_FREE(&view);
  int r = limit_report("limit_report.txt", tcp_write, m ? m->link : nullptr, names);
  strlist_free(&names);
  return r;
}

int tarnil_row_setused_all(tarnil_call *c) { return setused(c->ch); }
int tarnil_row_area_report(tarnil_call *c) { return tarnil_area_report(c->m); }

int tarnil_row_limit_report(tarnil_call *c) {
  tarnil_printf(c->ch, " Gernating limit_report.txt\n");
  return limit_report("limit_report.txt", tcp_write, c->ch, nullptr);
}

int tarnil_row_limit_newday(tarnil_call *c) {
  tarnil_printf(c->ch, " Fake newday for limits\n");
  return limit_reset_all();
}

int tarnil_row_limit_newmonth(tarnil_call *c) {
  int day = tarnil_num(c->a1);
  tarnil_printf(c->ch, " Fake newmonth for limits - day %d\n", day);
  return limit_day_roll(day);
}

int tarnil_row_limit_reset(tarnil_call *c) {
  tarnil_printf(c->ch, " reset quota for user (%s)\n", c->a1);
  return limit_reset_user(c->a1);
}
