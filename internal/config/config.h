// The per-user configuration file ~/.drumoconfig.json: its path, its
// compact JSON form and the lenient reader whose error texts are fixed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/common/result.h"

namespace drumo::config {

struct Config {
  std::string DbUrl;
  std::string CurrentUserName;

  /// Sets CurrentUserName (kept even when the write fails) and rewrites the file.
  Status SetUser(std::string_view currentUserName);
};

/// Upper bound on the configuration file; a longer one fails Read with
/// "read <path>: file too large" (a path that names /dev/zero would grow
/// without end).
inline constexpr size_t kMaxFileBytes = size_t{1} << 20;

/// Reads the configuration file; never creates it.
Result<Config> Read();

/// Encodes config and replaces the file the path resolves to (symbolic
/// links followed and kept) by a new one renamed over it, with the old
/// file's mode, or 0600 under the mask when there was none.
Status writeFile(const Config& config);

/// HOME + "/.drumoconfig.json", lexically cleaned.
Result<std::string> getConfigPath();

/// The compact JSON text the file holds for config.
std::string encode(const Config& config);

/// Decodes a file's text into a record, with the reader's exact error texts.
Result<Config> decode(std::string_view text);

}  // namespace drumo::config
