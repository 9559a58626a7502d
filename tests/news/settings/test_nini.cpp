// The setting table and the configuration: the rows, reads by row number through views and
// globally, reading, applying, reloading and saving the ini file, the domain index.
#include <gtest/gtest.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "news/settings/nini.h"
#include "runtime/emsg.h"
#include "runtime/lib_clock.h"
#include "runtime/lib_match.h"
#include "runtime/mutex.h"
#include "runtime/vini.h"
#include "tests/support/zn_settings.h"
#include "tests/support/zn_test.h"

namespace {

using zn_test::file_exists;
using zn_test::read_file;
using zn_test::write_file;

// A stand-in for the session record: the hook below finds its view.
struct FakeSession {
  // May be null, as in s_none further down: a session without a view then reads the first table,
  // like a null session does.
  vini_handle *view;
};
// Undoes the cast of as_session, so it is valid only for pointers made there. It dereferences its
// argument unchecked, so the many nini_str(nullptr, ...) reads rely on this hook not being asked
// about a null session.
vini_handle *fake_view(mlink *m) { return reinterpret_cast<FakeSession *>(m)->view; }
mlink *as_session(FakeSession *s) { return reinterpret_cast<mlink *>(s); }

// Gives only the permission bits; the file type bits are masked off. A missing file gives -1,
// which can equal no mode, so a comparison with 0600 fails instead of passing by accident.
int file_mode(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return -1;
  return (int)(st.st_mode & 0777);
}

// Rebuilds the name the save is expected to give its daily copy, relative to the home folder. The
// day is taken in local time, so the name changes at local midnight. With tm_year 124, tm_mon 2
// and tm_mday 5 the result is oldini/ini_240305.rec: the year is cut to two digits and the month
// counted from one.
std::string day_copy_name(time_t t) {
  struct tm tm;
  localtime_r(&t, &tm);
  char name[100];
  snprintf(name, sizeof name, "oldini/ini_%02d%02d%02d.rec", tm.tm_year % 100, tm.tm_mon + 1, tm.tm_mday);
  return name;
}

// The base fixture supplies the folder, the ini path, load() and log(); this class adds the
// session hook and the shared sample text. Tests that change something lasting for the process run
// that part in a child process instead.
class Nini : public zn_settings::Test {
 protected:
  // With the hook in place, a test can pass a FakeSession wherever the settings code expects a
  // session.
  void SetUp() override {
    zn_settings::Test::SetUp();
    nini_set_session_view(fake_view);
  }
  // The path is quoted so that it stays one value whatever characters the temporary folder's name
  // has.
  std::string home_line() const { return "g_home \"" + dir_.path() + "\"\n"; }
  // Sets one global line inside an edit and saves it: nini_save_ex's result with its reason, or
  // -1 when the line itself was refused.
  int edit_and_save(const char *line, std::string *why) {
    // The preset text tells a save that wrote an empty reason from one that wrote no reason at
    // all.
    char text[300] = "unset";
    // The edit and the save share one hold of the lock, so no other holder of it can change the
    // settings between the two.
    VINI_LOCK_ALL();
    // A refused line skips the save and gives -1, which callers can tell from 0, a save that was
    // tried and failed.
    int r = vini_set(0, -1, -1, line) ? nini_save_ex(text, sizeof text) : -1;
    vini_unlock_all();
    *why = text;
    return r;
  }

  // Global section, then domains alpha (with a class), beta and a wildcard domain.
  std::string sample() const {
    // Several tests depend on the order of these lines. Alpha, beta and the wildcard become
    // domains 0, 1 and 2, and host=*.example.org must stand before host=* because the first
    // matching line wins. The timeout is placed in beta's section on purpose, to show that a
    // global row is not read from there.
    return "global_settings\n" + home_line() +
           "g_log_level debug\n"
           "g_authent_number 4\n"
           "g_lookup_names on\n"
           "g_access_deny 10.1.*\n"
           "g_access_deny 192.168.*,!192.168.5.*\n"
           "g_lumbrin_domain host=*.example.org path=ex_templates\n"
           "g_lumbrin_domain host=* path=plain\n"
           "vdomain name=alpha address=127.0.0.1\n"
           "access_groups comp.*,rec.*\n"
           "prefix news\n"
           "welcome \"Hello from alpha\"\n"
           "usergroup name=staff groups=local.* con=5\n"
           "usergroup name=loggedin groups=misc.* break=true\n"
           "class name=gold users=bob* groups=vip\n"
           "vdomain name=beta address=10.0.0.2\n"
           "access_groups alt.*\n"
           "prefix beta_\n"
           "g_nntp_timeout 45\n"
           "vdomain name=*.example.com\n"
           "access_groups wild.*\n";
  }
};

// ---- The table ----

TEST(NiniTable, RowsNumberedInOrderWithUniqueKeysAndNames) {
  // Holds the bare names, without parameter types, so two rows that share a name but differ in
  // their types still count as duplicates.
  std::set<std::string> keys;
  int lists = 0;
  for (int i = 0; i < NINI_ROWS; i++) {
    const nini_setting &s = nini_table[i];
    ASSERT_NE(nullptr, s.key) << "row " << i;
    EXPECT_EQ(i, s.index);
    std::string key(s.key);
    // A key is the setting's name, a blank, then its parameter types. For "g_home string" the cut
    // at the first blank leaves "g_home".
    std::string name = key.substr(0, key.find(' '));
    EXPECT_NE(std::string::npos, key.find(' ')) << name << " has no parameter types";
    EXPECT_TRUE(keys.insert(name).second) << "duplicate key " << name;
    EXPECT_STRNE("", s.desc) << name;
    EXPECT_STRNE("", s.help) << name;
    EXPECT_STREQ("", s.example) << name;
    if (s.flags & NINI_F_LIST) lists++;
    // The flags depend on the position in the table: rows 0 and 1 have values of their own, rows
    // up to 15 are the settings without the g_ prefix, and the later ones are the g_ settings. A
    // row inserted in the wrong range fails here.
    if (i == 0) {
      EXPECT_EQ(12, s.flags);
    } else if (i == 1) {
      EXPECT_EQ(16, s.flags);
    } else if (i == 11 || i == 12) {
      EXPECT_EQ(5, s.flags) << name;
    } else if (i <= 15) {
      EXPECT_EQ(4, s.flags) << name;
    } else {
      EXPECT_TRUE(s.flags == 36 || s.flags == 37) << name;
      // Searching backwards from position 0 can match only at the start, so this is a prefix test
      // and not a search through the name.
      EXPECT_EQ(0u, name.rfind("g_", 0)) << name;
    }
  }
  // The array has one entry more than NINI_ROWS; its null key marks the end of the table.
  EXPECT_EQ(nullptr, nini_table[NINI_ROWS].key);
  EXPECT_EQ(21, lists);
}

TEST(NiniTable, RowNamesFollowTheKeys) {
  // Literal row numbers are held against the row constants, so a row added in the middle shows up
  // as a shift in each later constant.
  struct Case {
    int row;
    int index;
    const char *key;
  } cases[] = {
      {NINI_VDOMAIN, 0, "vdomain address=string chroot=string name=string"},
      {NINI_CLASS, 1, "class type=string from=string users=string groups=string name=string"},
      {NINI_USERGROUP, 11,
       "usergroup name=string ip=string groups=string post=string con=int speed=int daily=int monthly=int "
       "break=bool byip=bool force=bool"},
      {NINI_G_FEED, 53,
       "g_feed name=string host=string groups=string user=string pass=string bind=string min=int max=int "
       "exclude=string type=string hash=int maxchan=int only=string"},
      {NINI_G_HOME, 72, "g_home string"},
      {NINI_G_LOG_LEVEL, 97, "g_log_level string"},
      {NINI_G_PILE, 130, "g_pile groups=string use=string days=int bodycache=bool"},
      {NINI_G_PULL, 144,
       "g_pull name=string host=string groups=string mb=int last=int connections=int maxbody=int expire=bool "
       "fetch_time=string user=string pass=string bodyonly=bool xover=bool bind=string"},
      {NINI_G_WORK_PATH, 190, "g_work_path string"},
      {NINI_G_YENC_BOUNCE, 198, "g_yenc_bounce bool"},
  };
  for (const Case &c : cases) {
    // The two checks fail for different mistakes: the first when a constant moved, the second when
    // the table's row no longer holds the setting the constant is named for.
    EXPECT_EQ(c.index, c.row);
    EXPECT_STREQ(c.key, nini_table[c.row].key);
  }
}

TEST(NiniTable, SevenDefaultsAndTheQuotedDescriptions) {
  std::map<int, std::string> defaults;
  for (int i = 0; i < NINI_ROWS; i++) {
    // Only rows with a default are collected, so comparing whole maps catches an extra default as
    // well as a missing or changed one.
    if (nini_table[i].deflt[0]) defaults[i] = nini_table[i].deflt;
  }
  std::map<int, std::string> want = {
      {NINI_CREATE_USER, "email"},         {NINI_CREATE_MAX, "3"},
      {NINI_G_AUTHENT_DOMAIN, "TRUE"},     {NINI_G_CREATE_ALLOW, "A-Za-z0-9\\-_."},
      {NINI_G_CREATE_STRICT, "TRUE"},      {NINI_G_CREATE_DICTIONARY, "dictionary.txt"},
      {NINI_G_LOG_LEVEL, "info"},
  };
  EXPECT_EQ(want, defaults);

  struct Case {
    int row;
    const char *desc;
  } quoted[] = {
      {NINI_VDOMAIN, "Start new virtual domain"},
      {NINI_CLASS, "Define class of user for following commands to apply to"},
      {NINI_ACCESS_GROUPS, "Groups visible to this domain"},
      {NINI_PREFIX, "Prefix for usernames in user database"},
      {NINI_USERGROUP, "Usergroup limits"},
      {NINI_AREA, "Area limits (ip based areas)"},
      {NINI_G_ACCESS_DENY, "List of deny IP addresses"},
      {NINI_G_ACCESS_DENY_MSG, "String to give to denied IP addresses"},
      {NINI_G_ACCESS_FEED, "List of sites to allow to send us ihave/full feeds"},
      {NINI_G_AUTHENT_CACHELIFE, "Time in seconds to cache authent lookups, default 3600 seconds"},
      {NINI_G_CON_PERIP_LUMBRIN, "Global concurrent connection limit per ip address from lumbrin"},
      {NINI_G_DOMAIN_SEPARATOR, "Separator character for virtual domains"},
      {NINI_G_GROUPS, "Global mask of visible groups, can be a file name"},
      {NINI_G_HOME, "Home path of server configs log etc"},
      {NINI_G_THREAD_REUSE, "Reuse threads - fixes unix bug"},
      {NINI_G_USER_KEEPDOMAIN, "Don't strip domain name for user lookup if user specified the domain"},
      {NINI_G_WORK_PATH, "Workarea for misc files"},
  };
  for (const Case &c : quoted) EXPECT_STREQ(c.desc, nini_table[c.row].desc) << nini_table[c.row].key;
}

// Topic groups feed the help page's related links; a group past 15 members is too many.
TEST(NiniTable, TopicTokensNameSmallGroups) {
  std::map<std::string, int> members;
  int tagged = 0;
  for (int i = 0; i < NINI_ROWS; i++) {
    std::string topic = nini_table[i].topic;
    if (topic.empty()) continue;
    tagged++;
    // A topic token begins with a colon. A row whose help text is the word "hide", in any case,
    // must not be in a topic, since the related links would then lead to it.
    EXPECT_EQ(':', topic[0]) << nini_table[i].key;
    EXPECT_NE(0, strcasecmp(nini_table[i].help, "hide")) << "a hidden row in topic " << topic;
    members[topic]++;
  }
  EXPECT_LT(tagged, NINI_ROWS / 2) << "most rows carry no topic";
  for (auto &m : members) EXPECT_LE(m.second, 16) << m.first;
}

// An empty subclass: the test gets a suite name of its own but keeps the whole fixture.
class NiniRegistered : public Nini {};

TEST_F(NiniRegistered, EveryRowIsRegisteredAndEveryDefaultParsesForItsType) {
  // No file has been loaded yet, so the rows must already have been registered by the fixture's
  // set-up.
  ASSERT_EQ(NINI_ROWS, vini_count());
  for (int i = 0; i < NINI_ROWS; i++) {
    const nini_setting &s = nini_table[i];
    std::string key(s.key);
    EXPECT_STREQ(key.substr(0, key.find(' ')).c_str(), vini_name(i));
    EXPECT_STREQ(s.desc, vini_help(i));
    // VINI_NAMED is left out of the comparison, so the store may carry that bit in addition to the
    // flags the table gives.
    EXPECT_EQ(s.flags, vini_flags(i) & ~VINI_NAMED);
    if (!s.deflt[0]) continue;
    vini_def *d = vini_def_get(i);
    ASSERT_NE(nullptr, d);
    // A default is a single text, so it can stand for a row's value only when the row has exactly
    // one parameter.
    ASSERT_EQ(1, d->np) << "a default belongs to a one-value row: " << key;
    const char *text = s.deflt;
    switch (d->ptype[0]) {
      case VINI_INT:
      case VINI_MB: {
        char *end = nullptr;
        strtol(text, &end, 10);
        // Both halves are needed: end != text refuses a text without leading digits, and *end == 0
        // refuses anything after the number. "3" passes, while "3x" and "email" do not.
        EXPECT_TRUE(end != text && *end == 0) << key << " default " << text;
        break;
      }
      case VINI_BOOL:
        EXPECT_TRUE(!strcasecmp(text, "true") || !strcasecmp(text, "false") || !strcasecmp(text, "on"))
            << key << " default " << text;
        break;
      default:
        break;
    }
  }
  // Loaded, each default reads back as its own text; the integer reads see only set values.
  load("global_settings\n");
  // With nothing set, the three reads differ. For a default of "3" the text read gives "3",
  // nini_int gives 0 because no value was set, and nini_atoi converts the text and gives 3. For
  // "email" both number reads give 0. List rows are left out.
  for (int i = 0; i < NINI_ROWS; i++) {
    if (!nini_table[i].deflt[0] || (nini_table[i].flags & NINI_F_LIST)) continue;
    EXPECT_STREQ(nini_table[i].deflt, nini_str(nullptr, i));
    EXPECT_EQ(0, nini_int(nullptr, i));
    EXPECT_EQ(atoi(nini_table[i].deflt), nini_atoi(nullptr, i));
  }
}

// ---- Reading values ----

TEST_F(Nini, SampleWithDomainsAndClassesReadsBackThroughViews) {
  load(sample());
  // Alpha's view is not switched, because a new handle starts on domain 0. The others are moved by
  // number, following the order of the vdomain lines.
  vini_handle *alpha = nullptr, *beta = nullptr, *wild = nullptr;
  VINI_HANDLE_NEW(&alpha);
  VINI_HANDLE_NEW(&beta);
  VINI_HANDLE_NEW(&wild);
  ASSERT_EQ(1, vini_handle_switch_domain(beta, 1));
  ASSERT_EQ(1, vini_handle_switch_domain(wild, 2));
  EXPECT_EQ(3, vini_domain_count());

  EXPECT_STREQ("comp.*,rec.*", nini_view_str(alpha, NINI_ACCESS_GROUPS));
  EXPECT_STREQ("alt.*", nini_view_str(beta, NINI_ACCESS_GROUPS));
  EXPECT_STREQ("wild.*", nini_view_str(wild, NINI_ACCESS_GROUPS));
  // The first domain shares table 0 with the global settings, which is why a read without a view
  // finds alpha's groups and not an empty text.
  EXPECT_STREQ("comp.*,rec.*", nini_view_str(nullptr, NINI_ACCESS_GROUPS)) << "no view reads the first table";
  EXPECT_STREQ("Hello from alpha", nini_view_str(alpha, NINI_WELCOME));
  EXPECT_STREQ("", nini_view_str(beta, NINI_WELCOME)) << "domains do not inherit";
  EXPECT_STREQ("alpha", nini_domain_name(alpha));
  EXPECT_STREQ("beta", nini_domain_name(beta));
  EXPECT_STREQ("alpha", nini_domain_name(nullptr));
  EXPECT_STREQ("10.0.0.2", nini_view_param(beta, NINI_VDOMAIN, "address"));

  // Global-only rows read the first table through every view: g_nntp_timeout, written in beta's
  // section, is stored there but never read from there.
  vini_cursor own;
  // vini_find_own looks into beta's own table and finds the 45. The view reads below go to the
  // first table for this row, where nothing is set, and so give 0.
  ASSERT_NE(nullptr, vini_find_own(beta, NINI_G_NNTP_TIMEOUT, &own));
  EXPECT_STREQ("45", vini_cur_text(&own, 0));
  // The null needs its cast because all elements of the braced list must have the same type.
  for (vini_handle *v : {alpha, beta, wild, (vini_handle *)nullptr}) {
    EXPECT_STREQ("debug", nini_view_str(v, NINI_G_LOG_LEVEL));
    EXPECT_EQ(4, nini_view_int(v, NINI_G_AUTHENT_NUMBER));
    EXPECT_EQ(0, nini_view_int(v, NINI_G_NNTP_TIMEOUT));
    // The sample writes "on". The store keeps it as the text TRUE with the number 1, so both kinds
    // of read agree.
    EXPECT_EQ(1, nini_view_int(v, NINI_G_LOOKUP_NAMES));
    EXPECT_STREQ("TRUE", nini_view_str(v, NINI_G_LOOKUP_NAMES));
  }

  // The class section of alpha, read through a view whose class is selected.
  vini_table *gold = vini_class_first(vini_handle_table(alpha));
  ASSERT_NE(nullptr, gold);
  // Selecting a class changes where the class row is read from, while the domain's other rows
  // still come from alpha's table, as the access_groups read shows.
  ASSERT_EQ(1, vini_handle_set_class(alpha, gold));
  EXPECT_STREQ("gold", nini_view_param(alpha, NINI_CLASS, "name"));
  EXPECT_STREQ("bob*", nini_view_param(alpha, NINI_CLASS, "users"));
  EXPECT_STREQ("comp.*,rec.*", nini_view_str(alpha, NINI_ACCESS_GROUPS)) << "domain rows skip the class";
  vini_handle_set_class(alpha, nullptr);
  EXPECT_STREQ("", nini_view_param(alpha, NINI_CLASS, "name")) << "the domain table holds no class values";

  // Sessions read through their views; without one they read globally.
  FakeSession s_beta{beta}, s_none{nullptr};
  // The same row gives different texts depending on the session's view. Both a session with a null
  // view and a null session fall back to the first table.
  EXPECT_STREQ("alt.*", nini_str(as_session(&s_beta), NINI_ACCESS_GROUPS));
  EXPECT_STREQ("comp.*,rec.*", nini_str(as_session(&s_none), NINI_ACCESS_GROUPS));
  EXPECT_STREQ("comp.*,rec.*", nini_str(nullptr, NINI_ACCESS_GROUPS));
  char buf[NINI_TEXT_SIZE];
  EXPECT_STREQ("beta", nini_param_copy(as_session(&s_beta), NINI_VDOMAIN, "name", buf, sizeof buf));
  EXPECT_STREQ("debug", nini_str_copy(as_session(&s_beta), NINI_G_LOG_LEVEL, buf, sizeof buf));

  // The test owns the handles it made and must free each one.
  VINI_HANDLE_FREE(&alpha);
  VINI_HANDLE_FREE(&beta);
  VINI_HANDLE_FREE(&wild);
}

TEST_F(Nini, ListRowsAreMatchedInFileOrder) {
  load(sample());
  char out[NINI_SHORT_SIZE] = "untouched";
  EXPECT_EQ(1, nini_match_list("10.1.2.3", NINI_G_ACCESS_DENY, out));
  EXPECT_STREQ("10.1.*", out);
  // This address matches the first pattern and not the negated one. On a match the output gets the
  // whole value of the line, negation included, and not just the pattern that matched.
  EXPECT_EQ(1, nini_match_list("192.168.4.1", NINI_G_ACCESS_DENY, out));
  EXPECT_STREQ("192.168.*,!192.168.5.*", out);
  EXPECT_EQ(0, nini_match_list("192.168.5.1", NINI_G_ACCESS_DENY, out)) << "the negation comes last and decides";
  EXPECT_EQ(0, nini_match_list("172.16.0.1", NINI_G_ACCESS_DENY, out));

  char a[NINI_SHORT_SIZE], b[NINI_TEXT_SIZE];
  // The first name is the column that is matched, the second the column that is fetched; a gets
  // the matched column's text and b the fetched one.
  EXPECT_EQ(1, nini_find_row("staff", NINI_USERGROUP, "name", "groups", a, b));
  EXPECT_STREQ("staff", a);
  EXPECT_STREQ("local.*", b);
  // This host matches both g_lumbrin_domain lines, and the earlier one supplies the path. The next
  // host, other.net, fits only host=* and gets "plain".
  EXPECT_EQ(1, nini_find_row("news.example.org", NINI_G_LUMBRIN_DOMAIN, "host", "path", a, b));
  EXPECT_STREQ("ex_templates", b);
  EXPECT_EQ(1, nini_find_row("other.net", NINI_G_LUMBRIN_DOMAIN, "host", "path", a, b));
  EXPECT_STREQ("plain", b);
  EXPECT_EQ(0, nini_find_row("nobody", NINI_USERGROUP, "name", "groups", a, b));
}

TEST_F(Nini, EmptyValuesEndListScans) {
  // The two expected results are equal except when the setting has no line at all: nini_match_list
  // then finds nothing, while nini_match_list_all accepts everything. In the third row a@x does
  // not match me@y, the empty value ends the scan, and *@y is not reached, so both give 0.
  struct Case {
    const char *what;
    const char *lines;
    int match;
    int match_all;
  } cases[] = {
      {"no lines at all", "", 0, 1},
      {"one empty line", "g_hide_allow \"\"\n", 0, 0},
      {"second value empty hides the third", "g_hide_allow a@x\ng_hide_allow \"\"\ng_hide_allow *@y\n", 0, 0},
      {"a match before the empty value", "g_hide_allow *@y\ng_hide_allow \"\"\n", 1, 1},
  };
  for (const Case &c : cases) {
    load(std::string("global_settings\n") + c.lines);
    // Set afresh in each round, so that a text left by an earlier case cannot hide a write made by
    // a failed match.
    char out[NINI_SHORT_SIZE] = "untouched";
    EXPECT_EQ(c.match, nini_match_list("me@y", NINI_G_HIDE_ALLOW, out)) << c.what;
    EXPECT_EQ(c.match_all, nini_match_list_all("me@y", NINI_G_HIDE_ALLOW, out)) << c.what;
    if (!c.match) {
      EXPECT_STREQ("untouched", out) << c.what;
    }
  }
}

TEST_F(Nini, MatchSingleGivesTheDefaultForAnEmptySetting) {
  load("global_settings\n");
  char out[NINI_SHORT_SIZE] = "untouched";
  // 7 is neither of the ordinary results 0 and 1, so getting it back proves that the caller's
  // default was passed through.
  EXPECT_EQ(7, match_single("10.0.0.1", NINI_G_ADMIN_IP, out, 7));
  EXPECT_STREQ("untouched", out);
  load("global_settings\ng_admin_ip \"10.0.0.*, 127.0.0.1\"\n");
  EXPECT_EQ(1, match_single("10.0.0.9", NINI_G_ADMIN_IP, out, 7));
  EXPECT_STREQ("10.0.0.*, 127.0.0.1", out);
  EXPECT_EQ(1, match_single("127.0.0.1", NINI_G_ADMIN_IP, out, 7)) << "blanks around patterns are ignored";
  // The setting is not empty here, so a failed match gives 0 and the default of 7 no longer plays
  // a part.
  EXPECT_EQ(0, match_single("10.1.0.1", NINI_G_ADMIN_IP, out, 7));
}

TEST_F(Nini, DefaultsStandInOnlyForTextReads) {
  load("global_settings\nvdomain name=main\n");
  // A caller that wants a default to count as a number has to use nini_atoi, which goes through
  // the text. nini_int looks only at values set in the file and gives 0 for the same row.
  EXPECT_STREQ("TRUE", nini_str(nullptr, NINI_G_AUTHENT_DOMAIN));
  EXPECT_EQ(0, nini_int(nullptr, NINI_G_AUTHENT_DOMAIN));
  EXPECT_EQ(3, nini_atoi(nullptr, NINI_CREATE_MAX));
  EXPECT_EQ(0, nini_int(nullptr, NINI_CREATE_MAX));
  EXPECT_STREQ("info", nini_str(nullptr, NINI_G_LOG_LEVEL));
  EXPECT_STREQ("", nini_str(nullptr, NINI_G_MANAGER));
  EXPECT_EQ(0, nini_int(nullptr, NINI_G_MAX_ITEMS));
  EXPECT_STREQ("", nini_param(nullptr, NINI_G_FEED, "host")) << "an unset list reads empty";

  // Once create_max is written in the file, both number reads agree on 7; the difference above
  // exists only while the default stands in.
  load("global_settings\ng_authent_domain FALSE\ng_log_level error\nvdomain name=main\ncreate_max 7\n");
  EXPECT_STREQ("FALSE", nini_str(nullptr, NINI_G_AUTHENT_DOMAIN));
  EXPECT_EQ(7, nini_int(nullptr, NINI_CREATE_MAX));
  EXPECT_EQ(7, nini_atoi(nullptr, NINI_CREATE_MAX));
  EXPECT_STREQ("error", nini_str(nullptr, NINI_G_LOG_LEVEL));
}

// A global text read stays valid for NINI_RING further reads on its thread, a slot that held a
// short text takes a long one whole, and a thread that read one short setting keeps only a small
// copy of it (an idle reader's thread holds its ring for as long as it waits).
TEST_F(Nini, GlobalTextReadsLiveInASmallPerThreadRing) {
  const std::string long_name(900, 'w');
  load("global_settings\ng_log_level error\ng_manager " + long_name + "\nvdomain name=main\n");
  // A new thread starts with a ring of its own, so the slots used below do not depend on earlier
  // reads of the test's main thread. It is joined at once, because it uses long_name by reference.
  std::thread([&] {
    const char *first = nini_str(nullptr, NINI_G_LOG_LEVEL);
    EXPECT_STREQ("error", first);
    // malloc_usable_size gives the real size of a heap block, so this call needs the returned text
    // to stand at the start of one. The limit of 256 is well below the 900 characters that a slot
    // must also be able to take.
    EXPECT_LT(malloc_usable_size((void *)first), (size_t)256) << "room kept for a five-letter setting";
    std::vector<const char *> later;
    // These reads use up the other slots, so the first text must still be intact. The next read
    // after the loop takes over its slot, and the pointer in first must not be used after that.
    for (int i = 0; i < NINI_RING - 1; i++) later.push_back(nini_str(nullptr, NINI_G_MANAGER));
    EXPECT_STREQ("error", first) << "still valid after NINI_RING - 1 further reads";
    for (const char *t : later) EXPECT_TRUE(long_name == t) << strlen(t) << " characters";
    EXPECT_TRUE(long_name == nini_str(nullptr, NINI_G_MANAGER))
        << "the ring wrapped around: the slot of the short text takes the long one whole";
    EXPECT_STREQ("main", nini_first_domain());
  }).join();
}

TEST_F(Nini, BooleansReadAsTheStoreParsesThem) {
  // Only "on" is rewritten, to TRUE; the other spellings keep their text. True in any case counts
  // as 1, whereas "yes" reads back as "yes" but has the value 0.
  struct Case {
    const char *written;
    const char *text;
    int value;
  } cases[] = {
      {"on", "TRUE", 1},     {"True", "True", 1}, {"\"true\"", "true", 1},
      {"TRUE", "TRUE", 1},   {"yes", "yes", 0},   {"false", "false", 0},
  };
  for (const Case &c : cases) {
    load(std::string("global_settings\ng_lookup_names ") + c.written + "\n");
    EXPECT_STREQ(c.text, nini_str(nullptr, NINI_G_LOOKUP_NAMES)) << c.written;
    EXPECT_EQ(c.value, nini_int(nullptr, NINI_G_LOOKUP_NAMES)) << c.written;
  }
}

TEST_F(Nini, UnknownParameterNameStopsTheProcess) {
  load(sample());
  // A parameter name must be one of those in the row's key; a wrong one ends the process rather
  // than reading as empty. The empty pattern accepts any message, so only the ending itself is
  // checked.
  EXPECT_DEATH(nini_param(nullptr, NINI_G_FEED, "nosuch"), "");
  // Here the wrong name is the column to match, while "groups" is valid, so the stop comes from
  // the first name.
  EXPECT_DEATH(
      {
        char a[NINI_SHORT_SIZE];
        char b[NINI_TEXT_SIZE];
        nini_find_row("x", NINI_USERGROUP, "nosuch", "groups", a, b);
      },
      "");
}

TEST_F(Nini, PrefixesAndPaths) {
  // Gamma is added because it has no prefix line, which gives the case of an empty prefix.
  load(sample() + "vdomain name=gamma\n");
  vini_handle *views[3] = {};
  const char *want[3] = {"news_", "beta_", ""};
  const char *bare[3] = {"news", "beta", ""};
  for (int d = 0; d < 3; d++) {
    VINI_HANDLE_NEW(&views[d]);
    // Domain 2 is the wildcard, which this test does not use, so the third view goes to domain 3,
    // gamma.
    ASSERT_EQ(1, vini_handle_switch_domain(views[d], d == 2 ? 3 : d));
    FakeSession s{views[d]};
    char out[NINI_TEXT_SIZE];
    // The prefix gets an underscore only when it lacks one: "news" becomes "news_", "beta_" stays
    // as it is, and an empty prefix stays empty. The bare form takes the underscore off again.
    EXPECT_STREQ(want[d], nini_prefix(as_session(&s), out));
    EXPECT_STREQ(bare[d], nini_prefix_bare(as_session(&s), out));
  }
  for (auto &v : views) VINI_HANDLE_FREE(&v);

  char out[NINI_TEXT_SIZE];
  // One side is a std::string, so this compares the characters and not the pointers.
  EXPECT_EQ(dir_.path(), nini_home(out));
  EXPECT_EQ(dir_.path() + "/active.dat", nini_home_file("active.dat", out));
  EXPECT_STREQ("x.dat", nini_work_file("x.dat", out)) << "no work folder: the name stays relative";
  load("global_settings\ng_work_path /w\n");
  EXPECT_STREQ("/w/x.dat", nini_work_file("x.dat", out));
  // Joining an empty home with a slash would give "/active.dat", so the slash is added only when
  // there is a folder.
  EXPECT_STREQ("active.dat", nini_home_file("active.dat", out)) << "no home: never the file system's root";
}

TEST_F(Nini, IniPathAndReadKey) {
  char out[NINI_TEXT_SIZE];
  // An empty path returns to the default, which is /etc/ plus the given program name plus .ini; a
  // null name selects zarvomail. A path that was set wins over the name, as the next pair of lines
  // shows.
  nini_set_ini_path("");
  EXPECT_STREQ("/etc/zarvonews.ini", nini_ini_path("zarvonews", out, sizeof out));
  EXPECT_STREQ("/etc/zarvomail.ini", nini_ini_path(nullptr, out, sizeof out));
  nini_set_ini_path("/srv/news/my.ini");
  EXPECT_STREQ("/srv/news/my.ini", nini_ini_path("zarvonews", out, sizeof out));
  nini_set_ini_path("");

  load("global_settings\ng_home \"/srv/news\"\ng_log_level   debug\n# g_manager x\n");
  // Quotes around the value are taken off and several blanks between key and value are allowed. A
  // line that starts with # is not read, so g_manager gives the same empty text as an unknown key.
  EXPECT_STREQ("/srv/news", nini_read_key("g_home", out, sizeof out));
  EXPECT_STREQ("debug", nini_read_key("g_log_level", out, sizeof out));
  EXPECT_STREQ("", nini_read_key("g_manager", out, sizeof out));
  EXPECT_STREQ("", nini_read_key("nosuch", out, sizeof out));
}

TEST_F(Nini, UserDirectoryConstants) {
  EXPECT_STREQ("/none", nini_user_dir());
  EXPECT_EQ(0, nini_user_dir_enabled());
}

// ---- Domain index ----

TEST_F(Nini, DomainIndexFindsNamesWithoutCaseAndWildcards) {
  load(sample());
  EXPECT_STREQ("alpha", nini_host_name());
  vini_handle *h = nullptr;
  // A successful lookup hands over a view that the caller must free. Names are compared without
  // regard to case.
  ASSERT_EQ(1, mini_find_domain("BETA", &h, __FILE__, __LINE__));
  ASSERT_NE(nullptr, h);
  EXPECT_STREQ("alt.*", nini_view_str(h, NINI_ACCESS_GROUPS));
  VINI_HANDLE_FREE(&h);
  ASSERT_EQ(1, mini_find_domain("news.example.com", &h, __FILE__, __LINE__));
  EXPECT_STREQ("wild.*", nini_view_str(h, NINI_ACCESS_GROUPS));
  VINI_HANDLE_FREE(&h);
  // A null handle pointer asks only whether the domain exists, and then there is nothing to free.
  EXPECT_EQ(1, mini_find_domain("alpha", nullptr, __FILE__, __LINE__));
  EXPECT_EQ(0, mini_find_domain("gamma", &h, __FILE__, __LINE__));
  // After a failed lookup the handle is null, so the caller has no view to free.
  EXPECT_EQ(nullptr, h);
  EXPECT_EQ(0, mini_find_domain("example.com", nullptr, __FILE__, __LINE__)) << "a wildcard name is no plain entry";

  char out[NINI_TEXT_SIZE];
  EXPECT_STREQ("alt.*", nini_domain_str("beta", NINI_ACCESS_GROUPS, out, sizeof out));
  // An unknown domain gives an empty text and does not fall back to the first domain's value.
  EXPECT_STREQ("", nini_domain_str("nowhere", NINI_ACCESS_GROUPS, out, sizeof out));

  // Lookups by name go through the index alone, so after clearing it even alpha, found above, is
  // unknown. Applying or saving the settings builds it again.
  nini_domains_clear();
  EXPECT_EQ(0, mini_find_domain("alpha", nullptr, __FILE__, __LINE__));
}

TEST_F(Nini, HostNameFollowsTheFirstDomain) {
  // The host name is the first domain's name, with or without a global section before it, and is
  // empty when the file has no domain.
  struct Case {
    const char *text;
    const char *host;
  } cases[] = {
      {"global_settings\ng_log_level info\nvdomain name=alpha\n", "alpha"},
      {"global_settings\nvdomain name=alpha\nvdomain name=beta\n", "alpha"},
      {"vdomain name=first\nvdomain name=second\n", "first"},
      {"global_settings\ng_log_level info\n", ""},
  };
  for (const Case &c : cases) {
    load(c.text);
    EXPECT_STREQ(c.host, nini_host_name()) << c.text;
  }
}

TEST_F(Nini, FirstDomainIsReadOnceAndKept) {
  // The first answer is kept for the rest of the process, so this runs in a child and leaves the
  // other tests' process alone. After the second load nini_first_domain still says alpha, while
  // nini_host_name has moved on to omega.
  EXPECT_EXIT(
      {
        load("global_settings\nvdomain name=alpha\n");
        bool ok = strcmp(nini_first_domain(), "alpha") == 0;
        load("global_settings\nvdomain name=omega\n");
        ok = ok && strcmp(nini_first_domain(), "alpha") == 0 && strcmp(nini_host_name(), "omega") == 0;
        exit(ok ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

// ---- Apply ----

std::vector<std::string> g_calls;
// The hooks below capture nothing, so they can report only through variables at namespace level.
std::string g_master;
// Starts at a value that none of the cases expects, so a hook that was not called is noticed.
int g_life = -1;

TEST_F(Nini, ApplyRunsTheModuleStepsInOrder) {
  // Zeroed first, so that any hook not set below is null and not a random pointer.
  nini_apply_hooks hooks = {};
  hooks.pull_load = [] { g_calls.push_back("pull"); };
  hooks.db_load_piles = [] { g_calls.push_back("piles"); };
  hooks.db_load_spools = [] { g_calls.push_back("spools"); };
  hooks.limit_set_master = [](const char *host, const char *password) {
    g_calls.push_back("limit");
    g_master = std::string(host) + "/" + password;
  };
  hooks.user_cache_life_set = [](int seconds) {
    g_calls.push_back("cache");
    g_life = seconds;
  };
  hooks.tomail_load = [] { g_calls.push_back("tomail"); };
  hooks.flt_load = [] { g_calls.push_back("filter"); };
  hooks.feed_load = [] { g_calls.push_back("feeds"); };
  nini_set_apply_hooks(&hooks);

  struct Case {
    const char *cachelife;
    // An absent setting gives 3600 although the table has no default for it. A written 0 must
    // arrive as 0, so the code has to tell "not set" from "set to zero".
    int life;
  } cases[] = {{nullptr, 3600}, {"0", 0}, {"120", 120}};
  for (const Case &c : cases) {
    // The steps are appended to one list, so each round has to start with an empty one.
    g_calls.clear();
    std::string text = "global_settings\ng_quota_host q.example\ng_quota_password pw\n";
    if (c.cachelife) text += std::string("g_authent_cachelife ") + c.cachelife + "\n";
    load(text);
    // The feed hook is set too but must not appear: loading the configuration does not run it, and
    // nini_reload_feeds below runs it alone.
    EXPECT_EQ((std::vector<std::string>{"pull", "piles", "spools", "limit", "cache", "tomail", "filter"}), g_calls);
    EXPECT_EQ(c.life, g_life);
    EXPECT_EQ("q.example/pw", g_master);
  }
  g_calls.clear();
  EXPECT_EQ(1, nini_reload_feeds());
  EXPECT_EQ(std::vector<std::string>{"feeds"}, g_calls);
  // Taken off while the local hooks structure still exists, so that later loads do not call into
  // this test.
  nini_set_apply_hooks(nullptr);
}

TEST_F(Nini, FeedAccessResolvesHostNamesOnly) {
  // The value mixes commas and blanks as separators and holds three kinds of entry: a pattern, a
  // host name and a plain address. Only the name is looked up, so the test needs a machine on
  // which localhost resolves to 127.0.0.1.
  load("global_settings\ng_access_feed \"10.0.0.*, localhost 192.0.2.7\"\n");
  char out[NINI_TEXT_SIZE] = "";
  EXPECT_EQ(1, nini_feed_host("127.0.0.1", out));
  // The match gives back the name as written in the setting, not the address it was resolved to.
  EXPECT_STREQ("localhost", out);
  EXPECT_EQ(0, nini_feed_host("192.0.2.7", out)) << "addresses are not looked up";
  EXPECT_EQ(0, nini_feed_host("10.0.0.1", out)) << "patterns are not looked up";
  EXPECT_NE(std::string::npos, log().find("g_access_feed adding localhost 127.0.0.1"));
  load("global_settings\n");
  EXPECT_EQ(0, nini_feed_host("127.0.0.1", out)) << "the list is rebuilt at every apply";
}

TEST_F(Nini, GroupMaskFromTextOrFile) {
  std::string file = dir_.file("mask.txt");
  ASSERT_TRUE(write_file(file, "a.*\nb.*\n"));
  struct Case {
    std::string value;
    const char *mask;
  } cases[] = {{"", nullptr}, {"comp.*,!comp.lang.*", "comp.*,!comp.lang.*"}, {file, "a.*,b.*"}};
  // No g_groups line gives a null mask, a plain value is used as it stands, and the name of an
  // existing file is replaced by its contents. The lines "a.*" and "b.*" are joined with a comma,
  // and the final line break adds none.
  for (const Case &c : cases) {
    load("global_settings\n" + (c.value.empty() ? std::string() : "g_groups \"" + c.value + "\"\n"));
    // The mask is fetched and compared under one hold of MUTEX_MISC, because the pointer leads to
    // shared text. The checks inside are EXPECT and not ASSERT: a failed ASSERT would return with
    // the mutex still held.
    MUTEX_GET(MUTEX_MISC);
    const char *mask = nini_groups_mask();
    if (c.mask) {
      EXPECT_STREQ(c.mask, mask);
    } else {
      EXPECT_EQ(nullptr, mask);
    }
    MUTEX_FREE(MUTEX_MISC);
  }
}

TEST_F(Nini, LogDateSwitchesFullDateStamps) {
  // Runs in a child so that the changed stamp form ends with it. The short stamp has no dash; the
  // full one has a dash at index 4, right after a four-digit year. The length is tested before
  // after[4] is read.
  EXPECT_EXIT(
      {
        char before[LIB_STAMP_SIZE];
        char after[LIB_STAMP_SIZE];
        load("global_settings\n");
        lib_log_stamp(before);
        load("global_settings\ng_log_date true\n");
        lib_log_stamp(after);
        exit(strchr(before, '-') == nullptr && strlen(after) > 20 && after[4] == '-' ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

// ---- Reload ----

TEST_F(Nini, ReloadIsSeenByNewViewsButNotByOldOnes) {
  load("global_settings\ng_log_level debug\nvdomain name=alpha\naccess_groups comp.*\n");
  vini_handle *before = nullptr;
  // This view holds on to the tables that are current now. The load below puts new tables in use
  // but must not change what the view reads.
  VINI_HANDLE_NEW(&before);
  // The text sits in a slot of the thread's ring, so the reads between here and the last check
  // must be too few to come round to that slot.
  const char *level_before = nini_str(nullptr, NINI_G_LOG_LEVEL);
  EXPECT_STREQ("debug", level_before);

  load("global_settings\ng_log_level error\nvdomain name=gamma\naccess_groups rec.*\n");
  vini_handle *after = nullptr;
  VINI_HANDLE_NEW(&after);
  EXPECT_STREQ("comp.*", nini_view_str(before, NINI_ACCESS_GROUPS));
  EXPECT_STREQ("alpha", nini_domain_name(before));
  EXPECT_STREQ("rec.*", nini_view_str(after, NINI_ACCESS_GROUPS));
  EXPECT_STREQ("gamma", nini_domain_name(after));
  EXPECT_STREQ("rec.*", nini_str(nullptr, NINI_ACCESS_GROUPS));
  EXPECT_STREQ("error", nini_str(nullptr, NINI_G_LOG_LEVEL));
  EXPECT_STREQ("gamma", nini_host_name());
  // The index is replaced as a whole: the new name is found and the old one is gone, even though
  // the view on alpha is still open.
  EXPECT_EQ(1, mini_find_domain("gamma", nullptr, __FILE__, __LINE__));
  EXPECT_EQ(0, mini_find_domain("alpha", nullptr, __FILE__, __LINE__));

  // A text read globally before the reload is a copy: freeing the old tables leaves it intact.
  vini_free_idle(1);
  EXPECT_STREQ("debug", level_before);
  VINI_HANDLE_FREE(&before);
  VINI_HANDLE_FREE(&after);
}

TEST_F(Nini, FailedReloadKeepsTheSettingsInUseAndSaysSo) {
  load("global_settings\ng_log_level debug\nvdomain name=alpha\n");
  // With the file gone the next apply fails when it opens it, before anything in use may be given
  // up. Both the values and the domain index must survive.
  ASSERT_EQ(0, unlink(ini_.c_str()));
  EXPECT_EQ(0, nini_apply());
  EXPECT_STREQ("debug", nini_str(nullptr, NINI_G_LOG_LEVEL));
  EXPECT_EQ(1, mini_find_domain("alpha", nullptr, __FILE__, __LINE__));
}

TEST_F(Nini, MissingFileAtFirstLoadIsAResultNotAnExit) {
  // Nothing has been loaded at this point. The failure comes back as 0 with a line in the log, and
  // the caller decides whether to go on.
  EXPECT_EQ(0, nini_apply());
  EXPECT_NE(std::string::npos, log().find("Could not open (" + ini_ + ") No such file or directory"));
}

// ---- Start-up ----

TEST_F(Nini, MiniReadLoadsTheNamedFile) {
  ASSERT_TRUE(write_file(ini_, "global_settings\ng_log_level debug\nvdomain name=alpha\n"));
  // mini_read may run only once in a process, so each test that calls it does so in a child.
  // vini_done comes first because the fixture has already registered the rows and mini_read does
  // that itself; the count at the end shows they are there exactly once.
  EXPECT_EXIT(
      {
        vini_done();
        nini_set_ini_path(ini_.c_str());
        int r = mini_read();
        exit(r == 1 && strcmp(nini_str(nullptr, NINI_G_LOG_LEVEL), "debug") == 0 &&
                     strcmp(nini_host_name(), "alpha") == 0 && vini_count() == NINI_ROWS
                 ? 0
                 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(Nini, MiniReadWithoutTheFileTellsTheCallerToExitWithStatusOne) {
  std::string missing = dir_.file("missing.ini");
  // The pattern is matched against the child's standard error, so the child copies its log there
  // before it ends. The expected status 1 also fixes the value of NINI_EXIT_NO_INI.
  EXPECT_EXIT(
      {
        vini_done();
        nini_set_ini_path(missing.c_str());
        int r = mini_read();
        fputs(log().c_str(), stderr);
        exit(r ? 0 : NINI_EXIT_NO_INI);
      },
      ::testing::ExitedWithCode(1), "Could not open \\(.*missing\\.ini\\) No such file or directory");
}

TEST_F(Nini, SecondMiniReadStopsTheProcess) {
  ASSERT_TRUE(write_file(ini_, "global_settings\n"));
  // The pattern sees only standard error, so standard output is redirected there first and a
  // message printed on either one is found.
  EXPECT_DEATH(
      {
        dup2(2, 1);
        vini_done();
        nini_set_ini_path(ini_.c_str());
        mini_read();
        mini_read();
      },
      "Aborting mini_read");
}

// ---- Saving ----

TEST_F(Nini, SaveWritesTheFileAndTheDayCopy) {
  load(sample());
  std::string day = dir_.file(day_copy_name(time(nullptr)));
  // An older copy of today with loose rights is replaced, not reused.
  ASSERT_EQ(0, mkdir(dir_.file("oldini").c_str(), 0700));
  // The old copy gets contents and rights that a correct save must not leave behind, so reusing
  // the file in place would be noticed.
  ASSERT_TRUE(write_file(day, "old copy\n"));
  ASSERT_EQ(0, chmod(day.c_str(), 0644));
  ASSERT_EQ(0, chmod(ini_.c_str(), 0644));

  // Two saves on one day: the first replaces the older copy, the second replaces the one just
  // made.
  for (const char *level : {"error", "info"}) {
    VINI_LOCK_ALL();
    ASSERT_EQ(1, vini_set(0, -1, -1, (std::string("g_log_level ") + level).c_str()));
    char why[300] = "unset";
    EXPECT_EQ(1, nini_save_ex(why, sizeof why));
    EXPECT_STREQ("", why);
    vini_unlock_all();
    std::string text = read_file(ini_);
    // The level was set without quotes, but the saved file writes the value in quotes.
    EXPECT_NE(std::string::npos, text.find(std::string("g_log_level \"") + level + "\""));
    // The file started with 0644 and must end with 0600, since the settings can include passwords.
    EXPECT_EQ(0600, file_mode(ini_));
    // The name is worked out again after the save, because midnight may have passed since day was
    // computed.
    std::string now_day = dir_.file(day_copy_name(time(nullptr)));
    EXPECT_EQ(text, read_file(now_day)) << "the day's copy holds the last save";
    EXPECT_EQ(0600, file_mode(now_day));
  }
  EXPECT_EQ(0700, file_mode(dir_.file("oldini")));
  EXPECT_FALSE(file_exists(day + ".tmp"));

  // The saved file reads back as the same configuration.
  ASSERT_EQ(1, nini_apply());
  // "info" was the last of the two levels saved, so reading it back shows that the second save
  // took effect.
  EXPECT_STREQ("info", nini_str(nullptr, NINI_G_LOG_LEVEL));
  vini_handle *beta = nullptr;
  ASSERT_EQ(1, mini_find_domain("beta", &beta, __FILE__, __LINE__));
  EXPECT_STREQ("alt.*", nini_view_str(beta, NINI_ACCESS_GROUPS));
  VINI_HANDLE_FREE(&beta);
}

TEST_F(Nini, SaveRebuildsTheDomainIndex) {
  load(sample());
  // The new domain is built in several steps, and the lock covers all of them together with the
  // save.
  VINI_LOCK_ALL();
  // Returns the new domain's number, which goes to vini_set as its first argument, where the
  // global edits pass 0.
  int d = vini_domain_new();
  ASSERT_EQ(1, vini_set(d, -1, -1, "vdomain name=delta"));
  ASSERT_EQ(1, vini_set(d, -1, -1, "access_groups delta.*"));
  EXPECT_EQ(1, nini_save());
  vini_unlock_all();
  vini_handle *h = nullptr;
  // No reload has taken place, so the save alone must have added delta to the index.
  ASSERT_EQ(1, mini_find_domain("delta", &h, __FILE__, __LINE__));
  EXPECT_STREQ("delta.*", nini_view_str(h, NINI_ACCESS_GROUPS));
  VINI_HANDLE_FREE(&h);
}

TEST_F(Nini, DayCopyGoesToTheWorkingFolderWithoutHome) {
  load("global_settings\ng_log_level debug\n");
  EXPECT_EQ(1, nini_save());
  // Without g_home the copy's name stays relative, so it is created under the current folder,
  // which is expected to be the test's own.
  std::string day = dir_.file(day_copy_name(time(nullptr)));
  EXPECT_TRUE(file_exists(day));
  EXPECT_EQ(0600, file_mode(day));
}

TEST_F(Nini, RefusedSaveIsReportedAndLogged) {
  // The level and the domain come from an included file. Such a configuration can be read and
  // edited, but the store refuses to write it back.
  ASSERT_TRUE(write_file(dir_.file("more.ini"), "g_log_level debug\nvdomain name=alpha\n"));
  std::string text = "global_settings\n" + home_line() + "include " + dir_.file("more.ini") + "\n";
  load(text);
  ASSERT_STREQ("debug", nini_str(nullptr, NINI_G_LOG_LEVEL));
  VINI_LOCK_ALL();
  ASSERT_EQ(1, vini_set(0, -1, -1, "g_log_level error"));
  char why[300] = "";
  EXPECT_EQ(0, nini_save_ex(why, sizeof why));
  vini_unlock_all();
  // The reason must begin with these words: the backward search from position 0 gives 0 only for a
  // prefix.
  EXPECT_EQ(0u, std::string(why).rfind("Not saved", 0)) << why;
  EXPECT_NE(std::string::npos, std::string(why).find("include line")) << why;
  // A refusal and a failed write have different texts, and neither may be reported as the other.
  EXPECT_EQ(std::string::npos, std::string(why).find("could not be written")) << why;
  EXPECT_EQ(1, vini_include_used());
  EXPECT_EQ(0, nini_save());
  // A refused save leaves no trace on disk: the ini file keeps its text and no copy of the day is
  // made.
  EXPECT_EQ(text, read_file(ini_)) << "the file is unchanged";
  EXPECT_FALSE(file_exists(dir_.file(day_copy_name(time(nullptr)))));
  EXPECT_NE(std::string::npos, log().find("Settings not saved"));
  EXPECT_NE(std::string::npos, log().find("Settings not saved: the configuration store refused to write"));
  EXPECT_STREQ("error", nini_str(nullptr, NINI_G_LOG_LEVEL)) << "the edit itself stays live";
}

TEST_F(Nini, FailedWriteIsReportedAsFailedNotRefused) {
  std::string text = "global_settings\n" + home_line() + "g_log_level debug\n";
  load(text);
  // Rules out the other cause of an unsaved edit, so the failure below can come only from the
  // write.
  ASSERT_EQ(0, vini_include_used());
  // A folder where the temporary file must go makes the write fail.
  ASSERT_EQ(0, mkdir((ini_ + ".tmp").c_str(), 0700));
  std::string why;
  // 0 and not -1: the line was accepted and only the save failed.
  EXPECT_EQ(0, edit_and_save("g_log_level error", &why));
  EXPECT_EQ(0u, why.rfind("Not saved", 0)) << why;
  EXPECT_NE(std::string::npos, why.find("could not be written")) << why;
  EXPECT_EQ(std::string::npos, why.find("include")) << why;
  EXPECT_EQ(text, read_file(ini_)) << "the file is unchanged";
  EXPECT_FALSE(file_exists(dir_.file(day_copy_name(time(nullptr)))));
  std::string logged = log();
  EXPECT_NE(std::string::npos, logged.find("Could not write ini file"));
  EXPECT_NE(std::string::npos, logged.find("Settings not saved: writing the ini file failed"));
  // The log must keep the two causes apart as well, so the word used for a refusal may not appear.
  EXPECT_EQ(std::string::npos, logged.find("refused"));

  // Once the obstacle is gone the same edit saves.
  ASSERT_EQ(0, rmdir((ini_ + ".tmp").c_str()));
  EXPECT_EQ(1, edit_and_save("g_log_level error", &why));
  // The empty text replaces the helper's preset "unset", which shows that a successful save clears
  // the reason.
  EXPECT_EQ("", why);
  EXPECT_NE(std::string::npos, read_file(ini_).find("g_log_level \"error\""));
}

TEST_F(Nini, PasswordsNeverReachTheLog) {
  // The lowest level lets the detailed match lines into the log. Without them the search for
  // leaked passwords would have less to look through.
  emsg_set_level("debug");
  // The passwords share one marker, so a single search covers them all. The repeated
  // g_quota_password line and the doubled pass= make the load meet duplicates too, where a message
  // could quote the value.
  load("global_settings\n" + home_line() +
       "g_quota_password s3cret-quota\n"
       "g_index_password s3cret-index\n"
       "g_quota_password twice-s3cret\n"
       "g_feed name=up host=news.example pass=s3cret-feed pass=s3cret-again\n"
       "g_pull host=news.example pass=s3cret-pull\n");
  char out[NINI_SHORT_SIZE];
  match_single("x", NINI_G_QUOTA_PASSWORD, out, 0);
  match_single("x", NINI_G_INDEX_PASSWORD, out, 0);
  EXPECT_EQ(1, nini_save());
  std::string text = log();
  // Shows that the line was really logged with a placeholder for the value, so the missing marker
  // below is not due to an empty log.
  EXPECT_NE(std::string::npos, text.find("match_single (x) (not shown)"));
  EXPECT_EQ(std::string::npos, text.find("s3cret")) << text;
}

// ---- Concurrency ----

TEST_F(Nini, ReadersRunWhileTheConfigurationIsReloadedAndSaved) {
  load(sample());
  std::atomic<bool> stop{false};
  // Readers only count mismatches, and the single check follows after they have ended.
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; t++) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        // Each round takes a new view, so the readers meet tables from before and after a reload.
        // The contents are the same each time, so any other text means that a reader saw a change
        // half done.
        vini_handle *h = nullptr;
        if (mini_find_domain("beta", &h, __FILE__, __LINE__)) {
          if (strcmp(nini_view_str(h, NINI_ACCESS_GROUPS), "alt.*") != 0) bad++;
          VINI_HANDLE_FREE(&h);
        }
        if (strcmp(nini_str(nullptr, NINI_G_LOG_LEVEL), "debug") != 0) bad++;
        char out[NINI_SHORT_SIZE];
        if (!nini_match_list("10.1.0.1", NINI_G_ACCESS_DENY, out)) bad++;
        if (strcmp(nini_host_name(), "alpha") != 0) bad++;
      }
    });
  }
  // Apart from the first, each apply reads the file that the round before has saved, so a save
  // that wrote an incomplete file would fail the next round or show up in the readers' counts.
  for (int i = 0; i < 20; i++) {
    ASSERT_EQ(1, nini_apply());
    VINI_LOCK_ALL();
    EXPECT_EQ(1, nini_save());
    vini_unlock_all();
  }
  // Must come before the joins, as the readers run until they see it. The joins must in turn come
  // before the function ends, because the threads use stop and bad by reference.
  stop = true;
  for (auto &t : readers) t.join();
  EXPECT_EQ(0, bad.load());
}

}  // namespace
