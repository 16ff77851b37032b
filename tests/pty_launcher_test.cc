// drumo-pty, the launcher the systemd units run agg through: stops at any
// moment of its start, the way it ends, its output going away, and the
// signal state its command starts with. The commands are real programs: agg
// against a database and an HTTP server of its own, sh and grep where a
// command of a given kind is needed. This process is a child subreaper, so a
// command the launcher left behind would turn up as a child of the test.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/feed_world.h"
#include "tests/support/proc_status.h"
#include "tests/support/temp_home.h"

namespace drumo {
namespace {

using namespace std::chrono_literals;

constexpr auto kPatience = 20s;  // generous: only a broken launcher waits this long

std::string describe(int wstatus) {
  if (WIFEXITED(wstatus)) return "exit status " + std::to_string(WEXITSTATUS(wstatus));
  if (WIFSIGNALED(wstatus)) return std::string("killed by ") + sigabbrev_np(WTERMSIG(wstatus));
  return "wait status " + std::to_string(wstatus);
}

// What the launcher is given besides its command: signals ignored and
// signals blocked, as a service manager or nohup would hand them over.
struct Given {
  std::vector<int> ignored;
  std::vector<int> blocked;
};

// A running drumo-pty; its standard output and error are one pipe.
class Launcher {
 public:
  /// Starts drumo-pty with command (its program first) in the environment
  /// the tests give drumo, HOME set to home.
  Launcher(const std::vector<std::string>& command, const std::string& home, const Given& given = {})
      : words_(command), exec_({}, home) {
    std::vector<char*> argv{const_cast<char*>(DRUMO_PTY_BINARY)};
    for (std::string& word : words_) argv.push_back(word.data());
    argv.push_back(nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
      for (int sig : given.ignored) signal(sig, SIG_IGN);
      sigset_t mask;
      sigemptyset(&mask);
      for (int sig : given.blocked) sigaddset(&mask, sig);
      sigprocmask(SIG_SETMASK, &mask, nullptr);
      int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
      dup2(null, 0);
      dup2(fds[1], 1);
      dup2(fds[1], 2);
      execve(DRUMO_PTY_BINARY, argv.data(), exec_.Envp());
      _exit(126);
    }
    close(fds[1]);
    out_ = fds[0];
  }
  ~Launcher() {
    if (pid_ > 0 && !waited_) {
      kill(pid_, SIGKILL);
      testing::WaitChild(pid_);
    }
    CloseOutput();
  }
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  pid_t Pid() const { return pid_; }

  /// Reads up to and including the first line feed; false at end of output.
  bool ReadLine(std::string& line) {
    line.clear();
    char c;
    while (read(out_, &c, 1) == 1) {
      line += c;
      if (c == '\n') return true;
    }
    return false;
  }

  /// The rest of the output, once the launcher has ended.
  std::string Rest() {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while (out_ >= 0 && (n = read(out_, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    return text;
  }

  void CloseOutput() {
    if (out_ >= 0) close(out_);
    out_ = -1;
  }

  /// The launcher's wait status; absent when it is still running after the
  /// patience (it is then killed).
  std::optional<int> Wait() {
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      int wstatus = 0;
      if (waitpid(pid_, &wstatus, WNOHANG) == pid_) {
        waited_ = true;
        return wstatus;
      }
      std::this_thread::sleep_for(1ms);
    }
    return std::nullopt;
  }

 private:
  std::vector<std::string> words_;
  testing::DrumoExec exec_;
  pid_t pid_ = -1;
  int out_ = -1;
  bool waited_ = false;
};

class PtyLauncherTest : public testing::FeedWorld {
 protected:
  void SetUp() override {
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    home_.WriteConfig(db_.ConnInfo(), "alice");
    FeedWorld::SetUp();
    ServeFeed("news", {{"one", "http://example.com/1", "", ""}, {"two", "http://example.com/2", "", ""}});
  }
  void TearDown() override {
    // A command left behind is a failure already; it must not outlive the test.
    while (std::optional<pid_t> left = testing::ChildRunning(DRUMO_BINARY)) kill(*left, SIGKILL);
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0);
  }

  testing::TempHome home_;
};

// A stop may come before agg exists, before it watches for signals, during a
// pass or while it waits: each run ends, either by agg's own clean stop
// (status 0) or killed by SIGTERM, both of which systemd counts as a clean
// stop. Never an exit status of 143, never a command left running.
TEST_F(PtyLauncherTest, AStopAtARandomMomentOfTheStartEndsTheRunCleanly) {
  std::mt19937 random(std::random_device{}());
  // Every other stop falls in the first 2 ms, where the launcher forks and
  // the command starts; the others anywhere in the first 30 ms.
  std::uniform_int_distribution<int> early(0, 2000), any(0, 30000);
  int cleanStops = 0, killed = 0;
  for (int run = 0; run < 300; ++run) {
    int delay = run % 2 == 0 ? early(random) : any(random);
    SCOPED_TRACE("run " + std::to_string(run) + ", SIGTERM after " + std::to_string(delay) + " us");
    Launcher launcher({DRUMO_BINARY, "agg", "1m"}, home_.Path());
    ASSERT_GT(launcher.Pid(), 0);
    std::this_thread::sleep_for(std::chrono::microseconds(delay));
    kill(launcher.Pid(), SIGTERM);
    std::optional<int> wstatus = launcher.Wait();
    ASSERT_TRUE(wstatus) << "still running " << kPatience.count() << " s after SIGTERM";
    std::string out = launcher.Rest();
    if (WIFEXITED(*wstatus) && WEXITSTATUS(*wstatus) == 0) {
      ++cleanStops;
      EXPECT_TRUE(out.ends_with("Stopping feed agg command\n")) << out;
    } else {
      ASSERT_TRUE(WIFSIGNALED(*wstatus) && WTERMSIG(*wstatus) == SIGTERM) << describe(*wstatus) << "\n" << out;
      ++killed;
    }
    ASSERT_FALSE(testing::ChildRunning(DRUMO_BINARY)) << "agg left running";
  }
  std::cout << cleanStops << " runs stopped by agg itself, " << killed << " killed by SIGTERM\n";
}

TEST_F(PtyLauncherTest, EndsTheWayItsCommandEnded) {
  struct Case {
    const char* name;
    std::vector<std::string> command;
    std::string wantEnd;
    std::string wantOutput;
  };
  const Case cases[] = {
      {"exit status", {"sh", "-c", "printf 'one\\r\\ntwo\\n'; exit 3"}, "exit status 3", "one\ntwo\n"},
      {"killed by SIGTERM", {"sh", "-c", "kill -TERM $$"}, "killed by TERM", ""},
      {"killed by SIGHUP", {"sh", "-c", "kill -HUP $$"}, "killed by HUP", ""},
      {"killed by SIGKILL", {"sh", "-c", "kill -KILL $$"}, "killed by KILL", ""},
      {"no such program", {"/nonexistent/program"}, "exit status 127",
       "drumo-pty: /nonexistent/program: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Launcher launcher(c.command, home_.Path());
    std::optional<int> wstatus = launcher.Wait();
    ASSERT_TRUE(wstatus);
    EXPECT_EQ(describe(*wstatus), c.wantEnd);
    EXPECT_EQ(launcher.Rest(), c.wantOutput);
  }
}

// The command starts with the mask and dispositions the launcher was given:
// the launcher's own handlers and its ignored SIGPIPE stay with it.
TEST_F(PtyLauncherTest, TheCommandStartsWithTheSignalStateTheLauncherWasGiven) {
  struct Case {
    const char* name;
    Given given;
    const char* wantLines;
  };
  const Case cases[] = {
      {"nothing given", {}, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n"},
      {"SIGPIPE ignored, as systemd does", {{SIGPIPE}, {}}, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000001000\n"},
      {"SIGHUP ignored, as nohup does", {{SIGHUP}, {}}, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000001\n"},
      {"SIGCHLD ignored", {{SIGCHLD}, {}}, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000010000\n"},
      {"SIGUSR1 blocked", {{}, {SIGUSR1}}, "SigBlk:\t0000000000000200\nSigIgn:\t0000000000000000\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Launcher launcher({"grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status"}, home_.Path(), c.given);
    std::optional<int> wstatus = launcher.Wait();
    ASSERT_TRUE(wstatus);
    EXPECT_EQ(describe(*wstatus), "exit status 0");
    EXPECT_EQ(launcher.Rest(), c.wantLines);
  }
}

// As in `drumo-pty drumo agg 1m | head -1`: once the reader of its output has
// gone, agg is stopped (cleanly, so its pass gives back what it took) and the
// launcher ends with it, whether agg goes on printing or waits quietly.
TEST_F(PtyLauncherTest, OutputGoneStopsTheCommandAndEndsTheLauncher) {
  for (const char* interval : {"50ms", "1m"}) {
    SCOPED_TRACE(interval);
    Launcher launcher({DRUMO_BINARY, "agg", interval}, home_.Path());
    std::string line;
    ASSERT_TRUE(launcher.ReadLine(line));
    EXPECT_EQ(line, "Fetching feed 'news'\n");
    launcher.CloseOutput();
    std::optional<int> wstatus = launcher.Wait();
    ASSERT_TRUE(wstatus) << "still running " << kPatience.count() << " s after its output went away";
    EXPECT_EQ(describe(*wstatus), "exit status 0");
    EXPECT_FALSE(testing::ChildRunning(DRUMO_BINARY)) << "agg left running";
  }
}

}  // namespace
}  // namespace drumo
