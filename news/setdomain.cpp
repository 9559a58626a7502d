// The virtual domain, class, user group and area of a connection, and the access decision.
#include "news/setdomain.h"

#include <ctype.h>
#include <string.h>

#include "common/emsg.h"
#include "common/utoken.h"
#include "news/mlink.h"
#include "news/nini.h"
#include "runtime/dstr.h"
#include "runtime/lib_match.h"
#include "runtime/lib_size.h"
#include "runtime/lib_strlist.h"
#include "runtime/lib_text.h"
#include "runtime/vini.h"

namespace {

// Characters kept of one entry in a peer list, its leading "!" included; access_peer_match adds
// one byte for the terminator.
enum { PATTERN_MAX = 100 };

// A link without an identity gets one shared empty identity, so the functions here read its fields
// without testing s->who. Otherwise the result refers to the link's own identity, not to a copy.
const mlink_identity &who_of(const access_link *s) {
  static const mlink_identity nobody{};
  return s->who ? *s->who : nobody;
}

// Web reader connections, and those whose real client a front end announced, match "lumbrin".
bool via_web(const access_link *s) { return who_of(s).web_reader || who_of(s).realip; }

// The view is made on first use, which is why access_link_init can leave it null. Later calls
// return the same handle until nini_link_release frees it.
vini_handle *view_of(access_link *s) {
  if (!s->view) VINI_HANDLE_NEW(&s->view);
  return s->view;
}

// Lists are made on first use as well; access_link_free gives them back.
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

// A list that was never made reads as "", so access_visible and access_post return text before
// mini_usergroup has run, too.
const char *list_text(dstr *ds) { return ds ? dstr_buf(ds) : ""; }

// Clamps to the range of a non-negative int: a parsed value of 3000000000 gives 2147483647, and -5
// gives 0.
int parse_int(const char *text) {
  long long v = lib_size_parse_bytes(text);
  if (v > 0x7fffffff) return 0x7fffffff;
  if (v < 0) return 0;
  return (int)v;
}

// With a token: the row's name matches one of its group names or access groups, or is
// "loggedin". Without: the name is "notloggedin".
bool usergroup_name_matches(access_link *s, const char *name) {
  // Without a token the name is compared as a whole, not as a pattern list, so a row named "*"
  // does not match here.
  if (!who_of(s).user) return lib_stricmp(name, "notloggedin") == 0;
  for (strlist *g = who_of(s).user->groups; g; g = g->next) {
    if (lib_list_match(name, g->text)) {
      dmsg("usergroup: MATCHED (%s) (%s)\n", name, g->text);
      return true;
    }
    dmsg("usergroup: nomatch (%s) (%s)\n", name, g->text);
  }
  // Access groups are tried only after every group name has failed; the first hit in either list
  // decides.
  for (strlist *g = who_of(s).user->access_groups; g; g = g->next) {
    if (lib_list_match(name, g->text)) {
      dmsg("usergroup: MATCHED (%s) (%s)\n", name, g->text);
      return true;
    }
    dmsg("usergroup: 2nomatch (%s) (%s)\n", name, g->text);
  }
  return lib_stricmp(name, "loggedin") == 0;
}

}  // namespace

// Zeroing leaves the view and both lists null, the state in which view_of and list_of create them.
// Calling this on a link in use would lose those pointers without freeing them.
int access_link_init(access_link *s) {
  memset(s, 0, sizeof *s);
  return 1;
}

// Gives back the view and the two lists but not the struct itself, which stays with the caller. A
// null link is accepted.
int access_link_free(access_link *s) {
  if (!s) return 1;
  nini_link_release(s);
  if (s->visible) dstr_free(&s->visible);
  if (s->post) dstr_free(&s->post);
  return 1;
}

const char *access_visible(access_link *s) { return list_text(s->visible); }
const char *access_post(access_link *s) { return list_text(s->post); }

// Walks the comma-separated list to its end, and the last entry that matches decides, so order
// matters: with "*.lab,!bad.lab" the host "bad.lab" first sets 1, then 0, and is refused, while
// the reverse order would admit it. An empty list admits everyone; a list in which nothing matches
// admits nobody. Without a host name the address stands in for it.
int access_peer_match(const char *list, const char *addr, const char *host) {
  if (!list || !list[0]) return 1;
  if (!addr) addr = "";
  if (!host || !host[0]) host = addr;
  int result = 0;
  const char *p = list;
  for (;;) {
    const char *comma = strchr(p, ',');
    size_t len = comma ? (size_t)(comma - p) : strlen(p);
    char pattern[PATTERN_MAX + 1];
    lib_ncpy(pattern, p, len < PATTERN_MAX ? (int)len : PATTERN_MAX);
    // The "!" is cut off before matching and only turns the outcome of a hit to 0; an entry that
    // does not match leaves the result as it was.
    bool negate = pattern[0] == '!';
    const char *body = negate ? pattern + 1 : pattern;
    if (body[0]) {
      // Address patterns never match a name (lib_pattern_match), so a digit-led pattern is also
      // tried on the numeric address.
      bool hit = lib_list_match(body, host) || (isdigit((unsigned char)body[0]) && lib_list_match(body, addr));
      if (hit) result = negate ? 0 : 1;
    }
    if (!comma) break;
    p = comma + 1;
  }
  return result;
}

// Moves the link's view to the first domain whose address or name equals key, compared with case.
// With no match, replace sends the view to the first table; without replace the view stays where
// it was. The result is 1 in each case, so a caller cannot tell from it whether a domain matched.
int setdomain(access_link *s, const char *key, int replace) {
  vini_handle *view = view_of(s);
  if (!key) key = "";
  dmsg("setdomain (%.500s)\n", key);
  VINI_LOCK();
  vini_table *match = nullptr;
  // The store's lock is held for the whole walk and the switch, because t is a plain pointer into
  // a chain that a reload may replace. An empty key skips the walk, so it cannot match a domain
  // that has no address.
  for (vini_table *t = vini_global(); t && key[0]; t = vini_domain_next(t)) {
    const char *address = vini_table_get_p(t, NINI_VDOMAIN, "address");
    const char *name = vini_table_get_p(t, NINI_VDOMAIN, "name");
    dmsg("Searching domain %p for %.500s\n", (void *)t, key);
    dmsg("Domain address %.500s %.500s\n", address, name);
    if (strcmp(address, key) == 0) {
      dmsg("Setting DOMAIN to this one (%s)\n", key);
      match = t;
      break;
    }
    if (strcmp(name, key) == 0) {
      dmsg("Setting DOMAIN to this one (%s) due to name\n", key);
      match = t;
      break;
    }
  }
  // The view keeps its counted reference until it moves, so the table it was on stays alive
  // whatever a reload does meanwhile.
  if (match)
    vini_handle_switch(view, match);
  else if (replace && vini_global())
    vini_handle_switch(view, vini_global());
  vini_unlock();
  return 1;
}

// Splits login at its domain part and moves the view to the domain of that name. With "#" as
// separator, "joe#news" looks for the domain "news". The caller's buffer is changed: unless
// NINI_G_USER_KEEPDOMAIN is set, login is left as "joe", even when no such domain exists and the
// result is 0.
int setdomain_byuser(access_link *s, char *login) {
  vini_handle *view = view_of(s);
  if (!login) return 0;
  char seps[101];
  lib_ncpy(seps, nini_view_str(view, NINI_G_DOMAIN_SEPARATOR), 100);
  // An "@" anywhere wins over the configured separators; only without one is the first character
  // found in seps used.
  char *sep = strchr(login, '@');
  if (!sep && seps[0])
    for (char *p = login; *p && !sep; p++)
      if (strchr(seps, *p)) sep = p;
  if (!sep) return 0;
  char domain[1000];
  lib_ncpy(domain, sep + 1, 999);
  if (!nini_view_int(view, NINI_G_USER_KEEPDOMAIN)) *sep = 0;
  imsg("setdomain byuser (%.500s) (%.500s)\n", login, domain);
  if (!domain[0]) return 0;

  int found = 0;
  VINI_LOCK();
  for (vini_table *t = vini_global(); t; t = vini_domain_next(t)) {
    if (strcmp(vini_table_get_p(t, NINI_VDOMAIN, "name"), domain) != 0) continue;
    imsg("Setting DOMAIN to this one (%s) (%s)\n", domain, vini_table_get_p(t, NINI_VDOMAIN, "address"));
    vini_handle_switch(view, t);
    found = 1;
    break;
  }
  vini_unlock();
  return found;
}

// Picks the class for login from the table the view is on, so the domain has to be settled first.
// The last class that fits wins, since the loop has no early exit: a general class placed first
// can be overridden by a narrower one further down.
int setclass(access_link *s, const char *login) {
  vini_handle *view = view_of(s);
  if (!login) login = "";
  VINI_LOCK();
  vini_table *chosen = nullptr;
  for (vini_table *c = vini_class_first(vini_handle_table(view)); c; c = vini_class_next(c)) {
    const char *users = vini_table_get_p(c, NINI_CLASS, "users");
    bool ok = false;
    // A class with a users list is decided by that list alone and its groups are not looked at.
    // With both empty, the class fits every login.
    if (users[0]) {
      ok = lib_list_match_trim(users, login) != 0;
    } else {
      char groups[1000];
      lib_ncpy(groups, vini_table_get_p(c, NINI_CLASS, "groups"), 999);
      lib_str_lower(groups);
      ok = !groups[0];
      for (strlist *g = who_of(s).user ? who_of(s).user->groups : nullptr; g && !ok; g = g->next)
        ok = lib_list_match(groups, g->text) != 0;
    }
    const char *from = vini_table_get_p(c, NINI_CLASS, "from");
    // The peer restriction can only take a fit away, never grant one.
    if (ok && from[0] && !access_peer_match(from, who_of(s).peer_addr, who_of(s).peer_name)) ok = false;
    if (ok) chosen = c;
  }
  // Also runs with null when nothing fitted, so the view does not keep the class of an earlier
  // login. It stays under the lock because chosen is a plain pointer into the store.
  vini_handle_set_class(view, chosen);
  vini_unlock();
  if (chosen) {
    dmsg("setclass DONE\n");
    return 1;
  }
  emsg("No valid class found for this user\n");
  return 0;
}

// Rebuilds both group lists from the domain's base list and then goes through the usergroup rows
// in order. Groups add up over the matching rows, while the limits are overwritten, so the last
// matching row sets them. Run it before mini_area, whose additions it would wipe.
int mini_usergroup(access_link *s) {
  vini_handle *view = view_of(s);
  s->user_daily = s->user_monthly = 0;
  s->user_con = 0;
  const char *access = nini_view_str(view, NINI_ACCESS_GROUPS);
  list_set(&s->visible, access);
  list_set(&s->post, access);
  // Starting from an empty base list, a row with groups "comp.*" gives visible "!*,comp.*" but
  // post "comp.*".
  if (dstr_len(s->visible) == 0) list_set(&s->visible, "!*");
  dmsg("mini_usergroup domain (%s) initially (%s)\n", nini_domain_name(view), access_visible(s));
  lib_ncpy(s->limit_key, who_of(s).user_name[0] ? who_of(s).user_name : who_of(s).peer_name, ACCESS_KEY_SIZE - 1);

  // Kept outside the loop because only the last matching row's values count; they are applied
  // after it.
  int byip = 0, force = 0;
  vini_cursor cur;
  for (vini_cursor *c = vini_find_ptr(view, NINI_USERGROUP, &cur); c; c = vini_next_ptr(c)) {
    const char *name = vini_cur_ptr(c, "name");
    bool matched = usergroup_name_matches(s, name);
    // A row whose name covers "lumbrin" is withheld from other connections even when one of the
    // token's groups matched it.
    if (matched && name[0] && lib_list_match(name, "lumbrin") && !via_web(s)) matched = false;
    if (via_web(s) && strcmp(name, "lumbrin") == 0) {
      imsg("Matched because it was a lumbrin connection (%s)\n", name);
      matched = true;
    }
    if (!matched) continue;
    const char *ip = vini_cur_ptr(c, "ip");
    if (ip[0] && !access_peer_match(ip, who_of(s).peer_addr, who_of(s).peer_name)) continue;

    const char *groups = vini_cur_ptr(c, "groups");
    const char *post = vini_cur_ptr(c, "post");
    imsg("mini_usergroup matched so adding (%s)\n", groups);
    list_append(&s->visible, groups);
    // A row without its own post list grants posting in the groups it makes visible.
    list_append(&s->post, post[0] ? post : groups);
    if (via_web(s) && !lib_list_match(name, "lumbrin"))
      s->user_con = nini_view_atoi(view, NINI_G_CON_PERIP_LUMBRIN);
    else
      s->user_con = parse_int(vini_cur_ptr(c, "con"));
    s->speed = parse_int(vini_cur_ptr(c, "speed"));
    s->user_daily = lib_size_parse_double(vini_cur_ptr(c, "daily"));
    s->user_monthly = lib_size_parse_double(vini_cur_ptr(c, "monthly"));
    byip = vini_cur_ptr_True(c, "byip");
    force = vini_cur_ptr_True(c, "force");
    if (vini_cur_ptr_True(c, "break")) break;
  }
  // Counts the limits by peer name instead of by user, so several logins from one peer share them.
  if (byip) {
    lib_ncpy(s->limit_key, who_of(s).peer_name, ACCESS_KEY_SIZE - 1);
    s->force = force;
  }
  // A nonzero limit from authentication replaces the row's: 500 here beats a row's 2000. Zero
  // means none was given.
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

// Adds to what mini_usergroup left in the lists, so it has to run after it. An area row is chosen
// by peer alone; one with an empty ip applies to everyone.
int mini_area(access_link *s, char *area) {
  vini_handle *view = view_of(s);
  s->area_daily = s->area_monthly = 0;
  s->area_con = 0;
  int applied = 0;
  // The name is collected here first, so that area stays untouched when no row matches.
  char last[ACCESS_AREA_SIZE] = "";
  vini_cursor cur;
  for (vini_cursor *c = vini_find_ptr(view, NINI_AREA, &cur); c; c = vini_next_ptr(c)) {
    if (!access_peer_match(vini_cur_ptr(c, "ip"), who_of(s).peer_addr, who_of(s).peer_name)) continue;
    applied = 1;
    lib_ncpy(last, vini_cur_ptr(c, "name"), ACCESS_AREA_SIZE - 1);
    const char *groups = vini_cur_ptr(c, "groups");
    list_append(&s->visible, groups);
    list_append(&s->post, groups);
    int speed = parse_int(vini_cur_ptr(c, "speed"));
    // Unlike the other limits, a speed of 0 keeps the speed set so far.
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

// The address is tried before the name, and value receives the pattern list that matched, for the
// message in out.
int nini_access_denied(access_link *s, char *out) {
  char value[NINI_SHORT_SIZE] = "";
  const char *hit = nullptr;
  if (who_of(s).peer_addr[0] && nini_match_list(who_of(s).peer_addr, NINI_G_ACCESS_DENY, value))
    hit = who_of(s).peer_addr;
  else if (who_of(s).peer_name[0] && nini_match_list(who_of(s).peer_name, NINI_G_ACCESS_DENY, value))
    hit = who_of(s).peer_name;
  if (!hit) return 0;
  if (out)
    lib_snprintf(out, ACCESS_DENY_SIZE, "(%s) (%s) %s", hit, value, nini_view_str(s->view, NINI_G_ACCESS_DENY_MSG));
  return 1;
}

// Frees only the view; the group lists stay until access_link_free.
int nini_link_release(access_link *s) {
  if (s && s->view) VINI_HANDLE_FREE(&s->view);
  return 1;
}
