// Which virtual domain and class a connection's configuration view is on. The connection's group
// rights and limits are built by news/settings/mini.h, its access decision by nini_access_denied.
//
// The operations work on an access_link: the part of a session record they read and write. A
// session keeps one (its configuration view lives in it); who the session is they read from the
// session's identity record, filled as it becomes known: the addresses at connect, the user and
// token at login.
//
// Address patterns: the ip lists of usergroup and area rows, the from lists of classes and
// g_access_deny are matched against the peer host name and, for patterns that begin with a
// digit, also against the numeric peer address; an address pattern never matches a name. The
// peer host name is the address unless a forward-confirmed name was looked up (see
// clib_lookup_cached) or a trusted front end announced the real client.
#pragma once

struct vini_handle;
struct dstr;
struct utoken;

enum {
  ACCESS_KEY_SIZE = 1000,     // limit key: 999 characters
  ACCESS_AREA_SIZE = 1000,    // area name out text
  ACCESS_DENY_SIZE = 201,     // refusal text: 200 characters
  ACCESS_WHO_TEXT = 1000,     // identity texts: 999 characters
  ACCESS_ADDR_TEXT = 100,     // addresses and the peer name: 99 characters
};

// Who a session is: the one copy of its peer, the local address it reached and its user. The
// session record (news/link/mlink.h) holds it and its session thread writes it (peer_name under
// the LINK lock, as other sessions' walks compare it); the domain, class and group choice reads it
// through access_link::who, which is why it is declared on this floor.
// What every connection fills is short and held here; the login texts live in a part of the
// session made by the first login (news/link/mlink.h), so that a session that never logs in holds
// one page of record. They read as "" until then.
struct mlink_identity {
  utoken *user;                     // the logged-in user, or NULL (owned)
  int web_reader;                   // accepted on a web news reader listener
  int realip;                       // a trusted front end announced the real client
  char peer_addr[ACCESS_ADDR_TEXT];
  char peer_name[ACCESS_ADDR_TEXT];  // address, looked-up name or announced address (99 characters)
  char local_addr[ACCESS_ADDR_TEXT];
  const char *user_name = "";       // the AUTHINFO USER name, "" before a login (mlink_set_user_name)
  const char *domain = "";          // written into each "today.rec" line; nothing fills it
};

struct access_link {
  // ---- inputs ----
  vini_handle *view;              // created on first use, dropped by nini_link_release
  // The session's identity, not owned: user and token, peer address and name (the
  // address unless a confirmed name is known), web reader or announced client. NULL reads as an
  // unknown peer without a user.
  const mlink_identity *who;
  double auth_daily, auth_monthly;  // limits from the user's record, 0 for none
  // ---- results ----
  dstr *visible;                  // comma list of group patterns (memory-only dynamic strings)
  dstr *post;
  double user_daily, user_monthly;
  int user_con;
  int speed;                      // bytes per second
  double area_daily, area_monthly;
  int area_con;
  char limit_key[ACCESS_KEY_SIZE];
  int force;
};

// Makes the record empty (no view, no lists). Free what it holds with access_link_free.
int access_link_init(access_link *s);
// Drops the view and frees the group lists.
int access_link_free(access_link *s);
// The connection's configuration view, created on first use.
vini_handle *access_view(access_link *s);
// The session's identity the record points at; an empty one (no user, unknown peer) while none.
const mlink_identity &access_who(const access_link *s);
// The group lists as texts ("" while not built; mini_usergroup and mini_area build them).
const char *access_visible(access_link *s);
const char *access_post(access_link *s);

// Positions the view on the first domain whose vdomain address, else name, equals key (exact).
// No match: with replace the view goes to the first table, without it stays where it was. 1.
int setdomain(access_link *s, const char *key, int replace);
// Selects the domain named after the domain part of login (after '@', else after the first
// character of g_domain_separator); login is cut at the separator unless g_user_keepdomain is
// true. 1 when a domain was selected, 0 otherwise. login is modified in place.
int setdomain_byuser(access_link *s, char *login);
// The split setdomain_byuser makes, without selecting anything: the domain part into domain
// (size bytes) and login cut at the separator unless keep. 1 when login held a separator.
int setdomain_split(char *login, const char *separators, int keep, char *domain, int size);
// Selects the last class of the view's domain whose users (or groups) and from lists qualify.
// 1 when one was selected.
int setclass(access_link *s, const char *login);
// An ip or name pattern list matched against a peer: each pattern against host (addr when host
// is empty) and, when it begins with a digit, against addr too. '!' negates, the last matching
// pattern decides, an empty list matches.
int access_peer_match(const char *list, const char *addr, const char *host);
