// A terminal program under tmux for the reader tests: started on a private tmux server in the
// test's folder, driven with keys and read back from the screen, polled with a deadline.
#pragma once
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/zn_test.h"

namespace zn_tmux {

// text in single quotes for the shell.
inline std::string shell_quoted(const std::string &text) {
  std::string out = "'";
  for (char ch : text) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return out + "'";
}

class Session {
 public:
  // dir: a folder of the test that holds the tmux server's socket.
  explicit Session(const std::string &dir) : socket_(dir + "/tmux.sock") {}
  // The program is ended by its process group: a reader left on a closed terminal spins.
  ~Session() {
    if (pane_pid_ > 0) kill(-pane_pid_, SIGKILL);
    tmux("kill-server");
  }
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;

  // Runs command (a shell line) in a detached window of width x height. True when tmux started.
  bool start(const std::string &command, int width = 160, int height = 48) {
    if (tmux("new-session -d -s reader -x " + std::to_string(width) + " -y " + std::to_string(height) + " " +
             shell_quoted(command)) != 0)
      return false;
    // The pane's first process leads its own process group (tmux starts it in a new session).
    pane_pid_ = atoi(output("display-message -p -t reader '#{pane_pid}'").c_str());
    return true;
  }
  // Keys as tmux names them ("Enter", "q", "Space"...).
  void keys(const std::string &names) { tmux("send-keys -t reader " + names); }
  // The visible screen, one line per row.
  std::string screen() { return output("capture-pane -p -t reader"); }
  // True once every text is on the screen within the deadline; last holds the screen seen.
  bool wait_for(const std::vector<std::string> &texts, std::string *last,
                std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
    return zn_test::wait_until(
        [&] {
          *last = screen();
          for (const std::string &t : texts)
            if (last->find(t) == std::string::npos) return false;
          return true;
        },
        deadline);
  }

 private:
  int tmux(const std::string &args) {
    return system(("tmux -S " + shell_quoted(socket_) + " " + args + " >/dev/null 2>&1").c_str());
  }
  // What a tmux command prints.
  std::string output(const std::string &args) {
    std::string out;
    FILE *p = popen(("tmux -S " + shell_quoted(socket_) + " " + args + " 2>/dev/null").c_str(), "r");
    if (!p) return out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
    return out;
  }
  std::string socket_;
  int pane_pid_ = 0;
};

// tin, on a first run against the server at 127.0.0.1:port, enters group from its .newsrc,
// shows the subjects and opens the first article, whose texts must show.
inline void tin_reads_group(int port, const std::string &group, const std::vector<std::string> &subjects,
                            const std::vector<std::string> &article_texts) {
  zn_test::TempDir dir(false);
  ASSERT_TRUE(zn_test::write_file(dir.file(".newsrc"), group + ":\n"));
  Session tmux(dir.path());
  ASSERT_TRUE(tmux.start("cd " + shell_quoted(dir.path()) + " && env HOME=" + shell_quoted(dir.path()) +
                         " TERM=xterm tin -r -g 127.0.0.1 -p " + std::to_string(port)));
  std::string screen;
  // A first run greets the reader first.
  ASSERT_TRUE(tmux.wait_for({"Press <RETURN> to continue"}, &screen)) << screen;
  tmux.keys("Enter");
  ASSERT_TRUE(tmux.wait_for({group}, &screen)) << screen;
  tmux.keys("Enter");
  EXPECT_TRUE(tmux.wait_for(subjects, &screen)) << screen;
  tmux.keys("Enter");
  EXPECT_TRUE(tmux.wait_for(article_texts, &screen)) << screen;
  tmux.keys("q");
  tmux.keys("q");
  tmux.keys("q");
}

}  // namespace zn_tmux
