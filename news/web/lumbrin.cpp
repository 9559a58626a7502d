// The reader's request handler: identification, sign-in and sign-out, the settings file, the
// loopback link, the command table and the clean-up of "lbrtmp".
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <string>

#include "common/webio.h"
#include "news/news.h"
#include "news/settings/nini.h"
#include "news/web/lumbrin.h"
#include "news/web/lumbrin_images.h"
#include "news/web/lumbrin_item.h"
#include "runtime/emsg.h"
#include "runtime/lib_escape.h"
#include "runtime/lib_match.h"
#include "runtime/lib_pair.h"
#include "runtime/lib_text.h"
#include "runtime/lib_text_path.h"
#include "runtime/lib_url.h"
#include "runtime/tcplib.h"
#include "runtime/thread.h"

namespace {

lbr_plug g_plug{};

const char k_template_dir[] = "lumbrin";
const char k_tmp_dir[] = "lbrtmp";
const char k_session_cookie[] = "lumbrin_session";

int plug_set_status(mlink *m, const char *text) { return g_plug.set_status ? g_plug.set_status(m, text) : 1; }

std::string home_path(const char *name) {
  const char *home = news_home();
  return std::string(home[0] ? home : ".") + "/" + name;
}

// ---- Pages of the front ----

int show_login(lbr_request *r) {
  web_var_set_int(r->w, "zid", (int)time(nullptr));
  // The sign-in form offers the name to sign in with: an anonymous visitor's is none.
  if (lbr_anonymous(web_var_get(r->w, "user"))) web_var_unset(r->w, "user");
  return lbr_show(r, "login.htm");
}

int cmd_login_page(lbr_request *r) { return show_login(r); }
int cmd_usertop(lbr_request *r) { return lbr_show(r, "usertop.htm"); }

// The remember-me cookie of the request: -1 when there is none ("DELETED" is none), else 1 when
// its id is the one stored for its user, 0 when not. Either way the cookie's user is the
// request's and that user's settings are loaded.
int remember_check(lbr_request *r) {
  const char *remember = web_cookie_get(r->w, "lumbrin_cookie");
  if (!remember[0] || strcmp(remember, "DELETED") == 0) return -1;
  char user[LBR_TEXT], id[LBR_TEXT];
  lbr_cookie_split(remember, user, id);
  lib_ncpy(r->user, user, LBR_TEXT - 1);
  lumbrin_user_load(r);
  const char *stored = lumbrin_user_get(r, "cookie_id");
  char want[LBR_TEXT] = {}, got[LBR_TEXT] = {};
  lib_ncpy(want, stored, LBR_TEXT - 1);
  lib_ncpy(got, id, LBR_TEXT - 1);
  return stored[0] && r->user[0] && CRYPTO_memcmp(want, got, sizeof want) == 0 ? 1 : 0;
}

// The user's stored remember-me id and password go: no copy of the cookie opens anything since.
void forget_remembered(lbr_request *r, const char *user) {
  lib_ncpy(r->user, user, LBR_TEXT - 1);
  pair_free(&r->settings);
  lumbrin_user_load(r);
  if (pair_find(r->settings, "cookie_id") || pair_find(r->settings, "cookie_pass")) {
    pair_del(&r->settings, "cookie_id", nullptr);
    pair_del(&r->settings, "cookie_pass", nullptr);
    r->changed = 1;
    lumbrin_user_save(r);
  }
  r->user[0] = 0;
  pair_free(&r->settings);
}

// Sign-out ends the browser's sign-in, the user's remember-me and the browser's reader cookies,
// the anonymous name included: whoever uses the browser next is a stranger to the reader. Only a
// sign-in the request proves (session number with its key, or the remember-me cookie) is touched.
int cmd_logout(lbr_request *r) {
  web_context *w = r->w;
  uint64_t sid = strtoull(web_form_get(w, "sid"), nullptr, 10);
  char user[LBR_TEXT] = "", password[LBR_TEXT] = "";
  if (lumbrin_session_find(sid, web_cookie_get(w, k_session_cookie), user, password)) {
    lbr_session_remove(sid);
    forget_remembered(r, user);
  }
  OPENSSL_cleanse(password, sizeof password);
  if (remember_check(r) == 1) {
    lib_ncpy(user, r->user, LBR_TEXT - 1);
    forget_remembered(r, user);
  }
  r->user[0] = 0;
  pair_free(&r->settings);
  for (const char *name : {"lumbrin_cookie", k_session_cookie, "lumbrin"}) web_cookie_set_life(w, name, "", 0);
  r->sid = 0;
  return show_login(r);
}

// ---- Identification ----

int create_sid(lbr_request *r, const char *password, bool sign_in) {
  char now[32];
  lib_snprintf(now, (int)sizeof now, "%ld", (long)time(nullptr));
  lumbrin_user_set(r, "login_time", now);
  if (sign_in) {
    // The key lives only in the browser's cookie, for as long as the browser stays open.
    char key[LBR_KEY_HEX + 1];
    r->sid = lbr_session_sign_in(r->user, password, key);
    if (r->sid) web_cookie_set_life(r->w, k_session_cookie, key, WEB_COOKIE_BROWSER);
    OPENSSL_cleanse(key, sizeof key);
  } else if (r->handed_out) {
    // A name just handed out may never come back (a feed reader or crawler that keeps no
    // cookie): its session is a fresh one, and a feed, which carries no session number, gets none.
    r->sid = r->feed ? 0 : lbr_session_add_fresh(r->user);
  } else {
    r->sid = lbr_session_find_or_add(r->user, password);
  }
  char sid[32];
  lib_snprintf(sid, (int)sizeof sid, "%llu", (unsigned long long)r->sid);
  web_var_set(r->w, "sid", sid);
  web_var_set(r->w, "user", r->user);
  return 1;
}

// ---- Login ----

// 1 when a password of user may be checked for the request; else the reason (LBR_TEXT bytes).
bool guess_allowed(lbr_request *r, const char *user, char *reason) {
  int refused = lbr_guess_refused(lbr_peer_addr(r), user);
  if (!refused) return true;
  char shown[LBR_TEXT];
  imsg("lumbrin: sign-in of (%.200s) from (%s) refused: too many wrong passwords\n", lbr_cut_eol(user, shown, LBR_TEXT),
       lbr_peer_addr(r));
  lib_ncpy(reason,
           refused == LBR_GUESS_ADDRESS ? "Too many wrong passwords from your address, try again later"
                                        : "Too many wrong passwords for this user, try again later",
           LBR_TEXT - 1);
  return false;
}

// The loopback link's address: the first NNTP listener's, on 127.0.0.1 unless it names one.
void link_address(lbr_request *r, char *addr) {
  const char *setting = nini_str(r->m, NINI_G_NNTP_PORT);
  lib_addr_default(addr, "127.0.0.1", 119, setting[0] ? setting : "119");
}

// A feed's Basic user that may not try: a name that reads as nobody's where feeds need a login,
// or one past its guesses. The 401 (error.htm) is then sent. 1 when refused.
int feed_refused(lbr_request *r) {
  char reason[LBR_TEXT];
  if (lbr_anonymous(r->user)) {
    if (!nini_int(r->m, NINI_G_RSS_AUTH)) return 0;
    char addr[LBR_TEXT];
    link_address(r, addr);
    lib_snprintf(reason, LBR_TEXT, "Internal login failed (%s) (a user name is required)\r\n", addr);
  } else if (guess_allowed(r, r->user, reason)) {
    return 0;
  }
  r->w->status = 401;
  lbr_error(r, reason);
  return 1;
}

int login_check(lbr_request *r, const char *user, const char *password, char *reason) {
  reason[0] = 0;
  char domain[LBR_TEXT];
  nini_param_copy(r->m, NINI_VDOMAIN, "name", domain, LBR_TEXT);
  lib_str_lower(domain);
  if (g_plug.usage_save) g_plug.usage_save(r->m);
  if (g_plug.user_free) g_plug.user_free(r->m);
  if (!user[0]) {
    lib_ncpy(reason, "Username required", LBR_TEXT - 1);
    return 0;
  }
  if (!password[0]) {
    lib_ncpy(reason, "Password required", LBR_TEXT - 1);
    return 0;
  }
  const char *address = lbr_peer_addr(r);
  if (!guess_allowed(r, user, reason)) return 0;
  if (!g_plug.login || !g_plug.login(r->m, domain, user, password, reason, LBR_TEXT)) {
    lbr_guess_wrong(address, user, password);
    tcp_sleep(200);
    return 0;
  }
  lbr_guess_right(user);
  if (nini_int(r->m, NINI_G_AUTHENT_DOMAIN) || !nini_str(r->m, NINI_G_AUTHENT_DOMAIN)[0] ||
      lib_stricmp(nini_str(r->m, NINI_G_AUTHENT_DOMAIN), "true") == 0)
    lib_snprintf(r->user, LBR_TEXT, "%s@%s", user, domain);
  else
    lib_ncpy(r->user, user, LBR_TEXT - 1);
  lumbrin_user_load(r);
  lib_ncpy(r->password, password, LBR_TEXT - 1);
  if (g_plug.token_close) g_plug.token_close(r->m);
  if (g_plug.usergroup) g_plug.usergroup(r->m);
  return g_plug.user_limit ? g_plug.user_limit(r->m, r->user, reason) : 1;
}

int cmd_do_login(lbr_request *r) {
  lbr_set_status(r, "Lumbrin do1");
  char user[LBR_TEXT], password[LBR_TEXT], reason[LBR_TEXT];
  lbr_cut_eol(web_form_get(r->w, "user"), user, LBR_TEXT);
  lbr_cut_eol(web_form_get(r->w, "pass"), password, LBR_TEXT);
  r->identified = 0;
  r->sid = 0;
  if (!login_check(r, user, password, reason)) {
    OPENSSL_cleanse(password, sizeof password);
    r->user[0] = 0;
    OPENSSL_cleanse(r->password, sizeof r->password);
    // The typed name fills the form; the page's bar must not show it as the one signed in.
    web_var_unset(r->w, "sid");
    web_var_set(r->w, "user", user);
    web_var_set(r->w, "reason", reason);
    return show_login(r);
  }
  r->identified = 1;
  r->handed_out = 0;
  lbr_set_status(r, "Lumbrin do2");
  uint64_t id = 0;
  RAND_bytes((unsigned char *)&id, (int)sizeof id);
  bool remember = strcmp(web_form_get(r->w, "remember"), "true") == 0 && id != 0;
  char idtext[32], cookie[LBR_TEXT + 40];
  lib_snprintf(idtext, (int)sizeof idtext, "%llu", (unsigned long long)id);
  if (remember) lib_snprintf(cookie, (int)sizeof cookie, "%s_%s", r->user, idtext);
  else lib_ncpy(cookie, "DELETED", 10);
  lbr_set_status(r, "Lumbrin do3");
  web_cookie_set(r->w, "lumbrin_cookie", cookie);
  lbr_set_status(r, "Lumbrin do4");
  lumbrin_user_load(r);
  lbr_set_status(r, "Lumbrin do5");
  if (remember) {
    char sealed[LBR_TEXT * 2 + 100];
    if (lbr_cookie_seal(password, sealed, (int)sizeof sealed)) {
      lumbrin_user_set(r, "cookie_id", idtext);
      lumbrin_user_set(r, "cookie_pass", sealed);
      lumbrin_user_save(r);
    }
    lbr_set_status(r, "Lumbrin do6");
  }
  OPENSSL_cleanse(password, sizeof password);
  lbr_set_status(r, "Lumbrin do7");
  create_sid(r, r->password, true);
  lbr_set_status(r, "Lumbrin %.20s", r->user);
  return lbr_show(r, "usertop.htm");
}

// ---- Command table ----

struct lbr_cmd {
  const char *word;
  int (*handler)(lbr_request *r);
};

int cmd_fts_find(lbr_request *r) {
  web_var_unset(r->w, "group_encoded");
  r->search = 1;
  return lbr_list(r);
}

int cmd_set_pagesize(lbr_request *r) {
  int n = atoi(web_form_get(r->w, "pagesize"));
  if (n < 1) n = 1;
  if (n > LBR_PAGESIZE_MAX) n = LBR_PAGESIZE_MAX;
  char text[16];
  lib_snprintf(text, (int)sizeof text, "%d", n);
  lumbrin_user_set(r, "pagesize", text);
  return lbr_list(r);
}

const lbr_cmd k_commands[] = {
    {"cmd_fts_find", cmd_fts_find},
    {"related", lbr_cmd_related},
    {"list", lbr_list},
    {"conf", lbr_cmd_conf},
    {"leave", lbr_cmd_leave},
    {"cmd_tomail_email", lbr_cmd_tomail_email},
    {"cmd_tomail_on", lbr_cmd_tomail_on},
    {"cmd_tomail_off", lbr_cmd_tomail_off},
    {"cmd_set_pagesize", cmd_set_pagesize},
    {"cmd_set_pagesizei", lbr_cmd_set_pagesizei},
    {"cmd_config_save", lbr_cmd_config_save},
    {"config", lbr_cmd_config},
    {"que", lbr_cmd_que},
    {"que_del", lbr_cmd_que_del},
    {"cmd_que", lbr_cmd_que},
    {"group_find", lbr_cmd_group_find},
    {"tree", lbr_cmd_tree},
    {"body", lbr_cmd_body},
    {"raw", lbr_cmd_raw},
    {"post", lbr_cmd_post},
    {"follow", lbr_cmd_follow},
    {"dopost", lbr_cmd_dopost},
    {"login", cmd_login_page},
    {"cancel", lbr_cmd_cancel},
    {"do_login", cmd_do_login},
    {"part", lbr_cmd_part},
    {"thumb", lbr_cmd_thumb},
    {"image", lbr_cmd_image},
    {"index", cmd_usertop},
    {"logout", cmd_logout},
    {"unsub", lbr_cmd_unsub},
    {"cmd_top_unsub", lbr_cmd_top_unsub},
    {"cmd_top_sub", lbr_cmd_top_sub},
    {"iplogin", cmd_usertop},
    {"images", lbr_cmd_images},
    {nullptr, nullptr},
};

// Commands that change something for the user or the server: a page of another site may not
// run them in the user's name. The mailed links ("conf", "leave") are opened from mail readers,
// web ones too, and carry their own secret number instead.
const char *const k_changing[] = {"do_login",       "logout",          "unsub",            "cmd_top_unsub",
                                  "cmd_top_sub",    "cmd_set_pagesize", "cmd_set_pagesizei", "cmd_config_save",
                                  "dopost",         "cancel",          "cmd_tomail_email", "cmd_tomail_on",
                                  "cmd_tomail_off", "que_del",         nullptr};

// Rows that answer with a file are reached through "cmd" only: no form has such a button, and the
// group page's rows carry "part=true" as data.
bool button_row(const lbr_cmd *c) {
  return strcmp(c->word, "part") != 0 && strcmp(c->word, "thumb") != 0 && strcmp(c->word, "image") != 0;
}

const lbr_cmd *find_command(lbr_request *r, const char *cmd) {
  for (const lbr_cmd *c = k_commands; c->word; c++)
    if (button_row(c) && web_form_button(r->w, c->word)) return c;
  for (const lbr_cmd *c = k_commands; c->word; c++)
    if (strcmp(c->word, cmd) == 0) return c;
  return nullptr;
}

// ---- Request steps ----

void page_variables(lbr_request *r) {
  web_context *w = r->w;
  web_var_set(w, "ipaccess", "true");
  std::string folder = home_path(k_template_dir);
  char host_path[NINI_TEXT_SIZE] = "", host_pattern[NINI_SHORT_SIZE] = "";
  if (nini_find_row(w->host, NINI_G_LUMBRIN_DOMAIN, "host", "path", host_pattern, host_path) && host_path[0]) {
    imsg("lumbrin: Found virtual host (%s) (%s)\n", w->host, host_path);
    folder = host_path;
  } else {
    dmsg("lumbrin: Virtual host (%s) not found so using default path (lumbrin)\n", w->host);
  }
  web_template_dir_set(w, folder.c_str());
  web_var_set(w, "http_host", w->host);
  char text[LBR_TEXT];
  lib_snprintf(text, (int)sizeof text, ":%d", lib_addr_port(9080, nini_str(r->m, NINI_G_LUMBRIN_PORT)));
  web_var_set(w, "port", text);
  int local_port = 0, peer_port = 0;
  if (w->link) tcp_getports(w->link, &local_port, &peer_port);
  lib_snprintf(text, (int)sizeof text, ":%d", local_port);
  web_var_set(w, "lcl_port", text);
  web_var_set(w, "http_protocol", g_plug.is_tls && g_plug.is_tls(r->m) ? "https:" : "http:");
  web_var_set(w, "group", web_form_get(w, "group"));
  if (nini_int(r->m, NINI_G_FTS_ALL)) web_var_set(w, "fts_all", "true");
  if (nini_int(r->m, NINI_G_LUMBRIN_XQ)) web_var_set(w, "lumbrin_xq", "true");
}

void register_loops(lbr_request *r) {
  web_callback_add(r->w, "group_items", lbr_group_items, r);
  web_callback_add(r->w, "group_pages", lbr_group_pages, r);
  web_callback_add(r->w, "group_find", lbr_group_find, r);
  web_callback_add(r->w, "tree_items", lbr_tree_items, r->w);
  web_callback_add(r->w, "subscribed", lbr_subscribed, r);
  web_callback_add(r->w, "que_items", lbr_que_items, r);
}

void request_end(lbr_request *r) {
  if (g_plug.usage_save) g_plug.usage_save(r->m);
  if (r->link) {
    if (tcp_isopen(r->link)) tcp_write(r->link, "QUIT\r\n", 6);
    tcp_free(&r->link);
  }
  lbr_rows_free(r->rows, &r->row_count);
  web_callbacks_free(r->w);
  pair_free(&r->settings);
  pair_free(&r->stored);
  pair_free(&r->headers);
  OPENSSL_cleanse(r->password, sizeof r->password);
}

}  // namespace

int lumbrin_plug_set(const lbr_plug *plug) {
  g_plug = plug ? *plug : lbr_plug{};
  return 1;
}

const lbr_plug *lbr_plug_get(void) { return &g_plug; }

const char *lbr_peer_addr(lbr_request *r) { return g_plug.peer_addr ? g_plug.peer_addr(r->m) : ""; }

int lbr_set_status(lbr_request *r, const char *fmt, ...) {
  char text[LBR_TEXT];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  return plug_set_status(r->m, text);
}

int lbr_show(lbr_request *r, const char *page) {
  web_context *w = r->w;
  if (!w->header_sent) {
    web_header_add(w, "Referrer-Policy", "same-origin");
    web_header_add(w, "Cache-Control", "no-store");
  }
  return web_show_page(w, page, nullptr);
}

int lbr_error(lbr_request *r, const char *text) {
  // The link step encodes every character it copies: encoding first would show "&#39;" for "'".
  char linked[LBR_TEXT];
  lib_text_linkify(text, linked);
  web_var_set(r->w, "reason", linked);
  return lbr_show(r, "error.htm");
}

int lbr_command_changes(const char *word) {
  for (const char *const *c = k_changing; *c; c++)
    if (strcmp(*c, word ? word : "") == 0) return 1;
  return 0;
}

int lbr_request_changes(lbr_request *r, const char *word) {
  // The article page with "xq" adds the article to the user's download queue.
  if (strcmp(word ? word : "", "body") == 0 && strcmp(web_form_get(r->w, "xq"), "true") == 0) return 1;
  return lbr_command_changes(word);
}

int lbr_cross_site_refused(lbr_request *r) {
  if (!g_plug.cross_site || !g_plug.cross_site(r->m)) return 0;
  imsg("lumbrin: Refused a change sent from another site's page (%.100s)\n", r->w->path ? r->w->path : "");
  r->w->status = 403;
  lbr_error(r, "Refused: this change came from a page of another site. Nothing was changed; open the reader pages "
               "directly and try again.");
  return 1;
}

int lbr_cmd_later(lbr_request *r) { return lbr_error(r, "This page is not part of this build yet"); }

int lbr_anonymous_cookie(const char *text) {
  size_t digits = strspn(text ? text : "", "0123456789abcdefABCDEF");
  return digits > 0 && digits <= 16 && strcmp(text + digits, "_cookie") == 0;
}

int lbr_anonymous(const char *user) { return !user || !user[0] || strstr(user, "_cookie") != nullptr; }

char *lbr_cut_eol(const char *text, char *out, int size) {
  lib_ncpy(out, text ? text : "", size - 1);
  out[strcspn(out, "\r\n")] = 0;
  return out;
}

int lbr_cookie_split(const char *cookie, char *user, char *id) {
  user[0] = id[0] = 0;
  const char *bar = strrchr(cookie ? cookie : "", '_');
  if (!bar) return 0;
  lib_ncpy(user, cookie, std::min((int)(bar - cookie), LBR_TEXT - 1));
  lib_ncpy(id, bar + 1, LBR_TEXT - 1);
  return 1;
}

// ---- Settings file ----

int lbr_user_path(const char *user, char *path) {
  path[0] = 0;
  if (!user || !user[0] || strpbrk(user, "/\\:") || strstr(user, "..") || strlen(user) > 200) return 0;
  for (const char *c = user; *c; c++)
    if ((unsigned char)*c < 32 || *c == 127) return 0;
  std::string name = std::string("lbrdata/") + std::string(user, std::min<size_t>(2, strlen(user))) + "/" + user +
                     "/lbruser.dat";
  lib_ncpy(path, home_path(name.c_str()).c_str(), LBR_TEXT - 1);
  return 1;
}

int lumbrin_user_load(lbr_request *r) {
  char path[LBR_TEXT];
  r->filed = 0;
  pair_free(&r->stored);
  r->stored_for[0] = 0;
  if (!lbr_user_path(r->user, path)) return 0;
  r->filed = pair_loadfile(&r->stored, path, __FILE__, __LINE__) == 1;
  lib_ncpy(r->stored_for, r->user, LBR_TEXT - 1);
  for (pair *p = r->stored; p; p = p->next) pair_add(&r->settings, p->name, p->value, __FILE__, __LINE__, 1, 1);
  return 1;
}

int lumbrin_user_save(lbr_request *r) {
  if (!r->changed) return 1;
  char path[LBR_TEXT];
  if (!lbr_user_path(r->user, path)) return 0;
  r->changed = 0;
  // A visitor gets a folder once they come back with the name this request handed out.
  if (r->handed_out) return r->sid ? lbr_session_park(r->sid, r->settings) : 1;
  // Nothing set but the visit's time: an anonymous visitor without a file still needs none.
  if (lbr_anonymous(r->user) && !r->filed) {
    bool only_time = true;
    for (pair *p = r->settings; only_time && p; p = p->next) only_time = strcmp(p->name, "login_time") == 0;
    if (only_time) return 1;
  }
  // Most requests set a value back to what the file held when this request read it (an
  // anonymous visit's sign-in time): such a request costs no synced rewrite.
  pair *stored = nullptr;
  if (strcmp(r->stored_for, r->user) == 0) stored = r->stored;
  else pair_loadfile(&stored, path, __FILE__, __LINE__);
  bool same = stored != nullptr;
  for (pair *p = r->settings; same && p; p = p->next) same = strcmp(pair_get(stored, p->name), p->value) == 0;
  for (pair *p = stored; same && p; p = p->next) same = strcmp(pair_get(r->settings, p->name), p->value) == 0;
  if (stored != r->stored) pair_free(&stored);
  if (same) return 1;
  pair_free(&r->stored);
  r->stored_for[0] = 0;
  if (pair_savefile_safe(r->settings, path)) return 1;
  std::string folder(path);
  folder.resize(folder.rfind('/'));
  std::string parent = folder.substr(0, folder.rfind('/'));
  mkdir(home_path("lbrdata").c_str(), 0770);
  mkdir(parent.c_str(), 0770);
  mkdir(folder.c_str(), 0770);
  if (pair_savefile_safe(r->settings, path)) return 1;
  emsg("pair_savefile failed %s %s\n", path, strerror(errno));
  return 0;
}

int lumbrin_user_set(lbr_request *r, const char *name, const char *value) {
  char clean[LBR_TEXT * 2];
  lib_ncpy(clean, value ? value : "", (int)sizeof clean - 1);
  // A value with a line end would not read back as itself.
  char *to = clean;
  for (const char *c = clean; *c; c++)
    if (*c != '\r' && *c != '\n') *to++ = *c;
  *to = 0;
  pair_add(&r->settings, name, clean, __FILE__, __LINE__, 1, 1);
  r->changed = 1;
  return 1;
}

const char *lumbrin_user_get(lbr_request *r, const char *name) { return pair_get(r->settings, name); }

// ---- Identification ----

int lumbrin_user_check(lbr_request *r) {
  web_context *w = r->w;
  r->user[0] = 0;
  OPENSSL_cleanse(r->password, sizeof r->password);
  r->sid = 0;
  r->identified = 0;
  r->handed_out = 0;
  if (r->basic) {
    // A feed's Basic user is the whole answer: no cookie stands in for a name it left out.
    lib_ncpy(r->user, w->user, LBR_TEXT - 1);
    lib_ncpy(r->password, w->password, LBR_TEXT - 1);
    r->identified = r->user[0] != 0;
    return 1;
  }
  uint64_t sid = strtoull(web_form_get(w, "sid"), nullptr, 10);
  if (lumbrin_session_find(sid, web_cookie_get(w, k_session_cookie), r->user, r->password)) r->sid = sid;
  if (!r->user[0]) {
    int remembered = remember_check(r);
    if (remembered >= 0) {
      if (remembered == 1 && lbr_cookie_open(lumbrin_user_get(r, "cookie_pass"), r->password, LBR_TEXT)) {
        r->identified = 1;
      } else {
        emsg("Cookie login failed for user, didn't match\n");
        r->user[0] = 0;
        pair_free(&r->settings);
      }
      return 1;
    }
    if (!nini_int(r->m, NINI_G_LUMBRIN_REQUIRE_LOGIN)) {
      const char *anon = web_cookie_get(w, "lumbrin");
      if (lbr_anonymous_cookie(anon)) {
        lib_ncpy(r->user, anon, LBR_TEXT - 1);
      } else {
        uint64_t n = 0;
        RAND_bytes((unsigned char *)&n, (int)sizeof n);
        lib_snprintf(r->user, LBR_TEXT, "%016llx_cookie", (unsigned long long)n);
        web_cookie_set(w, "lumbrin", r->user);
        r->handed_out = 1;
      }
      r->password[0] = 0;
      create_sid(r, "", false);
      if (!r->handed_out && lbr_session_claim(r->sid, &r->settings)) r->changed = 1;
    }
  }
  if (r->user[0]) r->identified = 1;
  return 1;
}

// ---- Loopback link ----

int lbr_link_send(lbr_request *r, const char *fmt, ...) {
  if (!r->link || !tcp_isopen(r->link)) return 0;
  char line[LBR_TEXT * 2 + 4];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(line, sizeof line - 2, fmt, ap);
  va_end(ap);
  if (n < 0) return 0;
  if (n > (int)sizeof line - 3) n = (int)sizeof line - 3;
  line[n++] = '\r';
  line[n++] = '\n';
  int ok = tcp_write(r->link, line, n) > 0;
  OPENSSL_cleanse(line, sizeof line);
  return ok;
}

int lbr_link_line(lbr_request *r, char *buf, int size) {
  buf[0] = 0;
  return r->link && tcp_read_line(r->link, buf, size) ? 1 : 0;
}

int lumbrin_proxy_open(lbr_request *r, char *reason) {
  reason[0] = 0;
  char addr[LBR_TEXT];
  link_address(r, addr);
  if (!r->link) TCP_NEW(&r->link);
  tcp_set_timeout(r->link, LBR_LINK_MS);
  r->link->write_timeout_ms = LBR_LINK_MS;
  char error[TCP_TEXT_SIZE];
  if (!TCP_OPEN(r->link, addr, 119, nullptr)) {
    lib_snprintf(reason, LBR_TEXT, "Proxy connect failed (%s) (%s)", addr, tcp_errstr(r->link, error));
    return 0;
  }
  tcp_nodelay(r->link, 1);
  char line[LBR_TEXT] = "";
  if (!lbr_link_line(r, line, LBR_TEXT) || atoi(line) >= 400) {
    lib_snprintf(reason, LBR_TEXT, "Lumbrin open failed (%s) (%s)\r\n", addr, line);
    return 0;
  }
  char key[200] = "", client[LBR_TEXT], local[LBR_TEXT], host[LBR_TEXT];
  if (g_plug.control_key) g_plug.control_key(key, (int)sizeof key);
  lbr_cut_eol(g_plug.peer_addr ? g_plug.peer_addr(r->m) : "", client, LBR_TEXT);
  lbr_cut_eol(g_plug.local_addr ? g_plug.local_addr(r->m) : "", local, LBR_TEXT);
  lbr_cut_eol(r->w->host, host, LBR_TEXT);
  // Words of the control line: a blank inside a value would shift the ones after it.
  for (char *t : {client, local, host})
    for (char *c = t; *c; c++)
      if (*c == ' ' || *c == '\t') *c = '_';
  int sent = lbr_link_send(r, "tarnil %s realip %s %s %s", key[0] ? key : "-", client[0] ? client : "-",
                           local[0] ? local : "-", host[0] ? host : "-");
  OPENSSL_cleanse(key, sizeof key);
  if (!sent || !lbr_link_line(r, line, LBR_TEXT) || atoi(line) > 300) {
    emsg("proxy: realip failed (%s)\n", line);
    lib_snprintf(reason, LBR_TEXT, "Realip error (%s) (%s)\r\n", addr, line);
    return 0;
  }
  if (lbr_anonymous(r->user)) return 1;
  char user[LBR_TEXT];
  lbr_cut_eol(r->user, user, LBR_TEXT);
  lbr_link_send(r, "AUTHINFO USER %s", user);
  lbr_link_line(r, line, LBR_TEXT);
  char password[LBR_TEXT];
  lbr_cut_eol(r->password, password, LBR_TEXT);
  int ok = lbr_link_send(r, "AUTHINFO PASS %s", password) && lbr_link_line(r, line, LBR_TEXT) && atoi(line) <= 300;
  OPENSSL_cleanse(password, sizeof password);
  if (!ok) {
    r->login_refused = 1;
    emsg("proxy: login failed (%s)\n", line);
    lib_snprintf(reason, LBR_TEXT, "Internal login failed (%s) (%s)\r\n", addr, line);
    return 0;
  }
  return 1;
}

// ---- The request ----

int lumbrin_request(mlink *m) {
  lbr_request req{};
  lbr_request *r = &req;
  r->m = m;
  r->w = g_plug.web ? g_plug.web(m) : nullptr;
  if (!r->w) return 1;
  web_context *w = r->w;
  r->rows = nullptr;
  lbr_set_status(r, "Lumbrin1");
  bool rss = strncmp(w->path ? w->path : "", "/rss/", 5) == 0;
  // Only a feed request brings a Basic user; the admin mark is never read here. An empty name is
  // the anonymous reader's, unless feeds need a login: then it is no way round the login.
  r->basic = rss && w->basic_user && (w->user[0] || nini_int(r->m, NINI_G_RSS_AUTH));
  r->feed = rss;
  register_loops(r);
  page_variables(r);
  lbr_set_status(r, "Lumbrin2");
  char cmd[LBR_TEXT];
  lib_ncpy(cmd, web_form_get(w, "cmd"), LBR_TEXT - 1);
  if (strcmp(cmd, "verify_image") == 0) {
    // Asked for by the post form's image tag: no identification, no link.
    lbr_cmd_verify_image(r);
    request_end(r);
    return 1;
  }
  if (strcmp(cmd, "conf") == 0 || strcmp(cmd, "leave") == 0) {
    // Opened from a mail reader, where no session or sign-in exists: the link's own number or
    // key is what it proves, also where reading needs a sign-in.
    char reason[LBR_TEXT];
    if (!lumbrin_proxy_open(r, reason)) lbr_error(r, reason);
    else if (cmd[0] == 'c') lbr_cmd_conf(r);
    else lbr_cmd_leave(r);
    request_end(r);
    return 1;
  }
  lbr_set_status(r, "Lumbrin3");
  if (strcmp(cmd, "logout") == 0) {
    if (!lbr_cross_site_refused(r)) cmd_logout(r);
    request_end(r);
    return 1;
  }
  lumbrin_user_check(r);
  if (r->basic && feed_refused(r)) {
    request_end(r);
    return 1;
  }
  lbr_set_status(r, "Lumbrin4");
  if (web_form_get(w, "pass")[0]) {
    if (lbr_cross_site_refused(r)) {
      request_end(r);
      return 1;
    }
    lbr_set_status(r, "Lumbrin4.1");
    cmd_do_login(r);
    lbr_set_status(r, "Lumbrin4.6");
    lumbrin_user_save(r);
    request_end(r);
    return 1;
  }
  if (!r->identified) {
    lbr_set_status(r, "Lumbrin4.3");
    if (strtoull(web_form_get(w, "sid"), nullptr, 10) > 0)
      web_var_set(w, "reason", "No Session-id match, so login required sorry");
    lbr_set_status(r, "Lumbrin4.2");
    show_login(r);
    lbr_set_status(r, "Lumbrin4.5");
    request_end(r);
    return 1;
  }
  char sid[32];
  lib_snprintf(sid, (int)sizeof sid, "%llu", (unsigned long long)r->sid);
  web_var_set(w, "sid", sid);
  lbr_set_status(r, "Lumbrin5");
  web_var_set(w, "user", r->user);
  const char *group = web_form_get(w, "group");
  web_var_set(w, "group", group);
  char encoded[LIB_ESCAPE_OUT];
  web_var_set(w, "group_encoded", lib_html_escape_form(encoded, group));
  lumbrin_user_load(r);
  lbr_set_status(r, "Lumbrin6");
  char reason[LBR_TEXT];
  bool opened = lumbrin_proxy_open(r, reason);
  // A feed reader asks every few minutes: its right password starts no count again, or each poll
  // would hand a guesser a fresh allowance at its user.
  if (r->basic && !opened && r->login_refused) lbr_guess_wrong(lbr_peer_addr(r), r->user, r->password);
  if (!opened) {
    if (r->basic) w->status = 401;
    lbr_error(r, reason);
  } else if (rss) {
    lumbrin_rss(r);
  } else {
    const lbr_cmd *c = find_command(r, cmd);
    lbr_set_status(r, "lbr (%.900s)", cmd);
    if (!c) {
      web_var_set(w, "reason", "Command not found");
      lbr_show(r, "usertop.htm");
    } else if (!lbr_request_changes(r, c->word) || !lbr_cross_site_refused(r)) {
      lbr_set_status(r, "lbrcmd (%s)", c->word);
      c->handler(r);
    }
  }
  lumbrin_user_save(r);
  request_end(r);
  return 1;
}

// ---- Clean-up ----

int lumbrin_cleanup(void) {
  std::string folder = home_path(k_tmp_dir);
  lib_dir *scan = nullptr;
  dir_entry e;
  time_t now = time(nullptr);
  if (LIB_DIR_OPEN(&scan, folder.c_str(), &e)) {
    do {
      if (!e.is_file || e.is_dir || e.name[0] == '.') continue;
      long age = (long)(now - e.created);
      if (age <= LBR_TMP_AGE) continue;
      std::string path = folder + "/" + e.name;
      dmsg("lumbrin: Cleanup age %ld seconds lbrtmp/%s\n", age, e.name);
      remove(path.c_str());
    } while (LIB_DIR_NEXT(scan, &e));
    lib_dir_close(&scan);
  }
  lbr_tomail_cleanup(LBR_CONFIRM_AGE);
  int gone = lbr_session_expire(LBR_IDLE_SECONDS);
  if (gone) imsg("lumbrin: removed %d idle sessions\n", gone);
  return 1;
}
