// The per-user configuration file ~/.drumoconfig.json: its path, its
// compact JSON form and the lenient reader whose error texts are fixed.
#pragma once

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

/// Reads the configuration file; never creates it.
Result<Config> Read();

/// Encodes config and replaces the file's content (created 0600 when missing).
Status writeFile(const Config& config);

/// HOME + "/.drumoconfig.json", lexically cleaned.
Result<std::string> getConfigPath();

/// The compact JSON text the file holds for config.
std::string encode(const Config& config);

/// Decodes a file's text into a record, with the reader's exact error texts.
Result<Config> decode(std::string_view text);

}  // namespace drumo::config
