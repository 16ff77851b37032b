// The HTML Standard's named character references, as a constant table.
#pragma once

#include <span>
#include <string_view>

namespace drumo::rss {

struct HtmlEntity {
  std::string_view name;  // without "&", with ";" where the name needs it
  std::string_view text;  // the replacement, UTF-8
};

/// Every named reference except nGt; and nLt;, sorted by name.
std::span<const HtmlEntity> HtmlEntities();

}  // namespace drumo::rss
