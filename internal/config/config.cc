// The configuration file on disk: where it lives, reading it whole and
// replacing it. A rewrite goes to a temporary file beside the file the path
// resolves to, which is then renamed over it: a link switched in between
// cannot make the write land in another file, and a failed write leaves the
// old content whole.

#include "internal/config/config.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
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
// As many symbolic links as the system follows in one path.
constexpr int kMaxLinks = 40;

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
  if (out.empty()) out = ".";
  return out;
}

// The file that path names once every symbolic link of its last element is
// followed; it need not exist. Errors are those of opening path.
Result<std::string> resolveLinks(const std::string& path) {
  std::string target = path;
  for (int hops = 0; hops < kMaxLinks; ++hops) {
    char link[PATH_MAX];
    ssize_t n = ::readlink(target.c_str(), link, sizeof link);
    if (n < 0 && (errno == EINVAL || errno == ENOENT)) return target;  // no link (any more)
    if (n < 0) return systemError("open", path, errno);
    std::string_view next(link, static_cast<size_t>(n));
    size_t slash = target.rfind('/');
    target = next.starts_with('/') || slash == std::string::npos
                 ? std::string(next)
                 : target.substr(0, slash + 1) + std::string(next);
  }
  return systemError("open", path, ELOOP);
}

// Writes all of text to fd; 0 or the error number.
int writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// A target that is no regular file (a device such as /dev/null) is written
// in place: renaming over it would replace the device.
Status writeInPlace(const std::string& path, const std::string& target, std::string_view text) {
  FileDescriptor fd(::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (fd.get() < 0) return systemError("open", path, errno);
  if (int err = writeAll(fd.get(), text); err != 0) return systemError("write", path, err);
  return Status();
}

}  // namespace

Status Config::SetUser(std::string_view currentUserName) {
  CurrentUserName = currentUserName;
  return writeFile(*this);
}

Result<Config> Read() {
  auto path = getConfigPath();
  if (!path) return path.error();
  auto text = ReadWholeFile(*path, kMaxFileBytes);
  if (!text) return text.error();
  return decode(*text);
}

Status writeFile(const Config& config) {
  std::string text = encode(config);
  auto path = getConfigPath();
  if (!path) return path.error();
  auto target = resolveLinks(*path);
  if (!target) return target.error();

  struct stat old {};
  const bool exists = ::stat(target->c_str(), &old) == 0;
  if (!exists && errno != ENOENT) return systemError("open", *path, errno);
  if (exists && !S_ISREG(old.st_mode)) return writeInPlace(*path, *target, text);
  // A file its permissions keep us from writing is not replaced either.
  if (exists && FileDescriptor(::open(target->c_str(), O_WRONLY | O_CLOEXEC)).get() < 0) {
    return systemError("open", *path, errno);
  }

  // mkostemp creates the file with mode 0600, narrowed by the mask; a
  // replaced file's mode and group are carried over.
  std::string temp = *target + ".XXXXXX";
  FileDescriptor fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) return systemError("open", *path, errno);
  int err = 0;
  if (exists && ::fchmod(fd.get(), old.st_mode & 07777) != 0) err = errno;
  if (exists) {
    // Only root may give the file to another owner; the mode is what counts.
    [[maybe_unused]] int ignored = ::fchown(fd.get(), old.st_uid, old.st_gid);
  }
  if (err == 0) err = writeAll(fd.get(), text);
  // On disk before it takes the old file's place, so a crash leaves one of
  // the two whole.
  if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
  if (err == 0 && ::rename(temp.c_str(), target->c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return systemError("write", *path, err);
  }
  return Status();
}

Result<std::string> getConfigPath() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return Error{"$HOME is not defined"};
  return cleanPath(std::string(home) + "/" + std::string(kFileName));
}

}  // namespace drumo::config
