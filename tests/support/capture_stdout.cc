/*
 * Points descriptor 1 at an in-memory file while fn runs, then restores it and reads the file
 * back.
 */
#include "tests/support/capture_stdout.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>

namespace drumo::testing {

std::string CaptureStdout(const std::function<void()>& fn) {
  // Text buffered earlier must reach the old descriptor, not the capture.
  std::fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  int file = memfd_create("stdout", MFD_CLOEXEC);
  dup2(file, STDOUT_FILENO);
  fn();
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  std::string out;
  char buf[4096];
  ssize_t n;
  lseek(file, 0, SEEK_SET);
  while ((n = read(file, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(file);
  return out;
}

}  // namespace drumo::testing
