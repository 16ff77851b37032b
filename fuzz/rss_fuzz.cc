// sources: internal/rss/decode.cc internal/rss/bounded_expat.cc
// libs: -lexpat
// Any bytes as a response body, fed whole and in pseudo-random chunks (the
// splits derive from the input, so runs are reproducible): both ways agree
// on success or failure and on the record, and an error is final.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/rss/decode.h"

namespace {

using drumo::Result;
using drumo::rss::FeedDecoder;
using drumo::rss::RSSFeed;

bool Same(const RSSFeed& a, const RSSFeed& b) {
  const auto& x = a.Channel;
  const auto& y = b.Channel;
  if (x.Title != y.Title || x.Link != y.Link || x.Description != y.Description ||
      x.Item.size() != y.Item.size()) {
    return false;
  }
  for (size_t i = 0; i < x.Item.size(); ++i) {
    const auto& p = x.Item[i];
    const auto& q = y.Item[i];
    if (p.Title != q.Title || p.Link != q.Link || p.Description != q.Description ||
        p.PubDate != q.PubDate) {
      return false;
    }
  }
  return true;
}

Result<RSSFeed> DecodeChunked(std::string_view body) {
  uint64_t state = 1469598103934665603ull;  // FNV-1a of the body seeds the splits
  for (unsigned char c : body) state = (state ^ c) * 1099511628211ull;
  FeedDecoder decoder;
  bool failed = false;
  while (!body.empty()) {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    const size_t n = std::min<size_t>(body.size(), 1 + state % 64);
    const bool ok = decoder.Write(body.substr(0, n)).ok();
    if (failed && ok) std::abort();  // an error must stay
    failed = !ok;
    body.remove_prefix(n);
  }
  Result<RSSFeed> r = decoder.Finish();
  if (failed && r) std::abort();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  FeedDecoder whole_decoder;
  Result<RSSFeed> whole =
      whole_decoder.Write(body) ? whole_decoder.Finish() : Result<RSSFeed>(drumo::Error{"write"});
  Result<RSSFeed> chunked = DecodeChunked(body);
  if (whole.has_value() != chunked.has_value()) std::abort();
  if (whole && !Same(*whole, *chunked)) std::abort();
  return 0;
}
