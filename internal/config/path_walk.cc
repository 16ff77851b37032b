#include "internal/config/path_walk.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "internal/common/format.h"
#include "internal/config/private_group.h"

namespace drumo::config {
namespace {

// As many symbolic links as the system follows in one path.
constexpr int kMaxLinks = 40;

// Refuses what another user could change or swap: it must belong to the
// user or root, and a directory or file must not be writable by others, nor
// by its group unless that is the user's private group (private_group.h).
// A directory with the sticky bit may be, since there only an entry's owner
// may rename or remove it (and every entry passed is checked in turn). A
// link's own mode means nothing.
Status checkOwner(const struct stat& st, std::string_view shown, std::string_view path) {
  const uid_t user = ::geteuid();
  if (st.st_uid != 0 && st.st_uid != user) {
    return Error{Sprintf("open %s: %s is owned by another user", {path, shown})};
  }
  const bool sticky = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
  if (S_ISLNK(st.st_mode) || sticky) return Status();
  if ((st.st_mode & S_IWOTH) != 0 || ((st.st_mode & S_IWGRP) != 0 && !isPrivateGroupOf(user, st.st_gid))) {
    return Error{Sprintf("open %s: %s is writable by other users", {path, shown})};
  }
  return Status();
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

}  // namespace

Error systemError(std::string_view operation, std::string_view path, int err) {
  return Error{Sprintf("%s %s: %s", {operation, path, SystemErrorText(err)})};
}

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

// A FIFO or device is refused before it is opened, so it can neither block
// nor answer without end.
Status checkFile(const FileLocation& at, const struct stat& st, std::string_view operation) {
  if (S_ISDIR(st.st_mode)) return systemError(operation, at.path, EISDIR);
  if (!S_ISREG(st.st_mode)) return Error{Sprintf("%s %s: not a regular file", {operation, at.path})};
  return checkOwner(st, cleanPath(at.directoryShown + "/" + at.name), at.path);
}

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

}  // namespace drumo::config
