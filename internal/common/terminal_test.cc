/*
 * Exercises raw mode on real pseudo-terminals and on descriptors that are not terminals. The
 * fixture opens a fresh pair for each of its tests; raw mode is applied to the slave side, while
 * the master side supplies input as a keyboard would. The tests compare the attributes before,
 * during and after the guard's life, check that queued input survives the switch, and check the
 * error texts.
 */
#include "internal/common/terminal.h"

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

namespace drumo {
namespace {

bool sameAttributes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         a.c_line == b.c_line && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
         cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

class PtyPair : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0); }
  void TearDown() override {
    close(slave_);
    close(master_);
  }
  termios attributes() {
    termios t;
    EXPECT_EQ(tcgetattr(slave_, &t), 0);
    return t;
  }
  int master_ = -1;
  int slave_ = -1;
};

TEST_F(PtyPair, RawModeChangesExactlyTheRawFlagsAndRestoreGivesBackTheOriginal) {
  // Start from a state with some bits set that raw mode must clear and some
  // it must keep.
  termios start = attributes();
  start.c_iflag |= IXANY | IUTF8 | ISTRIP;
  start.c_cflag |= PARENB | CS7;
  // Values other than raw mode's 1 and 0, so that both the change and the restore are visible.
  start.c_cc[VMIN] = 4;
  start.c_cc[VTIME] = 7;
  ASSERT_EQ(tcsetattr(slave_, TCSANOW, &start), 0);
  // Read back instead of reusing start, because tcsetattr succeeds if even some of the changes
  // were made; the comparisons need what the terminal really holds.
  termios before = attributes();

  {
    auto raw = RawMode::Enable(slave_);
    ASSERT_TRUE(raw) << raw.error().message;
    termios now = attributes();
    // The flags are checked in two halves: the bits inside the mask must now be clear, and those
    // outside it must be as they were.
    EXPECT_EQ(now.c_iflag & 0x5ebu, 0u);
    EXPECT_EQ(now.c_iflag & ~0x5ebu, before.c_iflag & ~0x5ebu);
    EXPECT_EQ(now.c_oflag, before.c_oflag & ~static_cast<tcflag_t>(OPOST));
    EXPECT_EQ(now.c_lflag & 0x804bu, 0u);
    EXPECT_EQ(now.c_lflag & ~0x804bu, before.c_lflag & ~0x804bu);
    EXPECT_EQ(now.c_cflag, (before.c_cflag & ~0x130u) | 0x30u);
    EXPECT_EQ(now.c_cc[VMIN], 1);
    EXPECT_EQ(now.c_cc[VTIME], 0);
    for (int i = 0; i < NCCS; ++i) {
      if (i != VMIN && i != VTIME) {
        EXPECT_EQ(now.c_cc[i], before.c_cc[i]) << "c_cc[" << i << "]";
      }
    }
    EXPECT_EQ(now.c_line, before.c_line);

    // The C library's own cfmakeraw, applied to the same starting attributes, serves as an
    // independent reference for the whole structure.
    termios expected = before;
    cfmakeraw(&expected);
    EXPECT_TRUE(sameAttributes(now, expected));
  }
  // The guard went out of scope with the block above, so its destructor has already written the
  // saved attributes back.
  EXPECT_TRUE(sameAttributes(attributes(), before));
}

TEST_F(PtyPair, RawModeKeepsPendingInput) {
  // Typed before the switch, while the terminal is still in its initial mode. Enable uses TCSANOW,
  // which keeps unread input; TCSAFLUSH would discard these two bytes.
  ASSERT_EQ(write(master_, "ab", 2), 2);
  auto raw = RawMode::Enable(slave_);
  ASSERT_TRUE(raw) << raw.error().message;
  // Canonical input without a newline stays queued; in raw mode it is readable.
  char buf[4];
  EXPECT_EQ(read(slave_, buf, sizeof buf), 2);
}

TEST(RawMode, FailsWithTheSystemTextWhenNotATerminal) {
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  int devNull = open("/dev/null", O_RDONLY);
  ASSERT_GE(devNull, 0);
  // Closing the duplicate leaves a number that refers to nothing, so this case fails with EBADF,
  // while the open descriptors that are no terminals fail with ENOTTY.
  int closedFd = dup(devNull);
  close(closedFd);

  const struct {
    const char* name;
    int fd;
    const char* want;
  } cases[] = {
      {"/dev/null", devNull, "inappropriate ioctl for device"},
      {"pipe", pipeFds[0], "inappropriate ioctl for device"},
      {"closed descriptor", closedFd, "bad file descriptor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto raw = RawMode::Enable(c.fd);
    ASSERT_FALSE(raw);
    EXPECT_EQ(raw.error().message, c.want);
  }
  close(devNull);
  close(pipeFds[0]);
  close(pipeFds[1]);
}

}  // namespace
}  // namespace drumo
