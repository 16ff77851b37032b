// The walk to the configuration file: its path followed one element at a
// time from the root (or the working directory), each symbolic link read
// here rather than by the kernel, so that every directory, link and file
// passed is checked as it is met, and the directory that holds the file
// stays open for the read and the rewrite.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>
#include <string_view>

#include "internal/common/file.h"
#include "internal/common/result.h"

namespace drumo::config {

/// Where the walk found the file: the directory that holds it, kept open,
/// and its name there.
struct FileLocation {
  std::string path;  // the configuration path, which every error names
  FileDescriptor directory;
  std::string directoryShown;  // the directory's path as walked, for errors
  std::string name;
};

/// "<operation> <path>: <the system's text for err>".
Error systemError(std::string_view operation, std::string_view path, int err);

/// Lexical cleaning: one slash between elements, "." dropped, ".." takes
/// the element before it with it (and is dropped right after the root), no
/// trailing slash. Symbolic links are not looked at.
std::string cleanPath(std::string_view path);

/// Refuses a file found (st, as at names it) that is not a regular file, or
/// that another user could change; operation is the word its errors begin
/// with.
Status checkFile(const FileLocation& at, const struct stat& st, std::string_view operation);

/// Walks path to the directory that holds its last element once every link
/// is followed, checking each directory and link on the way. The last
/// element need not exist; the caller looks at what it is.
Result<std::shared_ptr<FileLocation>> locate(const std::string& path);

}  // namespace drumo::config
