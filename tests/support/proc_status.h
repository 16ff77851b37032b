// What /proc tells about processes: a process's children, which child of
// the test runs a given binary, and how much memory one has held at most.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace drumo::testing {

/// The pids of the running children of parent.
std::vector<pid_t> ChildrenOf(pid_t parent);

/// The pid of a running child of this process that executes binary.
std::optional<pid_t> ChildRunning(std::string_view binary);

/// The peak resident set size (VmHWM) of pid in bytes.
std::optional<size_t> PeakResidentBytes(pid_t pid);

}  // namespace drumo::testing
