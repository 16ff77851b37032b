// drumo-pty: runs a command on a pseudo-terminal of its own and copies what
// the command prints to standard output without carriage returns, so that a
// service manager's journal gets plain lines from a program that needs a
// terminal (drumo agg puts its standard input into raw mode, and its lines
// end in "\r\n" for a raw terminal).
//
//   drumo-pty <program> [<argument>...]
//
// SIGTERM, SIGINT and SIGHUP are passed on to the command; the launcher ends
// once the command has ended and its last output is copied, with the
// command's exit status (128 plus the signal's number when a signal ended it).
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

volatile sig_atomic_t child = 0;

void forward(int sig) {
  if (child > 0) kill(child, sig);
}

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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: drumo-pty <program> [<argument>...]\n");
    return 2;
  }
  // The signals wait until the command's process id is known, so none is lost.
  const int forwarded[] = {SIGTERM, SIGINT, SIGHUP};
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  for (int sig : forwarded) sigaddset(&blocked, sig);
  sigprocmask(SIG_BLOCK, &blocked, &previous);
  struct sigaction action {};
  action.sa_handler = forward;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int sig : forwarded) sigaction(sig, &action, nullptr);

  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) {
    std::fprintf(stderr, "drumo-pty: forkpty: %s\n", std::strerror(errno));
    return 1;
  }
  if (pid == 0) {
    // exec gives caught signals their default action back; the mask stays.
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    execvp(argv[1], argv + 1);
    std::fprintf(stderr, "drumo-pty: %s: %s\n", argv[1], std::strerror(errno));
    _exit(127);
  }
  child = pid;
  sigprocmask(SIG_SETMASK, &previous, nullptr);

  // Read until the command's side of the terminal is closed (EIO).
  char in[4096], out[sizeof in];
  bool copying = true;
  for (;;) {
    ssize_t n = read(master, in, sizeof in);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size_t kept = 0;
    for (ssize_t i = 0; i < n; ++i) {
      if (in[i] != '\r') out[kept++] = in[i];
    }
    // With standard output gone the command still runs to its end.
    if (copying) copying = writeAll(out, kept);
  }
  close(master);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}
