// Whole files and the descriptors that read and write them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "internal/common/result.h"

namespace drumo {

/// Owns an open file descriptor (negative: none) and closes it; close errors
/// are of no interest to its users.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor();
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

/// The whole content of the file at path. Errors read "open <path>: <reason>"
/// or "read <path>: <reason>" with the system's description in lower case.
Result<std::string> ReadWholeFile(const std::string& path);

/// What is left to read from fd, with ReadWholeFile's "read" errors for path;
/// content beyond maxBytes fails with the reason "file too large".
Result<std::string> ReadRest(int fd, const std::string& path, size_t maxBytes = SIZE_MAX);

}  // namespace drumo
