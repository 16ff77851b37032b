// Runs the built drumo binary as a child process, the way a person would from
// a shell, and captures what it printed and how it ended.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "tests/support/temp_home.h"

namespace drumo::testing {

/// Where the child's standard output goes.
enum class Output {
  kCaptured,    ///< into DrumoRun::out
  kClosed,      ///< nowhere: descriptor 1 is closed
  kFull,        ///< /dev/full, where every write fails (ENOSPC)
  kBrokenPipe,  ///< a pipe that nobody reads any more
};

struct DrumoOptions {
  /// HOME of the child; every other variable is inherited unless env names it.
  /// ASAN_OPTIONS gets exitcode=86 appended, so that in a sanitizer build a
  /// memory error cannot pass for the failure status 1.
  std::string home;
  /// Bytes the child reads on standard input; /dev/null when absent.
  std::optional<std::string> input{};
  /// Standard input closed instead (input is then not used).
  bool stdinClosed = false;
  Output output = Output::kCaptured;
  /// SIGPIPE blocked in the child, as a parent may leave it: a write to a
  /// broken pipe then fails with EPIPE instead of ending the child.
  bool sigpipeBlocked = false;
  /// Variables added to, or replacing those of, the inherited environment.
  std::vector<std::pair<std::string, std::string>> env{};
  /// The child is killed (SIGKILL) when it runs longer than this.
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
};

struct DrumoRun {
  /// Every byte the child wrote to standard output.
  std::string out;
  /// The exit status, or -1 when the child was ended by a signal.
  int status = -1;
  /// The signal that ended the child, 0 when it exited.
  int signal = 0;
  bool timedOut = false;
};

/// Runs DRUMO_BINARY with args (the words after the program name). Standard
/// error is left to the test process, so sanitizer reports show in its log.
DrumoRun RunDrumo(const std::vector<std::string>& args, const DrumoOptions& options);

/// In home, a configuration naming dbUrl, the user alice registered and her
/// feed "f" at url added, each command checked to succeed (a fatal failure
/// of the test otherwise): for the tests with a cluster of their own.
void RegisterWithFeed(const TempHome& home, std::string_view dbUrl, const std::string& url);

}  // namespace drumo::testing
