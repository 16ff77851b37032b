// Fixed-format text: a format with "%s" (or "%v") placeholders filled from
// arguments in order. Arguments are never read as formats themselves.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace drumo {

/// Returns format with each "%s" or "%v" replaced by the next argument.
std::string Sprintf(std::string_view format, std::initializer_list<std::string_view> args = {});

/// Writes Sprintf(format, args) to standard output and flushes it.
void Printf(std::string_view format, std::initializer_list<std::string_view> args = {});

/// While one lives, Printf gathers its text in blocks of whole calls when
/// standard output is not a terminal, and writes a block once it is large,
/// so a listing of many lines costs a few writes, each ending at a line's
/// end; the rest is written when it goes. On a terminal every call is
/// written at once, as without it. For one task's output; not nested.
class OutputBlocks {
 public:
  OutputBlocks();
  ~OutputBlocks();
  OutputBlocks(const OutputBlocks&) = delete;
  OutputBlocks& operator=(const OutputBlocks&) = delete;
};

/// Whether a Printf in this run failed to write (a full disk, a closed
/// descriptor). A broken pipe does not count: a reader that went away ends
/// the process by SIGPIPE, or, with SIGPIPE ignored, leaves the run's status
/// as it is.
bool StandardOutputFailed();

/// The operating system's description of errno value err, in lower case
/// ("no such file or directory").
std::string SystemErrorText(int err);

}  // namespace drumo
