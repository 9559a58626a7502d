// The Java launcher pages: which application a "/java" path names, its page and launch file
// filled with the host, the NNTP port and the reader's session, and its jar.
#include "news/web/java.h"

#include <openssl/crypto.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "common/webio.h"
#include "news/link/mlink.h"
#include "news/settings/nini.h"
#include "news/web/lumbrin.h"
#include "runtime/emsg.h"
#include "runtime/lib_pair.h"
#include "runtime/lib_text.h"
#include "runtime/tcplib.h"

namespace {

// Answers requests below "/java" from a fixed table of applications. java_request takes the rest
// of the path, and app_of matches it to a row and leaves the suffix that picks the answer: ".jar"
// sends the file, ".htm" the application's page, and anything else the launch file. Without a
// match the list page is shown, its rows filled by java_applications_rows. Page variables are set
// before the template that uses them is shown.
const java_app k_apps[] = {
    {"ZarvoGet", "Pravik LTD", "NNTP Client", "jzarvonews.JZarvoNews"},
};

// The port is cut off: "news.example:8080" gives "news.example". A bracketed IPv6 address is cut
// after its "]" instead, as its own colons would end it too early.
std::string request_host(web_context *w) {
  std::string host = pair_get_nocase(w->headers, "Host");
  if (host.empty()) return "localhost";
  if (host[0] == '[') {
    size_t close = host.find(']');
    return close == std::string::npos ? host : host.substr(0, close + 1);
  }
  size_t colon = host.find(':');
  if (colon != std::string::npos) host.resize(colon);
  return host;
}

// The row whose title starts rest and is followed by nothing or ".", and where it ends.
const java_app *app_of(const char *rest, const char **after) {
  // A matched rest is therefore one bare name, which java_request relies on when it passes rest on
  // as the jar's file name.
  if (strpbrk(rest, "/\\")) return nullptr;
  for (const java_app &a : k_apps) {
    size_t n = strlen(a.title);
    if (strncasecmp(rest, a.title, n) != 0) continue;
    // "ZarvoGet.jar" matches and leaves ".jar", while "ZarvoGetX" does not match.
    if (rest[n] && rest[n] != '.') continue;
    *after = rest + n;
    return &a;
  }
  return nullptr;
}

bool template_exists(web_context *w, const std::string &name) {
  char path[WEB_TEMPLATE_PATH_SIZE];
  web_template_path(w, path, name.c_str());
  FILE *f = fopen(path, "r");
  if (!f) return false;
  fclose(f);
  return true;
}

}  // namespace

char *java_nntp_port(const char *setting, char *out, int size) {
  std::string entry = setting ? setting : "";
  entry.resize(strcspn(entry.c_str(), ", \t"));
  size_t colon = entry.rfind(':');
  if (colon != std::string::npos) entry = entry.substr(colon + 1);
  entry.resize(strcspn(entry.c_str(), ",-"));
  lib_ncpy(out, entry.empty() ? "119" : entry.c_str(), size - 1);
  return out;
}

int java_applications_rows(void *session, const char *) {
  mlink *m = (mlink *)session;
  if (!m) return 0;
  web_context *w = mlink_web(m);
  for (const java_app &a : k_apps) {
    web_var_set(w, "application_title", a.title);
    web_var_set(w, "application_desc", a.description);
    web_var_set(w, "application_vendor", a.vendor);
    if (web_list_row(w, java_applications_rows) == 0) break;
  }
  return 1;
}

int java_request(mlink *m) {
  web_context *w = mlink_web(m);
  const char *path = w->path ? w->path : "";
  const char *at = strstr(path, "/java");
  if (!at) return 0;
  const char *rest = at + strlen("/java");
  // "/javadoc" is not ours, so the router goes on.
  if (*rest && *rest != '/' && *rest != '\\') return 0;
  while (*rest == '/' || *rest == '\\') rest++;
  dmsg("java_request (%s)\n", rest);
  web_callback_add(w, "java_applications", java_applications_rows, m);
  std::string host = request_host(w);
  web_var_set(w, "http_host", host.c_str());
  web_var_set(w, "http_path", "/java");
  web_var_set_int(w, "http_port", m->link ? m->link->local_port : 0);
  web_var_set(w, "http", "http");
  const char *after = "";
  const java_app *app = app_of(rest, &after);
  if (!app) {
    web_show_page(w, "java.htm", nullptr);
    return 1;
  }
  dmsg("java_request application matched (%s)\n", app->title);
  if (strcasecmp(after, ".jar") == 0) {
    web_show_file(w, rest, "web");
    return 1;
  }
  web_var_set(w, "title", app->title);
  web_var_set(w, "description", app->description);
  web_var_set(w, "vendor", app->vendor);
  web_var_set(w, "main_class", app->main_class);
  web_var_set(w, "name", app->title);
  web_var_set(w, "homepage", (std::string(app->title) + ".htm").c_str());
  web_var_set(w, "nntp_host", host.c_str());
  char port[NINI_TEXT_SIZE];
  web_var_set(w, "nntp_port", java_nntp_port(nini_str(m, NINI_G_NNTP_PORT), port, (int)sizeof port));
  // The reader's own session names the user; the launch file never carries a password.
  lbr_request r{};
  // basic stays 0, so lumbrin_user_check goes by session number and cookies, and may hand out an
  // anonymous name.
  r.m = m;
  r.w = w;
  lumbrin_user_check(&r);
  uint64_t sid = 0;
  // A remember-me sign-in is identified but has no session number yet, so one is found or added
  // here. This needs the password and must come before the wipe below.
  if (r.user[0] && (r.identified || r.sid)) sid = r.sid ? r.sid : lbr_session_find_or_add(r.user, r.password);
  OPENSSL_cleanse(r.password, sizeof r.password);
  // lumbrin_user_check may have loaded the user's settings, and no request_end runs here to free
  // them.
  pair_free(&r.settings);
  pair_free(&r.stored);
  web_var_set(w, "sid", std::to_string(sid).c_str());
  web_var_set(w, "user", sid ? r.user : "");
  if (strcasecmp(after, ".htm") == 0) {
    // Files keep their case here: the page is the title's, however the path spelt it.
    web_show_page(w, (std::string(app->title) + ".htm").c_str(), nullptr);
    return 1;
  }
  // A bare title with no suffix also ends here, so "/java/ZarvoGet" gets the launch file.
  web_http_header(w, "application/x-java-jnlp-file");
  std::string own = std::string(app->title) + ".jnlp";
  // An application's own ".jnlp" template wins over the shared one.
  web_show_page(w, template_exists(w, own) ? own.c_str() : "java.jnlp", nullptr);
  return 1;
}
