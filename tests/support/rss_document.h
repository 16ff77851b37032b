// RSS 2.0 documents built in tests, one item per entry, and decoded records
// written out as text.
#pragma once

#include <string>
#include <vector>

#include "internal/rss/feed.h"

namespace drumo::testing {

/// The texts of one item, written into the document as they are (XML markup
/// and escapes included). pubDate is left out when empty.
struct DocItem {
  std::string title;
  std::string link;
  std::string description;
  std::string pubDate;
};

/// A UTF-8 RSS 2.0 document whose channel holds items in order.
std::string RssDocument(const std::vector<DocItem>& items);

/// The whole record as text, one line for the channel and one per item, so
/// that a mismatch shows every field.
std::string DumpFeed(const rss::RSSFeed& feed);

}  // namespace drumo::testing
