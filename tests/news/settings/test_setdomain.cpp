// A connection's virtual domain, class, user groups and areas, and the access decision, from
// ini snippets and peer addresses.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "common/utoken.h"
#include "news/link/mlink.h"
#include "news/settings/mini.h"
#include "news/settings/nini.h"
#include "news/settings/setdomain.h"
#include "runtime/emsg.h"
#include "runtime/lib_strlist.h"
#include "runtime/lib_text.h"
#include "runtime/mutex.h"
#include "runtime/vini.h"
#include "tests/support/zn_settings.h"
#include "tests/support/zn_test.h"
#include "tests/support/zn_mutex_kinds.h"

namespace {

using zn_test::read_file;
using zn_test::write_file;

// Gives each test its own directory, ini file and log, and one session made of two linked pieces:
// s_ holds the access state and points to who_, which holds the addresses and the user. A test
// loads settings, calls connect and perhaps login, then runs the function under test on s_.
class SetDomain : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(g_kinds, 99);
    // Many tests look for messages in the log, so the level has to let the detailed ones through.
    emsg_set_level("debug");
    ASSERT_EQ(1, emsg_set_log_path(dir_.file("news.log").c_str()));
    ini_ = dir_.file("zarvonews.ini");
    zn_settings::up(ini_);
    access_link_init(&s_);
    // The session only points to the identity. Tests that free and init s_ again set this pointer
    // again right after, before they use the session.
    s_.who = &who_;
  }
  // The session goes first, as it refers to the settings through its view and to the user through
  // who_; the settings are taken down last. token_ may still be null here when no test step logged
  // in.
  void TearDown() override {
    access_link_free(&s_);
    utoken_free(&token_);
    zn_settings::down();
  }
  void load(const std::string &text) {
    ASSERT_TRUE(zn_settings::load(ini_, text));
  }
  // The messages are flushed first, or those still in the buffer would be missing from the text
  // read back.
  std::string log() {
    emsg_flush_all();
    return read_file(dir_.file("news.log"));
  }
  std::string domain() { return nini_domain_name(s_.view); }
  // A session at connect: addresses only.
  void connect(const char *addr, const char *host = nullptr, int web = 0) {
    // Blanks the whole identity, including a user from an earlier login, so connect has to come
    // before login in a test.
    who_ = mlink_identity{};
    lib_ncpy(who_.peer_addr, addr, (int)sizeof who_.peer_addr - 1);
    lib_ncpy(who_.peer_name, host ? host : addr, MLINK_SHORT - 1);
    who_.web_reader = web;
  }
  // A logged-in user with these group names.
  void login(const char *user, const std::vector<std::string> &groups) {
    // The token of an earlier login is freed here, so a test can log in several times, but changes
    // made to the old token are lost.
    utoken_free(&token_);
    utoken_new(&token_, "", user, user);
    // Runs backwards through the list, so the first name of the test row is the last one added to
    // the token.
    for (auto it = groups.rbegin(); it != groups.rend(); ++it) utoken_add_group(token_, it->c_str());
    who_.user = token_;
    lib_ncpy(user_name_, user, (int)sizeof user_name_ - 1);
    // who_ keeps only a pointer, so the name lives in a member of the fixture and not in a local
    // buffer.
    who_.user_name = user_name_;
  }

  zn_test::TempDir dir_;
  std::string ini_;
  access_link s_;
  mlink_identity who_{};  // the session's identity; token_ owns its user
  char user_name_[MLINK_TEXT] = "";  // who_.user_name once a user logged in
  utoken *token_ = nullptr;
};

const char *const k_domains =
    "global_settings\n"
    "vdomain name=first address=10.0.0.1\n"
    "access_groups first.*\n"
    "vdomain name=10.0.0.9 address=10.0.0.5\n"
    "access_groups second.*\n"
    "vdomain name=third address=10.0.0.9\n"
    "access_groups third.*\n";

}  // namespace

TEST(AccessPeerMatch, AddressPatternsMatchTheNumericAddress) {
  struct Case {
    const char *list, *addr, *host;
    int want;
  } cases[] = {
      {"", "10.1.2.3", "x.example.com", 1},
      {"10.1.*", "10.1.2.3", "news.example.com", 1},  // the address, though a name is known
      {"10.1.*", "10.2.2.3", "10.1.evil.com", 0},     // never a name that starts like one
      {"*.example.com", "10.1.2.3", "news.example.com", 1},
      {"*.example.com", "10.1.2.3", "10.1.2.3", 0},
      {"*.example.com", "10.1.2.3", nullptr, 0},
      {"*", "10.1.2.3", "", 1},
      {"10.0.0.0/8", "10.1.2.3", "h.example.com", 1},
      {"10.0.0.0/", "203.0.113.9", "", 0},  // a '/' without a length opens nothing to everyone
      {"10.0.0.0/", "10.0.0.0", "", 1},
      {"10.1.*,!10.1.2.*", "10.1.2.3", "", 0},
      {"!10.1.2.*,10.1.*", "10.1.2.3", "", 1},  // the last matching pattern decides
      {"*,!*.bad.org", "10.1.2.3", "a.bad.org", 0},
      {"*.EXAMPLE.com", "1.2.3.4", "News.Example.Com", 1},
      {"3com.*", "1.2.3.4", "3com.example", 1},
      {"192.168.*", "10.0.0.1", "192.168.0.1", 1},  // an address announced in place of the name
  };
  // The host is null in one row, and a null char pointer must not be sent to a stream, hence the
  // replacement in the failure text.
  for (const Case &c : cases)
    EXPECT_EQ(c.want, access_peer_match(c.list, c.addr, c.host)) << c.list << " " << c.addr << " " << (c.host ? c.host : "");
}

TEST_F(SetDomain, AddressThenNameInFileOrder) {
  load(k_domains);
  // The steps share one session, so each begins with the domain the last one left and their order
  // matters. The key "THIRD" without replace keeps third; the same key with replace falls back to
  // the first domain, where the following "nomatch" stays.
  struct Step {
    const char *key;
    int replace;
    const char *domain;
  } steps[] = {
      {"10.0.0.5", 1, "10.0.0.9"},
      {"10.0.0.9", 1, "10.0.0.9"},  // an earlier domain's name beats a later domain's address
      {"third", 1, "third"},
      {"THIRD", 0, "third"},        // names compare with case: no match, no replace: stays
      {"THIRD", 1, "first"},        // no match with replace: the first table
      {"nomatch", 0, "first"},
      {"10.0.0.1", 0, "first"},
      {"third", 0, "third"},
      {"", 1, "first"},
  };
  for (const Step &s : steps) {
    // The result is 1 for a key that matches nothing too, so only the domain itself tells what
    // happened.
    EXPECT_EQ(1, setdomain(&s_, s.key, s.replace));
    EXPECT_EQ(domain(), s.domain) << s.key << " " << s.replace;
  }
  // The log tells the two ways apart: a match by name says so, a match by address gives the
  // address.
  EXPECT_NE(log().find("Setting DOMAIN to this one (third) due to name"), std::string::npos);
  EXPECT_NE(log().find("Setting DOMAIN to this one (10.0.0.5)"), std::string::npos);
}

TEST_F(SetDomain, ViewKeepsItsDomainAcrossAReload) {
  load(k_domains);
  setdomain(&s_, "third", 1);
  EXPECT_STREQ(nini_view_str(s_.view, NINI_ACCESS_GROUPS), "third.*");
  // The new settings no longer contain the domain third, yet the view the session already holds
  // must go on giving its old values.
  load("global_settings\nvdomain name=other\naccess_groups other.*\n");
  EXPECT_STREQ(nini_view_str(s_.view, NINI_ACCESS_GROUPS), "third.*");
  // Only choosing a domain again moves the session to the new settings. No domain fits this key,
  // so replace takes the first one, other.
  setdomain(&s_, "nothing", 1);
  EXPECT_EQ(domain(), "other");
  nini_link_release(&s_);
  EXPECT_EQ(s_.view, nullptr);
  // A second release finds no view and must do nothing, so callers need not keep track of whether
  // they have released already.
  nini_link_release(&s_);
}

TEST_F(SetDomain, DomainFromTheLoginName) {
  // The result is 1 only if the part after the separator names a domain, with case. The name is
  // cut in either event: "bob@THIRD" gives 0 but leaves bob, and the session gets the first
  // domain. A "!" cuts only when g_domain_separator lists it, and "@" keeps working next to it, so
  // "bob@third!x" looks for third!x.
  struct Case {
    const char *settings;
    const char *login;
    int result;
    const char *login_after;
    const char *domain;
  } cases[] = {
      {"", "bob@third", 1, "bob", "third"},
      {"g_user_keepdomain true\n", "bob@third", 1, "bob@third", "third"},
      {"g_domain_separator %!\n", "bob!third", 1, "bob", "third"},
      {"g_domain_separator %!\n", "bob@third!x", 1, "bob", "third!x"},  // "@" comes first
      {"", "bob!third", 0, "bob!third", "first"},
      {"", "bob@THIRD", 0, "bob", "first"},
      {"", "bob@", 0, "bob", "first"},
      {"", "plain", 0, "plain", "first"},
  };
  for (const Case &c : cases) {
    // The extra setting has to stand between global_settings and the first vdomain line, where it
    // is read as a global one.
    std::string text = std::string("global_settings\n") + c.settings +
                       "vdomain name=first address=10.0.0.1\n"
                       "vdomain name=third address=10.0.0.9\n"
                       "vdomain name=third!x\n";
    load(text);
    // A new session for each row, so the domain checked below comes from this row's login name and
    // not from the row before.
    access_link_free(&s_);
    access_link_init(&s_);
    s_.who = &who_;
    // setdomain_byuser cuts the name in place, so it gets a copy that it can write to.
    char name[200];
    lib_ncpy(name, c.login, 199);
    EXPECT_EQ(c.result, setdomain_byuser(&s_, name)) << c.settings << c.login;
    EXPECT_STREQ(name, c.login_after) << c.settings << c.login;
    EXPECT_EQ(domain(), c.domain) << c.settings << c.login;
  }
  EXPECT_NE(log().find("setdomain byuser (bob) (third)"), std::string::npos);
  EXPECT_NE(log().find("Setting DOMAIN to this one (third) (10.0.0.9)"), std::string::npos);
}

namespace {

// One row of the test below: the settings, the user and the peer go in, and the fields from
// visible on are what the session must hold afterwards.
struct UserGroupCase {
  const char *what;
  const char *rows;                  // lines of the domain
  const char *user;                  // nullptr: nobody logged in
  std::vector<std::string> groups;
  const char *addr, *host;
  int web;
  // A daily limit that the authentication module has already set on the session; 0 means it gave
  // none.
  double auth_daily;
  // Without access_groups in the domain, visible starts with "!*", which shuts out all groups
  // before the rows add theirs; post has no such start. A row without its own post adds its groups
  // to both.
  const char *visible, *post;
  // Limits as the last applying row gives them. A limit missing in that row becomes 0, even if an
  // earlier row had set it.
  int con, speed;
  double daily, monthly;
  // The name under which limits are counted: the user if one is logged in, otherwise the peer.
  // With byip on the last applying row it is the peer for a user as well.
  const char *key;
  int force;
};

}  // namespace

TEST_F(SetDomain, UserGroupRows) {
  // Groups add up over the applying rows, limits do not. In the second case staff gives con=5 and
  // speed=10k, then loggedin gives only speed=2k, so the session ends with con 0 and speed 2048.
  // For a web reader whose last applying row is neither lumbrin nor *, the connection limit comes
  // from g_con_perip_lumbrin: 12 and not the 8 of the loggedin row.
  const UserGroupCase cases[] = {
      {"nobody logged in: only notloggedin",
       "access_groups comp.*\n"
       "usergroup name=notloggedin groups=public.* con=2\n"
       "usergroup name=loggedin groups=members.* con=9\n",
       nullptr, {}, "10.0.0.7", nullptr, 0, 0,
       "comp.*,public.*", "comp.*,public.*", 2, 0, 0, 0, "10.0.0.7", 0},
      {"a group row and loggedin both apply; the last row's limits count",
       "access_groups comp.*\n"
       "usergroup name=staff groups=local.* con=5 speed=10k daily=1mb monthly=1gb\n"
       "usergroup name=notloggedin groups=public.*\n"
       "usergroup name=loggedin groups=misc.* post=misc.test speed=2k\n",
       "bob", {"staff", "news"}, "10.0.0.7", nullptr, 0, 0,
       "comp.*,local.*,misc.*", "comp.*,local.*,misc.test", 0, 2048, 0, 0, "bob", 0},
      {"no matching group: loggedin rows only",
       "usergroup name=staff groups=local.*\n"
       "usergroup name=LoggedIn groups=misc.*\n",
       "carol", {"readers"}, "10.0.0.7", nullptr, 0, 0,
       "!*,misc.*", "misc.*", 0, 0, 0, 0, "carol", 0},
      {"no access groups and no applying row",
       "usergroup name=staff groups=local.*\n",
       nullptr, {}, "10.0.0.7", nullptr, 0, 0,
       "!*", "", 0, 0, 0, 0, "10.0.0.7", 0},
      {"break stops the scan",
       "usergroup name=staff groups=a.* con=3 daily=100mb break=true\n"
       "usergroup name=loggedin groups=b.* con=7\n",
       "bob", {"staff"}, "10.0.0.7", nullptr, 0, 0,
       "!*,a.*", "a.*", 3, 0, 100.0 * 1024 * 1024, 0, "bob", 0},
      {"a row named * never applies to a plain connection",
       "usergroup name=* groups=all.*\n",
       "bob", {"staff"}, "10.0.0.7", nullptr, 0, 0,
       "!*", "", 0, 0, 0, 0, "bob", 0},
      {"byip on the last applying row: the limit key is the peer",
       "usergroup name=staff groups=a.* force=true\n"
       "usergroup name=loggedin groups=b.* byip=true force=true\n",
       "bob", {"staff"}, "10.0.0.7", "client.example.com", 0, 0,
       "!*,a.*,b.*", "a.*,b.*", 0, 0, 0, 0, "client.example.com", 1},
      {"byip on an earlier row only",
       "usergroup name=staff groups=a.* byip=true\n"
       "usergroup name=loggedin groups=b.*\n",
       "bob", {"staff"}, "10.0.0.7", nullptr, 0, 0,
       "!*,a.*,b.*", "a.*,b.*", 0, 0, 0, 0, "bob", 0},
      {"an empty name applies to a user with groups",
       "usergroup groups=any.* con=4\n",
       "bob", {"x"}, "10.0.0.7", nullptr, 0, 0,
       "!*,any.*", "any.*", 4, 0, 0, 0, "bob", 0},
      {"an empty name does not apply to a user without groups",
       "usergroup groups=any.* con=4\n",
       "bob", {}, "10.0.0.7", nullptr, 0, 0,
       "!*", "", 0, 0, 0, 0, "bob", 0},
      {"the authentication module's limits win",
       "usergroup name=loggedin groups=x.* daily=100mb monthly=2gb\n",
       "bob", {}, "10.0.0.7", nullptr, 0, 5000000,
       "!*,x.*", "x.*", 0, 0, 5000000, 2.0 * 1024 * 1024 * 1024, "bob", 0},
      {"an ip list limits a row: numeric patterns on the address",
       "usergroup name=loggedin groups=in.* ip=10.1.*\n"
       "usergroup name=loggedin groups=named.* ip=*.example.com\n"
       "usergroup name=loggedin groups=out.* ip=10.2.*\n",
       "bob", {}, "10.1.2.3", "news.example.com", 0, 0,
       "!*,in.*,named.*", "in.*,named.*", 0, 0, 0, 0, "bob", 0},
      {"a name that only starts like an address matches no address pattern",
       "usergroup name=loggedin groups=in.* ip=10.1.*\n",
       "bob", {}, "10.9.9.9", "10.1.evil.example", 0, 0,
       "!*", "", 0, 0, 0, 0, "bob", 0},
      {"web reader: lumbrin rows, the lumbrin connection limit elsewhere",
       "g_con_perip_lumbrin 12\n"
       "usergroup name=lumbrin groups=web.* con=3\n"
       "usergroup name=loggedin groups=b.* con=8\n",
       "bob", {}, "127.0.0.1", "10.0.0.7", 1, 0,
       "!*,web.*,b.*", "web.*,b.*", 12, 0, 0, 0, "bob", 0},
      {"web reader: a lumbrin row matches without a login",
       "usergroup name=lumbrin groups=web.* con=3\n"
       "usergroup name=* groups=star.* con=6\n",
       nullptr, {}, "127.0.0.1", "10.0.0.7", 1, 0,
       "!*,web.*", "web.*", 3, 0, 0, 0, "10.0.0.7", 0},
      {"web reader: a row named * applies and keeps its own limit",
       "usergroup name=* groups=star.* con=6\n",
       "bob", {"staff"}, "127.0.0.1", "10.0.0.7", 1, 0,
       "!*,star.*", "star.*", 6, 0, 0, 0, "bob", 0},
  };
  for (const UserGroupCase &c : cases) {
    SCOPED_TRACE(c.what);
    // The global line is written out here with its own value; the text in the row only switches it
    // on. To test another number, both places must change.
    std::string text = std::string("global_settings\n") +
                       (strstr(c.rows, "g_con_perip_lumbrin") ? "g_con_perip_lumbrin 12\n" : "") +
                       "vdomain name=main\n";
    // Global lines of the case go before the domain; the rest into it.
    for (const char *p = c.rows; *p;) {
      // Takes one line at a time. A last line without a line end runs to the end of the text, and
      // p then stops on the closing zero, which ends the loop.
      const char *e = strchr(p, '\n');
      std::string line(p, e ? (size_t)(e - p) : strlen(p));
      // Lines starting with "g_" are left out, since they were put before the vdomain line above
      // and would otherwise land inside the domain.
      if (line.rfind("g_", 0) != 0) text += line + "\n";
      p = e ? e + 1 : p + strlen(p);
    }
    load(text);
    access_link_free(&s_);
    access_link_init(&s_);
    s_.who = &who_;
    // The order matters: the session is new, connect blanks the identity, and only then come the
    // module's limit and the login, which would be lost if they were set earlier.
    connect(c.addr, c.host, c.web);
    s_.auth_daily = c.auth_daily;
    if (c.user) login(c.user, c.groups);
    EXPECT_EQ(1, mini_usergroup(&s_));
    EXPECT_STREQ(access_visible(&s_), c.visible);
    EXPECT_STREQ(access_post(&s_), c.post);
    EXPECT_EQ(s_.user_con, c.con);
    EXPECT_EQ(s_.speed, c.speed);
    EXPECT_DOUBLE_EQ(s_.user_daily, c.daily);
    EXPECT_DOUBLE_EQ(s_.user_monthly, c.monthly);
    EXPECT_STREQ(s_.limit_key, c.key);
    EXPECT_EQ(s_.force, c.force);
    // who_ lets go of the user before the token is freed, as s_ still points to who_ until the
    // next pass makes a new session.
    who_.user = nullptr;
    utoken_free(&token_);
  }
  // The log gathers the messages of all cases, so it is searched once after the loop.
  std::string l = log();
  EXPECT_NE(l.find("usergroup: MATCHED (staff) (staff)"), std::string::npos);
  EXPECT_NE(l.find("Matched because it was a lumbrin connection (lumbrin)"), std::string::npos);
  EXPECT_NE(l.find("limit: Applying authent module daily limit 5000000"), std::string::npos);
  // This line comes from the case with break: 100mb is 100 * 1024 * 1024 = 104857600 bytes,
  // printed with six digits as 1.04858e+08.
  EXPECT_NE(l.find("usergroup: limits con=3 speed=0 daily=1.04858e+08 monthly=0 !*,a.*"), std::string::npos);
}

TEST_F(SetDomain, SecondNameListTakesPartInMatching) {
  load("global_settings\nvdomain name=main\nusergroup name=special groups=s.*\n");
  connect("10.0.0.7");
  login("bob", {"plain"});
  // Puts the name only into the token's second list, after login, because login builds a new
  // token. The row must apply through this list although the first one, holding plain, has no
  // match, as the log line below confirms.
  STRLIST_ADD(&token_->access_groups, "special", 0);
  mini_usergroup(&s_);
  EXPECT_STREQ(access_visible(&s_), "!*,s.*");
  EXPECT_NE(log().find("usergroup: nomatch (special) (plain)"), std::string::npos);
}

TEST_F(SetDomain, AreaRows) {
  // Area rows follow the same pattern: each applying row adds its groups, and the last one gives
  // the name and the limits. In the second case lan sets daily=1mb, but the later row all sets
  // none, so the daily limit ends at 0.
  struct Case {
    const char *what;
    const char *rows;
    const char *addr, *host;
    int result;
    const char *area;
    const char *visible;
    int speed, con;
    double daily;
  } cases[] = {
      {"an empty ip applies to everyone", "area name=everywhere groups=e.* con=4 speed=1k\n", "10.0.0.7", nullptr, 1,
       "everywhere", "!*,e.*", 1024, 4, 0},
      {"by address; the last applying row's name", 
       "area name=lan ip=10.0.* groups=lan.* daily=1mb\n"
       "area name=wan ip=!10.0.* groups=wan.*\n"
       "area name=all groups=all.* speed=0\n",
       "10.0.0.7", nullptr, 1, "all", "!*,lan.*,all.*", 777, 0, 0},
      {"break ends the scan", "area name=a groups=a.* break=true con=2\narea name=b groups=b.*\n", "10.0.0.7",
       nullptr, 1, "a", "!*,a.*", 777, 2, 0},
      {"by confirmed host name", "area name=corp ip=*.corp.example groups=corp.*\n", "10.0.0.7", "pc1.corp.example",
       1, "corp", "!*,corp.*", 777, 0, 0},
      {"no row applies", "area name=lan ip=192.168.* groups=lan.*\n", "10.0.0.7", nullptr, 0, "untouched", "!*",
       777, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    load(std::string("global_settings\nvdomain name=main\n") + c.rows);
    access_link_free(&s_);
    access_link_init(&s_);
    s_.who = &who_;
    connect(c.addr, c.host);
    // Builds the list of visible groups that the area rows then extend. The domain has no groups
    // of its own, so it starts as "!*".
    mini_usergroup(&s_);
    // A mark to show when an area changes the speed: "speed=1k" replaces it with 1024, while a row
    // with speed=0 or without a speed leaves 777 standing.
    s_.speed = 777;
    // Stays as it is when no row applies, so the caller must go by the result and not by the name.
    char area[ACCESS_AREA_SIZE] = "untouched";
    EXPECT_EQ(c.result, mini_area(&s_, area));
    EXPECT_STREQ(area, c.area);
    EXPECT_STREQ(access_visible(&s_), c.visible);
    EXPECT_EQ(s_.speed, c.speed);
    EXPECT_EQ(s_.area_con, c.con);
    EXPECT_DOUBLE_EQ(s_.area_daily, c.daily);
  }
  EXPECT_NE(log().find("area: (all) daily="), std::string::npos);
}

TEST_F(SetDomain, AccessDenied) {
  // Each g_access_deny line is a list of its own, and the refusal quotes the list that matched.
  // For ok.evil.example the first pattern matches, but the later "!" pattern of the same list
  // matches too and lets it in.
  load(
      "global_settings\n"
      "g_access_deny 10.1.*\n"
      "g_access_deny *.evil.example,!ok.evil.example\n"
      "g_access_deny_msg \"go away\"\n"
      "vdomain name=main\n");
  struct Case {
    const char *addr, *host;
    int denied;
    const char *text;
  } cases[] = {
      {"10.1.2.3", nullptr, 1, "(10.1.2.3) (10.1.*) go away"},
      {"10.2.0.1", "x.evil.example", 1, "(x.evil.example) (*.evil.example,!ok.evil.example) go away"},
      {"10.2.0.1", "ok.evil.example", 0, ""},
      {"10.2.0.1", "10.1.evil.org", 0, ""},  // an address pattern never matches a name
      {"10.2.0.1", nullptr, 0, ""},
      {"", "", 0, ""},
  };
  for (const Case &c : cases) {
    access_link_free(&s_);
    access_link_init(&s_);
    s_.who = &who_;
    connect(c.addr, c.host);
    // Gives the new session its view of the settings. The key fits no domain, so replace picks the
    // first and only one, main.
    setdomain(&s_, "10.0.0.1", 1);
    // Starts empty to show that nothing is written for a peer that is let in.
    char out[ACCESS_DENY_SIZE] = "";
    EXPECT_EQ(c.denied, nini_access_denied(&s_, out)) << c.addr << " " << (c.host ? c.host : "");
    EXPECT_STREQ(out, c.text);
  }
}

TEST_F(SetDomain, ClassSelection) {
  load(
      "global_settings\n"
      "vdomain name=main\n"
      "class name=gold users=bob*\n"
      "class name=vip groups=VIP\n"
      "class name=lan from=10.1.*\n"
      "class name=late users=zed from=*.example.com\n");
  struct Case {
    const char *login;
    std::vector<std::string> groups;
    const char *addr, *host;
    int result;
    const char *cls;
  } cases[] = {
      {"bobby", {}, "10.9.0.1", nullptr, 1, "gold"},
      {"carol", {"vip"}, "10.9.0.1", nullptr, 1, "vip"},
      {"carol", {"vip"}, "10.1.0.1", nullptr, 1, "lan"},  // the last qualifying class stays
      {"carol", {}, "10.9.0.1", nullptr, 0, ""},
      {"zed", {}, "10.9.0.1", "h.example.com", 1, "late"},
      {"zed", {}, "10.9.0.1", nullptr, 0, ""},
  };
  for (const Case &c : cases) {
    access_link_free(&s_);
    access_link_init(&s_);
    s_.who = &who_;
    connect(c.addr, c.host);
    login(c.login, c.groups);
    // The domain is chosen before the class, because setclass picks among the classes through the
    // session's view.
    setdomain(&s_, "main", 1);
    EXPECT_EQ(c.result, setclass(&s_, c.login)) << c.login << " " << c.addr;
    // Without a class there is no table to ask for a name, so the handle is tested first and the
    // missing class is shown as "".
    const char *name = vini_handle_class(s_.view) ? vini_get_p(s_.view, NINI_CLASS, "name") : "";
    EXPECT_STREQ(name, c.cls) << c.login << " " << c.addr;
    // The next login frees this token, so the identity drops its pointer now; the last token is
    // left to TearDown.
    who_.user = nullptr;
  }
  EXPECT_NE(log().find("No valid class found for this user"), std::string::npos);
}
