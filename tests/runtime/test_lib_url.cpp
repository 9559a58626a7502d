// Content types, the generator and scrambler, the old password code, links, image limits and the
// small text conversions.
#include <gtest/gtest.h>

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "runtime/lib_text.h"
#include "runtime/lib_url.h"
#include "tests/support/zn_test.h"

namespace {

// Checks the library against literal expected values, so a change in the generator, the scrambler
// or a size limit shows up as a changed result. Many of the functions write into a caller's buffer
// and return text, which the tests compare directly. Error messages take another path: ErrorHook
// installs collect_error as the log function, it appends each formatted message to this list, and
// the test reads the list afterwards. Generator state outlives a call, so tests that expect
// certain numbers seed it first.
std::vector<std::string> g_url_errors;

// Formats at once, because the variable arguments are valid only during the call. A message over
// 999 characters is cut to fit buf.
int collect_error(const char *fmt, ...) {
  char buf[1000];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  g_url_errors.push_back(buf);
  return 1;
}

struct ErrorHook {
  ErrorHook() {
    g_url_errors.clear();
    lib_set_log_fn(collect_error);
  }
  // A failed ASSERT returns from the test body early; the destructor still removes the hook then,
  // so later tests do not log into this list.
  ~ErrorHook() { lib_set_log_fn(nullptr); }
};

}  // namespace

TEST(MimeType, ByName) {
  // The rows fix the order of the matches as well as the types: feed-rss.xml must be recognised
  // before the plain .xml rule gets it. Case is ignored, and a name without a match gets
  // application/octet-stream.
  struct {
    const char *name;
    const char *type;
  } cases[] = {
      {"photo.JPG", "image/JPEG"},
      {"a.jpeg", "image/JPEG"},
      {"x.gif", "image/GIF"},
      {"x.png", "image/PNG"},
      {"index.html", "text/HTML;"},
      {"doc.sgml", "text/sgml"},
      {"feed-rss.xml", "application/rss+xml"},
      {"data.xml", "application/xml"},
      {"style.css", "text/css"},
      {"notes.txt", "text/plain"},
      {"m.wml", "text/vnd.wap.wml"},
      {"m.wap", "text/vnd.wap.wml"},
      {"setup.exe", "application/octet-stream"},
      {"setup.company.zip", "application/octet-stream"},  // ".com" comes before ".zip"
      {"files.zip", "application/x-zip-compressed"},
      {"app.jnlp", "application/x-java-jnlp-file"},
      {"lib.jar", "application/java-archive"},
      {"README", "application/octet-stream"},
      {"/web/img.gif/page.htm", "image/GIF"},  // substrings anywhere; the first row wins
      {"", "application/octet-stream"},
  };
  for (auto &c : cases) EXPECT_STREQ(lib_mime_type_of(c.name), c.type) << c.name;
  // Only the first 100 characters are looked at.
  std::string long_name(100, 'a');
  EXPECT_STREQ(lib_mime_type_of((long_name + ".gif").c_str()), "application/octet-stream");
  // With 96 letters in front, ".gif" fills characters 97 to 100, the last ones looked at; with 100
  // in front it lies wholly outside.
  EXPECT_STREQ(lib_mime_type_of((long_name.substr(4) + ".gif").c_str()), "image/GIF");
}

TEST(Generator, ClassicSequence) {
  lib_srand(1);
  // The numbers fit state = state * 214013 + 2531011, returning bits 16 to 30. Seed 1 gives
  // 2745024, and 2745024 / 65536 is 41; seed 0 gives 2531011 and so 38.
  const int seed1[] = {41, 18467, 6334, 26500, 19169, 15724, 11478, 29358, 26962, 24464};
  for (int v : seed1) EXPECT_EQ(lib_rand(), v);
  lib_srand(0);
  const int seed0[] = {38, 7719, 21238, 2437, 8855};
  for (int v : seed0) EXPECT_EQ(lib_rand(), v);
}

TEST(Generator, StateIsPerThread) {
  lib_srand(1);
  EXPECT_EQ(lib_rand(), 41);
  int other = -1;
  std::thread t([&] {
    lib_srand(0);
    lib_rand();
    other = lib_rand();
  });
  // The join must come before other is read, since the thread writes it.
  t.join();
  EXPECT_EQ(other, 7719);
  // 18467 is the second number for seed 1. With state shared between threads, the third number for
  // seed 0, 21238, would come here.
  EXPECT_EQ(lib_rand(), 18467);  // this thread's sequence went on undisturbed
}

TEST(Scrambler, FixedValues) {
  // "secret" seeds the generator with 40924.
  char data[] = "Hello!!";
  // The length of 8 takes in the terminating zero, so unscrambling restores a complete string. In
  // between the bytes are no longer text, hence memcmp.
  lib_scramble(data, 8, "secret");
  const unsigned char want[] = {0x77, 0x13, 0xab, 0x3c, 0x71, 0xcb, 0x47, 0xc8};
  EXPECT_EQ(memcmp(data, want, 8), 0);
  EXPECT_EQ(lib_unscramble(data, 8, "secret"), 1);
  EXPECT_STREQ(data, "Hello!!");
  // The empty key seeds with 0.
  unsigned char zeros[5] = {0, 0, 0, 0, 0};
  lib_scramble((char *)zeros, 5, "");
  // On zero bytes the output shows the key stream itself: the low byte of each generator number
  // for seed 0. The second is 7719, and 7719 mod 256 = 39.
  const unsigned char z[] = {38, 39, 246, 133, 151};
  EXPECT_EQ(memcmp(zeros, z, 5), 0);
}

TEST(Scrambler, RoundTripsAndReseeds) {
  std::string data;
  // Steps of 7 modulo 256 reach every byte value, so zeros and bytes above 127 are covered too.
  for (int i = 0; i < 1000; i++) data += (char)(i * 7);
  std::string work = data;
  // Unscrambling first and scrambling afterwards also restores the data: the two undo each other
  // in either order.
  lib_unscramble(work.data(), (int)work.size(), "key one");
  EXPECT_NE(work, data);
  lib_scramble(work.data(), (int)work.size(), "key one");
  EXPECT_EQ(work, data);
  lib_scramble(work.data(), (int)work.size(), "key one");
  lib_unscramble(work.data(), (int)work.size(), "key two");
  EXPECT_NE(work, data);

  // n = 0 changes nothing, but the generator is reseeded all the same.
  char none[] = "abc";
  lib_srand(1);
  lib_scramble(none, 0, "");
  EXPECT_STREQ(none, "abc");
  // After lib_srand(1) the next number would be 41. Getting 38 shows that the scrambler reseeded
  // the generator shared with lib_rand, so a caller's own sequence is lost after any such call.
  EXPECT_EQ(lib_rand(), 38);
}

TEST(PasswordCode, KnownCodes) {
  // The code is the two salt characters followed by one character for each password character.
  EXPECT_STREQ(lib_pw_hash("abc", "XY"), "XYISF");
  EXPECT_STREQ(lib_pw_hash("password", "ab"), "abQGZABagU");
  EXPECT_STREQ(lib_pw_hash("Secret1", "zz"), "zzT[BIeEf");
  EXPECT_STREQ(lib_pw_hash("", "XY"), "XY");
  // Verification: the stored code is the salt of the entered password.
  std::string stored = lib_pw_hash("password", "ab");
  // Because the code starts with its salt, the whole stored code can be passed as the salt; the
  // characters after the first two do not matter.
  EXPECT_EQ(stored, lib_pw_hash("password", stored.c_str()));
  EXPECT_NE(stored, lib_pw_hash("passwore", stored.c_str()));
  // Every character lies between 'A' and 'h' for plain ASCII input.
  std::string code = lib_pw_hash("The quick brown fox 0123456789 ~!@#", "Qx");
  // Starts at 2 because the first two characters are the salt, copied as given.
  for (size_t i = 2; i < code.size(); i++) {
    EXPECT_GE(code[i], 'A');
    EXPECT_LE(code[i], 'h');
  }
  // At most 997 password characters; a salt shorter than two characters is not read past.
  std::string big(2000, 'p');
  // 2 salt characters and 997 for the password make 999.
  EXPECT_EQ(strlen(lib_pw_hash(big.c_str(), "ab")), 999u);
  EXPECT_STREQ(lib_pw_hash("abc", ""), "");
}

TEST(Linkify, LinksAndEscaping) {
  char out[1000];
  // The comma ends the URL and stays outside the link.
  EXPECT_STREQ(lib_text_linkify("see http://a.b/c, then more", out),
               "see <a href=\"http://a.b/c\">http://a.b/c</a>, then more");
  EXPECT_STREQ(lib_text_linkify("https://x.y", out), "<a href=\"https://x.y\">https://x.y</a>");
  EXPECT_STREQ(lib_text_linkify("plain text", out), "plain text");
  EXPECT_STREQ(lib_text_linkify("", out), "");
  // Markup in the text and quotes in a URL are escaped.
  EXPECT_STREQ(lib_text_linkify("<b>&</b>", out), "&lt;b&gt;&amp;&lt;/b&gt;");
  // '"', '<' and '>' do not end a URL, so they must be escaped both in the href and in the visible
  // text. A raw quote would close the attribute and turn the rest into markup.
  EXPECT_STREQ(lib_text_linkify("http://e.vil/\"><script>x", out),
               "<a href=\"http://e.vil/&#34;&gt;&lt;script&gt;x\">"
               "http://e.vil/&#34;&gt;&lt;script&gt;x</a>");
  EXPECT_STREQ(lib_text_linkify("a http://x b http://y", out),
               "a <a href=\"http://x\">http://x</a> b <a href=\"http://y\">http://y</a>");
}

TEST(Linkify, OutputBound) {
  char out[1000];
  std::string text(2000, 'x');
  lib_text_linkify(text.c_str(), out);
  EXPECT_EQ(strlen(out), 901u);  // the walk stops once the output has passed 900 characters
  // Escapes grow the output; it never passes 999 characters and never ends inside a tag.
  std::string amps(999, '&');
  lib_text_linkify(amps.c_str(), out);
  EXPECT_LE(strlen(out), 999u);
  std::string links;
  while (links.size() < 990) links += "http://example.com/x ";
  lib_text_linkify(links.c_str(), out);
  std::string o = out;
  EXPECT_LE(o.size(), 999u);
  // The last "<a " must also be the start of a complete link. A link cut short at the end would
  // make the two positions differ.
  EXPECT_EQ(o.rfind("<a "), o.rfind("<a href=\"http://example.com/x\">http://example.com/x</a>"));
}

TEST(ImageLimits, SizesAndFiles) {
  ErrorHook hook;
  // Both sides must be below 3000; either one reaching it is enough to refuse the image and log an
  // error.
  EXPECT_EQ(lib_image_too_big(2999, 2999), 0);
  EXPECT_TRUE(g_url_errors.empty());
  EXPECT_EQ(lib_image_too_big(3000, 1), 1);
  EXPECT_EQ(lib_image_too_big(1, 3000), 1);
  ASSERT_EQ(g_url_errors.size(), 2u);
  EXPECT_EQ(g_url_errors[0], "Image too large so not processed (3000 x 1)");

  zn_test::TempDir dir;
  g_url_errors.clear();
  EXPECT_EQ(lib_image_file_too_big(dir.file("missing.png").c_str()), 0);
  // The file check goes by size in bytes, not by content: 1999999 passes and 2000000 is refused. A
  // missing file counts as not too big and logs nothing.
  ASSERT_TRUE(zn_test::write_file(dir.file("small.png"), std::string(1999999, 'x')));
  EXPECT_EQ(lib_image_file_too_big(dir.file("small.png").c_str()), 0);
  EXPECT_TRUE(g_url_errors.empty());
  ASSERT_TRUE(zn_test::write_file(dir.file("big.png"), std::string(2000000, 'x')));
  EXPECT_EQ(lib_image_file_too_big(dir.file("big.png").c_str()), 1);
  ASSERT_EQ(g_url_errors.size(), 1u);
  EXPECT_EQ(g_url_errors[0], "Image too large so not processed (" + dir.file("big.png") + ")");
}

TEST(TextConversions, CutUnquoteParam) {
  char t[] = "line one\r\nline two";
  EXPECT_STREQ(lib_str_cut_eol(t), "line one");
  char out[1000];
  const char *plain = "noquote";
  // Compares pointers: text without a leading quote is returned itself, not copied to out, so
  // callers must use the return value.
  EXPECT_EQ(lib_str_unquote2(plain, out), plain);
  EXPECT_STREQ(lib_str_unquote2("\"quoted\" rest", out), "quoted");
  EXPECT_STREQ(lib_str_unquote2("\"open", out), "open");
  std::string longq = "\"" + std::string(200, 'q');
  EXPECT_EQ(strlen(lib_str_unquote2(longq.c_str(), out)), 100u);

  // Inside quotes ';' belongs to the value. Unquoted, the value ends at ';', ',' or a line end.
  EXPECT_STREQ(lib_param_value("\"a b; c\"; d", out), "a b; c");
  EXPECT_STREQ(lib_param_value("\"no close", out), "no close");
  EXPECT_STREQ(lib_param_value("text/plain; charset=x", out), "text/plain");
  EXPECT_STREQ(lib_param_value("a,b", out), "a");
  EXPECT_STREQ(lib_param_value("v\r\n", out), "v");
}

TEST(TextConversions, EscapeNewlines) {
  char out[100];
  EXPECT_STREQ(lib_escape_nl("a\\b\r\nc|d", out, sizeof out), "a\\\\b\\nc|d");
  EXPECT_STREQ(lib_escape_nl_bar("a|b\n", out, sizeof out), "a\\bb\\n");
  char back[100];
  lib_escape_nl("x\ny\\z\rw", out, sizeof out);
  // The round trip is not exact: a line feed comes back as CR LF, and the lone CR before "w" was
  // already dropped when escaping.
  EXPECT_STREQ(lib_unescape_nl(out, back, sizeof back), "x\r\ny\\zw");
  EXPECT_STREQ(lib_unescape_nl("a\\qb\\", back, sizeof back), "ab");
  EXPECT_STREQ(lib_unescape_nl_bar("a\\bb\\n", back, sizeof back), "a|b\r\n");
  // \b is known only to the bar form. Here it is an unknown escape and vanishes with its
  // backslash, like \q above.
  EXPECT_STREQ(lib_unescape_nl("a\\bb", back, sizeof back), "ab");
  // Bounds: escape stops once more than size - 5 characters are written.
  char small[10];
  // The limit is 10 - 5 = 5. Each newline writes two characters, so the count goes 2, 4, 6 and
  // stops after three, with no escape split in half.
  EXPECT_STREQ(lib_escape_nl("\n\n\n\n\n\n", small, sizeof small), "\\n\\n\\n");
  EXPECT_STREQ(lib_escape_nl("abcdefghij", small, sizeof small), "abcdef");
  char s2[12];
  // Unescaping keeps a larger reserve: 3 characters for size 12, where escaping wrote 6 for size
  // 10.
  EXPECT_STREQ(lib_unescape_nl("abcdefgh", s2, sizeof s2), "abc");
}

TEST(Paths, Splits) {
  char dir[1000], file[1000];
  lib_path_split_slash("/a/b/c.txt", dir, file);
  EXPECT_STREQ(dir, "/a/b/");
  EXPECT_STREQ(file, "c.txt");
  // A backslash also separates, and comes out as '/'.
  lib_path_split_slash("a\\b", dir, file);
  EXPECT_STREQ(dir, "a/");
  EXPECT_STREQ(file, "b");
  lib_path_split_slash("name", dir, file);
  EXPECT_STREQ(dir, "");
  EXPECT_STREQ(file, "name");
  // Unlike lib_path_split_slash, this form drops the slash from the directory, so a file directly
  // under the root gets an empty one.
  lib_path_split("/a/b/c.txt", dir, file);
  EXPECT_STREQ(dir, "/a/b");
  EXPECT_STREQ(file, "c.txt");
  lib_path_split("/top", dir, file);
  EXPECT_STREQ(dir, "");
  EXPECT_STREQ(file, "top");

  EXPECT_EQ(lib_path_is_abs("/x"), 1);
  EXPECT_EQ(lib_path_is_abs("\\x"), 1);
  // A drive letter with a colon counts as absolute even without a slash after it.
  EXPECT_EQ(lib_path_is_abs("c:x"), 1);
  EXPECT_EQ(lib_path_is_abs("x/y"), 0);
  EXPECT_EQ(lib_path_is_abs(""), 0);

  char out[1000];
  EXPECT_STREQ(lib_path_last("/a/b/c//", out), "c");
  EXPECT_STREQ(lib_path_last("c", out), "c");
  EXPECT_STREQ(lib_path_last("", out), "");
  EXPECT_STREQ(lib_path_last("///", out), "");
}

TEST(Paths, Urls) {
  char host[1000], path[1000], dir[1000], file[1000], scheme[1000];
  lib_url_split_path("http://h.x:80/p/q?r", host, path);
  EXPECT_STREQ(host, "h.x:80");
  EXPECT_STREQ(path, "/p/q?r");
  lib_url_split_path("http://h.x", host, path);
  EXPECT_STREQ(host, "h.x");
  EXPECT_STREQ(path, "");
  // Without a scheme there is no host, and the path starts at the first slash, so "rel" appears in
  // neither output.
  lib_url_split_path("rel/a", host, path);
  EXPECT_STREQ(host, "");
  EXPECT_STREQ(path, "/a");

  lib_url_split3("HTTP://h/d1/d2/f.html", host, dir, file);
  EXPECT_STREQ(host, "h");
  EXPECT_STREQ(dir, "/d1/d2/");
  EXPECT_STREQ(file, "f.html");
  lib_url_split3("http://h", host, dir, file);
  EXPECT_STREQ(host, "h");
  EXPECT_STREQ(dir, "");
  EXPECT_STREQ(file, "");
  // Without a scheme or a slash, the whole text goes to file.
  lib_url_split3("page.html", host, dir, file);
  EXPECT_STREQ(host, "");
  EXPECT_STREQ(dir, "");
  EXPECT_STREQ(file, "page.html");

  EXPECT_EQ(lib_url_split4("https://h/a/b.cgi", scheme, host, dir, file), 1);
  EXPECT_STREQ(scheme, "https:");
  EXPECT_STREQ(host, "h");
  EXPECT_STREQ(dir, "/a/");
  EXPECT_STREQ(file, "b.cgi");
  // A '?' right after the host leaves the directory empty and puts the query, without its '?', in
  // file. With nothing at all after the host the result is 0.
  EXPECT_EQ(lib_url_split4("http://h?x=1", scheme, host, dir, file), 1);
  EXPECT_STREQ(host, "h");
  EXPECT_STREQ(dir, "");
  EXPECT_STREQ(file, "x=1");
  EXPECT_EQ(lib_url_split4("http://h", scheme, host, dir, file), 0);
  EXPECT_EQ(lib_url_split4("no-scheme", scheme, host, dir, file), 0);
}

TEST(SmallHelpers, DigitsPadModes) {
  char out[100];
  lib_srand(1);
  // Each digit is a generator number modulo 10: 41 gives 1, 18467 gives 7, 6334 gives 4.
  EXPECT_STREQ(lib_random_digits(out, 5), "17409");  // 41 18467 6334 26500 19169
  EXPECT_STREQ(lib_random_digits(out, 0), "");
  EXPECT_STREQ(lib_str_pad("ab", 5, out), "ab   ");
  // The width is a minimum: longer text is not cut.
  EXPECT_STREQ(lib_str_pad("abcdef", 3, out), "abcdef");

  EXPECT_STREQ(lib_mode_text(0755, 1, 0, out), "drwxr-xr-x");
  EXPECT_STREQ(lib_mode_text(0644, 0, 0, out), "-rw-r--r--");
  // The link flag wins over the directory flag when both are set.
  EXPECT_STREQ(lib_mode_text(0777, 1, 1, out), "lrwxrwxrwx");
  // The special bits replace the execute letters and show in lower case even though no execute bit
  // is set.
  EXPECT_STREQ(lib_mode_text(04000 | 02000 | 01000, 0, 0, out), "---s--s--t");
}

TEST(SmallHelpers, LineEnds) {
  char out[100];
  int n = lib_lf_to_crlf("a\nb\n", 4, out);
  EXPECT_EQ(std::string(out, (size_t)n), "a\r\nb\r\n");
  EXPECT_EQ(lib_lf_to_crlf("x", -3, out), -3);

  char t[] = "a\r\nb\rc\r";
  n = lib_crlf_to_lf(t, 7);
  // A CR goes when a line feed follows or when it is the last counted byte; the one between b and
  // c stays.
  EXPECT_EQ(std::string(t, (size_t)n), "a\nb\rc");
  EXPECT_EQ(lib_crlf_to_lf(t, -1), -1);

  // The count of 100 is only an upper limit, as the text ends sooner at its zero. CR, LF and CR LF
  // each become one CR LF.
  n = lib_eol_to_crlf("a\rb\nc\r\nd", 100, out);
  EXPECT_EQ(std::string(out, (size_t)n), "a\r\nb\r\nc\r\nd");
  n = lib_eol_to_crlf("ab\r\n", 3, out);  // the CR at the last counted byte stands alone
  EXPECT_EQ(std::string(out, (size_t)n), "ab\r\n");
}
