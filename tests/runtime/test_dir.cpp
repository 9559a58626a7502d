// Folder utilities on real trees in a temporary folder: listings, walks, copies and deletes.
#include <gtest/gtest.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "runtime/dir.h"
#include "runtime/dmalloc.h"
#include "tests/support/zn_death.h"
#include "tests/support/zn_test.h"

namespace {

using zn_test::file_exists;
using zn_test::read_file;
using zn_test::write_file;
using strings = std::vector<std::string>;

// ASSERT_EQ can only be used in a function returning void, and a failure leaves just this helper
// while the calling test runs on. mkdir creates a single level, so callers must make parents
// before children.
void make_dir(const std::string &path) { ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path; }

// lstat looks at the name itself, so a symbolic link to a folder does not count as a folder here.
bool is_dir(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// lstat does not resolve the link, so a dangling one is still reported as a link.
bool is_link(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Runs either listing and returns the names sorted, since folder order is not defined. total is
// passed on only for the file listing; with dirs set it stays untouched. Every call also checks
// that dir_free_list returns the number of entries and sets each slot to null.
strings listed(const char *pattern, long long *total = nullptr, bool dirs = false, int max = DIR_LIST_MAX) {
  std::vector<char *> array((size_t)max + 1, nullptr);
  int n = dirs ? dir_list_dirs(pattern, array.data(), max) : dir_list_files(pattern, array.data(), max, total);
  // The names are copied into strings here because the next call gives up the array's entries.
  strings out(array.begin(), array.begin() + n);
  EXPECT_EQ(dir_free_list(array.data(), n), n);
  for (int i = 0; i < n; i++) EXPECT_EQ(array[(size_t)i], nullptr);
  std::sort(out.begin(), out.end());
  return out;
}

// tree/a.txt (3 bytes), tree/b.txt (5), tree/.hidden, tree/sub/c.dat, tree/sub/deeper/d.txt
void make_tree(const std::string &root) {
  make_dir(root);
  make_dir(root + "/sub");
  make_dir(root + "/sub/deeper");
  ASSERT_TRUE(write_file(root + "/a.txt", "aaa"));
  ASSERT_TRUE(write_file(root + "/b.txt", "bbbbb"));
  ASSERT_TRUE(write_file(root + "/.hidden", "h"));
  // The explicit length keeps the zero byte in the middle; built from the literal alone the string
  // would end after the first "c".
  ASSERT_TRUE(write_file(root + "/sub/c.dat", std::string("c\0c", 3)));
  ASSERT_TRUE(write_file(root + "/sub/deeper/d.txt", std::string(5000, 'd')));
}

TEST(DirList, FilesWithTheFolderPartAndSizes) {
  zn_test::TempDir tmp;
  make_tree("tree");
  // Starting at -1 shows that the call really stores a total: 3 + 5 = 8 below, and later 0 when
  // nothing matches, not the 8 left over.
  long long total = -1;
  EXPECT_EQ(listed("tree/*.txt", &total), (strings{"tree/a.txt", "tree/b.txt"}));
  EXPECT_EQ(total, 8);
  EXPECT_EQ(listed("tree\\*.txt"), (strings{"tree/a.txt", "tree/b.txt"}));
  // The file listing does not filter by type: ".", "..", hidden names and the folder "sub" all
  // match "*". The folder listing in the next test leaves out "." and "..".
  EXPECT_EQ(listed("tree/*"), (strings{"tree/.", "tree/..", "tree/.hidden", "tree/a.txt", "tree/b.txt", "tree/sub"}));
  // Six entries match but only two fit. Which two depends on folder order, so only the count is
  // checked.
  EXPECT_EQ(listed("tree/*", nullptr, false, 2).size(), 2u);
  EXPECT_EQ(listed("tree/*.none", &total), strings{});
  EXPECT_EQ(total, 0);
  ASSERT_EQ(chdir("tree"), 0);
  EXPECT_EQ(listed("*.txt"), (strings{"a.txt", "b.txt"}));  // no folder part: bare names
  ASSERT_EQ(chdir(".."), 0);
}

TEST(DirList, FoldersOnly) {
  zn_test::TempDir tmp;
  make_tree("tree");
  make_dir("tree/sub2");
  EXPECT_EQ(listed("tree/*", nullptr, true), (strings{"tree/sub", "tree/sub2"}));
  EXPECT_EQ(listed("tree/s*2", nullptr, true), (strings{"tree/sub2"}));
}

// Filled by the two recorders below. It outlives a walk, so a test that reads it must clear it
// before each walk.
strings g_seen;
int record2(const char *path, const char *target) {
  g_seen.push_back(std::string(path) + "|" + (target ? target : "-"));
  return 1;
}
// Returns 2 where record2 returns 1, so a walk's result shows whether it adds up the callback's
// return values or merely counts calls.
int record3(const char *path, const char *target, int extra) {
  g_seen.push_back(std::string(path) + "|" + (target ? target : "-") + "|" + std::to_string(extra));
  return 2;
}
// Fits dir_copy_to to the two-argument callback with overwriting on. It yields 1 per copied file,
// so the walk's sum is the number of files copied.
int copy_into(const char *path, const char *target) { return dir_copy_to(path, target, 1); }

TEST(DirWalk, WithoutTargetFoldersAreHandedOver) {
  zn_test::TempDir tmp;
  make_tree("tree");
  g_seen.clear();
  // Four entries at 1 each. "sub" is handed to the callback like a file and not entered, so
  // nothing below it is recorded.
  EXPECT_EQ(dir_walk_files("tree/*", nullptr, record2), 4);
  std::sort(g_seen.begin(), g_seen.end());
  EXPECT_EQ(g_seen, (strings{"tree/.hidden|-", "tree/a.txt|-", "tree/b.txt|-", "tree/sub|-"}));
  g_seen.clear();
  // Two files at 2 each give 4; the 7 must reach the callback unchanged as its third argument.
  EXPECT_EQ(dir_walk_flag("tree/*.txt", nullptr, 7, record3), 4);
  std::sort(g_seen.begin(), g_seen.end());
  EXPECT_EQ(g_seen, (strings{"tree/a.txt|-|7", "tree/b.txt|-|7"}));
  g_seen.clear();
  EXPECT_EQ(dir_walk("tree/*.txt", nullptr, 0, record3), 4);
  EXPECT_EQ(g_seen.size(), 2u);
}

TEST(DirWalk, WithTargetMirrorsTheTree) {
  zn_test::TempDir tmp;
  make_tree("src");
  make_dir("dst");
  // Three files at the top, c.dat and d.txt make 5. With a target, folders are created and entered
  // but add nothing to the sum.
  EXPECT_EQ(dir_walk_files("src/*", "dst", copy_into), 5);
  EXPECT_EQ(read_file("dst/a.txt"), "aaa");
  EXPECT_EQ(read_file("dst/.hidden"), "h");
  EXPECT_EQ(read_file("dst/sub/c.dat"), std::string("c\0c", 3));
  EXPECT_EQ(read_file("dst/sub/deeper/d.txt"), std::string(5000, 'd'));
  struct stat st;
  ASSERT_EQ(stat("dst/sub/deeper", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The wildcard applies at every level.
  make_dir("txt");
  // "sub" does not match "*.txt", so it is not entered and the matching d.txt further down is not
  // copied.
  EXPECT_EQ(dir_walk_files("src/*.txt", "txt", copy_into), 2);
  EXPECT_FALSE(file_exists("txt/sub"));
}

TEST(DirWalk, AFolderLinkedToItsParentEnds) {
  zn_test::TempDir tmp;
  make_dir("src");
  make_dir("dest");
  ASSERT_TRUE(write_file("src/f", "x"));
  // The link leads back to src itself, so src/loop/loop/f is the same file as src/f and every
  // level looks like a new folder.
  ASSERT_EQ(symlink(".", "src/loop"), 0);
  int copied = dir_walk_files("src/*", "dest", copy_into);  // ends where the links can no longer be resolved
  // The depth reached depends on the system's limit on links in one path, so only a lower bound is
  // checked.
  EXPECT_GE(copied, 10);
  EXPECT_EQ(read_file("dest/loop/loop/f"), "x");
  EXPECT_NE(std::string(dir_last_error()).find("Too many levels of symbolic links"), std::string::npos)
      << dir_last_error();
  EXPECT_GE(dir_delete_tree("dest"), 2 * copied);  // each level: a folder and its file
  EXPECT_FALSE(file_exists("dest"));
}

TEST(DirWalk, NothingFound) {
  zn_test::TempDir tmp;
  EXPECT_EQ(dir_walk_files("missing/*", nullptr, record2), 0);
  EXPECT_STREQ(dir_last_error(), "Failed to copy (missing/*) no files found: No such file or directory");
}

TEST(DirCopy, File) {
  zn_test::TempDir tmp;
  std::string data;
  // Multiplying by the odd number 7 runs through all 256 byte values before repeating, so zeros
  // and bytes above 127 are copied too.
  for (int i = 0; i < 2600; i++) data += (char)(i * 7);
  ASSERT_TRUE(write_file("src.bin", data));
  EXPECT_EQ(dir_copy_file("src.bin", "dst.bin", 0), 1);
  EXPECT_EQ(read_file("dst.bin"), data);
  struct stat st;
  ASSERT_EQ(stat("dst.bin", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(write_file("keep.txt", "untouched"));
  // Without overwriting, an existing destination gives -1, distinct from the 0 of a copy that
  // failed.
  EXPECT_EQ(dir_copy_file("src.bin", "keep.txt", 0), -1);
  EXPECT_EQ(read_file("keep.txt"), "untouched");
  EXPECT_EQ(dir_copy_file("src.bin", "keep.txt", 1), 1);
  EXPECT_EQ(read_file("keep.txt"), data);

  EXPECT_EQ(dir_copy_file("nope.bin", "x.bin", 1), 0);
  EXPECT_STREQ(dir_last_error(), "Failed to copy, unable to read 'nope.bin', No such file or directory");
  EXPECT_FALSE(file_exists("x.bin"));

  make_dir("adir");
  EXPECT_EQ(dir_copy_file("src.bin", "adir", 1), 0);
  EXPECT_STREQ(dir_last_error(), "Failed to copy, unable to write 'adir', Is a directory");
  // Linux lets a folder be opened for reading and fails only at the read, so a successful open is
  // not proof of a usable source. No y.bin may be left behind.
  EXPECT_EQ(dir_copy_file("adir", "y.bin", 1), 0);
  EXPECT_STREQ(dir_last_error(), "Failed to copy, unable to read 'adir', Is a directory");
  EXPECT_FALSE(file_exists("y.bin"));
}

TEST(DirCopy, ToFolderUnderItsOwnName) {
  zn_test::TempDir tmp;
  make_dir("in");
  make_dir("out");
  ASSERT_TRUE(write_file("in/f.txt", "f"));
  EXPECT_EQ(dir_copy_to("in/f.txt", "out", 0), 1);
  EXPECT_EQ(read_file("out/f.txt"), "f");
  // The -1 shows that the backslash was taken as a separator: the name came out as f.txt, which
  // the copy above already put in "out".
  EXPECT_EQ(dir_copy_to2("in\\f.txt", "out", 0), -1);
  EXPECT_EQ(dir_copy_to2("in\\f.txt", "out", 1), 1);
}

TEST(DirCopy, BusyDestinationIsMovedAside) {
  zn_test::TempDir tmp;
  make_dir("out");
  ASSERT_TRUE(write_file("prog", "new build"));
  make_dir("out/prog");  // cannot be opened for writing
  // A folder cannot be renamed onto an existing file, so this leftover has to go before out/prog
  // can take its name.
  ASSERT_TRUE(write_file("out/prog.old", "stale"));
  EXPECT_EQ(do_copy_exe_busy("prog", "out", 1), 1);
  EXPECT_EQ(read_file("out/prog"), "new build");
  // The .old name is now a folder, so the old destination was moved and not deleted.
  EXPECT_TRUE(is_dir("out/prog.old"));

  ASSERT_TRUE(write_file("out/other", "old"));
  EXPECT_EQ(do_copy_exe_busy("missing", "out", 1), 0);
  EXPECT_FALSE(file_exists("out/missing.old"));
  EXPECT_EQ(read_file("out/other"), "old");
}

TEST(DirCopy, Patterns) {
  zn_test::TempDir tmp;
  make_tree("tree");
  make_dir("out");
  EXPECT_EQ(dir_copy_files("tree/*.txt", "out", 1), 2);
  EXPECT_EQ(read_file("out/b.txt"), "bbbbb");
  EXPECT_EQ(dir_copy_files("tree/*.none", "out", 1), 0);
  EXPECT_STREQ(dir_last_error(), "Installation files missing {tree/*.none}");
  EXPECT_EQ(dir_copy_files("tree/*.none", "out", 0), 0);
}

TEST(DirCopy, InstallReplacesFromTheMarker) {
  zn_test::TempDir tmp;
  make_dir("kit");
  make_dir("etc");
  ASSERT_TRUE(write_file("kit/app.conf.dist", "setting=1"));
  ASSERT_TRUE(write_file("kit/other.conf.dist", "setting=2"));
  // Everything from the marker on is replaced: app.conf.dist becomes app.ini, not app.ini.dist.
  EXPECT_EQ(dir_install_files("kit/*.dist", "etc", ".conf", ".ini"), 2);
  EXPECT_EQ(read_file("etc/app.ini"), "setting=1");
  EXPECT_EQ(read_file("etc/other.ini"), "setting=2");
  testing::internal::CaptureStdout();
  EXPECT_EQ(dir_install_files("kit/*.none", "etc", ".conf", ".ini"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Installation files missing {kit/*.none} \n");
}

TEST(DirDelete, RemoveFilesByPattern) {
  zn_test::TempDir tmp;
  make_tree("tree");
  EXPECT_EQ(dir_remove_files("tree/*.txt"), 2);
  EXPECT_FALSE(file_exists("tree/a.txt"));
  EXPECT_TRUE(file_exists("tree/.hidden"));
  EXPECT_TRUE(is_dir("tree/sub"));
}

TEST(DirDelete, TreeCountsFilesAndFolders) {
  zn_test::TempDir tmp;
  make_dir("tdir");
  make_dir("tdir/empty");
  ASSERT_TRUE(write_file("tdir/one", "1"));
  ASSERT_TRUE(write_file("tdir/two", "2"));
  // Two files, the folder "empty" and tdir itself make 4.
  EXPECT_EQ(dir_delete_tree("tdir"), 4);
  EXPECT_FALSE(file_exists("tdir"));

  make_tree("tree");
  // Five files and three folders make 8, and the trailing slash is accepted. Deleting the same
  // tree again gives 0.
  EXPECT_EQ(dir_delete_tree("tree/"), 8);
  EXPECT_FALSE(file_exists("tree"));
  EXPECT_EQ(dir_delete_tree("tree"), 0);
}

TEST(DirDelete, SymbolicLinksOutOfTheTreeAreNeverFollowed) {
  zn_test::TempDir tmp;
  make_dir("outside");
  ASSERT_TRUE(write_file("outside/precious", "keep"));
  ASSERT_TRUE(write_file("lonely", "keep too"));
  make_dir("victim");
  make_dir("victim/sub");
  ASSERT_TRUE(write_file("victim/sub/f", "x"));
  std::string out = tmp.path() + "/outside";
  ASSERT_EQ(symlink(out.c_str(), "victim/to_dir"), 0);
  // A relative link is resolved from the folder holding it, so two steps up from victim/sub lead
  // to the outside folder.
  ASSERT_EQ(symlink("../../outside", "victim/sub/rel_dir"), 0);
  ASSERT_EQ(symlink((tmp.path() + "/lonely").c_str(), "victim/to_file"), 0);
  ASSERT_EQ(symlink("/nonexistent/place", "victim/dangling"), 0);

  // Seven names go: victim, sub, f and the four links, each link counted as one entry whether it
  // leads to a folder, a file or nowhere.
  EXPECT_EQ(dir_delete_tree("victim"), 7);
  EXPECT_FALSE(file_exists("victim"));
  EXPECT_EQ(read_file("outside/precious"), "keep");
  EXPECT_EQ(read_file("lonely"), "keep too");
  EXPECT_TRUE(is_dir("outside"));

  // The folder named is itself a link: the link goes, its target stays.
  ASSERT_EQ(symlink(out.c_str(), "alias"), 0);
  EXPECT_EQ(dir_delete_tree("alias"), 1);
  EXPECT_FALSE(is_link("alias"));
  EXPECT_EQ(read_file("outside/precious"), "keep");
}

TEST(DirDelete, DeepTree) {
  zn_test::TempDir tmp;
  std::string path = "deep";
  make_dir(path);
  for (int i = 0; i < 60; i++) {
    path += "/d" + std::to_string(i);
    make_dir(path);
    ASSERT_TRUE(write_file(path + "/f", "x"));
  }
  // Sixty levels with a folder and a file each, plus "deep" itself: 60 * 2 + 1 = 121.
  EXPECT_EQ(dir_delete_tree("deep"), 121);
  EXPECT_FALSE(file_exists("deep"));
}

TEST(DirMake, CreatesAndAcceptsExisting) {
  zn_test::TempDir tmp;
  EXPECT_EQ(dir_make("new"), 0);
  EXPECT_TRUE(is_dir("new"));
  EXPECT_EQ(dir_make("new"), 0);
  // Missing parents are not created; the call fails instead.
  EXPECT_EQ(dir_make("no/such/parent"), -1);
  EXPECT_EQ(dir_set_owner(1000, 1000), 1);
}

TEST(DirDeathTest, DangerousPatternsStop) {
  // In this style the child process runs the test binary afresh up to the death statement instead
  // of continuing from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  zn_test::DeathDir dir;
  // The statement runs in the child process. The empty pattern accepts any output, so only the end
  // of that process is checked.
  EXPECT_DEATH(dir_delete_tree("/"), "");
  EXPECT_DEATH(dir_remove_files("C:/*"), "");
  // A short relative name must stop the process as well, not just a root; the shortest name this
  // file deletes successfully has four characters.
  EXPECT_DEATH(dir_delete_tree("ab"), "");
}

}  // namespace
