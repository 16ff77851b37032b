// sources: internal/config/decode.cc internal/config/encode.cc internal/config/syntax.cc internal/common/utf8.cc internal/common/format.cc
// Reads arbitrary bytes as a configuration file. Whatever the reader
// accepts must survive being written and read again unchanged; whatever
// record is written must be readable.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/config/config.h"

namespace {

using drumo::config::Config;

void requireRoundTrip(const Config& config) {
  auto again = drumo::config::decode(drumo::config::encode(config));
  if (!again.has_value()) std::abort();
  // Bytes that are not valid UTF-8 are replaced when written, so compare
  // what a second round trip gives with the first.
  auto twice = drumo::config::decode(drumo::config::encode(*again));
  if (!twice.has_value()) std::abort();
  if (twice->DbUrl != again->DbUrl || twice->CurrentUserName != again->CurrentUserName) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto config = drumo::config::decode(text);
  if (config.has_value()) {
    // A record the reader produced holds valid UTF-8 only and comes back exactly.
    auto again = drumo::config::decode(drumo::config::encode(*config));
    if (!again.has_value()) std::abort();
    if (again->DbUrl != config->DbUrl || again->CurrentUserName != config->CurrentUserName) std::abort();
  } else if (config.error().message.empty()) {
    std::abort();
  }

  // The same bytes as the two texts of a record.
  size_t half = size / 2;
  requireRoundTrip(Config{std::string(text.substr(0, half)), std::string(text.substr(half))});
  return 0;
}
