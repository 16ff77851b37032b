#include "internal/rss/decode.h"
#include "internal/rss/html.h"
#include "internal/rss/http_client.h"
#include "internal/rss/rss.h"

namespace drumo::rss {

Result<RSSFeed> fetchFeed(const Context& ctx, std::string_view feedURL) {
  // The body goes to the decoder as it arrives, whatever the status code; the
  // transfer, and with it the body, ends inside Get on every path. Once the
  // document element has ended nothing more is read: what follows it never
  // counts, and neither does a transfer that breaks down after it.
  FeedDecoder decoder;
  Status sent = HttpClient::Shared().Get(
      ctx, feedURL, [&decoder](std::string_view chunk) -> Result<BodyWant> {
        if (Status s = decoder.Write(chunk); !s) return s.error();
        return decoder.Done() ? BodyWant::kEnough : BodyWant::kMore;
      });
  // Input the decoder held back may end the document: then a transfer that
  // broke down after it does not count either. A cancelled one always does.
  if (!sent.ok() && ctx.Cancelled()) return sent.error();
  Result<RSSFeed> feed = decoder.Finish();
  if (!feed) return sent.ok() ? feed.error() : sent.error();

  HtmlUnescapeFeed(*feed);
  return feed;
}

}  // namespace drumo::rss
