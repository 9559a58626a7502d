// kembly's upload client through its "upload" link, against Debian's pyftpdlib on loopback.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/zn_test.h"
#include "tests/tools/kembly_test_util.h"

namespace {

using kembly_test::count_of;
using kembly_test::Proc;
using kembly_test::Result;
using zn_test::TempDir;

const char *const k_python = "/usr/bin/python3";

using zn_test::has;

// Bytes of every value, so that a shifted or doubled piece shows.
std::string content(size_t n) {
  std::string s(n, 0);
  unsigned x = 12345;
  for (size_t i = 0; i < n; i++) {
    x = x * 1103515245u + 12345u;
    s[i] = (char)(x >> 16);
  }
  return s;
}

class Ftp {
 public:
  // Serves folder; the first upload's data connection is cut after cut bytes (0: never).
  bool start(const std::string &folder, long cut, const std::string &pasv_address = "") {
    port_ = zn_test::free_port();
    std::vector<std::string> args{std::string(ZN_SOURCE_DIR) + "/tests/tools/py/ftp_cut.py", folder,
                                  std::to_string(port_), std::to_string(cut), "uploader", "secret"};
    if (!pasv_address.empty()) args.push_back(pasv_address);
    if (!proc_.start(folder, k_python, args, {}, "../ftp.out")) return false;
    return proc_.wait_output("ready");
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string output() const { return proc_.output(); }

 private:
  Proc proc_;
  int port_ = 0;
};

struct Upload : ::testing::Test {
  void SetUp() override {
    if (access(k_python, X_OK) != 0 ||
        zn_news_test::run_program({k_python, "-c", "import pyftpdlib"}, dir.file("probe.out")) != 0)
      GTEST_SKIP() << "python3-pyftpdlib is not installed (scripts/setup-deps)";
    mkdir(dir.file("remote").c_str(), 0755);
    mkdir(dir.file("local").c_str(), 0755);
  }
  Result upload(const std::vector<std::string> &args) {
    return kembly_test::run(dir.file("local"), args, kembly_test::program("upload"));
  }
  TempDir dir{false};
  Ftp ftp;
};

// The server cuts the first transfer: the next attempt asks for the size it holds and appends.
TEST_F(Upload, CutTransferResumesByteExact) {
  std::string data = content(700000);
  zn_test::write_file(dir.file("local/big.bin"), data);
  ASSERT_TRUE(ftp.start(dir.file("remote"), 250000));
  Result got = upload({"big.bin", ftp.address(), "-speed", "300000", "-user", "uploader", "secret", "-dest", "up.bin"});
  EXPECT_EQ(got.status, 0) << got.out << ftp.output();
  EXPECT_TRUE(has(got.out, "Sending data\n")) << got.out;
  EXPECT_TRUE(has(got.out, "Failed transfer\n") || has(got.out, "FAILED TO WRITE PACKET")) << got.out;
  EXPECT_TRUE(has(got.out, "SIZE") || has(got.out, "Restarting at ")) << got.out;
  EXPECT_FALSE(has(got.out, "Restarting at 0\n")) << got.out;
  EXPECT_TRUE(has(got.out, "File transferred successfully 700000 bytes ")) << got.out;
  EXPECT_TRUE(zn_test::read_file(dir.file("remote/up.bin")) == data) << "the uploaded bytes differ";
  // The login's password never reaches the console.
  EXPECT_FALSE(has(got.out, "secret")) << got.out;
}

TEST_F(Upload, ResumeSwitchAsksForTheSizeFirst) {
  std::string data = content(400000);
  zn_test::write_file(dir.file("local/f.bin"), data);
  zn_test::write_file(dir.file("remote/f.bin"), data.substr(0, 123457));
  ASSERT_TRUE(ftp.start(dir.file("remote"), 0));
  // More than three times the chunk buffer a second: chunks stay within it.
  Result got = upload({"f.bin", ftp.address(), "-resume", "-speed", "3000000", "-user", "uploader", "secret"});
  EXPECT_EQ(got.status, 0) << got.out << ftp.output();
  EXPECT_TRUE(has(got.out, "Restarting at 123457\n")) << got.out;
  EXPECT_TRUE(zn_test::read_file(dir.file("remote/f.bin")) == data) << "the resumed file differs";
}

// Without -user the login is anonymous; the PASV reply names another address, and the data
// still goes to the server the control connection reached.
TEST_F(Upload, AnonymousLoginAndDataToTheControlHost) {
  std::string data = content(50000);
  zn_test::write_file(dir.file("local/a.bin"), data);
  ASSERT_TRUE(ftp.start(dir.file("remote"), 0, "127.0.0.9"));
  Result got = upload({"a.bin", ftp.address(), "-speed", "300000"});
  EXPECT_EQ(got.status, 0) << got.out << ftp.output();
  EXPECT_TRUE(has(got.out, "Data channel (127.0.0.9) ")) << got.out;
  EXPECT_TRUE(zn_test::read_file(dir.file("remote/a.bin")) == data);
}

TEST_F(Upload, FailuresEndWithStatusOne) {
  ASSERT_TRUE(ftp.start(dir.file("remote"), 0));
  struct row {
    std::vector<std::string> args;
    std::string text;
    int times;
  } rows[] = {
      // A missing file fails each of the 30 attempts.
      {{"nothere.bin", ftp.address()}, "File not found (nothere.bin) ", 30},
      {{"x.bin"}, "Usage: upload file.name upstream.server -speed nnn -resume -user xxx yyy -dest path/file\n", 30},
      {{"x.bin", ftp.address(), "-user", "uploader"}, "Option -user needs a value\n", 1},
      {{"x.bin", ftp.address(), "-user", "uploader", "wrong"}, "Failed transfer\n", 30},
      {{"x.bin", "127.0.0.1:1"}, "Cannot connect to host (127.0.0.1:1)\n", 30},
  };
  zn_test::write_file(dir.file("local/x.bin"), "x");
  for (const row &r : rows) {
    SCOPED_TRACE(r.text);
    Result got = upload(r.args);
    EXPECT_EQ(got.status, 1) << got.out;
    EXPECT_EQ(count_of(got.out, r.text), r.times) << got.out;
  }
}

}  // namespace
