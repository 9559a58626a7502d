// The settings pages: the global settings, the virtual domains and their classes, the
// user-information rules of the authentication helpers, and the three editable files. Every
// change goes through the configuration store under its edit lock and is written to the ini file.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "runtime/emsg.h"
#include "runtime/emsg_channel.h"
#include "common/webio.h"
#include "news/link/mlink.h"
#include "news/settings/nini.h"
#include "news/web/nadmin.h"
#include "news/web/nadmin_gate.h"
#include "runtime/dfopen.h"
#include "runtime/dmalloc.h"
#include "runtime/ex_auth.h"
#include "runtime/lib_text.h"
#include "runtime/lib_url.h"
#include "runtime/vini.h"

namespace {

// The only files the editor shows or writes, compared exactly.
const char *const k_editable[] = {"yelvan/lists.dat", "scripts/stobel.ini", "zarvonews.ini"};
// Must stay equal to the entry in k_editable: editable_path sends this name to the configuration's
// own path, and nadmin_edit_file_save applies the settings after writing it.
const char *const k_ini_name = "zarvonews.ini";
// The store keeps a line of at most this many characters: a longer value would be cut.
constexpr size_t k_value_max = 900;

// Empty text or text that is no number reads as 0, so a form without a usable domainid means the
// global domain.
int form_int(web_context *w, const char *name) { return atoi(web_form_get(w, name)); }

// Why the values of one save were not all stored: a list of names the page shows.
struct refusals {
  std::string names;
  void add(const char *name) {
    if (!names.empty()) names += ", ";
    names += name;
  }
  // Leaves the page variable alone when nothing was refused, so a template can test for it.
  void show(web_context *w) const {
    if (!names.empty()) web_var_set(w, "save_refused", names.c_str());
  }
};

// A value that would bend the stored line (a quote, a line break, a NUL the form held) or not
// fit in it is not stored; its setting keeps what it had.
bool value_refused(web_context *w, const char *field, const char *value) {
  // A value is a C string and would seem to end at a NUL, so the form itself is asked whether it
  // held one. A value of 900 characters passes and one of 901 is refused.
  return strpbrk(value, "\"\r\n") || web_form_had_nul(w, field) || strlen(value) > k_value_max;
}

// A POST whose body came cut short saves nothing.
bool body_cut(mlink *m) {
  web_context *w = mlink_web(m);
  // The savers read a field the form lacks as empty and would store that over the present value,
  // so they ask here before they store anything. A GET has no body to be cut.
  if (w->is_get || web_body_complete(w)) return false;
  imsg("nadmin: a settings form came cut short (%s); nothing saved\n", m->who.peer_addr);
  web_var_set(w, "save_error", "The form arrived incomplete: nothing was saved.");
  return true;
}

// Writes the store to the ini file once, after all changes of a save. A failure is told to the
// page through "save_error"; the changes made before it are not taken back here.
void saved_or_not(web_context *w) {
  char why[NADMIN_LINE_SIZE] = "";
  if (!nini_save_ex(why, (int)sizeof why)) {
    std::string text = std::string("The settings could not be written to the ini file: ") + why;
    web_var_set(w, "save_error", text.c_str());
  }
}

// Held for a scope, from the first change to the writing of the file, so that two saves cannot mix
// their lines. Copying is deleted because a copy would unlock a second time.
struct edit_lock {
  edit_lock() { vini_lock_all(__FILE__, __LINE__); }
  ~edit_lock() { vini_unlock_all(); }
  edit_lock(const edit_lock &) = delete;
  edit_lock &operator=(const edit_lock &) = delete;
};

// Owns a view from nadmin_domain_view and frees it on every way out of the scope. A null view is
// allowed, so users of the guard must test it before reading.
struct view_guard {
  vini_handle *view;
  explicit view_guard(vini_handle *v) : view(v) {}
  ~view_guard() {
    if (view) vini_handle_free(&view, __FILE__, __LINE__);
  }
  view_guard(const view_guard &) = delete;
  view_guard &operator=(const view_guard &) = delete;
};

// Building a std::string from a null pointer is undefined, so an absent parameter becomes "".
std::string text_or_empty(const char *t) { return t ? t : ""; }

// One row of the domain or class list, gathered under the store's lock and shown after it.
struct table_row {
  // The place in the store's chain, counted from 0, which the forms send back as domainid or
  // classid.
  int number;
  std::string name, address, type, users, groups, from, class_name;
};

// Copies the texts while the lock is held, so that zmgr_cb_domains can send its rows without
// holding up the store. Row 0 is the global domain.
std::vector<table_row> domain_rows(void) {
  std::vector<table_row> rows;
  vini_lock(__FILE__, __LINE__);
  int n = 0;
  for (vini_table *t = vini_global(); t; t = vini_domain_next(t), n++)
    rows.push_back({n, text_or_empty(vini_table_get_p(t, NINI_VDOMAIN, "name")),
                    text_or_empty(vini_table_get_p(t, NINI_VDOMAIN, "address")),
                    text_or_empty(vini_table_get_p(t, NINI_CLASS, "type")),
                    text_or_empty(vini_table_get_p(t, NINI_CLASS, "users")),
                    text_or_empty(vini_table_get_p(t, NINI_CLASS, "groups")),
                    text_or_empty(vini_table_get_p(t, NINI_CLASS, "from")), ""});
  vini_unlock();
  return rows;
}

// The classes of domain d; false when there is no such domain.
bool class_rows(int d, std::vector<table_row> *rows, std::string *domain, std::string *address) {
  vini_lock(__FILE__, __LINE__);
  vini_table *t = vini_global();
  // Steps d times from the global table: d 2 ends at the third table, and a chain that is too
  // short ends at null.
  for (int i = 0; t && i < d; i++) t = vini_domain_next(t);
  // A negative d takes no step and would leave the global table chosen, so it is ruled out here.
  if (d < 0) t = nullptr;
  if (t) {
    *domain = text_or_empty(vini_table_get_p(t, NINI_VDOMAIN, "name"));
    *address = text_or_empty(vini_table_get_p(t, NINI_VDOMAIN, "address"));
    // Counts the classes in chain order, the same walk by which nadmin_domain_view finds a classid
    // again.
    int n = 0;
    for (vini_table *c = vini_class_first(t); c; c = vini_class_next(c), n++)
      rows->push_back({n, "", "", text_or_empty(vini_table_get_p(c, NINI_CLASS, "type")),
                       text_or_empty(vini_table_get_p(c, NINI_CLASS, "users")),
                       text_or_empty(vini_table_get_p(c, NINI_CLASS, "groups")),
                       text_or_empty(vini_table_get_p(c, NINI_CLASS, "from")),
                       text_or_empty(vini_table_get_p(c, NINI_CLASS, "name"))});
  }
  vini_unlock();
  return t != nullptr;
}

// Single-valued settings a domain may set (neither a section start nor global-only). Several
// values would be added anew on every save, so list settings stay with the list editor.
bool domain_setting(int n) { return vini_name_checked(n) && vini_is_plain(n) && !vini_is_multi(n); }
bool global_setting(int n) { return vini_name_checked(n) && vini_is_global(n); }

// Sets two page variables for a setting, its key with the value and the key plus "_desc" with the
// help text. The rows made by nadmin_settings_form refer to both. Without a view the value is
// blank.
void setting_vars(web_context *w, vini_handle *view, int n) {
  const char *key = vini_name(n);
  web_var_set(w, key, view ? vini_str(view, n) : "");
  std::string desc = std::string(key) + "_desc";
  web_var_set(w, desc.c_str(), vini_help(n));
}

int global_page(mlink *m, int d) {
  if (!mlink_vini(m)) return 0;
  web_context *w = mlink_web(m);
  // The view is null when domain d does not exist; the page is still shown, with blank settings.
  view_guard view(nadmin_domain_view(m, d));
  web_var_set_int(w, "domainid", d);
  for (int n = 0; n < vini_count(); n++)
    if (global_setting(n)) setting_vars(w, view.view, n);
  web_var_set(w, "authent_name", "System Authentication");
  char exe[NADMIN_LINE_SIZE];
  lib_snprintf(exe, (int)sizeof exe, "%.200s/dravauth.exe", nini_str(m, NINI_G_HOME));
  web_var_set(w, "dravauth_exe", exe);
  nadmin_show_page(m, "global.htm", nullptr);
  return 1;
}

int domain_page(mlink *m, int d) {
  if (!mlink_vini(m)) return 0;
  web_context *w = mlink_web(m);
  // A new domain has nothing stored yet, so a negative d takes no view, and the branch below fills
  // in placeholders and help texts alone.
  view_guard view(d >= 0 ? nadmin_domain_view(m, d) : nullptr);
  web_var_set_int(w, "domainid", d);
  if (d < 0) {
    web_var_set(w, "domain", "NOT.YET.DEFINED");
    web_var_set(w, "name", "CHANGE_THIS");
    for (int n = 0; n < vini_count(); n++) {
      if (!domain_setting(n)) continue;
      std::string desc = std::string(vini_name(n)) + "_desc";
      web_var_set(w, desc.c_str(), vini_help(n));
    }
    for (const char *key : {"expire_age", "expire_size", "quota_default"}) web_var_set(w, key, "none");
  } else {
    dmsg("cmd_domain_show  domainid %d\n", d);
    const char *name = view.view ? nini_view_param(view.view, NINI_VDOMAIN, "name") : "";
    web_var_set(w, "name", name);
    web_var_set(w, "domain", name);
    web_var_set(w, "address", view.view ? nini_view_param(view.view, NINI_VDOMAIN, "address") : "");
    for (int n = 0; n < vini_count(); n++)
      if (domain_setting(n)) setting_vars(w, view.view, n);
  }
  web_var_set(w, "is_domain", "true");
  // Domain 0 is the global one, which nadmin_domain_delete leaves alone, so its page does not get
  // the flag.
  if (d != 0) web_var_set(w, "candelete", "true");
  nadmin_show_page(m, d < 0 ? "domain_add.htm" : "domain.htm", zmgr_cb_classes);
  return 1;
}

int class_page(mlink *m, int d) {
  if (!mlink_vini(m)) return 0;
  web_context *w = mlink_web(m);
  bool fresh = false;
  // A negative classid asks for a new class, which is made as soon as the page is opened. That
  // changes the store, so this branch asks the gate for a POST although the rest of the function
  // just shows a page.
  if (form_int(w, "classid") < 0) {
    if (!nadmin_may_act(m)) return 1;
    int cls;
    {
      // The inner block ends the lock before the page is built and sent.
      edit_lock lock;
      cls = blank_class(d);
    }
    if (cls < 0) {
      emsg("No such domainid %d\n", d);
    } else {
      char text[20];
      lib_snprintf(text, (int)sizeof text, "%d", cls);
      // Put back into the form so that nadmin_domain_view below selects the new class and the page
      // carries its number into the next save.
      web_form_set(w, "classid", text);
      fresh = true;
    }
  }
  view_guard view(nadmin_domain_view(m, d));
  web_var_set(w, "classid", web_form_get(w, "classid"));
  web_var_set_int(w, "domainid", d);
  auto param = [&](const char *p) { return view.view ? nini_view_param(view.view, NINI_CLASS, p) : ""; };
  std::string type = param("type");
  // The type is a comma list such as "real,anonymous", as nadmin_class_save builds it, so each
  // word is searched for by itself and both boxes can be checked.
  web_var_set(w, "type_anonymous", type.find("anonymous") != std::string::npos ? "checked" : "");
  web_var_set(w, "type_real", type.find("real") != std::string::npos ? "checked" : "");
  for (const char *p : {"users", "name", "groups", "from"}) web_var_set(w, p, param(p));
  // A suggestion shown for a new class; it reaches the store when the page is saved.
  if (fresh) web_var_set(w, "banner", "%virtual_paths%");
  nadmin_show_page(m, "class.htm", nullptr);
  return 1;
}

int domain_number(mlink *m) { return form_int(mlink_web(m), "domainid"); }
int class_number(mlink *m) { return form_int(mlink_web(m), "classid"); }

int class_store(mlink *m, const char *line) {
  // A negative domain number falls back to the global domain, while the class number is passed on
  // as the form gave it.
  return vini_set(std::max(domain_number(m), 0), class_number(m), -1, line);
}

// Compares whole names, so another spelling of the same path, such as "./zarvonews.ini", is not
// accepted.
const char *editable(const char *name) {
  for (const char *allowed : k_editable)
    if (strcmp(name, allowed) == 0) return allowed;
  return nullptr;
}

// The path of an editable name: the configuration file's own for the ini name, else below the
// home folder (the working folder).
std::string editable_path(const char *name) {
  if (strcmp(name, k_ini_name) != 0) return name;
  char path[NINI_TEXT_SIZE];
  return nini_ini_path("zarvonews", path, (int)sizeof path);
}

// The format must hold exactly two "%s", the name first and then the reason, which is "" when none
// is given. Both are encoded because the name comes from the form, and the buffers allow six
// characters for one, as in "&quot;". Returns 0 so that callers can pass the refusal straight on.
int denied(web_context *w, const char *format, const char *name, const char *why = nullptr) {
  char shown[NADMIN_LINE_SIZE * 6], reason[NADMIN_LINE_SIZE * 6] = "";
  web_html_encode(shown, name, (int)sizeof shown, 0);
  if (why) web_html_encode(reason, why, (int)sizeof reason, 0);
  web_printf(w, format, shown, reason);
  return 0;
}

// Writes lines (each followed by LF) to path through "%s_new", synced and renamed over the old
// file: a failure at any step leaves the old file whole. 0 with why set.
int replace_file(const std::string &path, const std::vector<std::string> &lines, std::string *target, std::string *why) {
  *target = path + "_new";
  struct stat st;
  // Takes over the permission bits of the file being replaced, because the rename puts a new file
  // in its place. A file that does not exist yet is created for its owner alone.
  mode_t mode = stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0600;
  // O_TRUNC lets a "_new" file left by an interrupted save be used again, and O_NOFOLLOW makes the
  // open fail if that name is a symbolic link.
  int fd = open(target->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    *why = strerror(errno);
    return 0;
  }
  std::string text;
  for (const std::string &l : lines) text.append(l).append("\n");
  bool ok = true;
  // write may take fewer bytes than offered, so the loop goes on from the first byte not yet
  // written. Empty text skips the loop and gives an empty file.
  for (size_t at = 0; ok && at < text.size();) {
    ssize_t n = write(fd, text.data() + at, text.size() - at);
    if (n <= 0) ok = false;
    else at += (size_t)n;
  }
  // The data must be on disk before the rename, or a crash could leave the real name on a file
  // with missing contents.
  if (ok && fsync(fd) != 0) ok = false;
  // Closed even after a failed write, so the descriptor does not leak. An error here counts, as
  // some file systems report a failed write only at close.
  if (close(fd) != 0) ok = false;
  // The rename swaps the files in one step: whoever opens the path gets the whole old file or the
  // whole new one.
  if (ok && rename(target->c_str(), path.c_str()) == 0) return 1;
  *why = strerror(errno);
  // Runs after the reason was taken, since unlink may change errno.
  unlink(target->c_str());
  return 0;
}

// Splits the text at LF and drops one CR before it, because browsers send the lines of a text area
// with CR LF. "a\r\n\r\nb" gives "a", "" and "b".
std::vector<std::string> body_lines(const char *body) {
  std::vector<std::string> lines;
  std::string all(body);
  size_t at = 0;
  // Text that ends in a line break stops here with no extra empty line, so saving a file again
  // does not make it grow.
  while (at < all.size()) {
    size_t nl = all.find('\n', at);
    std::string line = all.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return lines;
}

// The values of a list setting in the form's domain: a row per value, its parameter texts.
struct list_value {
  // The place in the stored order, from 0; it stays with the value when super_cb sorts.
  int id;
  // Holds at least one text, since list_values reads one even for a setting without named
  // parameters. The row callbacks rely on this when they take params[0].
  std::vector<std::string> params;
};

}  // namespace

// ---- Views and stores ----

vini_handle *nadmin_domain_view(mlink *m, int d) {
  // The caller owns the result and frees it, here through view_guard. Null when no handle could be
  // made or domain d does not exist. The form's classid also takes part: when it names a class of
  // the domain, the view reads that class.
  vini_handle *view = nullptr;
  vini_handle_new(&view, __FILE__, __LINE__);
  if (!view) return nullptr;
  if (d < 0 || !vini_handle_switch_domain(view, d)) {
    emsg("No such domainid %d\n", d);
    vini_handle_free(&view, __FILE__, __LINE__);
    return nullptr;
  }
  const char *cls = web_form_get(mlink_web(m), "classid");
  if (cls[0]) {
    int want = atoi(cls);
    vini_table *c = vini_class_first(vini_handle_table(view));
    // Number 0 is the first class. A number past the end leaves c null, and a negative one leaves
    // c at the first class, which is why want is tested again below. In both cases the view keeps
    // the class it had.
    for (int i = 0; c && i < want; i++) c = vini_class_next(c);
    if (want >= 0 && c) vini_handle_set_class(view, c);
  }
  return view;
}

int nadmin_domain_set(mlink *, int d, const char *line) { return vini_set(d, -1, -1, line); }

int nadmin_domain_clear(mlink *m, int row) { return vini_clear(std::max(domain_number(m), 0), row); }

// Unlike nadmin_domain_set, takes the domain from the form, with a negative number meaning the
// global one. nadmin_domain_clear picks its domain alike, so clearing and setting within one save
// meet the same domain.
int nadmin_form_set(mlink *m, const char *line) { return vini_set(std::max(domain_number(m), 0), -1, -1, line); }

// With text, stores the key followed by the text in quotes. With a null text, key must already be
// a whole line, as nadmin_class_save passes its "class type=..." line.
int class_set(mlink *m, const char *key, const char *text) {
  char line[NADMIN_LINE_SIZE];
  if (text) lib_snprintf(line, (int)sizeof line, "%.480s \"%.500s\"", key, text);
  else lib_ncpy(line, key, (int)sizeof line - 1);
  web_log("class_set(%s)\n", line);
  return class_store(m, line);
}

int class_set_int(mlink *m, const char *key) {
  char line[NADMIN_LINE_SIZE];
  lib_snprintf(line, (int)sizeof line, "%.80s %d", key, form_int(mlink_web(m), key));
  return class_store(m, line);
}

// The text is cut to 500 characters after the escaping, so characters added by the escaping count
// towards that limit.
int class_set_text(mlink *m, const char *key) {
  char escaped[4001], line[NADMIN_LINE_SIZE];
  lib_escape_nl(web_form_get(mlink_web(m), key), escaped, (int)sizeof escaped);
  lib_snprintf(line, (int)sizeof line, "%.80s \"%.500s\"", key, escaped);
  return class_store(m, line);
}

// Writes "false" for anything but "true" in any case, the empty text included, because browsers
// send no field at all for an unchecked box.
int class_set_bool(mlink *m, const char *key) {
  char line[NADMIN_LINE_SIZE];
  lib_snprintf(line, (int)sizeof line, "%.80s %s", key,
               strcasecmp(web_form_get(mlink_web(m), key), "true") == 0 ? "true" : "false");
  return class_store(m, line);
}

int nadmin_class_clear(mlink *m, int row) {
  return vini_class_clear(std::max(domain_number(m), 0), class_number(m), row);
}

// ---- Global settings ----

int nadmin_global_page(mlink *m) { return global_page(m, domain_number(m)); }

int nadmin_global_save(mlink *m) {
  // 1 tells the caller that the request was answered, which the refusal has already done.
  if (!nadmin_may_act(m)) return 1;
  web_context *w = mlink_web(m);
  if (body_cut(m)) return global_page(m, 0);
  refusals refused;
  {
    edit_lock lock;
    // This page saves the global domain alone, so the form is made to say so, whatever number it
    // came with.
    web_form_set(w, "domainid", "0");
    // Goes through the settings, not through the form's fields, so a setting the form lacks is
    // stored as empty. The page must therefore carry each of them; the rows of
    // nadmin_settings_form are there for those the template does not name.
    for (int n = 0; n < vini_count(); n++) {
      // The helper's command line is never changed from a browser.
      if (!global_setting(n) || n == NINI_G_AUTHENT_PROCESS) continue;
      const char *key = vini_name(n);
      const char *value = web_form_get(w, key);
      // Skipping the line keeps the old value; the other settings of the form are still stored.
      if (value_refused(w, key, value)) {
        refused.add(key);
        continue;
      }
      char line[NADMIN_LINE_SIZE];
      lib_snprintf(line, (int)sizeof line, "%s \"%s\"", key, value);
      vini_set(0, -1, -1, line);
    }
    saved_or_not(w);
  }
  if (!refused.names.empty()) imsg("global_save: values not stored (%.500s)\n", refused.names.c_str());
  refused.show(w);
  // The flush setting may just have changed, so it is handed to the log at once.
  emsg_set_flush(nini_int(nullptr, NINI_G_LOG_FLUSH));
  return global_page(m, 0);
}

// Finds the global settings that the template "global.htm" does not name and writes a row for
// each. Bit 1 of flags makes hidden inputs and bit 2 visible table rows; with both set, hidden
// wins. The rows go to the session, to the file f, or to both, as given. 0 when the template
// cannot be opened.
int nadmin_settings_form(mlink *m, FILE *f, int flags) {
  char path[WEB_TEMPLATE_PATH_SIZE];
  web_template_path(nullptr, path, "global.htm");
  FILE *in = DFOPEN(path, "r");
  if (!in) return 0;
  std::vector<bool> named((size_t)vini_count(), false);
  char line[1000];
  while (dfgets(line, (int)sizeof line, in, __FILE__, __LINE__)) {
    // A line may name several settings, so the search goes on after each find. A name and its
    // closing quote must stand on one line of the template to be seen.
    for (const char *at = strstr(line, "name=\""); at; at = strstr(at + 1, "name=\"")) {
      const char *from = at + 6, *end = strchr(from, '"');
      if (!end) break;
      std::string key(from, (size_t)(end - from));
      // A name attribute that is no setting has no index and is passed over.
      int x = vini_index(key.c_str());
      if (x >= 0 && x < (int)named.size()) named[(size_t)x] = true;
    }
  }
  DFCLOSE(in);
  for (int n = 0; n < vini_count(); n++) {
    if (!global_setting(n) || named[(size_t)n]) continue;
    const char *key = vini_name(n);
    std::string row;
    // Values and help texts reach the page encoded.
    if (flags & 1) {
      // The row holds the expression between "||" marks and not the value, so the value is put in
      // when the page is expanded.
      row = std::string("<input type=\"hidden\" name=\"") + key + "\" value=\"||web_encode(" + key + ")||\">\r\n";
    } else if (flags & 2) {
      std::string head = std::string("<tr><td><a name=\"") + key + "\" target=\"_blank\" href=\"/help/global.htm#" +
                         key + "\">||web_encode(" + key + "_desc)||</a></td><td>";
      if (vini_param_is_bool(n, 0))
        row = head + "<input type=\"checkbox\" name=\"" + key + "\" value=\"TRUE\"" + (m ? "" : " ") + "||" + key +
              "_checked||></td></tr>\r\n";
      else
        row = head + "<input type=\"text\" size=40 name=\"" + key + "\" value=\"||web_encode(" + key +
              ")||\"></td></tr>\r\n";
    }
    if (m) mlink_printf(m, "%s", row.c_str());
    if (f) fputs(row.c_str(), f);
  }
  return 1;
}

// ---- Domains ----

int zmgr_cb_domains(void *session, const char *) {
  mlink *m = (mlink *)session;
  if (!m || !mlink_vini(m)) return 0;
  web_context *w = mlink_web(m);
  emsg("zmgr_cb_domains\n");
  int sel = domain_number(m);
  // The rows are complete copies and the store's lock is already released, so a slow reader of the
  // page does not block other requests.
  for (const table_row &r : domain_rows()) {
    web_var_set(w, "domain", r.name.c_str());
    web_var_set_int(w, "domainid", r.number);
    // Page variables last from row to row, so the mark must be taken away again or the rows after
    // the selected one would carry it too.
    if (r.number == sel) web_var_set(w, "cur_domain", "selected");
    else web_var_unset(w, "cur_domain");
    web_var_set(w, "type", r.type.c_str());
    web_var_set(w, "users", r.users.c_str());
    web_var_set(w, "groups", r.groups.c_str());
    web_var_set(w, "from", r.from.c_str());
    web_var_set(w, "address", r.address.c_str());
    // 0 from web_list_row ends the list early; the line after the loop still runs.
    if (web_list_row(w, zmgr_cb_domains) == 0) break;
  }
  // The rows overwrote "domainid", so the number chosen in the form is put back for the rest of
  // the page.
  web_var_set_int(w, "domainid", sel);
  return 1;
}

int nadmin_domains_page(mlink *m) {
  web_var_set(mlink_web(m), "last_hcmd", "cmd_domain");
  return nadmin_show_page(m, "domains.htm", zmgr_cb_domains);
}

int nadmin_domain_page(mlink *m) { return domain_page(m, domain_number(m)); }

// Saves a domain, and first makes it when domainid is negative. Creation, manager account, name
// line and settings happen under one edit lock, followed by a single write of the file, so another
// save never sees the domain half filled.
int nadmin_domain_save(mlink *m) {
  if (!nadmin_may_act(m)) return 1;
  web_context *w = mlink_web(m);
  int d = domain_number(m);
  if (body_cut(m)) return domain_page(m, d);
  refusals refused;
  const char *name = web_form_get(w, "name"), *address = web_form_get(w, "address");
  for (const char *field : {"name", "address"})
    if (value_refused(w, field, web_form_get(w, field))) refused.add(field);
  // For a domain that exists, a refused name or address just leaves the old one in place and the
  // other settings are still saved.
  if (d < 0 && !refused.names.empty()) {
    // A new domain without a usable name is not made at all.
    refused.show(w);
    return domain_page(m, d);
  }
  {
    edit_lock lock;
    if (d < 0) {
      d = vini_domain_new();
      const char *password = web_form_get(w, "manager_password");
      // Without a password no manager account is made.
      if (password[0]) {
        char user[101];
        const char *given = web_form_get(w, "manager_username");
        if (strchr(given, '@')) lib_ncpy(user, given, 100);
        else lib_snprintf(user, (int)sizeof user, "%s@%s", given, name);
        lib_str_lower(user);
        char reply[NADMIN_LINE_SIZE] = "";
        // The result is just logged; the new domain stays even when its manager could not be
        // created.
        int made = ex_set(user, password, "", reply, (int)sizeof reply);
        char trimmed[NADMIN_LINE_SIZE];
        lib_str_trim_blanks(reply, trimmed);
        // Keeps the first line of the reply, so that it fits on one log line.
        trimmed[strcspn(trimmed, "\r\n")] = 0;
        if (made) emsg("New domain, created manager (%s)\n", trimmed);
        else emsg("New domain, create manager failed (%s)\n", trimmed);
      }
    }
    char number[20];
    lib_snprintf(number, (int)sizeof number, "%d", d);
    // A new domain came in as a negative number; the form now gets the real one, because
    // zmgr_cb_classes reads it from there when the page lists the classes.
    web_form_set(w, "domainid", number);
    // Name and address share one line of the store, so when either is refused neither is changed.
    if (refused.names.empty()) {
      char line[NADMIN_LINE_SIZE];
      lib_snprintf(line, (int)sizeof line, "vdomain name=\"%.400s\" address=\"%.400s\"", name, address);
      nadmin_domain_set(m, d, line);
    }
    // As in the global save, a setting the form does not hold is stored as empty, so the domain
    // page must offer each single-valued setting.
    for (int n = 0; n < vini_count(); n++) {
      if (!domain_setting(n)) continue;
      const char *key = vini_name(n);
      const char *value = web_form_get(w, key);
      if (value_refused(w, key, value)) {
        refused.add(key);
        continue;
      }
      char line[NADMIN_LINE_SIZE];
      lib_snprintf(line, (int)sizeof line, "%s \"%s\"", key, value);
      nadmin_domain_set(m, d, line);
    }
    saved_or_not(w);
  }
  refused.show(w);
  return domain_page(m, d);
}

int nadmin_domain_delete(mlink *m) {
  if (!nadmin_may_act(m)) return 1;
  int d = domain_number(m);
  // The global domain stays whatever the form says.
  if (d == 0) return 1;
  web_context *w = mlink_web(m);
  {
    vini_lock(__FILE__, __LINE__);
    int gone = vini_domain_del(d);
    vini_unlock();
    // The file is written only when a domain was really removed; an unknown number just shows the
    // list again.
    if (gone) saved_or_not(w);
  }
  return nadmin_show_page(m, "domains.htm", zmgr_cb_domains);
}

int nadmin_domain_bull(mlink *m) {
  web_context *w = mlink_web(m);
  web_var_set(w, "from", nini_str(m, NINI_MANAGER_EMAIL));
  web_var_set(w, "subject", "Bulletin message from domain administrator");
  web_var_set(w, "domain", nini_param(m, NINI_VDOMAIN, "name"));
  return nadmin_show_page(m, "bull.htm", nullptr);
}

// ---- Classes ----

int zmgr_cb_classes(void *session, const char *) {
  mlink *m = (mlink *)session;
  if (!m || !mlink_vini(m)) return 0;
  web_context *w = mlink_web(m);
  emsg("zmgr_cb_classes\n");
  int d = domain_number(m);
  std::vector<table_row> rows;
  std::string domain, address;
  // The domain number is not raised to 0 here, so the page for a new domain, with its negative
  // number, lists no classes.
  if (!class_rows(d, &rows, &domain, &address)) {
    emsg("No such domainid %d\n", d);
    return 0;
  }
  for (const table_row &r : rows) {
    web_var_set(w, "domain", domain.c_str());
    web_var_set_int(w, "classid", r.number);
    // The row template gets both numbers, as a classid means something only within its domain.
    web_var_set_int(w, "domainid", d);
    web_var_set(w, "type", r.type.c_str());
    web_var_set(w, "users", r.users.c_str());
    web_var_set(w, "groups", r.groups.c_str());
    web_var_set(w, "from", r.from.c_str());
    // A class without a name is listed under its type.
    web_var_set(w, "name", r.class_name.empty() ? r.type.c_str() : r.class_name.c_str());
    web_var_set(w, "address", address.c_str());
    if (web_list_row(w, zmgr_cb_classes) == 0) break;
  }
  web_var_set(w, "name", nini_param(m, NINI_VDOMAIN, "name"));
  return 1;
}

int nadmin_class_page(mlink *m) { return class_page(m, domain_number(m)); }

// Stores the class line first and then the single settings, all under one lock, and writes the
// file once at the end. The class it changes is the one the form's domainid and classid name.
int nadmin_class_save(mlink *m) {
  if (!nadmin_may_act(m)) return 1;
  web_context *w = mlink_web(m);
  int d = domain_number(m);
  if (body_cut(m)) return class_page(m, d);
  refusals refused;
  for (const char *field : {"users", "from", "groups", "name"})
    if (value_refused(w, field, web_form_get(w, field))) refused.add(field);
  {
    edit_lock lock;
    std::string type;
    // Boxes sent as "true" build the list: both give "real,anonymous", one gives its word alone.
    if (strcmp(web_form_get(w, "type_real"), "true") == 0) type = "real";
    if (strcmp(web_form_get(w, "type_anonymous"), "true") == 0) type += type.empty() ? "anonymous" : ",anonymous";
    // The four fields and the type travel on one line, so a single refused field leaves all of
    // them as they were.
    if (refused.names.empty()) {
      char line[NADMIN_LINE_SIZE];
      lib_snprintf(line, (int)sizeof line, "class type=%s users=\"%.200s\" from=\"%.200s\" groups=\"%.200s\" name=\"%.200s\"",
                   type.c_str(), web_form_get(w, "users"), web_form_get(w, "from"), web_form_get(w, "groups"),
                   web_form_get(w, "name"));
      class_set(m, line, nullptr);
    }
    // The setting table defines none of these; the store refuses them and says so.
    for (const char *key : {"limit_time", "limit_users", "limit_speed", "limit_mb"}) class_set_int(m, key);
    for (const char *key : {"log_commands", "user_impersonate", "hide"}) class_set_bool(m, key);
    for (const char *key : {"ssl", "actas_user", "quota_default"}) {
      char value[NADMIN_LINE_SIZE];
      web_path_forward(web_form_get(w, key), value, (int)sizeof value);
      if (!strpbrk(value, "\"\r\n")) class_set(m, key, value);
    }
    class_set_text(m, "banner");
    saved_or_not(w);
  }
  refused.show(w);
  return class_page(m, d);
}

int nadmin_class_delete(mlink *m) {
  if (!nadmin_may_act(m)) return 1;
  web_context *w = mlink_web(m);
  int d = domain_number(m);
  {
    edit_lock lock;
    // The edit lock is taken outside and the store's lock inside. The inner one is released before
    // saved_or_not writes the file.
    vini_lock(__FILE__, __LINE__);
    int gone = vini_class_del(d, class_number(m));
    vini_unlock();
    if (gone) saved_or_not(w);
  }
  // Classes are numbered by position, so the old number may now mean the next class. Blanking it
  // stops nadmin_domain_view from picking that class for the domain page.
  web_form_set(w, "classid", "");
  return domain_page(m, d);
}

// ---- Directories ----

int nadmin_dir_page(mlink *m) { return nadmin_show_page(m, "dir.htm", zmgr_cb_domains); }

int nadmin_dir_save(mlink *m) {
  if (!nadmin_may_act(m)) return 1;
  web_context *w = mlink_web(m);
  if (!body_cut(m)) {
    char path[NADMIN_LINE_SIZE], line[NADMIN_LINE_SIZE];
    web_path_forward(web_form_get(w, "path"), path, (int)sizeof path);
    lib_snprintf(line, (int)sizeof line, "dir alias=%.150s path=%.300s read=%.100s write=%.100s nolist=%.100s nodel=%.100s",
                 web_form_get(w, "alias"), path, web_form_get(w, "access_read"), web_form_get(w, "access_write"),
                 web_form_get(w, "nolits"), web_form_get(w, "nodel"));
    edit_lock lock;
    // The setting table has no such key: the store refuses the line and logs it.
    vini_set(0, 0, -1, line);
    saved_or_not(w);
  }
  return nadmin_show_page(m, "dir_saved.htm", zmgr_cb_domains);
}

// ---- User-information rules ----

int nadmin_authinfo_rows(void *session, const char *) {
  mlink *m = (mlink *)session;
  if (!m) return 0;
  web_context *w = mlink_web(m);
  // The rules are read from the global domain, whatever domain the form names.
  view_guard view(nadmin_domain_view(m, 0));
  struct rule {
    std::string name, field, access;
  };
  // The rules are gathered before any row is sent, so the walk through the view is finished when
  // the template starts to run.
  std::vector<rule> rules;
  if (!view.view) {
    emsg("inihandle returned null\n");
  } else {
    // vini_find sets the view on the first value of the setting and vini_next moves it on;
    // vini_cur_p reads a parameter of the value it stands on.
    for (int ok = vini_find(view.view, NINI_G_AUTHENT_INFO); ok; ok = vini_next(view.view))
      rules.push_back({text_or_empty(vini_cur_p(view.view, NINI_G_AUTHENT_INFO, "name")),
                       text_or_empty(vini_cur_p(view.view, NINI_G_AUTHENT_INFO, "field")),
                       text_or_empty(vini_cur_p(view.view, NINI_G_AUTHENT_INFO, "access"))});
  }
  int id = 0;
  for (const rule &r : rules) {
    web_var_set_int(w, "id", id++);
    web_var_set(w, "name", r.name.c_str());
    web_var_set(w, "field", r.field.c_str());
    web_var_set(w, "access", r.access.c_str());
    if (web_list_row(w, nadmin_authinfo_rows) == 0) return 1;
  }
  // One blank row follows the stored ones, for adding a rule. With three rules they get the ids 0
  // to 2 and the blank row gets 3.
  web_var_set_int(w, "id", id);
  for (const char *p : {"name", "field", "access"}) web_var_set(w, p, "");
  web_list_row(w, nadmin_authinfo_rows);
  return 1;
}

int nadmin_authinfo_page(mlink *m) { return nadmin_show_page(m, "authinfo.htm", nadmin_authinfo_rows); }

int nadmin_authinfo_save(mlink *m) {
  if (!nadmin_may_act(m)) return 1;
  web_context *w = mlink_web(m);
  if (!body_cut(m)) {
    refusals refused;
    edit_lock lock;
    // The form replaces the whole list. Setting a list value adds to those already there, so
    // without this step each save would double the rules.
    nadmin_domain_clear(m, NINI_G_AUTHENT_INFO);
    for (int n = 0; n < NADMIN_FORM_ROWS; n++) {
      const char *name = web_form_get_n(w, "name_", n);
      // A blank name drops its rule, which is how one is deleted. The loop goes on, since filled
      // rows may follow a blank one.
      if (!name[0]) continue;
      const char *field = web_form_get_n(w, "field_", n), *access = web_form_get_n(w, "access_", n);
      char fields[3][40];
      // value_refused looks up the raw field in the form, so the numbered names are built again
      // here.
      lib_snprintf(fields[0], 40, "name_%d", n);
      lib_snprintf(fields[1], 40, "field_%d", n);
      lib_snprintf(fields[2], 40, "access_%d", n);
      if (value_refused(w, fields[0], name) || value_refused(w, fields[1], field) ||
          value_refused(w, fields[2], access)) {
        refused.add(fields[0]);
        continue;
      }
      char line[NADMIN_LINE_SIZE];
      lib_snprintf(line, (int)sizeof line, "g_authent_info name=\"%.100s\" field=\"%.100s\" access=\"%.100s\"", name,
                   field, access);
      nadmin_form_set(m, line);
    }
    saved_or_not(w);
    refused.show(w);
  }
  return nadmin_show_page(m, "authinfo.htm", nadmin_authinfo_rows);
}

// ---- File editor ----

int nadmin_edit_file(mlink *m) {
  web_var_set(mlink_web(m), "filename", web_form_get(mlink_web(m), "filename"));
  return nadmin_show_page(m, "edit_file.htm", nullptr);
}

int nadmin_edit_file_show(void *session, const char *) {
  mlink *m = (mlink *)session;
  // Asked here as well, because this callback sends file contents and may be reached from a
  // template and not just from the editor page.
  if (!m || !nadmin_may_read(m)) return 0;
  web_context *w = mlink_web(m);
  char name[NADMIN_LINE_SIZE];
  lib_ncpy(name, web_form_get(w, "filename"), (int)sizeof name - 1);
  if (!editable(name)) return denied(w, "Sorry access denied (%s)\r\n%s", name);
  web_var_set(w, "filename", name);
  std::string path = editable_path(name);
  FILE *f = DFOPEN(path.c_str(), "r");
  // A file that cannot be opened gives an empty text area and no error, so one that does not exist
  // yet can be written from the editor.
  if (!f) return 1;
  // The lines go into a text area: encoded, so that no file can end it or add markup.
  char *line = nullptr;
  size_t cap = 0;
  ssize_t n;
  std::string page;
  // getline allocates the buffer and enlarges it as needed, so lines of any length are read whole;
  // the one buffer serves all lines and is freed after the loop.
  while ((n = getline(&line, &cap, f)) >= 0) {
    std::string text(line, (size_t)n);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // Room for six characters in place of each one, as in "&quot;", and for the end mark: a line
    // of 10 characters gets 67 bytes.
    std::vector<char> shown(text.size() * 6 + 7);
    web_html_encode(shown.data(), text.c_str(), (int)shown.size(), 0);
    page.append(shown.data()).append("\r\n");
  }
  free(line);
  DFCLOSE(f);
  web_write(w, page.data(), (int)page.size());
  return 1;
}

int nadmin_edit_file_save(mlink *m) {
  if (!nadmin_may_act(m)) return 1;
  web_context *w = mlink_web(m);
  const char *name = web_form_get(w, "filename");
  // The name is checked again on saving, because it comes from the form and need not be the one
  // the editor showed.
  if (!editable(name)) return denied(w, "Sorry access denied (%s)\r\n%s", name);
  // The file would be replaced by whatever part of the text arrived, so a body cut short must stop
  // here.
  if (body_cut(m)) return global_page(m, domain_number(m));
  std::string path = editable_path(name), target, why;
  if (!replace_file(path, body_lines(web_form_get(w, "body")), &target, &why))
    return denied(w, "Sorry access denied on write (%s) %s\r\n", target.c_str(), why.c_str());
  imsg("edit_file_save: wrote (%.500s)\n", path.c_str());
  // This file was written past the configuration store, so the settings are applied anew. The
  // other two editable files are not the ini file and need no such step.
  if (strcmp(name, k_ini_name) == 0) nini_apply();
  return global_page(m, domain_number(m));
}

// ---- List settings that no page reaches ----

const char *nadmin_no_limit_text(const char *text) { return text && text[0] ? text : "(no limit)"; }

// Replaces a list setting by the form's numbered rows. row and key must mean the same setting,
// since row is what gets cleared and key is what gets written.
int list_save(mlink *m, int row, const char *first, const char *second, nadmin_rows_fn cb, const char *page,
              const char *key) {
  if (!nadmin_may_act(m)) return 1;
  web_context *w = mlink_web(m);
  if (!body_cut(m)) {
    refusals refused;
    edit_lock lock;
    // Cleared first because each line set below adds a value; a row with a blank match is thereby
    // removed.
    nadmin_domain_clear(m, row);
    for (int n = 0; n < NADMIN_FORM_ROWS; n++) {
      const char *match = web_form_get_n(w, "match_", n), *to = web_form_get_n(w, "to_", n);
      if (!match[0]) continue;
      char fm[40], ft[40];
      lib_snprintf(fm, 40, "match_%d", n);
      lib_snprintf(ft, 40, "to_%d", n);
      if (value_refused(w, fm, match) || value_refused(w, ft, to)) {
        refused.add(fm);
        continue;
      }
      char line[NADMIN_LINE_SIZE];
      // With both parameter names the line reads key first="match" second="to". Otherwise it is
      // the key and the match in quotes, and the "to" field is not stored.
      if (first && second)
        lib_snprintf(line, (int)sizeof line, "%.200s %.200s=\"%.200s\" %.200s=\"%.200s\"", key, first, match, second, to);
      else
        lib_snprintf(line, (int)sizeof line, "%.200s \"%.200s\"", key, match);
      imsg("list_save (%s)\n", line);
      nadmin_form_set(m, line);
    }
    refused.show(w);
    saved_or_not(w);
  }
  web_var_set(w, "domainid", web_form_get(w, "domainid"));
  web_var_set(w, "is_domain", "true");
  return nadmin_show_page(m, page, cb);
}

namespace {

// Every value of the setting named by the form's "list_setting" in the form's domain.
bool list_values(mlink *m, int *row, std::vector<list_value> *out) {
  const char *key = web_form_get(mlink_web(m), "list_setting");
  if (!key[0]) {
    emsg("super_cb failed: list_setting is blank\n");
    return false;
  }
  *row = vini_index(key);
  if (*row < 0) {
    emsg("super_cb failed: '%.200s' not a setting?\n", key);
    return false;
  }
  view_guard view(nadmin_domain_view(m, std::max(domain_number(m), 0)));
  if (!view.view) return false;
  int id = 0;
  for (int ok = vini_find(view.view, *row); ok; ok = vini_next(view.view)) {
    list_value v{id++, {}};
    // A setting without named parameters counts as having one, whose null name makes the loop
    // below read the whole value.
    int count = std::max(vini_param_count(*row), 1);
    for (int i = 0; i < count; i++) {
      const char *p = vini_param_name(*row, i);
      v.params.push_back(text_or_empty(p ? vini_cur_p(view.view, *row, p) : vini_cur(view.view, *row)));
    }
    out->push_back(v);
  }
  return true;
}

}  // namespace

int nadmin_list_rows(void *session, const char *) {
  mlink *m = (mlink *)session;
  int row = -1;
  std::vector<list_value> values;
  if (!m || !list_values(m, &row, &values)) return 0;
  web_context *w = mlink_web(m);
  for (const list_value &v : values) {
    web_var_set_int(w, "id", v.id);
    web_var_set(w, "match", v.params[0].c_str());
    web_var_set(w, "to", v.params.size() > 1 ? v.params[1].c_str() : "");
    if (web_list_row(w, nadmin_list_rows) == 0) return 1;
  }
  // Two blank rows leave room for new values, numbered on from the stored ones: after three values
  // they are 3 and 4.
  for (int blank = 0; blank < 2; blank++) {
    web_var_set_int(w, "id", (int)values.size() + blank);
    web_var_set(w, "match", "");
    web_var_set(w, "to", "");
    web_list_row(w, nadmin_list_rows);
  }
  return 1;
}

// Shows the same values as nadmin_list_rows, but sorted by their first parameter, under the
// setting's own parameter names, and with one blank row at the end.
int super_cb(void *session, const char *) {
  mlink *m = (mlink *)session;
  int row = -1;
  std::vector<list_value> values;
  if (!m || !list_values(m, &row, &values)) return 0;
  web_context *w = mlink_web(m);
  // Values with an equal first parameter keep their stored order. The ids move along with their
  // values: stored "b", "a" is shown as "a" with id 1 and then "b" with id 0.
  std::stable_sort(values.begin(), values.end(),
                   [](const list_value &a, const list_value &b) { return a.params[0] < b.params[0]; });
  // Fills one row and returns what web_list_row says. A null value blanks all parameters, so that
  // nothing of the previous row shows in the row for adding.
  auto show = [&](const list_value *v, int id) {
    web_var_set_int(w, "id", id);
    for (size_t i = 0; i < (size_t)std::max(vini_param_count(row), 1); i++) {
      const char *p = vini_param_name(row, (int)i);
      // A parameter without a name is offered to the template as "value".
      std::string name = p ? p : "value";
      web_var_set(w, name.c_str(), v ? v->params[i].c_str() : "");
    }
    return web_list_row(w, super_cb);
  };
  for (const list_value &v : values)
    if (show(&v, v.id) == 0) return 1;
  show(nullptr, (int)values.size());
  return 1;
}

int nadmin_list_setting_page(mlink *m) {
  char page[NADMIN_LINE_SIZE];
  lib_snprintf(page, (int)sizeof page, "%.200s.htm", web_form_get(mlink_web(m), "list_setting"));
  return nadmin_show_page(m, page, super_cb);
}
