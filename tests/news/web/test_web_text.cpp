// Text beyond ASCII through both web front ends of the built server: encoded header words arrive
// over NNTP and are shown decoded (and still escaped) on UTF-8 pages, the admin's article page
// shows the article as stored, the reader's posts declare their charset and encode their headers,
// and the status page names its timing slots. curl and raw sockets read the exact bytes,
// headless Chromium the rendered pages.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "runtime/decode.h"
#include "runtime/pwhash.h"
#include "tests/news/news_server_util.h"
#include "tests/support/zn_test.h"
#include "tests/support/zn_web.h"

namespace web_text {

using namespace std::chrono_literals;

const char *const k_password = "Gr33n-tea-pot";
const char *const k_group = "text.test";

// The articles the suite posts: their headers as they travel, and what a reader should see.
struct Posted {
  // The wire forms are sent as they stand, while subject_shown is written out by hand, so the
  // subjects are checked against text that no decoder produced.
  const char *subject_wire, *subject_shown, *from_wire, *from_name, *body;
};
// The first subject joins two words in different charsets: the blank between them is dropped and
// the underscore supplies the space. The literal is split before "e" because that letter would be
// read as another digit of \x9F. The body's line with two dots is a stuffed line that starts with
// one dot.
const Posted k_posts[] = {
    {"=?UTF-8?B?R3LDvMOfZQ==?= =?ISO-8859-1?Q?_und_K=F6ln?=", "Gr\xC3\xBC\xC3\x9F" "e und K\xC3\xB6ln",
     "=?UTF-8?B?SsO8cmdlbiBN?= <jm@fix.test>", "J\xC3\xBCrgen M",
     "First line\r\n..leading dot line\r\nPrice 5 \xE2\x82\xAC\r\n"},
    {"=?UTF-8?Q?=3Cscript=3Ealert(1)=3C/script=3E?=", "<script>alert(1)</script>", "x@fix.test", "x@fix.test",
     "Markup\r\n"},
    {"=?windows-1252?Q?=80_price?=", "\xE2\x82\xAC price", "\"Plain Name\" <p@fix.test>", "Plain Name", "Euro\r\n"},
};

zn_test::TempDir *g_home = nullptr;
zn_news_test::Server *g_server = nullptr;
int g_nntp = 0, g_admin = 0, g_reader = 0;
// Filled in the order of k_posts, so g_numbers[0] belongs to k_posts[0] whatever numbers the
// server gave out.
std::vector<int> g_numbers;  // the article number of each of k_posts

// Escapes text the way the admin pages are expected to. Bytes of UTF-8 characters fall into the
// default case and pass unchanged; quotes become numeric references.
std::string html_text(const std::string &text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string decoded(const std::string &wire) {
  // The decoder works inside this buffer and the text can grow: the single windows-1252 byte 80
  // becomes the three bytes E2 82 AC. The copy includes the closing zero.
  std::vector<char> buf(wire.size() * 3 + 16);
  memcpy(buf.data(), wire.c_str(), wire.size() + 1);
  return decode_header_words(buf.data(), (int)buf.size());
}

// Returns the value of the first line with this name, or an empty string if there is none. The
// name is matched with its case and goes into the pattern as it is, and a folded value gives only
// its first line.
std::string header_of(const std::string &article, const std::string &name) {
  std::smatch m;
  if (!std::regex_search(article, m, std::regex("(^|\r\n)" + name + ": ([^\r\n]*)"))) return "";
  return m[2].str();
}

// Returns the complete answer, status line and headers included, so content_type can be applied to
// it. The login travels with each request and no session is needed.
std::string admin(const std::string &query) {
  return zn_web::raw(g_admin, "GET /cgi/admin.cgi?" + query + " HTTP/1.0\r\nHost: 127.0.0.1\r\n" +
                                  zn_web::basic("admin", k_password) + "\r\n")
      .got;
}

std::string content_type(const std::string &answer) {
  std::smatch m;
  return std::regex_search(answer, m, std::regex("\r\nContent-type: ([^\r\n]*)\r\n", std::regex::icase)) ? m[1].str() : "";
}

// Sends everything at once and adds quit so that the server closes the connection and the read
// ends. Each line passed in must end in CRLF. The result holds all replies in a row, greeting
// included.
std::string nntp_talk(int port, const std::string &lines) { return zn_web::raw(port, lines + "quit\r\n").got; }

// rc stays -1 until a program has run. Since curl is called with -i, out begins with the headers,
// and body() is what follows the first empty line, or nothing if there is none.
struct Curl {
  int rc = -1;
  std::string out;
  std::string body() const { return out.find("\r\n\r\n") == std::string::npos ? "" : out.substr(out.find("\r\n\r\n") + 4); }
};

// curl on the reader's listener with a cookie jar; the target last.
Curl reader(std::vector<std::string> args, const std::string &jar) {
  // args must not be empty, since its last element is always taken as the target. It is passed by
  // value, so removing that element does not affect the caller.
  std::string target = args.back();
  args.pop_back();
  // The same jar is both read and written, so cookies set by one answer are sent with the next
  // call that names it.
  std::vector<std::string> all{"curl", "-sS", "-i", "--http1.0", "--max-time", "60", "-b", jar, "-c", jar};
  all.insert(all.end(), args.begin(), args.end());
  all.push_back("http://127.0.0.1:" + std::to_string(g_reader) + target);
  Curl r;
  // Each call uses the same output file, so it is read back at once, before another call can
  // replace it.
  r.rc = zn_news_test::run_program(all, g_home->file("curl.out"));
  r.out = zn_test::read_file(g_home->file("curl.out"));
  return r;
}

// Takes the session id from the form field of a page, or returns an empty string if the page has
// none.
std::string sid_of(const std::string &page) {
  std::smatch m;
  return std::regex_search(page, m, std::regex("name=\"sid\" value=\"([^\"]+)\"")) ? m[1].str() : "";
}

// All tests share one server and one group, since starting and filling them is the slow part. The
// posting test adds an article, so the others look for their own articles and do not count.
class WebText : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_home = new zn_test::TempDir;
    g_server = new zn_news_test::Server;
    // The ports are picked before the settings are written, because the file has to name them.
    g_nntp = zn_test::free_port();
    g_admin = zn_test::free_port();
    g_reader = zn_test::free_port();
    for (const char *folder : {"web", "lumbrin", "www"})
      std::filesystem::copy(std::string(ZN_SOURCE_DIR) + "/data/" + folder, g_home->file(folder),
                            std::filesystem::copy_options::recursive);
    char stored[PWHASH_SIZE];
    // The server gets only the hash in admin.dat, while the tests log in with the plain password.
    ASSERT_EQ(1, pwhash_make(k_password, stored, (int)sizeof stored));
    ASSERT_TRUE(zn_test::write_file(g_home->file("admin.dat"), std::string("admin:") + stored + "\n"));
    chmod(g_home->path().c_str(), 0700);
    const std::string home = g_home->path();
    std::string ini = "global_settings\n\tg_home \"" + home + "\"\n\tg_work_path \"" + g_home->file("work") +
                      "\"\n\tg_index_path \"" + g_home->file("idx") + "\"\n\tg_history_path \"" + g_home->file("hist") +
                      "\"\n\tg_spool path=\"" + g_home->file("spool") + "\" mb=1000\n\tg_nntp_port \"127.0.0.1:" +
                      std::to_string(g_nntp) + "\"\n\tg_nntp_secure_port \"disabled\"\n\tg_manager_port \"127.0.0.1:" +
                      std::to_string(g_admin) + "\"\n\tg_manager_secure_port \"disabled\"\n\tg_lumbrin_port \"127.0.0.1:" +
                      std::to_string(g_reader) + "\"\n\tg_lumbrin_secure_port \"disabled\"\n\tg_hide_port \"disabled\"\n"
                      "vdomain name=\"fixture.test\"\n\tusergroup name=notloggedin ip=127.0.0.1 groups=* post=*\n";
    ASSERT_TRUE(zn_test::write_file(g_home->file("zarvonews.ini"), ini));
    ASSERT_TRUE(g_server->start({"-ini", g_home->file("zarvonews.ini"), "-test"}, g_home->file("server.out")));
    // Waits for the NNTP port to accept a connection, and stops early if the server has ended, so
    // a failed start does not use up the full minute. The assertion after it tells the two
    // outcomes apart.
    ASSERT_TRUE(zn_test::wait_until(
        [] {
          int fd = zn_web::connect_from(g_nntp, nullptr);
          if (fd >= 0) close(fd);
          return fd >= 0 || g_server->poll_end();
        },
        60s));
    ASSERT_FALSE(g_server->ended) << g_server->output();
    // The key file appears in the home once the server runs, so it can be read only after the
    // wait. Everything from the first line end on is cut off, because the key goes into the middle
    // of a command line.
    std::string key = zn_test::read_file(g_home->file("tarnil.key"));
    key.resize(key.find_first_of("\r\n"));
    std::string made = nntp_talk(g_nntp, "TARNIL " + key + " newgroup " + k_group + "\r\n");
    ASSERT_NE(std::string::npos, made.find("Created")) << made;
    for (const Posted &p : k_posts) {
      // The body already ends in CRLF, so the single dot that closes the article stands on a line
      // of its own. The 240 is looked for at a line start, where a reply code belongs.
      std::string said = nntp_talk(g_nntp, std::string("POST\r\nFrom: ") + p.from_wire + "\r\nNewsgroups: " +
                                                             k_group + "\r\nSubject: " + p.subject_wire + "\r\n\r\n" +
                                                             p.body + ".\r\n");
      ASSERT_NE(std::string::npos, said.find("\r\n240")) << said;
    }
    // The numbers in posting order, once all are listed.
    std::string over;
    ASSERT_TRUE(zn_test::wait_until(
        [&] {
          over = nntp_talk(g_nntp, std::string("GROUP ") + k_group + "\r\nXOVER 1-\r\n");
          // An overview line has eight fields and so seven tabs. Three articles give at least 21,
          // which is reached only when all of them are listed.
          return std::count(over.begin(), over.end(), '\t') >= 3 * 7;
        },
        30s))
        << over;
    for (const Posted &p : k_posts) {
      std::smatch m;
      // The wire subject is full of characters with a meaning in patterns, such as ? and (, so
      // each gets a backslash first: "=?UTF" becomes "=\?UTF". The overview still carries the
      // encoded form, which makes it a usable key.
      ASSERT_TRUE(std::regex_search(over, m, std::regex("\r\n([0-9]+)\t" + std::regex_replace(p.subject_wire, std::regex("[.^$|()\\[\\]{}*+?\\\\]"), "\\$&") + "\t")))
          << over;
      g_numbers.push_back(std::stoi(m[1].str()));
    }
  }
  static void TearDownTestSuite() {
    // Skipped if the server never started or has already ended, so a failed setup can be taken
    // down too.
    if (g_server && g_server->pid > 0 && !g_server->ended) {
      // The empty file asks the server to stop by itself. Only if that takes more than 60 s is it
      // killed, and the second wait then collects the ended process.
      zn_test::write_file(g_home->file("zarvonews.exit"), "");
      if (!g_server->wait_end(60s)) g_server->signal(SIGKILL);
      g_server->wait_end(10s);
    }
    // The server object goes before the home, since the server's files are in that directory.
    delete g_server;
    g_server = nullptr;
    delete g_home;
    g_home = nullptr;
  }
};

TEST_F(WebText, TheAdminGroupPageIsUtf8AndShowsDecodedHeadersEscaped) {
  std::string page = admin(std::string("cmd=group_read&group=") + k_group);
  EXPECT_EQ("text/html; charset=utf-8", content_type(page)) << page.substr(0, 400);
  EXPECT_NE(std::string::npos, page.find("<meta charset=\"utf-8\">"));
  for (const Posted &p : k_posts) {
    EXPECT_NE(std::string::npos, page.find("<td>" + html_text(p.subject_shown) + "</td>")) << p.subject_shown << "\n" << page;
    EXPECT_NE(std::string::npos, page.find("<td>" + html_text(decoded(p.from_wire)) + "</td>")) << p.from_wire;
  }
  // The cells above prove the decoded text is present; this proves that no encoded copy is left
  // anywhere else on the page.
  EXPECT_EQ(std::string::npos, page.find("=?")) << "a word left encoded";
  EXPECT_EQ(std::string::npos, page.find("<script>")) << "a decoded subject reached the page as markup";
  // No UTF-8 byte shown as a Latin-1 character.
  EXPECT_FALSE(std::regex_search(page, std::regex("&#(19[4-9]|2[0-4][0-9]);"))) << page;
}

TEST_F(WebText, TheAdminArticlePageShowsTheArticleAsStored) {
  std::string page = admin(std::string("cmd=group_item&group=") + k_group + "&item=" + std::to_string(g_numbers[0]));
  EXPECT_EQ("text/html; charset=utf-8", content_type(page));
  EXPECT_EQ(k_posts[0].subject_shown, zn_web::title(page));
  // The marker is 19 characters long including its line feed, so from + 19 is the first character
  // of the article. The end is searched from there on, past any other block.
  size_t from = page.find("<pre id=\"article\">\n"), to = page.find("</pre>", from);
  ASSERT_NE(std::string::npos, from) << page;
  std::string text = page.substr(from + 19, to - from - 19);
  // The header first, no status line before it; the body as stored; no terminator after it.
  EXPECT_TRUE(std::regex_search(text, std::regex("^[A-Za-z-]+: "))) << text;
  EXPECT_FALSE(std::regex_search(text, std::regex("(^|\n)[0-9]{3} "))) << text;
  // A line feed is put in front so that a header on the very first line matches as well.
  EXPECT_NE(std::string::npos, ("\n" + text).find("\nSubject: " + html_text(k_posts[0].subject_shown) + "\n")) << text;
  EXPECT_NE(std::string::npos, ("\n" + text).find("\nFrom: " + html_text(decoded(k_posts[0].from_wire)) + "\n")) << text;
  // The doubled dot of the posted body is a rule of the transport. Stored and shown, the line has
  // one dot.
  EXPECT_NE(std::string::npos, text.find("\n\nFirst line\n.leading dot line\nPrice 5 \xE2\x82\xAC\n")) << text;
  EXPECT_EQ(std::string::npos, text.find("..leading"));
  EXPECT_EQ(std::string::npos, text.find("\n.\n")) << text;
  EXPECT_EQ(std::string::npos, text.find('\r'));

  // The markup subject: decoded, escaped, in the title too.
  page = admin(std::string("cmd=group_item&group=") + k_group + "&item=" + std::to_string(g_numbers[1]));
  // Searches the page as sent, so the escaping inside the title is itself part of the comparison.
  EXPECT_NE(std::string::npos, page.find("<title>&lt;script&gt;alert(1)&lt;/script&gt;</title>")) << page.substr(0, 300);
  EXPECT_EQ(std::string::npos, page.find("<script>alert"));

  // An article that is not there: the server's reason, nothing else.
  page = admin(std::string("cmd=group_item&group=") + k_group + "&item=999");
  EXPECT_EQ("Article", zn_web::title(page));
  from = page.find("<pre id=\"article\">\n");
  // A reply beginning with 423 is the NNTP answer for a number that is not in the group; it must
  // stand at the very start of the block.
  EXPECT_EQ(0u, page.compare(from + 19, 4, "423 ")) << page.substr(from);
}

TEST_F(WebText, TheStatusPageNamesItsTimingSlots) {
  // Reading and listing over NNTP times the article and overview slots.
  nntp_talk(g_nntp, std::string("GROUP ") + k_group + "\r\nARTICLE " + std::to_string(g_numbers[0]) +
                                      "\r\nXOVER 1-\r\n");
  std::string page = admin("cmd=status");
  size_t from = page.find("            Function    CPU  ELAPSED");
  ASSERT_NE(std::string::npos, from) << page;
  // Cut off before the totals, so a name elsewhere on the page cannot satisfy the checks.
  std::string table = page.substr(from, page.find("Total cpu", from) - from);
  // (db_write times only a piece too large for a write buffer: a small article never starts it.)
  for (const char *name : {" article ", " xover ", " proxy_cmd "})
    EXPECT_NE(std::string::npos, table.find(name)) << name << "\n" << table;
  // A slot without a name would appear by its number, as "slot " and a figure.
  EXPECT_EQ(std::string::npos, table.find("slot ")) << table;
}

TEST_F(WebText, TheReaderShowsDecodedNamesAndSubjectsAndQuotesThemDecoded) {
  const std::string jar = g_home->file("jar-read.txt");
  Curl r = reader({std::string("/lumbrin?cmd=list&group=") + k_group}, jar);
  ASSERT_EQ(0, r.rc) << r.out;
  EXPECT_EQ("text/html; charset=utf-8", content_type(r.out));
  std::string body = r.body();
  // The name from an encoded From, not the bare address; the subject as character references.
  EXPECT_NE(std::string::npos, body.find(">J\xC3\xBCrgen M</td>")) << body;
  EXPECT_NE(std::string::npos, body.find(">Plain Name</td>")) << body;
  EXPECT_NE(std::string::npos, body.find(">Gr&#252;&#223;e und K&#246;ln</a>")) << body;
  EXPECT_NE(std::string::npos, body.find(">&#8364; price</a>")) << body;
  EXPECT_NE(std::string::npos, body.find(">&lt;script&gt;alert(1)&lt;/script&gt;</a>")) << body;
  EXPECT_EQ(std::string::npos, body.find("=?")) << body;

  r = reader({std::string("/lumbrin?cmd=body&group=") + k_group + "&item=" + std::to_string(g_numbers[0])}, jar);
  body = r.body();
  // On the article page the subject is in UTF-8 bytes again, so html_text gives the expected form
  // here but not for the list.
  EXPECT_NE(std::string::npos, body.find("<h2 id=\"title\">" + html_text(k_posts[0].subject_shown) + "</h2>")) << body;
  EXPECT_NE(std::string::npos, body.find(">" + html_text(decoded(k_posts[0].from_wire)) + "</a>")) << body;

  // The follow-up form: the subject decoded, the quote names the poster decoded.
  r = reader({std::string("/lumbrin?cmd=follow&group=") + k_group + "&was=" + std::to_string(g_numbers[0])}, jar);
  body = r.body();
  // The subject sits inside an attribute of the form, again with numeric references, and the
  // prefix is put before the decoded text rather than before an encoded word.
  EXPECT_NE(std::string::npos, body.find("value=\"Re: Gr&#252;&#223;e und K&#246;ln\"")) << body;
  EXPECT_NE(std::string::npos, body.find(html_text(decoded(k_posts[0].from_wire)) + " wrote:")) << body;
  EXPECT_EQ(std::string::npos, body.find("=?UTF-8")) << body;
}

TEST_F(WebText, AReaderPostDeclaresItsCharsetAndEncodesItsHeaders) {
  const std::string jar = g_home->file("jar-post.txt");
  // The first request fills the cookie jar and supplies the sid. The post below sends both, so it
  // belongs to the same session.
  Curl r = reader({"/"}, jar);
  const std::string sid = sid_of(r.out);
  ASSERT_FALSE(sid.empty()) << r.out;
  const std::string subject = "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln", name = "J\xC3\xBCrgen M\xC3\xBCller",
                    message = "Preis: 5 \xE2\x82\xAC\nZweite Zeile";
  // --data-urlencode turns the request into a POST and escapes the UTF-8 bytes and the line feed
  // of the message, so they reach the server unchanged.
  r = reader({"--data-urlencode", "cmd=dopost", "--data-urlencode", "sid=" + sid, "--data-urlencode",
              std::string("group=") + k_group, "--data-urlencode", "from=jm@fixture.test", "--data-urlencode",
              "from_name=" + name, "--data-urlencode", "subject=" + subject, "--data-urlencode", "message=" + message,
              "/lumbrin"},
             jar);
  EXPECT_NE(std::string::npos, r.out.find("240")) << r.out;
  // Read back over NNTP: the newest article of the group.
  std::string article;
  ASSERT_TRUE(zn_test::wait_until(
      [&] {
        std::string all = nntp_talk(g_nntp, std::string("GROUP ") + k_group + "\r\n");
        std::smatch m;
        // The 211 reply gives count, first and last number, and the last is fetched. Until the new
        // article is in, that may still be an earlier one, so the sender's address decides whether
        // to go on waiting.
        if (!std::regex_search(all, m, std::regex("211 [0-9]+ [0-9]+ ([0-9]+)"))) return false;
        article = nntp_talk(g_nntp, std::string("GROUP ") + k_group + "\r\nARTICLE " + m[1].str() + "\r\n");
        return article.find("jm@fixture.test") != std::string::npos;
      },
      30s))
      << article;
  std::string wire_subject = header_of(article, "Subject"), wire_from = header_of(article, "From");
  // A long subject may be split into several words, so one or more are accepted, with a space
  // between them. What they add up to is checked by decoding.
  EXPECT_TRUE(std::regex_match(wire_subject, std::regex("(=\\?UTF-8\\?B\\?[A-Za-z0-9+/=]+\\?= ?)+"))) << wire_subject;
  EXPECT_EQ(subject, decoded(wire_subject));
  // Only the name is encoded. The address must stay readable outside the encoded word.
  EXPECT_TRUE(std::regex_match(wire_from, std::regex("=\\?UTF-8\\?B\\?[A-Za-z0-9+/=]+\\?= <jm@fixture\\.test>"))) << wire_from;
  EXPECT_EQ(name + " <jm@fixture.test>", decoded(wire_from));
  EXPECT_EQ("1.0", header_of(article, "MIME-Version"));
  EXPECT_EQ("text/plain; charset=UTF-8", header_of(article, "Content-Type"));
  EXPECT_EQ("8bit", header_of(article, "Content-Transfer-Encoding"));
  // The message was sent with a bare line feed and must come back with CRLF, its euro sign still
  // as the raw bytes that 8bit announces.
  EXPECT_NE(std::string::npos, article.find("\r\n\r\nPreis: 5 \xE2\x82\xAC\r\nZweite Zeile\r\n")) << article;
  // The cast is needed where char is signed: byte C3 would be negative there and pass as less than
  // 0x80.
  for (char c : article.substr(0, article.find("\r\n\r\n"))) EXPECT_LT((unsigned char)c, 0x80u) << "a raw byte in the header";
}

TEST_F(WebText, ChromiumShowsTheTextOfBothFrontEnds) {
  // The browser and its driver are optional. Without them, or without the selenium module probed
  // next, the test is skipped rather than failed.
  for (const char *p : {"/usr/bin/chromium", "/usr/bin/chromedriver"})
    if (access(p, X_OK) != 0) GTEST_SKIP() << p << " is not installed (scripts/setup-deps)";
  if (zn_news_test::run_program({"/usr/bin/python3", "-c", "import selenium"}, g_home->file("probe.out")) != 0)
    GTEST_SKIP() << "python3-selenium is not installed";
  std::string shots = g_home->file("shots");
  int rc = zn_news_test::run_program({"/usr/bin/python3", std::string(ZN_SOURCE_DIR) + "/tests/system/py/web_text_browser.py",
                "http://127.0.0.1:" + std::to_string(g_admin), "http://127.0.0.1:" + std::to_string(g_reader), "admin",
                k_password, k_group, std::to_string(g_numbers[0]), shots, g_home->file("profile")},
               g_home->file("browser.out"), 300);
  std::string out = zn_test::read_file(g_home->file("browser.out"));
  // Done before the checks, so the pictures are kept for a failed run as well.
  if (const char *keep = getenv("ZN_KEEP_SHOTS"))
    std::filesystem::copy(shots, keep, std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  EXPECT_EQ(0, rc) << out;
  // Each step has to report itself, so a script that exits with 0 without having reached them all
  // still fails.
  for (const char *s : {"STEP admin_group ok", "STEP admin_article ok", "STEP reader_group ok", "STEP reader_follow ok"})
    EXPECT_NE(std::string::npos, out.find(s)) << s << "\n" << out;
}

}  // namespace web_text
