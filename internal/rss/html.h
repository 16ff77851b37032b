// Decoding of HTML character references in text content, as browsers do it.
#pragma once

#include <string>

namespace drumo::rss {

/// Replaces the numeric and named character references in text, in one
/// left-to-right pass whose replacements are never rescanned. Markup stays.
/// Text without "&" is left untouched, without any copying.
void HtmlUnescapeInPlace(std::string& text);

}  // namespace drumo::rss
