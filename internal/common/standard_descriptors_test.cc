/*
 * Checks the placeholder descriptors in forked children, so that closing standard input, output or
 * error does not disturb the test runner. For each combination the parent opens a pipe and forks;
 * the child closes, fills and probes descriptors 0 to 2 and writes a line to the pipe for each
 * failed check. The parent reads until end of file, collects the exit status and expects an empty
 * report.
 */
#include "internal/common/standard_descriptors.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace drumo {
namespace {

// In a child process: closes the descriptors in closed, fills them, and
// writes one line per broken promise to report. Only system calls and
// snprintf, as after fork in a process that may have had threads.
[[noreturn]] void checkInChild(const std::vector<int>& closed, int report) {
  auto say = [report](const char* what, int fd, int err) {
    char line[160];
    int n = std::snprintf(line, sizeof line, "fd %d: %s (%s)\n", fd, what, std::strerror(err));
    [[maybe_unused]] ssize_t w = write(report, line, static_cast<size_t>(n));
  };
  struct stat before[3] = {};
  bool wasClosed[3] = {};
  for (int fd : closed) {
    close(fd);
    wasClosed[fd] = true;
  }
  // Taken after the closing and before the call under test, to recognise the descriptors that must
  // stay untouched.
  for (int fd = 0; fd < 3; ++fd) {
    if (!wasClosed[fd]) fstat(fd, &before[fd]);
  }

  OccupyClosedStandardDescriptors();

  for (int fd = 0; fd < 3; ++fd) {
    if (fcntl(fd, F_GETFD) == -1) {
      say("still free", fd, errno);
      continue;
    }
    if (!wasClosed[fd]) {
      struct stat now = {};
      fstat(fd, &now);
      // Device and inode together identify the file, so a descriptor that was reopened on another
      // file is noticed even though its number is the same.
      if (now.st_dev != before[fd].st_dev || now.st_ino != before[fd].st_ino) say("an open one was replaced", fd, 0);
      continue;
    }
    char c = 'x';
    termios t;
    if (read(fd, &c, 1) != -1 || errno != EBADF) say("read did not fail with EBADF", fd, errno);
    if (write(fd, &c, 1) != -1 || errno != EBADF) say("write did not fail with EBADF", fd, errno);
    if (tcgetattr(fd, &t) != -1 || errno != EBADF) say("tcgetattr did not fail with EBADF", fd, errno);
  }
  // With 0, 1 and 2 all occupied, the lowest free number is at least 3. A failed open gives -1 and
  // is reported here too.
  int next = open("/dev/null", O_RDONLY);
  if (next < 3) say("a new file took a standard descriptor", next, errno);
  // _exit skips the exit handlers and stdio flushing inherited from the parent, which would
  // otherwise run a second time in the child.
  _exit(0);
}

TEST(StandardDescriptorsTest, ClosedOnesStayClosedForEveryUse) {
  const struct {
    const char* name;
    std::vector<int> closed;
  } cases[] = {
      {"none", {}},          {"standard input", {0}},         {"standard output", {1}},
      {"standard error", {2}}, {"input and error", {0, 2}}, {"all three", {0, 1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The pipe must not be one of the descriptors under test.
    ASSERT_GT(fds[0], 2);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      checkInChild(c.closed, fds[1]);
    }
    // The parent must drop its own write end, or the read loop below would never see end of file
    // after the child exits.
    close(fds[1]);
    std::string report;
    char buf[512];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int wstatus = 0;
    // Waiting comes after the pipe is drained: a child blocked on a full pipe could not exit.
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
    EXPECT_EQ(report, "");
  }
}

}  // namespace
}  // namespace drumo
