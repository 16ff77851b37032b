// Runs the built drumo binary as a child process, the way a person would from
// a shell, and captures what it printed and how it ended.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace drumo::testing {

struct DrumoOptions {
  /// HOME of the child; every other variable is inherited unless env names it.
  /// ASAN_OPTIONS gets exitcode=86 appended, so that in a sanitizer build a
  /// memory error cannot pass for the failure status 1.
  std::string home;
  /// Bytes the child reads on standard input; /dev/null when absent.
  std::optional<std::string> input{};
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
  bool timedOut = false;
};

/// Runs DRUMO_BINARY with args (the words after the program name). Standard
/// error is left to the test process, so sanitizer reports show in its log.
DrumoRun RunDrumo(const std::vector<std::string>& args, const DrumoOptions& options);

}  // namespace drumo::testing
