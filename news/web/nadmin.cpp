// The admin command table: which handler a request runs, pages inside the optional frameset,
// the list editor entries, and the reference path element of the static admin files.
#include "news/web/nadmin.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <random>
#include <string>

#include "runtime/emsg.h"
#include "common/webio.h"
#include "common/webio_search.h"
#include "common/webio_vlist.h"
#include "news/news_hooks.h"
#include "news/link/mlink.h"
#include "news/settings/nini.h"
#include "news/web/madmin.h"
#include "news/web/nadmin_gate.h"
#include "news/web/nadmin_spam.h"
#include "news/web/nadmin_status.h"
#include "news/web/perflog.h"
#include "runtime/dfopen.h"
#include "runtime/lib_file.h"
#include "runtime/lib_match.h"
#include "runtime/lib_pair.h"
#include "runtime/lib_strlist.h"
#include "runtime/lib_text.h"

namespace {

// What a row does to the server's state: nothing, always a change, or a change when it makes a
// new class (a "classid" below 0), sends a console command ("p1") or switches the graphs'
// counters or modes.
enum { READS = 0, CHANGES = 1, NEW_CLASS = 2, CONSOLE = 3, GRAPHS = 4 };

// The table ends with a row whose fn is null, and each walk stops there, so a new row must go
// above it and carry a handler.
struct admin_cmd {
  const char *name;
  nadmin_handler fn;
  // Holds one of the enum values above; row_changes turns it into yes or no for the request at
  // hand.
  int changes;
};

// The order matters: a request that names its command by a button or "hcmd" runs the first
// row that matches.
const admin_cmd k_table[] = {
    {"global", nadmin_global_page, READS},
    {"domain", nadmin_domain_page, READS},
    {"domains", nadmin_domains_page, READS},
    {"status", nadmin_status_page, READS},
    {"log", nadmin_log_page, READS},
    {"status_queue", nadmin_status_queue_page, READS},
    {"status_qstats", nadmin_status_qstats_page, READS},
    {"shutdown", nadmin_shutdown_page, READS},
    {"show_page", show_page, READS},
    {"domain_add", nadmin_domain_page, READS},
    {"spamlist", nadmin_spamlist_page, READS},
    {"list_authent_info", nadmin_authinfo_page, READS},
    {"edit_file", nadmin_edit_file, READS},
    {"class", nadmin_class_page, NEW_CLASS},
    {"tarnil", nadmin_tarnil_page, CONSOLE},
    {"class_add", nadmin_class_page, NEW_CLASS},
    {"test", nadmin_test_cmd, CHANGES},
    {"dir", nadmin_dir_page, READS},
    {"crash", cmd_crash, CHANGES},
    {"groups_top", nadmin_groups_top_page, READS},
    {"groups", nadmin_groups_page, READS},
    {"group_read", nadmin_group_read_page, READS},
    {"group_item", nadmin_group_item_page, READS},
    {"pull_log", nadmin_pull_log_page, READS},
    {"pull", nadmin_pull_page, READS},
    {"feedsin_clear", nadmin_feedsin_clear, CHANGES},
    {"feedsin", nadmin_feedsin_page, READS},
    {"feedsout", nadmin_feedsout_page, READS},
    {"feedsout_clear", nadmin_feedsout_clear, CHANGES},
    {"search", zmgr_cmd_search, READS},
    {"domain_save", nadmin_domain_save, CHANGES},
    {"shutdown_now", nadmin_shutdown_now, CHANGES},
    {"dir_save", nadmin_dir_save, CHANGES},
    {"class_delete", nadmin_class_delete, CHANGES},
    {"class_save", nadmin_class_save, CHANGES},
    {"global_save", nadmin_global_save, CHANGES},
    {"domain_bull", nadmin_domain_bull, READS},
    {"domain_delete", nadmin_domain_delete, CHANGES},
    {"misc", nadmin_global_page, READS},
    {"edit_file_save", nadmin_edit_file_save, CHANGES},
    {"authent_info_save", nadmin_authinfo_save, CHANGES},
    {"perflog", nadmin_perflog_page, GRAPHS},
    {"perflog_addsys", nadmin_perflog_addsys, CHANGES},
    {"perflog_addzarvo", nadmin_perflog_addzarvo, CHANGES},
    {"perflog_remove", nadmin_perflog_remove, CHANGES},
    {"perflog_defaults", nadmin_perflog_defaults, CHANGES},
    {"", nullptr, READS},
};

// Pages of "show_page" that need a list callback.
const struct {
  const char *page;
  // The row with a null cb ends the list; show_page uses zmgr_cb_domains for a page that is not
  // listed.
  nadmin_rows_fn cb;
} k_pages[] = {
    {"authinfo.htm", nadmin_authinfo_rows}, {"dir_saved.htm", zmgr_cb_domains}, {"dir.htm", zmgr_cb_domains},
    {"domain_add.htm", zmgr_cb_classes},    {"domain.htm", zmgr_cb_classes},    {"domains.htm", zmgr_cb_domains},
    {"log.htm", zmgr_cb_domains},           {"spamlist.htm", nadmin_spamlist_rows}, {"status.htm", zmgr_cb_domains},
    {"groups.htm", zmgr_cb_domains},        {"", nullptr},
};

// Written once by nadmin_init, before the listeners open.
char g_ref[NADMIN_REF_SIZE];

bool starts(const char *text, const char *prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

bool ends(const std::string &text, const char *suffix) {
  size_t n = strlen(suffix);
  return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// The pressed list save button "cmd_vlist_<key>_save" (or its ".x"), "" when none.
std::string vlist_save_button(web_context *w) {
  int count = 0;
  strlist *names = web_form_prefix_list(w, "cmd_vlist_", &count, __FILE__, __LINE__);
  std::string found;
  for (strlist *s = names; s && found.empty(); s = s->next) {
    std::string name = s->text;
    // Browsers send an image button as name.x and name.y, so the ".x" is cut off to leave the
    // plain button name.
    if (ends(name, ".x")) name.resize(name.size() - 2);
    // The length test demands a key between prefix and suffix. "cmd_vlist_save" (14 characters)
    // has both the prefix and the suffix because they overlap, but it is not longer than the 15 of
    // "cmd_vlist__save" and is passed over.
    if (ends(name, "_save") && name.size() > strlen("cmd_vlist__save") && web_form_button(w, name.c_str()))
      found = name;
  }
  strlist_free(&names);
  return found;
}

// Both nadmin_command_acts and nadmin_command decide through this function, so the check made
// ahead of a command and the one made when it is chosen agree on what counts as a change.
bool row_changes(const admin_cmd &row, web_context *w) {
  switch (row.changes) {
    // A missing or empty classid reads as 0 and so counts as reading; "-1" counts as a change.
    case NEW_CLASS: return atoi(web_form_get(w, "classid")) < 0;
    case CONSOLE: return web_form_get(w, "p1")[0] != 0;
    // Any text in one of these fields counts, even "0"; only when all three are empty is the graph
    // page a plain read.
    case GRAPHS:
      for (const char *field : {"action", "mode", "debug"})
        if (web_form_get(w, field)[0]) return true;
      return false;
    default: return row.changes == CHANGES;
  }
}

// A non-empty "cmd" decides alone: if it names no row the result is null, and the buttons are not
// looked at.
const admin_cmd *row_chosen(web_context *w) {
  const char *cmd = web_form_get(w, "cmd");
  if (cmd[0]) {
    for (const admin_cmd *r = k_table; r->fn; r++)
      if (strcmp(r->name, cmd) == 0) return r;
    return nullptr;
  }
  const char *hcmd = web_form_get(w, "hcmd");
  // "hcmd" carries the button's full name, while "cmd" carries the bare row name: hcmd
  // "cmd_status" and cmd "status" pick the same row. The hcmd comparison is exact, so
  // "cmd_status_queue" does not stop at the earlier "status" row.
  for (const admin_cmd *r = k_table; r->fn; r++) {
    std::string button = std::string("cmd_") + r->name;
    if (strcmp(hcmd, button.c_str()) == 0 || web_form_button(w, button.c_str())) return r;
  }
  return nullptr;
}

bool file_exists(const char *path) {
  // A folder of that name does not count, only a regular file or a link that leads to one.
  struct stat st;
  return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool ten_digits(const char *text) {
  if (strlen(text) != 10) return false;
  for (const char *c = text; *c; c++)
    if (*c < '0' || *c > '9') return false;
  return true;
}

// The list editor sets its own callback argument; the hooks of this connection want the session.
int vlist_show(mlink *m, const char *list) {
  // The list goes in under the whole command text, "vlist_" included.
  int r = web_vlist_show(mlink_web(m), list, 1, nullptr, nullptr);
  mlink_web(m)->callback_arg = m;
  return r;
}

// Returns the list editor's own answer; on 0 nadmin_command goes on to look for a table row.
int vlist_save(mlink *m) {
  int saved = 0;
  int r = web_vlist_save(mlink_web(m), nullptr, nullptr, 1, nullptr, nullptr, &saved);
  mlink_web(m)->callback_arg = m;
  return r;
}

// These two adapt the command table to the search's untyped callbacks. search_run casts back what
// search_find returned, so it must be given only such a pointer, together with an mlink as the
// session.
void *search_find(const char *name, int *changes) { return (void *)nadmin_command_find(name, changes); }
int search_run(void *session, void *handler) { return ((nadmin_handler)handler)((mlink *)session); }

}  // namespace

// Stands for "already dealt with": nadmin_command returns it instead of null, because null would
// make the router show the global page as well.
int nadmin_noop(mlink *) { return 1; }

int zmgr_cmd_search(mlink *m) {
  int r = web_search_pages(mlink_web(m), m);
  // Puts the session back as the callback argument after the search, as the list editor wrappers
  // do.
  mlink_web(m)->callback_arg = m;
  return r;
}

nadmin_handler nadmin_command_find(const char *name, int *changes) {
  // Set before any lookup, so an unknown or null name leaves 0 rather than an old value.
  if (changes) *changes = 0;
  if (!name) return nullptr;
  for (const admin_cmd *r = k_table; r->fn; r++) {
    if (strcmp(r->name, name) != 0) continue;
    // A row that changes something on some forms counts as changing: the search never runs it.
    if (changes) *changes = r->changes != READS;
    return r->fn;
  }
  return nullptr;
}

// The tests run in the same order as in nadmin_command and must stay so: a "vlist_" command only
// shows a list, even if a save button came with it, and a save button goes before any table row.
int nadmin_command_acts(web_context *w) {
  if (starts(web_form_get(w, "cmd"), "vlist_")) return 0;
  if (!vlist_save_button(w).empty()) return 1;
  const admin_cmd *row = row_chosen(w);
  return row && row_changes(*row, w) ? 1 : 0;
}

nadmin_handler nadmin_command(mlink *m) {
  web_context *w = mlink_web(m);
  const char *cmd = web_form_get(w, "cmd");
  if (starts(cmd, "vlist_")) {
    // Whether the list was shown or the reader refused, the request ends here with the no-op.
    if (nadmin_may_read(m)) vlist_show(m, cmd);
    return nadmin_noop;
  }
  std::string button = vlist_save_button(w);
  if (!button.empty()) {
    if (!nadmin_may_act(m)) return nadmin_noop;
    if (vlist_save(m)) {
      // Only the feed list needs the feeds loaded again; the pull hooks below run after every
      // successful list save.
      if (button == "cmd_vlist_g_feed_save") {
        imsg("vlist_g_feed_save pressed so re-initing feeds\n");
        nini_reload_feeds();
      }
      const news_hooks *hk = news_hooks_get();
      // A hook may be unset, so each one is tested before its call.
      if (hk->pull_load) hk->pull_load();
      if (hk->pull_update_now) hk->pull_update_now();
      return nadmin_noop;
    }
  }
  const admin_cmd *row = row_chosen(w);
  if (!row) return nullptr;
  // The stricter check applies only when this form would change something, so one row, such as
  // "class", can be open to reading and still demand more for a new class.
  if (!(row_changes(*row, w) ? nadmin_may_act(m) : nadmin_may_read(m))) return nadmin_noop;
  return row->fn;
}

int nadmin_show_page(mlink *m, const char *page, nadmin_rows_fn cb) {
  web_context *w = mlink_web(m);
  char frames[WEB_TEMPLATE_PATH_SIZE];
  web_template_path(w, frames, "frames.htm");
  const char *doframes = web_form_get(w, "doframes");
  bool no_referer = !pair_get_nocase(w->headers, "Referer")[0];
  // A "doframes" that says no always wins. Otherwise a yes or a missing Referer asks for frames. A
  // browser normally sends a Referer when it loads a frame's content, so the inner page comes out
  // plain instead of being wrapped again.
  if (!file_exists(frames) || !(lib_str_true(doframes) || no_referer) || lib_str_false(doframes))
    return web_show_page(w, page, cb);
  const char *cmd = web_form_get(w, "cmd");
  if (cmd[0]) {
    char data[NADMIN_QUERY_SIZE];
    web_var_set(w, "frame_cmd", cmd);
    web_var_set(w, "frame_data", web_form_query(w, data, (int)sizeof data));
  }
  // Done after the request's own "cmd" was stored, so that these three pages name their own
  // command for the frame.
  if (strcmp(page, "global.htm") == 0) web_var_set(w, "frame_cmd", "global");
  else if (strcmp(page, "global_easy.htm") == 0) web_var_set(w, "frame_cmd", "global_easy");
  else if (strcmp(page, "domain.htm") == 0) web_var_set(w, "frame_cmd", "domain");
  web_var_set(w, "frame_page", page);
  // The frameset gets no row callback; cb serves only the unframed page.
  return web_show_page(w, "frames.htm", nullptr);
}

int show_page(mlink *m) {
  const char *page = web_form_get(mlink_web(m), "frame_page");
  const char *slash = strrchr(page, '/'), *back = strrchr(page, '\\');
  // Whichever separator comes last counts, so "a/b\dir.htm" is cut to "dir.htm" before the lookup
  // and the display.
  if (back && (!slash || back > slash)) slash = back;
  if (slash) page = slash + 1;
  nadmin_rows_fn cb = zmgr_cb_domains;
  for (int i = 0; k_pages[i].cb; i++)
    if (strcmp(k_pages[i].page, page) == 0) cb = k_pages[i].cb;
  return nadmin_show_page(m, page, cb);
}

// ---- The reference ----

int web_ref_path(void) {
  char line[NADMIN_REF_SIZE] = "";
  if (FILE *f = DFOPEN(NADMIN_REF_FILE, "r")) {
    if (!dfgets(line, (int)sizeof line, f, __FILE__, __LINE__)) line[0] = 0;
    DFCLOSE(f);
  }
  // The file holds the version, a blank and the reference on one line. The line end must go first,
  // or the reference would be eleven characters long and fail ten_digits. Without a blank the
  // stored text stays empty and fails too.
  line[strcspn(line, "\r\n")] = 0;
  char *blank = strchr(line, ' ');
  const char *stored = "";
  if (blank) {
    *blank = 0;
    stored = blank + 1;
  }
  // A reference that is not ten digits (a cut file) is made again like a missing one.
  if (strcmp(line, NADMIN_VERSION) == 0 && ten_digits(stored)) {
    lib_ncpy(g_ref, stored, NADMIN_REF_SIZE - 1);
  } else {
    std::mt19937 gen((unsigned)time(nullptr) + std::random_device{}());
    unsigned first = (unsigned)gen();
    // Each half is below 100000 and padded to five digits, so the text always passes ten_digits at
    // the next start: 42 and 1234567 give "0004234567".
    lib_snprintf(g_ref, NADMIN_REF_SIZE, "%05u%05u", (unsigned)(gen() % 100000), first % 100000);
    // A reference that cannot be kept is made again at the next start; nothing else depends on it.
    lib_file_replace_text(NADMIN_REF_FILE, (std::string(NADMIN_VERSION) + " " + g_ref + "\n").c_str(), 0700);
  }
  // The slash belongs to the template variable only; nadmin_ref_text returns the bare digits.
  std::string path = std::string(g_ref) + "/";
  web_global_var_set("web_ref_path", path.c_str());
  printf("web_ref_path is (%s)\n", path.c_str());
  return 1;
}

const char *nadmin_ref_text(void) { return g_ref; }

int nadmin_init(void) {
  web_ref_path();
  web_search_set_table(search_find, search_run);
  return 1;
}

int nadmin_exit(void) {
  // Clears the template variable only; g_ref keeps its text.
  web_global_var_set("web_ref_path", "");
  return 1;
}

int nadmin_glob_missing_write(void) {
  const char *name = "web/glob_missing.htm";
  char tmp[200];
  // The rows are written to "web/glob_missing.htm.tmp" and put in place only when complete, so a
  // failed write does not leave a partial page under the real name.
  lib_snprintf(tmp, (int)sizeof tmp, "%s.tmp", name);
  FILE *f = DFOPEN(tmp, "w");
  if (!f) {
    emsg("Failed to create (%s), %s", name, strerror(errno));
    return 0;
  }
  dmsg("Creating (%s)", name);
  // No session is given, so the form lines go to the file alone, as table rows.
  nadmin_settings_form(nullptr, f, 2);
  if (lib_file_finish_tmp(f, __FILE__, __LINE__) && lib_file_commit_tmp(tmp, name, __FILE__, __LINE__)) return 1;
  // Reported before the remove, which could overwrite errno.
  emsg("Failed to create (%s), %s", name, strerror(errno));
  remove(tmp);
  return 0;
}
