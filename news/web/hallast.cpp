// The authentication-module pages.
#include "news/web/hallast.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/modules.h"
#include "common/user.h"
#include "common/utoken.h"
#include "common/webio.h"
#include "news/link/mlink.h"
#include "news/settings/nini.h"
#include "news/web/madmin.h"
#include "news/web/nadmin.h"
#include "news/web/nadmin_gate.h"
#include "runtime/dfopen.h"
#include "runtime/dmalloc.h"
#include "runtime/emsg.h"
#include "runtime/lib_file.h"
#include "runtime/ex_auth.h"
#include "runtime/lib_match.h"
#include "runtime/lib_pair.h"
#include "runtime/lib_strlist.h"
#include "runtime/lib_text.h"
#include "runtime/mutex.h"
#include "runtime/pwhash.h"
#include "runtime/vini.h"

namespace {

using sv = std::string_view;

// ---- Domains: counted references shared by all requests (HALLAST lock) ----

struct hallast_domain {
  // Owned by the record and already switched to the domain. domain_release frees it with the last
  // holder, so a pointer read from it must not outlive the hold.
  vini_handle *view;
  std::string name;
  std::string prefix;
  bool prefix_made = false;
  int index;
  // Starts at 0 for the caller that created the record, so 0 means one holder and 2 means three.
  int holders;  // further holders beyond the first
  hallast_domain *next;
};

// Head of the list of live domains. Read and change it only under MUTEX_HALLAST; the counts in the
// records follow the same rule.
hallast_domain *g_domains = nullptr;
// Loaded on first use by catalogue() and kept until hallast_exit, which is why the module_entry
// pointers taken from it are used without a lock or a copy.
module_entry *g_catalogue = nullptr;

std::string domain_name_of(vini_handle *view) {
  const char *name = vini_get_p(view, NINI_VDOMAIN, "name");
  return name ? name : "";
}

// By name (index < 0) or by index; none when there is no such domain.
hallast_domain *domain_get(const char *name, int index) {
  // With neither a name nor an index there is nothing to look for, so callers can pass an empty
  // form value straight in and go on to their next choice.
  if ((!name || !name[0]) && index < 0) return nullptr;
  mutex_guard lock(MUTEX_HALLAST);
  for (hallast_domain *d = g_domains; d; d = d->next) {
    if (index < 0 ? d->name == name : d->index == index) {
      // The count goes up while the lock is still held; otherwise another thread could drop the
      // last hold between the match and the increment and free the record.
      d->holders++;
      return d;
    }
  }
  vini_handle *view = nullptr;
  vini_handle_new(&view, __FILE__, __LINE__);
  int found = -1;
  // The record is built only after the switch succeeds, so an unknown domain costs a temporary
  // view and never enters the list.
  if (!hallast_domain_switch(view, name, index, &found)) {
    vini_handle_free(&view, __FILE__, __LINE__);
    return nullptr;
  }
  // The name is read back from the switched view, and found holds the resolved index, so a record
  // fetched by name can later be matched by index and the other way round.
  hallast_domain *d = new hallast_domain{view, domain_name_of(view), "", false, found, 0, g_domains};
  g_domains = d;
  return d;
}

// Gives back one hold and empties the caller's slot first, so a second call on the same slot does
// nothing.
void domain_release(hallast_domain **slot) {
  hallast_domain *d = *slot;
  *slot = nullptr;
  if (!d) return;
  mutex_guard lock(MUTEX_HALLAST);
  // The test uses the value before the decrement. With holders at 1 (two holders) the count drops
  // to 0 and the record stays; with holders at 0 this was the last one, and the record is unlinked
  // and freed below.
  if (d->holders-- > 0) return;
  for (hallast_domain **pp = &g_domains; *pp; pp = &(*pp)->next) {
    if (*pp == d) {
      *pp = d->next;
      break;
    }
  }
  vini_handle_free(&d->view, __FILE__, __LINE__);
  delete d;
}

// Works the prefix out once per record, under the lock because several requests may share it. A
// setting of "abc" gives "abc_", "abc_" stays as it is, and an empty one stays empty. The
// reference is good only while the caller holds the domain.
const std::string &domain_prefix(hallast_domain *d) {
  mutex_guard lock(MUTEX_HALLAST);
  if (!d->prefix_made) {
    const char *p = vini_str(d->view, NINI_PREFIX);
    std::string prefix = p ? p : "";
    if (!prefix.empty() && prefix.back() != '_') prefix += '_';
    d->prefix = prefix;
    d->prefix_made = true;
  }
  return d->prefix;
}

}  // namespace

// A negative index means search by name, ignoring case; otherwise the name is not looked at.
// Returns 1 when view now stands on the domain, with its index in found if the caller asked for
// it, and 0 on failure.
int hallast_domain_switch(vini_handle *view, const char *name, int index, int *found) {
  if (!view) return 0;
  if (index < 0) {
    if (!name || !name[0]) return 0;
    // The names are read through a view of its own, so that a name of no domain leaves view as
    // it stood.
    vini_handle *look = nullptr;
    vini_handle_new(&look, __FILE__, __LINE__);
    int count = vini_domain_count();
    // The match is stored in index itself, which also ends the loop, so the first domain of that
    // name wins and the code below continues as if the index had been given.
    for (int i = 0; i < count && index < 0; i++)
      if (vini_handle_switch_domain(look, i) && strcasecmp(domain_name_of(look).c_str(), name) == 0) index = i;
    vini_handle_free(&look, __FILE__, __LINE__);
    if (index < 0) return 0;
  }
  if (!vini_handle_switch_domain(view, index)) return 0;
  if (found) *found = index;
  return 1;
}

// ---- Users ----

struct hallast_user {
  // One hold from domain_get, given back by the destructor. The user must therefore be deleted for
  // the domain record to go away.
  hallast_domain *domain = nullptr;
  // Empty until user_exists finds the user or user_save creates one; user_exists takes a filled
  // token as proof that the user is there.
  utoken *token = nullptr;
  std::string user;
  std::string helper_name;  // as the helper knows it
  std::string full;         // user@domain
  ~hallast_user() {
    utoken_free(&token);
    domain_release(&domain);
  }
};

// Null covers four cases alike: no user, no name, a user not looked up yet, and whatever
// utoken_get gives for an unset field. Callers must test the result before use.
const char *hallast_user_attr_get(hallast_user *u, const char *name) {
  return u && u->token && name ? utoken_get(u->token, name) : nullptr;
}

namespace {

const std::string &helper_name(hallast_user *u) {
  if (u->helper_name.empty()) {
    if (user_is_auth_domain(u->domain->name.c_str())) u->helper_name = u->user + "@" + u->domain->name;
    else u->helper_name = domain_prefix(u->domain) + u->user;
  }
  return u->helper_name;
}

const std::string &full_name(hallast_user *u) {
  if (u->full.empty()) u->full = u->user + "@" + u->domain->name;
  return u->full;
}

// "user" or "user@domain"; a domain of no such name gives the default one.
hallast_user *user_make(const char *text, int default_index) {
  if (!text || !text[0]) return nullptr;
  sv t(text);
  size_t at = t.find('@');
  hallast_domain *d = nullptr;
  if (at != sv::npos) d = domain_get(std::string(t.substr(at + 1)).c_str(), -1);
  // Reached both when the text has no '@' and when its domain is unknown. In the second case the
  // typed domain is dropped and the user is taken to be in the default one.
  if (!d) d = domain_get(nullptr, default_index);
  if (!d) return nullptr;
  hallast_user *u = new hallast_user;
  u->domain = d;
  // Without an '@', at is npos and substr takes the whole text as the user.
  u->user = std::string(t.substr(0, at));
  return u;
}

// 1 when the user has a token or a lookup finds the user (and fills the token).
bool user_exists(hallast_user *u) {
  if (u->token) return true;
  char reply[HALLAST_REPLY] = "";
  // An authentication domain is asked with the bare user, any other with the prefixed helper name.
  // user_save and user_delete choose the login for the cache by the same test, so the three must
  // stay alike or cache entries will be missed.
  const char *name = user_is_auth_domain(u->domain->name.c_str()) ? u->user.c_str() : helper_name(u).c_str();
  // The password is passed as null because this is a lookup and not a login. Only a result of 1
  // counts as found; any other value is treated as no such user.
  return user_check_login(u->domain->name.c_str(), name, nullptr, &u->token, reply, (int)sizeof reply) == 1;
}

// ---- The request ----

struct hallast_request {
  mlink *m = nullptr;
  web_context *w = nullptr;
  hallast_domain *domain = nullptr;
  hallast_user *user = nullptr;
  std::vector<std::string> messages, errors;  // newest first
  // The page shown when a handler fails before choosing its own. Handlers that want their errors
  // on their own page set this before their checks.
  std::string page = "n_error.htm";
  // Row function for the page's main list, handed to nadmin_show_page; null for pages without one.
  nadmin_rows_fn list_hook = nullptr;
  // Set by user_lookup and used up by search_hook, so the search runs while the page is drawn and
  // not in the handler.
  bool pending_search = false;
  std::vector<std::string> search_names;
  ~hallast_request() {
    delete user;
    domain_release(&domain);
  }
  void message(const std::string &text) { messages.insert(messages.begin(), text); }
  void error(const std::string &text) { errors.insert(errors.begin(), text); }
};

// The request of this thread while its page is shown; the hooks reach it here.
thread_local hallast_request *t_request = nullptr;

// A value bound for the helper's command line, a module's settings file or the setting: one line,
// no quote (the setting's own quoting), no NUL.
bool value_unfit(web_context *w, const char *field, const std::string &value) {
  // The NUL question goes to the form itself, since a string built from a C string ends at the
  // first NUL and can no longer show that one was there.
  return value.find_first_of("\"\r\n") != std::string::npos || web_form_had_nul(w, field);
}

std::string global_text(int row) {
  char text[NINI_TEXT_SIZE];
  nini_str_copy(nullptr, row, text, (int)sizeof text);
  return text;
}

// ---- The catalogue ----

module_entry *catalogue(void) {
  mutex_guard lock(MUTEX_HALLAST);
  // While the list is still null each call tries the load again, so a catalogue that could not be
  // read the first time can appear later without a restart.
  if (!g_catalogue) module_list_load(&g_catalogue);
  return g_catalogue;
}

// The program of a module as the command line names it.
std::string binary_path(module_entry *mod) { return mod->label; }

// The desc field of a catalogue entry holds its platform. Entries for others are left out of the
// module list, though module_named still finds them by name.
bool platform_ours(module_entry *mod) { return strcasecmp(mod->desc, "ALL") == 0 || strcasecmp(mod->desc, "LINUX") == 0; }

bool catalogue_ok(hallast_request &r) {
  if (catalogue()) return true;
  std::string manager = global_text(NINI_G_MANAGER);
  r.error("No modules defined in modules.dat, please contact " + (manager.empty() ? std::string("your news administrator") : manager));
  return false;
}

// Finds the module the form names, or adds one error and returns null. The checks run from the
// form to the catalogue to the name, so the error tells which step failed. The entry belongs to
// the catalogue and must not be freed.
module_entry *module_named(hallast_request &r) {
  const char *name = web_form_get(r.w, "module_name");
  if (!name[0]) {
    r.error("Missing 'module_name' variable");
    return nullptr;
  }
  if (!catalogue_ok(r)) return nullptr;
  module_entry *mod = module_find(catalogue(), name);
  if (!mod) r.error(std::string("Invalid 'module_name' (") + name + ")");
  return mod;
}

// The settings of a module; false (with the error) when "modules.dat" cannot be read.
bool settings_of(hallast_request &r, module_entry *mod, module_entry **list) {
  *list = module_settings_load(mlink_vini(r.m), mod);
  if (*list) return true;
  if (access("modules.dat", R_OK) == 0) return true;  // readable: the module has no settings
  r.error(std::string("Failed to find module (") + mod->name + ") settings");
  return false;
}

// ---- Hooks ----

int module_list_hook(void *session, const char *) {
  hallast_request *r = t_request;
  if (!r) return 1;
  web_context *w = r->w;
  std::string process = global_text(NINI_G_AUTHENT_PROCESS);
  // Draws one row and reports whether to go on; web_list_row returning 0 asks for the list to
  // stop.
  auto row = [&](const char *name, bool selected) {
    web_var_set(w, "module_name", name);
    web_var_set(w, "module_selected", selected ? "selected" : "");
    return web_list_row(w, module_list_hook) != 0;
  };
  (void)session;
  // With no program configured, a placeholder row is the selected one, and no real module can be
  // selected below because process is empty.
  if (process.empty() && !row("--none--", true)) return 1;
  bool any = false;
  for (module_entry *mod = catalogue(); mod; mod = mod->next) {
    if (!platform_ours(mod)) continue;
    // A module counts as current when its program path occurs anywhere in the configured command
    // line, options included. The empty-path test is needed because find reports an empty string
    // as found in any text.
    bool selected = !process.empty() && !binary_path(mod).empty() && process.find(binary_path(mod)) != std::string::npos;
    any = any || selected;
    if (!row(mod->name, selected)) return 1;
  }
  // A configured command that matches no listed module still gets a selected row, so the page does
  // not appear to have chosen the first module.
  if (!process.empty() && !any) row("--unknown--", true);
  return 1;
}

// The current options of the module's command line, into the settings.
void options_from_process(module_entry *mod, module_entry *settings) {
  std::string process = global_text(NINI_G_AUTHENT_PROCESS);
  std::string bin = binary_path(mod);
  // If the configured command is not this module's program, the loaded settings keep their values;
  // options of another module must not leak in.
  size_t at = bin.empty() ? std::string::npos : process.find(bin);
  if (at == std::string::npos) return;
  // Parsing starts after the program path, so a dash within the path is not taken for an option.
  // For "/bin/auth -path /var/x -debug" the loop first reads the name "path" with the value
  // "/var/x", then the name "debug".
  size_t i = at + bin.size();
  while (i < process.size() && (process[i] == ' ' || process[i] == '\t')) i++;
  while (i < process.size()) {
    if (process[i] != '-') {
      i++;
      continue;
    }
    size_t name_end = process.find_first_of(" \t", i + 1);
    if (name_end == std::string::npos) name_end = process.size();
    std::string name = process.substr(i + 1, name_end - i - 1);
    module_entry *s = module_setting_find(settings, name.c_str());
    // A checkbox option stands alone: its presence means "true". Scanning resumes right after the
    // name, and words without a dash are stepped over one character at a time.
    if (s && (s->flags & MODULE_CHECKBOX)) {
      if (s->flags & MODULE_CMDLINE) lib_ncpy(s->value, "true", MODULE_TEXT - 1);
      i = name_end;
      continue;
    }
    // The value is everything from the end of the name to the next dash or the end of the line,
    // trimmed below, so it may contain blanks between words.
    size_t value_end = process.find('-', name_end);
    if (value_end == std::string::npos) value_end = process.size();
    std::string value = process.substr(name_end, value_end - name_end);
    size_t first = value.find_first_not_of(" \t"), last = value.find_last_not_of(" \t");
    value = first == std::string::npos ? "" : value.substr(first, last - first + 1);
    // Only settings marked as command-line ones are taken from here. An unknown option or one kept
    // in the settings file is parsed, to move past it, and then ignored.
    if (s && (s->flags & MODULE_CMDLINE)) lib_ncpy(s->value, value.c_str(), MODULE_TEXT - 1);
    i = value_end;
  }
}

int settings_list_hook(void *, const char *) {
  hallast_request *r = t_request;
  if (!r) return 1;
  web_context *w = r->w;
  module_entry *mod = module_find(catalogue(), web_form_get(w, "module_name"));
  if (!mod) return 1;
  module_entry *settings = nullptr;
  if (!settings_of(*r, mod, &settings)) return 1;
  // Must run before the rows are drawn: it lays the options in use over the values that were
  // loaded, and the page should show those in use.
  options_from_process(mod, settings);
  std::string prefix = web_form_get(w, "module_prefix");
  std::string fields;
  for (module_entry *s = settings; s; s = s->next) {
    std::string name = web_html_string(s->name), value = web_html_string(s->value);
    std::string element;
    if (s->flags & MODULE_CHECKBOX)
      element = "<input type=checkbox name=\"" + name + "\"" + (lib_str_true(s->value) ? " checked" : "") + " value=\"true\">";
    else
      element = "<input type=text name=\"" + name + "\" value=\"" + value + "\">";
    web_var_set(w, "module_temp", element.c_str());
    web_var_set(w, "module_setting", s->name);
    web_var_set(w, "module_setting_value", s->value);
    web_var_set(w, "module_setting_name", s->label);
    web_var_set(w, "module_setting_desc", s->desc);
    // Lets a template place single values itself: with module_prefix "m_" the setting "path" is
    // also available as the variable m_path.
    if (!prefix.empty()) web_var_set(w, (prefix + s->name).c_str(), s->value);
    web_var_set(w, "module_setting_unknown", (s->flags & MODULE_INI_ONLY) ? "true" : "false");
    int shown = web_list_row(w, settings_list_hook);
    // Gathers the comma-separated names that module_set later reads back from module_fields. A
    // name that would pass HALLAST_FIELDS_MAX is left out whole, never cut, and the row that stops
    // the list is still included.
    if (fields.size() + strlen(s->name) + 1 <= HALLAST_FIELDS_MAX) fields += (fields.empty() ? "" : ",") + std::string(s->name);
    if (shown == 0) break;
  }
  web_var_set(w, "module_fields", fields.c_str());
  module_list_free(&settings);
  return 1;
}

int details_hook(void *, const char *) {
  hallast_request *r = t_request;
  if (!r) return 1;
  web_context *w = r->w;
  vini_handle *view = mlink_vini(r->m);
  struct rule {
    std::string name, field, access;
  };
  // All rules are copied out before any row is drawn, so the walk through the view is finished,
  // and a temporary view freed, before page code runs.
  std::vector<rule> rules;
  vini_handle *own = nullptr;
  if (!view) {
    vini_handle_new(&own, __FILE__, __LINE__);
    view = own;
  }
  for (int ok = vini_find(view, NINI_G_AUTHENT_INFO); ok; ok = vini_next(view)) {
    const char *n = vini_cur_p(view, NINI_G_AUTHENT_INFO, "name"), *f = vini_cur_p(view, NINI_G_AUTHENT_INFO, "field"),
               *a = vini_cur_p(view, NINI_G_AUTHENT_INFO, "access");
    rules.push_back({n ? n : "", f ? f : "", a ? a : ""});
  }
  if (own) vini_handle_free(&own, __FILE__, __LINE__);
  std::string fields;
  for (const rule &rl : rules) {
    // A field with access "none" gets no row and is not named in details_fields, so the form built
    // from this page does not submit it.
    if (strcasecmp(rl.access.c_str(), "none") == 0) continue;
    const char *value = hallast_user_attr_get(r->user, rl.field.c_str());
    web_var_set(w, "details_value", value ? value : "");
    web_var_set(w, "details_name", rl.name.c_str());
    web_var_set(w, "details_access", rl.access.c_str());
    web_var_set(w, "details_field", rl.field.c_str());
    int shown = web_list_row(w, details_hook);
    // user_save takes this list as the fields to store, reading each from "details_" plus the
    // name.
    if (fields.size() + rl.field.size() + 1 <= HALLAST_FIELDS_MAX) fields += (fields.empty() ? "" : ",") + rl.field;
    if (shown == 0) break;
  }
  web_var_set(w, "details_fields", fields.c_str());
  return 1;
}

int search_line(void *context, const char *line) {
  hallast_request *r = (hallast_request *)context;
  char copy[HALLAST_TEXT];
  // Work on a copy, because the splitting writes into its text and the line is const.
  lib_ncpy(copy, line, (int)sizeof copy - 1);
  char *words[3] = {};
  int n = user_split_words(copy, words, 3);
  if (n < 2) return 1;
  hallast_user *u = user_make(words[1], r->domain ? r->domain->index : 0);
  if (u) r->search_names.insert(r->search_names.begin(), u->user);
  delete u;
  return 1;
}

int search_hook(void *, const char *) {
  hallast_request *r = t_request;
  if (!r) return 1;
  web_context *w = r->w;
  if (r->pending_search) {
    // Cleared before the search, so a second search list on the same page redraws the kept names
    // without asking the helper again.
    r->pending_search = false;
    char reply[HALLAST_REPLY] = "";
    r->search_names.clear();
    if (!ex_search(web_form_get(w, "search_string"), reply, (int)sizeof reply, search_line, r)) {
      // Only the first line of the reply goes into the error text.
      reply[strcspn(reply, "\r\n")] = 0;
      r->error(std::string("Failed to search (") + reply + ")");
    }
  }
  web_var_set_int(w, "search_results", (int)r->search_names.size());
  int n = 0;
  for (const std::string &name : r->search_names) {
    web_var_set(w, "search_result", name.c_str());
    web_var_set_int(w, "search_n", n++);
    if (web_list_row(w, search_hook) == 0) break;
  }
  return 1;
}

int texts_hook(std::vector<std::string> &texts, const char *var, web_callback_fn self) {
  hallast_request *r = t_request;
  if (!r) return 1;
  std::vector<std::string> shown;
  // Swapping empties the request's list, so each text is shown once even if the page has the list
  // twice. A text added while these rows are drawn, such as a search error, waits for the next
  // list on the page.
  shown.swap(texts);
  for (const std::string &t : shown) {
    web_var_set(r->w, var, t.c_str());
    if (web_list_row(r->w, self) == 0) break;
  }
  return 1;
}

int messages_hook(void *, const char *) { return t_request ? texts_hook(t_request->messages, "message", messages_hook) : 1; }
int errors_hook(void *, const char *) { return t_request ? texts_hook(t_request->errors, "error", errors_hook) : 1; }

// ---- Handlers: true when they succeeded ----

bool module_page(hallast_request &r) {
  if (!catalogue_ok(r)) return false;
  std::string process = global_text(NINI_G_AUTHENT_PROCESS);
  // The first catalogue entry whose program occurs in the configured command gives module_name;
  // with an empty command the loop does not run and the variable is left alone.
  for (module_entry *mod = catalogue(); mod && !process.empty(); mod = mod->next) {
    if (!binary_path(mod).empty() && process.find(binary_path(mod)) != std::string::npos) {
      web_var_set(r.w, "module_name", mod->name);
      break;
    }
  }
  r.page = "n_module.htm";
  r.list_hook = module_list_hook;
  return true;
}

bool module_check(hallast_request &r) {
  module_entry *mod = module_named(r);
  if (!mod) return false;
  web_var_set(r.w, "module_name", mod->name);
  web_var_set(r.w, "module_link", mod->type);
  // A module without web configuration still counts as success: module_noconf tells the page, and
  // module_okay stays unset.
  if (mod->flags & MODULE_NOCONF) {
    r.message("This module cannot be configured via the web interface.");
    web_var_set(r.w, "module_noconf", "true");
    return true;
  }
  struct stat st;
  // MODULE_CONF_TRUE lets a module be configured even when its program file is absent, so the file
  // test is skipped for it.
  if (!(mod->flags & MODULE_CONF_TRUE) && stat(binary_path(mod).c_str(), &st) != 0) {
    r.message("You do not have the selected module, to download it please click the link shown below.");
    return false;
  }
  web_var_set(r.w, "module_okay", "true");
  return true;
}

bool module_configure(hallast_request &r) {
  std::string asked = web_form_get(r.w, "module_name");
  // Page and list are set before the check, so a failure is shown on the configuration page and
  // not on the error page.
  r.page = "n_module_config.htm";
  r.list_hook = settings_list_hook;
  if (!module_check(r)) return false;
  char own[WEB_TEMPLATE_PATH_SIZE];
  std::string name = "n_module_config_" + asked + ".htm";
  web_template_path(r.w, own, name.c_str());
  struct stat st;
  // A module may bring its own page: for "abc" that is n_module_config_abc.htm, used only if it is
  // a regular file. A name with a slash or backslash keeps the common page, as it would point into
  // another directory.
  if (asked.find_first_of("/\\") == std::string::npos && stat(own, &st) == 0 && S_ISREG(st.st_mode)) r.page = name;
  return true;
}

// "http(s)://host[:port]" of the admin pages as the settings file names them.
std::string admin_url(hallast_request &r) {
  vini_handle *view = mlink_vini(r.m);
  // Takes the first item of a setting that may list several, split at blanks, tabs and commas: "
  // 7443, 8443" gives "7443". An unset or blank setting gives an empty string.
  auto first_entry = [&](int row) {
    std::string all = nini_view_str(view, row) ? nini_view_str(view, row) : "";
    size_t from = all.find_first_not_of(" ,\t");
    if (from == std::string::npos) return std::string();
    size_t end = all.find_first_of(" ,\t", from);
    return all.substr(from, end == std::string::npos ? std::string::npos : end - from);
  };
  auto disabled = [](const std::string &e) {
    for (const char *word : {"disabled", "disable", "none", "-1"})
      if (strcasecmp(e.c_str(), word) == 0) return true;
    return false;
  };
  std::string scheme = "https", entry = first_entry(NINI_G_MANAGER_SECURE_PORT);
  // The secure port is preferred. Only when it is unset or switched off does the plain port count,
  // and an unset plain port falls back to 7080.
  if (entry.empty() || disabled(entry)) {
    scheme = "http";
    entry = first_entry(NINI_G_MANAGER_PORT);
    if (entry.empty()) entry = "7080";
  }
  std::string host = r.domain ? r.domain->name : std::string(nini_host_name());
  std::string port = entry;
  // An entry may be a port or host:port. "host1:7443" replaces both host and port, while ":7443"
  // replaces only the port and keeps the domain's host name.
  size_t colon = entry.rfind(':');
  if (colon != std::string::npos) {
    if (colon > 0) host = entry.substr(0, colon);
    port = entry.substr(colon + 1);
  }
  // Both listeners off: the host alone.
  if (disabled(entry) || (scheme == "http" && port == "80") || (scheme == "https" && port == "443")) port.clear();
  return scheme + "://" + host + (port.empty() ? "" : ":" + port);
}

// Replaces the file with text; the system's reason on failure.
bool write_whole(const std::string &path, const std::string &text, std::string *why) {
  // Mode 0700 gives group and others no access to the file. The reason has to be read from errno
  // straight after a failure, before another call can overwrite it.
  if (lib_file_replace_text(path.c_str(), text.c_str(), 0700)) return true;
  *why = strerror(errno);
  return false;
}

// Everything in the form is checked first, and only then are the module's file, the running
// helpers and the saved setting changed, in that order. A refused value therefore leaves all three
// as they were.
bool module_set(hallast_request &r) {
  web_context *w = r.w;
  module_entry *mod = module_named(r);
  if (!mod) return false;
  module_entry *settings = nullptr;
  if (!settings_of(r, mod, &settings)) return false;
  std::string file_text, options;
  // A whole settings file typed by the administrator. When it is not empty it replaces the lines
  // built from the single settings; command-line options are still taken from their fields.
  std::string contents = web_form_get(w, "file_contents");
  if (web_form_had_nul(w, "file_contents")) {
    r.error("Refused 'file_contents': it holds a NUL byte");
    module_list_free(&settings);
    return false;
  }
  std::string names = web_form_get(w, "module_fields");
  if (names.size() > HALLAST_FIELDS_MAX) names.resize(HALLAST_FIELDS_MAX);
  std::vector<std::string> refused;
  // For "a,b" at takes the values 0 and 2 and then 4, which is past the size 3 and ends the loop.
  // A name that is no setting of this module is skipped, so the form cannot add options of its
  // own.
  for (size_t at = 0; at <= names.size();) {
    size_t comma = names.find(',', at);
    if (comma == std::string::npos) comma = names.size();
    std::string name = names.substr(at, comma - at);
    at = comma + 1;
    module_entry *s = module_setting_find(settings, name.c_str());
    if (!s) continue;
    std::string value = web_form_get(w, name.c_str());
    // Such a setting may not be stored empty, so an empty field leaves it out altogether.
    if ((s->flags & MODULE_NOT_EMPTY) && value.empty()) continue;
    if (value_unfit(w, name.c_str(), value)) {
      // Refused names are collected rather than returned at once, so that one error can list them
      // all.
      refused.push_back(name);
      continue;
    }
    // A setting goes either on the command line or into the file. "path" with "/x" adds " -path
    // /x"; a ticked checkbox "debug" adds just " -debug", and an unticked one sends no value and
    // adds nothing.
    if (s->flags & MODULE_CMDLINE) {
      if (value.empty()) continue;
      options += " -" + name;
      if (!(s->flags & MODULE_CHECKBOX)) options += " " + value;
      dmsg("Cmdline(%s)\n", options.c_str());
    } else if (contents.empty()) {
      // In the file a checkbox is written out both ways, so an unticked one becomes "false" and
      // not a missing line.
      if (s->flags & MODULE_CHECKBOX) value = lib_str_true(value.c_str()) ? "true" : "false";
      file_text += name + " " + value + "\n";
    }
  }
  module_list_free(&settings);
  std::string command = binary_path(mod) + options;
  // The whole command is tested again because the program path comes from the catalogue and not
  // from the checked fields, and the command is put between quotes in the setting below.
  if (!refused.empty() || command.find_first_of("\"\r\n") != std::string::npos) {
    std::string list;
    for (const std::string &n : refused) list += (list.empty() ? "" : ", ") + n;
    r.error("Nothing saved: quotes and line breaks are not allowed in (" + list + ")");
    return false;
  }
  // The value field of a catalogue entry names the module's settings file; a module without one
  // gets everything through its command line.
  if (mod->value[0]) {
    std::string text = "#This file was generated by ZarvoMail you can change it here:\n#  " + admin_url(r) +
                       "/cgi/admin.cgi?cmd=user_module\n\n" + (contents.empty() ? file_text : contents);
    std::string why;
    // A failed write returns here, before the helpers or the setting are touched, so the old
    // command stays in force.
    if (!write_whole(mod->value, text, &why)) {
      r.error(std::string("Failed to create new ini file (") + mod->value + "), " + why);
      return false;
    }
  }
  r.message("Authentication module settings saved");
  imsg("ex_init_spawn_cmd(%s)\n", command.c_str());
  // With helpers already running only their command is replaced, and ex_restart below puts it to
  // use. Otherwise they are started now, at least one even if the number is unset or below 1.
  if (ex_count() > 0) {
    ex_init_spawn_cmd(command.c_str());
  } else {
    int count = nini_atoi(r.m, NINI_G_AUTHENT_NUMBER);
    ex_init(imsg, emsg, count < 1 ? 1 : count, command.c_str());
    // Logins go to the helpers from now on, as they do after a start with one configured.
    std::string add = global_text(NINI_G_AUTHENT_DOMAIN);
    lib_str_lower(add.data());
    user_setex(1, add.empty() || add.find("true") != std::string::npos ? 1 : 0);
  }
  {
    char line[HALLAST_TEXT + 40];
    lib_snprintf(line, (int)sizeof line, "g_authent_process \"%s\"", command.c_str());
    // The lock covers both the change and the save, so no other holder of it can alter the
    // settings between the two.
    vini_lock_all(__FILE__, __LINE__);
    vini_set(0, -1, -1, line);
    char why[HALLAST_TEXT] = "";
    // A failed save is reported but does not stop the work: the helpers already have the new
    // command, which then lasts only as long as the settings in memory.
    if (!nini_save_ex(why, (int)sizeof why)) r.error(std::string("The setting could not be saved: ") + why);
    vini_unlock_all();
  }
  ex_restart();
  char reply[HALLAST_REPLY] = "";
  // A trial lookup shows whether the helper answers. Whether a user "test" exists does not matter,
  // since only a reply starting with "-DEAD " counts as failure.
  ex_lookup("test", reply, (int)sizeof reply);
  if (strncmp(reply, "-DEAD ", 6) == 0) {
    r.error("Failed to start module");
    return false;
  }
  r.page = "n_module.htm";
  r.list_hook = module_list_hook;
  return true;
}

bool module_restart(hallast_request &r) {
  r.message("Restarting module(s)");
  // The restart comes first, and its request then ends like a plain visit to the module page,
  // including that page's failure when there is no catalogue.
  ex_restart();
  return module_page(r);
}

bool users_page(hallast_request &r) {
  r.page = "n_users.htm";
  return true;
}

bool user_new(hallast_request &r) {
  r.page = "n_users.htm";
  web_var_set(r.w, "show_details", "true");
  return true;
}

bool user_lookup(hallast_request &r) {
  if (!r.user) {
    r.error("No user specified for lookup");
    return false;
  }
  // Set before the lookup so that a miss is reported on the users page.
  r.page = "n_users.htm";
  if (user_exists(r.user)) {
    web_var_set(r.w, "user_exists", "true");
    web_var_set(r.w, "show_details", "true");
    return true;
  }
  r.message("User (" + full_name(r.user) + ") not found");
  // A quick lookup ends with the miss; otherwise the miss turns into a search for similar names.
  if (lib_str_true(web_form_get(r.w, "lookup_quick"))) return false;
  // For joe in example.com the pattern is "*joe*@example.com". It is put in the form because
  // search_hook reads it from there, and in the variables so the page can show it.
  std::string pattern = "*" + r.user->user + "*@" + r.user->domain->name;
  web_form_set(r.w, "search_string", pattern.c_str());
  web_var_set(r.w, "search_string", pattern.c_str());
  web_var_set(r.w, "show_search", "true");
  r.pending_search = true;
  // The request counts as a success although the user was not found, because the search results
  // are the answer.
  return true;
}

bool user_save(hallast_request &r) {
  web_context *w = r.w;
  if (!r.user) {
    r.error("No user specified to save");
    return false;
  }
  std::string fields = web_form_get(w, "details_fields");
  if (fields.empty()) {
    r.error("Missing 'details_fields' variable");
    return false;
  }
  std::string password = web_form_get(w, "password");
  if (password.size() > 999) password.resize(999);
  hallast_user *u = r.user;
  if (!user_exists(u)) {
    if (password.empty()) {
      r.error("A password is required to create a new user");
      return false;
    }
    // A new user has no token to fill, so one is made by handing user_load_utoken a line in the
    // form of a helper's positive answer. Nothing is stored until ex_set below.
    std::string line = "+OK " + helper_name(u) + " config 0";
    utoken_free(&u->token);
    user_load_utoken(&u->token, u->domain->name.c_str(), u->user.c_str(), helper_name(u).c_str(), line.c_str());
    if (!u->token) {
      r.error("Failed to save user (" + full_name(u) + ")");
      return false;
    }
  } else if (password.empty()) {
    // Stands for "leave the password as it is". It goes to ex_set in place of a password and is
    // exempt from the checks and the hashing below.
    password = "(NULL)";
  }
  std::vector<std::string> refused;
  if (password != "(NULL)" && (password.find_first_of(" \t") != std::string::npos || value_unfit(w, "password", password)))
    refused.push_back("password");
  for (size_t at = 0; at <= fields.size();) {
    size_t comma = fields.find(',', at);
    if (comma == std::string::npos) comma = fields.size();
    std::string field = fields.substr(at, comma - at);
    at = comma + 1;
    if (field.empty()) continue;
    std::string form_name = "details_" + field;
    std::string value = web_form_get(w, form_name.c_str());
    // The field name comes from the form too and is held to a stricter rule than the value: a
    // blank or "=" in it would break the name=value text, while a value may hold both.
    if (field.find_first_of(" \t=\"\r\n") != std::string::npos || value_unfit(w, form_name.c_str(), value)) {
      refused.push_back(field);
      continue;
    }
    // Changes only this request's token. If a later field is refused, the token is dropped with
    // the request and the stored user is unchanged.
    utoken_set(u->token, field.c_str(), value.c_str());
  }
  if (!refused.empty()) {
    std::string list;
    for (const std::string &n : refused) list += (list.empty() ? "" : ", ") + n;
    r.error("Nothing saved: quotes, blanks in a password and line breaks are not allowed in (" + list + ")");
    return false;
  }
  // The user database keeps only the strong form of a password.
  std::string sent = password;
  char stored[PWHASH_SIZE] = "";
  // A password that is already in the strong form is sent as it is, so it is not hashed twice.
  if (password != "(NULL)" && !pwhash_is_strong(password.c_str())) {
    if (!pwhash_make(password.c_str(), stored, (int)sizeof stored)) {
      r.error("Failed to save user (could not protect the password)");
      return false;
    }
    sent = stored;
  }
  std::vector<char> attrs(HALLAST_ATTRS);
  utoken_attrs_text(u->token, attrs.data(), (int)attrs.size());
  char reply[HALLAST_REPLY] = "";
  // Read before the save: a change of any user after this point keeps the new login out of the cache.
  long long mark = user_cache_mark();
  if (!ex_set(helper_name(u).c_str(), sent.c_str(), attrs.data(), reply, (int)sizeof reply)) {
    reply[strcspn(reply, "\r\n")] = 0;
    r.error(std::string("Failed to save user (") + reply + ")");
    return false;
  }
  const char *login = user_is_auth_domain(u->domain->name.c_str()) ? u->user.c_str() : helper_name(u).c_str();
  // With the password unchanged there is no plain text to cache, so the old entry is removed and
  // the next login goes to the helper. Otherwise the entry is made from the typed password, not
  // from the strong form that was sent.
  if (password == "(NULL)") user_cache_remove(u->domain->name.c_str(), login);
  else user_cache_add(mark, u->domain->name.c_str(), login, password.c_str(), u->token);
  web_var_set(w, "user_exists", "true");
  web_var_set(w, "show_details", "true");
  r.page = "n_users.htm";
  return true;
}

bool user_delete(hallast_request &r) {
  if (!r.user) {
    r.error("No user specified to delete");
    return false;
  }
  char reply[HALLAST_REPLY] = "";
  if (!ex_del(helper_name(r.user).c_str(), reply, (int)sizeof reply)) {
    reply[strcspn(reply, "\r\n")] = 0;
    r.error(std::string("Failed to delete user (") + reply + ")");
    return false;
  }
  const char *login = user_is_auth_domain(r.user->domain->name.c_str()) ? r.user->user.c_str() : helper_name(r.user).c_str();
  // Done only after the helper confirmed the deletion. Without it a deleted user could still be
  // accepted from the cache.
  user_cache_remove(r.user->domain->name.c_str(), login);
  r.page = "n_users.htm";
  return true;
}

struct hallast_row {
  const char *name;
  bool (*fn)(hallast_request &);
  // True when the command alters users, modules or helpers. It selects the stricter gate in
  // hallast_command and is what hallast_command_acts reports, so a new command that changes
  // something must set it.
  bool changes;
};

// Order matters when no command is given: the first row whose name is a filled form variable is
// taken.
const hallast_row k_rows[] = {
    {"n_module", module_page, false},
    {"n_module_configure", module_configure, false},
    {"n_module_set", module_set, true},
    {"n_module_restart", module_restart, true},
    {"n_users", users_page, false},
    {"n_user_lookup", user_lookup, false},
    {"n_user_new", user_new, false},
    {"n_user_save", user_save, true},
    {"n_user_delete", user_delete, true},
};

const hallast_row *row_find(web_context *w, const char *cmd) {
  for (const hallast_row &row : k_rows) {
    // A given command is compared ignoring case. Without one, a form can choose by a button: a
    // non-empty variable n_user_save selects that row.
    if (cmd && cmd[0] ? strcasecmp(row.name, cmd) == 0 : web_form_get(w, row.name)[0] != 0) return &row;
  }
  return nullptr;
}

void copy_vars(web_context *w, pair *list) {
  std::vector<pair *> order;
  // The list is turned round so that it is set from tail to head; of two entries with the same
  // name, the one nearer the head is set last.
  for (pair *p = list; p; p = p->next) order.insert(order.begin(), p);
  for (pair *p : order) web_var_set(w, p->name, p->value);
}

}  // namespace

// Finds the domain whose server-name patterns match the HOST header and copies its name to out.
// Returns 0 with out empty when there is no header or no match. out must have room for at least
// one byte.
int hallast_host_domain(mlink *m, char *out, int size) {
  out[0] = 0;
  const char *host = pair_get_nocase(mlink_web(m)->headers, "HOST");
  if (!host[0]) return 0;
  vini_handle *view = mlink_vini(m), *own = nullptr;
  if (!view) {
    vini_handle_new(&own, __FILE__, __LINE__);
    view = own;
  }
  bool found = false;
  for (int ok = vini_find(view, NINI_G_SERVER_NAME); ok && !found; ok = vini_next(view)) {
    const char *url = vini_cur_p(view, NINI_G_SERVER_NAME, "url");
    std::string list = url ? url : "";
    for (char &c : list) c = (char)tolower((unsigned char)c);
    std::vector<std::string> patterns;
    // Splits the lowered list at blanks and commas, up to HALLAST_PATTERNS items. After the last
    // item at is npos, from which the next search also gives npos and ends the loop.
    for (size_t at = list.find_first_not_of(" ,"); at != std::string::npos && patterns.size() < HALLAST_PATTERNS;
         at = list.find_first_not_of(" ,", at)) {
      size_t end = list.find_first_of(" ,", at);
      patterns.push_back(list.substr(at, end == std::string::npos ? std::string::npos : end - at));
      at = end;
    }
    // Patterns are tried from last to first, but entries in file order; the first hit ends both
    // loops.
    for (auto p = patterns.rbegin(); p != patterns.rend() && !found; ++p) {
      if (lib_wild(p->c_str(), host)) {
        const char *name = vini_cur_p(view, NINI_G_SERVER_NAME, "name");
        lib_ncpy(out, name ? name : "", size - 1);
        found = true;
      }
    }
  }
  if (own) vini_handle_free(&own, __FILE__, __LINE__);
  return found ? 1 : 0;
}

// Picks the row, passes the gate, settles the domain, runs the handler for one or several users,
// then draws the page. Returns 0 only when no row fits, leaving the request to the caller; 1 means
// it was dealt with, also when the gate refused it.
int hallast_command(mlink *m, const char *cmd) {
  web_context *w = mlink_web(m);
  const hallast_row *row = row_find(w, cmd);
  if (!row) return 0;
  imsg("hallast: command (%s)\n", row->name);
  if (!(row->changes ? nadmin_may_act(m) : nadmin_may_read(m))) return 1;
  hallast_request r;
  r.m = m;
  r.w = w;
  const char *domainid = web_form_get(w, "domainid");
  // The domain is sought by index, then by name, then by the HOST header, and at last domain 0 is
  // taken. Text that is not a number reads as index 0, while a negative number finds nothing and
  // moves on to the name.
  if (domainid[0]) r.domain = domain_get(nullptr, atoi(domainid));
  if (!r.domain) r.domain = domain_get(web_form_get(w, "domain"), -1);
  if (!r.domain) {
    char host_domain[HALLAST_TEXT];
    if (hallast_host_domain(m, host_domain, (int)sizeof host_domain)) r.domain = domain_get(host_domain, -1);
  }
  if (!r.domain) r.domain = domain_get(nullptr, 0);
  int default_index = r.domain ? r.domain->index : 0;

  // Done before the handlers run, so that values they set replace those sent by the browser. Body
  // variables follow the query and so are set over query values of the same name.
  copy_vars(w, w->query);
  copy_vars(w, w->body_vars);
  web_callback_add(w, "user_details", details_hook, m);
  web_callback_add(w, "search", search_hook, m);
  web_callback_add(w, "domains", zmgr_cb_domains, m);
  web_callback_add(w, "messages", messages_hook, m);
  web_callback_add(w, "errors", errors_hook, m);

  bool ok = true;
  const char *userlist = web_form_get(w, "userlist");
  if (userlist[0]) {
    int count = 0;
    strlist *names = web_form_prefix_list(w, userlist, &count, __FILE__, __LINE__);
    size_t skip = strlen(userlist);
    // The handler runs once for each listed user and stops at the first failure; users already
    // handled stay changed. The last user remains in r.user for the page and is freed with the
    // request.
    for (strlist *s = names; s && ok; s = s->next) {
      delete r.user;
      r.user = user_make(s->text + skip, default_index);
      ok = row->fn(r);
    }
    strlist_free(&names);
  } else {
    r.user = user_make(web_form_get(w, "username"), default_index);
    ok = row->fn(r);
  }
  web_var_set(w, "result", ok ? "success" : "failure");
  // The hooks find the request through this pointer, and it must be cleared afterwards because r
  // lives on this stack frame.
  t_request = &r;
  nadmin_show_page(m, r.page.c_str(), r.list_hook);
  t_request = nullptr;
  return 1;
}

// Tells without running anything whether the form's command changes something: 1 if it does, 0 if
// it only shows, -1 if it is none of these commands.
int hallast_command_acts(web_context *w) {
  const hallast_row *row = row_find(w, web_form_get(w, "cmd"));
  return row ? (row->changes ? 1 : 0) : -1;
}

// A null command becomes an empty one, which makes row_find look for a command name among the form
// variables.
int hallast_command_named(mlink *m, const char *cmd) { return cmd && cmd[0] ? hallast_command(m, cmd) : hallast_command(m, ""); }

int hallast_command_form(mlink *m) { return hallast_command(m, web_form_get(mlink_web(m), "cmd")); }

int hallast_exit(void) {
  mutex_guard lock(MUTEX_HALLAST);
  // Frees the catalogue under the same lock that loads it. No request may still hold a
  // module_entry by then. Domain records are not touched here, as they go with their last holder.
  module_list_free(&g_catalogue);
  return 1;
}
