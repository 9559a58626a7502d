// Start-menu entries as desktop entries in a temporary XDG data folder.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "runtime/startmenu.h"
#include "tests/support/zn_test.h"

using zn_test::file_exists;
using zn_test::read_file;

namespace {

// Adds and removes menu entries below a temporary folder and checks the files and folders that
// result. The fixture points XDG_DATA_HOME at that folder and puts the saved values back
// afterwards, because the environment belongs to the whole process. In an entry name, the part
// before the last separator is the group folder and the rest is the title and file name; without a
// target, only a folder is made. This helper checks such folders and answers false both for a
// missing path and for a plain file.
bool is_dir(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

class StartMenu : public ::testing::Test {
 protected:
  void SetUp() override {
    const char *xdg = getenv("XDG_DATA_HOME");
    const char *home = getenv("HOME");
    // Copied into strings at once, since the setenv below may invalidate the pointers that getenv
    // returned.
    old_xdg = xdg ? xdg : "";
    had_xdg = xdg != nullptr;
    old_home = home ? home : "";
    setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
    apps = dir.path() + "/applications/";
  }
  void TearDown() override {
    // An unset variable is removed again and not set to an empty text, which would be a different
    // state; had_xdg keeps the two apart.
    if (had_xdg)
      setenv("XDG_DATA_HOME", old_xdg.c_str(), 1);
    else
      unsetenv("XDG_DATA_HOME");
    setenv("HOME", old_home.c_str(), 1);
  }
  zn_test::TempDir dir;
  std::string apps, old_xdg, old_home;
  bool had_xdg = false;
};

TEST_F(StartMenu, ShortcutInAGroupIsWrittenAndRemoved) {
  startmenu_rec *rec = nullptr;
  ASSERT_EQ(startmenu_add("Zarvo News/Server", "/usr/sbin/zarvonews", "-ini /etc/z.ini", nullptr, &rec), 1);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(std::string(rec->path), apps + "Zarvo News/");
  // The folder record handed out through the last argument belongs to the caller, who has to free
  // it. Passing null there, as the other tests do, avoids that.
  startmenu_folder_free(rec);
  std::string file = apps + "Zarvo News/Server.desktop";
  // No working folder was given, so Path falls back to the group's own folder.
  EXPECT_EQ(read_file(file), "[Desktop Entry]\n"
                             "Type=Application\n"
                             "Exec=\"/usr/sbin/zarvonews\" -ini /etc/z.ini\n"
                             "Path=" + apps + "Zarvo News/\n"
                             "Terminal=false\n"
                             "Name=Server\n");
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The entry and its group folder are open to their owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((apps + "Zarvo News").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  EXPECT_EQ(startmenu_del("Zarvo News/Server", nullptr), 1);
  EXPECT_FALSE(file_exists(file));
  // The file is already gone, so a second removal reports 0.
  EXPECT_EQ(startmenu_del("Zarvo News/Server", nullptr), 0);
  // The empty group folder goes too.
  EXPECT_EQ(startmenu_del("Zarvo News", nullptr), 1);
  EXPECT_FALSE(is_dir(apps + "Zarvo News"));
}

TEST_F(StartMenu, EntryWithoutGroupGoesStraightIntoApplications) {
  // A web address as target produces a Link entry with a URL key, and neither Exec nor Path is
  // written.
  ASSERT_EQ(startmenu_add("Manual", "https://example.org/manual", nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(read_file(apps + "Manual.desktop"), "[Desktop Entry]\n"
                                                "Type=Link\n"
                                                "URL=https://example.org/manual\n"
                                                "Name=Manual\n");
  ASSERT_EQ(startmenu_add("Tool", "C:\\tools\\run", nullptr, "/srv", nullptr), 1);
  std::string text = read_file(apps + "Tool.desktop");
  // Backslashes in the program path are turned into slashes.
  EXPECT_NE(text.find("Exec=\"C:/tools/run\"\n"), std::string::npos);
  EXPECT_NE(text.find("Path=/srv\n"), std::string::npos);
  EXPECT_EQ(startmenu_del("Tool", nullptr), 1);
  EXPECT_FALSE(file_exists(apps + "Tool.desktop"));
}

TEST_F(StartMenu, EmptyTargetMakesAGroupFolder) {
  ASSERT_EQ(startmenu_add("Zarvo/Tools", "", nullptr, nullptr, nullptr), 1);
  EXPECT_TRUE(is_dir(apps + "Zarvo/Tools"));
  // A null target works like the empty one above, and a name without a separator becomes the
  // folder itself.
  ASSERT_EQ(startmenu_add("Solo", nullptr, nullptr, nullptr, nullptr), 1);
  EXPECT_TRUE(is_dir(apps + "Solo"));
}

TEST_F(StartMenu, AGroupHoldingShortcutsIsNotRemoved) {
  ASSERT_EQ(startmenu_add("G/A", "/bin/true", nullptr, nullptr, nullptr), 1);
  // Removing a group does not reach into it: the entry inside makes the call fail and stays in
  // place.
  EXPECT_EQ(startmenu_del("G", nullptr), 0);
  EXPECT_TRUE(file_exists(apps + "G/A.desktop"));
}

TEST_F(StartMenu, MissingGroupsAreNotCreatedOnRemoval) {
  // Starts as a non-null value that must not be dereferenced, so the null afterwards proves that
  // the failing call wrote it.
  startmenu_rec *rec = reinterpret_cast<startmenu_rec *>(1);
  EXPECT_EQ(startmenu_del("Nowhere/Thing", &rec), 0);
  EXPECT_EQ(rec, nullptr);
  EXPECT_FALSE(is_dir(apps + "Nowhere"));
  EXPECT_EQ(startmenu_folder("Nowhere", 0), nullptr);
}

TEST_F(StartMenu, NoNameNoEntry) {
  // The trailing separator leaves an empty title, so there is no file name to write or remove.
  EXPECT_EQ(startmenu_add("Group/", "/bin/true", nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(startmenu_del("Group/", nullptr), 0);
  EXPECT_EQ(startmenu_make(nullptr, "", "/bin/true", "", ""), 0);
  EXPECT_EQ(startmenu_remove(nullptr, nullptr), 0);
}

TEST_F(StartMenu, ValuesAreEscaped) {
  ASSERT_EQ(startmenu_add(" Odd", "/opt/my app/run$%\\x", "--rate 50% \\n", nullptr, nullptr), 1);
  // A '%' comes out doubled in program and arguments alike, because a single one starts a field
  // code in Exec: "50%" becomes "50%%".
  std::string text = read_file(apps + " Odd.desktop");
  // The program's '\' became '/'; '$' is escaped inside the quotes and every '\' of the value doubled.
  EXPECT_NE(text.find("Exec=\"/opt/my app/run\\\\$%%/x\" --rate 50%% \\\\n\n"), std::string::npos) << text;
  // A leading space is written as \s, since a plain one after the equals sign would be skipped on
  // reading.
  EXPECT_NE(text.find("Name=\\sOdd\n"), std::string::npos) << text;
  // A line break would smuggle in keys of its own: refused.
  EXPECT_EQ(startmenu_add("Evil", "/bin/true", "x\nExec=/bin/sh", nullptr, nullptr), 0);
  // A lone carriage return is refused too, and in the program as well as in the arguments.
  EXPECT_EQ(startmenu_add("Evil", "/bin/true\r", nullptr, nullptr, nullptr), 0);
  EXPECT_FALSE(file_exists(apps + "Evil.desktop"));
}

TEST_F(StartMenu, HomeIsUsedWithoutXdgDataHome) {
  // The fixture sets this variable, so it has to go before the fallback to HOME can be seen.
  unsetenv("XDG_DATA_HOME");
  setenv("HOME", dir.path().c_str(), 1);
  char buf[1000];
  // A null group gives the applications folder itself, with its trailing slash.
  EXPECT_EQ(std::string(startmenu_programs_path(nullptr, buf, sizeof buf)),
            dir.path() + "/.local/share/applications/");
  EXPECT_EQ(std::string(startmenu_programs_path("a\\b", buf, sizeof buf)),
            dir.path() + "/.local/share/applications/a/b/");
  // Nothing below the temporary HOME exists yet, so adding the entry has to create the whole chain
  // of folders down to applications.
  ASSERT_EQ(startmenu_add("Entry", "/bin/true", nullptr, nullptr, nullptr), 1);
  EXPECT_TRUE(file_exists(dir.path() + "/.local/share/applications/Entry.desktop"));
}

TEST(StartMenuSplit, LastSeparatorSplits) {
  // A writable array is needed, because the split ends the group text in place and name then
  // points into the same buffer.
  char a[] = "one/two\\three";
  char *name = nullptr;
  EXPECT_EQ(startmenu_split(a, &name), 1);
  EXPECT_STREQ(a, "one/two");
  EXPECT_STREQ(name, "three");
  char b[] = "alone";
  startmenu_split(b, &name);
  // Without a separator, the whole text is the name.
  EXPECT_EQ(name, b);
}

}  // namespace
