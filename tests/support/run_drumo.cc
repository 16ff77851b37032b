/*
 * Spawns the drumo binary with its standard streams arranged by the options, collects its output
 * through a pipe until end of file, then reaps it and decodes how it ended. The pipe serves two
 * purposes: it carries captured output, and its closing tells the parent that the child is gone,
 * which is why the child holds the writing end even when its output goes elsewhere. Setup failures
 * are reported as test failures and return a run with status -1.
 */
#include "tests/support/run_drumo.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "internal/common/file.h"
#include "tests/support/child_process.h"

namespace drumo::testing {

namespace {

// Ties the attribute object to a scope, so the early returns in RunDrumo still destroy it. Copying
// is disabled because two owners would destroy it twice.
class SpawnAttributes {
 public:
  SpawnAttributes() { posix_spawnattr_init(&attrs_); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attrs_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attrs_; }

 private:
  posix_spawnattr_t attrs_;
};

class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

/// An unlinked temporary file holding input, positioned at its start. A file
/// rather than a pipe, so the child may read at its own pace while we read
/// its output.
int inputFile(const std::string& input) {
  // mkostemp replaces the X's in place, so this has to be a writable array and not a pointer to a
  // literal.
  char path[] = "/tmp/drumo-stdin-XXXXXX";
  int fd = ::mkostemp(path, O_CLOEXEC);
  if (fd < 0) return -1;
  ::unlink(path);
  size_t done = 0;
  // write may accept fewer bytes than asked: with 10 bytes to go and 4 taken, done becomes 4 and
  // the next call offers the remaining 6.
  while (done < input.size()) {
    ssize_t n = ::write(fd, input.data() + done, input.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

}  // namespace

DrumoRun RunDrumo(const std::vector<std::string>& args, const DrumoOptions& options) {
  DrumoRun run;

  // Descriptors here are opened close-on-exec; the child receives them through the file actions
  // below, since a dup2 copy does not carry that flag.
  FileDescriptor in(options.input ? inputFile(*options.input) : ::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) {
    ADD_FAILURE() << "cannot prepare standard input: " << std::strerror(errno);
    return run;
  }
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return run;
  }
  FileDescriptor readEnd(pipeFds[0]);
  FileDescriptor writeEnd(pipeFds[1]);

  SpawnActions actions;
  if (options.stdinClosed) {
    posix_spawn_file_actions_addclose(actions.get(), STDIN_FILENO);
  } else {
    posix_spawn_file_actions_adddup2(actions.get(), in.get(), STDIN_FILENO);
  }
  FileDescriptor unread;  // the writing end of a pipe whose reading end is closed
  switch (options.output) {
    case Output::kCaptured:
      posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), STDOUT_FILENO);
      break;
    case Output::kClosed:
      posix_spawn_file_actions_addclose(actions.get(), STDOUT_FILENO);
      break;
    case Output::kFull:
      posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/full", O_WRONLY, 0);
      break;
    case Output::kBrokenPipe: {
      // The reading end is closed before the child starts, so the child's first write already
      // meets a broken pipe. The writing end has to stay open here until posix_spawn has
      // duplicated it.
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return run;
      }
      ::close(fds[0]);
      unread = FileDescriptor(fds[1]);
      posix_spawn_file_actions_adddup2(actions.get(), unread.get(), STDOUT_FILENO);
      break;
    }
  }
  if (options.output != Output::kCaptured) {
    // The child keeps the capture pipe open under its own number (a dup2 onto
    // itself clears close-on-exec), so the end of file below still marks
    // the child's end and the timeout still applies.
    posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), writeEnd.get());
  }
  SpawnAttributes attrs;
  if (options.sigpipeBlocked) {
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGPIPE);
    posix_spawnattr_setsigmask(attrs.get(), &mask);
    // Without this flag posix_spawn ignores the mask set above and the child inherits the
    // parent's.
    posix_spawnattr_setflags(attrs.get(), POSIX_SPAWN_SETSIGMASK);
  }

  DrumoExec exec(args, options.home, options.env);

  pid_t pid = 0;
  // posix_spawn returns the error number instead of setting errno, hence strerror(err) below.
  int err = posix_spawn(&pid, DRUMO_BINARY, actions.get(), attrs.get(), exec.Argv(), exec.Envp());
  // The parent has to drop its own writing end before reading: while any copy is open, the pipe
  // never reports end of file and the loop would not finish.
  writeEnd = FileDescriptor();
  in = FileDescriptor();
  unread = FileDescriptor();
  if (err != 0) {
    ADD_FAILURE() << "cannot start " << DRUMO_BINARY << ": " << std::strerror(err);
    return run;
  }

  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!run.timedOut && left.count() <= 0) {
      // Killed, the child closes its end and the loop below reads to the end.
      ::kill(pid, SIGKILL);
      run.timedOut = true;
    }
    pollfd pfd{readEnd.get(), POLLIN, 0};
    // Before the deadline, poll waits at most for the time left. After the kill, left is zero or
    // negative and no longer matters, so poll waits without limit for the pipe to close.
    int ready = ::poll(&pfd, 1, run.timedOut ? -1 : static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    // Nothing arrived in the time left; the next round finds the deadline passed and kills the
    // child.
    if (ready == 0) continue;
    ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    run.out.append(buf, static_cast<size_t>(n));
  }

  // Reaping follows the read loop, because a child blocked on a full pipe could not exit while the
  // parent merely waited for it.
  std::optional<int> wstatus = WaitChild(pid);
  run.status = wstatus ? ExitStatus(*wstatus) : -1;
  run.signal = wstatus && WIFSIGNALED(*wstatus) ? WTERMSIG(*wstatus) : 0;
  if (run.timedOut) ADD_FAILURE() << "drumo did not end within " << options.timeout.count() << " ms";
  return run;
}

// A failed ASSERT leaves just this function, so a caller that must not go on has to check
// HasFatalFailure itself.
void RegisterWithFeed(const TempHome& home, std::string_view dbUrl, const std::string& url) {
  home.WriteConfig(dbUrl, "");
  ASSERT_EQ(RunDrumo({"register", "alice"}, {.home = home.Path()}).status, 0);
  ASSERT_EQ(RunDrumo({"addfeed", "f", url}, {.home = home.Path()}).status, 0);
}

}  // namespace drumo::testing
