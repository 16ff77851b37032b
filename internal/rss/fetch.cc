#include "internal/rss/decode.h"
#include "internal/rss/html.h"
#include "internal/rss/http_client.h"
#include "internal/rss/rss.h"

namespace drumo::rss {

Result<RSSFeed> fetchFeed(const Context& ctx, std::string_view feedURL) {
  // The body goes to the decoder as it arrives, whatever the status code; the
  // transfer, and with it the body, ends inside Get on every path.
  FeedDecoder decoder;
  Status sent = HttpClient::Shared().Get(
      ctx, feedURL, [&decoder](std::string_view chunk) { return decoder.Write(chunk); });
  if (!sent.ok()) return sent.error();
  Result<RSSFeed> feed = decoder.Finish();
  if (!feed) return feed.error();

  HtmlUnescapeFeed(*feed);
  return feed;
}

}  // namespace drumo::rss
