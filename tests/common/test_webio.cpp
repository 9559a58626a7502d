// The web server core in process: request heads, field decoding, form bodies and uploads, the
// response head and its output routes, cookies, the encoders at their size edges, busy slots and
// buttons. Bodies that come from a client are read over a real loopback connection.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/webio.h"
#include "runtime/dmalloc.h"
#include "runtime/emsg.h"
#include "runtime/lib_pair.h"
#include "runtime/lib_strlist.h"
#include "runtime/mutex.h"
#include "runtime/tcplib.h"
#include "tests/runtime/tcplib_test_util.h"
#include "tests/support/zn_test.h"
#include "tests/support/zn_mutex_kinds.h"

namespace {

// Fixture around one request context. Tests call the parser, decoders and output functions on w_
// directly, without a running server. The debug log and the web log both land in dir_, where log()
// and web_log_text() read them back.
class WebIo : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(g_kinds, 99);
    tcp_init(tcp_test::capture_log);
    emsg_set_level("debug");
    ASSERT_EQ(1, emsg_set_log_path(dir_.file("news.log").c_str()));
    w_ = web_context_new();
  }
  void TearDown() override {
    // Frees the context first, while the logs are still open; this also removes an upload file
    // that a test left marked in w_.
    web_context_free(&w_);
    web_log_close();
    emsg_set_log_path("");
    emsg_close_all();
  }
  std::string log() {
    emsg_flush_all();
    return zn_test::read_file(dir_.file("news.log"));
  }
  std::string web_log_text() {
    // Closing the web log gets its lines into the file before it is read.
    web_log_close();
    return zn_test::read_file(dir_.file("wweb.log"));
  }
  // The length is passed along, so a head may hold a NUL byte and still reach the parser whole.
  int parse(const std::string &head) { return web_request_parse(w_, head.data(), (int)head.size()); }
  zn_test::TempDir dir_;
  web_context *w_ = nullptr;
};

// "name=value" of each pair in list order, joined by '|'.
std::string pairs(pair *list) {
  std::string out;
  // An empty list gives "". New entries stand at the head of these lists, so the expected strings
  // read from the newest field to the oldest.
  for (pair *p = list; p; p = p->next) out += std::string(out.empty() ? "" : "|") + p->name + "=" + p->value;
  return out;
}

std::string head_of(const std::string &request_line, const std::string &headers = "") {
  // Each line in headers has to bring its own CR LF; the last one added here is the blank line
  // that ends the head.
  return request_line + "\r\n" + headers + "\r\n";
}

// ---- Request heads ----

struct HeadCase {
  const char *what;
  std::string head;
  // What web_request_parse returns: 1 for a head to be served, 0 for one refused.
  int ok;
  // Row number of the method in the parser's table, as the cases show it: GET is 0, POST 1,
  // PROPFIND 2, UNLOCK 10. A method without a row, such as HEAD, gives -1 and is still accepted.
  int method;
  // Stays 1 for heads refused before a method was read, since that is the value a reset context
  // starts with.
  int is_get;
  const char *path;       // nullptr: not checked
  std::string query;      // pairs(); "-" is not checked
  // Compared when the head is accepted or the number is not 0, so a refused length can be checked
  // as well.
  int content_length;
  const char *host;
  // -1 when the Host header names no port or is not used; compared for accepted heads.
  int host_port;
  const char *log;        // a line the log must hold, or nullptr
};

TEST_F(WebIo, HeadsFillTheRecordOrAreRefused) {
  // Lengths at the limit and one past it: a name of 200 or a value of 1000 characters is kept,
  // while one character more drops that field and not the request.
  std::string name200(200, 'n'), name201(201, 'n'), value1000(1000, 'v'), value1001(1001, 'v');
  std::string host800(800, 'h');
  // In the first row '+' becomes a blank and %41 an 'A', giving "/a bA"; y has no '=' and makes no
  // field. In "a=1&b=2&a=3" the later a overwrites the first in place, so the list reads b=2|a=3.
  // A Content-Length beyond int is pinned to 2147483647 and so refused; 4294967297 would wrap to 1
  // if it were narrowed to 32 bits.
  const HeadCase cases[] = {
      {"the example target", head_of("GET /a+b%41?x=1&y&z=%7e HTTP/1.0", "Host: news.example:8119\r\n"), 1, 0, 1,
       "/a bA", "z=~|x=1", 0, "news.example", 8119, nullptr},
      {"no blank line at all", "", 0, 0, 1, nullptr, "-", 0, nullptr, 0, nullptr},
      {"one word", head_of("GET"), 0, 0, 1, nullptr, "-", 0, nullptr, 0, nullptr},
      {"empty request line", head_of(""), 0, 0, 1, nullptr, "-", 0, nullptr, 0, nullptr},
      {"PROPFIND", head_of("PROPFIND /x HTTP/1.0"), 0, 2, 0, nullptr, "-", 0, nullptr, 0,
       "webio: Invalid method, was not GET or POST (PROPFIND)"},
      {"unlock in small letters", head_of("unlock /x HTTP/1.0"), 0, 10, 0, nullptr, "-", 0, nullptr, 0,
       "Invalid method, was not GET or POST (unlock)"},
      {"HEAD is no row", head_of("HEAD / HTTP/1.0"), 1, -1, 0, "/", "", 0, "localhost", -1, nullptr},
      {"post in small letters", head_of("post /p HTTP/1.0", "Content-Length: 5\r\n"), 1, 1, 0, "/p", "", 5,
       "localhost", -1, nullptr},
      {"a target without version", head_of("GET /only"), 1, 0, 1, "/only", "", 0, "localhost", -1, nullptr},
      {"LF line ends", "GET /lf HTTP/1.0\nHost: a.example\n\n", 1, 0, 1, "/lf", "", 0, "a.example", -1, nullptr},
      {"an 800-character Host", head_of("GET / HTTP/1.0", "Host: " + host800 + "\r\n"), 1, 0, 1, "/", "", 0,
       nullptr, -1, "Truncating excessively long host header (probable hacking attempt)"},
      {"dots decoded, left to the file sender", head_of("GET /%2e%2e/secret HTTP/1.0"), 1, 0, 1, "/../secret", "",
       0, "localhost", -1, nullptr},
      {"Content-Length -1", head_of("POST / HTTP/1.0", "Content-Length: -1\r\n"), 0, 1, 0, "/", "", -1, nullptr,
       0, "Content length is negative"},
      {"Content-Length 100000000", head_of("POST / HTTP/1.0", "Content-Length: 100000000\r\n"), 1, 1, 0, "/", "",
       100000000, "localhost", -1, nullptr},
      {"Content-Length 100000001", head_of("POST / HTTP/1.0", "Content-Length: 100000001\r\n"), 0, 1, 0, "/", "",
       100000001, nullptr, 0, "Content length is greater than 100mb 100000001"},
      {"200 and 201-character names", head_of("GET /?" + name200 + "=a&" + name201 + "=b HTTP/1.0"), 1, 0, 1, "/",
       name200 + "=a", 0, "localhost", -1, nullptr},
      {"1000 and 1001-character values", head_of("GET /?a=" + value1000 + "&b=" + value1001 + " HTTP/1.0"), 1, 0,
       1, "/", "a=" + value1000, 0, "localhost", -1, nullptr},
      {"a later field wins", head_of("GET /?a=1&b=2&a=3 HTTP/1.0"), 1, 0, 1, "/", "b=2|a=3", 0, "localhost", -1,
       nullptr},
      {"a lone percent sign", head_of("GET /?p=%&q=%4 HTTP/1.0"), 1, 0, 1, "/", "q=%4|p=%", 0, "localhost", -1,
       nullptr},
      {"an escaped '=' and plus", head_of("GET /?a%3Db=c%2Bd+e HTTP/1.0"), 1, 0, 1, "/", "a=b=c+d e", 0,
       "localhost", -1, nullptr},
      {"Content-Length past the int range", head_of("POST / HTTP/1.0", "Content-Length: 99999999999\r\n"), 0, 1, 0,
       "/", "", 2147483647, nullptr, 0, "Content length is greater than 100mb"},
      {"Content-Length far past the int range", head_of("POST / HTTP/1.0", "Content-Length: 4294967297\r\n"), 0, 1,
       0, "/", "", 2147483647, nullptr, 0, "Content length is greater than 100mb"},
      {"a NUL in the path", head_of("GET /a%00b HTTP/1.0"), 0, 0, 1, nullptr, "-", 0, nullptr, 0,
       "decodes to a control byte"},
      {"a line feed in the path", head_of("GET /a%0ab HTTP/1.0"), 0, 0, 1, nullptr, "-", 0, nullptr, 0,
       "decodes to a control byte"},
      {"a DEL in the path", head_of("GET /a%7Fb HTTP/1.0"), 0, 0, 1, nullptr, "-", 0, nullptr, 0,
       "decodes to a control byte"},
      {"an IPv6 literal", head_of("GET / HTTP/1.0", "Host: [::1]:8119\r\n"), 1, 0, 1, "/", "", 0, "[::1]", 8119,
       nullptr},
      {"an IPv6 literal without port", head_of("GET / HTTP/1.0", "Host: [fe80::1]\r\n"), 1, 0, 1, "/", "", 0,
       "[fe80::1]", -1, nullptr},
      {"a Host with markup", head_of("GET / HTTP/1.0", "Host: <b>x</b>\r\n"), 1, 0, 1, "/", "", 0, "localhost", -1,
       "is no host name, taken as absent"},
      {"a Host with a quote", head_of("GET / HTTP/1.0", "Host: a\"b:80\r\n"), 1, 0, 1, "/", "", 0, "localhost", -1,
       "is no host name, taken as absent"},
      {"an empty Host", head_of("GET / HTTP/1.0", "Host: \r\n"), 1, 0, 1, "/", "", 0, "localhost", -1, nullptr},
      {"Host in any case", head_of("GET / HTTP/1.0", "hOST: Mixed-Case_1.example\r\n"), 1, 0, 1, "/", "", 0,
       "Mixed-Case_1.example", -1, nullptr},
  };
  for (const HeadCase &c : cases) {
    SCOPED_TRACE(c.what);
    // One context serves the whole table, so it goes back to its defaults before each head, as it
    // does between requests on a kept-open connection.
    web_context_reset(w_);
    EXPECT_EQ(c.ok, parse(c.head));
    EXPECT_EQ(c.method, w_->method);
    EXPECT_EQ(c.is_get, w_->is_get);
    if (c.path) {
      EXPECT_STREQ(c.path, w_->path ? w_->path : "(none)");
    }
    if (c.query != "-") {
      EXPECT_EQ(c.query, pairs(w_->query));
    }
    // A 0 beside a refused head means there is no length to compare.
    if (c.ok || c.content_length) {
      EXPECT_EQ(c.content_length, w_->content_length);
    }
    if (c.host) {
      EXPECT_STREQ(c.host, w_->host);
    }
    if (c.ok) {
      EXPECT_EQ(c.host_port, w_->host_port);
    }
    if (c.log) {
      EXPECT_NE(std::string::npos, log().find(c.log));
    }
  }
  // The 800-character Host keeps 700.
  web_context_reset(w_);
  // The port is still found when the name in front of it is cut, so the split at the colon must
  // not depend on the shortened host.
  ASSERT_EQ(1, parse(head_of("GET / HTTP/1.0", "Host: " + host800 + ":81\r\n")));
  EXPECT_EQ(std::string(700, 'h'), w_->host);
  EXPECT_EQ(81, w_->host_port);
}

// Known headers land in their own members, type and agent cut to 100 characters. Each header is
// also kept as a pair: the same spelling replaces the value, another spelling gets its own entry.
TEST_F(WebIo, HeaderFieldsAndPairs) {
  std::string type(150, 't'), agent(150, 'a');
  ASSERT_EQ(1, parse(head_of("POST /f HTTP/1.0",
                             "Content-Type: " + type + "\r\n"
                             "User-Agent:    " + agent + "\r\n"
                             "Depth: 1\r\n"
                             "If-Modified-Since: Sat, 29 Oct 1994 19:43:31 GMT\r\n"
                             "Cookie: a=1\r\n"
                             "Cookie: b=2\r\n"
                             "X-Same: one\r\n"
                             "X-Same: two\r\n"
                             "x-same: other case\r\n"
                             "Connection: keep-alive\r\n"
                             "Host: h.example:8119\r\n"
                             "Spaced:\t value\r\n")));
  EXPECT_EQ(std::string(100, 't'), w_->content_type);
  EXPECT_EQ(std::string(100, 'a'), w_->user_agent);
  EXPECT_EQ(1, w_->depth);
  EXPECT_STREQ("Sat, 29 Oct 1994 19:43:31 GMT", w_->if_modified_since);
  // Of two Cookie headers the later one is kept; they are not joined.
  EXPECT_STREQ("b=2", w_->cookie_header);
  EXPECT_EQ(1, w_->keep_alive_asked);
  EXPECT_STREQ("two", pair_get(w_->headers, "X-Same"));
  EXPECT_STREQ("other case", pair_get(w_->headers, "x-same"));
  // The stored Host pair has already lost its port, like w_->host.
  EXPECT_STREQ("h.example", pair_get(w_->headers, "Host"));
  EXPECT_STREQ("value", pair_get(w_->headers, "Spaced"));
  int same = 0;
  for (pair *p = w_->headers; p; p = p->next) same += strcmp(p->name, "X-Same") == 0;
  EXPECT_EQ(1, same);

  // The next request on the connection starts from the defaults.
  web_context_reset(w_);
  // This short head names few headers, so a value left over from the long request would show in
  // the checks below.
  ASSERT_EQ(1, parse(head_of("GET / HTTP/1.0", "Depth: Infinity\r\n")));
  EXPECT_STREQ("", w_->content_type);
  EXPECT_STREQ("", w_->user_agent);
  EXPECT_EQ(2, w_->depth);
  EXPECT_EQ(0, w_->keep_alive_asked);
  EXPECT_EQ(nullptr, w_->cookie_header);
  EXPECT_STREQ("localhost", w_->host);
  // "localhost" is a default in the record, not a header the client sent, so no Host pair exists.
  EXPECT_EQ(nullptr, pair_find(w_->headers, "Host"));
  web_context_reset(w_);
  ASSERT_EQ(1, parse(head_of("GET / HTTP/1.0")));
  // Without a Depth header the value is 2 as well, the same as for "Infinity".
  EXPECT_EQ(2, w_->depth);
}

// Heads that a proxy in front could frame or read another way than the server: each is refused
// as a whole (a 400 for the caller), and the plain forms beside them still pass.
TEST_F(WebIo, HeadsAProxyCouldReadOtherwiseAreRefused) {
  const std::string post = "POST /cgi/admin.cgi HTTP/1.0";
  const struct {
    const char *what;
    // A std::string, because one head holds a NUL: its header line is built with an explicit
    // length of 10 bytes, which a plain C string would end early.
    std::string head;
    // The text expected in w_->bad_head and, after a fixed beginning, in the log. Lengths are
    // compared as numbers, so 5 and 005 agree, while "5, 5", "+5" and "12abc" are no numbers.
    const char *refusal;  // nullptr: served
    int content_length;
  } cases[] = {
      {"two different lengths", head_of(post, "Content-Length: 5\r\nContent-Length: 40\r\n"),
       "two different Content-Length values", 0},
      {"two lengths in other cases", head_of(post, "content-length: 5\r\nCONTENT-LENGTH: 6\r\n"),
       "two different Content-Length values", 0},
      {"the same length twice", head_of(post, "Content-Length: 5\r\nContent-Length: 005\r\n"), nullptr, 5},
      {"a length without the blank", head_of(post, "Content-Length:12\r\n"), nullptr, 12},
      {"a length between blanks and tabs", head_of(post, "Content-Length: \t7 \t\r\n"), nullptr, 7},
      {"a length as a list", head_of(post, "Content-Length: 5, 5\r\n"), "a Content-Length that is no number", 0},
      {"a length with a sign", head_of(post, "Content-Length: +5\r\n"), "a Content-Length that is no number", 0},
      {"a length with letters", head_of(post, "Content-Length: 12abc\r\n"), "a Content-Length that is no number", 0},
      {"an empty length", head_of(post, "Content-Length: \r\n"), "a Content-Length that is no number", 0},
      {"chunked beside a length", head_of(post, "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n"),
       "a Transfer-Encoding", 0},
      {"chunked alone", head_of(post, "Transfer-Encoding: chunked\r\n"), "a Transfer-Encoding", 0},
      {"any coding", head_of(post, "transfer-encoding: identity\r\n"), "a Transfer-Encoding", 0},
      {"a blank before the colon", head_of(post, "Transfer-Encoding : chunked\r\n"),
       "a header name that is empty or holds a blank", 0},
      {"a folded Authorization", head_of("GET /cgi/admin.cgi HTTP/1.0", "X-Pad: a\r\n Authorization: Basic YTpi\r\n"),
       "a folded header line", 0},
      {"a fold by a tab", head_of("GET / HTTP/1.0", "Accept: a\r\n\tb\r\n"), "a folded header line", 0},
      {"a line without a colon", head_of("GET / HTTP/1.0", "no colon here\r\n"), "a header line without a colon", 0},
      {"a line that is only a colon's value", head_of("GET / HTTP/1.0", ": x\r\n"), "a header name that is empty or holds a blank",
       0},
      {"a NUL in a value", head_of("GET / HTTP/1.0", std::string("X-A: a\0b\r\n", 10)), "a NUL or a lone CR", 0},
      {"a lone CR in a value", head_of("GET / HTTP/1.0", "X-A: a\rContent-Length: 5\r\n"), "a NUL or a lone CR", 0},
      {"a lone CR in the request line", head_of("GET /a\rb HTTP/1.0"), "a NUL or a lone CR", 0},
      {"two Hosts", head_of("GET / HTTP/1.0", "Host: a.example\r\nHost: b.example\r\n"), "a second Host header", 0},
      {"a Host without the blank", head_of("GET / HTTP/1.0", "Host:h.example:81\r\n"), nullptr, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    web_context_reset(w_);
    EXPECT_EQ(c.refusal ? 0 : 1, parse(c.head));
    // EXPECT_STREQ takes two null pointers as equal, so accepted heads are checked for a null
    // bad_head by the same line.
    EXPECT_STREQ(c.refusal, w_->bad_head);
    if (!c.refusal) {
      EXPECT_EQ(c.content_length, w_->content_length);
    } else {
      EXPECT_NE(std::string::npos, log().find(std::string("refusing a malformed request head: ") + c.refusal));
    }
  }
  // The Host that lost no letter; other refusals say nothing of the head's shape.
  EXPECT_STREQ("h.example", w_->host);
  EXPECT_EQ(81, w_->host_port);
  web_context_reset(w_);
  EXPECT_EQ(0, parse(head_of("PROPFIND / HTTP/1.0")));
  // bad_head is kept for heads whose form is wrong. A method that is not served returns 0 too but
  // leaves it null, which lets the caller tell the two apart.
  EXPECT_EQ(nullptr, w_->bad_head);
}

// The web log shows the name as it was sent and masks the value. The small-letter
// proxy-authorization shows that the match ignores case, and Accept that other values stay
// readable.
TEST_F(WebIo, SecretHeadersAreMaskedInTheWebLog) {
  ASSERT_EQ(1, parse(head_of("GET / HTTP/1.0",
                             "Authorization: Basic YWUkaM59x0YpbvG0\r\n"
                             "proxy-authorization: Basic cHJveHk6cHc=\r\n"
                             "Cookie: session=abc123\r\n"
                             "Accept: text/html\r\n")));
  std::string shown = web_log_text();
  EXPECT_NE(std::string::npos, shown.find("HEADER[Authorization][******]")) << shown;
  EXPECT_NE(std::string::npos, shown.find("HEADER[proxy-authorization][******]")) << shown;
  EXPECT_NE(std::string::npos, shown.find("HEADER[Cookie][******]")) << shown;
  EXPECT_NE(std::string::npos, shown.find("HEADER[Accept][text/html]")) << shown;
  // Searches the whole log for the raw values, so one that leaked through another line would be
  // found as well.
  for (const char *secret : {"YWUkaM59x0YpbvG0", "cHJveHk6cHc", "abc123"}) EXPECT_EQ(std::string::npos, shown.find(secret));
  // The record itself keeps them for the pages that read them.
  EXPECT_STREQ("Basic YWUkaM59x0YpbvG0", pair_get(w_->headers, "Authorization"));
  EXPECT_STREQ("session=abc123", w_->cookie_header);
}

// An agent text can fit several rows, and the first fitting row decides: the Opera text also holds
// "MSIE 6.0" and "Mozilla/4.0" but gives 5. Marks may stand anywhere in the text, as "xmozilla/4"
// shows, and 0 means that no row fitted. Reordering the rows changes the results.
TEST_F(WebIo, BrowserKindsInTheTablesOrder) {
  const struct {
    const char *agent;
    int kind;
  } cases[] = {
      {"Opera/9.80 (Windows NT 6.1) MSIE 6.0 Mozilla/4.0", 5},
      {"Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)", 4},
      {"Mozilla/4.0 (compatible; MSIE 5.5; Windows 98)", 3},
      {"something msie 6.0 in small letters", 0},
      {"curl/7.88.1", 0},
      {"Mozilla/5.0 Netscape6/6.2", 2},
      {"Mozilla/5.0 (Macintosh) AppleWebKit/605 Safari/605.1", 6},
      {"Mozilla/4.7 [en] (X11; Linux)", 1},
      {"Mozilla/5.0 (X11; Linux x86_64; rv:109.0) Gecko/20100101 Firefox/115.0", 7},
      {"Mozilla", 7},
      {"xmozilla/4", 1},
  };
  for (const auto &c : cases) {
    web_context_reset(w_);
    ASSERT_EQ(1, parse(head_of("GET / HTTP/1.0", std::string("User-Agent: ") + c.agent + "\r\n")));
    EXPECT_EQ(c.kind, w_->browser) << c.agent;
  }
}

// ---- Field decoding ----

TEST(WebField, DecodingTable) {
  // '%' takes the next two characters without checking that they are hex digits: "%%41" uses up
  // "%4", which yields 'T', and leaves the "1". With fewer than two characters left, the percent
  // sign stays as it is.
  const struct {
    const char *in, *out;
  } cases[] = {
      {"a+b", "a b"},      {"%2B", "+"},       {"%", "%"},         {"%4", "%4"},     {"ab%", "ab%"},
      {"%41%42c", "ABc"},  {"%7e%7E", "~~"},   {"%zz", "S"},       {"100%25", "100%"}, {"", ""},
      {"+%20+", "   "},    {"%%41", "T1"},
  };
  for (const auto &c : cases) {
    // An exact-size copy: a read past the terminator is caught by the address checker.
    std::vector<char> text(c.in, c.in + strlen(c.in) + 1);
    // Decoding happens in place, which works because the result is not longer than the input; the
    // function returns the text it was given.
    EXPECT_STREQ(c.out, web_field_decode(text.data())) << c.in;
  }
  EXPECT_EQ(nullptr, web_field_decode(nullptr));
}

// ---- Template variables, callbacks, folders, output ----

int g_calls = 0;
// Bytes seen by take_all, over all its calls. g_calls and g_seen outlive a test, so a test that
// compares them clears them first.
std::string g_seen;
// Output callback that accepts everything: returning len reports all bytes as taken. If data is
// set, it must point to an int, which adds up the lengths.
int take_all(void *data, const char *bytes, int len) {
  g_calls++;
  g_seen.append(bytes, (size_t)len);
  if (data) *(int *)data += len;
  return len;
}
// Returns 0 bytes taken, which the writers report as a failure.
int take_none(void *, const char *, int) { return 0; }
// hook_a and hook_b serve as two distinct addresses to register and compare.
int hook_a(void *, const char *) { return 1; }
int hook_b(void *, const char *) { return 2; }

TEST_F(WebIo, VariablesAndTheAlternateToggle) {
  EXPECT_STREQ("", web_var_get(w_, "missing"));
  // Reading a missing variable must not create an entry for it.
  EXPECT_EQ(nullptr, w_->vars);
  web_var_set(w_, "a", "1");
  web_var_set(w_, "a", "2");
  web_var_set_int(w_, "n", -42);
  web_var_checked(w_, "c", 1);
  web_var_checked(w_, "d", 0);
  EXPECT_STREQ("2", web_var_get(w_, "a"));
  EXPECT_STREQ("-42", web_var_get(w_, "n"));
  EXPECT_STREQ("checked", web_var_get(w_, "c"));
  EXPECT_STREQ("", web_var_get(w_, "d"));
  web_var_unset(w_, "a");
  EXPECT_STREQ("", web_var_get(w_, "a"));
  // Reading "alternate" changes it: successive reads give "true", "", "true". A second read for
  // the same row would therefore shift the pattern.
  EXPECT_STREQ("true", web_var_get(w_, "alternate"));
  EXPECT_STREQ("", web_var_get(w_, "alternate"));
  EXPECT_STREQ("true", web_var_get(w_, "alternate"));
  // Globals are read by the template engine after the request's own, never by web_var_get.
  web_global_var_set("web_ref_path", "/r1");
  EXPECT_STREQ("/r1", web_global_var_get("web_ref_path"));
  EXPECT_STREQ("", web_var_get(w_, "web_ref_path"));
  EXPECT_EQ(1, web_vars_clear(nullptr));
  web_vars_clear(w_);
  EXPECT_STREQ("", web_var_get(w_, "n"));
}

// Before a body is decoded, web_form_set writes to the query fields; afterwards it writes to the
// body fields. Setting b again changes the entry in place, while the new y goes to the head.
TEST_F(WebIo, FormSetGoesToTheBodyFieldsOnceTheyExist) {
  web_form_set(w_, "x", "q");
  EXPECT_EQ("x=q", pairs(w_->query));
  // An empty content type makes the decoder treat the body as url-encoded.
  w_->content_type[0] = 0;
  web_form_decode(w_, "b=1", 3);
  web_form_set(w_, "y", "body");
  web_form_set(w_, "b", "2");
  EXPECT_EQ("y=body|b=2", pairs(w_->body_vars));
  EXPECT_STREQ("body", web_form_get(w_, "y"));
}

// Adding a callback under a name already in use replaces its function and data instead of adding
// an entry, so "list" ends with hook_b and two entries remain. "other", added last as a new name,
// stays at the head.
TEST_F(WebIo, NamedCallbacksAndListHooks) {
  int one = 1, two = 2;
  web_callback_add(w_, "list", hook_a, &one);
  web_callback_add(w_, "other", hook_a, &one);
  web_callback_add(w_, "list", hook_b, &two);
  int entries = 0;
  for (web_callback *c = w_->callbacks; c; c = c->next) {
    entries++;
    if (strcmp(c->name, "list") == 0) {
      EXPECT_EQ(&hook_b, c->fn);
      EXPECT_EQ(&two, c->data);
    }
  }
  EXPECT_EQ(2, entries);
  EXPECT_STREQ("other", w_->callbacks->name);
  web_list_callback_add(w_, "do_status", hook_a);
  web_list_callback_add(w_, "do_log", hook_b);
  ASSERT_NE(nullptr, w_->list_hooks);
  EXPECT_STREQ("do_log", w_->list_hooks->name);
  // Hooks and callbacks outlive a reset; the context frees them.
  web_context_reset(w_);
  EXPECT_NE(nullptr, w_->callbacks);
  EXPECT_NE(nullptr, w_->list_hooks);
  web_callbacks_free(w_);
  EXPECT_EQ(nullptr, w_->callbacks);
}

// The folder is looked up in order: the request's own, then the one set with a null context for
// the whole process, then "web". Setting the request's folder to null uncovers the process-wide
// one again.
TEST_F(WebIo, TemplatePaths) {
  char buf[WEB_TEMPLATE_PATH_SIZE];
  EXPECT_STREQ("web/index.htm", web_template_path(w_, buf, "index.htm"));
  web_template_dir_set(nullptr, "skins");
  EXPECT_STREQ("skins/index.htm", web_template_path(w_, buf, "index.htm"));
  web_template_dir_set(w_, "mine");
  EXPECT_STREQ("mine/index.htm", web_template_path(w_, buf, "index.htm"));
  web_template_dir_set(w_, nullptr);
  EXPECT_STREQ("skins/index.htm", web_template_path(w_, buf, "index.htm"));
  // Both parts are cut separately: 300 characters of folder to 200, 150 of name to 100. With the
  // slash that makes 301 characters in buf.
  web_template_dir_set(w_, std::string(300, 'f').c_str());
  EXPECT_EQ(std::string(200, 'f') + "/" + std::string(100, 'n'),
            web_template_path(w_, buf, std::string(150, 'n').c_str()));
  // Puts the process-wide folder back to its default, which later tests in the same process count
  // on. The reset then drops the request's own folder.
  web_template_dir_set(nullptr, "");
  web_context_reset(w_);
  EXPECT_STREQ("web/x", web_template_path(w_, buf, "x"));
}

TEST_F(WebIo, OutputGoesToTheCallbackHeadIncluded) {
  // A null context counts as success with nothing to do, while a context with neither link nor
  // callback has nowhere to write and returns 0.
  EXPECT_EQ(1, web_printf(nullptr, "nothing %d", 1));
  EXPECT_EQ(0, web_printf(w_, "no link, no callback"));
  int taken = 0;
  g_calls = 0;
  g_seen.clear();
  web_output_redirect(w_, take_all, &taken);
  EXPECT_EQ(1, web_printf(w_, "abc"));
  EXPECT_EQ(1, g_calls);
  EXPECT_EQ(3, taken);
  w_->status = 404;
  web_header_add(w_, "X-First", "1");
  web_header_add(w_, "X-Second", "2");
  ASSERT_EQ(1, web_http_header(w_, "text/plain"));
  EXPECT_EQ(1, w_->header_sent);
  EXPECT_EQ(2, g_calls);  // the head in one piece
  // Skips the "abc" printed before the head.
  std::string head = g_seen.substr(3);
  // Fixes the order of the head: status line, standard headers, then the added ones, newest first.
  // The word after the code stays "OK" even for 404. The realm and the date vary, so they are
  // matched by form.
  std::regex shape(
      "HTTP/1\\.0 404 OK\r\nServer: Melvane\r\nMIME-version: 1\\.0\r\n"
      "WWW-Authenticate: Basic realm=\"zarvonews\\.[^\"\r\n]+\"\r\n"
      "Date: [A-Z][a-z][a-z], \\d\\d [A-Z][a-z][a-z] \\d{4} \\d\\d:\\d\\d:\\d\\d GMT\r\n"
      "Cache-Control: max-age=1\r\nContent-type: text/plain\r\n"
      "X-Second: 2\r\nX-First: 1\r\n\r\n");
  EXPECT_TRUE(std::regex_match(head, shape)) << head;
  // web_write returns a byte count, unlike web_printf, which returns 1 for success.
  EXPECT_EQ(3, web_write(w_, "xyz", 3));
  // web_bprintf gathers; web_flush hands it over once.
  g_calls = 0;
  g_seen.clear();
  web_bprintf(w_, "%s", "one ");
  web_bprintf(w_, "%d", 2);
  EXPECT_EQ(0, g_calls);
  EXPECT_EQ(1, web_flush(w_));
  EXPECT_EQ(1, g_calls);
  EXPECT_EQ("one 2", g_seen);
  // The gathered buffer is released by the flush, not kept for the next page.
  EXPECT_EQ(nullptr, w_->out_buf);
  web_output_redirect(w_, take_none, nullptr);
  EXPECT_EQ(0, web_printf(w_, "refused"));
  EXPECT_EQ(0, web_http_header_html(w_));
}

TEST_F(WebIo, ResponseHeadStatusAndCacheControl) {
  g_seen.clear();
  web_output_redirect(w_, take_all, nullptr);
  ASSERT_EQ(1, web_http_header_html(w_));
  EXPECT_EQ(0u, g_seen.find("HTTP/1.0 200 OK\r\n"));
  EXPECT_NE(std::string::npos, g_seen.find("Content-type: text/html; charset=utf-8\r\n"));
  g_seen.clear();
  w_->status = 0;
  // A Cache-Control the page sets itself, in any letter case, takes the place of the default
  // max-age=1; otherwise the reply would carry two directives that disagree.
  web_header_add(w_, "cache-control", "no-store");
  ASSERT_EQ(1, web_http_header(w_, "image/png"));
  EXPECT_EQ(std::string::npos, g_seen.find("max-age")) << g_seen;
  EXPECT_NE(std::string::npos, g_seen.find("cache-control: no-store\r\n"));
}

TEST_F(WebIo, HeadAndPageGoToTheLink) {
  tcp_test::Pair p;
  w_->link = p.server;
  ASSERT_EQ(1, web_http_header_html(w_));
  // Long output through a real link: the 4500 characters must come out whole, and the buffered
  // text behind them in the order written.
  std::string big(4500, 'z');
  ASSERT_EQ(1, web_printf(w_, "%s", big.c_str()));
  web_bprintf(w_, "[buffered]");
  ASSERT_EQ(1, web_flush(w_));
  // The link is taken out of the context before the channel is freed, so w_ does not go on
  // pointing at it in TearDown.
  w_->link = nullptr;
  // Freeing the server side ends the connection. The client's read loop below needs that end, or
  // it would wait for more bytes.
  tcp_free(&p.server);
  std::string got;
  char buf[8192];
  for (ssize_t n; (n = read(p.client, buf, sizeof buf)) > 0;) got.append(buf, (size_t)n);
  EXPECT_EQ(0u, got.find("HTTP/1.0 200 OK\r\n"));
  size_t body = got.find("\r\n\r\n");
  ASSERT_NE(std::string::npos, body);
  // Everything after the first blank line is the page; 4 is the length of the CR LF CR LF that
  // ends the head.
  EXPECT_EQ(big + "[buffered]", got.substr(body + 4));
}

TEST_F(WebIo, TemplateErrorsReachConsoleLogAndPageEncoded) {
  g_seen.clear();
  web_output_redirect(w_, take_all, nullptr);
  EXPECT_EQ(0, web_template_error(w_, "Unknown variable (%s) line %d", "<script>x</script>", 7));
  // The page gets the text HTML-encoded, while the log line keeps it as it was given.
  EXPECT_EQ("<br>Unknown variable (&lt;script&gt;x&lt;/script&gt;) line 7<br>", g_seen);
  EXPECT_NE(std::string::npos, log().find("Unknown variable (<script>x</script>) line 7"));
  std::string long_text(2000, 'e');
  g_seen.clear();
  web_template_error(w_, "%s", long_text.c_str());
  // The page shows at most 900 characters of the message, between the two breaks.
  EXPECT_EQ("<br>" + std::string(900, 'e') + "<br>", g_seen);
  EXPECT_EQ(0, web_template_error(nullptr, "no page"));
}

TEST_F(WebIo, ResetRemovesTheUploadFileOnce) {
  char name[WEB_UPLOAD_NAME_SIZE];
  // The name is relative, so the file lies in the working directory. The test sets just the
  // attachment flag below, so the reset has to arrive at this same name by itself.
  web_upload_name(name);
  EXPECT_EQ(0, strncmp(name, "lumbrin_attach_", 15));
  ASSERT_TRUE(zn_test::write_file(name, "upload"));
  w_->attachment = 1;
  web_var_set(w_, "v", "1");
  w_->content_length = 5;
  w_->header_sent = 1;
  w_->keep_alive_asked = 1;
  w_->body_complete = 1;
  w_->status = 401;
  snprintf(w_->user, sizeof w_->user, "%s", "bob");
  web_context_reset(w_);
  EXPECT_FALSE(zn_test::file_exists(name));
  EXPECT_EQ(0, w_->attachment);
  EXPECT_EQ(0, w_->content_length);
  EXPECT_EQ(0, w_->header_sent);
  EXPECT_EQ(0, w_->keep_alive_asked);
  EXPECT_EQ(0, w_->body_complete);
  EXPECT_EQ(nullptr, w_->vars);
  // The status is not part of what a reset clears: 401 is still there, while lengths, flags,
  // variables and user are gone.
  EXPECT_EQ(401, w_->status);
  // A Basic user decoded for one request does not speak for the next.
  EXPECT_STREQ("", w_->user);
  // A file of that name made later is no longer the request's: a second reset leaves it.
  ASSERT_TRUE(zn_test::write_file(name, "someone else's"));
  web_context_reset(w_);
  EXPECT_TRUE(zn_test::file_exists(name));
  // With the flag set again, freeing the context removes the file too, so a connection that ends
  // after an upload leaves none behind.
  w_->attachment = 1;
  web_context_free(&w_);
  EXPECT_EQ(nullptr, w_);
  EXPECT_FALSE(zn_test::file_exists(name));
  // w_ is null by now, and freeing it again is accepted; TearDown does so once more.
  EXPECT_EQ(1, web_context_free(&w_));
}

// A page that left a named list open: on a kept-open connection the next page was swallowed by
// it, and its 32,000-byte buffer stayed for the connection's life.
TEST_F(WebIo, ResetClosesAListAPageLeftOpen) {
  std::string out;
  // A lambda without captures converts to the plain function pointer the callback needs, so out
  // travels through the data argument.
  web_output_redirect(w_, [](void *data, const char *bytes, int len) {
    ((std::string *)data)->append(bytes, (size_t)len);
    return len;
  }, &out);
  web_callback_add(w_, "rows", [](void *, const char *) { return 1; }, nullptr);
  // The template opens the list "rows" and has no end mark for it, so rendering stops with the
  // capture still open.
  ASSERT_TRUE(zn_test::write_file(dir_.file("open.txt"), "||begin_list_rows||row\n"));
  ASSERT_TRUE(zn_test::write_file(dir_.file("next.txt"), "next page\n"));
  web_template_dir_set(w_, dir_.path().c_str());
  web_show_template(w_, "open.txt", nullptr);
  EXPECT_NE(nullptr, w_->captures);
  web_context_reset(w_);
  EXPECT_EQ(nullptr, w_->captures);
  // The reset dropped the request's template folder along with the capture, so it is set again
  // before the next page.
  web_template_dir_set(w_, dir_.path().c_str());
  out.clear();
  web_show_template(w_, "next.txt", nullptr);
  EXPECT_EQ("next page\n", out);
}

// ---- Forms ----

TEST_F(WebIo, UrlEncodedBodies) {
  ASSERT_EQ(1, parse(head_of("POST /?a=query&e=&only=q HTTP/1.0", "Content-Type: application/x-www-form-urlencoded\r\n")));
  // Worked through: a=1 gives way to the query's a=query, %41+c becomes "A c", d has no '=' and
  // makes no field, and e falls back to the body because the query's e is empty. The 201-character
  // name is dropped.
  std::string body = "a=1&b=%41+c&d&e=body&" + std::string(200, 'n') + "=kept&" + std::string(201, 'n') + "=dropped";
  web_form_decode(w_, body.data(), (int)body.size());
  EXPECT_STREQ("query", web_form_get(w_, "a"));
  EXPECT_STREQ("A c", web_form_get(w_, "b"));
  EXPECT_STREQ("", web_form_get(w_, "d"));
  // web_form_get gives "" for a missing and for an empty field alike, so the list itself is
  // searched to show that d is absent.
  EXPECT_EQ(nullptr, pair_find(w_->body_vars, "d"));
  EXPECT_STREQ("body", web_form_get(w_, "e"));  // the query's is empty
  EXPECT_STREQ("kept", web_form_get(w_, std::string(200, 'n').c_str()));
  EXPECT_STREQ("", web_form_get(w_, std::string(201, 'n').c_str()));
  EXPECT_STREQ("", web_form_get(w_, "none"));
  // A second body replaces the fields of the first.
  web_form_decode(w_, "z=9", 3);
  EXPECT_STREQ("", web_form_get(w_, "b"));
  EXPECT_STREQ("9", web_form_get(w_, "z"));
}

TEST_F(WebIo, ManyDistinctFieldsDecodeInLinearTime) {
  std::string body;
  // Finding an existing name by walking the list would cost about 20 billion steps for 200,000
  // distinct names.
  const int fields = 200000;
  for (int i = 0; i < fields; i++) {
    char field[40];  // snprintf: g++ 12 -O3 misreads short literal + to_string chains
    snprintf(field, sizeof field, "f%d=%d&", i, i);
    body += field;
  }
  // Repeats a name from near the start: the value must change without a second entry, so the count
  // below stays at 200,000.
  body += "f7=again";
  auto start = std::chrono::steady_clock::now();
  web_form_decode(w_, body.data(), (int)body.size());
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_STREQ("again", web_form_get(w_, "f7"));
  EXPECT_STREQ("199999", web_form_get(w_, "f199999"));
  int n = 0;
  for (pair *p = w_->body_vars; p; p = p->next) n++;
  EXPECT_EQ(fields, n);
  // A walk of the list per field would take minutes here.
  EXPECT_LT(secs, 20.0);
}

TEST_F(WebIo, FormAccessors) {
  ASSERT_EQ(1, parse(head_of("GET /?go.x=12&go.y=3&row1=a&row2=b&b%26x=c%3Dd&sp=a+b HTTP/1.0")));
  // A click on an image button sends its coordinates as go.x and go.y and no plain "go", so the
  // button counts as pressed when such fields are there.
  EXPECT_EQ(1, web_form_button(w_, "go"));
  EXPECT_EQ(0, web_form_button(w_, "stop"));
  // The number is appended to the name, so "row" and 2 read the field row2.
  EXPECT_STREQ("b", web_form_get_n(w_, "row", 2));
  int count = -1;
  // The list comes newest first and belongs to the caller, who frees it with strlist_free. An
  // empty result is a null list with count 0.
  strlist *names = web_form_prefix_list(w_, "row", &count, __FILE__, __LINE__);
  EXPECT_EQ(2, count);
  std::string listed;
  for (strlist *s = names; s; s = s->next) listed += std::string(s->text) + ",";
  EXPECT_EQ("row2,row1,", listed);
  strlist_free(&names);
  char q[200];
  // Rebuilds the query from the decoded pairs and encodes them again: the blank sent as '+'
  // returns as %20, and the '&' and '=' inside a name or value stay escaped so that they do not
  // split the pair.
  EXPECT_STREQ("sp=a%20b&b%26x=c%3Dd&row2=b&row1=a&go.y=3&go.x=12", web_form_query(w_, q, sizeof q));
  // "sp=a%20b" has 8 characters and needs 9 bytes with its terminator. A pair that does not fit is
  // left out whole, so 8 bytes give an empty string.
  EXPECT_STREQ("sp=a%20b", web_form_query(w_, q, 9));
  EXPECT_STREQ("", web_form_query(w_, q, 8));
  // Names only in the body: searched when the query has none.
  web_form_decode(w_, "rowx=1&other=2", 14);
  names = web_form_prefix_list(w_, "rowx", &count, __FILE__, __LINE__);
  EXPECT_EQ(1, count);
  strlist_free(&names);
  names = web_form_prefix_list(w_, "nothing", &count, __FILE__, __LINE__);
  EXPECT_EQ(0, count);
  EXPECT_EQ(nullptr, names);
  char path[100];
  EXPECT_STREQ("c:/news/spool/", web_path_forward("c:\\news\\spool\\", path, sizeof path));
  // Three characters and the terminator fill the 4 bytes.
  EXPECT_STREQ("a/b", web_path_forward("a\\bcdef", path, 4));
}

// Builds a body with text before the first delimiter and after the last one, which the decoder has
// to skip. The CR LF after a part belongs to the next delimiter and not to the part's value.
std::string multipart(const std::string &boundary, const std::vector<std::string> &parts) {
  std::string body = "preamble\r\n";
  for (const std::string &p : parts) body += "--" + boundary + "\r\n" + p + "\r\n";
  return body + "--" + boundary + "--\r\nepilogue\r\n";
}

std::string text_part(const std::string &name, const std::string &value) {
  return "Content-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value;
}

// The filename parameter is what sets a file part apart from a text part.
std::string file_part(const std::string &name, const std::string &file, const std::string &bytes) {
  return "Content-Disposition: form-data; name=\"" + name + "\"; filename=\"" + file +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + bytes;
}

class WebMultipart : public WebIo {
 protected:
  // Decodes a whole body handed over in one piece, without a link or a Content-Length. The reset
  // comes first and also removes the upload file of the decode before it.
  void decode(const std::string &type, const std::string &body) {
    web_context_reset(w_);
    ASSERT_EQ(1, parse(head_of("POST /up HTTP/1.0", "Content-Type: " + type + "\r\n")));
    web_form_decode(w_, body.data(), (int)body.size());
  }
  // Reads the server's copy of the file sent as field "f".
  std::string upload() { return zn_test::read_file(web_form_file(w_, "f")); }
};

TEST_F(WebMultipart, TextAndFileFields) {
  std::string bytes;
  // 7 and 256 share no factor, so the pattern runs through all 256 byte values, NUL, CR and LF
  // included. The tail ends in CR LF to show that the file's own line end stays while the
  // delimiter's is taken off.
  for (int i = 0; i < 70000; i++) bytes += (char)(i * 7 % 256);
  bytes += "\r\n\r\nends in CR LF\r\n";
  decode("multipart/form-data; boundary=XyZ",
         multipart("XyZ", {text_part("t", "hello\r\nworld"), file_part("f", "a b.bin", bytes), text_part("u", "")}));
  EXPECT_STREQ("hello\r\nworld", web_form_get(w_, "t"));
  EXPECT_STREQ("", web_form_get(w_, "u"));
  EXPECT_STREQ("a b.bin", web_var_get(w_, "attach_name"));
  // One upload gives two fields: f holds the name of the file on the server, f_name the name the
  // client sent. The variable attach_name repeats the client's name.
  EXPECT_STREQ("a b.bin", web_form_get(w_, "f_name"));
  char name[WEB_UPLOAD_NAME_SIZE];
  EXPECT_STREQ(web_upload_name(name), web_form_file(w_, "f"));
  EXPECT_STREQ(name, web_form_get(w_, "f"));
  EXPECT_EQ(1, w_->attachment);
  // Compared inside EXPECT_TRUE so that a failure prints the size and not 70,000 raw bytes.
  EXPECT_TRUE(bytes == upload()) << upload().size();
  EXPECT_NE(std::string::npos, log().find(std::string("Writing to ") + name));
  web_context_reset(w_);
  EXPECT_FALSE(zn_test::file_exists(name));
}

TEST_F(WebMultipart, BoundaryForms) {
  // Without quotes the boundary ends at ';' or ','; in quotes it may hold blanks and semicolons.
  // The type itself is matched by letter case, so "Multipart/Form-Data" is decoded as url-encoded
  // and finds no field t.
  const struct {
    const char *type;
    const char *delimiter;
    bool decoded;
  } cases[] = {
      {"multipart/form-data; boundary=abc", "abc", true},
      {"multipart/form-data; boundary=\"a b;c\"", "a b;c", true},
      {"multipart/form-data; boundary=abc; charset=x", "abc", true},
      {"multipart/form-data; boundary=abc,other", "abc", true},
      {"multipart/form-data", "abc", false},
      {"Multipart/Form-Data; boundary=abc", "abc", false},  // then it is url-encoded
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.type);
    decode(c.type, multipart(c.delimiter, {text_part("t", "v")}));
    EXPECT_STREQ(c.decoded ? "v" : "", web_form_get(w_, "t"));
  }
  EXPECT_NE(std::string::npos, log().find("Can't find boundary in mime contents multipart/form-data"));
}

TEST_F(WebMultipart, EdgesOfTheWalk) {
  // A text field keeps 99,999 bytes.
  decode("multipart/form-data; boundary=b", multipart("b", {text_part("t", std::string(120000, 'x'))}));
  EXPECT_EQ(std::string(WEB_PART_VALUE_MAX, 'x'), web_form_get(w_, "t"));

  // Only the first file part makes a file; the second is kept as text.
  decode("multipart/form-data; boundary=b",
         multipart("b", {file_part("f", "one.txt", "first"), file_part("g", "two.txt", "second")}));
  EXPECT_EQ("first", upload());
  EXPECT_STREQ("second", web_form_get(w_, "g"));
  EXPECT_STREQ("", web_form_file(w_, "g"));
  // attach_name follows the last file part seen, even though the bytes of that part were kept as a
  // field and not in a file.
  EXPECT_STREQ("two.txt", web_var_get(w_, "attach_name"));
  EXPECT_NE(std::string::npos, log().find("Cannot create ()"));

  // An empty file name opens no file.
  decode("multipart/form-data; boundary=b", multipart("b", {file_part("f", "", "")}));
  EXPECT_STREQ("", web_form_file(w_, "f"));
  EXPECT_EQ(0, w_->attachment);

  // Continuation lines of the part head are read; "filename=" does not name the field.
  decode("multipart/form-data; boundary=b",
         multipart("b", {"Content-Disposition: form-data;\r\n name=\"cont\";\r\n\tfilename=\"c.txt\"\r\n\r\nbody"}));
  EXPECT_STREQ("c.txt", web_form_get(w_, "cont_name"));
  EXPECT_EQ("body", zn_test::read_file(web_form_file(w_, "cont")));

  // A body cut inside the file part: the file is closed, not recorded.
  std::string cut = "--b\r\n" + file_part("f", "cut.bin", "partial data");
  decode("multipart/form-data; boundary=b", cut);
  EXPECT_STREQ("", web_form_file(w_, "f"));
  // The flag stays set although no field names the file, so the next reset still removes the
  // partial upload.
  EXPECT_EQ(1, w_->attachment);
  char name[WEB_UPLOAD_NAME_SIZE];
  EXPECT_EQ("partial data", zn_test::read_file(web_upload_name(name)));
}

// File lines are taken in pieces of at most 5001 bytes. 5000 bytes and the CR fill one piece and
// the LF starts the next, so the decoder has to hold the CR back until it knows whether a
// delimiter follows. 10001 bytes and the CR fill two pieces exactly; 4999 and CR LF fit in one;
// after 5001 bytes the pair starts a new piece.
TEST_F(WebMultipart, AFileLineCutBetweenItsCrAndLfKeepsItsBytes) {
  const struct {
    const char *what;
    std::string bytes;
  } cases[] = {
      {"5000 bytes before the delimiter's CR LF", std::string(5000, 'x')},
      {"5000 bytes and a CR LF inside the file", std::string(5000, 'x') + "\r\ntail"},
      {"5000 bytes and a CR LF at the file's end", std::string(5000, 'x') + "\r\n"},
      {"a long line past two pieces", std::string(10001, 'y') + "\r\n" + std::string(4999, 'z')},
      {"5001 bytes", std::string(5001, 'x')},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    decode("multipart/form-data; boundary=b", multipart("b", {file_part("f", "x.bin", c.bytes)}));
    EXPECT_TRUE(c.bytes == upload()) << upload().size();
  }
}

// A multipart body read in two pieces, cut at every place: the bytes behind the head and the
// rest from the link. Lines, held-back pairs and the 5001-byte cut meet the piece's end anywhere.
TEST_F(WebMultipart, BodiesCutIntoPiecesAnywhereDecodeTheSame) {
  // The file ends in a 5000-byte line: the CR LF behind it is the delimiter's.
  std::string big_line = std::string(5001, 'y') + "\r\r\n" + std::string(5000, 'x');
  std::string file = "first\r\n\r\nsecond\n" + big_line;
  std::string body = multipart("cut", {text_part("t", "one\r\ntwo"), file_part("f", "c.bin", file)});
  // The head ends without its blank line; that is added when the input buffer is put together,
  // which is why offset starts 2 bytes past head.size().
  std::string head = "POST /up HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=cut\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n";
  size_t big_at = body.find(big_line);
  std::vector<size_t> cuts;
  // Every position up to 260 covers the delimiters and part heads at the start; after that a step
  // of 97 samples the long lines.
  for (size_t k = 0; k <= body.size(); k += k < 260 ? 1 : 97) cuts.push_back(k);
  // Around big_at + 5001, where the run of 'y' ends and the CR CR LF begins, each position is
  // tried.
  for (size_t k = big_at + 4995; k < big_at + 5010; k++) cuts.push_back(k);
  // The big line ends at big_at + 10004 (5001 + 3 + 5000), so these cuts fall before, inside and
  // behind the delimiter's CR LF.
  for (size_t k = big_at + 9995; k < big_at + 10012; k++) cuts.push_back(k);
  for (size_t k : cuts) {
    SCOPED_TRACE("cut at " + std::to_string(k));
    web_context_reset(w_);
    ASSERT_EQ(1, parse(head));
    tcp_test::Pair p;
    w_->link = p.server;
    std::string in = head + "\r\n" + body.substr(0, k);
    int offset = (int)head.size() + 2, remaining = (int)k;
    // The rest is sent before the read starts. With k equal to the body size nothing is sent, and
    // the buffered bytes have to be enough.
    ASSERT_TRUE(p.send(body.substr(k)));
    web_read_body(w_, in.data(), &offset, &remaining, -1);
    w_->link = nullptr;
    EXPECT_STREQ("one\r\ntwo", web_form_get(w_, "t"));
    EXPECT_TRUE(file == upload()) << upload().size();
    EXPECT_EQ(1, web_body_complete(w_));
  }
}

// ---- Bodies read from a client ----

TEST_F(WebIo, BodyBytesBehindTheHeadComeFirst) {
  tcp_test::Pair p;
  w_->link = p.server;
  // Content-Length is 10: the 4 bytes "a=1&" lie behind the head, so "b=2222" must come from the
  // link and reading must stop before "next request".
  std::string in = "POST / HTTP/1.0\r\nContent-Length: 10\r\nUser-Agent: Mozilla/5.0 MiXed\r\n\r\na=1&";
  int head_len = (int)in.find("\r\n\r\n") + 4;
  ASSERT_EQ(1, parse(in.substr(0, (size_t)head_len)));
  ASSERT_TRUE(p.send("b=2222next request"));
  int offset = head_len, remaining = (int)in.size() - head_len;
  ASSERT_EQ(1, web_read_body(w_, in.data(), &offset, &remaining, -1));
  // offset and remaining go in and out: they are moved past the body bytes used from the buffer,
  // and the caller continues from there.
  EXPECT_EQ((int)in.size(), offset);
  EXPECT_EQ(0, remaining);
  EXPECT_STREQ("1", web_form_get(w_, "a"));
  EXPECT_STREQ("2222", web_form_get(w_, "b"));
  EXPECT_EQ(1, web_body_complete(w_));
  // Once web_read_body has run, the agent text is in small letters.
  EXPECT_STREQ("mozilla/5.0 mixed", w_->user_agent);
  // The bytes behind the body stay on the channel for the next request.
  char rest[100] = "";
  // "next request" has 12 characters; a smaller count would mean that the body read took bytes of
  // the following request.
  EXPECT_EQ(12, tcp_read_timed(p.server, rest, sizeof rest - 1, 2000));
  w_->link = nullptr;
}

TEST_F(WebIo, MoreBytesBehindTheHeadThanTheBodyLeavesTheRest) {
  std::string in = "POST / HTTP/1.0\r\nContent-Length: 3\r\n\r\nx=1GET / HTTP/1.0\r\n\r\n";
  int head_len = (int)in.find("\r\n\r\n") + 4;
  ASSERT_EQ(1, parse(in.substr(0, (size_t)head_len)));
  int offset = head_len, remaining = (int)in.size() - head_len;
  // No link is set: the buffer holds the whole body, so none is needed. Three bytes are used, and
  // the next request starts right behind them.
  web_read_body(w_, in.data(), &offset, &remaining, -1);
  EXPECT_STREQ("1", web_form_get(w_, "x"));
  EXPECT_EQ(head_len + 3, offset);
  EXPECT_EQ("GET / HTTP/1.0\r\n\r\n", in.substr((size_t)offset, (size_t)remaining));
  EXPECT_EQ(1, web_body_complete(w_));
}

TEST_F(WebIo, ACutBodyIsDecodedAsFarAsItCameAndMarked) {
  tcp_test::Pair p;
  w_->link = p.server;
  ASSERT_EQ(1, parse(head_of("POST / HTTP/1.0", "Content-Length: 100\r\n")));
  ASSERT_TRUE(p.send("a=1&b=2"));
  // Closing the client ends the wait after 7 of 100 bytes. The read still returns 1, so a caller
  // has to ask web_body_complete before relying on the fields.
  p.close_client();
  int offset = 0, remaining = 0;
  ASSERT_EQ(1, web_read_body(w_, "", &offset, &remaining, -1));
  EXPECT_STREQ("1", web_form_get(w_, "a"));
  EXPECT_STREQ("2", web_form_get(w_, "b"));
  EXPECT_EQ(0, web_body_complete(w_));
  w_->link = nullptr;
  web_context_reset(w_);
  // A reset puts the mark back to 0; it becomes 1 again when web_read_body has run, even for a
  // request without a body.
  EXPECT_EQ(0, web_body_complete(w_));
  // No body at all is a whole body.
  ASSERT_EQ(1, parse(head_of("GET / HTTP/1.0")));
  ASSERT_EQ(1, web_read_body(w_, nullptr, nullptr, nullptr, -1));
  EXPECT_EQ(1, web_body_complete(w_));
}

// The bytes of the tracked allocator's big blocks now in use, in MB.
long big_blocks_mb() {
  FILE *f = tmpfile();
  dmalloc_block_report(f);
  rewind(f);
  char line[300];
  // -1 means the report held no such line. If there are several, the last one counts.
  long mb = -1;
  while (fgets(line, sizeof line, f))
    if (const char *at = strstr(line, "bigtotal ")) mb = atol(at + 9);
  fclose(f);
  return mb;
}

TEST_F(WebIo, TheBodyBufferGrowsWithTheBytesThatCame) {
  tcp_test::Pair p;
  w_->link = p.server;
  ASSERT_EQ(1, parse(head_of("POST / HTTP/1.0", "Content-Length: 100000000\r\n")));
  ASSERT_TRUE(p.send("a=1&"));
  long before = big_blocks_mb();
  std::atomic<bool> done{false};
  // web_read_body blocks until the body is complete or the client closes, so it runs in its own
  // thread while this one measures.
  std::thread reader([&] {
    int offset = 0, remaining = 0;
    web_read_body(w_, "", &offset, &remaining, -1);
    done = true;
  });
  // While the reader waits for the rest, nothing near the announced size is held.
  ASSERT_TRUE(zn_test::wait_until([&] { return log().find("Got 4 of 100000000") != std::string::npos; }));
  long during = big_blocks_mb();
  // Ends the wait of the reader, which would otherwise expect the other 99,999,996 bytes, and so
  // lets join return.
  p.close_client();
  reader.join();
  EXPECT_TRUE(done);
  // A buffer of the announced size would show up as about 95 MB.
  EXPECT_LT(during - before, 5) << "MB held while 4 bytes had come";
  EXPECT_STREQ("1", web_form_get(w_, "a"));
  w_->link = nullptr;
}

// ---- Cookies ----

TEST_F(WebIo, CookiesAsSent) {
  // A cookie splits at its first '=', so "c=x=y" has the value "x=y". Blanks in front of a name
  // are skipped, but a blank before '=' belongs to the name and blanks around the value are kept.
  // Of two equal names the later wins; a piece without '=' reads as "".
  const struct {
    const char *header, *name, *value;
  } cases[] = {
      {"a=1; b=2", "a", "1"},
      {"a=1; b=2", "b", "2"},
      {"c=x=y", "c", "x=y"},
      {"a=1; a=2", "a", "2"},
      {" n = v ;m=1", "n ", " v "},
      {" n = v ;m=1", "m", "1"},
      {"flag; k=v", "k", "v"},
      {"flag; k=v", "flag", ""},
      {"e=", "e", ""},
      {"", "a", ""},
  };
  for (const auto &c : cases) {
    web_context_reset(w_);
    ASSERT_EQ(1, parse(head_of("GET / HTTP/1.0", std::string("Cookie: ") + c.header + "\r\n")));
    EXPECT_STREQ(c.value, web_cookie_get(w_, c.name)) << c.header << " / " << c.name;
  }
  web_context_reset(w_);
  ASSERT_EQ(1, parse(head_of("GET / HTTP/1.0")));
  EXPECT_STREQ("", web_cookie_get(w_, "a"));
  std::string long_piece = "k=" + std::string(2000, 'v') + "; z=1";
  web_context_reset(w_);
  ASSERT_EQ(1, parse(head_of("GET / HTTP/1.0", "Cookie: " + long_piece + "\r\n")));
  // The piece "k=vvv..." is cut to WEB_COOKIE_PIECE characters, two of which are "k=". The cookie
  // behind it must still be found, so the cut may not lose the place in the header.
  EXPECT_EQ(std::string(WEB_COOKIE_PIECE - 2, 'v'), web_cookie_get(w_, "k"));
  EXPECT_STREQ("1", web_cookie_get(w_, "z"));
}

TEST_F(WebIo, SetCookieHeaders) {
  web_cookie_set(w_, "first", "1");
  web_cookie_set(w_, "second", "2");
  g_seen.clear();
  web_output_redirect(w_, take_all, nullptr);
  ASSERT_EQ(1, web_http_header_html(w_));
  size_t one = g_seen.find("Set-Cookie: first=1; expires=");
  size_t two = g_seen.find("Set-Cookie: second=2; expires=");
  ASSERT_NE(std::string::npos, one);
  ASSERT_NE(std::string::npos, two);
  // Reply headers go out newest first, hence second before first.
  EXPECT_LT(two, one);
  std::regex line("Set-Cookie: first=1; expires=[A-Z][a-z][a-z], \\d{1,2}-[A-Z][a-z][a-z]-\\d{4} "
                  "\\d\\d:\\d\\d:\\d\\d GMT; path=/; HttpOnly; SameSite=Lax\r\n");
  EXPECT_TRUE(std::regex_search(g_seen, line)) << g_seen;
  EXPECT_EQ(std::string::npos, g_seen.find("Secure"));
  // Over TLS the cookie is also Secure.
  tcp_channel *tls = nullptr;
  TCP_NEW(&tls);
  // The channel is never connected; its secure flag is what web_cookie_set looks at. The link is
  // removed again before the cookies further down, which are expected without Secure.
  tls->secure = 1;
  w_->link = tls;
  web_cookie_set(w_, "s", "3");
  w_->link = nullptr;
  tcp_free(&tls);
  // The head of reply_headers is the newest entry, so its value is the cookie just set.
  EXPECT_TRUE(std::string(w_->reply_headers->value).ends_with("; path=/; HttpOnly; SameSite=Lax; Secure"))
      << w_->reply_headers->value;
  // A cookie for the browser's session has no date; one to drop has a date gone by.
  web_cookie_set_life(w_, "open", "4", WEB_COOKIE_BROWSER);
  EXPECT_STREQ("open=4; path=/; HttpOnly; SameSite=Lax", w_->reply_headers->value);
  // A life of 0 seconds is how a cookie is dropped: the browser discards one whose date has
  // passed.
  web_cookie_set_life(w_, "gone", "", 0);
  std::string gone = w_->reply_headers->value;
  struct tm tm {};
  ASSERT_EQ(0u, gone.rfind("gone=; expires=", 0)) << gone;
  // 15 is the length of "gone=; expires=". strptime returns the place behind the date, so the
  // attributes after it can be compared exactly.
  const char *rest = strptime(gone.c_str() + 15, "%a, %d-%b-%Y %H:%M:%S GMT", &tm);
  ASSERT_NE(nullptr, rest) << gone;
  EXPECT_STREQ("; path=/; HttpOnly; SameSite=Lax", rest);
  // The date lies more than a day back, not just at the present moment, so a browser whose clock
  // runs somewhat slow drops the cookie as well.
  EXPECT_LT(timegm(&tm), time(nullptr) - 86400) << gone;
}

TEST(WebCookieDate, UtcAndUnpadded) {
  for (int seconds : {0, 86400 * 40, (int)WEB_COOKIE_SECONDS}) {
    time_t before = time(nullptr) + seconds;
    char buf[WEB_COOKIE_DATE_SIZE];
    std::string got = web_cookie_date(buf, seconds);
    time_t after = time(nullptr) + seconds;
    bool matched = false;
    // The clock may tick between the two time() calls around web_cookie_date, so each second in
    // that span is accepted.
    for (time_t t = before; t <= after; t++) {
      struct tm tm {};
      gmtime_r(&t, &tm);
      char want[100];
      // strftime's %d pads the day to two digits, while the cookie date does not. The X holds the
      // place and is then replaced by the plain number.
      strftime(want, sizeof want, "%a, X-%b-%Y %H:%M:%S GMT", &tm);
      std::string w = want;
      w.replace(w.find('X'), 1, std::to_string(tm.tm_mday));
      matched = matched || got == w;
    }
    EXPECT_TRUE(matched) << got;
    EXPECT_LE(got.size(), 68u);
  }
}

// ---- Encoders ----

TEST(WebEncode, UrlEncodersAtTheirEdges) {
  char out[64];
  // The result counts the terminator, so " " gives 4 for "%20". -1 means the text was cut, which
  // happens between characters and not inside an escape: "a " in 4 bytes keeps just "a", because
  // "%20" would need 3 more and the terminator.
  const struct {
    const char *text;
    int size;
    const char *out;
    int result;
  } cases[] = {
      {" ", 64, "%20", 4},       {"a.b_c", 64, "a%2Eb%5Fc", 10}, {"abc", 4, "abc", 4}, {"abc", 3, "ab", -1},
      {" ", 4, "%20", 4},        {" ", 3, "", -1},               {"a ", 4, "a", -1},   {"", 1, "", 1},
      {"\xff\x01", 64, "%FF%01", 7},
  };
  for (const auto &c : cases) {
    // Filling with '#' makes a missing terminator visible, since the buffer holds no zero byte of
    // its own.
    memset(out, '#', sizeof out);
    EXPECT_EQ(c.result, web_url_encode(c.text, out, c.size)) << c.text << " " << c.size;
    EXPECT_STREQ(c.out, out) << c.text << " " << c.size;
  }
  // Unlike web_url_encode, this one leaves '.' and '_' alone and returns the buffer. It drops an
  // escape that does not fit in the same way.
  EXPECT_STREQ("a.b_c%20d", web_url_encode_new("a.b_c d", out, sizeof out));
  EXPECT_STREQ("a.", web_url_encode_new("a. ", out, 4));
}

// The string form keeps UTF-8 as it is and is never cut.
TEST(WebEncode, HtmlStringEscapesTheWholeText) {
  EXPECT_EQ(web_html_string(std::string(5000, '"')).size(), 5000u * 5);
  // The literal is split before the 'e' because a \x escape takes in any hex digits that follow,
  // and 'e' is one.
  EXPECT_EQ(web_html_string("Gr\xC3\xBC\xC3\x9F" "e <b>\n"), "Gr\xC3\xBC\xC3\x9F" "e &lt;b&gt;\n");
  EXPECT_EQ(web_html_string(""), "");
}

// The encoders take another character as long as fewer than size - 6 are stored, which leaves room
// for the longest replacement and the terminator. With size 10 the limit is 4: "aaa<" has 3
// stored, still takes "&lt;" and stops at 7. With size 6 or less nothing is stored but the
// terminator.
TEST(WebEncode, EscapingEncodersStopAtSizeMinusSix) {
  char out[2100];
  using enc = char *(*)(char *, const char *, int);
  // The lambdas fix the fourth argument, which decides whether a line feed also gets a <br>, so
  // that all encoders fit the same function type.
  auto html = [](char *o, const char *t, int s) { return web_html_encode(o, t, s, 0); };
  auto html_nl = [](char *o, const char *t, int s) { return web_html_encode(o, t, s, 1); };
  const struct {
    const char *what;
    enc fn;
    const char *text;
    int size;
    const char *out;
  } cases[] = {
      {"html", html, "<b>", 100, "&lt;b&gt;"},
      {"html", html, "\"a\" & 'b'", 100, "&#34;a&#34; &amp; &#39;b&#39;"},
      {"html", html, "a\nb\r", 100, "a\nb\r"},
      {"html newlines", html_nl, "a\nb", 100, "a\n<br>b"},
      {"html stop", html, "aaaaaaaaaa", 10, "aaaa"},
      {"html stop after an entity", html, "aaa<bbbb", 10, "aaa&lt;"},
      {"html tiny", html, "abc", 6, ""},
      {"html tiny", html, "abc", 1, ""},
      {"html null", html, nullptr, 10, ""},
      {"string", web_string_encode, "\"q\" 'a' 50% c:\\", 100, "&#34;q&#34; &#39;a&#39; 50\\% c:\\\\"},
      {"string stop", web_string_encode, "\\\\\\\\\\", 9, "\\\\\\\\"},
      {"basic", web_string_encode_basic, "\"q\" 'a' 50% \\", 100, "\\\"q\\\" \\'a\\' 50\\% \\\\"},
      {"js", web_js_encode, "line1\r\nline2 \"x\" 'y' \\ </script>", 100,
       "line1\\nline2 \\\"x\\\" \\'y\\' \\\\ \\x3C/script>"},
      {"js stop", web_js_encode, "<<<", 10, "\\x3C"},
      {"js stop", web_js_encode, "<<<", 11, "\\x3C\\x3C"},
  };
  for (const auto &c : cases) {
    memset(out, '#', sizeof out);
    EXPECT_STREQ(c.out, c.fn(out, c.text, c.size)) << c.what;
  }
  // 2000 characters into 1000 bytes: at most 999 encoded characters, terminated.
  std::string text;
  for (int i = 0; i < 2000; i++) text += "<a&\"'"[i % 5];
  for (enc fn : {(enc)html, (enc)web_string_encode, (enc)web_string_encode_basic, (enc)web_js_encode}) {
    memset(out, '#', sizeof out);
    fn(out, text.c_str(), 1000);
    EXPECT_LE(strlen(out), 999u);
    // The limit here is 994 and the longest replacement has 5 characters, so the length has to
    // land just above the limit; a much shorter text would mean an early stop.
    EXPECT_GE(strlen(out), 990u);
    // The fill byte right behind the 1000 bytes must be untouched.
    EXPECT_EQ('#', out[1000]);
    if (fn == (enc)html || fn == (enc)web_js_encode) {
      EXPECT_EQ(nullptr, strchr(out, '<'));
    }
  }
}

// ---- Busy slots and buttons ----

TEST(WebBusy, SlotsCountAndRefuse) {
  for (int i = 0; i < WEB_BUSY_LIMIT; i++) {
    ASSERT_EQ(0, web_busy_full(WEB_BUSY_IMAGE));
    web_busy_add(WEB_BUSY_IMAGE);
  }
  int refused = web_busy_refusals(WEB_BUSY_IMAGE);
  EXPECT_EQ(1, web_busy_full(WEB_BUSY_IMAGE));
  // web_busy_full counts the refusal itself when it answers 1, so a caller should ask once per
  // request.
  EXPECT_EQ(refused + 1, web_busy_refusals(WEB_BUSY_IMAGE));
  // The two kinds are counted apart: a full image slot does not hold up CGI requests.
  EXPECT_EQ(0, web_busy_full(WEB_BUSY_CGI));
  web_busy_done(WEB_BUSY_IMAGE);
  EXPECT_EQ(0, web_busy_full(WEB_BUSY_IMAGE));
  // One slot was given back above, so LIMIT - 1 remain. The count has to reach 0 because it is
  // shared by the process and the next test starts from it.
  for (int i = 0; i < WEB_BUSY_LIMIT - 1; i++) web_busy_done(WEB_BUSY_IMAGE);
  EXPECT_EQ(0, web_busy_in_use(WEB_BUSY_IMAGE));
  // Numbers outside the kinds get 0 from all four functions and must not touch the counters of the
  // real kinds.
  for (int bad : {-1, 2, 37}) {
    EXPECT_EQ(0, web_busy_full(bad));
    EXPECT_EQ(0, web_busy_add(bad));
    EXPECT_EQ(0, web_busy_done(bad));
    EXPECT_EQ(0, web_busy_in_use(bad));
  }
  EXPECT_EQ(0, web_busy_in_use(WEB_BUSY_CGI));
}

TEST(WebBusy, EightThreadsShareTheSlot) {
  std::atomic<int> served{0}, turned{0}, most{0};
  std::vector<std::thread> threads;
  int refused_before = web_busy_refusals(WEB_BUSY_IMAGE);
  for (int t = 0; t < 8; t++)
    threads.emplace_back([&] {
      for (int i = 0; i < 3000; i++) {
        if (web_busy_full(WEB_BUSY_IMAGE)) {
          turned++;
          continue;
        }
        web_busy_add(WEB_BUSY_IMAGE);
        int now = web_busy_in_use(WEB_BUSY_IMAGE);
        // Raises most to now if it is larger. A failed exchange loads the current value into m, so
        // the loop ends once another thread has stored a higher one.
        for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
        }
        served++;
        web_busy_done(WEB_BUSY_IMAGE);
      }
    });
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(0, web_busy_in_use(WEB_BUSY_IMAGE));
  // Each of the 24,000 tries was either served or turned away.
  EXPECT_EQ(8 * 3000, served + turned);
  EXPECT_EQ(refused_before + turned, web_busy_refusals(WEB_BUSY_IMAGE));
  // Asking and adding are two separate calls, so several threads can pass the check before one
  // adds. What holds in any case is one slot per thread, hence 8 and not WEB_BUSY_LIMIT.
  EXPECT_LE(most, 8);
}

TEST(WebConn, EachAddressAndTheWholeWebAreBounded) {
  // A null address asks for the total. It has to be 0 at the start, since the counts belong to the
  // process and not to the test.
  ASSERT_EQ(0, web_conn_open(nullptr));
  for (int i = 0; i < WEB_CONN_PER_ADDRESS; i++) ASSERT_EQ(1, web_conn_admit("192.0.2.1")) << i;
  EXPECT_EQ(0, web_conn_admit("192.0.2.1"));
  EXPECT_EQ(WEB_CONN_PER_ADDRESS, web_conn_open("192.0.2.1"));
  // Another address, even one that begins alike, has its own count.
  EXPECT_EQ(1, web_conn_admit("192.0.2.10"));
  EXPECT_EQ(1, web_conn_leave("192.0.2.1"));
  EXPECT_EQ(1, web_conn_admit("192.0.2.1"));
  // The whole web fills from many addresses; a leave makes room for anyone.
  std::vector<std::string> many;
  // The loop runs on the total, which already includes the connections of the two addresses above,
  // so it adds just as many as are missing.
  for (int i = 0; web_conn_open(nullptr) < WEB_CONN_MAX; i++) {
    many.push_back("2001:db8::" + std::to_string(i));
    ASSERT_EQ(1, web_conn_admit(many.back().c_str()));
  }
  EXPECT_EQ(0, web_conn_admit("198.51.100.7"));
  // A refused address must not leave a count behind.
  EXPECT_EQ(0, web_conn_open("198.51.100.7"));
  EXPECT_EQ(1, web_conn_leave(many.back().c_str()));
  EXPECT_EQ(1, web_conn_admit("198.51.100.7"));
  // A lower limit at start-up (few descriptors) holds too; the constant is the most.
  web_conn_set_total(10);
  EXPECT_EQ(10, web_conn_total());
  // More than 10 connections are already open. Lowering the limit closes none of them but keeps
  // new ones out.
  EXPECT_EQ(0, web_conn_admit("198.51.100.8"));
  // A value above WEB_CONN_MAX is cut to it, which also restores the normal limit for later tests.
  web_conn_set_total(100000);
  EXPECT_EQ(WEB_CONN_MAX, web_conn_total());
  // A leave that was never counted changes nothing.
  EXPECT_EQ(0, web_conn_leave("203.0.113.9"));
  EXPECT_EQ(0, web_conn_leave(nullptr));
  EXPECT_EQ(0, web_conn_admit(nullptr));
  EXPECT_EQ(1, web_conn_leave("198.51.100.7"));
  EXPECT_EQ(1, web_conn_leave("192.0.2.10"));
  for (const std::string &a : many) web_conn_leave(a.c_str());
  // Leaves until the address has no connection counted; the 0 returned for an uncounted leave ends
  // the loop.
  while (web_conn_leave("192.0.2.1")) {
  }
  EXPECT_EQ(0, web_conn_open(nullptr));
}

TEST(WebConn, ThreadsAdmittingAndLeavingAtOnceKeepTheCount) {
  std::atomic<int> most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++)
    threads.emplace_back([&, t] {
      // Eight threads share two addresses, so four threads work on each.
      std::string addr = "10.0.0." + std::to_string(t % 2);
      for (int i = 0; i < 2000; i++) {
        // A refused try was not counted and therefore must not leave, or it would take away
        // another thread's connection.
        if (!web_conn_admit(addr.c_str())) continue;
        int now = web_conn_open(addr.c_str());
        for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
        }
        web_conn_leave(addr.c_str());
      }
    });
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(0, web_conn_open(nullptr));
  // Each of the four threads on an address holds at most one connection, so a higher count would
  // mean that a leave was lost.
  EXPECT_LE(most, 4);
}

// The style picks the markup: "icon" in front adds the picture cell, menu and multi add the drop
// cell, and multi also a bar before it. An unknown style, a null one or "Menu" with a capital
// falls back to the plain text button.
TEST(WebButton, SixStyles) {
  char out[WEB_BUTTON_SIZE];
  const struct {
    const char *style;
    const char *html;
  } cases[] = {
      {"text", "<div id='save' class='btn'>Save</div>"},
      {"nosuch", "<div id='save' class='btn'>Save</div>"},
      {nullptr, "<div id='save' class='btn'>Save</div>"},
      {"icontext",
       "<table class='xbtn icontext'><tr><td class='btn_start'/><td class='btn_mid'><div id='save' "
       "class='pic'></div></td><td class='btn_mid'>Save</td><td class='btn_end'/></tr></table>"},
      {"menu",
       "<table class='xbtn menu'><tr><td><td class='btn_start'/><td class='btn_mid'>Save</td><td "
       "class='btn_drop'><div class='drop'></div></td><td class='btn_end'/></tr></table>"},
      {"iconmenu",
       "<table class='xbtn menu'><tr><td><td class='btn_start'/><td class='btn_mid'><div id='save' "
       "class='pic'></div></td><td class='btn_mid'>Save</td><td class='btn_drop'><div "
       "class='drop'></div></td><td class='btn_end'/></tr></table>"},
      {"multi",
       "<table class='xbtn multi'><tr><td><td class='btn_start'/><td class='btn_mid'>Save</td><td "
       "class='btn_bar'/><td class='btn_drop'><div class='drop'></div></td><td "
       "class='btn_end'/></tr></table>"},
      {"iconmulti",
       "<table class='xbtn multi'><tr><td><td class='btn_start'/><td class='btn_mid'><div id='save' "
       "class='pic'></div></td><td class='btn_mid'>Save</td><td class='btn_bar'/><td "
       "class='btn_drop'><div class='drop'></div></td><td class='btn_end'/></tr></table>"},
      {"Menu", "<div id='save' class='btn'>Save</div>"},
  };
  for (const auto &c : cases) {
    ASSERT_EQ(1, web_html_button("save", "Save", c.style, out));
    EXPECT_STREQ(c.html, out) << (c.style ? c.style : "(none)");
  }
  web_html_button("x' onclick='evil()", "<b>&", "text", out);
  // Id and caption are both HTML-encoded, so the quote in the id cannot end the attribute it
  // stands in.
  EXPECT_STREQ("<div id='x&#39; onclick=&#39;evil()' class='btn'>&lt;b&gt;&amp;</div>", out);
  std::string huge(5000, 'w');
  web_html_button(huge.c_str(), huge.c_str(), "iconmulti", out);
  // Caption and id are far longer than the buffer; the result must still be terminated within
  // WEB_BUTTON_SIZE, even in the style with the most markup.
  EXPECT_LT(strlen(out), (size_t)WEB_BUTTON_SIZE);
}

}  // namespace
