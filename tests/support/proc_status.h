// What /proc tells about the test's own child processes: which one runs a
// given binary, and how much memory it has held at most.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string_view>

namespace drumo::testing {

/// The pid of a running child of this process that executes binary.
std::optional<pid_t> ChildRunning(std::string_view binary);

/// The peak resident set size (VmHWM) of pid in bytes.
std::optional<size_t> PeakResidentBytes(pid_t pid);

}  // namespace drumo::testing
