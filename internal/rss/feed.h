// The decoded RSS document: plain records owned by whoever holds them. Kept
// apart from rss.h so that the decoder depends on nothing but these.
#pragma once

#include <string>
#include <vector>

namespace drumo::rss {

struct RSSItem {
  std::string Title;
  std::string Link;
  std::string Description;
  std::string PubDate;
};

struct RSSChannel {
  std::string Title;
  std::string Link;
  std::string Description;
  std::vector<RSSItem> Item;
};

struct RSSFeed {
  RSSChannel Channel;
};

}  // namespace drumo::rss
