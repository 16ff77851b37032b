// Runs the built drumo binary under a new pseudo-terminal, as a person would
// at a terminal: the slave side is its standard input and output and its
// controlling terminal. The test reads output from the master side, types
// keys into it, sends signals, and reads the terminal's attributes, because
// the slave stays open here too.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drumo::testing {

class PtyDrumo {
 public:
  /// Whether the child can start threads.
  enum class Threads {
    kStart,
    /// Every thread the child starts fails to (std::system_error, "resource
    /// temporarily unavailable"): the stack size of a new thread comes from
    /// the soft RLIMIT_STACK, which is set beyond what the address space holds.
    kFailToStart,
  };

  /// Starts DRUMO_BINARY with args (the words after the program name) and
  /// HOME set to home; every other variable is inherited, but ASAN_OPTIONS
  /// gets exitcode=86 appended, so that in a sanitizer build a memory error
  /// cannot pass for the failure status 1. Standard error is left to the
  /// test process, so sanitizer reports show in its log.
  /// dataLimit, unless infinite, is the child's RLIMIT_DATA: its heap and
  /// other private writable memory (thread stacks included) cannot grow past it.
  PtyDrumo(const std::vector<std::string>& args, const std::string& home, Threads threads = Threads::kStart,
           rlim_t dataLimit = RLIM_INFINITY);
  /// Kills (SIGKILL) and reaps a child that is still running.
  ~PtyDrumo();
  PtyDrumo(const PtyDrumo&) = delete;
  PtyDrumo& operator=(const PtyDrumo&) = delete;

  bool Started() const { return pid_ > 0; }

  /// The terminal's current attributes.
  termios Attributes() const;
  /// Its attributes as they were before the child started.
  const termios& InitialAttributes() const { return initial_; }

  /// Types bytes at the terminal.
  void Type(std::string_view bytes);

  /// Sends sig to the child.
  void Signal(int sig);

  /// Reads output until Output() holds text at least count times; false on timeout.
  bool WaitForOutput(std::string_view text, int count, std::chrono::milliseconds timeout);

  /// Reads output for the whole period.
  void ReadFor(std::chrono::milliseconds period);

  /// Waits for the child to end, reading its output. The exit status, -1 when
  /// a signal ended it, absent when it still runs after timeout.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout);

  /// Every byte read from the terminal so far.
  const std::string& Output() const { return out_; }

 private:
  /// Reads what is available, waiting up to timeout for something to happen.
  void pump(std::chrono::milliseconds timeout);
  void drain();

  int master_ = -1;
  int slave_ = -1;
  int pidfd_ = -1;
  pid_t pid_ = -1;
  termios initial_ = {};
  std::optional<int> status_;
  std::string out_;
};

/// How often text occurs in haystack (non-overlapping).
int CountOf(std::string_view haystack, std::string_view text);

/// Whether two terminal attribute sets are identical: flags, line
/// discipline, control characters and speeds.
bool SameAttributes(const termios& a, const termios& b);

}  // namespace drumo::testing
