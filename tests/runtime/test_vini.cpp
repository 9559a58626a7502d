// Configuration store: definitions, tokens, values, domains and classes, views and getters.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>

#include <string>
#include <vector>

#include "runtime/vini.h"
#include "tests/support/zn_test.h"
#include "tests/runtime/vini_test_util.h"

using namespace vini_test;

namespace {

// These classes add nothing to Store; they only give each group of tests its own suite name.
class ViniDefs : public Store {};
class ViniValues : public Store {};
class ViniViews : public Store {};
class ViniDeath : public Store {};

// The gaps matter as much as the values. The second domain sets only g_flag, guests has no
// c_speed, and feed b has no max, so tests can tell a default from a value leaking in from a
// neighbour. Domain 0 is main and domain 1 is second.
const char kTwoDomains[] =
    "global_settings\n"
    "\tg_home \"/srv/news\"\n"
    "\tg_hdr_add \"X-A: 1\"\n"
    "\tg_hdr_add \"X-B: 2\"\n"
    "vdomain name=\"main\" ip=\"10.0.0.1\"\n"
    "\tg_log_level \"debug\"\n"
    "\tg_timeout \"45\"\n"
    "\tg_feed name=\"a\" host=\"h1\" max=\"3\"\n"
    "\tg_feed name=\"b\" host=\"h2\"\n"
    "\tclass name=\"staff\" users=\"bob\"\n"
    "\t\tc_speed \"9\"\n"
    "\tclass name=\"guests\"\n"
    "vdomain name=\"second\" ip=\"10.0.0.2\"\n"
    "\tg_flag \"on\"\n";

TEST_F(ViniDefs, NamedParametersTypesAndFlags) {
  // vini_add accepts only the next free code, which is the current count; any other code stops the
  // process, as DefinitionFaults shows.
  int n = vini_count();
  ASSERT_EQ(1, vini_add(n, "area name=string ip=string groups=string con=int speed=int daily=int monthly=int break=bool",
                        "", VINI_NOT_CLASS, "help"));
  vini_def *d = vini_def_get(n);
  ASSERT_NE(nullptr, d);
  EXPECT_STREQ("area", d->name);
  EXPECT_EQ(8, d->np);
  // VINI_NAMED was not passed in; vini_add sets it because the parameters are written as
  // name=type.
  EXPECT_EQ(VINI_NOT_CLASS | VINI_NAMED, vini_flags(n));
  // In the order of the definition, string is stored as 0, int as 4 and bool as 3. The numbers are
  // spelled out so that a changed constant is noticed.
  const int types[] = {0, 0, 0, 4, 4, 4, 4, 3};
  for (int i = 0; i < 8; i++) EXPECT_EQ(types[i], d->ptype[i]) << i;
  EXPECT_STREQ("monthly", vini_param_name(n, 6));
  EXPECT_EQ(1, vini_param_is_bool(n, 7));
  EXPECT_EQ(0, vini_param_is_bool(n, 6));
}

TEST_F(ViniDefs, OptionalMarkAndLowerCaseName) {
  vini_def *d = vini_def_get(S_AREA);
  ASSERT_NE(nullptr, d);
  EXPECT_EQ(0, d->optional[0]);
  EXPECT_EQ(1, d->optional[1]);
  EXPECT_EQ(VINI_INT, d->ptype[1]);
  // The optional mark is stripped before the name and type are stored.
  EXPECT_STREQ("speed", d->pname[1]);
  int n = vini_count();
  // Several things in one definition: the name is lowered, the run of spaces is skipped, the
  // brackets make the parameter optional, and without a name= part the setting is not a named one.
  ASSERT_EQ(1, vini_add(n, "G_Mixed   [int]", "7", VINI_NOT_CLASS, ""));
  EXPECT_STREQ("g_mixed", vini_name(n));
  EXPECT_EQ(1, vini_def_get(n)->optional[0]);
  EXPECT_EQ(VINI_INT, vini_def_get(n)->ptype[0]);
  EXPECT_EQ(0, vini_is_named(n));
  // A blank definition is refused without using up a code, so the count stays at n + 1.
  EXPECT_EQ(0, vini_add(n + 1, "    ", "", 0, ""));
  EXPECT_EQ(n + 1, vini_count());
}

TEST_F(ViniDefs, Queries) {
  EXPECT_EQ(S_FEED, vini_index("g_feed"));
  // The lookup compares case exactly and definitions are stored in lower case, so an upper-case
  // name is not found. The by-name getters fold case themselves.
  EXPECT_EQ(-1, vini_index("G_FEED"));
  EXPECT_EQ(-1, vini_index("nothing"));
  EXPECT_STREQ("g_home", vini_name(S_HOME));
  // Gives null for a code without a definition, where vini_find would stop the process.
  EXPECT_EQ(nullptr, vini_name_checked(S_COUNT));
  EXPECT_STREQ("home", vini_help(S_HOME));
  EXPECT_TRUE(vini_is_multi(S_FEED));
  EXPECT_FALSE(vini_is_multi(S_HOME));
  EXPECT_TRUE(vini_is_named(S_FEED));
  EXPECT_TRUE(vini_is_global(S_HOME));
  // The two global questions are separate: a global setting that takes several values answers only
  // to vini_is_global_multi.
  EXPECT_FALSE(vini_is_global(S_HDR_ADD));
  EXPECT_TRUE(vini_is_global_multi(S_HDR_ADD));
  EXPECT_TRUE(vini_is_plain(S_LOG_LEVEL));
  EXPECT_FALSE(vini_is_plain(S_VDOMAIN));
  EXPECT_FALSE(vini_is_plain(S_CLASS));
  EXPECT_EQ(5, vini_param_count(S_FEED));
  EXPECT_STREQ("pass", vini_param_name(S_FEED, 3));
  EXPECT_STREQ("parameter", vini_param_name(S_HOME, 0));
}

TEST_F(ViniDefs, EighteenParametersAccepted) {
  std::string def = "g_many";
  // Builds "g_many p0=int" up to "p17=int". Eighteen is the largest number accepted;
  // DefinitionFaults shows that nineteen stops the process.
  for (int i = 0; i < 18; i++) def.append(" p").append(std::to_string(i)).append("=int");
  int n = vini_count();
  ASSERT_EQ(1, vini_add(n, def.c_str(), "", VINI_NOT_CLASS, ""));
  EXPECT_EQ(18, vini_param_count(n));
}

// Blanks and tabs separate tokens, and an equals sign outside quotes is a token of its own with or
// without spaces around it. Quotes keep spaces together, may be empty, and run to the end of the
// line if never closed. The # sign gets no special treatment. For example, p="v w" q="" gives six
// tokens, the last one empty.
TEST(ViniTokens, Table) {
  struct Case {
    const char *line;
    std::vector<std::string> tokens;
  } cases[] = {
      {"a b\tc", {"a", "b", "c"}},
      {"  lead   and trail  ", {"lead", "and", "trail"}},
      {"x \"a b\" c", {"x", "a b", "c"}},
      {"p=v", {"p", "=", "v"}},
      {"p = v", {"p", "=", "v"}},
      {"p = \"v w\"", {"p", "=", "v w"}},
      {"p=\"v w\" q=\"\"", {"p", "=", "v w", "q", "=", ""}},
      {"\"a\"b", {"a", "b"}},
      {"x \"open to end", {"x", "open to end"}},
      {"# comment = here", {"#", "comment", "=", "here"}},
      {"", {}},
  };
  for (const Case &c : cases) {
    char buf[1000];
    // The tokenizer takes a writable buffer, so the literal is copied first.
    strcpy(buf, c.line);
    // One slot more than the limit, for the null pointer that ends the list and is checked below.
    char *tok[VINI_MAX_TOKENS + 1];
    int n = vini_tokenize(buf, tok, VINI_MAX_TOKENS);
    ASSERT_EQ((int)c.tokens.size(), n) << c.line;
    for (int i = 0; i < n; i++) EXPECT_EQ(c.tokens[i], tok[i]) << c.line << " #" << i;
    EXPECT_EQ(nullptr, tok[n]);
  }
}

// Both lines hold more tokens than fit: 100 plain words, then 2 words and 40 triples, which make
// 122. The surplus is dropped with a log message and the tokens before it are still returned.
TEST_F(ViniValues, TooManyTokensDropsTheRest) {
  std::string line;
  for (int i = 0; i < 100; i++) line.append("w").append(std::to_string(i)).append(" ");
  std::vector<char> buf(line.begin(), line.end());
  buf.push_back(0);
  char *tok[VINI_MAX_TOKENS + 1];
  EXPECT_EQ(75, vini_tokenize(buf.data(), tok, VINI_MAX_TOKENS));
  EXPECT_TRUE(logged("Too many tokens in this header line\n"));
  std::string pairs = "a b ";
  for (int i = 0; i < 40; i++) pairs.append("p").append(std::to_string(i)).append("=v ");
  buf.assign(pairs.begin(), pairs.end());
  buf.push_back(0);
  // One more than for plain words. The words a and b and the triples p0 to p23 make 74 tokens, p24
  // is the 75th, and its equals sign is still stored as the 76th.
  EXPECT_EQ(76, vini_tokenize(buf.data(), tok, VINI_MAX_TOKENS));
}

TEST_F(ViniValues, SingleParameterLines) {
  load("global_settings\nvdomain name=\"d\"\n");
  struct Case {
    const char *line;
    int x;
    const char *text;
    int num;
  } cases[] = {
      {"g_log_level \"a b\"", S_LOG_LEVEL, "a b", 0},
      {"g_log_level a b", S_LOG_LEVEL, "a", 0},
      {"G_TIMEOUT 77", S_TIMEOUT, "77", 77},
      {"g_timeout 12abc", S_TIMEOUT, "12abc", 12},
      {"g_flag On", S_FLAG, "TRUE", 1},
      {"g_flag yes", S_FLAG, "yes", 0},
      {"g_flag tRuE", S_FLAG, "tRuE", 1},
      {"g_flag \"\"", S_FLAG, "", 0},
  };
  // The cases share one store, so each new value has to replace the last one. A number is read
  // from the leading digits while the text is kept whole: 12abc gives 12. For a bool, On is
  // rewritten to TRUE, any case of true counts as 1 with its text unchanged, and yes counts as 0.
  for (const Case &c : cases) {
    ASSERT_EQ(1, vini_set_global(c.line)) << c.line;
    vini_val *v = vini_which(nullptr, c.x, nullptr);
    ASSERT_NE(nullptr, v) << c.line;
    EXPECT_STREQ(c.text, v->text[0]) << c.line;
    EXPECT_EQ(c.num, v->num[0]) << c.line;
    EXPECT_EQ(nullptr, v->next) << "single-value setting replaced, not appended: " << c.line;
  }
}

TEST_F(ViniValues, NamedTriples) {
  load("global_settings\nvdomain name=\"d\"\n");
  // Spaces around the equals sign do not matter. The last word has no equals sign and nothing
  // after it, so it is dropped without a message and the third slot stays null.
  ASSERT_EQ(1, vini_set_global("g_feed name=a host = \"h 1\" lone"));
  vini_val *v = vini_which(nullptr, S_FEED, nullptr);
  ASSERT_NE(nullptr, v);
  EXPECT_STREQ("a", v->text[0]);
  EXPECT_STREQ("h 1", v->text[1]);
  EXPECT_EQ(nullptr, v->text[2]);
  EXPECT_FALSE(logged("lone"));

  clear_logs();
  // A repeated name ends the reading of the line. What came before is stored and the call still
  // returns 1, but max=4 is lost.
  ASSERT_EQ(1, vini_set_global("g_feed name=b name=c max=4"));
  // New values of a multi-value setting go to the end of the list, so one step along next reaches
  // the value just added.
  v = v->next;
  ASSERT_NE(nullptr, v);
  EXPECT_STREQ("b", v->text[0]);
  EXPECT_EQ(nullptr, v->text[4]) << "nothing after a refused triple is stored";
  EXPECT_TRUE(logged("Duplicate paramter ignored (name)"));

  clear_logs();
  // An unknown parameter also ends the reading, so host=x is not stored. The log then lists the
  // valid names, one message for each.
  ASSERT_EQ(1, vini_set_global("g_feed name=d bogus=1 host=x"));
  v = v->next;
  ASSERT_NE(nullptr, v);
  EXPECT_STREQ("d", v->text[0]);
  EXPECT_EQ(nullptr, v->text[1]);
  EXPECT_TRUE(logged("Invalid ini file parameter (bogus)\n"));
  EXPECT_TRUE(logged("Valid parameters for g_feed (host)\n"));
  EXPECT_TRUE(logged("Valid parameters for g_feed (pass)\n"));

  clear_logs();
  ASSERT_EQ(1, vini_set_global("g_feed name x y"));
  EXPECT_TRUE(logged("Equals sign missing after (name)\n"));

  ASSERT_EQ(1, vini_set_global("g_area name=x on=On speed=2"));
  v = vini_which(nullptr, S_AREA, nullptr);
  ASSERT_NE(nullptr, v);
  EXPECT_STREQ("TRUE", v->text[2]);
  EXPECT_EQ(1, v->num[2]);
  // Values land in the slot given by the definition, not by the order on the line: speed was
  // written last but sits in slot 1, before on in slot 2.
  EXPECT_EQ(2, v->num[1]);
}

TEST_F(ViniValues, DuplicateParameterNeverLogsASecret) {
  load("global_settings\nvdomain name=\"d\"\n");
  ASSERT_EQ(1, vini_set_global("g_feed name=a pass=Sekrit1 pass=Other2"));
  EXPECT_TRUE(logged("Duplicate paramter ignored (pass)"));
  EXPECT_TRUE(logged("g_feed"));
  // The duplicate message normally quotes the earlier text, as the g_area case below shows. For
  // g_feed, which has a pass parameter, neither the kept nor the refused text may reach the log.
  EXPECT_FALSE(logged("Sekrit1"));
  EXPECT_FALSE(logged("Other2"));
  EXPECT_STREQ("Sekrit1", vini_which(nullptr, S_FEED, nullptr)->text[3]);
  // A setting without a secret still names the earlier text.
  clear_logs();
  ASSERT_EQ(1, vini_set_global("g_area name=one name=two"));
  EXPECT_TRUE(logged("Duplicate paramter ignored (name) was set to (one)\n"));
}

TEST_F(ViniValues, SetPositionsAndRefusals) {
  load("global_settings\nvdomain name=\"d\"\n\tg_feed name=a\n");
  // The arguments are domain, class, position and line. Class -1 means the domain itself. Position
  // -1 appends and 0 replaces the first value, so the list goes from a, to a and b, to a2 and b.
  ASSERT_EQ(1, vini_set(0, -1, -1, "g_feed name=b"));
  ASSERT_EQ(1, vini_set(0, -1, 0, "g_feed name=a2"));
  vini_val *v = vini_which(nullptr, S_FEED, nullptr);
  ASSERT_NE(nullptr, v);
  EXPECT_STREQ("a2", v->text[0]);
  ASSERT_NE(nullptr, v->next);
  EXPECT_STREQ("b", v->next->text[0]);

  // A named setting without any parameters is refused.
  EXPECT_EQ(0, vini_set(0, -1, -1, "g_feed"));
  EXPECT_EQ(0, vini_set(0, -1, -1, "unknown 1"));
  EXPECT_TRUE(logged("oneof: Invalid ini setting (unknown)\n"));
  EXPECT_EQ(0, vini_set(7, -1, -1, "g_timeout 1"));
  EXPECT_TRUE(logged("vini_set domainid 7 doesn't exist\n"));
  EXPECT_EQ(0, vini_set(0, 3, -1, "c_speed 1"));
  EXPECT_TRUE(logged("vini_set classid 0:3 doesn't exist\n"));
  // A refused call must not create the domain it named.
  EXPECT_EQ(1, vini_domain_count());
}

TEST_F(ViniValues, HostileValuesRefused) {
  load("global_settings\nvdomain name=\"d\"\n\tg_log_level \"warn\"\n\tg_feed name=\"a\" pass=\"p\"\n");
  // The ini format works by lines and quotes. A line break inside a value could start a second
  // setting, such as the g_home in the first case, and a stray quote would shift where a value
  // ends. Each of these lines has to be refused as a whole.
  const char *hostile[] = {
      "g_log_level \"x\ng_home /tmp\"",
      "g_log_level \"x\rmore\"",
      "g_log_level x\"y",
      "g_log_level \"x\"y\"",
      "g_log_level \"x\"\"y\"",
      "g_feed name=\"a\" pass=\"p\"q\"",
      "g_feed name=a\" host=b",
  };
  for (const char *line : hostile) {
    // Cleared on each pass so that a message from an earlier line cannot satisfy the check.
    clear_logs();
    EXPECT_EQ(0, vini_set_global(line)) << line;
    EXPECT_TRUE(logged("Refused setting (")) << line;
  }
  // The values loaded at the start must be untouched, with no second feed added.
  EXPECT_STREQ("warn", vini_str(nullptr, S_LOG_LEVEL));
  EXPECT_EQ(1, vini_value_count(nullptr, S_FEED));
  EXPECT_STREQ("p", vini_get_p(nullptr, S_FEED, "pass"));
  // Quotes used as delimiters are fine.
  EXPECT_EQ(1, vini_set_global("g_log_level \"a b\""));
  EXPECT_EQ(1, vini_set_global("g_feed name=\"x y\" host=\"h\""));

  vini_handle *h = nullptr;
  VINI_HANDLE_NEW(&h);
  EXPECT_EQ(0, vini_set_p(h, S_FEED, "host", "evil\ng_home x"));
  // vini_set_p gets the bare value with no quotes around it, so a quote here is part of the text
  // and is refused.
  EXPECT_EQ(0, vini_set_p(h, S_FEED, "host", "a\"b"));
  EXPECT_STREQ("", vini_get_p(h, S_FEED, "host"));
  EXPECT_EQ(1, vini_set_p(h, S_FEED, "host", "fine"));
  EXPECT_STREQ("fine", vini_get_p(h, S_FEED, "host"));
  // Writing to an unknown parameter only returns 0, whereas reading one with vini_get_p stops the
  // process.
  EXPECT_EQ(0, vini_set_p(h, S_FEED, "nope", "x"));
  EXPECT_TRUE(logged("invalid parameter 5 (nope)\n"));
  VINI_HANDLE_FREE(&h);
}

TEST_F(ViniValues, ClearAndDeleteMatching) {
  load(kTwoDomains);
  // Both the parameter name and the value are matched without regard to case, so this removes feed
  // a.
  EXPECT_EQ(1, vini_del_value(0, S_FEED, "NAME", "A"));
  EXPECT_EQ(1, vini_value_count(nullptr, S_FEED));
  EXPECT_STREQ("b", vini_get_p(nullptr, S_FEED, "name"));
  // An unknown parameter matches nothing but still returns 1; only a missing domain gives 0. The
  // return value therefore does not tell whether a value was deleted.
  EXPECT_EQ(1, vini_del_value(0, S_FEED, "nosuch", "b"));
  EXPECT_EQ(1, vini_value_count(nullptr, S_FEED));
  EXPECT_EQ(0, vini_del_value(9, S_FEED, "name", "b"));
  EXPECT_EQ(1, vini_clear(0, S_FEED));
  EXPECT_EQ(0, vini_value_count(nullptr, S_FEED));
  EXPECT_EQ(0, vini_clear(5, S_FEED));

  vini_handle *h = nullptr;
  VINI_HANDLE_NEW(&h);
  // Points the view at the first class, staff, so that class settings are read from its table.
  h->cls = h->tbl->classes;
  EXPECT_EQ(9, vini_int(h, S_SPEED));
  VINI_HANDLE_FREE(&h);
  // vini_class_clear is called with all locks held, so the two calls and the log check sit inside
  // one locked section.
  vini_lock_all(__FILE__, __LINE__);
  EXPECT_EQ(1, vini_class_clear(0, 0, S_SPEED));
  EXPECT_EQ(0, vini_class_clear(0, 5, S_SPEED));
  EXPECT_TRUE(logged("vini_set classid 0:5 doesn't exist\n"));
  vini_unlock_all();
  VINI_HANDLE_NEW(&h);
  h->cls = h->tbl->classes;
  EXPECT_EQ(0, vini_int(h, S_SPEED));
  VINI_HANDLE_FREE(&h);
}

TEST_F(ViniValues, DomainsAndClasses) {
  load(kTwoDomains);
  EXPECT_EQ(2, vini_domain_count());
  int d = vini_domain_new();
  EXPECT_EQ(2, d);
  EXPECT_EQ(3, vini_domain_count());
  // blank_class is called under the store lock. It returns the index of the class it appended, 0
  // and then 1, or -1 when the domain does not exist.
  vini_lock(__FILE__, __LINE__);
  EXPECT_EQ(0, blank_class(d));
  EXPECT_EQ(1, blank_class(d));
  EXPECT_EQ(-1, blank_class(9));
  vini_unlock();
  EXPECT_TRUE(logged("blank_class failed\n"));
  // Class index 1 is the second class of the new domain, the one reached below through
  // classes->next.
  EXPECT_EQ(1, vini_set(d, 1, -1, "class name=\"late\""));
  EXPECT_EQ(1, vini_set(d, 1, -1, "c_speed 3"));

  vini_handle *h = nullptr;
  VINI_HANDLE_NEW(&h);
  ASSERT_EQ(1, vini_handle_switch_domain(h, d));
  h->cls = h->tbl->classes->next;
  EXPECT_STREQ("late", vini_get_p(h, S_CLASS, "name"));
  EXPECT_EQ(3, vini_int(h, S_SPEED));
  // A failed switch returns 0.
  EXPECT_EQ(0, vini_handle_switch_domain(h, 42));
  EXPECT_EQ(1, vini_class_del(d, 0));
  // The view's class stays readable after its removal.
  EXPECT_EQ(3, vini_int(h, S_SPEED));
  EXPECT_EQ(0, vini_class_del(d, 5));
  EXPECT_EQ(0, vini_class_del(8, 0));
  VINI_HANDLE_FREE(&h);

  // Removing domain 0 makes the second domain the global table.
  EXPECT_EQ(1, vini_domain_del(0));
  EXPECT_STREQ("second", vini_get_p(nullptr, S_VDOMAIN, "name"));
  EXPECT_EQ(0, vini_domain_del(5));
  EXPECT_EQ(3, vini_domain_count());
}

// Callers outside the store walk domains and classes and place views only through these.
TEST_F(ViniViews, WalkersAccessorsAndClassPlacement) {
  load(kTwoDomains);
  // The walkers hand out raw table pointers, so the lock is held for the whole walk. The names are
  // copied into strings before it is released.
  vini_lock(__FILE__, __LINE__);
  std::vector<std::string> domains, classes;
  for (vini_table *t = vini_global(); t; t = vini_domain_next(t)) {
    domains.push_back(vini_table_get_p(t, S_VDOMAIN, "name"));
    for (vini_table *c = vini_class_first(t); c; c = vini_class_next(c))
      classes.push_back(vini_table_get_p(c, S_CLASS, "name"));
  }
  vini_table *second = vini_domain_next(vini_global());
  // A missing value and a null table both read as empty text and not as null, which is what lets
  // the loops above build strings from the result directly.
  EXPECT_STREQ("", vini_table_get_p(second, S_CLASS, "name")) << "a domain without a class value";
  EXPECT_STREQ("", vini_table_get_p(nullptr, S_VDOMAIN, "name"));
  vini_unlock();
  EXPECT_EQ((std::vector<std::string>{"main", "second"}), domains);
  EXPECT_EQ((std::vector<std::string>{"staff", "guests"}), classes);

  vini_handle *a = nullptr, *b = nullptr;
  VINI_HANDLE_NEW(&a);
  VINI_HANDLE_NEW(&b);
  EXPECT_EQ(1, vini_handle_same(a, b));
  // The class is taken from the view's own table, as vini_handle_set_class accepts no other.
  vini_table *staff = vini_class_first(vini_handle_table(a));
  ASSERT_EQ(1, vini_handle_set_class(a, staff));
  EXPECT_EQ(staff, vini_handle_class(a));
  EXPECT_EQ(0, vini_handle_same(a, b));
  EXPECT_EQ(9, vini_int(a, S_SPEED));
  ASSERT_EQ(1, vini_handle_switch_domain(b, 1));
  // View b now stands on the second domain, so a class of the first is refused and b keeps having
  // none.
  EXPECT_EQ(0, vini_handle_set_class(b, staff)) << "a class of another table";
  EXPECT_EQ(nullptr, vini_handle_class(b));
  // Null takes the view out of its class, after which c_speed is read from the domain again, where
  // it is unset.
  EXPECT_EQ(1, vini_handle_set_class(a, nullptr));
  EXPECT_EQ(0, vini_int(a, S_SPEED));

  // The view's own table, whatever the setting's flags say.
  vini_cursor c;
  ASSERT_NE(nullptr, vini_find_own(a, S_FEED, &c));
  EXPECT_STREQ("a", vini_cur_text(&c, 0));
  EXPECT_STREQ("h1", vini_cur_text(&c, 1));
  // An index past the last parameter gives empty text.
  EXPECT_STREQ("", vini_cur_text(&c, VINI_MAX_PARAMS));
  ASSERT_NE(nullptr, vini_next_ptr(&c));
  EXPECT_STREQ("b", vini_cur_text(&c, 0));
  EXPECT_EQ(nullptr, vini_next_ptr(&c));
  EXPECT_EQ(nullptr, vini_find_own(b, S_FEED, &c)) << "the second domain holds no feed";
  VINI_HANDLE_FREE(&a);
  VINI_HANDLE_FREE(&b);
}

TEST_F(ViniViews, NoInheritanceBetweenTables) {
  load(kTwoDomains);
  vini_handle *h = nullptr;
  VINI_HANDLE_NEW(&h);
  ASSERT_NE(nullptr, h);
  EXPECT_STREQ("debug", vini_str(h, S_LOG_LEVEL));
  EXPECT_EQ(45, vini_int(h, S_TIMEOUT));
  ASSERT_EQ(1, vini_handle_switch_domain(h, 1));
  EXPECT_STREQ("second", vini_get_p(h, S_VDOMAIN, "name"));
  // The second domain sets neither: defaults, never the first table's values.
  EXPECT_STREQ("info", vini_str(h, S_LOG_LEVEL));
  EXPECT_EQ(0, vini_int(h, S_TIMEOUT)) << "an unset int is 0 even with a numeric default";
  EXPECT_EQ(0, vini_num(h, S_TIMEOUT));
  EXPECT_STREQ("", vini_get_p(h, S_FEED, "host"));
  // Global-only settings read the same through every view and without one.
  EXPECT_STREQ("/srv/news", vini_str(h, S_HOME));
  EXPECT_STREQ("/srv/news", vini_str(nullptr, S_HOME));
  EXPECT_EQ(2, vini_value_count(h, S_HDR_ADD));
  EXPECT_EQ(1, vini_global_true(S_STRICT)) << "default TRUE";
  // The file says "on", which vini_text_true would not accept. It passes because a bool value of
  // on is stored as TRUE.
  EXPECT_EQ(1, vini_text_true(vini_str(h, S_FLAG)));
  VINI_HANDLE_FREE(&h);
  // The macro takes the address of the pointer so that it can also set it to null.
  EXPECT_EQ(nullptr, h);
}

TEST_F(ViniViews, ClassReadsItsDefaultNotTheDomainValue) {
  load(kTwoDomains);
  vini_handle *h = nullptr;
  VINI_HANDLE_NEW(&h);
  EXPECT_EQ(0, vini_int(h, S_SPEED)) << "no class: the domain's own (unset) value";
  // The same unset setting reads as "5" in text form and 0 as a number, because only the text form
  // uses the default.
  EXPECT_STREQ("5", vini_str(h, S_SPEED));
  vini_table *staff = h->tbl->classes;
  ASSERT_NE(nullptr, staff);
  h->cls = staff;
  EXPECT_EQ(9, vini_int(h, S_SPEED));
  EXPECT_STREQ("staff", vini_get_p(h, S_CLASS, "name"));
  // The class sets no groups, so this is the default from the definition.
  EXPECT_STREQ("*", vini_str(h, S_GROUPS));
  EXPECT_STREQ("debug", vini_str(h, S_LOG_LEVEL)) << "not-class settings still come from the domain";
  // The second class, guests, sets no c_speed. It gets the default and not the 9 of its neighbour
  // staff.
  h->cls = staff->next;
  EXPECT_STREQ("5", vini_str(h, S_SPEED));
  EXPECT_EQ(0, vini_int(h, S_SPEED));
  VINI_HANDLE_FREE(&h);
}

TEST_F(ViniViews, PositionedReadsAndCursors) {
  load(kTwoDomains);
  vini_handle *h = nullptr;
  VINI_HANDLE_NEW(&h);
  // The view holds one position: vini_find sets it to the first value and vini_next moves it
  // along. A failed vini_next leaves it on the last value, while a failed vini_find clears it, and
  // then vini_next has nothing to move from.
  ASSERT_EQ(1, vini_find(h, S_FEED));
  EXPECT_STREQ("a", vini_cur_p(h, S_FEED, "name"));
  EXPECT_STREQ("3", vini_cur_p(h, S_FEED, "max"));
  // A parameter that exists but was not set on this value reads as empty text.
  EXPECT_STREQ("", vini_cur_p(h, S_FEED, "user"));
  ASSERT_EQ(1, vini_next(h));
  EXPECT_STREQ("b", vini_cur_p(h, S_FEED, "name"));
  EXPECT_EQ(0, vini_next(h));
  EXPECT_STREQ("b", vini_cur_p(h, S_FEED, "name")) << "stays on the last value";
  EXPECT_EQ(2, vini_value_count(h, S_FEED));
  EXPECT_EQ(0, vini_find(h, S_AREA));
  EXPECT_EQ(nullptr, h->cur);
  EXPECT_EQ(0, vini_next(h));

  ASSERT_EQ(1, vini_find(h, S_HDR_ADD));
  EXPECT_STREQ("X-A: 1", vini_cur(h, S_HDR_ADD));

  vini_cursor c;
  // A cursor keeps its position outside the view. The find and next calls return the caller's own
  // cursor on success and null at the end, which suits a loop condition; a failed find also clears
  // its cur field.
  ASSERT_EQ(&c, vini_find_ptr(h, S_FEED, &c));
  EXPECT_STREQ("h1", vini_cur_ptr(&c, "host"));
  ASSERT_EQ(&c, vini_next_ptr(&c));
  EXPECT_STREQ("h2", vini_cur_ptr(&c, "host"));
  EXPECT_EQ(nullptr, vini_next_ptr(&c));
  EXPECT_EQ(nullptr, vini_find_ptr(h, S_AREA, &c));
  EXPECT_EQ(nullptr, c.cur);

  ASSERT_EQ(1, vini_set_global("g_area name=n on=True"));
  // This value separates the two tests for truth: vini_cur_p_True wants the whole word, while
  // vini_text_true accepts a text that merely begins with it.
  ASSERT_EQ(1, vini_set_global("g_area name=m on=Truely"));
  ASSERT_EQ(1, vini_find(h, S_AREA));
  EXPECT_EQ(1, vini_cur_p_True(h, S_AREA, "on"));
  ASSERT_EQ(1, vini_next(h));
  EXPECT_EQ(0, vini_cur_p_True(h, S_AREA, "on")) << "exactly true, in any case";
  EXPECT_EQ(1, vini_text_true("Truely")) << "begins with true";
  EXPECT_EQ(0, vini_text_true("yes"));
  EXPECT_EQ(0, vini_text_true(nullptr));
  ASSERT_EQ(&c, vini_find_ptr(h, S_AREA, &c));
  EXPECT_EQ(1, vini_cur_ptr_True(&c, "on"));
  VINI_HANDLE_FREE(&h);
}

TEST_F(ViniViews, ByNameAndCopies) {
  load(kTwoDomains);
  vini_handle *h = nullptr;
  VINI_HANDLE_NEW(&h);
  // The by-name getters ignore case, and an unknown name gives empty text where an invalid code
  // would stop the process.
  EXPECT_STREQ("debug", vini_str_by_name(h, "G_LOG_LEVEL"));
  EXPECT_STREQ("", vini_str_by_name(h, "nothing"));
  EXPECT_STREQ("/srv/news", vini_global_str("G_HOME"));
  EXPECT_STREQ("", vini_global_str("nothing"));
  // Room for four characters and the terminator, so "/srv/news" is cut to "/srv". All three copies
  // reuse the buffer, which works because each result is compared before the next call.
  char buf[5];
  EXPECT_STREQ("/srv", vini_str_copy(nullptr, S_HOME, buf, sizeof buf));
  EXPECT_STREQ("h1", vini_get_p_copy(h, S_FEED, "host", buf, sizeof buf));
  EXPECT_STREQ("/srv", vini_global_str_copy("g_home", buf, sizeof buf));
  // The raw form reads from the value it is given, here the second feed, instead of starting at
  // the first.
  const char *raw = vini_get_p_raw(vini_which(h, S_FEED, nullptr)->next, S_FEED, "host");
  EXPECT_STREQ("h2", raw);
  EXPECT_STREQ("", vini_get_p_raw(nullptr, S_FEED, "host"));
  EXPECT_EQ(0, vini_is_included(S_HOME));
  // A negative code is answered with 0 here, although vini_str stops the process on it.
  EXPECT_EQ(0, vini_is_included(-1));
  VINI_HANDLE_FREE(&h);
}

// ---- Programming errors stop the process ----

class ViniFatal : public ::testing::Test {
 protected:
  // The suite does not use Store, because each child process sets up its own configuration. The
  // threadsafe style runs the test program again for every child instead of only forking.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ViniFatal, DefinitionFaults) {
  DeathDir dir;
  EXPECT_DEATH(
      {
        dir.enter();
        vini_init("x.ini", capture_log);
        vini_add(1, "g_a int", "", 0, "");
      },
      "");
  // The table was still empty, so the first definition had to use code 0. The reason for each stop
  // is read back from the file the child left, since the child's memory is gone.
  EXPECT_NE(std::string::npos, dir.startstop().find("vini_abort(code != table in vini_add)"));
  EXPECT_DEATH(
      {
        dir.enter();
        vini_init("x.ini", capture_log);
        std::string def = "g_many";
        for (int i = 0; i < 19; i++) def += " int";
        vini_add(0, def.c_str(), "", 0, "");
      },
      "");
  EXPECT_NE(std::string::npos, dir.startstop().find("vini_abort(Too many parameters for a single ini setting)"));
  EXPECT_DEATH(
      {
        dir.enter();
        vini_init("x.ini", capture_log);
        vini_add(0, "g_a name=text", "", 0, "");
      },
      "");
  std::string log = dir.startstop();
  EXPECT_NE(std::string::npos, log.find("vini_abort(Invalid ini paramter) mutexes_ok_still\n"));
  // "text" is not a known type, and this fault is found while the store's mutex is held. The
  // report has to say where it was taken.
  EXPECT_NE(std::string::npos, log.find("vini_mutex held at "));
}

TEST_F(ViniFatal, ProgrammingErrorsOfReaders) {
  DeathDir dir;
  dir.write("t.ini", "global_settings\nvdomain name=\"d\"\n");
  // Each child runs this for itself. The definitions have to be in place before vini_reload reads
  // t.ini, since a line is matched against the defined settings.
  auto start = [&dir] {
    dir.enter();
    vini_init("t.ini", capture_log);
    add_defs();
    vini_reload();
  };
  EXPECT_DEATH(
      {
        start();
        vini_get_p(nullptr, S_FEED, "nosuch");
      },
      "");
  EXPECT_NE(std::string::npos, dir.startstop().find("vini_abort(Invalid paramter)"));
  EXPECT_DEATH(
      {
        start();
        vini_str(nullptr, -1);
      },
      "");
  EXPECT_NE(std::string::npos, dir.startstop().find("vini_abort(vini_which: x is less than zero)"));
  EXPECT_DEATH(
      {
        start();
        vini_handle *h = nullptr;
        VINI_HANDLE_NEW(&h);
        vini_find(h, S_COUNT + 3);
      },
      "");
  // A code beyond the defined settings stops the process, unlike a valid setting without a value,
  // for which vini_find returns 0.
  EXPECT_NE(std::string::npos, dir.startstop().find("vini_abort(vini_find: name)"));
  EXPECT_DEATH(
      {
        start();
        vini_set(0, -1, 3, "g_feed name=x");
      },
      "");
  // The file sets no feed, so position 3 names a value that does not exist. It is neither -1 for
  // appending nor an existing place to replace.
  EXPECT_NE(std::string::npos, dir.startstop().find("vini_abort(Setting not defined)"));
}

}  // namespace
