// UTF-8 checks, decoding and encoding shared by the configuration file, the
// name check and the HTML reference decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace drumo {

/// The length of the valid UTF-8 sequence starting at text[at], or 0 when no
/// valid sequence starts there (stray continuation byte, truncated or
/// overlong sequence, encoded surrogate, code point above U+10FFFF).
size_t ValidSequenceLength(std::string_view text, size_t at);

/// Decodes the valid sequence at text[at] and advances at past it; returns -1
/// and leaves at unchanged when no valid sequence starts there.
int32_t DecodeRune(std::string_view text, size_t& at);

/// Writes cp as UTF-8 into out (room for 4 bytes) and returns the length.
size_t EncodeUtf8(char32_t cp, char* out);

/// Appends cp as UTF-8.
void AppendUtf8(std::string& out, char32_t cp);

/// The encoded U+FFFD replacement character.
inline constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

}  // namespace drumo
