// Small checks and clean-ups of user-visible text. Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace drumo {

/// True when s is empty or holds only white space: ASCII tab, line feed,
/// vertical tab, form feed, carriage return and space, and the other Unicode
/// White_Space characters decoded from UTF-8 (U+0085, U+00A0, U+1680,
/// U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000). Invalid UTF-8,
/// U+200B and U+FEFF are not white space.
bool IsBlank(std::string_view s);

/// s with every control character except tab (C0, DEL and the UTF-8 encoded
/// C1 controls U+0080 to U+009F), every bidirectional mark, embedding,
/// override and isolate control (U+061C, U+200E, U+200F, U+202A to U+202E,
/// U+2066 to U+2069), the line and paragraph separators (U+2028, U+2029)
/// and the tag characters (U+E0000 to U+E007F) replaced by U+FFFD, so that
/// text others chose can neither steer the terminal, break its line nor
/// reorder or hide the rest of it. All other bytes, invalid UTF-8 included,
/// are kept.
std::string TerminalSafe(std::string_view s);

}  // namespace drumo
