// A connection's group rights and transfer limits from its domain's usergroup and area rows.
#include "news/settings/mini.h"

#include <string.h>

#include "common/utoken.h"
#include "news/settings/nini.h"
#include "news/settings/setdomain.h"
#include "runtime/dstr.h"
#include "runtime/emsg.h"
#include "runtime/lib_match.h"
#include "runtime/lib_size.h"
#include "runtime/lib_strlist.h"
#include "runtime/lib_text.h"
#include "runtime/vini.h"

namespace {

// Web reader connections, and those whose real client a front end announced, match "lumbrin".
bool via_web(const access_link *s) { return access_who(s).web_reader || access_who(s).realip; }

// Creates the list on first use, so a zeroed link needs no setup before its rights are built.
dstr *list_of(dstr **ds) {
  if (!*ds) {
    DSTR_NEW(ds);
    dstr_memonly(*ds, 1);
  }
  return *ds;
}

void list_set(dstr **ds, const char *text) { dstr_assign(list_of(ds), text); }

// Appends "," and text (nothing for an empty text).
void list_append(dstr **ds, const char *text) {
  if (!text || !text[0]) return;
  dstr *d = list_of(ds);
  if (dstr_len(d) > 0) dstr_cat(d, ",");
  dstr_cat(d, text);
}

// Limits are held to 0..2147483647: a parsed 3000000000 becomes 2147483647 and a negative value 0.
int parse_int(const char *text) {
  long long v = lib_size_parse_bytes(text);
  if (v > 0x7fffffff) return 0x7fffffff;
  if (v < 0) return 0;
  return (int)v;
}

// With a token: the row's name matches one of its group names or access groups, or is
// "loggedin". Without: the name is "notloggedin".
bool usergroup_name_matches(access_link *s, const char *name) {
  // A connection without a token can match by this one name only; patterns are not applied to it.
  if (!access_who(s).user) return lib_stricmp(name, "notloggedin") == 0;
  for (strlist *g = access_who(s).user->groups; g; g = g->next) {
    if (lib_list_match(name, g->text)) {
      dmsg("usergroup: MATCHED (%s) (%s)\n", name, g->text);
      return true;
    }
    dmsg("usergroup: nomatch (%s) (%s)\n", name, g->text);
  }
  // Reached only when no group name matched, so a hit among the group names spares this second
  // walk.
  for (strlist *g = access_who(s).user->access_groups; g; g = g->next) {
    if (lib_list_match(name, g->text)) {
      dmsg("usergroup: MATCHED (%s) (%s)\n", name, g->text);
      return true;
    }
    dmsg("usergroup: 2nomatch (%s) (%s)\n", name, g->text);
  }
  return lib_stricmp(name, "loggedin") == 0;
}

}  // namespace

// The groups of all matching rows pile up on top of the domain's base list, whereas con, speed,
// daily and monthly are overwritten by each match. With two matching rows of con 2 and con 5, the
// user gets the groups of both and con 5. The view must already be on the right domain, since the
// rows are read through it.
int mini_usergroup(access_link *s) {
  vini_handle *view = access_view(s);
  s->user_daily = s->user_monthly = 0;
  s->user_con = 0;
  const char *access = nini_view_str(view, NINI_ACCESS_GROUPS);
  list_set(&s->visible, access);
  list_set(&s->post, access);
  // Only the visible list gets this placeholder; the post list may stay empty until a row adds to
  // it.
  if (dstr_len(s->visible) == 0) list_set(&s->visible, "!*");
  dmsg("mini_usergroup domain (%s) initially (%s)\n", nini_domain_name(view), access_visible(s));
  // The name under which the limits are counted: the user name, or the peer name for a connection
  // that has none.
  lib_ncpy(s->limit_key, access_who(s).user_name[0] ? access_who(s).user_name : access_who(s).peer_name, ACCESS_KEY_SIZE - 1);

  int byip = 0, force = 0;
  vini_cursor cur;
  for (vini_cursor *c = vini_find_ptr(view, NINI_USERGROUP, &cur); c; c = vini_next_ptr(c)) {
    const char *name = vini_cur_ptr(c, "name");
    bool matched = usergroup_name_matches(s, name);
    // Runs after the group match and can undo it: a row whose name covers "lumbrin" is not for
    // connections that did not come through the web.
    if (matched && name[0] && lib_list_match(name, "lumbrin") && !via_web(s)) matched = false;
    if (via_web(s) && strcmp(name, "lumbrin") == 0) {
      imsg("Matched because it was a lumbrin connection (%s)\n", name);
      matched = true;
    }
    if (!matched) continue;
    const char *ip = vini_cur_ptr(c, "ip");
    // An ip list on the row narrows it further; a refused peer goes on to the next row and takes
    // nothing from this one.
    if (ip[0] && !access_peer_match(ip, access_who(s).peer_addr, access_who(s).peer_name)) continue;

    const char *groups = vini_cur_ptr(c, "groups");
    const char *post = vini_cur_ptr(c, "post");
    imsg("mini_usergroup matched so adding (%s)\n", groups);
    list_append(&s->visible, groups);
    list_append(&s->post, post[0] ? post : groups);
    // A web connection in a row not meant for the web gets its connection limit from the setting,
    // so the row's con is ignored. In a row whose name covers "lumbrin", the row's own con counts.
    if (via_web(s) && !lib_list_match(name, "lumbrin"))
      s->user_con = nini_view_atoi(view, NINI_G_CON_PERIP_LUMBRIN);
    else
      s->user_con = parse_int(vini_cur_ptr(c, "con"));
    s->speed = parse_int(vini_cur_ptr(c, "speed"));
    s->user_daily = lib_size_parse_double(vini_cur_ptr(c, "daily"));
    s->user_monthly = lib_size_parse_double(vini_cur_ptr(c, "monthly"));
    byip = vini_cur_ptr_True(c, "byip");
    force = vini_cur_ptr_True(c, "force");
    // Ends the walk after this row has been applied, which lets an early row keep later ones from
    // overriding its limits.
    if (vini_cur_ptr_True(c, "break")) break;
  }
  // Applied after the loop, so a byip in an earlier match is dropped when a later match lacks it.
  if (byip) {
    lib_ncpy(s->limit_key, access_who(s).peer_name, ACCESS_KEY_SIZE - 1);
    s->force = force;
  }
  // Limits from authentication are applied last and therefore win over any row; 0 leaves the row's
  // limit in place.
  if (s->auth_daily != 0) {
    s->user_daily = s->auth_daily;
    imsg("limit: Applying authent module daily limit %f\n", s->auth_daily);
  }
  if (s->auth_monthly != 0) {
    s->user_monthly = s->auth_monthly;
    imsg("limit: Applying authent module monthly limit %f\n", s->auth_monthly);
  }
  imsg("usergroup: limits con=%d speed=%d daily=%g monthly=%g %.100s\n", s->user_con, s->speed, s->user_daily,
       s->user_monthly, access_visible(s));
  return 1;
}

// Expects the lists as mini_usergroup left them and extends them; in the other order the area's
// groups would be lost when the lists are rebuilt. Returns 0 with the area limits cleared when no
// row admits the peer.
int mini_area(access_link *s, char *area) {
  vini_handle *view = access_view(s);
  s->area_daily = s->area_monthly = 0;
  s->area_con = 0;
  int applied = 0;
  char last[ACCESS_AREA_SIZE] = "";
  vini_cursor cur;
  for (vini_cursor *c = vini_find_ptr(view, NINI_AREA, &cur); c; c = vini_next_ptr(c)) {
    // No test for an empty ip is needed: access_peer_match admits everyone on an empty list.
    if (!access_peer_match(vini_cur_ptr(c, "ip"), access_who(s).peer_addr, access_who(s).peer_name)) continue;
    applied = 1;
    lib_ncpy(last, vini_cur_ptr(c, "name"), ACCESS_AREA_SIZE - 1);
    const char *groups = vini_cur_ptr(c, "groups");
    list_append(&s->visible, groups);
    list_append(&s->post, groups);
    int speed = parse_int(vini_cur_ptr(c, "speed"));
    // A row without a speed leaves the one from the usergroup rows or an earlier area in force,
    // while con, daily and monthly are taken over even when they are 0.
    if (speed > 0) s->speed = speed;
    s->area_con = parse_int(vini_cur_ptr(c, "con"));
    s->area_daily = lib_size_parse_double(vini_cur_ptr(c, "daily"));
    s->area_monthly = lib_size_parse_double(vini_cur_ptr(c, "monthly"));
    if (vini_cur_ptr_True(c, "break")) break;
  }
  if (!applied) return 0;
  if (area) lib_ncpy(area, last, ACCESS_AREA_SIZE - 1);
  imsg("area: (%s) daily=%f monthly=%f groups=%s ncon=%d\n", last, s->area_daily, s->area_monthly,
       access_visible(s), s->area_con);
  return 1;
}
