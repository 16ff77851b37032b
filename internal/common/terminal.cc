/*
 * Switches a terminal to raw mode and returns a guard that holds the earlier attributes for its
 * destructor.
 */
#include "internal/common/terminal.h"

#include <cerrno>

#include "internal/common/format.h"

namespace drumo {

termios MakeRaw(termios t) {
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  // CSIZE is a field of several bits, so it is cleared above before the new size is set.
  t.c_cflag |= CS8;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  return t;
}

Result<std::unique_ptr<RawMode>> RawMode::Enable(int fd) {
  termios saved;
  if (tcgetattr(fd, &saved) != 0) return Error{SystemErrorText(errno)};
  termios raw = MakeRaw(saved);
  if (tcsetattr(fd, TCSANOW, &raw) != 0) return Error{SystemErrorText(errno)};
  // The guard is made only after the switch succeeded, so a failed Enable has nothing to restore.
  return std::unique_ptr<RawMode>(new RawMode(fd, saved));
}

RawMode::~RawMode() { tcsetattr(fd_, TCSANOW, &saved_); }

}  // namespace drumo
