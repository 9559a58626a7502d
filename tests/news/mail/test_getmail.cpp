// Mail into groups on the whole store in a temporary home: article files posted whole or refused
// whole, and the conversion of friendly and hostile mails into articles.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "news/mail/getmail.h"
#include "news/settings/nini.h"
#include "news/store/hist.h"
#include "tests/news/item_test_util.h"

namespace {

class Getmail : public zn_item_test::StoreFixture {
 protected:
  void SetUp() override {
    zn_item_test::StoreFixture::SetUp();
    make_group("mail.test");
    make_group("comp.lang.c");
    make_group("alt.test");
  }
  std::string file(const std::string &name, const std::string &text) {
    std::string path = dir_.path() + "/" + name;
    EXPECT_TRUE(zn_test::write_file(path, text));
    return path;
  }
  // The stored head of an id; "" when it was not stored.
  std::string stored(const std::string &id, std::string *body = nullptr, int *gid = nullptr) {
    int g = -1, number = -1;
    if (!hist_lookup(id.c_str(), &g, &number, 0) || number < 1) return "";
    if (gid) *gid = g;
    if (body) *body = zn_item_test::read_body(g, number).text;
    return zn_item_test::read_head(g, number);
  }
  int count(const std::string &group) { return zn_item_test::group_count(group); }
  std::string last_head(const std::string &group, std::string *body = nullptr) {
    return zn_item_test::newest_head(group, body);
  }
  int convert(const std::string &mail, const std::string &group, const std::string &header, std::string *reason,
              const std::string &user = "mailbox") {
    getmail_rule rule{};
    snprintf(rule.group, sizeof rule.group, "%s", group.c_str());
    snprintf(rule.header, sizeof rule.header, "%s", header.c_str());
    snprintf(rule.user, sizeof rule.user, "%s", user.c_str());
    std::string path = file("popin_test.tmp", mail);
    char why[GETMAIL_TEXT] = "";
    int fate = getmail_convert(&rule, path.c_str(), why);
    if (reason) *reason = why;
    return fate;
  }
};

std::string article(const std::string &id, const std::string &group = "mail.test") {
  return "From: Poster <poster@example.com>\r\nNewsgroups: " + group + "\r\nSubject: file " + id +
         "\r\nMessage-ID: " + id + "\r\n\r\nbody of " + id + "\r\n";
}

TEST_F(Getmail, ArticleFileIsPostedWithItsOwnOrTheGivenId) {
  char reason[GETMAIL_TEXT] = "";
  std::string path = file("a1.txt", article("<a1@example.com>"));
  ASSERT_EQ(1, getmail_post_item(path.c_str(), "mailbox", "<given@example.com>", reason)) << reason;
  std::string body;
  std::string head = stored("<a1@example.com>", &body);
  EXPECT_NE(std::string::npos, head.find("Subject: file <a1@example.com>")) << head;
  EXPECT_NE(std::string::npos, body.find("body of <a1@example.com>"));
  EXPECT_EQ("", stored("<given@example.com>"));

  // Without a Message-ID the given one names it.
  std::string none = "From: p@example.com\r\nNewsgroups: mail.test\r\nSubject: no id\r\n\r\ntext\r\n";
  path = file("a2.txt", none);
  ASSERT_EQ(1, getmail_post_item(path.c_str(), "", "<given@example.com>", reason)) << reason;
  EXPECT_NE(std::string::npos, stored("<given@example.com>").find("Subject: no id"));
}

TEST_F(Getmail, ArticleFileRefusalsTellWhetherToTryAgain) {
  struct row {
    const char *name;
    std::string text;  // "" for a missing file
    int retry;
    const char *reason;
  };
  std::string big = article("<big@example.com>");
  big += std::string(GETMAIL_MAIL_MAX, 'x');
  const row rows[] = {
      {"missing", "", 1, "Could not open"},
      {"too big", big, 0, "Message exceeded limit"},
      {"unknown group", article("<nogroup@example.com>", "no.such.group"), 0, ""},
      {"no newsgroups", "From: p@example.com\r\nSubject: x\r\n\r\nx\r\n", 0, "Newsgroups"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    std::string path = r.text.empty() ? dir_.path() + "/missing.txt" : file("r.txt", r.text);
    char reason[GETMAIL_TEXT] = "";
    int retry = -1;
    EXPECT_EQ(0, getmail_post_item(path.c_str(), "mailbox", "<r@example.com>", reason, &retry));
    EXPECT_EQ(r.retry, retry);
    EXPECT_NE(std::string::npos, std::string(reason).find(r.reason)) << reason;
    EXPECT_NE("No reason defined yet", std::string(reason));
  }
  // Nothing of the big one went in, not even a cut head and body.
  EXPECT_EQ("", stored("<big@example.com>"));
  EXPECT_EQ(0, count("mail.test"));
}

TEST_F(Getmail, ArticleFileAtTheLimitIsTakenWhole) {
  std::string text = article("<edge@example.com>");
  std::string line(70, 'y');
  line += "\r\n";
  while (text.size() + line.size() <= (size_t)GETMAIL_MAIL_MAX) text += line;
  text.append((size_t)GETMAIL_MAIL_MAX - text.size(), 'z');
  ASSERT_EQ((size_t)GETMAIL_MAIL_MAX, text.size());
  std::string path = file("edge.txt", text);
  char reason[GETMAIL_TEXT] = "";
  reconfigure("\tg_msg_max \"20mb\"\n");
  ASSERT_EQ(1, getmail_post_item(path.c_str(), "mailbox", "", reason)) << reason;
  std::string body;
  stored("<edge@example.com>", &body);
  EXPECT_GT(body.size(), (size_t)GETMAIL_MAIL_MAX - 1000);
}

}  // namespace

namespace {

std::string mail(const std::string &head, const std::string &body = "Hello from the mail.\r\n") {
  return "From: Mailer <mailer@example.com>\r\nSubject: mail test\r\n" + head + "\r\n" + body;
}

// Friendly and hostile mails by a rule that takes the group from To (comp.* or mail.*): each is
// posted cleanly or refused for good; what a post must and must not carry.
TEST_F(Getmail, MailsBecomeCleanArticlesOrCleanRefusals) {
  struct row {
    const char *name;
    std::string mail;
    int fate;
    const char *group;           // where it lands when posted
    std::vector<std::string> has;     // in the stored head
    std::vector<std::string> lacks;   // not in the stored head
  };
  std::string nul_mail = mail("To: mail.test@example.com\r\nMessage-ID: <nul@example.com>\r\n", std::string("a\0b\r\n", 5));
  std::string long_line(5000, 'L');
  const row rows[] = {
      {"plain", mail("To: Group <comp.lang.c@example.com>\r\nMessage-ID: <plain@example.com>\r\n"), GETMAIL_POSTED,
       "comp.lang.c", {"Newsgroups: comp.lang.c", "X-Gateway-From: ", "Message-ID: <plain@example.com>"}, {"\nTo:"}},
      {"group outside the rule", mail("To: alt.test@example.com\r\n"), GETMAIL_REFUSED, "", {}, {}},
      {"no address", mail("To: \r\n"), GETMAIL_REFUSED, "", {}, {}},
      {"crosspost in the local part", mail("To: comp.lang.c,mail.test@example.com\r\n"), GETMAIL_REFUSED, "", {}, {}},
      {"newsgroups of its own", mail("To: mail.test@example.com\r\nMessage-ID: <ng@example.com>\r\nNewsgroups: alt.test\r\n"),
       GETMAIL_POSTED, "mail.test", {"Newsgroups: mail.test"}, {"alt.test"}},
      {"steering headers", mail("To: mail.test@example.com\r\nMessage-ID: <steer@example.com>\r\nControl: cancel <plain@example.com>\r\n"
                                "Approved: mod@example.com\r\nSupersedes: <plain@example.com>\r\nPath: evil!host\r\n"
                                "Xref: evil mail.test:99\r\nAlso-Control: newgroup x.y\r\n"),
       GETMAIL_POSTED, "mail.test",
       {"X-Original-Control: cancel", "X-Original-Approved: mod@", "X-Original-Supersedes:", "X-Original-Path: evil",
        "X-Original-Xref: evil", "X-Original-Also-Control:"},
       {"\nControl:", "\nApproved:", "\nSupersedes:", "\nXref: evil", "evil!host!", "\nAlso-Control:"}},
      {"injection through a folded To", mail("To: mail.test@example.com\r\n Newsgroups: comp.lang.c\r\nMessage-ID: <fold@example.com>\r\n"),
       GETMAIL_POSTED, "mail.test", {"Newsgroups: mail.test"}, {"comp.lang.c"}},
      {"injection through a bare CR", mail("To: mail.test@example.com\rNewsgroups: comp.lang.c\r\nMessage-ID: <cr@example.com>\r\n"),
       GETMAIL_POSTED, "mail.test", {"Newsgroups: mail.test"}, {"comp.lang.c"}},
      {"two Message-IDs", mail("To: mail.test@example.com\r\nMessage-ID: <one@example.com>\r\nMessage-ID: <two@example.com>\r\n"),
       GETMAIL_POSTED, "mail.test", {"Message-ID: <one@example.com>"}, {"two@example.com"}},
      {"unusable Message-ID", mail("To: mail.test@example.com\r\nMessage-ID: <bad id@example.com> junk\r\n"), GETMAIL_POSTED,
       "mail.test", {"Message-ID: <"}, {"bad id"}},
      {"Message-ID the store refuses", mail("To: mail.test@example.com\r\nMessage-ID: <@example.com>\r\n"),
       GETMAIL_POSTED, "mail.test", {"Message-ID: <"}, {"<@example.com>"}},
      {"NUL bytes", nul_mail, GETMAIL_POSTED, "mail.test", {"Subject: mail test"}, {}},
      {"bare LF", "From: m@example.com\nSubject: bare\nTo: mail.test@example.com\nMessage-ID: <lf@example.com>\n\nline one\nline two\n",
       GETMAIL_POSTED, "mail.test", {"Subject: bare\r\n"}, {}},
      {"endless lines", mail("To: mail.test@example.com\r\nMessage-ID: <long@example.com>\r\nX-Long: " + long_line + "\r\n",
                             long_line + "\r\n"),
       GETMAIL_POSTED, "mail.test", {"X-Long: LLL"}, {}},
      {"broken MIME", mail("To: mail.test@example.com\r\nMessage-ID: <mime@example.com>\r\nMIME-Version: 1.0\r\n"
                           "Content-Type: multipart/mixed; boundary=\"never\r\n",
                           "--nev\r\nContent-Type: application/octet-stream; name=\"\r\n\r\n=?=?\r\n"),
       GETMAIL_POSTED, "mail.test", {"MIME-Version: 1.0"}, {}},
      {"loop", mail("To: mail.test@example.com\r\nX-Gateway-From: " + std::string(nini_host_name()) + "\r\n"), GETMAIL_REFUSED,
       "", {}, {}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    std::string reason;
    int before = count("mail.test") + count("comp.lang.c") + count("alt.test");
    ASSERT_EQ(r.fate, convert(r.mail, "comp.*,mail.*", "To", &reason)) << reason;
    int after = count("mail.test") + count("comp.lang.c") + count("alt.test");
    if (r.fate != GETMAIL_POSTED) {
      EXPECT_EQ(before, after);
      continue;
    }
    ASSERT_EQ(before + 1, after);
    std::string body;
    std::string head = last_head(r.group, &body);
    for (const std::string &s : r.has) EXPECT_NE(std::string::npos, head.find(s)) << s << "\n" << head;
    for (const std::string &s : r.lacks) EXPECT_EQ(std::string::npos, head.find(s)) << s << "\n" << head;
    // One Message-ID line; no line past 998 characters, no bare line end, no NUL.
    size_t first = head.find("\nMessage-ID:");
    ASSERT_NE(std::string::npos, first) << head;
    EXPECT_EQ(std::string::npos, head.find("\nMessage-ID:", first + 1)) << head;
    std::string all = head + body;
    EXPECT_EQ(std::string::npos, all.find('\0'));
    size_t at = 0;
    for (size_t nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1) {
      EXPECT_LE(nl - at, 999u);
      EXPECT_TRUE(nl > 0 && all[nl - 1] == '\r') << "bare LF at " << nl;
    }
  }
}

// The group of a plain rule, the kept To and Cc, and the mail without a Message-ID: the id is
// made from the mail's bytes, so the same mail offered again is a duplicate.
TEST_F(Getmail, PlainRuleKeepsAddressesOnRequestAndKnowsARepeatedMail) {
  reconfigure("\tg_getmail_keep_to true\n\tg_getmail_add \"X-Added: one\"\n\tg_getmail_add \"X-Added: two\"\n"
              "\tg_manager \"boss@example.com\"\n");
  std::string m = mail("To: someone@example.com\r\n  folded@example.com\r\nCc: other@example.com\r\n");
  std::string reason;
  ASSERT_EQ(GETMAIL_POSTED, convert(m, "mail.test", "", &reason, "box1")) << reason;
  ASSERT_EQ(1, count("mail.test"));
  std::string head = last_head("mail.test");
  for (const char *s : {"X-Original-To: someone@", "\n folded@", "X-Original-Cc: other@", "X-Added: one\r\n",
                        "X-Added: two\r\n", "X-Gateway-Administrator: boss@example.com", "Newsgroups: mail.test"})
    EXPECT_NE(std::string::npos, head.find(s)) << s << "\n" << head;
  EXPECT_EQ(GETMAIL_REFUSED, convert(m, "mail.test", "", &reason, "box1"));
  EXPECT_NE(std::string::npos, reason.find("uplicate")) << reason;
  EXPECT_EQ(1, count("mail.test"));

  // Without the setting To and Cc go with their folded lines.
  reconfigure("");
  ASSERT_EQ(GETMAIL_POSTED, convert(mail("To: a@example.com\r\n  b@example.com\r\nCc: c@example.com\r\nX-Kept: yes\r\n"),
                                    "mail.test", "", &reason))
      << reason;
  head = last_head("mail.test");
  EXPECT_EQ(std::string::npos, head.find(" b@example.com")) << head;
  EXPECT_EQ(std::string::npos, head.find("c@example.com")) << head;
  EXPECT_NE(std::string::npos, head.find("X-Kept: yes")) << head;
}

TEST_F(Getmail, TargetGroupIsTheFirstAddressLocalPart) {
  struct row {
    const char *value;
    const char *rule;
    const char *group;  // "" refused
  } rows[] = {
      {" Comp.Lang.C@example.com", "comp.*", "comp.lang.c"},
      {"\"Name\" <comp.lang.c@example.com>, alt.test@example.com", "", "comp.lang.c"},
      {"alt.test@example.com", "comp.*", ""},
      {"<a.b,c.d@example.com>", "", ""},
      {"nodot@example.com", "", ""},
      {"", "", ""},
  };
  for (const row &r : rows) {
    char out[GETMAIL_TEXT] = "x";
    int ok = getmail_target_group("To:", r.value, r.rule, out);
    EXPECT_EQ(r.group[0] ? 1 : 0, ok) << r.value;
    if (ok) {
      EXPECT_STREQ(r.group, out);
    }
  }
  char out[GETMAIL_TEXT];
  EXPECT_EQ(1, getmail_target_group("", "ignored", "a.b,c.d", out));
  EXPECT_STREQ("a.b,c.d", out);
}

// Until the server plugs the performance log in, its tick takes no sample and flushes nothing.
TEST_F(Getmail, PerformanceTickIsQuietWhileTheLogIsOff) {
  EXPECT_EQ(0, perflog_tick());
  EXPECT_EQ(std::string::npos, log().find("perflog:")) << log();
}

}  // namespace
