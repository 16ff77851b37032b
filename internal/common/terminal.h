// Raw mode on a terminal descriptor, undone by the guard's destructor.
#pragma once

#include <termios.h>

#include <memory>

#include "internal/common/result.h"

namespace drumo {

class RawMode {
 public:
  /// Saves fd's attributes and switches it to raw mode at once. The error is
  /// the system's text ("inappropriate ioctl for device"); fd is then unchanged.
  static Result<std::unique_ptr<RawMode>> Enable(int fd);

  /// Writes the saved attributes back at once; a failure is ignored.
  ~RawMode();
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;

 private:
  RawMode(int fd, const termios& saved) : fd_(fd), saved_(saved) {}
  int fd_;
  termios saved_;
};

/// attrs changed the way cfmakeraw(3) does: no input translation, no output
/// post-processing, no echo, no canonical input, no signal keys, 8-bit
/// characters, reads return after one byte.
termios MakeRaw(termios attrs);

}  // namespace drumo
