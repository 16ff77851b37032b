// Decoding of HTML character references in text content, as browsers do it.
#pragma once

#include <string>

#include "internal/rss/feed.h"

namespace drumo::rss {

/// Replaces the numeric and named character references in text, in one
/// left-to-right pass whose replacements are never rescanned. Markup stays.
/// Text without "&" is left untouched, without any copying.
void HtmlUnescapeInPlace(std::string& text);

/// HTML-decodes the texts of a decoded feed that are read as HTML: the
/// channel's title and description, and each item's title and description.
/// Links and publication dates stay as the XML decoder delivered them.
void HtmlUnescapeFeed(RSSFeed& feed);

}  // namespace drumo::rss
