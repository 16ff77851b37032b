// Everything a piece of code writes to the process's standard output, for
// tests of the fixed lines a pass prints. Standard output is the process's:
// nothing else may print while fn runs.
#pragma once

#include <functional>
#include <string>

namespace drumo::testing {

/// Runs fn with standard output sent to a file of its own; what it wrote.
std::string CaptureStdout(const std::function<void()>& fn);

}  // namespace drumo::testing
