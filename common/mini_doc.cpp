// The settings help page: the source page's head, its settings area merged with the table's long
// helps in name order, "See also" links by topic, then the source page's tail.
#include "common/mini_doc.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <string>
#include <vector>

#include "runtime/lib_file.h"

namespace {

// Both marker names are compared with exact case, and only against the first anchor of a line.
// They begin with "g_", so the narrower anchor prefix of a global run finds them too. A marker
// line itself is dropped: it reaches neither the head, the collected text nor the tail.
const char *const k_first_marker = "g_this_is_the_first_setting_dont_add_anything_before_this";
const char *const k_last_marker = "g_this_is_the_last_setting_dont_add_anything_after_this";
// Stands in run.help in place of a text: the output loop skips such a row, because the source page
// already documents it outside the settings area and a second block would repeat it.
const char *const k_special = "SPECIAL_DOC";
const char *const k_no_doc = "This setting has no further documentation currently available";
// Above this number only a warning is printed; the links are still all written.
constexpr int k_related_warn = 15;

// The name is kept without its leading ':'. Members are row indexes in table order, taken from
// both kinds of settings, which is how a link can lead to the companion page.
struct topic_group {
  std::string name;
  std::vector<int> members;
};

// The rows stay the caller's. help and from_table run parallel to them by index, so anything that
// finds a row index can use it in all three.
struct doc_run {
  const mini_doc_row *rows;
  int count;
  bool global;              // documents the "g_" rows
  std::string companion;
  std::vector<std::string> help;  // working copy of each row's long help
  std::vector<bool> from_table;   // long help made from the table in this run
  std::vector<topic_group> groups;
};

// Cuts the key at its first blank: "g_port int" gives "g_port". A NULL key gives an empty name.
std::string row_name(const mini_doc_row &r) {
  const char *k = r.key ? r.key : "";
  const char *blank = strchr(k, ' ');
  return blank ? std::string(k, (size_t)(blank - k)) : std::string(k);
}

bool is_global(const mini_doc_row &r) { return strncasecmp(r.key ? r.key : "", "g_", 2) == 0; }
bool of_run(const doc_run &run, int i) { return is_global(run.rows[i]) == run.global; }
bool same(const std::string &a, const char *b) { return strcasecmp(a.c_str(), b) == 0; }
// Never on any page: a link to it would point at nothing.
bool never_shown(const char *help) { return help && (!strcasecmp(help, "hide") || !strcasecmp(help, "help")); }

bool contains_nocase(const std::string &text, const std::string &part) {
  auto it = std::search(text.begin(), text.end(), part.begin(), part.end(),
                        [](char a, char b) { return tolower((unsigned char)a) == tolower((unsigned char)b); });
  return it != text.end();
}

// The first row whose key begins with the name and goes on with a blank or ends; -1 for none.
int find_setting(const doc_run &run, const std::string &name) {
  // An empty name would compare equal to any key over zero characters and then hit the first key
  // that is empty or starts with a blank.
  if (name.empty()) return -1;
  for (int i = 0; i < run.count; i++) {
    const char *k = run.rows[i].key ? run.rows[i].key : "";
    // The character after the match must end the name, so "g_port" does not find "g_port_ssl".
    // Reading it stays within the key, since the compare has just matched that many characters.
    if (strncasecmp(k, name.c_str(), name.size()) == 0 && (k[name.size()] == ' ' || k[name.size()] == 0))
      return i;
  }
  return -1;
}

// Blanks, tabs and commas separate, and runs of them give no empty token, so callers may read t[0]
// without a test. The closing zero is handled as a separator first, which saves the last token
// before the loop ends.
std::vector<std::string> topic_tokens(const char *topic) {
  std::vector<std::string> out;
  std::string cur;
  for (const char *p = topic ? topic : ""; ; p++) {
    if (*p == 0 || *p == ' ' || *p == '\t' || *p == ',') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
      if (*p == 0) break;
    } else {
      cur += *p;
    }
  }
  return out;
}

topic_group *find_group(doc_run &run, const std::string &name) {
  for (topic_group &g : run.groups)
    if (same(g.name, name.c_str())) return &g;
  return nullptr;
}

// A token such as ":mail" in a row's topic makes that row a member of the group "mail"; the same
// token later selects the whole group in token_hits. This must run before any call of related.
void build_groups(doc_run &run) {
  for (int i = 0; i < run.count; i++) {
    for (const std::string &t : topic_tokens(run.rows[i].topic)) {
      if (t[0] != ':') continue;
      std::string name = t.substr(1);
      topic_group *g = find_group(run, name);
      if (!g) {
        // When the table of groups is full, new group names are passed over while existing groups
        // still gain members. Tokens naming a group that was passed over select nothing.
        if ((int)run.groups.size() >= MINI_DOC_GROUPS) continue;
        run.groups.push_back({name, {}});
        g = &run.groups.back();
      }
      if ((int)g->members.size() < MINI_DOC_MEMBERS) g->members.push_back(i);
    }
  }
}

// The texts go in as they are, so markup in a long help takes effect on the page. The name doubles
// as the anchor that the "See also" links point to.
std::string block(const std::string &name, const char *desc, const std::string &text) {
  return "<h4> <font face=\"Arial, Helvetica, sans-serif\"><a NAME=\"" + name + "\"></a>" + name + " - " +
         (desc ? desc : "") + "</font></h4><p><font face=\"Arial, Helvetica, sans-serif\">" + text +
         "</font></p>";
}

// Does token select (or, with a leading "!", exclude) row l?
bool token_hits(const doc_run &run, const std::string &token, int l, bool *exclude) {
  *exclude = false;
  std::string name = row_name(run.rows[l]);
  if (token[0] == ':') {
    for (const topic_group &g : run.groups)
      if (same(g.name, token.c_str() + 1)) return std::find(g.members.begin(), g.members.end(), l) != g.members.end();
    return false;
  }
  std::string t = token;
  // The mark is taken off before the name test, so "!ssl" hits the same rows as "ssl" but reports
  // them as excluded. A lone "!" leaves an empty token, which hits nothing.
  if (t[0] == '!') {
    *exclude = true;
    t.erase(0, 1);
  }
  // A dot asks for the whole name: "port.x" hits only a setting called "port", and what follows
  // the dot is ignored. Without a dot the token may stand anywhere in the name, so "port" also
  // hits "g_port_ssl".
  size_t dot = t.find('.');
  if (dot != std::string::npos) return same(name, t.substr(0, dot).c_str());
  return !t.empty() && contains_nocase(name, t);
}

// All tokens are tried for a row before it is decided, so an exclusion wins whatever its place in
// the topic: "port !ssl" and "!ssl port" give the same list. The test for hidden rows reads the
// table's own help, because run.help may hold a block by then.
std::vector<int> related(const doc_run &run, int r) {
  std::vector<std::string> tokens = topic_tokens(run.rows[r].topic);
  std::vector<int> out;
  for (int l = 0; l < run.count; l++) {
    if (l == r || never_shown(run.rows[l].help)) continue;
    bool selected = false, excluded = false;
    for (const std::string &t : tokens) {
      bool ex = false;
      if (!token_hits(run, t, l, &ex)) continue;
      if (ex) excluded = true;
      else selected = true;
    }
    if (selected && !excluded) out.push_back(l);
  }
  return out;
}

// Every anchor name on the line after the prefix, in order.
std::vector<std::string> anchors(const std::string &line, const std::string &prefix) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < line.size()) {
    auto it = std::search(line.begin() + (long)at, line.end(), prefix.begin(), prefix.end(),
                          [](char a, char b) { return tolower((unsigned char)a) == tolower((unsigned char)b); });
    if (it == line.end()) break;
    // The step is the length of <a name=" and not of the prefix, so in a global run the "g_" that
    // belongs to the prefix stays part of the returned name.
    size_t start = (size_t)(it - line.begin()) + 9;  // <a name="
    size_t end = line.find('"', start);
    // Without a closing quote the rest of the line is taken as the name, and the search ends
    // there.
    if (end == std::string::npos) end = line.size();
    out.push_back(line.substr(start, end - start));
    at = end;
  }
  return out;
}

// HEAD lasts until the first marker, AREA lies between the markers and TAIL follows the last one.
// The state decides where a plain line goes and which anchors count as settings.
enum read_state { HEAD, AREA, TAIL };

}  // namespace

// Works in three steps: the table's long helps become blocks, the source page is read over them so
// that its text replaces a table block, and the rows are then written in name order between head
// and tail. The page is built in memory and dst is written last, so an unknown setting returns 0
// with dst untouched.
int mini_doc_make(const mini_doc_row *rows, int count, const char *src, const char *dst, const char *companion) {
  FILE *in = fopen(src, "re");
  if (!in) {
    printf("ERROR: Can't read [%s]\n", src);
    return 0;
  }
  doc_run run{rows, count, companion && (companion[0] == 'd' || companion[0] == 'D'), companion ? companion : "",
              {}, {}, {}};
  run.help.resize((size_t)count);
  run.from_table.assign((size_t)count, false);
  build_groups(run);

  int in_ini = 0, in_src = 0, undocumented = 0;
  for (int i = 0; i < count; i++) {
    run.help[(size_t)i] = rows[i].help ? rows[i].help : "";
    // Rows of the other kind keep their raw help, and "hide" and "help" stay as plain words so
    // that the output loop can still recognise them.
    if (!of_run(run, i) || run.help[(size_t)i].empty() || never_shown(run.help[(size_t)i].c_str())) continue;
    run.help[(size_t)i] = block(row_name(rows[i]), rows[i].desc, run.help[(size_t)i]);
    run.from_table[(size_t)i] = true;
    in_ini++;
  }

  std::string prefix = run.global ? "<a name=\"g_" : "<a name=\"";
  std::string head, tail, collected;
  int current = -1;
  read_state state = HEAD;
  // Hands the collected text to the setting it belongs to, replacing any table block. With no
  // current setting, as for text right after the first marker, the text is dropped. The caller
  // clears collected.
  auto store = [&] {
    if (current >= 0) {
      run.help[(size_t)current] = collected;
      in_src++;
    }
  };
  char buf[MINI_DOC_LINE + 1];
  while (fgets(buf, sizeof buf, in)) {
    std::string line(buf);
    std::vector<std::string> names = anchors(line, prefix);
    bool marker = false;
    if (!names.empty()) {
      if (state == AREA) store();
      // A page that documents a setting itself, outside the settings area: marked at once.
      for (size_t n = state == TAIL ? 0 : 1; n < names.size(); n++) {
        // In HEAD and AREA the loop starts at the second anchor, since the first one is handled
        // below; in TAIL it starts at the first.
        int at = find_setting(run, names[n]);
        if (at < 0) {
          printf("ERROR - unknown setting (%s)\n", names[n].c_str());
          fclose(in);
          return 0;
        }
        run.help[(size_t)at] = k_special;
        in_src++;
      }
      if (names[0] == k_first_marker) {
        state = AREA;
        marker = true;
        current = -1;
        collected.clear();
      } else if (names[0] == k_last_marker) {
        state = TAIL;
        marker = true;
        current = -1;
      } else if (state == AREA) {
        int at = find_setting(run, names[0]);
        if (at < 0) {
          printf("ERROR - unknown setting in doc file (%s) (%s)\n", src, names[0].c_str());
          fclose(in);
          return 0;
        }
        // The double entry is only reported. The source page's text still wins when store runs,
        // and the setting is counted in both totals.
        if (run.from_table[(size_t)at])
          printf("ERROR - setting %s documented in both ini file and %s (or possibly twice in doc file)\n",
                 names[0].c_str(), src);
        // The anchor line itself is appended further down, so it becomes the first line of the new
        // setting's text.
        current = at;
        collected.clear();
      }
    }
    if (marker) continue;
    if (state == HEAD) head += line;
    else if (state == AREA) collected += line;
    else tail += line;
  }
  fclose(in);
  // Without a last marker the file ends inside the area, and the text of its final setting would
  // otherwise be lost.
  if (state == AREA) store();

  std::vector<int> order;
  for (int i = 0; i < count; i++)
    if (of_run(run, i)) order.push_back(i);
  // Whole keys are compared without case. A blank sorts before letters and '_', so "g_port int"
  // comes before "g_port_ssl int"; equal keys keep their table order.
  std::stable_sort(order.begin(), order.end(),
                   [&](int a, int b) { return strcasecmp(rows[a].key, rows[b].key) < 0; });

  std::string page = head;
  for (int i : order) {
    std::string &h = run.help[(size_t)i];
    if (h == k_special || same(h, "help") || same(h, "hide")) continue;
    std::string name = row_name(rows[i]);
    // Empty here means that neither the table nor the source page gave a text, so the row gets a
    // placeholder block and still shows its syntax and links.
    if (h.empty()) {
      printf("WARNING: Setting %s not documented\n", name.c_str());
      undocumented++;
      h = block(name, rows[i].desc, k_no_doc);
    }
    page += h + "\n";
    page += std::string("<p>Syntax: ") + rows[i].key + "</p>\n";
    if (rows[i].example && rows[i].example[0]) page += std::string("<p>Example: ") + rows[i].example + "</p>\n";
    if (!rows[i].topic || !rows[i].topic[0]) continue;
    std::vector<int> rel = related(run, i);
    if (rel.empty()) continue;
    if ((int)rel.size() > k_related_warn)
      printf("WARNING: There are %d related settings for %s - that seems excessive\n", (int)rel.size(),
             name.c_str());
    std::string links;
    for (int l : rel) {
      std::string other = row_name(rows[l]);
      // A setting of this run is on the same page and gets "#name"; one of the other kind gets the
      // companion page's name in front.
      const std::string page_of = of_run(run, l) ? std::string() : run.companion;
      if (!links.empty()) links += ", ";
      links += "<a href=\"" + page_of + "#" + other + "\">" + other + "</a>";
    }
    page += "<p>See also: " + links + "</p>\n";
  }
  page += tail;

  if (!lib_file_replace_text(dst, page.c_str(), 0755)) {
    printf("ERROR: Can't write to [%s]\n", dst);
    return 0;
  }
  printf("Found %d settings in src file, %d documented in ini-file. %d total\n", in_src, in_ini, in_src + in_ini);
  printf("%d settings not documented\n", undocumented);
  fflush(stdout);
  return 1;
}
