/*
 * Reads files to their end through raw descriptors. ReadWholeFile opens a path and hands the
 * descriptor to ReadRest, which gathers blocks until a read returns nothing; FileDescriptor closes
 * it on success and error alike.
 */
#include "internal/common/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "internal/common/format.h"

namespace drumo {

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    // Leaving -1 in other keeps two owners from closing the same descriptor.
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Result<std::string> ReadWholeFile(const std::string& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Error{Sprintf("open %s: %s", {path, SystemErrorText(errno)})};
  return ReadRest(fd.get(), path);
}

Result<std::string> ReadRest(int fd, const std::string& path, size_t maxBytes) {
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error{Sprintf("read %s: %s", {path, SystemErrorText(errno)})};
    if (n == 0) return text;
    // Checked as it grows: a file may grow while it is read.
    if (static_cast<size_t>(n) > maxBytes - text.size())
      return Error{Sprintf("read %s: %s", {path, SystemErrorText(EFBIG)})};
    // The check above keeps text.size() within maxBytes, so its subtraction cannot wrap: with a
    // limit of 5000 and 4096 held, 904 more bytes fit and 905 fail.
    text.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace drumo
