// Host and port texts, system texts, sort helpers, paths and word cursors.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "runtime/lib.h"
#include "tests/support/zn_test.h"

namespace {

TEST(LibAddrDefault, SettingForms) {
  struct Case {
    const char *setting, *want;
  } cases[] = {
      {"8119", "127.0.0.1:8119"},
      {"10.0.0.5:119,10.0.0.6", "10.0.0.5:119"},
      {"10.0.0.5", "10.0.0.5:119"},
      {"", "127.0.0.1:"},
      {"8119,8120", "127.0.0.1:8119"},
      {"host.example:563", "host.example:563"},
  };
  for (const auto &c : cases) {
    char out[1000];
    EXPECT_EQ(lib_addr_default(out, "127.0.0.1", 119, c.setting), 1);
    EXPECT_STREQ(out, c.want) << c.setting;
  }
  char out[1000];
  // A null setting gives the same text as an empty one: the default host and a colon with no port
  // behind it.
  lib_addr_default(out, "127.0.0.1", 119, nullptr);
  EXPECT_STREQ(out, "127.0.0.1:");
}

TEST(LibAddrPort, SettingForms) {
  EXPECT_EQ(lib_addr_port(9080, ""), 9080);
  EXPECT_EQ(lib_addr_port(9080, nullptr), 9080);
  // A host without a port falls back to the default port, as an empty setting does.
  EXPECT_EQ(lib_addr_port(9080, "1.2.3.4"), 9080);
  EXPECT_EQ(lib_addr_port(9080, "x:81"), 81);
  EXPECT_EQ(lib_addr_port(9080, "8081"), 8081);
  EXPECT_EQ(lib_addr_port(9080, "8081,8082"), 8081);
  // With no dot or colon the text is read as a port number. "abc" has no digits and gives 0, not
  // the default, so callers have to expect 0.
  EXPECT_EQ(lib_addr_port(9080, "abc"), 0);
  EXPECT_EQ(lib_addr_port(9080, "1.2.3.4:99,5.6.7.8:100"), 99);
}

TEST(LibHostDomain, Labels) {
  // The number of labels kept varies: the co.uk row and the last org row keep three, the com and
  // NET rows two. A single label stays whole, and the letter case is left as it was given.
  struct Case {
    const char *host, *want;
  } cases[] = {
      {"news.a.example.com", "example.com"}, {"news.example.co.uk", "example.co.uk"},
      {"localhost", "localhost"},            {"a.b.example.NET", "example.NET"},
      {"example.com", "example.com"},        {"x.y.z.example.org", "z.example.org"},
      {"", ""},
  };
  for (const auto &c : cases) {
    char out[1000];
    EXPECT_STREQ(lib_host_domain(c.host, out), c.want) << c.host;
  }
  // The domains are compared without regard to case, even though lib_host_domain keeps the case of
  // its input.
  EXPECT_EQ(lib_host_same_domain("news.Example.com", "mail.example.COM"), 1);
  EXPECT_EQ(lib_host_same_domain("news.example.com", "news.example.net"), 0);
}

TEST(LibIpPrefix, FirstThreeParts) {
  char out[1000];
  EXPECT_STREQ(lib_ip_prefix("192.168.1.20", out), "192.168.1");
  // With fewer than three parts the whole text is returned.
  EXPECT_STREQ(lib_ip_prefix("10.1", out), "10.1");
}

TEST(LibSystemTexts, ErrorTexts) {
  char buf[200];
  EXPECT_STREQ(lib_sys_errstr(ENOENT, buf, sizeof buf), "No such file or directory");
  // Socket errors numbered from 10000 need a mapping to the local codes. Subtracting 10000 would
  // not do, since 61 and 35 stand for other errors on Linux.
  EXPECT_STREQ(lib_sys_errstr(10061, buf, sizeof buf), "Connection refused");  // socket error form
  EXPECT_STREQ(lib_sys_errstr(10035, buf, sizeof buf), strerrordesc_np(EAGAIN));
  EXPECT_STREQ(lib_sys_errstr(987654, buf, sizeof buf), "");
  EXPECT_EQ(lib_sys_errstr(ENOENT, nullptr, 10), nullptr);
  // The size counts the terminator, so 5 bytes hold 4 characters.
  EXPECT_STREQ(lib_sys_errstr(ENOENT, buf, 5), "No s");
}

TEST(LibSystemTexts, ZoneBuildAndFolders) {
  setenv("TZ", "Europe/Berlin", 1);
  char buf[100];
  // This is the standard-time name, so the check holds in summer as well, when the zone itself
  // uses CEST.
  EXPECT_STREQ(lib_tzname(buf, sizeof buf), "CET");
  EXPECT_STREQ(lib_tzname_caps(buf, sizeof buf), "CET");
  EXPECT_STREQ(lib_tzname_caps(buf, 3), "CE");
  setenv("TZ", "UTC", 1);
  EXPECT_STREQ(lib_tzname(buf, sizeof buf), "UTC");
  // Removes the setting so that later tests in this process do not run in a zone chosen here.
  unsetenv("TZ");

  // The result is the length of the stored path, 4 for "/etc".
  EXPECT_EQ(lib_sysdir_parent(buf, sizeof buf), 4);
  EXPECT_STREQ(buf, "/etc");

  char date[40];
  // The date takes 11 characters, then come a blank and 8 for the time. That puts the blank at
  // index 11 and the first colon at 14.
  EXPECT_EQ(strlen(lib_build_date(date, sizeof date)), 20u);  // "Mmm dd yyyy hh:mm:ss"
  EXPECT_EQ(date[11], ' ');
  EXPECT_EQ(date[14], ':');
  // 21 bytes would just hold the 20 characters and the terminator, yet the function asks for more
  // and gives an empty text.
  EXPECT_STREQ(lib_build_date(date, 21), "");
  EXPECT_EQ(lib_build_date(nullptr, 40), nullptr);
}

TEST(LibSystemTexts, CpuTimeGrows) {
  int before = lib_cpu_ms();
  EXPECT_GE(before, 0);
  // volatile keeps the compiler from dropping the loop, which has no other effect than using
  // processor time.
  volatile unsigned long x = 0;
  // The work is done inside the condition because processor time hardly moves while a process
  // sleeps. Merely waiting might not reach the 20 ms.
  zn_test::wait_until([&] {
    for (int i = 0; i < 1000000; i++) x = x + static_cast<unsigned long>(i);
    return lib_cpu_ms() >= before + 20;
  });
  EXPECT_GE(lib_cpu_ms(), before + 20);
}

TEST(LibSort, Comparators) {
  const char *words[] = {"pear", "Apple", "apple", "banana"};
  // qsort passes pointers to the elements, so the comparator receives the address of a char
  // pointer and not the text itself. Bytes are compared as they are, which puts "Apple" before
  // "apple".
  qsort(words, 4, sizeof words[0], lib_cmp_str);
  EXPECT_STREQ(words[0], "Apple");
  EXPECT_STREQ(words[3], "pear");
  const char *w2[] = {"b", "C", "a"};
  qsort(w2, 3, sizeof w2[0], lib_cmp_stri);
  EXPECT_STREQ(w2[0], "a");
  EXPECT_STREQ(w2[1], "b");
  EXPECT_STREQ(w2[2], "C");
  int nums[] = {5, -3, 9, 0};
  qsort(nums, 4, sizeof nums[0], lib_cmp_int);
  EXPECT_EQ(nums[0], -3);
  EXPECT_EQ(nums[3], 9);
  int a = -2147483647 - 1, b = 1;
  // The result is the difference of the two values, so its sign gives the right order only while
  // that difference fits in 32 bits. Here -2147483648 - 1 becomes 2147483647.
  EXPECT_EQ(lib_cmp_int(&a, &b), 2147483647);  // wraps as 32-bit arithmetic does

  int arr[] = {1, 2, 3, 4, 5};
  // The element size is passed so that arrays of other types can be reversed too. With an odd
  // count the middle element stays where it is.
  lib_array_reverse(arr, 5, sizeof arr[0]);
  EXPECT_EQ(arr[0], 5);
  EXPECT_EQ(arr[2], 3);
  EXPECT_EQ(arr[4], 1);
  lib_array_reverse(arr, 1, sizeof arr[0]);
  EXPECT_EQ(arr[0], 5);
}

// ---------------------------------------------------------------- paths

TEST(LibPath, Backslash) {
  // A double slash at the very start is kept, as in network share names. Later runs shrink to one
  // slash, and backslashes become slashes.
  char a[100] = "//srv//share///dir";
  EXPECT_STREQ(lib_path_backslash(a, sizeof a), "//srv/share/dir");
  char b[100] = "a/b";
  EXPECT_STREQ(lib_path_backslash(b, sizeof b), "a/b");
  char c[100] = "a\\\\b\\c";
  EXPECT_STREQ(lib_path_backslash(c, sizeof c), "a/b/c");
  char d[100] = "\\\\srv\\x";
  EXPECT_STREQ(lib_path_backslash(d, sizeof d), "//srv/x");
  EXPECT_EQ(lib_path_backslash(nullptr, 10), nullptr);
}

TEST(LibPathDeath, BackslashChecksItsBuffer) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  zn_test::TempDir dir;
  char a[100] = "a//b//c";
  // The text is longer than the size the caller claims: moving it would leave the buffer.
  EXPECT_DEATH(lib_path_backslash(a, 3), "");
}

TEST(LibPath, Compare) {
  // Letter case, the kind of slash, repeated slashes and a slash at the end make no difference to
  // the comparison.
  EXPECT_EQ(lib_path_cmp("c:\\news\\", "C:/NEWS"), 0);
  EXPECT_EQ(lib_path_cmp("a//b", "A\\B\\"), 0);
  EXPECT_LT(lib_path_cmp("a/b", "a/c"), 0);
  EXPECT_GT(lib_path_cmp("a/b/c", "a/b"), 0);
  // A null path gives 1 and not 0, so it does not pass for equal.
  EXPECT_EQ(lib_path_cmp(nullptr, "a"), 1);
  // The first 8 characters, up to and including the second separator, agree. The ninth is x
  // against y, which the next check brings in.
  EXPECT_EQ(lib_path_ncmp("C:\\News\\x", "c:/news/y", 8), 0);
  EXPECT_NE(lib_path_ncmp("C:\\News\\x", "c:/news/y", 9), 0);
  EXPECT_NE(lib_path_ncmp("a//b", "a/b", 4), 0);  // no run rule here
  EXPECT_EQ(lib_path_ncmp("a", nullptr, 3), 1);
}

TEST(LibPath, Join) {
  // One slash stands at the joint, whether the parts bring none, one or two. A null part counts as
  // empty, so a null folder gives a path that starts with a slash. With size 5, "/abc" and its
  // terminator fill the buffer and nothing of the name is added.
  struct Case {
    const char *folder, *name;
    int size;
    const char *want;
  } cases[] = {
      {"/data/news", "file.txt", 100, "/data/news/file.txt"},
      {"/data/news/", "file.txt", 100, "/data/news/file.txt"},
      {"/data/news/", "/file.txt", 100, "/data/news/file.txt"},
      {"/data/news", "/file.txt", 100, "/data/news/file.txt"},
      {"c:\\data", "sub/x", 100, "c:/data/sub/x"},
      {"", "name", 100, "/name"},
      {nullptr, "name", 100, "/name"},
      {nullptr, "/name", 100, "/name"},
      {"folder\\", nullptr, 100, "folder/"},
      {"/abc", "defgh", 7, "/abc/d"},  // size - 1 characters in all
      {"/abc", "defgh", 5, "/abc"},
  };
  for (const auto &c : cases) {
    char out[100];
    EXPECT_STREQ(lib_path_join(c.folder, c.name, out, c.size), c.want)
        << (c.folder ? c.folder : "(null)") << " + " << (c.name ? c.name : "(null)");
  }
}

TEST(LibPath, Absolute) {
  zn_test::TempDir dir;
  char cwd[1000];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  char out[1000];
  // The relative case is checked just for a working folder of at most 100 characters and is
  // skipped for a longer one.
  if (strlen(cwd) <= 100) {
    EXPECT_EQ(std::string(lib_path_absolute("rel/x", out, sizeof out)), std::string(cwd) + "/rel/x");
  }
  EXPECT_STREQ(lib_path_absolute("/abs/x", out, sizeof out), "/abs/x");
  // A drive letter also counts as absolute, and the text is returned without changing its
  // backslash.
  EXPECT_STREQ(lib_path_absolute("c:\\x", out, sizeof out), "c:\\x");
  EXPECT_STREQ(lib_path_absolute("/abcdef", out, 4), "/ab");
}

TEST(LibPath, SmallHelpers) {
  char a[] = "/dir.d/name.tar.gz";
  EXPECT_STREQ(lib_path_strip_ext(a), "/dir.d/name.tar");
  // The dot belongs to the folder, so there is no extension to strip. The search must not go back
  // past the last slash.
  char b[] = "/dir.d/name";
  EXPECT_STREQ(lib_path_strip_ext(b), "/dir.d/name");
  char c[] = ".hidden";
  // A leading dot counts as the start of an extension here and nothing remains. lib_path_ext
  // treats ".profile" the other way and reports no extension.
  EXPECT_STREQ(lib_path_strip_ext(c), "");

  char d[20] = "dir";
  EXPECT_EQ(lib_path_add_slash(d), 0);
  EXPECT_STREQ(d, "dir/");
  // Returns 1 when the text already ends in a separator of either kind, and then adds nothing.
  EXPECT_EQ(lib_path_add_slash(d), 1);
  EXPECT_STREQ(d, "dir/");
  char e[20] = "x";
  // A 0 does not prove that a slash was added: this one-letter text comes back unchanged, while
  // the empty text below becomes "/".
  EXPECT_EQ(lib_path_add_slash(e), 0);
  EXPECT_STREQ(e, "x");
  char f[20] = "";
  lib_path_add_slash(f);
  EXPECT_STREQ(f, "/");
  char g[20] = "\\";
  EXPECT_EQ(lib_path_add_slash(g), 1);

  char out[1000];
  EXPECT_STREQ(lib_path_dir_slash("/var/news", out), "/var/news/");
  EXPECT_STREQ(lib_path_dir_slash("/var/news\\", out), "/var/news\\");
  // An empty folder stays empty and does not become "/", which would name the root.
  // lib_path_add_slash behaves differently here.
  EXPECT_STREQ(lib_path_dir_slash("", out), "");

  EXPECT_STREQ(lib_path_base("a/b\\c.txt"), "c.txt");
  EXPECT_STREQ(lib_path_base("a\\b/c.txt"), "c.txt");
  EXPECT_STREQ(lib_path_base("plain"), "plain");
  EXPECT_EQ(lib_path_base(static_cast<const char *>(nullptr)), nullptr);

  EXPECT_STREQ(lib_path_dir("/a/b/c.txt", out, sizeof out), "/a/b");
  // Without a separator there is no folder part and the result is empty, while a null path gives
  // null.
  EXPECT_STREQ(lib_path_dir("c.txt", out, sizeof out), "");
  EXPECT_STREQ(lib_path_dir("a\\b", out, sizeof out), "a");
  EXPECT_STREQ(lib_path_dir("", out, sizeof out), "");
  EXPECT_EQ(lib_path_dir(nullptr, out, sizeof out), nullptr);

  EXPECT_STREQ(lib_path_ext("name.tar.gz"), ".gz");
  EXPECT_STREQ(lib_path_ext(".profile"), "");
  EXPECT_STREQ(lib_path_ext("noext"), "");
  EXPECT_STREQ(lib_path_ext("dir.d/file"), ".d/file");  // separators are not considered
}

// ---------------------------------------------------------------- words and cursors

TEST(LibWords, TrimSplitAndCommas) {
  char a[] = "  \t word  \r\n";
  EXPECT_STREQ(lib_str_trim(a), "word");
  // The text is cut in place, so it has to be a writable array.
  char b[] = "k=v=w";
  char *rest = nullptr;
  EXPECT_STREQ(lib_str_split_at(b, '=', &rest), "k");
  EXPECT_STREQ(rest, "v=w");
  // As with strtok_r, a null text continues from rest. The calls give k, v and w; rest is null
  // after the last piece, and one more call then returns null.
  EXPECT_STREQ(lib_str_split_at(nullptr, '=', &rest), "v");
  EXPECT_STREQ(lib_str_split_at(nullptr, '=', &rest), "w");
  EXPECT_EQ(rest, nullptr);
  EXPECT_EQ(lib_str_split_at(nullptr, '=', &rest), nullptr);

  // Commas are set from the right, while there is room. "1,234,567" would fill all 10 bytes with
  // its terminator, and the result "1234,567" shows that an exact fit is not used. A text that
  // starts with '-' is left alone.
  struct Case {
    const char *in;
    int size;
    const char *want;
  } cases[] = {
      {"1234.56", 100, "1,234.56"}, {"999", 100, "999"},       {"1234567", 100, "1,234,567"},
      {"-1234", 100, "-1234"},      {"123456", 100, "123,456"}, {"1234567", 10, "1234,567"},
      {"", 100, ""},                {"12345 kb", 100, "12,345 kb"},
  };
  for (const auto &c : cases) {
    char buf[100];
    strcpy(buf, c.in);
    EXPECT_STREQ(lib_num_commas(buf, c.size), c.want) << c.in << " size " << c.size;
  }
}

TEST(LibWords, AfterWordsAndWord) {
  char out[1000];
  EXPECT_STREQ(lib_str_after_words(out, "POST a b c", 1), "a b c");
  EXPECT_STREQ(lib_str_after_words(out, "POST a b c", 2), "b c");
  EXPECT_STREQ(lib_str_after_words(out, "A  B", 1), " B");  // a word ends at a single blank
  EXPECT_STREQ(lib_str_after_words(out, "one", 1), "");
  EXPECT_STREQ(lib_str_after_words(out, "one two", 0), "one two");
  // The _ws form skips a whole run of blanks and tabs after a word, where the plain form above
  // skips a single blank and keeps the second.
  EXPECT_STREQ(lib_str_after_words_ws(out, "A  \t B c", 1), "B c");
  EXPECT_STREQ(lib_str_after_words_ws(out, "A B", 2), "");

  // Words are numbered from 1, and runs of blanks count as one gap. A number of 0 or one past the
  // last word gives an empty text.
  EXPECT_STREQ(lib_str_word(out, "GROUP  alt.test", 2), "alt.test");
  EXPECT_STREQ(lib_str_word(out, "GROUP  alt.test", 3), "");
  EXPECT_STREQ(lib_str_word(out, "GROUP  alt.test", 0), "");
  EXPECT_STREQ(lib_str_word(out, "\tA\r\nB C\n", 3), "C");
  std::string many;
  for (int i = 1; i <= 120; i++) (many += "w") += std::to_string(i) + " ";
  EXPECT_STREQ(lib_str_word(out, many.c_str(), 98), "w98");
  EXPECT_STREQ(lib_str_word(out, many.c_str(), 99), "");  // at most 98 words count
}

TEST(LibWords, CopyUntil) {
  const char *cur = "key: value; rest";
  char dst[100];
  // Returns the end of the copied text in dst, where more could be added. The cursor moves through
  // the source and stops on the ':' itself.
  char *end = lib_str_copy_until_char(&cur, ':', dst, sizeof dst);
  EXPECT_STREQ(dst, "key");
  EXPECT_EQ(end, dst + 3);
  EXPECT_EQ(*cur, ':');
  // Steps over the separator by hand. Without this the next copy would take the ':' along as part
  // of its text.
  cur++;
  lib_str_copy_until_any(&cur, ";,", dst, sizeof dst);
  EXPECT_STREQ(dst, " value");
  EXPECT_EQ(*cur, ';');
  const char *c2 = "abcdef";
  // A full dst also ends the copy: size 4 takes 3 characters, and the cursor stays on "def", so a
  // further call can carry on from there.
  lib_str_copy_until_char(&c2, 'z', dst, 4);
  EXPECT_STREQ(dst, "abc");
  EXPECT_STREQ(c2, "def");
  const char *c3 = "head\r\n\r\nbody";
  // This form returns the stop position in the source, not the end of dst as
  // lib_str_copy_until_char does.
  const char *at = lib_str_copy_until_str(&c3, "\r\n\r\n", dst, sizeof dst);
  EXPECT_STREQ(dst, "head");
  EXPECT_EQ(at, c3);
  EXPECT_STREQ(c3, "\r\n\r\nbody");
  char mutable_text[] = "xx--yy";
  // A char ** does not convert to const char ** in C++, so a cursor into writable text is tested
  // separately.
  char *mc = mutable_text;
  lib_str_copy_until_str(&mc, "--", dst, sizeof dst);
  EXPECT_STREQ(mc, "--yy");

  const char *s = "  \t word";
  EXPECT_EQ(lib_str_skip_set(&s, " \t"), 0);
  EXPECT_STREQ(s, "word");
  const char *e = "   ";
  // Nonzero means that the text ended before a character outside the set was found, so there is no
  // word to read.
  EXPECT_NE(lib_str_skip_set(&e, " "), 0);
}

}  // namespace
