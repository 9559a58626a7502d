// Child processes over pipes: real programs, real pipes, real process ends.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/dmalloc.h"
#include "runtime/emsg.h"
#include "runtime/lib_clock.h"
#include "runtime/lib_spawn.h"
#include "runtime/thread.h"
#include "tests/support/zn_test.h"

namespace {

using zn_test::TempDir;
using zn_test::wait_until;

// An environment list owned by the test.
struct Env {
  // Ended by a null pointer, so the array can go to spawn_start as it stands. The count must move
  // with it, because the destructor frees by count.
  char *list[SPAWN_ENV_ROOM] = {};
  int count = 0;
  Env() { list[0] = nullptr; }
  // Runs the default constructor first, so the list is empty and null-ended before spawn_env_add
  // appends to it.
  explicit Env(std::initializer_list<const char *> entries) : Env() {
    for (const char *e : entries) spawn_env_add(list, &count, e);
  }
  // Frees the entries counted in count. A test that fills the list with spawn_env_default or
  // spawn_env_loadfile therefore has to store the returned number here.
  ~Env() { spawn_env_free(list, count); }
};

// A started child with both pipes; ends it at the end of the test.
struct Child {
  // -1 marks a pipe end or handle that the destructor must leave alone.
  int in = -1, out = -1, pid = 0, handle = -1;
  char reason[SPAWN_REASON_SIZE] = "";
  // A failed start is not reported here. The tests look at handle and print reason, so a test that
  // skips this check works on a child that may not exist.
  Child(const char *command, char **env, const char *folder = nullptr) {
    handle = spawn_start(command, env, folder, &in, &out, reason, &pid);
  }
  // Runs too when an ASSERT leaves the test early, so no child outlives a failed test. A test that
  // has ended or released its child sets handle to -1, since the handle is the process id and the
  // system may give that number to another process.
  ~Child() {
    if (in >= 0) spawn_close_handle(in, __FILE__, __LINE__);
    if (out >= 0) spawn_close_handle(out, __FILE__, __LINE__);
    if (handle > 0) spawn_kill(handle);
  }
  void close_input() {
    // The field goes to -1 right after this, or the destructor would close the same number again,
    // which may by then belong to another open file.
    spawn_close_handle(in, __FILE__, __LINE__);
    in = -1;
  }
  // Everything the child writes until it closes its output.
  std::string read_all(int ms = 10000) {
    std::string all;
    // One byte more than the read size, for the terminator that the read puts after the data.
    char buf[4097];
    for (;;) {
      int n = spawn_read_timed(out, buf, 4096, ms);
      // Stops on a timeout (0) as well as on the end of the pipe (-1), so a child that stays
      // silent for ms gives a short text and no error. The time starts anew with each read.
      if (n <= 0) break;
      all.append(buf, (size_t)n);
    }
    return all;
  }
};

// An ended child that has not been reaped still has its /proc entry. That makes this a test for
// reaping and not for running.
bool proc_exists(int pid) { return zn_test::file_exists("/proc/" + std::to_string(pid)); }

// Gives the rest of the line after the colon without leading blanks: "Name:", a tab and "cat" give
// "cat". A missing field gives an empty text.
std::string proc_status_field(int pid, const std::string &field) {
  std::string text = zn_test::read_file("/proc/" + std::to_string(pid) + "/status");
  size_t at = text.find(field + ":");
  if (at == std::string::npos) return "";
  size_t end = text.find('\n', at);
  std::string v = text.substr(at + field.size() + 1, end - at - field.size() - 1);
  v.erase(0, v.find_first_not_of(" \t"));
  return v;
}

// The child sleeps in a read of its input: its start-up is over, and whatever it opened on the way
// (a locale file right after exec) is closed again.
bool blocked_reading(int pid) {
  // The state comes first because the syscall file of a running process holds a word and not a
  // number. strtol would turn that into 0, which is the number of read on x86-64.
  if (proc_status_field(pid, "State").rfind("S", 0) != 0) return false;
  std::string call = zn_test::read_file("/proc/" + std::to_string(pid) + "/syscall");
  if (call.empty()) return true;  // not readable here: the sleeping state has to do
  return strtol(call.c_str(), nullptr, 10) == SYS_read;
}

// Asks for the numbers 0 to 1023 one by one, so a descriptor above that range does not show up in
// the set.
std::set<std::string> open_fds(int pid) {
  std::set<std::string> fds;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  std::vector<std::string> names;
  for (int fd = 0; fd < 1024; ++fd)
    if (zn_test::file_exists(dir + "/" + std::to_string(fd))) fds.insert(std::to_string(fd));
  return fds;
}

long long elapsed_ms(long long since) { return lib_ms_clock() - since; }

// The mode 0700 is what lets the kernel start the script. A name with a folder in it, such as
// bin/where, needs that folder to exist already.
std::string write_script(const TempDir &dir, const std::string &name, const std::string &body) {
  std::string path = dir.file(name);
  zn_test::write_file(path, "#!/bin/sh\n" + body);
  chmod(path.c_str(), 0700);
  return path;
}

TEST(Spawn, CatEchoesLinesThroughBothPipes) {
  Env env;
  Child c("/bin/cat", env.list);
  ASSERT_GT(c.handle, 0) << c.reason;
  // The handle is the process id itself, which is why a closed handle must not be used for
  // signals.
  EXPECT_EQ(c.handle, c.pid);
  EXPECT_EQ(spawn_write_text(c.in, "hello\r\nworld\n"), 13);
  // carry and pos belong to the reader between calls: one read can bring in more than a line, and
  // the surplus waits in carry. It has to start empty.
  char line[100], carry[100] = "";
  int pos = 0;
  ASSERT_EQ(spawn_read_line_timed(c.out, line, carry, sizeof line, &pos, 5000), 1);
  EXPECT_STREQ(line, "hello");
  // The newline of "hello\r\n" is at index 6, while the returned line has lost both end
  // characters.
  EXPECT_EQ(pos, 6);
  // "world" may have come in the same read; either way it is the next line.
  ASSERT_EQ(spawn_read_line_timed(c.out, line, carry, sizeof line, &pos, 5000), 1);
  EXPECT_STREQ(line, "world");
  EXPECT_EQ(spawn_printf(c.in, "n=%d\n", 42), 5);
  ASSERT_EQ(spawn_read_line_timed(c.out, line, carry, sizeof line, &pos, 5000), 1);
  EXPECT_STREQ(line, "n=42");
  // cat ends when its input closes. Without this the wait below would run for its full ten
  // seconds.
  c.close_input();
  int code = -1;
  EXPECT_EQ(spawn_wait(c.handle, 10, &code), 1);
  EXPECT_EQ(code, 0);
}

TEST(Spawn, ChildGetsOnlyTheListedEnvironment) {
  setenv("ZN_PARENT_ONLY", "leak", 1);
  // Set to a known value, because the child's list has no PATH and the expected line below is the
  // one taken from this process.
  setenv("PATH", "/usr/bin:/bin", 1);
  Env env{"FOO=bar", "EMPTY=", "LANG=C"};
  Child c("/usr/bin/env", env.list);
  ASSERT_GT(c.handle, 0) << c.reason;
  std::string out = c.read_all();
  EXPECT_NE(out.find("FOO=bar\n"), std::string::npos) << out;
  EXPECT_NE(out.find("EMPTY=\n"), std::string::npos) << out;
  EXPECT_NE(out.find("LANG=C\n"), std::string::npos) << out;
  // Searches again from one character past the first hit, so a second LANG entry with any value
  // would be found.
  EXPECT_EQ(out.find("LANG=", out.find("LANG=C\n") + 1), std::string::npos) << "LANG added twice";
  EXPECT_NE(out.find("PATH=/usr/bin:/bin\n"), std::string::npos) << out;  // added when absent
  EXPECT_EQ(out.find("ZN_PARENT_ONLY"), std::string::npos) << out;
  unsetenv("ZN_PARENT_ONLY");
}

TEST(Spawn, EnvironmentBlockStopsBeforeNineteenThousandBytes) {
  std::string big(4999, 'x');
  std::vector<std::string> entries;
  for (int i = 0; i < 5; ++i) {
    // Three characters for the name and the equals sign plus 4996 letters make 4999.
    std::string e = "V";
    e += std::to_string(i) + "=" + big.substr(0, 4996);
    entries.push_back(e);
  }
  Env env;
  for (auto &e : entries) spawn_env_add(env.list, &env.count, e.c_str());
  spawn_env_add(env.list, &env.count, "SMALL=1");  // fits in size but comes after the cut
  std::vector<char> block(SPAWN_ENV_BLOCK_SIZE);
  // Each entry is 4999 bytes plus its NUL: three take 15000, a fourth would pass 19000.
  EXPECT_EQ(spawn_env_block(env.list, block.data()), 3);
  EXPECT_EQ(std::string(block.data()), entries[0]);
  // Three entries of 5000 bytes fill 0 to 14999. The NUL at 15000 is the empty entry that closes
  // the block.
  EXPECT_EQ(block[15000], 0);
  EXPECT_EQ(block[15001], 0);

  // The child must see the same cut as the block: V2 arrives, V3 and the small entry after it do
  // not.
  Child c("/usr/bin/env", env.list);
  ASSERT_GT(c.handle, 0) << c.reason;
  std::string out = c.read_all();
  EXPECT_NE(out.find("V2="), std::string::npos);
  EXPECT_EQ(out.find("V3="), std::string::npos);
  EXPECT_EQ(out.find("SMALL="), std::string::npos);

  // An empty list still gives two NULs, so the end of the block can be found.
  Env empty;
  EXPECT_EQ(spawn_env_block(empty.list, block.data()), 0);
  EXPECT_EQ(block[0], 0);
  EXPECT_EQ(block[1], 0);
}

TEST(Spawn, ChildHasThreeDescriptorsOwnSessionAndCleanSignals) {
  TempDir dir;
  // A descriptor without close-on-exec and a blocked signal in the starting thread must not reach
  // the child.
  int leaky = open(dir.file("leak").c_str(), O_CREAT | O_WRONLY, 0600);
  // Checked before the signal settings change, so leaving here has nothing to restore.
  ASSERT_GE(leaky, 0);
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGTERM);
  // The signal mask belongs to the thread and is inherited by a child, so it is blocked in the
  // same thread that starts cat.
  pthread_sigmask(SIG_BLOCK, &set, &old);
  struct sigaction ign {}, old_pipe {};
  ign.sa_handler = SIG_IGN;
  // An ignored signal stays ignored across exec, while a handler would be reset. The child gets
  // the default back only if the start code sets it.
  sigaction(SIGPIPE, &ign, &old_pipe);
  Env env;
  Child c("/bin/cat", env.list);
  // Mask, SIGPIPE action and descriptor are put back before the next ASSERT, so a failure there
  // does not carry them into later tests.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  close(leaky);
  ASSERT_GT(c.handle, 0) << c.reason;
  // /proc shows the new program once exec has happened.
  ASSERT_TRUE(wait_until([&] { return proc_status_field(c.pid, "Name") == "cat"; }));
  ASSERT_TRUE(wait_until([&] { return blocked_reading(c.pid); }));
  EXPECT_EQ(open_fds(c.pid), (std::set<std::string>{"0", "1", "2"}));
  char target[256] = "";
  std::string fd2 = "/proc/" + std::to_string(c.pid) + "/fd/2";
  ASSERT_GT(readlink(fd2.c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "/dev/null");
  // The session id equals the process id when the child leads a session of its own.
  EXPECT_EQ(getsid(c.pid), c.pid);
  EXPECT_EQ(proc_status_field(c.pid, "SigBlk"), "0000000000000000");
  unsigned long long ignored = strtoull(proc_status_field(c.pid, "SigIgn").c_str(), nullptr, 16);
  // SigIgn is a hex mask in which signal n has bit n - 1. SIGPIPE is 13, so bit 12 has to be
  // clear.
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u);
}

TEST(Spawn, ErrorOutputFloodDoesNotBlockTheChild) {
  Env env;
  // Two million bytes are far more than a pipe buffers by default. If error output went to a pipe
  // that nobody reads, head would block and "done" would never come.
  Child c("/bin/sh -c \"head -c 2000000 /dev/zero >&2; echo done\"", env.list);
  ASSERT_GT(c.handle, 0) << c.reason;
  char line[100], carry[100] = "";
  ASSERT_EQ(spawn_read_line_timed(c.out, line, carry, sizeof line, nullptr, 20000), 1);
  EXPECT_STREQ(line, "done");
}

TEST(Spawn, QuotedArgumentsReachTheProgramAsWords) {
  Env env;
  Child c("/usr/bin/printf \"%s|\" one \"two words\" \"a\\\"q\" ''", env.list);
  ASSERT_GT(c.handle, 0) << c.reason;
  // Double quotes group words and are dropped, and a backslash keeps the quote after it. Single
  // quotes are plain characters, so '' arrives as two of them.
  EXPECT_EQ(c.read_all(), "one|two words|a\"q|''|");
}

TEST(Spawn, TimedReadsTimeOutAndSeeTheEndOfThePipe) {
  Env env;
  Child c("/bin/cat", env.list);
  ASSERT_GT(c.handle, 0);
  char buf[100];
  long long t0 = lib_ms_clock();
  EXPECT_EQ(spawn_read_timed(c.out, buf, 99, 300), 0);
  long long took = elapsed_ms(t0);
  // The lower bound is 50 ms under the timeout, to allow for clock and timer grain.
  EXPECT_GE(took, 250);
  EXPECT_LT(took, 3000);
  char line[100], carry[100] = "";
  // Starts at 5 so that the -1 below can only have been written by the timed-out read.
  int pos = 5;
  EXPECT_EQ(spawn_read_line_timed(c.out, line, carry, sizeof line, &pos, 200), 0);
  EXPECT_EQ(pos, -1);
  EXPECT_EQ(spawn_nready(c.out), 0);
  spawn_write_text(c.in, "abc");
  // Waits for all three bytes before reading, since a read may return as soon as the first has
  // come.
  ASSERT_TRUE(wait_until([&] { return spawn_nready(c.out) == 3; }));
  EXPECT_EQ(spawn_read_timed(c.out, buf, 99, 1000), 3);
  EXPECT_STREQ(buf, "abc");
  c.close_input();  // cat ends and closes its output
  t0 = lib_ms_clock();
  // The end of the pipe is -1 for the timed read and 0 for the plain spawn_read below. In the
  // timed form 0 means that the time ran out.
  EXPECT_EQ(spawn_read_timed(c.out, buf, 99, 5000), -1);
  EXPECT_LT(elapsed_ms(t0), 3000);
  EXPECT_EQ(spawn_nready(c.out), -1);
  EXPECT_EQ(spawn_read(c.out, buf, 99), 0);
}

TEST(Spawn, LineReadsKeepTheRestAndRefuseOverlongLines) {
  Env env;
  {
    // The doubled backslashes leave \n for printf itself to turn into line ends, so the command
    // stays on one line.
    Child c("/usr/bin/printf \"one\\ntwo\\nthree\"", env.list);
    ASSERT_GT(c.handle, 0);
    char line[50], carry[50] = "";
    int pos = 0;
    ASSERT_EQ(spawn_read_line(c.out, line, carry, sizeof line, &pos), 1);
    EXPECT_STREQ(line, "one");
    ASSERT_EQ(spawn_read_line(c.out, line, carry, sizeof line, &pos), 1);
    EXPECT_STREQ(line, "two");
    // "three" has no line end: the pipe closes first.
    EXPECT_EQ(spawn_read_line(c.out, line, carry, sizeof line, &pos), 0);
    // pos tells the failures apart: 0 for a closed pipe, -1 for a line that does not fit, as in
    // the next block, or for a timeout.
    EXPECT_EQ(pos, 0);
  }
  {
    // The format pads 7 to 100 digits, twice what the 50-byte line can hold.
    Child c("/usr/bin/printf \"%0100d\\n\" 7", env.list);
    ASSERT_GT(c.handle, 0);
    char line[50], carry[50] = "";
    int pos = 0;
    EXPECT_EQ(spawn_read_line(c.out, line, carry, sizeof line, &pos), 0);
    EXPECT_EQ(pos, -1);
  }
}

TEST(Spawn, WritingToAGoneChildFailsWithoutEndingThisProcess) {
  // SIGPIPE keeps its default action here: the write must not raise it.
  struct sigaction dfl {}, old {};
  // With the default action, a SIGPIPE that got through would end the whole test program.
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, &old);
  Env env;
  Child c("/bin/true", env.list);
  ASSERT_GT(c.handle, 0);
  int code = -1;
  // The child has to be gone before the write. While it still holds the read end, the write could
  // succeed.
  ASSERT_EQ(spawn_wait(c.handle, 10, &code), 1);
  EXPECT_EQ(spawn_write_text(c.in, "anyone there?\n"), 0);
  EXPECT_EQ(spawn_write(-1, "x", 1), 0);
  // Surviving is not enough: a signal held back during the write must not be left waiting for this
  // thread either.
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
  sigaction(SIGPIPE, &old, nullptr);
}

TEST(Spawn, ExitCodesWaitAliveKillAndReaping) {
  Env env;
  {
    Child c("/bin/sh -c \"exit 3\"", env.list);
    int code = -1;
    ASSERT_EQ(spawn_wait(c.handle, 10, &code), 1);
    EXPECT_EQ(code, 3);
    EXPECT_EQ(spawn_wait(c.handle, 10, &code), 1);  // still known until the handle is closed
    EXPECT_EQ(code, 3);
    EXPECT_TRUE(proc_exists(c.pid));  // not reaped while the caller holds the handle
    EXPECT_EQ(spawn_alive(c.handle), 0);  // ended: closes the handle and reaps
    EXPECT_FALSE(proc_exists(c.pid));
    // spawn_alive has closed the handle, so the destructor must not kill that number.
    c.handle = -1;
  }
  {
    Child c("/bin/sleep 30", env.list);
    EXPECT_EQ(spawn_alive(c.handle), 1);
    int code = -1;
    long long t0 = lib_ms_clock();
    // Running out of time gives 0 and leaves the child running, so the kill below still has a
    // process to end.
    EXPECT_EQ(spawn_wait(c.handle, 1, &code), 0);
    EXPECT_GE(elapsed_ms(t0), 900);
    EXPECT_EQ(spawn_kill(c.handle), 1);
    EXPECT_FALSE(proc_exists(c.pid));
    // A closed handle is nobody's: nothing is signalled, nothing fails.
    EXPECT_EQ(spawn_kill(c.handle), 1);
    EXPECT_EQ(spawn_alive(c.handle), 0);
    EXPECT_EQ(spawn_terminate(c.handle), 0);
    c.handle = -1;
  }
  {
    Child c("/bin/sleep 30", env.list);
    EXPECT_EQ(spawn_terminate(c.handle), 1);
    // terminate has also reaped the child by the time it returns, so no waiting is needed here.
    EXPECT_FALSE(proc_exists(c.pid));
    c.handle = -1;
  }
  EXPECT_EQ(spawn_alive(0), 0);
  EXPECT_EQ(spawn_alive(-1), 0);
}

TEST(Spawn, KillEndsTheChildsWholeProcessGroup) {
  TempDir dir;
  Env env;
  // The shell starts a grandchild that would otherwise hold the pipes open for a minute.
  Child c("/bin/sh -c \"sleep 60 & echo $!; wait\"", env.list);
  ASSERT_GT(c.handle, 0);
  char line[100], carry[100] = "";
  ASSERT_EQ(spawn_read_line_timed(c.out, line, carry, sizeof line, nullptr, 5000), 1);
  // The shell prints the id of its background sleep, the only way for the test to learn of a
  // process it did not start.
  int grandchild = atoi(line);
  ASSERT_GT(grandchild, 0);
  EXPECT_EQ(spawn_kill(c.handle), 1);
  c.handle = -1;
  // The grandchild is not ours to reap. Once killed it may stay as a zombie until its new parent
  // collects it, so state Z after the bracketed name in stat counts as ended.
  ASSERT_TRUE(wait_until([&] {
    return !proc_exists(grandchild) ||
           zn_test::read_file("/proc/" + std::to_string(grandchild) + "/stat").find(") Z") !=
               std::string::npos;
  }));
}

TEST(Spawn, ReleasedChildrenAreReapedOnceTheyEnd) {
  TempDir dir;
  Env env;
  Child c("/bin/cat", env.list);
  ASSERT_GT(c.handle, 0);
  // Copied before the release, because the id is still needed to look the process up in /proc.
  int pid = c.pid;
  // Release gives up the handle without ending the child, so cat runs on until its input closes.
  EXPECT_EQ(spawn_release(c.handle), 1);
  c.handle = -1;
  EXPECT_EQ(spawn_alive(pid), 0);  // the handle is gone
  c.close_input();                 // cat ends
  // Any later start or process call reaps it.
  ASSERT_TRUE(wait_until([&] {
    Child other("/bin/true", env.list);
    return !proc_exists(pid);
  }));
}

TEST(Spawn, StartFailuresNameTheirReason) {
  TempDir dir;
  zn_test::write_file(dir.file("plain.txt"), "not a program\n");
  chmod(dir.file("plain.txt").c_str(), 0600);
  zn_test::write_file(dir.file("garbage"), "\x7f\x01\x02\x03 not an executable");
  chmod(dir.file("garbage").c_str(), 0700);
  // A missing file in an existing folder is "File Not Found", while a missing folder on the way is
  // "Path Not Found".
  struct Case {
    std::string command;
    const char *folder;
    const char *reason;
  } cases[] = {
      {"zn_no_such_program_here", nullptr, "File Not Found"},
      {dir.file("missing"), nullptr, "File Not Found"},
      {dir.file("no_dir") + "/prog", nullptr, "Path Not Found"},
      {"prog", "/zn/no/such/folder", "Path Not Found"},
      {dir.file("plain.txt"), nullptr, "Access Denied"},
      {"", nullptr, "File Not Found"},
  };
  Env env;
  for (auto &k : cases) {
    // Odd start values show that a failed start resets all three and does not merely leave them
    // alone.
    int in = 7, out = 7, pid = 7;
    char reason[SPAWN_REASON_SIZE] = "x";
    EXPECT_EQ(spawn_start(k.command.c_str(), env.list, k.folder, &in, &out, reason, &pid), -1)
        << k.command;
    EXPECT_STREQ(reason, k.reason) << k.command;
    EXPECT_EQ(in, -1);
    EXPECT_EQ(out, -1);
    EXPECT_EQ(pid, 0);
  }
  char reason[SPAWN_REASON_SIZE];
  int in, out;
  // A failure outside the three named ones has no reason text with pipes, a number without.
  EXPECT_EQ(spawn_start_simple(dir.file("garbage").c_str(), env.list, &in, &out, reason), -1);
  EXPECT_STREQ(reason, "");
  // The starts without pipes report failure as 0, the ones with pipes as -1. A caller that moves
  // from one to the other has to change its test.
  EXPECT_EQ(spawn_start_nopipe(dir.file("garbage").c_str(), env.list, reason, nullptr), 0);
  EXPECT_EQ(std::string(reason), "Error " + std::to_string(ENOEXEC));
  EXPECT_EQ(spawn_start_nopipe("zn_no_such_program_here", env.list, reason, nullptr), 0);
  EXPECT_STREQ(reason, "File Not Found");
}

TEST(Spawn, FolderNamesTheProgramAndTheWorkingFolder) {
  TempDir dir;
  mkdir(dir.file("bin").c_str(), 0700);
  // Prints the working folder and the first argument, so one output shows both where the script
  // ran and what it was given.
  write_script(dir, "bin/where", "pwd\necho \"$1\"\n");
  Env env;
  {
    // A bare name is looked up in the given folder, which also becomes the working folder of the
    // child.
    Child c("where arg1", env.list, dir.file("bin").c_str());
    ASSERT_GT(c.handle, 0) << c.reason;
    EXPECT_EQ(c.read_all(), dir.file("bin") + "\narg1\n");
  }
  {
    Child c("where", env.list, "bin");  // relative to this process's folder
    ASSERT_GT(c.handle, 0) << c.reason;
    // Without an argument echo prints an empty line, hence the second line end.
    EXPECT_EQ(c.read_all(), dir.file("bin") + "\n\n");
  }
  {
    Child c("/bin/pwd", env.list, dir.file("bin").c_str());  // an absolute program keeps its path
    ASSERT_GT(c.handle, 0) << c.reason;
    EXPECT_EQ(c.read_all(), dir.file("bin") + "\n");
  }
}

TEST(Spawn, DetachedStartsWithoutPipes) {
  TempDir dir;
  std::string script = write_script(dir, "mark", "echo \"$ZN_MARK\" > \"$1\"\n");
  char reason[SPAWN_REASON_SIZE];
  Env env{"ZN_MARK=listed"};
  int handle = 0;
  ASSERT_EQ(spawn_start_nopipe((script + " " + dir.file("a")).c_str(), env.list, reason, &handle), 1)
      << reason;
  int code = -1;
  // With no pipe to read, waiting for the end is what makes the file complete before it is
  // compared.
  ASSERT_EQ(spawn_wait(handle, 10, &code), 1);
  EXPECT_EQ(code, 0);
  spawn_release(handle);
  EXPECT_EQ(zn_test::read_file(dir.file("a")), "listed\n");

  // The list says "listed" and this process now says "global", so the text in the file tells which
  // environment the child was given.
  setenv("ZN_MARK", "global", 1);
  ASSERT_EQ(spawn_fire_forget((script + " " + dir.file("b")).c_str(), reason), 1) << reason;
  // No handle comes back from this start, so the test polls for the file.
  ASSERT_TRUE(wait_until([&] { return zn_test::read_file(dir.file("b")) == "global\n"; }));
  // A null environment means that of this process, as with spawn_fire_forget.
  ASSERT_EQ(spawn_start_nopipe_env((script + " " + dir.file("c")).c_str(), reason, nullptr, nullptr), 1);
  ASSERT_TRUE(wait_until([&] { return zn_test::read_file(dir.file("c")) == "global\n"; }));
  ASSERT_EQ(spawn_start_hidden((script + " " + dir.file("d")).c_str(), env.list, reason, nullptr), 1);
  ASSERT_TRUE(wait_until([&] { return zn_test::read_file(dir.file("d")) == "listed\n"; }));
  unsetenv("ZN_MARK");

  // Program and arguments are passed separately here, unlike the single command line of the other
  // starts.
  EXPECT_EQ(spawn_run_wait(script.c_str(), dir.file("e").c_str()), 1);
  EXPECT_TRUE(zn_test::file_exists(dir.file("e")));  // it has finished when the call returns
  EXPECT_EQ(spawn_run_wait("zn_no_such_program_here", ""), 0);
}

// Words with blanks and quotes reach the program unsplit; the exit status comes back, a signal
// end and a failed start give -1.
TEST(Spawn, ArgumentVectorRunsAsGivenAndGivesTheExitStatus) {
  TempDir dir;
  // Writes its arguments and the variable to the file named first, with a bar after each, then
  // exits with the second argument. A word split on the way would show as an extra bar.
  std::string script = write_script(dir, "argv", "printf '%s|' \"$@\" \"$ZN_MARK\" > \"$1\"\nexit \"$2\"\n");
  std::string out = dir.file("out");
  struct {
    const char *code;
    int result;
  } cases[] = {{"0", 0}, {"3", 3}};
  for (auto &c : cases) {
    std::string code = c.code;
    char *argv[] = {script.data(), out.data(), code.data(), (char *)"a \"b\" c", nullptr};
    char mark[] = "ZN_MARK=given";
    char *env[] = {mark, nullptr};
    int err = -1;
    EXPECT_EQ(spawn_run_argv(script.c_str(), argv, env, &err), c.result);
    EXPECT_EQ(zn_test::read_file(out), out + "|" + c.code + "|a \"b\" c|given|");
  }
  // The shell kills itself, so it ends by a signal and has no exit status to return. The call also
  // shows that a null environment and a null error pointer are accepted.
  char *kill_self[] = {(char *)"sh", (char *)"-c", (char *)"kill -9 $$", nullptr};
  EXPECT_EQ(spawn_run_argv("sh", kill_self, nullptr, nullptr), -1);
  int err = 0;
  std::string none = dir.file("none");
  char *missing[] = {none.data(), nullptr};
  EXPECT_EQ(spawn_run_argv(none.c_str(), missing, nullptr, &err), -1);
  EXPECT_EQ(err, ENOENT);
}

TEST(Spawn, BatProgramsAreRecognisedByName) {
  // The first word alone decides, with its quotes taken off: "prog.exe arg.bat" is no batch file
  // although the line ends in .bat.
  struct Case {
    const char *command;
    int bat;
  } cases[] = {
      {"run.bat", 1},           {"RUN.BAT arg", 1},     {"\"c:/my dir/x.Bat\" a b", 1},
      {"prog.exe arg.bat", 0},  {"bat", 0},             {".bat", 1},
      {"x.bat.exe", 0},         {"", 0},                {"\"unclosed.bat", 1},
  };
  for (auto &k : cases) EXPECT_EQ(spawn_is_bat(k.command), k.bat) << k.command;
}

TEST(Spawn, SpawnLogHasEveryStartAndRotates) {
  TempDir dir;
  ASSERT_EQ(spawn_log_open("spawn.log"), 1);
  // The value is there to be searched for in the log, which may hold the command but not what the
  // environment contains.
  Env env{"ZN_SECRET=hunter2"};
  { Child c("/bin/true first", env.list); }
  std::string text = zn_test::read_file(dir.file("spawn.log"));
  EXPECT_NE(text.find(" /bin/true first\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  std::string filler(900, 'f');
  // 150 lines of 900 characters come to 135000 bytes, enough to pass the limit of 100000 and force
  // a rotation.
  for (int i = 0; i < 150; ++i) spawn_log(filler.c_str());
  struct stat st;
  ASSERT_EQ(stat(dir.file("spawn.log").c_str(), &st), 0);
  // The extra 1000 allows for one more line written on top of the limit.
  EXPECT_LT(st.st_size, 100000 + 1000);
  EXPECT_GT(st.st_size, 0);
  EXPECT_EQ((st.st_mode & 0777), 0600u);
  ASSERT_EQ(spawn_log_open(""), 1);  // closed: later starts write nothing
  { Child c("/bin/true second", env.list); }
  EXPECT_EQ(zn_test::read_file(dir.file("spawn.log")).find("second"), std::string::npos);
}

TEST(Spawn, LogsNameEnvironmentVariablesAndCountWrittenBytesOnly) {
  TempDir dir;
  ASSERT_EQ(emsg_set_log_path(dir.file("news.log").c_str()), 1);
  // The variable names are expected at this level; it goes back to info below, before the checks,
  // so later tests do not log in such detail.
  emsg_set_level("debug");
  emsg_set_flush(1);
  {
    Env env{"ZN_TOKEN=s3cr3t-value", "PLAIN=1"};
    Child c("/bin/cat", env.list);
    spawn_write_text(c.in, "check bob pa55word\n");
  }
  {
    Env empty;
    Child c("/bin/true", empty.list);
  }
  emsg_flush_all();
  std::string log = zn_test::read_file(dir.file("news.log"));
  emsg_set_level("info");
  EXPECT_NE(log.find("lib_spawn: env(ZN_TOKEN)"), std::string::npos) << log;
  EXPECT_NE(log.find("lib_spawn: env(PLAIN)"), std::string::npos);
  EXPECT_NE(log.find("lib_spawn: no env vars"), std::string::npos);
  // "check bob pa55word" and its line end are 19 bytes. The log gives the count in place of the
  // text.
  EXPECT_NE(log.find("19 bytes"), std::string::npos);
  EXPECT_EQ(log.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(log.find("pa55word"), std::string::npos);
}

TEST(Spawn, EnvironmentLists) {
  TempDir dir;
  setenv("COMPUTERNAME", "box", 1);
  // A variable that is not set keeps its place in the default list with an empty value, so the
  // fixed positions checked below still hold.
  unsetenv("OS");
  Env def;
  def.count = spawn_env_default(def.list);
  ASSERT_EQ(def.count, SPAWN_ENV_DEFAULT_COUNT);
  EXPECT_STREQ(def.list[0], (std::string("Path=") + (getenv("Path") ? getenv("Path") : "")).c_str());
  EXPECT_STREQ(def.list[1], "COMPUTERNAME=box");
  EXPECT_STREQ(def.list[7], "OS=");
  EXPECT_STREQ(def.list[21], "WINDIR=");
  EXPECT_EQ(def.list[22], nullptr);
  unsetenv("COMPUTERNAME");

  Env env;
  EXPECT_EQ(spawn_env_set(env.list, &env.count, "A", "1"), 1);
  EXPECT_EQ(spawn_env_add(env.list, &env.count, "B=2"), 1);
  EXPECT_EQ(env.count, 2);
  EXPECT_STREQ(env.list[0], "A=1");
  EXPECT_EQ(env.list[2], nullptr);
  // Goes on from the two entries already there up to SPAWN_ENV_MAX. The add after that must be
  // refused and leave count unchanged.
  for (int i = env.count; i < SPAWN_ENV_MAX; ++i) ASSERT_EQ(spawn_env_add(env.list, &env.count, "X=1"), 1);
  EXPECT_EQ(spawn_env_add(env.list, &env.count, "Y=1"), 0);  // the array is full
  EXPECT_EQ(env.count, SPAWN_ENV_MAX);

  setenv("ZN_FROM_PROCESS", "p", 1);
  unsetenv("ZN_NOT_SET");
  // A line with an equals sign is split at the first one. A bare name takes its value from this
  // process and is left out when not set, so five lines with one blank give three entries.
  zn_test::write_file(dir.file("authent.env"),
                      "NAME=value=more\n\nZN_FROM_PROCESS\r\nZN_NOT_SET\nLAST=x\n");
  Env loaded;
  loaded.count = spawn_env_loadfile(dir.file("authent.env").c_str(), loaded.list, SPAWN_ENV_ROOM);
  ASSERT_EQ(loaded.count, 3);
  EXPECT_STREQ(loaded.list[0], "NAME=value=more");
  EXPECT_STREQ(loaded.list[1], "ZN_FROM_PROCESS=p");
  EXPECT_STREQ(loaded.list[2], "LAST=x");
  EXPECT_EQ(loaded.list[3], nullptr);
  Env small;
  // Room for 2 means one entry and the closing null.
  small.count = spawn_env_loadfile(dir.file("authent.env").c_str(), small.list, 2);
  EXPECT_EQ(small.count, 1);
  // Loads into a later part of the array, so the entry that the destructor of small has to free is
  // not overwritten.
  EXPECT_EQ(spawn_env_loadfile(dir.file("absent.env").c_str(), small.list + 5, 10), 0);
  unsetenv("ZN_FROM_PROCESS");
}

TEST(Spawn, SpawnLockIsRecursiveAndRecordsItsHolder) {
  int me = th_thread_id();
  ASSERT_EQ(spawn_mutex_lock(10), 1);
  ASSERT_EQ(spawn_mutex_lock(20), 1);
  char text[SPAWN_TEXT_SIZE];
  // The nested lock moves the line to 20 and n to 2, while first and last keep the 10 of the outer
  // lock.
  EXPECT_EQ(std::string(spawn_mutex_text(text)),
            "spawn_mutex at line 20 first=10 last=10 n=2 thid=" + std::to_string(me));
  std::atomic<int> other{0};
  std::thread t([&] {
    other = spawn_mutex_lock(30);
    spawn_mutex_unlock();
  });
  // The other thread has to stay blocked through this wait and also after the first unlock, since
  // two locks need two unlocks.
  EXPECT_FALSE(wait_until([&] { return other.load() != 0; }, std::chrono::milliseconds(200)));
  spawn_mutex_unlock();
  EXPECT_FALSE(wait_until([&] { return other.load() != 0; }, std::chrono::milliseconds(100)));
  spawn_mutex_unlock();
  // Joined before the result is read, so the other thread has also given the lock back and the
  // text below shows it free.
  t.join();
  EXPECT_EQ(other.load(), 1);
  spawn_mutex_text(text);
  EXPECT_NE(std::string(text).find("n=0 thid=-1"), std::string::npos) << text;
}

TEST(Spawn, ErrorTexts) {
  char buf[SPAWN_TEXT_SIZE];
  EXPECT_STREQ(spawn_error_text(ENOENT, buf), "No such file or directory");
  errno = EACCES;
  EXPECT_STREQ(spawn_last_error_text(buf), "Permission denied");
  // An unknown number still gives a text, and its length stays within 100 characters.
  EXPECT_LE(strlen(spawn_error_text(123456, buf)), 100u);
}

TEST(Spawn, ManyThreadsStartAndEndChildrenAtOnce) {
  // One list serves all eight threads. It is filled before they start and not changed while they
  // run.
  Env env;
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        Child c("/bin/cat", env.list);
        // A failed start is just left uncounted, as an ASSERT would not stop the other threads.
        // The final 80 = 8 * 10 brings it to light.
        if (c.handle <= 0) continue;
        spawn_write_text(c.in, "ping\n");
        char line[20], carry[20] = "";
        if (spawn_read_line_timed(c.out, line, carry, sizeof line, nullptr, 10000) &&
            strcmp(line, "ping") == 0)
          good++;
      }
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(good.load(), 80);
}

}  // namespace
