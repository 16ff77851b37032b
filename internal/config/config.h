// The per-user configuration file ~/.drumoconfig.json: its path, its
// compact JSON form and the lenient reader whose error texts are fixed.
//
// The file is found by following its path one element at a time, symbolic
// links included, and is refused ("open <path>: <what> is owned by another
// user" or "... is writable by other users") when anything on the way could
// be changed by another user: every directory, link and the file itself
// must belong to the user or root, and no directory or file may be writable
// by others, nor by its group unless that is the user's private group,
// save a directory with the sticky bit (as /tmp), where only an entry's
// owner may rename or remove it. The file must be a regular file ("read
// <path>: not a regular file" otherwise, at once, a FIFO too).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "internal/common/result.h"

namespace drumo::config {

/// Where Read found the file: the directory that holds it, kept open, and
/// its name there.
struct FileLocation;

struct Config {
  std::string DbUrl;
  std::string CurrentUserName;
  /// Set by Read: the rewrite goes to the file the read found, even when a
  /// link on its path has been switched since. Null for a record made in
  /// memory, whose rewrite finds the file from the path itself.
  std::shared_ptr<const FileLocation> Location{};

  /// Sets CurrentUserName (kept even when the write fails) and rewrites the file.
  Status SetUser(std::string_view currentUserName);
};

/// Upper bound on the configuration file; a longer one fails Read with
/// "read <path>: file too large" (a file may grow while it is read).
inline constexpr size_t kMaxFileBytes = size_t{1} << 20;

/// Reads the configuration file; never creates it.
Result<Config> Read();

/// Encodes config and replaces the file at config.Location, or where the
/// path leads (symbolic links followed and kept), by a new one renamed over
/// it, with the old file's mode, or 0600 under the mask when there was none.
Status writeFile(const Config& config);

/// HOME + "/.drumoconfig.json", lexically cleaned.
Result<std::string> getConfigPath();

/// The compact JSON text the file holds for config.
std::string encode(const Config& config);

/// Decodes a file's text into a record, with the reader's exact error texts.
Result<Config> decode(std::string_view text);

}  // namespace drumo::config
