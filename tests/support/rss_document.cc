/*
 * Builds RSS text by plain concatenation and, separately, flattens a decoded feed into lines that
 * tests can compare as strings.
 */
#include "tests/support/rss_document.h"

namespace drumo::testing {

std::string RssDocument(const std::vector<DocItem>& items) {
  std::string doc =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rss version=\"2.0\"><channel>\n"
      "<title>Test channel</title><link>http://example.com/</link><description>channel</description>\n";
  for (const DocItem& item : items) {
    // Nothing is escaped here: a title "a &amp; b" lands in the document unchanged, so a caller
    // controls the exact markup the parser sees.
    doc += "<item><title>" + item.title + "</title><link>" + item.link + "</link><description>" +
           item.description + "</description>";
    if (!item.pubDate.empty()) doc += "<pubDate>" + item.pubDate + "</pubDate>";
    doc += "</item>\n";
  }
  return doc + "</channel></rss>\n";
}

std::string DumpFeed(const rss::RSSFeed& feed) {
  const rss::RSSChannel& c = feed.Channel;
  // The brackets make empty values and stray spaces visible: an empty title prints as title=[].
  std::string out = "channel title=[" + c.Title + "] link=[" + c.Link + "] description=[" +
                    c.Description + "]\n";
  for (const rss::RSSItem& i : c.Item) {
    out += "item title=[" + i.Title + "] link=[" + i.Link + "] description=[" + i.Description +
           "] pubDate=[" + i.PubDate + "]\n";
  }
  return out;
}

}  // namespace drumo::testing
