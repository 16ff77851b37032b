// The pieces every test that starts the built drumo binary needs: its
// argument and environment arrays for execve, and reaping the child.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace drumo::testing {

/// Variables set in a child's environment, replacing inherited ones.
using EnvVars = std::vector<std::pair<std::string, std::string>>;

/// The arrays execve needs to run DRUMO_BINARY with args (the words after the
/// program name) in this process's environment, HOME set to home and then
/// each of extra set. ASAN_OPTIONS gets exitcode=86 appended, so that in a
/// sanitizer build a memory error cannot pass for the failure status 1.
/// Built before fork: the child then only reads them.
class DrumoExec {
 public:
  DrumoExec(const std::vector<std::string>& args, const std::string& home, const EnvVars& extra = {});
  DrumoExec(const DrumoExec&) = delete;
  DrumoExec& operator=(const DrumoExec&) = delete;

  char* const* Argv() const { return argv_.data(); }
  char* const* Envp() const { return envp_.data(); }

 private:
  std::vector<std::string> argWords_;
  std::vector<std::string> envWords_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

/// The exit status in a wait status, -1 when a signal ended the child.
int ExitStatus(int wstatus);

/// Waits for the child pid to end; its wait status, absent when it cannot be
/// waited for.
std::optional<int> WaitChild(pid_t pid);

/// Waits for the child pid to end; its exit status, -1 when a signal ended it
/// or it cannot be waited for.
int ReapChild(pid_t pid);

}  // namespace drumo::testing
