// The authentication-module catalogue.
#include "common/modules.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <string_view>
#include <vector>

#include "runtime/dfopen.h"
#include "runtime/dmalloc.h"
#include "runtime/emsg.h"
#include "runtime/emsg_channel.h"
#include "runtime/lib_match.h"
#include "runtime/lib_text.h"
#include "runtime/vini.h"

namespace {

using sv = std::string_view;

const char k_catalogue[] = "modules.dat";
const char k_prefix[] = "HALLAST: modules.dat syntax error: ";

// The fields of a line split at '#', empty ones included; a field that is not there is none.
class fields {
 public:
  // Holds only a view, so the line must outlive the object. "a##b" gives "a", "" and "b", and even
  // an empty line gives one empty field.
  explicit fields(sv line) : rest_(line), more_(true) {}
  // The next field, false when there is none.
  bool next(std::string *out) {
    if (!more_) return false;
    size_t hash = rest_.find('#');
    *out = std::string(rest_.substr(0, hash));
    if (hash == sv::npos) {
      more_ = false;
    } else {
      rest_ = rest_.substr(hash + 1);
    }
    return true;
  }
  // Everything left, '#' included; false when nothing is left.
  bool rest(std::string *out) {
    // A line ending in '#' still has an empty field left, so this succeeds with an empty text; it
    // fails only when the last field has already been taken.
    if (!more_) return false;
    *out = std::string(rest_);
    more_ = false;
    return true;
  }

 private:
  sv rest_;
  bool more_;
};

void put(char *field, const std::string &text) { lib_ncpy(field, text.c_str(), MODULE_TEXT - 1); }

module_entry *node_new() { return (module_entry *)DCALLOC(1, sizeof(module_entry)); }

// Reads the next line (999 characters), cut at its first CR or LF.
bool read_line(FILE *f, char *line) {
  if (!fgets(line, MODULE_TEXT, f)) return false;
  line[strcspn(line, "\r\n")] = 0;
  return true;
}

// "$name$" becomes the global value of the setting name; a '$' without its closing one stays.
std::string expand(const std::string &text) {
  // Scanning goes on after the closing '$', so a value that itself contains '$' is not expanded
  // again. In "$root$/log" the value of root is followed by "/log".
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    size_t open = text.find('$', at);
    size_t close = open == std::string::npos ? std::string::npos : text.find('$', open + 1);
    if (close == std::string::npos) {
      out += text.substr(at);
      break;
    }
    out += text.substr(at, open - at);
    char value[MODULE_TEXT] = "";
    vini_global_str_copy(text.substr(open + 1, close - open - 1).c_str(), value, (int)sizeof value);
    out += value;
    at = close + 1;
  }
  return out;
}

// A module line: 1 with the node filled; 0 after the syntax line of the missing field.
int module_line(fields &f, module_entry *m) {
  // The leading word "name" must already have been taken from f. The order is module name, flag,
  // program file, ini file, a fifth field and the link, which takes the rest of the line and so
  // may contain '#'.
  std::string text;
  if (!f.next(&text)) {
    imsg("%smodule line missing module do check for binary TRUE / FALSE\n", k_prefix);
    return 0;
  }
  put(m->name, text);
  if (!f.next(&text)) {
    imsg("%smodule '%s' binary name missing\n", k_prefix, m->name);
    return 0;
  }
  // "NOCONF" is tested first and with exact case; any other word counts as a truth word, and one
  // that is not true leaves the flags at 0.
  m->flags = text == "NOCONF" ? MODULE_NOCONF : lib_str_true(text.c_str()) ? MODULE_CONF_TRUE : 0;
  if (!f.next(&text)) {
    imsg("%smodule line missing module name\n", k_prefix);
    return 0;
  }
  put(m->label, text);
  if (!f.next(&text)) {
    imsg("%smodule '%s' ini name missing\n", k_prefix, m->name);
    return 0;
  }
  put(m->value, text);
  std::string fifth, link;
  if (!f.next(&fifth) || !f.rest(&link)) {
    imsg("%smodule '%s' link missing\n", k_prefix, m->name);
    return 0;
  }
  put(m->desc, fifth);
  put(m->type, link);
  return 1;
}

// A setting row into the node; 0 after the line of the missing field (flags set so far stay).
int setting_row(fields &f, module_entry *n) {
  // A fresh line has at least one field, so the first next needs no test. Six fields follow, with
  // i indexing both tables below, and the description takes the rest.
  // "port#Port#25#FALSE#FALSE#TRUE#FALSE#Listening port" sets only MODULE_NOT_EMPTY.
  std::string text;
  f.next(&text);
  put(n->name, text);
  static const char *const missing[] = {"'name' missing", "'value' missing", "'iscmdline' missing",
                                        "'ischeckbox' missing", "'isnotempty' missing", "'ismulti' missing"};
  static const int flag_of[] = {0, 0, MODULE_CMDLINE, MODULE_CHECKBOX, MODULE_NOT_EMPTY, MODULE_MULTI};
  for (int i = 0; i < 6; i++) {
    if (!f.next(&text)) {
      imsg("%s%s\n", k_prefix, missing[i]);
      return 0;
    }
    if (i == 0) {
      put(n->label, text);
    } else if (i == 1) {
      put(n->value, expand(text));
    } else if (lib_str_true(text.c_str())) {
      n->flags |= flag_of[i];
    }
  }
  if (!f.rest(&text)) {
    imsg("%s'description' missing\n", k_prefix);
    return 0;
  }
  put(n->desc, text);
  return 1;
}

// The word "name" in the first field is what tells a module line from a setting row. When
// module_name is given it receives the second field, or "" when there is none.
bool is_module_line(const char *line, std::string *module_name) {
  fields f(line);
  std::string first;
  f.next(&first);
  if (first != "name") return false;
  if (module_name && !f.next(module_name)) module_name->clear();
  return true;
}

// One "name value" line of a module's ini file into the list.
void ini_line(std::vector<module_entry *> &made, const char *line) {
  while (*line == ' ' || *line == '\t') line++;
  if (!*line || *line == '#') return;
  // Only one separator is skipped after the name; further blanks stay at the start of the value. A
  // name alone gives an empty value.
  size_t len = strcspn(line, " \t");
  std::string name(line, len);
  const char *value = line[len] ? line + len + 1 : "";
  module_entry *n = nullptr;
  for (module_entry *m : made) {
    if (name == m->name) {
      n = m;
      break;
    }
  }
  // A setting flagged MODULE_CMDLINE keeps its catalogue value; the ini file cannot change it.
  if (n && (n->flags & MODULE_CMDLINE)) return;
  // The first line for a multiple setting fills an empty value; once a value is there, one from
  // the catalogue included, another line adds a copy at the end. The search above stops at the
  // first node of that name, so copies are made from that one.
  if (n && (n->flags & MODULE_MULTI) && n->value[0]) {
    module_entry *copy = node_new();
    *copy = *n;
    copy->next = nullptr;
    made.push_back(copy);
    n = copy;
  } else if (!n) {
    // A name the catalogue does not have serves as its own label. When it comes again, the node is
    // found and its value is overwritten.
    n = node_new();
    put(n->name, name);
    put(n->label, name);
    n->flags = MODULE_INI_ONLY;
    made.push_back(n);
  }
  put(n->value, value);
  // No catalogue row describes such a setting, so the checkbox flag is derived from its value.
  if ((n->flags & MODULE_INI_ONLY) && (strcasecmp(n->value, "TRUE") == 0 || strcasecmp(n->value, "FALSE") == 0))
    n->flags |= MODULE_CHECKBOX;
}

}  // namespace

int module_list_load(module_entry **slot) {
  FILE *f = DFOPEN(k_catalogue, "r");
  if (!f) {
    emsg("Failed to read modules.dat, %s\n", strerror(errno));
    return 0;
  }
  imsg("HALLAST: Reading modules.dat...\n");
  module_entry *head = nullptr, **tail = &head;
  char line[MODULE_TEXT];
  while (read_line(f, line)) {
    if (line[0] == '#' || !is_module_line(line, nullptr)) continue;
    fields parts(line);
    std::string skip;
    parts.next(&skip);
    module_entry *m = node_new();
    // A faulty module line ends the reading, but the modules found before it are kept and the call
    // still returns 1.
    if (!module_line(parts, m)) {
      DFREE(m);
      break;
    }
    imsg("HALLAST: Found module [%s]\n", m->name);
    *tail = m;
    tail = &m->next;
  }
  DFCLOSE(f);
  // The older list is freed only after the file has been read, so a failed open leaves it in
  // place. Without a slot the list serves only the log lines and is freed at once.
  if (slot) {
    module_list_free(slot);
    *slot = head;
  } else {
    module_list_free(&head);
  }
  return 1;
}

module_entry *module_find(module_entry *list, const char *name) {
  for (module_entry *m = list; m && name; m = m->next) {
    if (strcasecmp(m->name, name) == 0) return m;
  }
  return nullptr;
}

module_entry *module_setting_find(module_entry *list, const char *name) {
  for (module_entry *m = list; m && name; m = m->next) {
    if (strcmp(m->name, name) == 0) return m;
  }
  return nullptr;
}

// Leaves *list NULL, so a second call on the same slot does nothing.
int module_list_free(module_entry **list) {
  if (!list) return 1;
  while (*list) {
    module_entry *next = (*list)->next;
    DFREE(*list);
    *list = next;
  }
  return 1;
}

// Collects the rows between the module's line and the next module line, lays the ini file over
// them, and links the nodes last. The caller owns the list and frees it with module_list_free. A
// module without any setting gives NULL too.
module_entry *module_settings_load(vini_handle *view, module_entry *module) {
  (void)view;
  if (!module) return nullptr;
  FILE *f = DFOPEN(k_catalogue, "r");
  if (!f) {
    emsg("Failed to open modules.dat, %s\n", strerror(errno));
    return nullptr;
  }
  imsg("HALLAST: Reading modules.dat, finding [%s]...\n", module->name);
  std::vector<module_entry *> made;
  module_entry *spare = nullptr;  // the node of a dropped row serves the next row
  bool found = false;
  char line[MODULE_TEXT];
  while (read_line(f, line)) {
    std::string name;
    if (!found) {
      // The name is compared with case here, unlike in module_find, so pass a node from the loaded
      // list and not a name as typed by a user.
      if (line[0] != '#' && is_module_line(line, &name) && name == module->name) {
        found = true;
        imsg("HALLAST: Found module [%s]\n", module->name);
      }
      continue;
    }
    if (!line[0] || line[0] == '#') continue;
    if (is_module_line(line, nullptr)) break;
    if (!spare) spare = node_new();
    fields parts(line);
    if (setting_row(parts, spare)) {
      made.push_back(spare);
      spare = nullptr;
    }
  }
  DFCLOSE(f);
  // A node is left over when the last row read was dropped.
  if (spare) DFREE(spare);
  // Not an error: the ini file is still read, and its settings then all carry MODULE_INI_ONLY.
  if (!found) imsg("HALLAST: modules.dat module not found [%s]\n", module->name);
  FILE *ini = module->value[0] ? DFOPEN(module->value, "r") : nullptr;
  if (ini) {
    imsg("HALLAST: Reading [%s]...\n", module->value);
    while (read_line(ini, line)) ini_line(made, line);
    DFCLOSE(ini);
  }
  module_entry *head = nullptr, **tail = &head;
  // Until here the vector alone holds the nodes, since ini_line can still append. Linking at the
  // end gives catalogue rows first and added nodes after them.
  for (module_entry *n : made) {
    lib_ncpy(n->type, "text", MODULE_TEXT - 1);
    n->next = nullptr;
    emsg_append_dated("test.log", "mset_add(%s,%s,%s,%s,%s,%d)", n->name, n->label, n->value, n->desc, n->type,
                      n->flags);
    *tail = n;
    tail = &n->next;
  }
  return head;
}
