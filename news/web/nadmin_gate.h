// Who reaches the administration's private and acting hooks. Every road to such a hook asks
// here: the router once, before a page begins, and each hook or handler again where it reads or
// acts, so that a road the router does not foresee (a page shown inside another, a template of
// the static files, the reader's listener) still meets the same rule.
#pragma once

struct mlink;

// What a request is refused for; the first that applies, in this order.
enum {
  NADMIN_ALLOWED = 0,
  NADMIN_NOT_ADMIN_IP,  // outside g_admin_ip
  NADMIN_SIGN_IN,       // no signed-in administrator
  NADMIN_OTHER_SITE,    // asked for by a page of another site
  NADMIN_NOT_POST,      // a change asked for by another method than POST: a link or a picture sends GET
};

// 1 when addr may reach the admin pages: the list is blank, addr is "127.0.0.1", or addr
// matches one of the list's comma-separated wildcard patterns.
int nadmin_ip_allowed(const char *list, const char *addr);
// 1 when a request was sent by a page of another site: Sec-Fetch-Site neither "same-origin" nor
// "none", or an Origin or Referer naming another scheme, host or port than the request's own
// (the connection's scheme, tls 1 for https, and the Host header's host and port, -1 for
// none). 0 when the client sent none of the three (a script). NULL counts as absent.
int nadmin_other_site(const char *fetch_site, const char *origin, const char *referer, int tls, const char *host,
                      int host_port);
// The verdict on a request by its facts; acts: it would change something, which only a POST may.
int nadmin_verdict_of(int ip_ok, int signed_in, int other_site, int method, int acts);
// The verdict on the session's request: its address, sign-in flag, headers and method.
int nadmin_verdict(mlink *m, int acts);
// Answers a refusal: before the page began the whole answer (the not-admin-ip page, the 401
// sign-in page, 403, 405) and the connection closes; inside a page that has begun, a line that
// says why. Logged either way. 1.
int nadmin_refuse(mlink *m, int verdict, int acts);
// For hooks and handlers: 1 when the request may read the administration's private state (or
// change it); otherwise the refusal has been answered and 0.
int nadmin_may_read(mlink *m);
int nadmin_may_act(mlink *m);
