// The server's start-up and stop, end to end with the built program in a temporary home folder.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/news/news_server_util.h"
#include "tests/support/zn_test.h"

namespace {

using zn_news_test::Server;
using zn_test::file_exists;
using zn_test::read_file;
using zn_test::wait_until;

using zn_test::has;

// The processes whose parent is pid and whose name is comm.
std::vector<pid_t> children_named(pid_t pid, const std::string &comm) {
  std::vector<pid_t> found;
  DIR *d = opendir("/proc");
  if (!d) return found;
  while (dirent *e = readdir(d)) {
    // atoi gives 0 for names that are not numbers, such as "self", so just the process folders
    // pass.
    pid_t p = atoi(e->d_name);
    if (p <= 0) continue;
    std::string stat = read_file("/proc/" + std::string(e->d_name) + "/stat");
    // The name may itself hold blanks or parentheses, so the first "(" and the last ")" enclose
    // it. In "42 (ombrixauth) S 17" they are at 3 and 14, and the parent's id starts at 14 + 4 =
    // 18.
    size_t open = stat.find('('), close = stat.rfind(')');
    // A process can end between the folder listing and this read; its text then has no parentheses
    // and it is passed over.
    if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
    int ppid = atoi(stat.c_str() + close + 4);  // after ") S "
    // The kernel keeps at most 15 characters of a process name, so a longer comm would not match.
    if (ppid == pid && stat.substr(open + 1, close - open - 1) == comm) found.push_back(p);
  }
  closedir(d);
  return found;
}

bool process_gone(pid_t pid) {
  // A zombie, state Z, counts as gone: it has ended and merely waits for its parent to collect it.
  // The state letter stands two characters after the closing parenthesis.
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
}

// Runs a real server on a temporary home folder. A test starts it, ends it in some way, and judges
// the run by its exit status, the marker files and the logs; several starts within one test share
// home_, so each finds what the one before left behind.
class NewsServer : public ::testing::Test {
 protected:
  // Writes the settings file at each call, so a test with several starts calls it once and keeps
  // the path.
  std::string ini() { return zn_news_test::write_ini(home_); }
  std::string file(const std::string &name) const { return home_.file(name); }
  // Reads the file anew at each call: after another start the same call returns the new run's log.
  std::string log() const { return read_file(file("news.log")); }
  std::string startstop() const { return read_file(file("startstop.log")); }

  // Starts the server and waits until it runs its main loop with its markers written.
  void start_running(Server &s, const std::string &ini_path, const std::string &out = "out.txt") {
    // A failed ASSERT leaves this helper but not the test, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE; without that they would go on with a server that is not running.
    ASSERT_TRUE(s.start({"-ini", ini_path, "-test"}, file(out)));
    // The wait also ends when the process dies, so a failed start is reported at once with its
    // output instead of after 60 seconds.
    ASSERT_TRUE(wait_until([&] { return has(s.output(), "news run starting\n") || s.poll_end(); },
                           std::chrono::seconds(60)))
        << s.output();
    ASSERT_FALSE(s.ended) << s.output();
    EXPECT_TRUE(file_exists(file("listen.is")));
    EXPECT_TRUE(file_exists(file("busy.db")));
  }

  // The markers of a run that ended through the clean stop.
  void expect_clean_stop_markers() {
    // Call this after wait_end, as a server that is still stopping may not have removed these yet.
    for (const char *gone : {"listen.is", "busy.db", "zarvonews.pid", "zarvonews.exit"})
      EXPECT_FALSE(file_exists(file(gone))) << gone;
    for (const char *there : {"stopped.ok", "mon.exit"}) EXPECT_TRUE(file_exists(file(there))) << there;
    std::string ss = startstop();
    EXPECT_TRUE(has(ss, " Clean shut occuring now\n")) << ss;
    EXPECT_TRUE(has(ss, " news: Doing critical exit now\n")) << ss;
    // The four lines must appear in the order of the shutdown: critical exit, its mutexes, the
    // exit itself, the mutex clean-up.
    std::string l = log();
    size_t critical = l.find("Doing critical exit stuff\n");
    size_t mutexes = l.find("Got critical Mutexes\n");
    size_t now = l.find("zarvo_exiting now\n");
    size_t done = l.find("mutex_exit_done\n");
    // npos is the largest size_t, so a missing last line would satisfy the comparisons below; each
    // position is therefore checked first.
    ASSERT_NE(critical, std::string::npos) << l;
    ASSERT_NE(mutexes, std::string::npos) << l;
    ASSERT_NE(now, std::string::npos) << l;
    ASSERT_NE(done, std::string::npos) << l;
    EXPECT_LT(critical, mutexes);
    EXPECT_LT(mutexes, now);
    EXPECT_LT(now, done);
  }

  zn_test::TempDir home_;
};

TEST_F(NewsServer, StartsWithItsMarkersAndStopsThroughTheExitFile) {
  std::string ini_path = ini();
  Server s;
  ASSERT_NO_FATAL_FAILURE(start_running(s, ini_path));

  // The file holds the id of the very process the test started, followed by a newline.
  EXPECT_EQ(read_file(file("zarvonews.pid")), std::to_string(s.pid) + "\n");
  // The date and time of this build, not a fixed one.
  const std::string built = "starting - built on [A-Z][a-z][a-z] [ 123]\\d 20\\d\\d \\d\\d:\\d\\d:\\d\\d\n";
  // regex_match must cover the whole file, so a fresh home has exactly one start line. The build
  // date pads a one-digit day with a blank, as in "Apr  6 2031", which is why the pattern allows a
  // blank as the day's first character.
  EXPECT_TRUE(std::regex_match(startstop(), std::regex("\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d\\d ZarvoNews 2\\.0a-13 " + built)))
      << startstop();
  EXPECT_FALSE(has(startstop(), "Apr 16 2008")) << startstop();
  std::string l = log();
  // regex_search is enough here, as the log holds other lines around this one.
  EXPECT_TRUE(std::regex_search(l, std::regex("ZarvoNews 2\\.0a-13 " + built))) << l;
  EXPECT_TRUE(has(l, "mail: Startup is CLEAN\n")) << l;
  // Lines from before the log moved into the home folder are kept.
  EXPECT_TRUE(has(l, "svc: Not running as a service")) << l;
  // A start outside a service manager, and the history's routine trim, are no errors.
  EXPECT_TRUE(has(l, "hist: trimming 10% of memory index")) << l;
  // Both messages were found in news.log above; here they must be missing from the error file.
  std::string errors = read_file(file("news.err"));
  for (const char *line : {"svc: Not running as a service", "hist: trimming"})
    EXPECT_FALSE(has(errors, line)) << errors;
  std::string out = s.output();
  EXPECT_TRUE(has(out, "Using ini file (" + ini_path + ")\n")) << out;
  EXPECT_TRUE(has(out, "Log file is (" + file("news.log") + ")\n")) << out;
  // With -test the server stays the child process that was started, so the test can signal it and
  // wait for its status.
  EXPECT_FALSE(has(out, "Detaching server process")) << out;

  // An empty file will do: its presence is the request to stop.
  ASSERT_TRUE(zn_test::write_file(file("zarvonews.exit"), ""));
  ASSERT_TRUE(s.wait_end());
  EXPECT_TRUE(s.exited_with(0)) << s.status << s.output();
  expect_clean_stop_markers();
  EXPECT_TRUE(has(startstop(), " Shutdown: Found exit file (zarvonews.exit)\n")) << startstop();
  EXPECT_TRUE(has(log(), "Found zarvonews.exit, so shutting down\n")) << log();

  // The next start finds a clean stop behind it.
  Server again;
  // A separate output file makes sure that the wait for "news run starting" cannot be met by the
  // first run's line.
  ASSERT_NO_FATAL_FAILURE(start_running(again, ini_path, "out2.txt"));
  EXPECT_TRUE(has(log(), "mail: Startup is CLEAN\n")) << log();
  EXPECT_FALSE(file_exists(file("news_crashed.log")));
  // The previous run's log was rotated aside.
  EXPECT_TRUE(has(read_file(file("news2.log")), "zarvo_exiting now\n"));
  ASSERT_TRUE(zn_test::write_file(file("zarvonews.exit"), ""));
  ASSERT_TRUE(again.wait_end());
  EXPECT_TRUE(again.exited_with(0));
}

TEST_F(NewsServer, FreshHomeOpensTheStoreWritesStatusAndSavesTheTableAtTheStop) {
  std::string ini_path = ini();
  Server s;
  ASSERT_NO_FATAL_FAILURE(start_running(s, ini_path));
  // The first pass of the housekeeping writes the status report (appended: it may be seen half
  // written, so the wait is for the line itself).
  EXPECT_TRUE(zn_test::wait_until([&] { return has(read_file(file("status.rec")), "Expire \tStarted: "); }))
      << read_file(file("status.rec"));
  EXPECT_TRUE(has(log(), "init: db_init\n")) << log();
  // The table file already has its full size of 20000 * 80 = 1600000 bytes while the server runs.
  EXPECT_EQ(20000u * 80, read_file(file("work/bkt.idx")).size());
  ASSERT_TRUE(zn_test::write_file(file("zarvonews.exit"), ""));
  ASSERT_TRUE(s.wait_end());
  EXPECT_TRUE(s.exited_with(0)) << s.status << s.output();
  expect_clean_stop_markers();
  EXPECT_TRUE(has(startstop(), " db_exit\n")) << startstop();
  // The log shows that the table was written during the stop, and the bkt.add file must be gone
  // afterwards.
  EXPECT_TRUE(has(log(), "db_write_buckets step5\n")) << log();
  EXPECT_FALSE(file_exists(file("work/bkt.add")));
}

TEST_F(NewsServer, TerminateIsAnOrderlyStop) {
  std::string ini_path = ini();
  Server s;
  ASSERT_NO_FATAL_FAILURE(start_running(s, ini_path));
  // The signal has to end in the same state as the exit file does: status 0 rather than death by a
  // signal, the same markers, and a clean next start.
  ASSERT_TRUE(s.signal(SIGTERM));
  ASSERT_TRUE(s.wait_end());
  EXPECT_TRUE(s.exited_with(0)) << s.status << s.output();
  expect_clean_stop_markers();
  // The interrupt test expects this file; an orderly stop must not leave it.
  EXPECT_FALSE(file_exists(file("trace.log")));

  Server again;
  ASSERT_NO_FATAL_FAILURE(start_running(again, ini_path, "out2.txt"));
  EXPECT_TRUE(has(log(), "mail: Startup is CLEAN\n")) << log();
  EXPECT_FALSE(file_exists(file("news_crashed.log")));
  ASSERT_TRUE(again.signal(SIGTERM));
  ASSERT_TRUE(again.wait_end());
  EXPECT_TRUE(again.exited_with(0));
}

TEST_F(NewsServer, KilledRunMakesTheNextStartUncleanAndKeepsItsLog) {
  std::string ini_path = ini();
  Server first;
  ASSERT_NO_FATAL_FAILURE(start_running(first, ini_path));
  // SIGKILL cannot be caught, so none of the server's stop code runs.
  ASSERT_TRUE(first.signal(SIGKILL));
  ASSERT_TRUE(first.wait_end());
  // Nothing ran at the end: the markers stay.
  EXPECT_TRUE(file_exists(file("listen.is")));
  EXPECT_TRUE(file_exists(file("busy.db")));
  EXPECT_FALSE(file_exists(file("stopped.ok")));

  Server second;
  ASSERT_NO_FATAL_FAILURE(start_running(second, ini_path, "out2.txt"));
  EXPECT_TRUE(has(log(), "mail: Startup is UNCLEAN\n")) << log();
  // The start-up line tells the logs apart: the first run logged CLEAN and the second UNCLEAN, so
  // CLEAN in this file identifies the first run's log.
  std::string crashed = read_file(file("news_crashed.log"));
  EXPECT_TRUE(has(crashed, "mail: Startup is CLEAN\n")) << crashed;
  // One dead run so far, so nothing has been moved on to the second name.
  EXPECT_FALSE(file_exists(file("news_crashed2.log")));
  ASSERT_TRUE(second.signal(SIGKILL));
  ASSERT_TRUE(second.wait_end());

  // A second death moves the first dead run's log one further.
  Server third;
  ASSERT_NO_FATAL_FAILURE(start_running(third, ini_path, "out3.txt"));
  EXPECT_TRUE(has(log(), "mail: Startup is UNCLEAN\n")) << log();
  // After two dead runs the older log, with CLEAN, is in news_crashed2.log and the newer one, with
  // UNCLEAN, in news_crashed.log.
  EXPECT_TRUE(has(read_file(file("news_crashed2.log")), "mail: Startup is CLEAN\n"));
  EXPECT_TRUE(has(read_file(file("news_crashed.log")), "mail: Startup is UNCLEAN\n"));
  ASSERT_TRUE(zn_test::write_file(file("zarvonews.exit"), ""));
  ASSERT_TRUE(third.wait_end());
  EXPECT_TRUE(third.exited_with(0));
  // A run that began unclean must still be able to end clean, which the fourth start relies on.
  expect_clean_stop_markers();

  // A clean stop in between makes the following start clean again.
  Server fourth;
  ASSERT_NO_FATAL_FAILURE(start_running(fourth, ini_path, "out4.txt"));
  EXPECT_TRUE(has(log(), "mail: Startup is CLEAN\n")) << log();
  ASSERT_TRUE(fourth.signal(SIGTERM));
  ASSERT_TRUE(fourth.wait_end());
}

TEST_F(NewsServer, InterruptIsAnAbnormalEndThroughTheCriticalExit) {
  std::string ini_path = ini();
  Server s;
  ASSERT_NO_FATAL_FAILURE(start_running(s, ini_path));
  // Unlike SIGTERM, this runs the critical exit and then aborts, so the process is reported as
  // killed by SIGABRT and not by SIGINT.
  ASSERT_TRUE(s.signal(SIGINT));
  ASSERT_TRUE(s.wait_end());
  EXPECT_TRUE(s.killed_by(SIGABRT)) << s.status << s.output();
  std::string ss = startstop();
  // The thread number varies between runs; the padded signal text is matched exactly.
  EXPECT_TRUE(std::regex_search(ss, std::regex("zarvo: thread \\d+ Signal 2 causing exit \\(SIGINT    - \\(2 \\) interrupt \\)")))
      << ss;
  EXPECT_TRUE(has(ss, " news: Doing critical exit now\n")) << ss;
  EXPECT_TRUE(has(ss, "lib_abort called ")) << ss;
  EXPECT_FALSE(has(ss, "Clean shut occuring now")) << ss;
  std::string out = s.output();
  EXPECT_TRUE(has(out, "Closing down external auth modules\n")) << out;
  EXPECT_TRUE(has(out, "calling real abort function.\n")) << out;
  EXPECT_TRUE(file_exists(file("trace.log")));
  // The critical exit closed the store; the run still counts as dead.
  EXPECT_FALSE(file_exists(file("busy.db")));
  EXPECT_TRUE(file_exists(file("listen.is")));

  Server again;
  ASSERT_NO_FATAL_FAILURE(start_running(again, ini_path, "out2.txt"));
  EXPECT_TRUE(has(log(), "mail: Startup is UNCLEAN\n")) << log();
  EXPECT_TRUE(file_exists(file("news_crashed.log")));
  ASSERT_TRUE(again.signal(SIGTERM));
  ASSERT_TRUE(again.wait_end());
  EXPECT_TRUE(again.exited_with(0));
}

TEST_F(NewsServer, StopOptionAsksARunningServerToStop) {
  std::string ini_path = ini();
  Server s;
  ASSERT_NO_FATAL_FAILURE(start_running(s, ini_path));

  Server stopper;
  // A second process reads the same settings, leaves its request in the home folder and ends by
  // itself; the server notices the request later, so its end is awaited separately below.
  zn_news_test::run(stopper, {"-ini", ini_path, "-stop"}, file("stop.txt"));
  EXPECT_TRUE(stopper.exited_with(0)) << stopper.status << stopper.output();
  // zarvonews.exit is not checked at this point, because the running server may already have
  // removed it.
  EXPECT_TRUE(file_exists(file("mon.exit")));
  // The stop request says which settings it read, and no start-up line of a server.
  EXPECT_EQ(stopper.output(), "Using ini file (" + ini_path + ")\n");

  ASSERT_TRUE(s.wait_end());
  EXPECT_TRUE(s.exited_with(0)) << s.status << s.output();
  expect_clean_stop_markers();
}

TEST_F(NewsServer, StopOptionWithoutAServerOnlyWritesTheStopMarkers) {
  Server s;
  zn_news_test::run(s, {"-ini", ini(), "-stop"}, file("out.txt"));
  EXPECT_TRUE(s.exited_with(0)) << s.status << s.output();
  // With no server to act on it the request stays in place, whereas a server that stops removes
  // it.
  EXPECT_TRUE(file_exists(file("zarvonews.exit")));
  EXPECT_TRUE(file_exists(file("mon.exit")));
  for (const char *absent : {"zarvonews.pid", "listen.is", "busy.db", "stopped.ok"})
    EXPECT_FALSE(file_exists(file(absent))) << absent;
  // The start line in startstop.log belongs to a server's start, so a stop request must not add
  // one.
  EXPECT_FALSE(has(startstop(), "starting")) << startstop();
}

TEST_F(NewsServer, MissingIniEndsWithStatusOne) {
  Server s;
  zn_news_test::run(s, {"-ini", file("nowhere.ini"), "-test"}, file("out.txt"));
  EXPECT_TRUE(s.exited_with(1)) << s.status << s.output();
  EXPECT_TRUE(has(s.output(), "Could not open")) << s.output();
  // The run must end before it takes on the marks of a server, its pid file and listen.is.
  EXPECT_FALSE(file_exists(file("zarvonews.pid")));
  EXPECT_FALSE(file_exists(file("listen.is")));
}

TEST_F(NewsServer, MissingHomeFolderIsRefused) {
  // This folder is named in the settings but not created.
  std::string gone = file("gone");
  zn_test::write_file(file("zarvonews.ini"), zn_news_test::ini_text(gone));
  Server s;
  zn_news_test::run(s, {"-ini", file("zarvonews.ini"), "-test"}, file("out.txt"));
  EXPECT_TRUE(s.exited_with(1)) << s.status << s.output();
  EXPECT_TRUE(has(s.output(), "Cannot change to the home folder (" + gone + ")")) << s.output();
  EXPECT_FALSE(file_exists(file("listen.is")));
}

TEST_F(NewsServer, BlankHomeIsFatal) {
  // A work path is given but no g_home, so the settings load and the missing home is what ends the
  // run.
  zn_test::write_file(file("zarvonews.ini"), "global_settings\n\tg_work_path \"" + file("work") + "\"\n");
  Server s;
  zn_news_test::run(s, {"-ini", file("zarvonews.ini"), "-test"}, file("out.txt"));
  // Unlike a home that does not exist, which ends with status 1, a home that is not set ends in an
  // abort.
  EXPECT_TRUE(s.killed_by(SIGABRT)) << s.status << s.output();
  EXPECT_TRUE(has(s.output(), "Fatal error, home not defined in zarvoftp.ini, must be in the first domain defined\n"))
      << s.output();
  std::string ss = startstop();
  size_t fatal = ss.find(" Shutdown: my_abort called ");
  size_t sig = ss.find("(SIGABRT   - (22) abnormal termination triggered by abort call )");
  // Both positions must be real before they are compared, since npos would pass as the later one.
  ASSERT_NE(fatal, std::string::npos) << ss;
  ASSERT_NE(sig, std::string::npos) << ss;
  // The reason is logged by my_abort first; the signal it raises is logged after it.
  EXPECT_LT(fatal, sig);
  EXPECT_FALSE(file_exists(file("listen.is")));
}

TEST_F(NewsServer, BlankIndexPathEndsStartUpWithTheCleanStop) {
  // Only the home is set. The server gets as far as opening its log there, then ends through the
  // clean stop with status 0 although its main loop was not reached.
  zn_test::write_file(file("zarvonews.ini"), "global_settings\n\tg_home \"" + home_.path() + "\"\n");
  Server s;
  zn_news_test::run(s, {"-ini", file("zarvonews.ini"), "-test"}, file("out.txt"));
  EXPECT_TRUE(s.exited_with(0)) << s.status << s.output();
  EXPECT_TRUE(has(s.output(), "g_index_path not defined\n")) << s.output();
  EXPECT_FALSE(has(s.output(), "news run starting")) << s.output();
  EXPECT_TRUE(has(log(), "g_index_path not defined\n")) << log();
  expect_clean_stop_markers();
}

TEST_F(NewsServer, BlankWorkPathEndsStartUpWithTheCleanStop) {
  // The index path is set this time, so that start-up gets past the check of the test above and
  // reaches the one for the work path.
  zn_test::write_file(file("zarvonews.ini"), "global_settings\n\tg_home \"" + home_.path() + "\"\n\tg_index_path \"" +
                                                 home_.path() + "/idx\"\n");
  Server s;
  zn_news_test::run(s, {"-ini", file("zarvonews.ini"), "-test"}, file("out.txt"));
  EXPECT_TRUE(s.exited_with(0)) << s.status << s.output();
  EXPECT_TRUE(has(s.output(), "Shutting down as g_work_path is blank\n")) << s.output();
  EXPECT_FALSE(has(s.output(), "news run starting")) << s.output();
  EXPECT_TRUE(has(startstop(), " g_work_path is blank\n")) << startstop();
  // The stop tries to remove listen.is in this case too; the attempt fails and is logged, yet the
  // run still counts as a clean stop.
  EXPECT_TRUE(has(log(), "Could not remove listen.is ")) << log();
  expect_clean_stop_markers();
}

TEST_F(NewsServer, ArticleIndexStartsWithTheServerAndCompletesItsJournalAtTheStop) {
  Server s;
  ASSERT_NO_FATAL_FAILURE(start_running(s, ini()));
  ASSERT_TRUE(s.signal(SIGTERM));
  ASSERT_TRUE(s.wait_end());
  EXPECT_TRUE(s.exited_with(0));
  // Read once the server has ended: info lines reach the log through the buffered writer.
  std::string l = log();
  // Loading the new data must start, then finish, before the conversion reports its count. If the
  // "finished" line were missing, loaded would be npos and the second comparison would fail.
  size_t loading = l.find("idx_load_newdata starting\n"), loaded = l.find("idx_load_newdata finished\n");
  ASSERT_NE(std::string::npos, loading) << l;
  EXPECT_LT(loading, loaded);
  EXPECT_LT(loaded, l.find("idx: Conversion finished, wrote (0) records"));
  EXPECT_TRUE(has(l, "idx: newdata index complete, 0 records added, 0 queued\n")) << l;
}

TEST_F(NewsServer, LeftoverSecondStoreMarkerIsRemoved) {
  // The marker has to be in place before the start, because it is the start that removes it.
  ASSERT_TRUE(zn_test::write_file(file("busy2.db"), ""));
  Server s;
  ASSERT_NO_FATAL_FAILURE(start_running(s, ini()));
  EXPECT_FALSE(file_exists(file("busy2.db")));
  // Only "listen.is" makes a start unclean.
  EXPECT_TRUE(has(log(), "mail: Startup is CLEAN\n")) << log();
  ASSERT_TRUE(s.signal(SIGTERM));
  ASSERT_TRUE(s.wait_end());
  EXPECT_TRUE(s.exited_with(0));
}

TEST_F(NewsServer, AuthenticationHelpersRunAndEndWithTheServer) {
  std::string helper = zn_test::built_program("ombrixauth");
  Server s;
  // The extra lines name the helper program and ask for two copies of it.
  ASSERT_NO_FATAL_FAILURE(start_running(s, zn_news_test::write_ini(home_, "\tg_authent_process \"" + helper + "\"\n\tg_authent_number 2\n")));
  EXPECT_TRUE(has(log(), "Auth command (" + helper + ")\n")) << log();
  std::vector<pid_t> helpers;
  // The lambda stores each listing in helpers, so the last one, with both ids, is still at hand
  // after the server has ended and its children can no longer be found through it.
  EXPECT_TRUE(wait_until([&] { return (helpers = children_named(s.pid, "ombrixauth")).size() == 2; },
                         std::chrono::seconds(60)));
  ASSERT_TRUE(s.signal(SIGTERM));
  ASSERT_TRUE(s.wait_end());
  EXPECT_TRUE(s.exited_with(0)) << s.status << s.output();
  expect_clean_stop_markers();
  // A helper may outlive the server for a moment, so its end is waited for rather than checked
  // once.
  for (pid_t h : helpers) EXPECT_TRUE(wait_until([&] { return process_gone(h); }, std::chrono::seconds(60))) << h;
}

// The template that scripts/run fills in starts a server as it stands.
TEST_F(NewsServer, RunScriptTemplateStartsAServer) {
  // The template is filled in here as the script would do it, so a change to its marks or settings
  // shows up in this test.
  std::string text = read_file(std::string(ZN_SOURCE_DIR) + "/data/zarvonews.ini.in");
  ASSERT_FALSE(text.empty());
  for (auto [mark, value] : {std::pair<std::string, std::string>{"@HOME@", home_.path()},
                             {"@NNTP_PORT@", "1119"},
                             {"@NNTP_SECURE_PORT@", "1563"},
                             {"@DOMAIN@", "run.example"},
                             {"@AUTHENT@", zn_test::built_program("ombrixauth")}}) {
    // Each mark must occur in the template, so a mark that is renamed or dropped there is noticed.
    ASSERT_TRUE(has(text, mark)) << mark;
    // Replaces each occurrence, searching from the start every time; a value that contained its
    // own mark would keep this loop from ending.
    for (size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, mark.size(), value);
  }
  // The template's fixed ports give way to the test's own.
  text = std::regex_replace(text, std::regex("\n\tg_[a-z_]*port [^\n]*"), "");
  size_t domain = text.find("\nvdomain");
  ASSERT_NE(domain, std::string::npos);
  // One past the newline is the start of the vdomain line, so the ports go in as the last lines
  // before the domain's table.
  text.insert(domain + 1, zn_news_test::test_ports());
  ASSERT_TRUE(zn_test::write_file(file("zarvonews.ini"), text));
  // A reader's line starts with the bare login name.
  ASSERT_TRUE(zn_test::write_file(file("users.dat"), "reader:s3cret:1:2:3:news\n"));
  Server s;
  ASSERT_NO_FATAL_FAILURE(start_running(s, file("zarvonews.ini")));
  std::string l = log();
  EXPECT_TRUE(has(l, "mail: Startup is CLEAN\n")) << l;
  // No setting of the filled-in template may be rejected as invalid.
  EXPECT_FALSE(has(l, "Invalid")) << l;

  // A news reader on 127.0.0.1 is greeted with posting allowed.
  int port = 0;
  // The port is not known beforehand, so it is looked up from the running process until one is
  // listening.
  ASSERT_TRUE(wait_until([&] { return (port = zn_news_test::listening_port(s.pid)) > 0; }, std::chrono::seconds(60)));
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons((uint16_t)port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, (sockaddr *)&addr, sizeof addr), 0);
  // Limits each recv to 30 seconds, so a server that stays silent fails the test instead of
  // hanging it.
  timeval wait{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string got;
  // Returns the next reply without its line end. Bytes read beyond that end stay in got for the
  // next call, as one recv may bring several replies. If the connection closes or times out first,
  // it returns what has arrived and empties got.
  auto line = [&] {
    char buf[512];
    while (got.find("\r\n") == std::string::npos) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, (size_t)n);
    }
    size_t end = got.find("\r\n");
    std::string l = got.substr(0, end);
    got.erase(0, end == std::string::npos ? got.size() : end + 2);
    return l;
  };
  std::string greeting = line();
  // rfind with start position 0 can match at the very beginning only, so this is a test for the
  // prefix.
  EXPECT_EQ(greeting.rfind("200 ", 0), 0u) << greeting;
  // A "users.dat" user logs in through the helper the template names.
  const char *login = "AUTHINFO USER reader\r\nAUTHINFO PASS s3cret\r\n";
  // Both commands go out at once, and the two replies must come back in the same order.
  // MSG_NOSIGNAL turns a closed connection into a failed send, where SIGPIPE would end the whole
  // test program.
  ASSERT_EQ((ssize_t)strlen(login), send(fd, login, strlen(login), MSG_NOSIGNAL));
  EXPECT_EQ("381 Helo reader password required", line());
  EXPECT_EQ("281 Authorization accepted", line()) << log();
  // A feeder on this machine may offer articles.
  const char *check = "CHECK <first@run.test>\r\n";
  ASSERT_EQ((ssize_t)strlen(check), send(fd, check, strlen(check), MSG_NOSIGNAL));
  // The reply repeats the article's id, which ties it to the offer.
  EXPECT_EQ("238 <first@run.test> yes please", line()) << log();
  close(fd);

  // Ends the run by the abrupt road, so the expected end is SIGABRT and no clean-stop markers are
  // checked.
  ASSERT_TRUE(s.signal(SIGINT));
  ASSERT_TRUE(s.wait_end());
  EXPECT_TRUE(s.killed_by(SIGABRT));
}

// One server per home: a second start on the same home says who runs there and changes nothing.
TEST_F(NewsServer, SecondStartOnTheSameHomeChangesNothing) {
  std::string ini_path = ini();
  Server first;
  ASSERT_NO_FATAL_FAILURE(start_running(first, ini_path));
  int port = 0;
  ASSERT_TRUE(wait_until([&] { return (port = zn_news_test::listening_port(first.pid)) > 0; },
                         std::chrono::seconds(60)));
  // The pid file and startstop.log are kept as they stand now, to show afterwards that the refused
  // start wrote to neither.
  std::string pid_text = read_file(file("zarvonews.pid"));
  std::string ss = startstop();

  Server second;
  zn_news_test::run(second, {"-ini", ini_path, "-test"}, file("out2.txt"));
  EXPECT_TRUE(second.exited_with(1)) << second.status << second.output();
  EXPECT_TRUE(has(second.output(), "Another server (process " + std::to_string(first.pid) +
                                       ") is running in the home folder (" + home_.path() + "); not starting\n"))
      << second.output();
  // The refusal comes before the log is opened.
  EXPECT_FALSE(has(second.output(), "Log file is")) << second.output();
  EXPECT_EQ(read_file(file("zarvonews.pid")), pid_text);
  EXPECT_EQ(startstop(), ss);
  // listen.is is there because the first server runs, not because one died; the second start must
  // not take it for a crash and move the live log away.
  EXPECT_FALSE(file_exists(file("news_crashed.log")));
  EXPECT_FALSE(file_exists(file("stopped.ok")));
  EXPECT_TRUE(file_exists(file("listen.is")));
  // The first server must still hold the same port and must not have ended.
  EXPECT_EQ(zn_news_test::listening_port(first.pid), port);
  EXPECT_FALSE(first.poll_end());

  // -stop still reaches the running server, which stops cleanly; then the home is free again.
  Server stopper;
  zn_news_test::run(stopper, {"-ini", ini_path, "-stop"}, file("stop.txt"));
  EXPECT_TRUE(stopper.exited_with(0)) << stopper.status << stopper.output();
  ASSERT_TRUE(first.wait_end());
  EXPECT_TRUE(first.exited_with(0)) << first.status << first.output();
  // The stop must look like any clean one, with no trace of the refused start, so that the home
  // can be used again.
  expect_clean_stop_markers();
  Server again;
  ASSERT_NO_FATAL_FAILURE(start_running(again, ini_path, "out3.txt"));
  EXPECT_TRUE(has(log(), "mail: Startup is CLEAN\n")) << log();
  ASSERT_TRUE(again.signal(SIGTERM));
  ASSERT_TRUE(again.wait_end());
  EXPECT_TRUE(again.exited_with(0));
}

// Links planted at the names of markers and logs are replaced or refused, never written through.
TEST_F(NewsServer, PlantedLinksAreNeverWrittenThrough) {
  zn_test::TempDir outside(false);
  std::string ini_path = ini();
  // These files are written at different points of a run, some at the start and some at the stop,
  // so the server is both started and stopped before the targets are compared.
  const char *names[] = {"zarvonews.pid", "busy.db", "listen.is", "startstop.log", "stopped.ok", "mon.exit"};
  for (const char *name : names) {
    ASSERT_TRUE(zn_test::write_file(outside.file(name), "victim\n"));
    // Each name in the home becomes a link to a file outside it; a write that followed the link
    // would change the word "victim" there.
    ASSERT_EQ(symlink(outside.file(name).c_str(), file(name).c_str()), 0) << name;
  }
  Server s;
  ASSERT_NO_FATAL_FAILURE(start_running(s, ini_path));
  ASSERT_TRUE(s.signal(SIGTERM));
  ASSERT_TRUE(s.wait_end());
  EXPECT_TRUE(s.exited_with(0)) << s.status << s.output();
  for (const char *name : names) EXPECT_EQ(read_file(outside.file(name)), "victim\n") << name;
  struct stat st;
  for (const char *marker : {"stopped.ok", "mon.exit"}) {
    // lstat looks at the name itself. stat would follow a link and report its target as a regular
    // file, so the check would pass on a link that was still in place.
    ASSERT_EQ(lstat(file(marker).c_str(), &st), 0) << marker;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << marker;
  }

  // A log that is a link stops the start, and its target stays as it was.
  ASSERT_TRUE(zn_test::write_file(outside.file("news.log"), "victim\n"));
  // The first run left a real log under this name, and symlink fails on a name that exists, so the
  // log is moved aside first.
  ASSERT_EQ(rename(file("news.log").c_str(), file("old.log").c_str()), 0);
  ASSERT_EQ(symlink(outside.file("news.log").c_str(), file("news.log").c_str()), 0);
  Server linked;
  zn_news_test::run(linked, {"-ini", ini_path, "-test"}, file("out2.txt"));
  // Markers that are links are replaced and the run goes on, but a log that is a link ends the
  // start with status 1.
  EXPECT_TRUE(linked.exited_with(1)) << linked.status << linked.output();
  EXPECT_TRUE(has(linked.output(), "Cannot write the log file (" + file("news.log") + ")")) << linked.output();
  EXPECT_EQ(read_file(outside.file("news.log")), "victim\n");
}

// A home that others may write, or that belongs to another user, is refused before anything is
// written there.
TEST_F(NewsServer, HomeThatOthersMayWriteIsRefused) {
  // Written before the loop, while the folder still has its normal mode and owner.
  std::string ini_path = ini();
  struct Case {
    mode_t mode;
    uid_t owner;
    const char *says;
  } cases[] = {
      {0777, geteuid(), "users other than its owner may write the home folder"},
      {0770, geteuid(), "users other than its owner may write the home folder"},
      {0700, 65534, "belongs to another user (uid 65534)"},
  };
  // Group write access alone (0770) is enough for a refusal; the last case has a proper mode and
  // fails on the owner only.
  for (const Case &c : cases) {
    if (c.owner != geteuid() && geteuid() != 0) continue;  // only root can give the folder away
    ASSERT_EQ(chmod(home_.path().c_str(), c.mode), 0);
    // A group id of -1 leaves the folder's group unchanged.
    ASSERT_EQ(chown(home_.path().c_str(), c.owner, (gid_t)-1), 0);
    Server s;
    zn_news_test::run(s, {"-ini", ini_path, "-test"}, file("out.txt"));
    // Mode and owner are put back before the results are checked, so that a failed check does not
    // leave the folder in this state for the next case or for the clean-up.
    ASSERT_EQ(chmod(home_.path().c_str(), 0700), 0);
    ASSERT_EQ(chown(home_.path().c_str(), geteuid(), (gid_t)-1), 0);
    EXPECT_TRUE(s.exited_with(1)) << c.says << " " << s.status << s.output();
    EXPECT_TRUE(has(s.output(), c.says)) << s.output();
    // zarvonews.lock and startstop.log are in the list to show that the refusal comes before even
    // the lock file or a start line is written.
    for (const char *absent : {"zarvonews.pid", "zarvonews.lock", "listen.is", "startstop.log"})
      EXPECT_FALSE(file_exists(file(absent))) << absent;
  }
}

// A home whose markers, log or exit file cannot be written or removed stops the start with a
// clear reason instead of running blind (folders stand where the files belong).
TEST_F(NewsServer, UnwritableMarkersOrLogStopTheStart) {
  std::string ini_path = ini();
  struct Case {
    const char *folder;
    const char *says;
  } cases[] = {
      {"zarvonews.lock", "Cannot write in the home folder ("},  // first: later starts leave the lock file
      {"zarvonews.pid", "Cannot write the marker file ("},
      {"news.log", "Cannot write the log file ("},
      {"zarvonews.exit", "Cannot remove the exit file ("},
  };
  for (const Case &c : cases) {
    ASSERT_EQ(mkdir(file(c.folder).c_str(), 0700), 0) << c.folder;
    // A file inside keeps the folder from being removed as an empty one, so the server can neither
    // write to this name nor clear it away.
    ASSERT_TRUE(zn_test::write_file(file(c.folder) + "/keep", ""));
    Server s;
    zn_news_test::run(s, {"-ini", ini_path, "-test"}, file("out.txt"));
    EXPECT_TRUE(s.exited_with(1)) << c.folder << " " << s.status << s.output();
    // Each message ends with the full path, which begins with the home folder, so the two parts
    // join into one text to search for.
    EXPECT_TRUE(has(s.output(), c.says + home_.path())) << s.output();
    EXPECT_FALSE(has(s.output(), "news run starting")) << s.output();
    EXPECT_FALSE(file_exists(file("listen.is"))) << c.folder;
    // rmdir takes empty folders only, so the file goes first; the name must be free again before
    // the next case.
    unlink((file(c.folder) + "/keep").c_str());
    ASSERT_EQ(rmdir(file(c.folder).c_str()), 0);
  }
}

// An ini without any table (empty, binary or a folder) stops at once with status 1.
TEST_F(NewsServer, IniWithoutSettingsEndsWithStatusOne) {
  ASSERT_TRUE(zn_test::write_file(file("empty.ini"), ""));
  // The literal is split after \x7f because the E that follows is a hex digit and would be read as
  // part of the escape.
  const char binary[] = "\x7f" "ELF\x02\x01\x01\0\0\0\xff\xfe\n\x01";
  // The explicit length keeps the zero bytes inside the text and leaves out the literal's closing
  // one.
  ASSERT_TRUE(zn_test::write_file(file("binary.ini"), std::string(binary, sizeof binary - 1)));
  ASSERT_EQ(mkdir(file("folder.ini").c_str(), 0700), 0);
  for (const char *name : {"empty.ini", "binary.ini", "folder.ini"}) {
    Server s;
    zn_news_test::run(s, {"-ini", file(name), "-test"}, file("out.txt"));
    EXPECT_TRUE(s.exited_with(1)) << name << " " << s.status << s.output();
    // Either message will do: a folder may fail when it is opened, or open and yield no settings.
    EXPECT_TRUE(has(s.output(), "No domains defined, server cannot run without any domains\n") ||
                has(s.output(), "Could not open"))
        << name << s.output();
    EXPECT_FALSE(file_exists(file("zarvonews.pid"))) << name;
  }
}

// An NNTP setting whose entries all fail stops the start with status 1: nothing listens on all
// interfaces instead.
TEST_F(NewsServer, NntpListenersThatAllFailStopTheStart) {
  for (const char *setting : {"127.0.0.1 : 1119", "localhost:70000", ":abc", "192.0.2.1:1119"}) {
    std::string text = zn_news_test::ini_text(home_.path());
    text.replace(text.find("\"127.0.0.1:0\""), 13, std::string("\"") + setting + "\"");
    ASSERT_TRUE(zn_test::write_file(file("zarvonews.ini"), text));
    Server s;
    zn_news_test::run(s, {"-ini", file("zarvonews.ini"), "-test"}, file("out.txt"));
    EXPECT_TRUE(s.exited_with(1)) << setting << " " << s.status << s.output();
    EXPECT_TRUE(has(s.output(), std::string("No NNTP listener could be opened (g_nntp_port ") + setting + "); stopping\n"))
        << s.output();
    // Which line appears depends on where the entry failed, in reading it or in opening the
    // listener.
    EXPECT_TRUE(has(log(), "Listener entry (") || has(log(), "Listen failed for entry (")) << log();
    EXPECT_FALSE(has(log(), "Listening on (all interfaces")) << log();
  }
}

}  // namespace
