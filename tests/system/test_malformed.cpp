// Malformed and hostile articles, one file each under tests/data/malformed, fed to the built
// server by TAKETHIS, IHAVE and POST on one connection per mode: each gets its reply, the next
// command on the same connection is still read as one, and what was taken reads back by ARTICLE
// with its body byte for byte.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "news/store/group.h"
#include "tests/news/nntp_test_util.h"
#include "tests/news/read_fixture.h"

namespace {

using nntp_test::Client;
using zn_read_test::ReadHome;

constexpr long long k_msg_max = 16384;  // g_msg_max of the server: 16kb

std::string tagged(std::string text, const std::string &tag) {
  for (size_t at = text.find("@ID@"); at != std::string::npos; at = text.find("@ID@", at)) text.replace(at, 4, tag);
  return text;
}

// The article of a corpus file with "@ID@" made the mode's tag; read as bytes.
std::string corpus(const std::string &name, const std::string &tag) {
  return tagged(zn_test::read_file(std::string(ZN_SOURCE_DIR) + "/tests/data/malformed/" + name + ".art"), tag);
}

// The article as a client puts it on the wire, ended as every sender ends it: a last line
// without its line end gets one before the "." line.
std::string framed(const std::string &art) {
  if (art.empty() || (art.size() >= 2 && art.compare(art.size() - 2, 2, "\r\n") == 0)) return art;
  return art + "\r\n";
}

// The text after the header's blank line, whatever ends its lines (CR LF, LF or CR alone, as the
// server splits them); "" when there is none.
std::string body_after_head(const std::string &art) {
  for (size_t at = 0; at < art.size();) {
    size_t eol = art.find_first_of("\r\n", at);
    if (eol == std::string::npos) return "";
    size_t next = eol + (art.compare(eol, 2, "\r\n") == 0 ? 2 : 1);
    if (eol == at) return art.substr(next);
    at = next;
  }
  return "";
}

// The logical header lines of an article, split as the server splits them (at CR LF, LF or CR
// alone); a folded line stays one, its folds made CR LF.
std::vector<std::string> head_lines(const std::string &art) {
  std::vector<std::string> out;
  for (size_t at = 0; at < art.size();) {
    size_t eol = art.find_first_of("\r\n", at);
    if (eol == std::string::npos) eol = art.size();
    std::string line = art.substr(at, eol - at);
    if (line.empty()) break;
    if (!out.empty() && (line[0] == ' ' || line[0] == '\t'))
      out.back() += "\r\n" + line;
    else
      out.push_back(line);
    at = eol + (art.compare(eol, 2, "\r\n") == 0 ? 2 : 1);
  }
  return out;
}

struct corpus_case {
  const char *file;
  const char *offer;  // the id on the TAKETHIS and IHAVE lines
  const char *why;    // a feed's refusal text; "" when a feed's article is taken
  const char *post;   // the refusal text of POST; "" when the post is taken
  const char *stored; // the id it is stored under ("" for the id POST recommended)
  // Header lines the stored head holds besides the sent ones (Path is checked apart); the sent
  // lines given in gone it does not hold.
  std::vector<std::string> more = {}, gone = {};
};

// What each file gets. "@ID@" is the mode's tag: take, ihav or post.
#define MID(name) "<@ID@." name "@mal.test>"
const std::vector<corpus_case> &cases() {
  static const std::string mid250 = "<@ID@." + std::string(250 - 16, 'm') + "@mal.test>";
  static const std::string mid251 = "<@ID@." + std::string(251 - 16, 'm') + "@mal.test>";
  static const std::vector<corpus_case> all = {
      {"plain", MID("plain"), "", "", MID("plain")},
      // Required headers: a feed needs groups and an id; a poster also a From, and gets an id.
      {"no-from", MID("no-from"), "", "Header (From) is required", MID("no-from")},
      {"no-newsgroups", MID("no-newsgroups"), "Nothing found in Newsgroups: ()", "Nothing found in Newsgroups: ()", ""},
      {"no-message-id", MID("no-message-id"), "No Message-ID in message", "", ""},
      {"no-path", MID("no-path"), "", "", MID("no-path")},
      {"no-subject-no-date", MID("no-subject-no-date"), "", "", MID("no-subject-no-date")},
      // A later header of a name replaces an earlier one.
      {"dup-subject", MID("dup-subject"), "", "", MID("dup-subject"), {}, {"Subject: corpus case"}},
      {"dup-message-id", MID("dup-message-id"), "", "", MID("dup-message-id.second"), {},
       {"Message-ID: " MID("dup-message-id")}},
      {"dup-newsgroups", MID("dup-newsgroups"), "", "", MID("dup-newsgroups"), {"Xref: fixture.test mal.many.002:"},
       {"Newsgroups: mal.test"}},
      {"mid-no-brackets", "@ID@.mid-no-brackets@mal.test", "Missing opening angle bracket",
       "Missing opening angle bracket", ""},
      {"mid-250", mid250.c_str(), "", "", mid250.c_str()},
      {"mid-251", mid251.c_str(), "MessageID is too long", "MessageID is too long", ""},
      {"mid-blank", "<@ID@.mid blank@mal.test>", "Invalid character in MessageID", "Invalid character in MessageID", ""},
      {"mid-eight-bit", "<@ID@.mid-\xe9ight-bit@mal.test>", "Invalid character in MessageID",
       "Invalid character in MessageID", ""},
      {"mid-inner-bracket", "<@ID@>.mid-inner-bracket@mal.test>", "Closing angle bracket at 6th char of MID",
       "Closing angle bracket at 6th char of MID", ""},
      {"long-header-1200", MID("long-header-1200"), "", "", MID("long-header-1200")},
      {"long-header-4000", MID("long-header-4000"), "", "", MID("long-header-4000")},
      {"long-subject-1500", MID("long-subject-1500"), "", "", MID("long-subject-1500")},
      // A fold is kept, its tab made one blank.
      {"folded-headers", MID("folded-headers"), "", "", MID("folded-headers"),
       {"Newsgroups: mal.test,\r\n mal.many.001\r\n", "Subject: a subject\r\n folded over two lines\r\n",
        "Xref: fixture.test mal.test:"},
       {"Newsgroups: mal.test,\r\n\tmal.many.001", "Subject: a subject\r\n\tfolded over two lines"}},
      {"fold-first-line", MID("fold-first-line"), "", "", MID("fold-first-line"), {},
       {" a continuation with nothing before it"}},
      // The name of a header ends at its first colon, blank or tab.
      {"header-junk", MID("header-junk"), "", "", MID("header-junk"), {"a: line without a colon\r\n", "X-Empty: \r\n"},
       {"a line without a colon", "X-Empty:", ":no name"}},
      {"eight-bit-header", MID("eight-bit-header"), "", "", MID("eight-bit-header")},
      {"bad-utf8-header", MID("bad-utf8-header"), "", "", MID("bad-utf8-header")},
      // The store reads a zero byte as damage: it is never taken in.
      {"nul-header", MID("nul-header"), "Article holds a NUL byte", "Article holds a NUL byte", ""},
      {"nul-body", MID("nul-body"), "Article holds a NUL byte", "Article holds a NUL byte", ""},
      {"bare-lf-body", MID("bare-lf-body"), "", "", MID("bare-lf-body")},
      {"bare-lf-header", MID("bare-lf-header"), "", "", MID("bare-lf-header")},
      // A CR ends a header line (what follows it here has no name and is dropped); the body
      // keeps its bytes.
      {"bare-cr-blank-line", MID("bare-cr-blank-line"), "", "", MID("bare-cr-blank-line")},
      {"bare-cr", MID("bare-cr"), "", "", MID("bare-cr"), {}, {"right"}},
      {"lone-dot", MID("lone-dot"), "", "", MID("lone-dot")},
      {"double-dot", MID("double-dot"), "", "", MID("double-dot")},
      {"empty-body", MID("empty-body"), "", "", MID("empty-body")},
      {"no-blank-line", MID("no-blank-line"), "", "", MID("no-blank-line")},
      {"no-final-crlf", MID("no-final-crlf"), "", "", MID("no-final-crlf")},
      {"empty-article", MID("empty-article"), "Nothing found in Newsgroups: ()", "Nothing found in Newsgroups: ()", ""},
      {"many-groups", MID("many-groups"), "", "", MID("many-groups"), {"Xref: fixture.test mal.many.001:"}},
      // Control messages are articles; a cancel goes to control.cancel.
      {"control-cancel", MID("control-cancel"), "", "", MID("control-cancel"), {"Xref: fixture.test control.cancel:"}},
      {"control-newgroup", MID("control-newgroup"), "", "", MID("control-newgroup")},
      {"control-rmgroup", MID("control-rmgroup"), "", "", MID("control-rmgroup")},
      {"control-checkgroups", MID("control-checkgroups"), "", "", MID("control-checkgroups")},
      {"long-body-line", MID("long-body-line"), "", "", MID("long-body-line")},
      {"size-under", MID("size-under"), "", "", MID("size-under")},
      {"size-limit", MID("size-limit"), "message size exceeded", "message size exceeded", ""},
      {"size-over", MID("size-over"), "message size exceeded", "message size exceeded", ""},
  };
  return all;
}
#undef MID

class Malformed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new ReadHome;
    home_->more_fill = [] {
      bool ok = true;
      std::vector<std::string> names{"mal.test", "mal.cut", "control.cancel"};
      for (int i = 1; i <= 300; i++) {
        char name[32];
        snprintf(name, sizeof name, "mal.many.%03d", i);
        names.push_back(name);
      }
      for (const std::string &g : names) {
        int gid = -1;
        ok = ok && group_create(g.c_str(), 0, &gid, "corpus") == 1;
      }
      return ok;
    };
    ASSERT_TRUE(home_->fill());
    ASSERT_TRUE(home_->start("\tg_access_feed \"127.0.0.1\"\n\tg_msg_max \"16kb\"\n")) << home_->output();
  }
  static void TearDownTestSuite() {
    EXPECT_TRUE(home_->stop()) << home_->output();
    delete home_;
    home_ = nullptr;
  }
  void connect(Client &c) {
    ASSERT_TRUE(c.connect_to("127.0.0.1", home_->port));
    std::string greeting = c.line_or_empty();
    ASSERT_EQ(0u, greeting.rfind("200 ", 0)) << greeting;
  }
  // The reply to ARTICLE id on c: its status line, and the text after it without the end line.
  static std::string article(Client &c, const std::string &id, std::string *text) {
    c.send("ARTICLE " + id + "\r\n");
    std::string status = c.line_or_empty();
    text->clear();
    if (status.rfind("220 ", 0) != 0) return status;
    std::string all = c.until("\r\n.\r\n");
    if (all.size() >= 3) *text = all.substr(0, all.size() - 3);
    return status;
  }
  // The stored article id reads back: the sent body byte for byte after the head, every sent
  // header line (but Path, and those of gone) with the lines of more in the head, and Path with
  // this server's name in front.
  void expect_stored(Client &c, const corpus_case &k, const std::string &tag, const std::string &id,
                     const std::string &sent) {
    std::string text;
    std::string status = article(c, id, &text);
    ASSERT_EQ("220 ", status.substr(0, 4)) << id;
    size_t end = text.find("\r\n\r\n");
    ASSERT_NE(std::string::npos, end) << text;
    std::string head = "\r\n" + text.substr(0, end + 2);
    EXPECT_EQ(body_after_head(sent), text.substr(end + 4)) << "the body as sent";
    std::vector<std::string> gone;
    for (const std::string &g : k.gone) gone.push_back(tagged(g, tag));
    for (const std::string &line : head_lines(sent)) {
      if (line.empty()) continue;
      bool is_gone = false;
      for (const std::string &g : gone) is_gone = is_gone || g == line;
      if (line.rfind("Path: ", 0) == 0) {
        EXPECT_NE(std::string::npos, head.find("\r\nPath: fixture.test!" + line.substr(6) + "\r\n")) << head;
      } else if (is_gone) {
        EXPECT_EQ(std::string::npos, head.find("\r\n" + line + "\r\n")) << head;
      } else {
        EXPECT_NE(std::string::npos, head.find("\r\n" + line + "\r\n")) << "sent line " << line << " in\n" << head;
      }
    }
    EXPECT_NE(std::string::npos, head.find("\r\nMessage-ID: " + id + "\r\n")) << head;
    for (const std::string &more : k.more)
      EXPECT_NE(std::string::npos, head.find("\r\n" + tagged(more, tag))) << more << " in\n" << head;
  }

  // What the control messages and the long Newsgroups line of the mode tag left: no group made
  // or removed, none the article did not name filled, and the article a cancel named (from a
  // feed or an anonymous poster) still there.
  static void expect_groups_and_cancel(Client &reader, const std::string &tag) {
    reader.send("GROUP mal.created\r\nGROUP mal.many.300\r\nGROUP mal.cut\r\n");
    EXPECT_EQ("411 ", reader.line_or_empty().substr(0, 4)) << "newgroup made nothing";
    EXPECT_EQ("211 ", reader.line_or_empty().substr(0, 4)) << "rmgroup removed nothing";
    EXPECT_EQ("211 0 ", reader.line_or_empty().substr(0, 6)) << "a group the article does not name is empty";
    std::string text;
    std::string status = article(reader, "<" + tag + ".plain@mal.test>", &text);
    EXPECT_EQ("220", status.substr(0, 3)) << status;
    // Folds, bare CRs and 8-bit bytes of the heads stay inside their overview fields.
    reader.send("GROUP mal.test\r\n");
    std::string group = reader.line_or_empty();
    ASSERT_EQ("211 ", group.substr(0, 4)) << group;
    int count = 0, low = 0, high = 0;
    ASSERT_EQ(3, sscanf(group.c_str(), "211 %d %d %d", &count, &low, &high)) << group;
    reader.send("XOVER " + std::to_string(low) + "-" + std::to_string(high) + "\r\n");
    ASSERT_EQ("224", reader.line_or_empty().substr(0, 3));
    int lines = 0;
    for (std::string l; reader.line(&l) && l != ".";) {
      lines++;
      EXPECT_NE(0, atoi(l.c_str())) << l;
      EXPECT_LE(7, std::count(l.begin(), l.end(), '\t')) << l;
      EXPECT_EQ(std::string::npos, l.find_first_of("\r\n")) << l;
    }
    EXPECT_LT(0, lines);
  }

  static ReadHome *home_;
};

ReadHome *Malformed::home_ = nullptr;

TEST_F(Malformed, TakethisAnswersEachAndStoresWhatItTakes) {
  Client c, reader;
  connect(c);
  connect(reader);
  c.send("MODE STREAM\r\n");
  ASSERT_EQ("203 StreamOK", c.line_or_empty());
  for (const corpus_case &k : cases()) {
    SCOPED_TRACE(k.file);
    std::string art = framed(corpus(k.file, "take")), offer = tagged(k.offer, "take");
    c.send("TAKETHIS " + offer + "\r\n" + art + ".\r\nDATE\r\n");
    std::string shown = offer.substr(0, offer.find(' '));
    std::string want = k.why[0] ? "439 " + shown + " " + k.why : "239 " + shown + " article stored ok";
    EXPECT_EQ(want, c.line_or_empty(30000));
    EXPECT_EQ("111 ", c.line_or_empty().substr(0, 4)) << "the next command is read as one";
    if (!k.why[0]) expect_stored(reader, k, "take", tagged(k.stored, "take"), art);
  }
  expect_groups_and_cancel(reader, "take");
  c.send("QUIT\r\n");
  EXPECT_EQ("205 ", c.line_or_empty().substr(0, 4));
}

TEST_F(Malformed, IhaveAnswersEachAndStoresWhatItTakes) {
  Client c, reader;
  connect(c);
  connect(reader);
  for (const corpus_case &k : cases()) {
    SCOPED_TRACE(k.file);
    std::string art = framed(corpus(k.file, "ihav")), offer = tagged(k.offer, "ihav");
    c.send("IHAVE " + offer + "\r\n");
    std::string first = c.line_or_empty();
    std::string shown = offer.substr(0, offer.find(' '));
    if (shown[0] != '<' || shown.back() != '>' || shown.size() > 250) {
      // An id a feed may not offer: nothing is sent after the refusal.
      EXPECT_EQ("437 " + shown + " invalid mid", first);
    } else {
      ASSERT_EQ("335 " + offer + " yes please send that.", first);
      c.send(art + ".\r\n");
      EXPECT_EQ(k.why[0] ? "437  " + std::string(k.why) : "235  article stored ok", c.line_or_empty(30000));
    }
    c.send("DATE\r\n");
    EXPECT_EQ("111 ", c.line_or_empty().substr(0, 4)) << "the next command is read as one";
    if (!k.why[0]) expect_stored(reader, k, "ihav", tagged(k.stored, "ihav"), art);
  }
  expect_groups_and_cancel(reader, "ihav");
  c.send("QUIT\r\n");
  EXPECT_EQ("205 ", c.line_or_empty().substr(0, 4));
}

TEST_F(Malformed, PostAnswersEachAndStoresWhatItTakes) {
  Client c, reader;
  connect(c);
  connect(reader);
  for (const corpus_case &k : cases()) {
    SCOPED_TRACE(k.file);
    std::string art = framed(corpus(k.file, "post"));
    c.send("POST\r\n");
    std::string first = c.line_or_empty();
    ASSERT_EQ("340 ", first.substr(0, 4)) << first;
    std::string recommended = first.substr(first.rfind(' ') + 1);
    c.send(art + ".\r\nDATE\r\n");
    EXPECT_EQ(k.post[0] ? "441 Fail: " + std::string(k.post) : "240 article posted ok", c.line_or_empty(30000));
    EXPECT_EQ("111 ", c.line_or_empty().substr(0, 4)) << "the next command is read as one";
    if (!k.post[0]) {
      // The server's own lines of a local post.
      corpus_case posted = k;
      posted.more.insert(posted.more.end(), {"NNTP-Posting-Host: 127.0.0.1\r\n", "X-Trace: fixture.test "});
      if (art.find("\nDate: ") == std::string::npos) posted.more.push_back("Date: ");
      expect_stored(reader, posted, "post", k.stored[0] ? tagged(k.stored, "post") : recommended, art);
    }
  }
  expect_groups_and_cancel(reader, "post");
  c.send("QUIT\r\n");
  EXPECT_EQ("205 ", c.line_or_empty().substr(0, 4));
}

// The size cases lie just below, at and just above the server's limit.
TEST_F(Malformed, SizeCasesFrameTheLimit) {
  EXPECT_EQ(k_msg_max - 1, (long long)corpus("size-under", "take").size());
  EXPECT_EQ(k_msg_max, (long long)corpus("size-limit", "take").size());
  EXPECT_EQ(k_msg_max + 1, (long long)corpus("size-over", "take").size());
}

// The posting rights read the groups of the whole header, however long its lines: a header
// line's text past its first 1000 bytes is no header of its own.
TEST(MalformedPost, LongHeaderLineHidesNoGroupsFromThePostingRights) {
  ReadHome home;
  ASSERT_TRUE(home.fill());
  ASSERT_TRUE(home.start("", "\tusergroup name=notloggedin ip=127.0.0.1 groups=* post=fix.read\n")) << home.output();
  Client c;
  ASSERT_TRUE(c.connect_to("127.0.0.1", home.port));
  ASSERT_EQ("200 ", c.line_or_empty().substr(0, 4));
  c.send("POST\r\n");
  ASSERT_EQ("340 ", c.line_or_empty().substr(0, 4));
  c.send(corpus("post-rights-long-line", "post") + ".\r\n");
  EXPECT_EQ("440 Cannot post to (fix.secret) (127.0.0.1) ()", c.line_or_empty(30000));
  Client reader;
  ASSERT_TRUE(reader.connect_to("127.0.0.1", home.port));
  ASSERT_EQ("200 ", reader.line_or_empty().substr(0, 4));
  reader.send("HEAD <post.post-rights-long-line@mal.test>\r\nQUIT\r\n");
  EXPECT_EQ("430", reader.line_or_empty().substr(0, 3)) << "nothing was stored";
  EXPECT_TRUE(home.stop()) << home.output();
}

}  // namespace
