// The configuration file on disk: where it lives, reading it whole and
// replacing it. The path is walked one element at a time from the root (or
// the working directory), each symbolic link read here rather than by the
// kernel, so that every directory, link and file passed is checked as it is
// met, and the directory that holds the file stays open. A rewrite goes to
// a temporary file in that directory, which is then renamed over the file:
// a link switched meanwhile cannot make the write land in another file, and
// a failed write leaves the old content whole.

#include "internal/config/config.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/common/file.h"
#include "internal/common/format.h"

namespace drumo::config {

struct FileLocation {
  std::string path;  // the configuration path, which every error names
  FileDescriptor directory;
  std::string directoryShown;  // the directory's path as walked, for errors
  std::string name;
};

namespace {

constexpr std::string_view kFileName = ".drumoconfig.json";
// As many symbolic links as the system follows in one path.
constexpr int kMaxLinks = 40;
// Tries at a free temporary name before giving up, as mkstemp makes them.
constexpr int kTempNameTries = 100;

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

// Refuses what another user could change or swap: it must belong to the
// user or root, and a directory or file must not be writable by group or
// others unless it is a directory with the sticky bit, where only an
// entry's owner may rename or remove it (and every entry passed is checked
// in turn). A link's own mode means nothing.
Status checkOwner(const struct stat& st, std::string_view shown, std::string_view path) {
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return Error{Sprintf("open %s: %s is owned by another user", {path, shown})};
  }
  const bool sticky = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
  if (!S_ISLNK(st.st_mode) && !sticky && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Error{Sprintf("open %s: %s is writable by other users", {path, shown})};
  }
  return Status();
}

// Refuses a file found that is not a regular file, or that another user
// could change. A FIFO or device is refused before it is opened, so it can
// neither block nor answer without end.
Status checkFile(const FileLocation& at, const struct stat& st, std::string_view operation) {
  if (S_ISDIR(st.st_mode)) return systemError(operation, at.path, EISDIR);
  if (!S_ISREG(st.st_mode)) return Error{Sprintf("%s %s: not a regular file", {operation, at.path})};
  return checkOwner(st, cleanPath(at.directoryShown + "/" + at.name), at.path);
}

// Puts the elements of text on the stack of those still to walk, its first
// on top. A trailing slash leaves "." last, so what precedes it must be a
// directory.
void pushElements(std::vector<std::string>& rest, std::string_view text) {
  if (text.ends_with('/')) rest.emplace_back(".");
  size_t end = text.size();
  while (end > 0) {
    size_t slash = text.rfind('/', end - 1);
    size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
    if (begin < end) rest.emplace_back(text.substr(begin, end - begin));
    if (slash == std::string_view::npos) break;
    end = slash;
  }
}

// Makes the root, or the working directory, the one the walk stands in.
Status enterStart(FileLocation& at, bool rooted) {
  const char* start = rooted ? "/" : ".";
  FileDescriptor fd(::open(start, O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return systemError("open", at.path, errno);
  if (Status s = checkOwner(st, start, at.path); !s) return s;
  at.directory = std::move(fd);
  // A new string moved in: GCC 12 at -O3 takes the assignment of the
  // characters for an overlapping copy (-Wrestrict).
  at.directoryShown = std::string(start);
  return Status();
}

// Walks path to the directory that holds its last element once every link
// is followed, checking each directory and link on the way. The last
// element need not exist; the caller looks at what it is.
Result<std::shared_ptr<FileLocation>> locate(const std::string& path) {
  auto at = std::make_shared<FileLocation>();
  at->path = path;
  if (Status s = enterStart(*at, path.starts_with('/')); !s) return s.error();
  std::vector<std::string> rest;
  pushElements(rest, path);
  int links = 0;
  while (!rest.empty()) {
    std::string name = std::move(rest.back());
    rest.pop_back();
    FileDescriptor fd(::openat(at->directory.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 && errno == ENOENT && rest.empty()) {  // a file still to create
      at->name = std::move(name);
      return at;
    }
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return systemError("open", path, errno);
    const std::string shown = cleanPath(at->directoryShown + "/" + name);
    if (S_ISLNK(st.st_mode)) {
      if (Status s = checkOwner(st, shown, path); !s) return s.error();
      if (++links > kMaxLinks) return systemError("open", path, ELOOP);
      char text[PATH_MAX];
      ssize_t n = ::readlinkat(fd.get(), "", text, sizeof text);
      if (n < 0) return systemError("open", path, errno);
      if (static_cast<size_t>(n) == sizeof text) return systemError("open", path, ENAMETOOLONG);
      std::string_view target(text, static_cast<size_t>(n));
      pushElements(rest, target);
      if (target.starts_with('/')) {
        if (Status s = enterStart(*at, true); !s) return s.error();
      }
      continue;
    }
    if (rest.empty()) {
      at->name = std::move(name);
      return at;
    }
    if (!S_ISDIR(st.st_mode)) return systemError("open", path, ENOTDIR);
    if (Status s = checkOwner(st, shown, path); !s) return s.error();
    at->directory = std::move(fd);
    at->directoryShown = shown;
  }
  // A link's text always adds an element, and the path ends in the file name.
  return systemError("open", path, ENOENT);
}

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
