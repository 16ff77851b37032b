/*
 * Answers questions about processes from the files and links under /proc. ChildrenOf scans the
 * numeric directories and keeps those whose stat file names the given parent; ChildRunning takes
 * that list for the calling process and compares exe links. Processes may end between two reads,
 * so an unreadable entry counts as no match, not as an error.
 */
#include "tests/support/proc_status.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace drumo::testing {

namespace {

// The parent pid from /proc/<pid>/stat; the command name in parentheses may
// itself hold spaces and parentheses, so the fields are counted after the last ')'.
std::optional<pid_t> parentOf(const std::filesystem::path& proc) {
  std::ifstream in(proc / "stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  // With "42 (a) b) S 7 1", the last ')' leaves " S 7 1", so state takes S and ppid takes 7.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  char state = 0;
  pid_t ppid = 0;
  if (!(rest >> state >> ppid)) return std::nullopt;
  return ppid;
}

}  // namespace

std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> children;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ended since the listing yields nullopt, which equals no pid, so it is
    // skipped.
    if (parentOf(entry.path()) == parent) children.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return children;
}

std::optional<pid_t> ChildRunning(std::string_view binary) {
  std::error_code ec;
  // The exe link holds a resolved absolute path, so binary is resolved too before the two are
  // compared.
  std::filesystem::path want = std::filesystem::weakly_canonical(std::filesystem::path(binary), ec);
  for (pid_t child : ChildrenOf(getpid())) {
    std::error_code linkError;
    std::filesystem::path exe =
        std::filesystem::read_symlink(std::filesystem::path("/proc") / std::to_string(child) / "exe", linkError);
    if (!linkError && exe == want) return child;
  }
  return std::nullopt;
}

std::optional<size_t> PeakResidentBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("VmHWM:")) continue;
    std::istringstream value(line.substr(6));
    size_t kib = 0;
    // The kernel reports this line in units of 1024 bytes: 2048 becomes 2097152.
    if (value >> kib) return kib * 1024;
  }
  return std::nullopt;
}

}  // namespace drumo::testing
