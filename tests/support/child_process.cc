/*
 * Prepares what execve takes and decodes what waitpid gives back. DrumoExec copies the words into
 * its own strings first and only then takes pointers to them, so the object has to live until
 * execve has read the arrays.
 */
#include "tests/support/child_process.h"

#include <sys/wait.h>

#include <cerrno>
#include <map>

extern char** environ;

namespace drumo::testing {

namespace {

std::vector<std::string> environmentWith(const std::string& home, const EnvVars& extra) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    size_t eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  vars["HOME"] = home;
  std::string& asan = vars["ASAN_OPTIONS"];
  // Colons separate the options: an inherited detect_leaks=0 becomes detect_leaks=0:exitcode=86.
  asan += asan.empty() ? "exitcode=86" : ":exitcode=86";
  // Applied last, so an ASAN_OPTIONS in extra replaces the whole value, exitcode=86 included.
  for (const auto& [name, value] : extra) vars[name] = value;

  std::vector<std::string> env;
  for (const auto& [name, value] : vars) env.push_back(name + "=" + value);
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& words) {
  std::vector<char*> out;
  // These point into words itself, so adding to words afterwards could leave them dangling.
  for (std::string& w : words) out.push_back(w.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

DrumoExec::DrumoExec(const std::vector<std::string>& args, const std::string& home, const EnvVars& extra)
    : argWords_{DRUMO_BINARY}, envWords_(environmentWith(home, extra)) {
  argWords_.insert(argWords_.end(), args.begin(), args.end());
  argv_ = pointers(argWords_);
  envp_ = pointers(envWords_);
}

int ExitStatus(int wstatus) { return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1; }

std::optional<int> WaitChild(pid_t pid) {
  int wstatus = 0;
  // EINTR means a signal handler cut the wait short, not that the child ended, so wait again.
  while (waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  return wstatus;
}

int ReapChild(pid_t pid) {
  std::optional<int> wstatus = WaitChild(pid);
  return wstatus ? ExitStatus(*wstatus) : -1;
}

}  // namespace drumo::testing
