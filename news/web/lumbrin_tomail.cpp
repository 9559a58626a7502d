// Mail subscriptions of the reader: a signed-in user switches a group's delivery to the address
// of their settings; anyone asks for delivery to a typed address, which its owner confirms
// through a mailed link; the link in every delivered mail ends it. The rules live with the
// news-to-mail gateway; the reader changes them with control lines on the request's link.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <openssl/rand.h>

#include <algorithm>
#include <initializer_list>
#include <string>

#include "common/webio.h"
#include "news/news.h"
#include "news/settings/nini.h"
#include "news/settings/nlib.h"
#include "news/web/lumbrin.h"
#include "runtime/emsg.h"
#include "runtime/lib_escape.h"
#include "runtime/lib_file.h"
#include "runtime/lib_mail.h"
#include "runtime/lib_text.h"
#include "runtime/lib_text_path.h"
#include "runtime/zmail.h"

namespace {

const char k_template[] = "tomail_join.tpl";
const char k_confirm_prefix[] = "confirm_";
const char k_confirm_suffix[] = ".tmp";
constexpr size_t k_word_max = 200;  // addresses, groups and user keys in a rule line

std::string home_file(const std::string &name) {
  const char *home = news_home();
  return std::string(home[0] ? home : ".") + "/" + name;
}

std::string form(lbr_request *r, const char *name) {
  char text[LBR_TEXT];
  return lbr_cut_eol(web_form_get(r->w, name), text, LBR_TEXT);
}

// A word of a control line: a blank would shift the words after it onto other meanings (another
// user's rule), a control character or '|' would break the rule file.
bool rule_word_ok(const std::string &word) {
  if (word.empty() || word.size() > k_word_max) return false;
  for (unsigned char c : word)
    if (c <= ' ' || c == 127 || c == '|') return false;
  return true;
}

// One '@' between two non-empty parts, nothing that would make it several addresses or another
// header.
bool address_ok(const std::string &a) {
  if (!rule_word_ok(a) || a.find_first_of(",<>\"") != std::string::npos) return false;
  size_t at = a.find('@');
  return at != std::string::npos && at > 0 && at + 1 < a.size() && a.find('@', at + 1) == std::string::npos;
}

// Sends "tarnil <key> <command> <words>" and reads its one-line answer. The control key takes
// the placeholder word's place: the server refuses any other. 1 for a "+" answer; else the
// reason (the send or the read failing, or the answer itself) in why.
int rule_exchange(lbr_request *r, const char *command, std::initializer_list<std::string> words, std::string &why) {
  char key[200] = "";
  const lbr_plug *plug = lbr_plug_get();
  if (plug->control_key) plug->control_key(key, (int)sizeof key);
  std::string line = std::string("tarnil ") + (key[0] ? key : "-") + " " + command;
  memset(key, 0, sizeof key);
  for (const std::string &w : words) line += " " + w;
  int sent = lbr_link_send(r, "%s", line.c_str());
  std::fill(line.begin(), line.end(), '\0');
  char reply[LBR_TEXT] = "";
  if (!sent) {
    why = "group range";
    return 0;
  }
  if (!lbr_link_line(r, reply, LBR_TEXT)) {
    why = "group range response";
    return 0;
  }
  why = reply;
  return reply[0] == '+';
}

bool link_failed(const std::string &why) { return why == "group range" || why == "group range response"; }

// Whether the request's Host names this server: only then may a mailed link point at it.
bool host_is_ours(lbr_request *r) {
  const char *host = r->w->host;
  if (!host[0] || !rule_word_ok(host)) return false;
  const lbr_plug *plug = lbr_plug_get();
  const char *local = plug->local_addr ? plug->local_addr(r->m) : "";
  if (local && strcasecmp(local, host) == 0) return true;
  const char *name = nini_host_name();
  if (name && strcasecmp(name, host) == 0) return true;
  char pattern[NINI_SHORT_SIZE] = "", path[NINI_TEXT_SIZE] = "";
  return nini_find_row(host, NINI_G_LUMBRIN_DOMAIN, "host", "path", pattern, path) != 0;
}

std::string confirm_link(lbr_request *r, const std::string &number) {
  const char *base = nini_str(r->m, NINI_G_LUMBRIN_URL);
  if (base[0]) return std::string(base) + "/lumbrin?cmd=conf&conf=" + number;
  int port = lib_addr_port(9080, nini_str(r->m, NINI_G_LUMBRIN_PORT));
  if (port <= 0) port = 9080;
  const char *name = nini_host_name();
  std::string host = host_is_ours(r) ? r->w->host : (name && name[0] ? name : "localhost");
  return "http://" + host + ":" + std::to_string(port) + "/lumbrin?cmd=conf&conf=" + number;
}

// Writes the confirmation file: address and group, whole or not at all.
bool confirm_write(const std::string &path, const std::string &address, const std::string &group) {
  return lib_file_replace_text(path.c_str(), (address + "\n" + group + "\n").c_str(), 0700) == 1;
}

// Copies the template into the mail with the link and the group put in.
int mail_template(zmail_session *s, FILE *f, const std::string &link, const std::string &group) {
  char line[LBR_TEXT + 2], once[LBR_TEXT * 4], twice[LBR_TEXT * 4];
  while (fgets(line, LBR_TEXT, f)) {
    line[strcspn(line, "\r\n")] = 0;
    lib_str_replace_all(line, once, (int)sizeof once, "||confirmurl||", link.c_str());
    lib_str_replace_all(once, twice, (int)sizeof twice, "||group||", group.c_str());
    zmail_printf(s, "%s\r\n", twice);
  }
  return 1;
}

int cmd_set(lbr_request *r, int on) { return lbr_tomail_set(r, on) ? lbr_list(r) : 1; }

}  // namespace

int lbr_tomail_check(lbr_request *r, const char *group, const char *user) {
  std::string g = group ? group : "", u = user ? user : "", why;
  if (!rule_word_ok(g) || !rule_word_ok(u)) return 0;
  return rule_exchange(r, "rule_check", {g, u}, why);
}

int lbr_tomail_marks(lbr_request *r, const char *group) {
  if (!nini_int(r->m, NINI_G_LUMBRIN_TOMAIL)) return 1;
  web_var_set(r->w, "g_lumbrin_tomail", "true");
  if (lbr_anonymous(r->user)) web_var_set(r->w, "send_form", "true");
  else if (lbr_tomail_check(r, group, r->user)) web_var_set(r->w, "is_send", "true");
  return 1;
}

int lbr_tomail_set(lbr_request *r, int on) {
  std::string group = form(r, "group"), address = lumbrin_user_get(r, "from"), user = r->user, why;
  auto refuse = [&](const std::string &reason) {
    lbr_error(r, reason.c_str());
    return 0;
  };
  // A visitor without an account has no address of its own: the mailed confirmation is its way.
  if (lbr_anonymous(r->user))
    return refuse("Sorry you must sign in to switch mail delivery; use the form to have a confirmation mailed to you");
  if (on && address.empty()) return refuse("Sorry you must first define your email address in the settings menu");
  if (on && !address_ok(address)) return refuse("Sorry the email address of your settings (" + address + ") is not one address");
  if (!rule_word_ok(group) || !rule_word_ok(user)) return refuse("Sorry that group or user name cannot be mailed");
  int low = 0, high = 0, count = 0;
  // Delivery carries every article of the group: only for a group this user may read.
  if (on && !lbr_group_range(r, group.c_str(), &low, &high, &count, 1)) return 0;
  if (on ? rule_exchange(r, "rule_add", {group, user, address}, why) : rule_exchange(r, "rule_del", {group, user}, why))
    return 1;
  return refuse(link_failed(why) ? why : on ? "tomail_set rule_set" : "tomail_set rule_del");
}

int lbr_cmd_tomail_on(lbr_request *r) { return cmd_set(r, 1); }
int lbr_cmd_tomail_off(lbr_request *r) { return cmd_set(r, 0); }

int lbr_cmd_tomail_email(lbr_request *r) {
  uint64_t n = 0;
  if (RAND_bytes((unsigned char *)&n, (int)sizeof n) != 1 || n == 0) return lbr_error(r, "No random number for a confirmation");
  const std::string number = std::to_string((unsigned long long)n);
  std::string address = form(r, "tomail_email"), group = form(r, "group");
  if (address.empty()) return lbr_error(r, "You must specify an email address in the form or your config settings");
  if (!address_ok(address)) return lbr_error(r, ("Sorry (" + address + ") is not one email address").c_str());
  if (!rule_word_ok(group)) return lbr_error(r, "Sorry that group cannot be mailed");
  int low = 0, high = 0, count = 0;
  // The confirmed rule will mail every article of the group: only one the asker may read.
  if (!lbr_group_range(r, group.c_str(), &low, &high, &count, 1)) return 1;
  char manager[LBR_TEXT], smtp[NLIB_TEXT_SIZE], subject[LBR_TEXT];
  nini_str_copy(r->m, NINI_G_MANAGER, manager, LBR_TEXT);
  if (!manager[0]) return lbr_error(r, "Sorry this server has no address to send mail from (g_manager)");
  imsg("stobel: Sending to (%s)\n", address.c_str());
  const std::string path = home_file(k_confirm_prefix + number + k_confirm_suffix);
  FILE *tpl = fopen(home_file(k_template).c_str(), "r");
  if (!tpl) {
    char reason[LBR_TEXT];
    lib_snprintf(reason, LBR_TEXT, "Unable to find (%s) %s", k_template, strerror(errno));
    return lbr_error(r, reason);
  }
  if (!confirm_write(path, address, group)) {
    fclose(tpl);
    return lbr_error(r, ("Unable to write the confirmation (" + std::string(strerror(errno)) + ")").c_str());
  }
  lib_snprintf(subject, LBR_TEXT, "Subscription Confirmation for (%s)", group.c_str());
  zmail_session *s = nullptr;
  int sent = zmail_open(&s, news_manager_smtp(smtp)) && zmail_start(s, manager, manager, address.c_str(), "", "", subject);
  if (sent) mail_template(s, tpl, confirm_link(r, number), group);
  fclose(tpl);
  sent = sent && zmail_end(s);
  std::string error = s ? zmail_response(s) : "";
  zmail_free(&s);
  if (!sent) {
    // A mail that never left leaves nothing to confirm.
    remove(path.c_str());
    char reason[LBR_TEXT];
    lib_snprintf(reason, LBR_TEXT, "Could not send to (%s) (%s)", address.c_str(), error.c_str());
    return lbr_error(r, reason);
  }
  web_var_set(r->w, "email", address.c_str());
  return lbr_show(r, "tomail_done.htm");
}

int lbr_cmd_conf(lbr_request *r) {
  const std::string number = form(r, "conf");
  // Only a number names a file: nothing else of the home folder can be read or removed here.
  if (number.empty() || number.size() > 20 || number.find_first_not_of("0123456789") != std::string::npos)
    return lbr_error(r, "");
  const std::string path = home_file(k_confirm_prefix + number + k_confirm_suffix);
  FILE *f = fopen(path.c_str(), "r");
  if (!f) return lbr_error(r, "");
  char line[LBR_TEXT + 2] = "", second[LBR_TEXT + 2] = "";
  if (!fgets(line, LBR_TEXT, f)) line[0] = 0;
  if (!fgets(second, LBR_TEXT, f)) second[0] = 0;
  fclose(f);
  // Whoever removes the file confirms: a link opened twice at once confirms once.
  if (remove(path.c_str()) != 0) return lbr_error(r, "");
  std::string address(line, strcspn(line, "\r\n")), group(second, strcspn(second, "\r\n")), why;
  if (!address_ok(address) || !rule_word_ok(group)) return lbr_error(r, "");
  if (rule_exchange(r, "rule_add", {group, address, address}, why)) {
    char reason[LBR_TEXT];
    lib_snprintf(reason, LBR_TEXT, "You have been subscribed to %s", group.c_str());
    web_var_set(r->w, "reason", reason);
    return lbr_show(r, "ok.htm");
  }
  return lbr_error(r, link_failed(why) ? why.c_str() : "tomail_set rule_set");
}

int lbr_cmd_leave(lbr_request *r) {
  const std::string group = form(r, "group"), user = form(r, "user"), key = form(r, "key");
  const lbr_plug *plug = lbr_plug_get();
  // The mailed link carries a key made for its group and user: without it anyone could end
  // anyone's delivery.
  if (!rule_word_ok(group) || !rule_word_ok(user) || !plug->leave_key_check ||
      !plug->leave_key_check(group.c_str(), user.c_str(), key.c_str())) {
    char reason[LBR_TEXT];
    lib_snprintf(reason, LBR_TEXT, "Unsubscribe failed for (%s) %s %s", user.c_str(), group.c_str(),
                 "the link is not a whole unsubscribe link");
    return lbr_error(r, reason);
  }
  std::string why;
  char reason[LBR_TEXT * 2];
  if (rule_exchange(r, "rule_del", {group, user}, why)) {
    lib_snprintf(reason, LBR_TEXT, "You (%s) have been unsubscribed from %s", user.c_str(), group.c_str());
    web_var_set(r->w, "reason", reason);
    return lbr_show(r, "ok.htm");
  }
  if (link_failed(why)) return lbr_error(r, why.c_str());
  lib_snprintf(reason, LBR_TEXT, "Unsubscribe failed for (%s) %s %s", user.c_str(), group.c_str(), why.c_str());
  return lbr_error(r, reason);
}

int lbr_tomail_cleanup(int max_age) {
  lib_dir *scan = nullptr;
  dir_entry e;
  time_t now = time(nullptr);
  int gone = 0;
  const std::string folder = home_file("");
  if (!LIB_DIR_OPEN(&scan, folder.c_str(), &e)) return 0;
  do {
    const size_t prefix = sizeof k_confirm_prefix - 1;
    size_t len = strlen(e.name);
    // A crash while a confirmation was written leaves its temporary "_new" file.
    auto ends = [&](const std::string &suffix) {
      return len > prefix + suffix.size() && strcmp(e.name + len - suffix.size(), suffix.c_str()) == 0;
    };
    if (e.is_dir || strncmp(e.name, k_confirm_prefix, prefix) != 0 ||
        (!ends(k_confirm_suffix) && !ends(std::string(k_confirm_suffix) + "_new")))
      continue;
    if ((long)(now - e.modified) <= max_age) continue;
    if (remove((folder + e.name).c_str()) == 0) gone++;
  } while (LIB_DIR_NEXT(scan, &e));
  lib_dir_close(&scan);
  if (gone) imsg("lumbrin: removed %d unconfirmed mail subscriptions\n", gone);
  return gone;
}
