// UTF-8 sequence checks shared by the configuration writer and reader.
#pragma once

#include <cstddef>
#include <string_view>

namespace drumo::config {

/// The length of the valid UTF-8 sequence starting at text[at], or 0 when no
/// valid sequence starts there (stray continuation byte, truncated or
/// overlong sequence, encoded surrogate, code point above U+10FFFF).
size_t validSequenceLength(std::string_view text, size_t at);

/// The encoded U+FFFD replacement character.
inline constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

}  // namespace drumo::config
