// The authentication-module catalogue: "modules.dat" and module ini fixtures, one per edge case.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/modules.h"
#include "runtime/emsg.h"
#include "runtime/lib_text.h"
#include "runtime/mutex.h"
#include "runtime/vini.h"
#include "tests/support/zn_test.h"
#include "tests/support/zn_mutex_kinds.h"

namespace {

// Holds its own copies of an entry's text, so a list can be freed before its contents are compared
// with the expected ones.
struct Node {
  std::string name, label, value, desc, type;
  int flags;
  bool operator==(const Node &o) const {
    return name == o.name && label == o.label && value == o.value && desc == o.desc && type == o.type &&
           flags == o.flags;
  }
};
// gtest finds this by argument-dependent lookup and prints the fields in a failed comparison
// instead of raw bytes.
void PrintTo(const Node &n, std::ostream *os) {
  *os << "{" << n.name << "|" << n.label << "|" << n.value << "|" << n.desc << "|" << n.type << "|" << n.flags << "}";
}
// Follows the next links, so the vector keeps the list's order; a null list gives an empty vector.
std::vector<Node> nodes(module_entry *list) {
  std::vector<Node> out;
  for (module_entry *m = list; m; m = m->next) out.push_back({m->name, m->label, m->value, m->desc, m->type, m->flags});
  return out;
}

class Modules : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(99, g_kinds);
    emsg_set_level("info");
    ASSERT_EQ(1, emsg_set_log_path(dir_.file("news.log").c_str()));
    // The keys are registered before the file that uses them is written and reloaded. The g_home
    // value set here is what the $g_home$ case later expands to.
    vini_init(dir_.file("z.ini").c_str(), emsg);
    ASSERT_EQ(1, vini_add(0, "vdomain name=string", "", VINI_DOMAIN_START | VINI_NOT_CLASS, "domain"));
    ASSERT_EQ(1, vini_add(1, "class name=string", "", VINI_CLASS_START, "class"));
    ASSERT_EQ(1, vini_add(2, "g_home string", "", VINI_GLOBAL_ONLY | VINI_NOT_CLASS, "home"));
    ASSERT_TRUE(zn_test::write_file(dir_.file("z.ini"), "vdomain name=\"one\"\ng_home \"c:\\zn\"\n"));
    ASSERT_EQ(1, vini_reload());
  }
  // gtest runs this even after a failed ASSERT in SetUp, so list_ may still be null here.
  void TearDown() override {
    module_list_free(&list_);
    vini_done();
    emsg_set_log_path("");
    emsg_close_all();
  }
  std::string log() {
    // Flushes first, so that messages still waiting to be written are in the file when it is read.
    emsg_flush_all();
    return zn_test::read_file(dir_.file("news.log"));
  }
  std::vector<Node> modules(const std::string &catalogue) {
    EXPECT_TRUE(zn_test::write_file("modules.dat", catalogue));
    // Releases the previous case's list before the load puts a new one in the same slot. list_
    // stays loaded afterwards, so callers can go on to module_find.
    module_list_free(&list_);
    EXPECT_EQ(1, module_list_load(&list_));
    return nodes(list_);
  }
  std::vector<Node> settings(const std::string &catalogue, const std::string &module, const std::string &ini) {
    modules(catalogue);
    // An empty ini writes nothing and leaves an existing mod.ini alone; a caller that wants no
    // file must remove it first.
    if (!ini.empty()) {
      EXPECT_TRUE(zn_test::write_file("mod.ini", ini));
    }
    module_entry *m = module_find(list_, module.c_str());
    EXPECT_NE(nullptr, m);
    // ASSERT macros need a void function, so the failed EXPECT is followed by a plain return.
    if (!m) return {};
    module_entry *s = module_settings_load(nullptr, m);
    std::vector<Node> out = nodes(s);
    // The settings are a list of their own, apart from list_, and are freed here once copied.
    module_list_free(&s);
    return out;
  }
  zn_test::TempDir dir_;
  module_entry *list_ = nullptr;
};

TEST_F(Modules, ModuleLines) {
  // A false flag field gives 0, true or yes gives 1 and NOCONF gives 2. A bad line ends the
  // reading but the load still returns 1 with the entries before it: 'a' is kept, 'broken' stops
  // the reader and 'b' is not reached.
  struct Case {
    const char *what;
    std::string file;
    std::vector<Node> expected;
    const char *logged;
  } cases[] = {
      {"the link keeps everything after the sixth '#'", "name#ldap#true#ldapauth#ldap.ini#x#http://h/a#b\n",
       {{"ldap", "ldapauth", "ldap.ini", "x", "http://h/a#b", 1}}, "HALLAST: Found module [ldap]"},
      {"NOCONF, comments and other lines skipped", "# a comment\nother#line\nname#sql#NOCONF#sqlauth##five#\n",
       {{"sql", "sqlauth", "", "five", "", 2}}, nullptr},
      {"no flag field ends the reading", "name#a#yes#p#i#f#l\nname#broken\nname#b#no#p#i#f#l\n",
       {{"a", "p", "i", "f", "l", 1}}, "HALLAST: modules.dat syntax error: module 'broken' binary name missing"},
      {"no module name", "name\n", {}, "module line missing module do check for binary TRUE / FALSE"},
      {"no program name", "name#c#no\n", {}, "HALLAST: modules.dat syntax error: module line missing module name"},
      {"no ini name", "name#c#no#p\n", {}, "HALLAST: modules.dat syntax error: module 'c' ini name missing"},
      {"no link", "name#c#no#p#i#f\n", {}, "HALLAST: modules.dat syntax error: module 'c' link missing"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.expected, modules(c.file));
    // A null text means the log is not checked. The log keeps growing over the cases, so each case
    // looks for a different message.
    if (c.logged) {
      EXPECT_NE(std::string::npos, log().find(c.logged)) << log();
    }
  }
  // The name is matched without regard to case but as a whole: LDAP answers to ldap, not to ldapx.
  modules("name#LDAP#true#p#i#f#l\n");
  EXPECT_NE(nullptr, module_find(list_, "ldap"));
  EXPECT_EQ(nullptr, module_find(list_, "ldapx"));
}

TEST_F(Modules, Settings) {
  // Puts the rows of each case under the ldap module and names mod.ini as its settings file.
  const std::string head = "name#ldap#true#ldapauth#mod.ini#x#link\n";
  // The four yes/no columns add 1, 2, 8 and 16 to the flags, and 4 marks a setting found just in
  // the ini. So "flag TRUE" gives 4 + 2 = 6, and a yes in the fourth column alone gives 16.
  struct Case {
    const char *what;
    // In the host case the default comes first, then one node per ini line. One blank is cut after
    // the name, so "host  h3" with two blanks gives " h3".
    std::string rows, ini;
    std::vector<Node> expected;
  } cases[] = {
      {"an empty default keeps the later fields in place", "server#Server##no#yes#no#no#the server\n", "",
       {{"server", "Server", "", "the server", "text", 2}}},
      {"$name$ takes the global value", "path#Path#$g_home$\\users.dat#no#no#yes#no#where\n", "",
       {{"path", "Path", "c:\\zn\\users.dat", "where", "text", 8}}},
      {"a '$' without its closing one stays", "cost#Cost#5$ each#no#no#no#no#d\n", "",
       {{"cost", "Cost", "5$ each", "d", "text", 0}}},
      {"a multi-valued default and three ini lines give four nodes", "host#Host#h0#no#no#no#yes#hosts\n",
       "host h1\nhost h2\nhost  h3\n",
       {{"host", "Host", "h0", "hosts", "text", 16}, {"host", "Host", "h1", "hosts", "text", 16},
        {"host", "Host", "h2", "hosts", "text", 16}, {"host", "Host", " h3", "hosts", "text", 16}}},
      {"ini-only settings, TRUE and FALSE as checkboxes", "", "extra value here\n\tflag TRUE\nother\n# comment\n",
       {{"extra", "extra", "value here", "", "text", 4}, {"flag", "flag", "TRUE", "", "text", 6},
        {"other", "other", "", "", "text", 4}}},
      {"a command-line setting ignores its ini line", "port#Port#119#yes#no#no#no#p\n", "port 120\n",
       {{"port", "Port", "119", "p", "text", 1}}},
      {"a dropped row lends its flags to the next", "bad#B#v#yes#yes\ngood#G#v#no#no#no#no#d\n", "",
       {{"good", "G", "v", "d", "text", 3}}},
      {"the next module line ends the rows", "a#A#1#no#no#no#no#d\nname#other#no#p#i#f#l\nb#B#2#no#no#no#no#d\n",
       "", {{"a", "A", "1", "d", "text", 0}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Without this, the host lines of one case would still be there for a later case whose ini is
    // empty, and would show up as extra nodes.
    std::remove("mod.ini");
    EXPECT_EQ(c.expected, settings(head + c.rows, "ldap", c.ini));
  }
  // Comes from the 'bad' row, which stops after two yes columns. Those two are the 1 + 2 = 3 seen
  // on 'good'.
  EXPECT_NE(std::string::npos, log().find("HALLAST: modules.dat syntax error: 'isnotempty' missing"));
  // The mset_add trace is looked for in test.log, not in the news.log that log() reads.
  std::string test_log = zn_test::read_file("test.log");
  EXPECT_NE(std::string::npos, test_log.find("mset_add(good,G,v,d,text,3)")) << test_log;
}

TEST_F(Modules, SettingFindComparesWithCaseAndMissingFiles) {
  std::vector<Node> got = settings("name#m#no#p#mod.ini#f#l\nKey#K#1#no#no#no#no#d\n", "m", "");
  ASSERT_EQ(1u, got.size());
  // settings() has freed its own list and returned copies, so the entries are loaded again for the
  // lookups. Unlike module names, setting names must match in case.
  module_entry *s = module_settings_load(nullptr, module_find(list_, "m"));
  EXPECT_NE(nullptr, module_setting_find(s, "Key"));
  EXPECT_EQ(nullptr, module_setting_find(s, "key"));
  module_list_free(&s);
  std::remove("modules.dat");
  // A failed load returns 0 and must not touch the slot; TearDown still frees the list that was
  // loaded before.
  module_entry *kept = list_;
  EXPECT_EQ(0, module_list_load(&list_));
  EXPECT_EQ(kept, list_) << "the slot is left as it was";
  EXPECT_NE(std::string::npos, log().find("Failed to read modules.dat, No such file or directory"));
  // A zeroed entry that belongs to no list. With modules.dat gone there are no rows to find for
  // it, and the result is null.
  module_entry other{};
  lib_ncpy(other.name, "zz", 10);
  EXPECT_EQ(nullptr, module_settings_load(nullptr, &other));
}

}  // namespace
