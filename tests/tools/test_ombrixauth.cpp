// ombrixauth driven over its standard input and output, as the helper pool drives it.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "runtime/decode.h"
#include "runtime/lib_spawn.h"
#include "tests/support/zn_test.h"

namespace {

using zn_test::TempDir;

// Returning the char array builds the string up to its first NUL. The 200 characters are ample: 64
// bytes, the largest hash buffer used here, take 88 in base64.
std::string b64(const unsigned char *data, int n) {
  char out[200];
  decode_base64_encode((const char *)data, out, n + 1);
  return out;
}

// A stored password in the strong form, made here independently of the helper.
std::string strong_form(const std::string &password, int iterations, int hash_len = 32) {
  unsigned char salt[16];
  // The salt is fixed, so the same password and count give the same entry in each run. The bytes
  // go 11, 48, 85 and wrap at 256 through the cast: i = 7 gives 270, stored as 14.
  for (int i = 0; i < 16; ++i) salt[i] = (unsigned char)(i * 37 + 11);
  // Bounds hash_len: a caller must not ask for more than 64 bytes. The callers here use 32 and 16.
  unsigned char hash[64];
  PKCS5_PBKDF2_HMAC(password.c_str(), (int)password.size(), salt, sizeof salt, iterations,
                    EVP_sha256(), hash_len, hash);
  // No field holds the hash length. With hash_len 16 the entry differs in form only by a shorter
  // last field, which is what the strong16 user tries out.
  return "$pbkdf2$" + std::to_string(iterations) + "$" + b64(salt, 16) + "$" + b64(hash, hash_len);
}

// One ombrixauth process with its pipes; the working folder is the test's temporary folder.
struct Helper {
  // -1 means not open, and the destructor goes by it. A test that closes a pipe itself must put -1
  // back.
  int in = -1, out = -1, handle = -1;
  // carry is handed to each timed read and so has to live as long as the pipe; it starts empty.
  // Only sizeof line is passed as a size, so keep both arrays equally long.
  char line[4000], carry[4000] = "";
  // The environment is just the ending null, so the helper gets no variables from the test.
  // Declare the TempDir before the Helper: the process then starts in that folder, and is ended
  // before the folder object is destroyed.
  explicit Helper(const std::string &command = zn_test::built_program("ombrixauth")) {
    char reason[SPAWN_REASON_SIZE];
    char *env[1] = {nullptr};
    handle = spawn_start_simple(command.c_str(), env, &in, &out, reason);
  }
  ~Helper() {
    if (in >= 0) spawn_close_handle(in, __FILE__, __LINE__);
    if (out >= 0) spawn_close_handle(out, __FILE__, __LINE__);
    if (handle > 0) spawn_kill(handle);
  }
  // Adds no line end, so a test can send blank lines or several lines in one write.
  void send(const std::string &text) { spawn_write(in, text.data(), (int)text.size()); }
  // The next reply line, or "<none>" when none comes within ms.
  std::string reply(int ms = 10000) {
    int pos = 0;
    if (!spawn_read_line_timed(out, line, carry, sizeof line, &pos, ms)) return "<none>";
    return line;
  }
  std::string ask(const std::string &request) {
    send(request + "\n");
    return reply();
  }
};

// Name, password, three fields the replies never show, then groups parted by spaces or commas;
// "short" has one field too few to be a user. After "$1" come a salt, a dot and a digest, so
// "zero" has salt 5 and digest 0. The order matters: the warnings test expects its lines in file
// order.
const char *const k_users =
    "# comment:x:x:x:x:hidden\n"
    "Bob:secret:x:y:z:news,admin\n"
    "alice:$112345.223389:a:b:c:staff readers\r\n"
    "dual:first:1:2:3:g1\n"
    "dual:second:1:2:3:g2\n"
    "nogroup:pw:1:2:3:\n"
    "emptypw::1:2:3:g\n"
    "zero:$15.0:1:2:3:z\n"
    "nodot:$1123:1:2:3:g\n"
    "big:$12147483647.391265:1:2:3:g\n"
    "neg:$1-2147483648.775726:1:2:3:g\n"
    "dz:$1-1000097.0:1:2:3:g\n"
    "hi:$17.986144:1:2:3:hi\n"
    "short:a:b:c:d\n"
    "seven:pw:1:2:3:a b,c\n";

std::string users_file() {
  std::string text = k_users;
  text += "strong:" + strong_form("correct-horse", 1000) + ":1:2:3:secure\n";
  text += "strong16:" + strong_form("pw16", 10, 16) + ":1:2:3:s16\n";
  text += "badstrong:$pbkdf2$0$AAAA$AAAAAAAAAAAAAAAAAAAAAA==:1:2:3:x\n";
  text += "many:pw:1:2:3:";
  // Odd numbers are followed by a space and even ones by a comma, giving "g1 g2,g3 g4,", so both
  // separators are met in one list. 150 groups go past the 100 that the reply is expected to name.
  for (int i = 1; i <= 150; ++i) {
    text += 'g';
    text += std::to_string(i) + (i % 2 ? " " : ",");
  }
  text += "\n";
  return text;
}

// Builds the expected list in the reply's form, where each name ends with a comma, the last one
// too: n = 2 gives "g1,g2,".
std::string many_groups(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) {
    s += 'g';
    s += std::to_string(i) + ",";
  }
  return s;
}

TEST(Ombrixauth, AnswersRequestLinesFromTheUsersFile) {
  TempDir dir;
  zn_test::write_file(dir.file("users.dat"), users_file());
  Helper h;
  ASSERT_GT(h.handle, 0);
  // All cases go to one process in turn, so a missing or extra reply line would shift the answers
  // after it. The name comes back as the request spelled it, though it matches in either case.
  // "dual" has two entries, and the password decides which one's groups are returned.
  struct Case {
    std::string request;
    std::string reply;
  } cases[] = {
      {"check bob secret", "+OK bob config 0 groups=\"news,admin,\""},
      {"CHECK BOB secret", "+OK BOB config 0 groups=\"news,admin,\""},
      {"check bob SeCrEt", "-ERR bob login failed"},
      {"check bob SECRET", "-ERR bob login failed"},
      {"check bob secret and more words", "+OK bob config 0 groups=\"news,admin,\""},
      {"check bob wrong", "-ERR bob login failed"},
      {"check bob", "-ERR bob login failed"},
      {"check nobody secret", "-ERR nobody login failed"},
      {"check alice secret", "+OK alice config 0 groups=\"staff,readers,\""},
      {"check alice Secret", "-ERR alice login failed"},
      {"check dual first", "+OK dual config 0 groups=\"g1,\""},
      {"check dual second", "+OK dual config 0 groups=\"g2,\""},
      {"check nogroup pw", "+OK nogroup config 0 groups=\"\""},
      {"check emptypw x", "-ERR emptypw login failed"},
      {"check emptypw", "-ERR emptypw login failed"},
      {"check zero", "+OK zero config 0 groups=\"z,\""},
      {"check zero x", "-ERR zero login failed"},
      {"check nodot 123", "-ERR nodot login failed"},
      {"check big zzzzzzzzzzzzzzzzzzzz", "+OK big config 0 groups=\"g,\""},
      {"check neg abc", "+OK neg config 0 groups=\"g,\""},
      {"check dz a", "-ERR dz login failed"},
      {"check hi \xff\x80\xc3\xa9", "+OK hi config 0 groups=\"hi,\""},
      {"check short c", "-ERR short login failed"},
      {"check seven pw", "+OK seven config 0 groups=\"a,b,c,\""},
      {"check comment x", "-ERR comment login failed"},
      {"check strong correct-horse", "+OK strong config 0 groups=\"secure,\""},
      {"check strong Correct-horse", "-ERR strong login failed"},
      {"check strong16 pw16", "+OK strong16 config 0 groups=\"s16,\""},
      {"check badstrong x", "-ERR badstrong login failed"},
      {"check many pw", "+OK many config 0 groups=\"" + many_groups(100) + "\""},
      {"lookup bob", "-ERR bob SET IS NOT SUPPORTED"},
      {"set bob pw groups=\"x\"", "-ERR bob SET IS NOT SUPPORTED"},
      {"SEARCH *", "-ERR * SET IS NOT SUPPORTED"},
      {"lookup", "-ERR  SET IS NOT SUPPORTED"},
      {"del bob", "-ERR del NOT SUPPORTED"},
      {"Frob x y", "-ERR Frob NOT SUPPORTED"},
      {"check\tbob secret", "-ERR check\tbob NOT SUPPORTED"},
      {"check bob secret\r", "+OK bob config 0 groups=\"news,admin,\""},
  };
  for (auto &k : cases) EXPECT_EQ(h.ask(k.request), k.reply) << k.request;
  // Empty lines get no answer: the next reply belongs to the next request.
  h.send("\n   \n\r\n");
  EXPECT_EQ(h.ask("check bob secret"), "+OK bob config 0 groups=\"news,admin,\"");
  // A request of exactly 998 characters is one request; a longer one gets one error and its
  // tail is never read as a request of its own.
  std::string fits = "check bob secret";
  // The 16 characters of the request are padded with 982 spaces, which must not count as part of
  // the password.
  fits.resize(998, ' ');
  EXPECT_EQ(h.ask(fits), "+OK bob config 0 groups=\"news,admin,\"");
  // 999 characters before the line end, still accepted: the carriage return does not count toward
  // the limit.
  EXPECT_EQ(h.ask(fits + "\r"), "+OK bob config 0 groups=\"news,admin,\"");
  // Cut at 998, the rest would be a valid request for alice, and its "+OK" would show up as a
  // later reply.
  std::string first = fits + "check alice secret";
  EXPECT_EQ(h.ask(first), "-ERR request line too long");
  EXPECT_EQ(h.ask(std::string(5000, 'x') + " check alice secret"), "-ERR request line too long");
  // Also shows that the 5019 characters before got a single error: a second one would be read
  // here.
  EXPECT_EQ(h.ask("check alice secret"), "+OK alice config 0 groups=\"staff,readers,\"");
  EXPECT_EQ(h.ask("exit now please"), "+OK exiting");
  int code = -1;
  ASSERT_EQ(spawn_wait(h.handle, 10, &code), 1);
  EXPECT_EQ(code, 0);
}

TEST(Ombrixauth, QuitAndEndOfInputEndTheHelper) {
  TempDir dir;
  {
    Helper h;
    EXPECT_EQ(h.ask("QUIT"), "+OK exiting");
    int code = -1;
    ASSERT_EQ(spawn_wait(h.handle, 10, &code), 1);
    EXPECT_EQ(code, 0);
  }
  {
    Helper h;
    EXPECT_EQ(h.ask("check bob x"), "-ERR bob login failed");  // no users.dat: nothing matches
    spawn_close_handle(h.in, __FILE__, __LINE__);
    // Keeps the destructor from closing the same number again, which might by then belong to
    // another file.
    h.in = -1;
    int code = -1;
    ASSERT_EQ(spawn_wait(h.handle, 10, &code), 1);
    EXPECT_EQ(code, 0);
    // End of input ends the helper without the "+OK exiting" that a quit command gets.
    EXPECT_EQ(h.reply(1000), "<none>");
  }
}

TEST(Ombrixauth, ChangedUsersFileIsSeenAtTheNextCheck) {
  TempDir dir;
  zn_test::write_file(dir.file("users.dat"), "bob:one:1:2:3:a\n");
  Helper h;
  EXPECT_EQ(h.ask("check bob one"), "+OK bob config 0 groups=\"a,\"");
  // Rewritten at once, within the same second: the new content counts.
  zn_test::write_file(dir.file("users.dat"), "bob:two:1:2:3:b\n");
  // Both versions are 16 bytes long, so the size cannot give the change away either.
  EXPECT_EQ(h.ask("check bob one"), "-ERR bob login failed");
  EXPECT_EQ(h.ask("check bob two"), "+OK bob config 0 groups=\"b,\"");
  // A file that goes away leaves the table as it was.
  unlink(dir.file("users.dat").c_str());
  EXPECT_EQ(h.ask("check bob two"), "+OK bob config 0 groups=\"b,\"");
  zn_test::write_file(dir.file("users.dat"), "carol:three:1:2:3:c\n");
  // The new file replaces the table rather than adding to it, so bob is gone.
  EXPECT_EQ(h.ask("check bob two"), "-ERR bob login failed");
  EXPECT_EQ(h.ask("check carol three"), "+OK carol config 0 groups=\"c,\"");
}

TEST(Ombrixauth, WarningsGoToStandardErrorOncePerLegacyEntry) {
  TempDir dir;
  zn_test::write_file(dir.file("users.dat"), users_file());
  // The shell is there to send standard error to a file. With exec the helper takes over the
  // shell's process, so the handle and the exit code are the helper's own.
  std::string command =
      "/bin/sh -c \"exec " + zn_test::built_program("ombrixauth") + " 2>" + dir.file("err.txt") + "\"";
  {
    Helper h(command);
    ASSERT_GT(h.handle, 0);
    EXPECT_EQ(h.ask("check bob secret"), "+OK bob config 0 groups=\"news,admin,\"");
    EXPECT_EQ(h.ask("check strong correct-horse"), "+OK strong config 0 groups=\"secure,\"");
    EXPECT_EQ(h.ask("quit"), "+OK exiting");
    int code = -1;
    // Wait for the exit before reading err.txt, so that everything the helper writes is in it.
    spawn_wait(h.handle, 10, &code);
  }
  std::string err = zn_test::read_file(dir.file("err.txt"));
  std::vector<std::string> lines;
  for (size_t at = 0; at < err.size();) {
    size_t nl = err.find('\n', at);
    // Without a last line end nl is npos; the huge length is then cut to what is left, and the
    // next step ends the loop.
    std::string line = err.substr(at, nl - at);
    if (line.rfind("ombrixauth:", 0) == 0) lines.push_back(line);
    at = nl == std::string::npos ? err.size() : nl + 1;
  }
  // Plain and "$1" entries warn; empty and strong ones do not; comments and short lines are no users.
  std::vector<std::string> legacy = {"Bob",   "alice", "dual", "dual", "nogroup", "zero", "nodot",
                                     "big",   "neg",   "dz",   "hi",   "seven",   "many"};
  // Has to stop the test on a mismatch, because the loop below indexes both lists by the same i.
  // "dual" is listed twice since each of its entries warns.
  ASSERT_EQ(lines.size(), legacy.size()) << err;
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_NE(lines[i].find("user " + legacy[i] + " "), std::string::npos) << lines[i];
    EXPECT_NE(lines[i].find("$pbkdf2$"), std::string::npos);
  }
  // Searches the whole output, not just the collected lines: neither Bob's password nor alice's
  // stored digest may appear in it.
  EXPECT_EQ(err.find("secret"), std::string::npos);
  EXPECT_EQ(err.find("223389"), std::string::npos);
}

// An over-long users.dat line is skipped whole, with an error naming its line: its tail never
// becomes an account of its own.
TEST(Ombrixauth, OverLongUsersLineIsSkippedNotSplit) {
  TempDir dir;
  std::string fits = "fits:pw:1:2:3:";
  // Exactly 989 characters, the longest line still taken; the group name fills the 975 after the
  // 14 of the prefix.
  fits.resize(989, 'g');
  std::string evil = "evil:pw:1:2:3:";
  evil.resize(989, 'g');
  // Starts right at the limit, so a reader that split the line there would find a complete
  // "inject" account in the group admin.
  evil += "inject:pw:1:2:3:admin";
  zn_test::write_file(dir.file("users.dat"),
                      "bob:secret:1:2:3:news\n" + fits + "\n" + evil + "\ncarol:pw:1:2:3:c\n");
  std::string command =
      "/bin/sh -c \"exec " + zn_test::built_program("ombrixauth") + " 2>" + dir.file("err.txt") + "\"";
  {
    Helper h(command);
    ASSERT_GT(h.handle, 0);
    EXPECT_EQ(h.ask("check inject pw"), "-ERR inject login failed");
    EXPECT_EQ(h.ask("check evil pw"), "-ERR evil login failed");
    // Finding the text at position 0 is a prefix test; the long group name is not compared in
    // full.
    EXPECT_EQ(h.ask("check fits pw").rfind("+OK fits config 0 groups=\"ggg", 0), 0u);
    EXPECT_EQ(h.ask("check bob secret"), "+OK bob config 0 groups=\"news,\"");
    EXPECT_EQ(h.ask("check carol pw"), "+OK carol config 0 groups=\"c,\"");
    EXPECT_EQ(h.ask("quit"), "+OK exiting");
    int code = -1;
    spawn_wait(h.handle, 10, &code);
  }
  std::string err = zn_test::read_file(dir.file("err.txt"));
  EXPECT_NE(err.find("ombrixauth: users.dat line 3 is longer than 989 characters, skipped\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("line 2 is longer"), std::string::npos) << err;
}

TEST(Ombrixauth, BrokenDigestInputsNeverStopTheHelper) {
  TempDir dir;
  // Salts and bytes that overflow or zero the digest's divisor; the sanitizer build stops the
  // helper on any signed overflow or division by zero, so every answer proves it stayed sound.
  std::string text;
  const char *salts[] = {"-1000000", "-1000097", "-999872", "2147483647", "-2147483648",
                         "99999999999", "-", "", "+12"};
  // The index ties user to salt: u0 gets "$1-1000000.5" and u7, with no salt, "$1.5". The 9 here
  // and in the loop below must match the length of salts.
  for (int i = 0; i < 9; ++i) {
    text += 'u';
    text += std::to_string(i) + ":$1" + salts[i] + ".5:1:2:3:g\n";
  }
  zn_test::write_file(dir.file("users.dat"), text);
  Helper h;
  // Bytes from 0x80 up are negative where char is signed, so they push the digest's sums the other
  // way.
  const char *passwords[] = {"a", "\x80", "\xff\xff\xff\xff", "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz",
                             "\x7f\x7f\x7f", "0"};
  for (int i = 0; i < 9; ++i)
    for (const char *p : passwords) {
      std::string user = std::string(1, 'u') += std::to_string(i);
      EXPECT_EQ(h.ask("check " + user + " " + p), "-ERR " + user + " login failed");
    }
  EXPECT_EQ(h.ask("quit"), "+OK exiting");
  int code = -1;
  ASSERT_EQ(spawn_wait(h.handle, 10, &code), 1);
  EXPECT_EQ(code, 0);
}

}  // namespace
