// The configuration file on disk: reading it whole and replacing it, in the
// directory the walk (path_walk.h) found it in. A rewrite goes to a
// temporary file in that directory, which is then renamed over the file: a
// link switched meanwhile cannot make the write land in another file, and a
// failed write leaves the old content whole.

#include "internal/config/config.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "internal/common/file.h"
#include "internal/config/path_walk.h"

namespace drumo::config {

namespace {

constexpr std::string_view kFileName = ".drumoconfig.json";
// Tries at a free temporary name before giving up, as mkstemp makes them.
constexpr int kTempNameTries = 100;

Result<std::string> readFile(const FileLocation& at) {
  struct stat st {};
  if (::fstatat(at.directory.get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return systemError("open", at.path, errno);
  }
  if (Status s = checkFile(at, st, "read"); !s) return s.error();
  // O_NONBLOCK: should a FIFO take the file's place now, opening it
  // cannot wait for a writer; what was opened is checked again.
  FileDescriptor fd(
      ::openat(at.directory.get(), at.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return systemError("open", at.path, errno);
  if (Status s = checkFile(at, st, "read"); !s) return s.error();
  return ReadRest(fd.get(), at.path, kMaxFileBytes);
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

// Creates a new file, mode 0600 under the mask, beside at.name: its name
// goes to temp. 0 or the error number.
int createTemporary(const FileLocation& at, std::string& temp, FileDescriptor& fd) {
  static constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < kTempNameTries; ++attempt) {
    unsigned char random[6];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return errno;
    temp = at.name + ".";
    for (unsigned char byte : random) temp += kLetters[byte % kLetters.size()];
    fd = FileDescriptor(::openat(at.directory.get(), temp.c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() >= 0) return 0;
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

Status replaceFile(const FileLocation& at, std::string_view text) {
  const int dir = at.directory.get();
  struct stat old {};
  const bool exists = ::fstatat(dir, at.name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists && errno != ENOENT) return systemError("open", at.path, errno);
  if (exists) {
    if (Status s = checkFile(at, old, "open"); !s) return s;
    // A file its permissions keep us from writing is not replaced either.
    if (FileDescriptor(::openat(dir, at.name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)).get() < 0) {
      return systemError("open", at.path, errno);
    }
  }

  // A replaced file's mode and group are carried over.
  std::string temp;
  FileDescriptor fd;
  if (int err = createTemporary(at, temp, fd); err != 0) return systemError("open", at.path, err);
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
  if (err == 0 && ::renameat(dir, temp.c_str(), dir, at.name.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlinkat(dir, temp.c_str(), 0);
    return systemError("write", at.path, err);
  }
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
  auto at = locate(*path);
  if (!at) return at.error();
  auto text = readFile(**at);
  if (!text) return text.error();
  auto config = decode(*text);
  if (!config) return config.error();
  config->Location = std::move(*at);
  return config;
}

Status writeFile(const Config& config) {
  std::string text = encode(config);
  std::shared_ptr<const FileLocation> at = config.Location;
  if (at == nullptr) {
    auto path = getConfigPath();
    if (!path) return path.error();
    auto found = locate(*path);
    if (!found) return found.error();
    at = std::move(*found);
  }
  return replaceFile(*at, text);
}

Result<std::string> getConfigPath() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return Error{"$HOME is not defined"};
  return cleanPath(std::string(home) + "/" + std::string(kFileName));
}

}  // namespace drumo::config
