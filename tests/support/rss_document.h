// RSS 2.0 documents built in tests, one item per entry.
#pragma once

#include <string>
#include <vector>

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

}  // namespace drumo::testing
