// scripts/check-layers on this tree, and on copies of it with one include planted that runs up a
// floor: between the libraries, between news/'s folders, and an include that names no folder.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>

#include "tests/support/zn_test.h"

namespace {

namespace fs = std::filesystem;

// status is the script's exit code, or -1 when no pipe could be opened or the script did not exit
// normally.
struct outcome {
  int status;
  std::string out;
};

// The shell command puts root in single quotes, so a path may hold spaces but not a single quote.
// Stderr is merged into out, which lets a failing test show a Python traceback. A missing python3
// gives the shell's 127, not -1.
outcome check(const std::string &root) {
  std::string cmd = "python3 '" + std::string(ZN_SOURCE_DIR) + "/scripts/check-layers' '" + root + "' 2>&1";
  outcome o{-1, ""};
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return o;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) o.out.append(buf, n);
  // The loop above has read to end of file, so the script never writes into a closed pipe. pclose
  // waits for it and returns a wait status, which has to be decoded before it compares with an
  // exit code.
  int st = pclose(p);
  o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return o;
}

// The folders the check reads and its list of known includes, copied into dir.
void copy_tree(const std::string &dir) {
  // dir must not hold these folders' files yet: without an overwrite option fs::copy throws on a
  // file that exists, and the exception fails the test.
  for (const char *top : {"runtime", "platform", "common", "news", "programs", "tools"})
    fs::copy(std::string(ZN_SOURCE_DIR) + "/" + top, dir + "/" + top, fs::copy_options::recursive);
  // fs::copy does not make missing parent folders. Only the list is copied here, since check runs
  // the script from the source tree and passes the copy as its root.
  fs::create_directories(dir + "/scripts");
  fs::copy(std::string(ZN_SOURCE_DIR) + "/scripts/layers-known", dir + "/scripts/layers-known");
}

// Works on the live source tree, so a refused include added anywhere the script looks fails this
// test, and the script's output is printed with the failure.
TEST(CheckLayers, ThisTreePasses) {
  outcome o = check(ZN_SOURCE_DIR);
  EXPECT_EQ(0, o.status) << o.out;
}

// Every row gets a fresh copy that passes before the plant. The refusal and the count of 1 at the
// end can therefore only come from the planted line.
TEST(CheckLayers, APlantedUpwardIncludeIsRefused) {
  struct row {
    const char *file;
    const char *include;
    const char *why;
  };
  // In the why texts "news/." stands for files directly in news/, such as news/news.cpp. The last
  // row names a header by its bare file name and is refused for that form, whatever folder the
  // header is in.
  const row rows[] = {
      {"news/store/db.cpp", "news/nntp/nntp.h", "news/store may not include news/nntp"},
      {"news/store/hist.cpp", "news/intake/item_int.h", "news/store may not include news/intake"},
      {"news/intake/item.cpp", "news/server/news_idle.h", "news/intake may not include news/server"},
      {"news/feed/feed.cpp", "news/control/tarnil.h", "news/feed may not include news/control"},
      {"news/link/mlink.cpp", "news/intake/item.h", "news/link may not include news/intake"},
      {"news/nntp/nntp.cpp", "news/mail/smtp.h", "news/nntp may not include news/mail"},
      {"news/control/tarnil.cpp", "news/server/news_int.h", "news/control may not include news/server"},
      {"news/settings/nini.cpp", "news/news_hooks.h", "news/settings may not include news/."},
      {"news/news.cpp", "news/store/db.h", "news/. may not include news/store"},
      {"runtime/thread.cpp", "common/misc.h", "runtime may not include common/"},
      {"platform/linux_proc.cpp", "news/news.h", "platform may not include news/"},
      {"common/misc.cpp", "news/news.h", "common may not include news/"},
      {"tools/kembly/kembly.cpp", "common/misc.h", "tools may not include common/"},
      {"news/store/db.cpp", "db.h", "names no folder"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(std::string(r.file) + " -> " + r.include);
    zn_test::TempDir dir(false);
    copy_tree(dir.path());
    ASSERT_EQ(0, check(dir.path()).status) << "the copy passes before the plant";
    std::string path = dir.file(r.file);
    std::string text = zn_test::read_file(path);
    // read_file returns an empty string for a missing file, so a row whose file was moved or
    // renamed stops here instead of having a new file created for it.
    ASSERT_FALSE(text.empty());
    // Planted as the very first line, so no comment or conditional block already in the file can
    // enclose it.
    ASSERT_TRUE(zn_test::write_file(path, "#include \"" + std::string(r.include) + "\"\n" + text));
    outcome o = check(dir.path());
    EXPECT_EQ(1, o.status) << o.out;
    // For the first row this looks for: news/store/db.cpp: #include "news/nntp/nntp.h". Together
    // with the reason below, it shows that the right line was refused on the right ground.
    EXPECT_NE(std::string::npos, o.out.find(std::string(r.file) + ": #include \"" + r.include + "\"")) << o.out;
    EXPECT_NE(std::string::npos, o.out.find(r.why)) << o.out;
    EXPECT_NE(std::string::npos, o.out.find("check-layers: 1 include(s) refused")) << o.out;
  }
}

// The counterpart of the test above: includes that run down the floors, or reach a header such as
// news/news.h or news/shutdown.h from a higher-numbered folder level, leave the exit code at 0.
TEST(CheckLayers, AnIncludeAllowedByTheFloorsPasses) {
  struct row {
    const char *file;
    const char *include;
  };
  const row rows[] = {
      {"news/store/db.cpp", "news/news.h"},           {"news/settings/nini.cpp", "news/news.h"},
      {"news/store/db.cpp", "news/shutdown.h"},       {"news/intake/item.cpp", "news/store/db.h"},
      {"news/nntp/nntp.cpp", "news/intake/item.h"},   {"news/server/news_start.cpp", "news/control/tarnil.h"},
      {"common/misc.cpp", "runtime/emsg.h"},          {"programs/zarvonews/entry.cpp", "news/news.h"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(std::string(r.file) + " -> " + r.include);
    zn_test::TempDir dir(false);
    copy_tree(dir.path());
    std::string path = dir.file(r.file);
    ASSERT_TRUE(zn_test::write_file(path, "#include \"" + std::string(r.include) + "\"\n" + zn_test::read_file(path)));
    outcome o = check(dir.path());
    EXPECT_EQ(0, o.status) << o.out;
  }
}

// A known upward include that was cut must leave the list, so the list cannot hide a new one.
TEST(CheckLayers, AKnownIncludeThatIsGoneIsRefused) {
  zn_test::TempDir dir(false);
  copy_tree(dir.path());
  std::string path = dir.file("scripts/layers-known");
  // Adds an entry in the list's "file -> include" form without touching the source file. The list
  // has to end with a newline for the entry to stand on its own line.
  ASSERT_TRUE(zn_test::write_file(path, zn_test::read_file(path) + "news/store/part.cpp -> news/intake/item_int.h\n"));
  outcome o = check(dir.path());
  EXPECT_EQ(1, o.status) << o.out;
  // The exit code alone could come from some other refusal, so the message must name the stale
  // entry.
  EXPECT_NE(std::string::npos, o.out.find("news/store/part.cpp -> news/intake/item_int.h no longer runs up")) << o.out;
}

}  // namespace
