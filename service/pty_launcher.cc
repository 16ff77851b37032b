// drumo-pty: runs a command on a pseudo-terminal of its own and copies what
// the command prints to standard output without carriage returns, so that a
// service manager's journal gets plain lines from a program that needs a
// terminal (drumo agg puts its standard input into raw mode, and its lines
// end in "\r\n" for a raw terminal).
//
//   drumo-pty <program> [<argument>...]
//
// SIGTERM, SIGINT and SIGHUP are passed on to the command from the moment the
// launcher starts until the command has ended: they stay blocked until the
// command's process id is known, and forwarding ends before the command is
// reaped, so none is lost and none can reach a process that reuses the id.
// The command starts with the signal mask and dispositions the launcher was
// given. When standard output goes away (its reader closed the pipe or the
// socket) the command gets SIGTERM, as from a service manager, and its
// further output is dropped. The launcher ends once the command has ended and
// its last output is read, the way the command ended: with its exit status,
// or killed by the same signal, so that whoever started the launcher sees
// what it would have seen without it.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "internal/common/standard_descriptors.h"

namespace {

constexpr int kForwarded[] = {SIGTERM, SIGINT, SIGHUP};

// The command while it may be signalled: set before the forwarded signals
// are unblocked, cleared while they are blocked and before it is reaped.
volatile sig_atomic_t child = 0;

void forward(int sig) {
  int saved = errno;
  if (child > 0) kill(child, sig);
  errno = saved;
}

// False, with errno set, when a write fails.
bool writeAll(const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(STDOUT_FILENO, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Copies the command's output until its side of the terminal is closed
// (EIO). Standard output gone: the command is asked to stop and the rest of
// its output is read and dropped. Other write failures (a full disk) drop
// that piece of output only.
void copyOutput(int master, pid_t pid) {
  char in[4096], out[sizeof in];
  bool copying = true;
  // Standard output is watched for its reader going away (POLLERR on a
  // pipe, POLLHUP on a socket or terminal) while the command is quiet; a
  // standard output closed from the start (POLLNVAL) is not watched.
  bool watching = true;
  for (;;) {
    pollfd fds[] = {{master, POLLIN, 0}, {copying && watching ? STDOUT_FILENO : -1, 0, 0}};
    // Only EINTR (a forwarded signal) or a transient ENOMEM ends poll early.
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents & POLLNVAL) watching = false;
    bool gone = (fds[1].revents & (POLLERR | POLLHUP)) != 0;
    if (fds[0].revents != 0) {
      ssize_t n = read(master, in, sizeof in);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      size_t kept = 0;
      for (ssize_t i = 0; i < n; ++i) {
        if (in[i] != '\r') out[kept++] = in[i];
      }
      if (copying && !writeAll(out, kept) && errno == EPIPE) gone = true;
    }
    if (copying && gone) {
      copying = false;
      kill(pid, SIGTERM);
    }
  }
}

// Ends the launcher the way the command's wait status says it ended.
[[noreturn]] void endLike(int status) {
  if (!WIFSIGNALED(status)) _exit(WEXITSTATUS(status));
  int sig = WTERMSIG(status);
  // The command's core, if it left one, is what matters; the launcher's
  // would only mislead.
  rlimit noCore{};
  setrlimit(RLIMIT_CORE, &noCore);
  signal(sig, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(sig);
  _exit(128 + sig);  // only if the signal could not end the launcher
}

}  // namespace

int main(int argc, char** argv) {
  // A closed standard output must not become the terminal's master.
  drumo::OccupyClosedStandardDescriptors();
  if (argc < 2) {
    std::fprintf(stderr, "usage: drumo-pty <program> [<argument>...]\n");
    return 2;
  }
  // The forwarded signals wait, blocked, until the command's process id is
  // known. The dispositions the launcher changes are kept for the command.
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  for (int sig : kForwarded) sigaddset(&blocked, sig);
  sigprocmask(SIG_BLOCK, &blocked, &previous);
  struct sigaction given[NSIG] {};
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  action.sa_handler = forward;
  action.sa_flags = SA_RESTART;
  for (int sig : kForwarded) sigaction(sig, &action, &given[sig]);
  // A write to a closed pipe fails with EPIPE instead of killing the
  // launcher, which would leave the command running without it.
  action.sa_handler = SIG_IGN;
  action.sa_flags = 0;
  sigaction(SIGPIPE, &action, &given[SIGPIPE]);
  // An ignored SIGCHLD would reap the command by itself.
  action.sa_handler = SIG_DFL;
  sigaction(SIGCHLD, &action, &given[SIGCHLD]);
  const int changed[] = {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD};

  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) {
    std::fprintf(stderr, "drumo-pty: forkpty: %s\n", std::strerror(errno));
    return 1;
  }
  if (pid == 0) {
    // The given dispositions come back before the signals are unblocked: a
    // signal forwarded before exec then acts on the command as it would
    // after exec, instead of reaching the launcher's handler.
    for (int sig : changed) sigaction(sig, &given[sig], nullptr);
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    execvp(argv[1], argv + 1);
    std::fprintf(stderr, "drumo-pty: %s: %s\n", argv[1], std::strerror(errno));
    _exit(127);
  }
  child = pid;
  sigprocmask(SIG_UNBLOCK, &blocked, nullptr);

  copyOutput(master, pid);
  close(master);

  // Waits for the command's end without reaping it, so that forwarding stays
  // safe until it is switched off; only then is the command reaped.
  siginfo_t info;
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  sigprocmask(SIG_BLOCK, &blocked, nullptr);
  child = 0;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  endLike(status);
}
