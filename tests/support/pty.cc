/*
 * Forks the binary onto the slave side of a new pseudo-terminal and talks to it through the master
 * side. Waiting is built on pump, which polls the master and a pidfd together, appends terminal
 * output to out_ and records the exit status in status_ once the child ends. WaitForOutput,
 * ReadFor and WaitExit repeat pump against a steady-clock deadline. A set status_ also means the
 * child has been reaped, which stops further signals to its pid.
 */
#include "tests/support/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"

namespace drumo::testing {

PtyDrumo::PtyDrumo(const std::vector<std::string>& args, const std::string& home, Threads threads,
                   rlim_t dataLimit) {
  if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) {
    ADD_FAILURE() << "openpty: " << std::strerror(errno);
    return;
  }
  // Close-on-exec keeps these two numbers out of the child's program; the copies that dup2 makes
  // below do not carry the flag and stay open.
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  fcntl(slave_, F_SETFD, FD_CLOEXEC);
  // Non-blocking reads let drain empty the terminal and return instead of hanging when nothing is
  // left.
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  initial_ = Attributes();

  DrumoExec exec(args, home);
  rlimit stack = {};
  getrlimit(RLIMIT_STACK, &stack);
  // Capped at the hard limit, because setrlimit rejects a soft limit above it.
  if (threads == Threads::kFailToStart) stack.rlim_cur = std::min<rlim_t>(rlim_t{1} << 62, stack.rlim_max);
  rlimit data = {};
  getrlimit(RLIMIT_DATA, &data);
  if (dataLimit != RLIM_INFINITY) data.rlim_cur = std::min(dataLimit, data.rlim_max);

  pid_ = fork();
  if (pid_ < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return;
  }
  if (pid_ == 0) {
    // Only async-signal-safe calls between fork and exec.
    sigset_t none;
    // A blocked signal mask and ignored signals survive exec, so both are reset to let SIGINT and
    // SIGTERM act on the child normally.
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    // Must come before TIOCSCTTY: only a session leader without a controlling terminal can acquire
    // one.
    setsid();
    ioctl(slave_, TIOCSCTTY, 0);
    dup2(slave_, STDIN_FILENO);
    dup2(slave_, STDOUT_FILENO);
    setrlimit(RLIMIT_STACK, &stack);
    setrlimit(RLIMIT_DATA, &data);
    execve(DRUMO_BINARY, exec.Argv(), exec.Envp());
    // Reached only when execve fails; _exit skips the exit handlers and buffered output copied
    // from the test process.
    _exit(127);
  }
  // The descriptor becomes readable when the child ends, so one poll can watch for both output and
  // exit.
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd_ < 0) ADD_FAILURE() << "pidfd_open: " << std::strerror(errno);
}

PtyDrumo::~PtyDrumo() {
  // After the child is reaped its pid may belong to another process, so it is signalled only while
  // status_ is unset.
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    ReapChild(pid_);
  }
  for (int fd : {pidfd_, slave_, master_}) {
    if (fd >= 0) close(fd);
  }
}

termios PtyDrumo::Attributes() const {
  termios t = {};
  if (tcgetattr(slave_, &t) != 0) ADD_FAILURE() << "tcgetattr: " << std::strerror(errno);
  return t;
}

void PtyDrumo::Type(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(master_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // The terminal's input queue is full; wait up to 100 ms for room, then try the remaining bytes
    // again.
    if (n < 0 && errno == EAGAIN) {
      pollfd p{master_, POLLOUT, 0};
      poll(&p, 1, 100);
      continue;
    }
    if (n <= 0) {
      ADD_FAILURE() << "write to terminal: " << std::strerror(errno);
      return;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void PtyDrumo::Signal(int sig) {
  if (pid_ > 0 && !status_) kill(pid_, sig);
}

void PtyDrumo::drain() {
  char buf[4096];
  for (;;) {
    ssize_t n = read(master_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    out_.append(buf, static_cast<size_t>(n));
  }
}

void PtyDrumo::pump(std::chrono::milliseconds timeout) {
  // poll ignores a negative descriptor. Without that, the pidfd of an ended child would stay ready
  // and each poll would return at once. The timeout is clamped because a negative one would wait
  // forever.
  pollfd fds[2] = {{master_, POLLIN, 0}, {status_ ? -1 : pidfd_, POLLIN, 0}};
  int ready = poll(fds, 2, static_cast<int>(std::max<int64_t>(timeout.count(), 0)));
  if (ready <= 0) return;
  drain();
  if (fds[1].revents != 0) {
    int wstatus = 0;
    if (waitpid(pid_, &wstatus, WNOHANG) == pid_) {
      status_ = ExitStatus(wstatus);
      // Picks up what the child wrote between the first drain and its end.
      drain();
    }
  }
}

bool PtyDrumo::WaitForOutput(std::string_view text, int count, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Checked before the clock, so text already collected counts even with a zero timeout.
    if (CountOf(out_, text) >= count) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // Once the child ended, nothing more can arrive.
    if (status_) return false;
    pump(left);
  }
}

void PtyDrumo::ReadFor(std::chrono::milliseconds period) {
  auto deadline = std::chrono::steady_clock::now() + period;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pump(left);
    // The end of the child cuts the period short.
    if (status_) {
      drain();
      return;
    }
  }
}

std::optional<int> PtyDrumo::WaitExit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pump(left);
  }
  return status_;
}

int CountOf(std::string_view haystack, std::string_view text) {
  if (text.empty()) return 0;
  int n = 0;
  // The search resumes after the whole match, so "aa" occurs twice in "aaaa", not three times.
  for (size_t at = haystack.find(text); at != std::string_view::npos; at = haystack.find(text, at + text.size())) ++n;
  return n;
}

// Compared member by member, since padding bytes in the structure could differ between equal
// settings.
bool SameAttributes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         a.c_line == b.c_line && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
         cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

}  // namespace drumo::testing
