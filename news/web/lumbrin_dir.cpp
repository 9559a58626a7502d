// The ways to a group besides its page: the user's subscriptions, the group name search and the
// tree of the group hierarchy.
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/webio.h"
#include "news/news.h"
#include "news/settings/nini.h"
#include "news/store/group.h"
#include "news/web/lumbrin.h"
#include "runtime/dfopen.h"
#include "runtime/emsg.h"
#include "runtime/lib_escape.h"
#include "runtime/lib_match.h"
#include "runtime/lib_strlist.h"
#include "runtime/lib_text.h"
#include "runtime/mutex.h"
#include "runtime/thread.h"

namespace {

// Offers three ways to reach a group: the list kept in the user's settings, a search by name and a
// tree of name parts. All three ask the server over the request's NNTP link which groups this user
// may read, gather the lower-cased names in a set and show only groups found there. The command
// functions change settings or write a file and then show a template, while the loop functions
// fill that template's rows. The tree hands its entries from command to loop through a temporary
// file, so the command must run first, on the same thread.
constexpr int k_subscriptions = 100;
constexpr int k_found_max = 2000;
constexpr int k_found_shown = 200;
const char k_defaults[] = "test.1,rec.humor,comp.lang.c,rec.arts.drwho,rec.juggling";

// The stored number is text, and text that is no number reads as 0. The cap bounds the loops over
// the entries whatever number the settings hold.
int held(lbr_request *r) { return std::min(atoi(lumbrin_user_get(r, "ngroup")), k_subscriptions); }

// The list occupies the slots from group_0 up to one below "ngroup"; text left in a higher slot
// does not belong to it.
const char *entry(lbr_request *r, int i) {
  char name[32];
  lib_snprintf(name, (int)sizeof name, "group_%d", i);
  return lumbrin_user_get(r, name);
}

void set_entry(lbr_request *r, int i, const char *group) {
  char name[32];
  lib_snprintf(name, (int)sizeof name, "group_%d", i);
  lumbrin_user_set(r, name, group);
}

void set_count(lbr_request *r, int n) {
  char text[16];
  lib_snprintf(text, (int)sizeof text, "%d", n);
  lumbrin_user_set(r, "ngroup", text);
}

// The thread id in the name keeps requests on different threads out of each other's file. The
// command that writes it and the loop that reads it both build the path here, so they must run on
// one thread.
std::string tree_path() {
  char name[64];
  lib_snprintf(name, (int)sizeof name, "lbrtmp/wgroups_%d.tmp", th_thread_id());
  return std::string(news_home()[0] ? news_home() : ".") + "/" + name;
}

void show_group(lbr_request *r, const char *group, int count) {
  char encoded[LIB_ESCAPE_OUT];
  web_var_set(r->w, "group", group);
  web_var_set(r->w, "group_encoded", lib_html_escape_form(encoded, group));
  web_var_set_int(r->w, "items", count);
  web_list_row(r->w, nullptr);
}

// text as a LIST ACTIVE pattern that takes at least what text names: the characters patterns
// treat specially (and a leading digit, which reads as an address) become '?', and a long text
// ends in '*', since the server reads only the first 100 characters of an element.
std::string as_pattern(const std::string &text) {
  std::string p;
  size_t i = 0;
  // Example: "3d.Art" becomes "?d.art". Such a pattern may take more groups than the text names,
  // which does no harm because callers look the full name up in the reply. Stopping at 98 leaves
  // room for the '*' within the 100 characters the server reads.
  for (; i < text.size() && p.size() < 98; i++) {
    unsigned char c = (unsigned char)text[i];
    bool plain = (isalnum(c) && !(i == 0 && isdigit(c))) || c == '.' || c == '-' || c == '_' || c == '+';
    p += plain ? (char)tolower(c) : '?';
  }
  if (i < text.size()) p += '*';
  return p;
}

// The groups the patterns take that the user's session on the link may read (lower-cased), as
// the server's own list shows them: the reader never decides a right itself. 0 when the server
// did not answer; nothing is readable then.
int readable(lbr_request *r, const std::vector<std::string> &patterns, std::set<std::string> &names) {
  std::vector<std::string> lists;
  std::string list;
  for (const std::string &p : patterns) {
    // Patterns are joined with commas into lists of at most 900 characters, and each list costs
    // one exchange. With 890 characters gathered, a pattern of 12 would make 903, so it starts a
    // new list.
    if (!list.empty() && list.size() + 1 + p.size() > 900) {
      lists.push_back(list);
      list.clear();
    }
    list += (list.empty() ? "" : ",") + p;
  }
  if (!list.empty()) lists.push_back(list);
  std::vector<char> line(16000);
  for (const std::string &l : lists) {
    if (!lbr_link_send(r, "LIST ACTIVE %s", l.c_str()) || !lbr_link_line(r, line.data(), (int)line.size()) ||
        atoi(line.data()) != 215)
      return 0;
    for (;;) {
      if (!lbr_link_line(r, line.data(), (int)line.size())) return 0;
      const char *t = line.data();
      if (strcmp(t, ".") == 0) break;
      // A data line that begins with a dot arrives with a second one in front, which is dropped
      // here. The lone dot ending the reply must be tested before this.
      if (t[0] == '.') t++;
      // The group name ends at the first space; the article numbers and the flag behind it are not
      // needed.
      names.insert(lib_lower(std::string(t, strcspn(t, " "))));
    }
  }
  return 1;
}

// The form names its ticked groups "un_" plus the group name, both for joining and for leaving,
// and the three characters are skipped to get the name. The names are copied, so the form list can
// be freed before the exchange with the server.
int each_un(lbr_request *r, int subscribe) {
  int count = 0;
  strlist *names = web_form_prefix_list(r->w, "un_", &count, __FILE__, __LINE__);
  std::vector<std::string> groups, patterns;
  for (strlist *s = names; s; s = s->next) {
    char group[LBR_TEXT];
    lbr_cut_eol(s->text + 3, group, LBR_TEXT);
    if (!group[0]) continue;
    groups.emplace_back(group);
    patterns.push_back(as_pattern(group));
  }
  strlist_free(&names);
  // Only a group the user may read joins the list; any may leave it.
  std::set<std::string> may;
  if (subscribe) readable(r, patterns, may);
  for (const std::string &g : groups) {
    if (!subscribe) lbr_unsubscribe(r, g.c_str());
    else if (may.count(lib_lower(g))) lbr_subscribe(r, g.c_str());
  }
  return lbr_show(r, "usertop.htm");
}

}  // namespace

// Names are compared exactly, with case. A group already on the list changes nothing and still
// gives 1; only a missing name gives 0. Reading rights are not checked here, that is up to the
// caller.
int lbr_subscribe(lbr_request *r, const char *group) {
  if (!group || !group[0]) return 0;
  int n = held(r);
  for (int i = 0; i < n; i++)
    if (strcmp(entry(r, i), group) == 0) return 1;
  set_entry(r, n, group);
  set_count(r, n + 1);
  return 1;
}

// The remaining names are copied out before any slot is rewritten, then packed from slot 0.
// Removing b from a, b, c writes a and c to slots 0 and 1 and sets the count to 2; slot 2 keeps
// its old text but is no longer read.
int lbr_unsubscribe(lbr_request *r, const char *group) {
  int n = held(r);
  std::vector<std::string> keep;
  for (int i = 0; i < n; i++)
    if (strcmp(entry(r, i), group ? group : "") != 0) keep.emplace_back(entry(r, i));
  for (size_t i = 0; i < keep.size(); i++) set_entry(r, (int)i, keep[i].c_str());
  set_count(r, (int)keep.size());
  return 1;
}

int lbr_group_visible(lbr_request *r, const char *group) {
  std::set<std::string> may;
  // The order of the tests matters: the server must have filled the set before the name is looked
  // up in it. A failed exchange gives 0.
  return group && group[0] && readable(r, {as_pattern(group)}, may) && may.count(lib_lower(group)) ? 1 : 0;
}

int lbr_subscribed(void *data, const char *) {
  lbr_request *r = (lbr_request *)data;
  int n = held(r);
  lbr_set_status(r, "sub1 %d", n);
  // An empty list is filled from the server's setting or else from the built-in names, and stored
  // as the user's own. Someone who leaves their last group therefore gets the defaults back the
  // next time this loop runs.
  if (n == 0) {
    char defaults[NINI_TEXT_SIZE];
    nini_str_copy(r->m, NINI_G_SUBSCRIP, defaults, (int)sizeof defaults);
    if (!defaults[0]) lib_ncpy(defaults, k_defaults, (int)sizeof defaults - 1);
    strlist *names = nullptr;
    strlist_split(&names, defaults, ", ");
    for (strlist *s = names; s; s = s->next)
      if (s->text[0]) lbr_subscribe(r, s->text);
    strlist_free(&names);
    n = held(r);
  }
  lbr_set_status(r, "sub2 %d", n);
  strlist *list = nullptr;
  for (int i = 0; i < n; i++)
    if (entry(r, i)[0]) STRLIST_ADD(&list, entry(r, i), 1);
  lbr_set_status(r, "sub3 %d", n);
  // Ignoring case, as the list shows them.
  std::vector<std::string> names;
  for (strlist *s = list; s; s = s->next) names.emplace_back(s->text);
  strlist_free(&list);
  std::stable_sort(names.begin(), names.end(),
                   [](const std::string &a, const std::string &b) { return lib_stricmp(a.c_str(), b.c_str()) < 0; });
  lbr_set_status(r, "sub4 %d", n);
  std::vector<std::string> patterns;
  for (const std::string &g : names) patterns.push_back(as_pattern(g));
  std::set<std::string> may;
  // One call asks for the whole list, which saves an exchange with the server for every group.
  readable(r, patterns, may);
  for (const std::string &g : names) {
    int gid = group_find(g.c_str());
    // A group that is gone or may not be read gets no row, but it stays in the user's settings and
    // shows again once it is readable.
    if (gid < 0 || !may.count(lib_lower(g))) continue;
    int low = 0, high = 0, count = 0;
    group_settled_range(gid, &low, &high, &count);
    show_group(r, g.c_str(), count);
  }
  lbr_set_status(r, "sub5 %d", n);
  return 1;
}

int lbr_group_find(void *data, const char *) {
  lbr_request *r = (lbr_request *)data;
  char pattern[LBR_TEXT];
  lbr_cut_eol(web_form_get(r->w, "group_find"), pattern, LBR_TEXT);
  // Groups the user may not read are not there at all: not listed, not counted.
  std::string wanted = "*";
  // The stars on both sides let the text stand anywhere in a name. Without a text the pattern
  // stays "*" and asks for all groups.
  if (pattern[0]) wanted.append(as_pattern(pattern)).append("*");
  std::set<std::string> may;
  readable(r, {wanted}, may);
  std::vector<std::pair<int, std::string>> found;
  int max = group_max_gid();
  for (int gid = 0; gid < max && (int)found.size() < k_found_max; gid++) {
    const char *name = group_name_ptr(gid);
    // The pattern sent may hold '?' where the user typed a special character, so the typed text
    // itself is looked for in the name again. The set then drops what the user may not read.
    if (!name || !name[0] || !lib_stristr(name, pattern) || !may.count(lib_lower(name))) continue;
    int low = 0, high = 0, count = 0;
    group_settled_range(gid, &low, &high, &count);
    found.emplace_back(count, name);
  }
  // The collecting loop runs in group number order and stops at 2000 hits, so the busiest groups
  // come first only among those. At most 200 of them become rows.
  std::stable_sort(found.begin(), found.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
  int walked = 0;
  for (const auto &f : found) {
    web_var_set(r->w, "group", f.second.c_str());
    if (++walked > k_found_shown) break;
    show_group(r, f.second.c_str(), f.first);
  }
  return 1;
}

int lbr_cmd_unsub(lbr_request *r) {
  char group[LBR_TEXT];
  lbr_unsubscribe(r, lbr_cut_eol(web_form_get(r->w, "group"), group, LBR_TEXT));
  return lbr_show(r, "usertop.htm");
}

int lbr_cmd_top_unsub(lbr_request *r) { return each_un(r, 0); }
int lbr_cmd_top_sub(lbr_request *r) { return each_un(r, 1); }
int lbr_cmd_group_find(lbr_request *r) { return lbr_show(r, "group_find.htm"); }

namespace {

// The tree's entries below prefix, counting only the groups in may (lower-cased names).
int tree_entries(const char *prefix, const std::set<std::string> &may, std::vector<std::pair<std::string, int>> *out) {
  out->clear();
  size_t plen = strlen(prefix);
  // The sorted index and the name pointers are used only while this lock is held; the entries
  // leave as copies.
  mutex_guard hold(MUTEX_GROUP);
  for (int pos = 0;; pos++) {
    int gid = group_sorted(pos);
    if (gid < 0) break;
    const char *name = group_name_ptr(gid);
    if (!name || !name[0]) continue;
    if (plen && (name[0] != prefix[0] || lib_strnicmp(name + 1, prefix + 1, (int)plen - 1) != 0)) continue;
    if (!may.count(lib_lower(name))) continue;
    std::string e(name);
    // Cuts the name at the first dot beyond the prefix. With prefix "comp", "comp.lang.c" becomes
    // "comp.lang"; with an empty prefix it becomes "comp". The search starts one past the prefix
    // to step over the dot that follows it.
    size_t dot = e.size() > plen ? e.find('.', plen + 1) : std::string::npos;
    if (dot != std::string::npos) e.resize(dot);
    // Comparing with the last entry alone is enough because the walk is in sorted order, where
    // groups of one branch stand together. Any other order would list a branch several times with
    // split counts.
    if (!out->empty() && out->back().first == e) out->back().second++;
    else out->emplace_back(e, 1);
  }
  return (int)out->size();
}

}  // namespace

int lbr_cmd_tree(lbr_request *r) {
  char prefix[201];
  lbr_cut_eol(web_form_get(r->w, "base"), prefix, 200);
  // The server's list of what the user may read is taken first: no lock is held across it.
  std::set<std::string> may;
  readable(r, {as_pattern(prefix) + "*"}, may);
  std::vector<std::pair<std::string, int>> entries;
  tree_entries(prefix, may, &entries);
  // The names are collected under the lock; the file is written after it is released.
  std::string path = tree_path();
  std::string folder = path.substr(0, path.rfind('/'));
  // The result is not looked at: the folder usually exists already, and a real failure shows when
  // the file is opened.
  mkdir(folder.c_str(), 0770);
  FILE *f = DFOPEN(path.c_str(), "w");
  if (!f) {
    emsg("lumbrin: cannot write %s\n", path.c_str());
    return 1;
  }
  for (const auto &e : entries) fprintf(f, "%s|%d\n", e.first.c_str(), e.second);
  DFCLOSE(f);
  // The file has to be closed before the template is shown, since the template's loop opens it
  // again and reads the rows back.
  return lbr_show(r, "tree.htm");
}

int lbr_tree_items(void *data, const char *) {
  web_context *w = (web_context *)data;
  FILE *f = DFOPEN(tree_path().c_str(), "r");
  if (!f) return 1;
  char line[LBR_TEXT];
  char encoded[LIB_ESCAPE_OUT];
  while (fgets(line, (int)sizeof line, f)) {
    line[strcspn(line, "\r\n")] = 0;
    char *bar = strrchr(line, '|');
    if (!bar || bar == line) continue;
    *bar = 0;
    int n = atoi(bar + 1);
    web_var_set(w, "base", line);
    web_var_set(w, "base_encoded", lib_html_escape_form(encoded, line));
    // A count of 1 can mean the group itself or a branch with a single group below it, so the name
    // is looked up. A group that also has groups beneath it counts 2 or more and shows as a
    // branch; one level down it appears as itself.
    int gid = n == 1 ? group_find(line) : -1;
    if (gid >= 0) {
      int low = 0, high = 0, count = 0;
      group_settled_range(gid, &low, &high, &count);
      web_var_set(w, "isgroup", "true");
      web_var_set_int(w, "nitems", count);
    } else {
      // Variables outlive a row, so the mark of a group before this one must be taken away. For a
      // branch "nitems" counts groups, for a group it counts articles.
      web_var_unset(w, "isgroup");
      web_var_set_int(w, "nitems", n);
    }
    web_list_row(w, nullptr);
  }
  DFCLOSE(f);
  return 1;
}
