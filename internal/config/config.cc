// The configuration file on disk: where it lives, reading it whole and
// replacing its content.

#include "internal/config/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/common/file.h"
#include "internal/common/format.h"

namespace drumo::config {

namespace {

constexpr std::string_view kFileName = ".drumoconfig.json";

Error systemError(std::string_view operation, std::string_view path, int err) {
  return Error{Sprintf("%s %s: %s", {operation, path, SystemErrorText(err)})};
}

// Lexical cleaning: one slash between elements, "." dropped, ".." takes
// the element before it with it (and is dropped right after the root), no
// trailing slash. Symbolic links are not looked at.
std::string cleanPath(std::string_view path) {
  bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> elements;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view element = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (!elements.empty() && elements.back() != "..") {
        elements.pop_back();
        continue;
      }
      if (rooted) continue;
    }
    elements.push_back(element);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out += '/';
    out += elements[i];
  }
  // push_back, not = ".": GCC 12 at -O3 takes the assignment for an
  // overlapping copy (-Wrestrict).
  if (out.empty()) out.push_back('.');
  return out;
}

}  // namespace

Status Config::SetUser(std::string_view currentUserName) {
  CurrentUserName = currentUserName;
  return writeFile(*this);
}

Result<Config> Read() {
  auto path = getConfigPath();
  if (!path) return path.error();
  auto text = ReadWholeFile(*path);
  if (!text) return text.error();
  return decode(*text);
}

Status writeFile(const Config& config) {
  std::string text = encode(config);
  auto path = getConfigPath();
  if (!path) return path.error();
  // Mode 0600 applies only when the file is created; an existing file keeps
  // its permissions and owner, and a symbolic link is followed.
  FileDescriptor fd(::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0) return systemError("open", *path, errno);
  size_t written = 0;
  while (written < text.size()) {
    ssize_t n = ::write(fd.get(), text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return systemError("write", *path, errno);
    if (n == 0) return Error{Sprintf("write %s: unexpected EOF", {*path})};
    written += static_cast<size_t>(n);
  }
  return Status();
}

Result<std::string> getConfigPath() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return Error{"$HOME is not defined"};
  return cleanPath(std::string(home) + "/" + std::string(kFileName));
}

}  // namespace drumo::config
