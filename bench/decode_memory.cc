// Peak memory of decoding a 100 MB RSS body streamed in 16 KiB chunks from a
// generator, so that the body is never held whole. Items carry small text
// fields and much skipped content. Exits 1 when the peak RSS reaches 40 MB.
#include <sys/resource.h>

#include <cstdio>
#include <string>

#include "bench/feed_generator.h"
#include "internal/rss/decode.h"
#include "internal/rss/html.h"

int main() {
  constexpr size_t kBody = size_t{100} << 20;
  constexpr size_t kChunk = 16 * 1024;
  constexpr long kGoalKiB = 40 * 1024;

  drumo::bench::FeedGenerator gen(kBody, 20);
  drumo::rss::FeedDecoder decoder;
  std::string buffer;
  size_t total = 0;
  bool more = true;
  while (more) {
    more = gen.Next(buffer);
    if (buffer.size() >= kChunk || (!more && !buffer.empty())) {
      total += buffer.size();
      if (drumo::Status s = decoder.Write(buffer); !s) {
        std::printf("decode failed: %s\n", s.error().message.c_str());
        return 1;
      }
      buffer.clear();
    }
  }
  drumo::Result<drumo::rss::RSSFeed> feed = decoder.Finish();
  if (!feed) {
    std::printf("decode failed: %s\n", feed.error().message.c_str());
    return 1;
  }
  for (drumo::rss::RSSItem& item : feed->Channel.Item) {
    drumo::rss::HtmlUnescapeInPlace(item.Title);
    drumo::rss::HtmlUnescapeInPlace(item.Description);
  }

  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("decoded %zu bytes, %zu items; peak RSS %ld KiB (goal < %ld KiB)\n", total,
              feed->Channel.Item.size(), usage.ru_maxrss, kGoalKiB);
  return usage.ru_maxrss < kGoalKiB ? 0 : 1;
}
