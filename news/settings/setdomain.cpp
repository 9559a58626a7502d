// The virtual domain and class of a connection's configuration view.
#include "news/settings/setdomain.h"

#include <ctype.h>
#include <string.h>

#include "common/utoken.h"
#include "news/settings/nini.h"
#include "runtime/dstr.h"
#include "runtime/emsg.h"
#include "runtime/lib_match.h"
#include "runtime/lib_strlist.h"
#include "runtime/lib_text.h"
#include "runtime/vini.h"

namespace {

// Moves a connection's configuration view to a domain table and then to one of that table's
// classes. setdomain or setdomain_byuser comes first, because setclass walks the classes of
// whatever table the view is on at that moment. The view is made on first use by access_view,
// while the user and the peer's addresses are only read, through access_who. Finding a table and
// switching the view to it happen under one hold of the VINI lock, so the table found is still the
// one switched to.
enum { PATTERN_MAX = 100 };

const char *list_text(dstr *ds) { return ds ? dstr_buf(ds) : ""; }

}  // namespace

int access_link_init(access_link *s) {
  memset(s, 0, sizeof *s);
  return 1;
}

// The identity behind who is left alone, because the record does not own it.
int access_link_free(access_link *s) {
  if (!s) return 1;
  nini_link_release(s);
  if (s->visible) dstr_free(&s->visible);
  if (s->post) dstr_free(&s->post);
  return 1;
}

vini_handle *access_view(access_link *s) {
  if (!s->view) VINI_HANDLE_NEW(&s->view);
  return s->view;
}

// The shared empty record spares callers a null check on who, but its user is still NULL and has
// to be tested before use.
const mlink_identity &access_who(const access_link *s) {
  static const mlink_identity nobody{};
  return s->who ? *s->who : nobody;
}

const char *access_visible(access_link *s) { return list_text(s->visible); }
const char *access_post(access_link *s) { return list_text(s->post); }

// The result starts at 0 and each hit overwrites it, so order matters: with
// "news.example.org,!news.example.org" that host ends at 0. A list holding only '!' patterns
// therefore matches no peer.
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
    // A pattern is cut to 100 characters, its '!' included.
    lib_ncpy(pattern, p, len < PATTERN_MAX ? (int)len : PATTERN_MAX);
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

int setdomain(access_link *s, const char *key, int replace) {
  vini_handle *view = access_view(s);
  if (!key) key = "";
  dmsg("setdomain (%.500s)\n", key);
  VINI_LOCK();
  vini_table *match = nullptr;
  // An empty key skips the search, since it could equal an empty address or name. Both fields are
  // tested table by table, so an earlier domain's name wins over a later domain's address.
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

// An '@' anywhere wins over the separators: "a%b@c" with separators "%" gives domain "c" and login
// "a%b", while "joe%example.com" gives "example.com" and "joe".
int setdomain_split(char *login, const char *separators, int keep, char *domain, int size) {
  domain[0] = 0;
  char *sep = strchr(login, '@');
  if (!sep && separators[0])
    for (char *p = login; *p && !sep; p++)
      if (strchr(separators, *p)) sep = p;
  if (!sep) return 0;
  lib_ncpy(domain, sep + 1, size - 1);
  if (!keep) *sep = 0;
  return 1;
}

// Only the name field is compared here, not the address. The login may already be cut when 0 is
// returned, as the split comes before the search.
int setdomain_byuser(access_link *s, char *login) {
  vini_handle *view = access_view(s);
  if (!login) return 0;
  char seps[101];
  lib_ncpy(seps, nini_view_str(view, NINI_G_DOMAIN_SEPARATOR), 100);
  char domain[1000];
  if (!setdomain_split(login, seps, nini_view_int(view, NINI_G_USER_KEEPDOMAIN), domain, (int)sizeof domain)) return 0;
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

int setclass(access_link *s, const char *login) {
  vini_handle *view = access_view(s);
  if (!login) login = "";
  VINI_LOCK();
  vini_table *chosen = nullptr;
  // There is no break on a hit: a later qualifying class replaces an earlier one.
  for (vini_table *c = vini_class_first(vini_handle_table(view)); c; c = vini_class_next(c)) {
    const char *users = vini_table_get_p(c, NINI_CLASS, "users");
    bool ok = false;
    // A filled users list decides alone; groups counts only when users is empty. With both empty
    // any login qualifies, and one matching group of the user is enough otherwise.
    if (users[0]) {
      ok = lib_list_match_trim(users, login) != 0;
    } else {
      char groups[1000];
      lib_ncpy(groups, vini_table_get_p(c, NINI_CLASS, "groups"), 999);
      lib_str_lower(groups);
      ok = !groups[0];
      for (strlist *g = access_who(s).user ? access_who(s).user->groups : nullptr; g && !ok; g = g->next)
        ok = lib_list_match(groups, g->text) != 0;
    }
    const char *from = vini_table_get_p(c, NINI_CLASS, "from");
    // The from list can only narrow the choice: it is consulted for a class that already qualified
    // and never admits one by itself.
    if (ok && from[0] && !access_peer_match(from, access_who(s).peer_addr, access_who(s).peer_name)) ok = false;
    if (ok) chosen = c;
  }
  // Called with null too when nothing qualified. It stays inside the lock because chosen points
  // into the shared tables; after the unlock chosen is only compared with null.
  vini_handle_set_class(view, chosen);
  vini_unlock();
  if (chosen) {
    dmsg("setclass DONE\n");
    return 1;
  }
  emsg("No valid class found for this user\n");
  return 0;
}
