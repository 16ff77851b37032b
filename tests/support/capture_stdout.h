// Capturing what code under test writes to standard output.
#pragma once

#include <functional>
#include <string>

namespace drumo::testing {

/// Everything written to standard output (the descriptor, stdio flushed)
/// while fn runs.
std::string CaptureStdout(const std::function<void()>& fn);

}  // namespace drumo::testing
