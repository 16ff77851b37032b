// Decode-only rate of one RSS document as a scrape pass decodes it (the
// streaming decoder fed in 16 KiB pieces, then HTML decoding), best of
// several runs; printed as items per second and MB per second.
//
//   drumo_decode_file <file>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "internal/rss/decode.h"
#include "internal/rss/html.h"

int main(int argc, char** argv) {
  using namespace drumo::rss;
  if (argc != 2) {
    std::fprintf(stderr, "usage: drumo_decode_file <file>\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string doc = buffer.str();

  double best = 1e9;
  size_t items = 0;
  for (int run = 0; run < 10; ++run) {
    auto begun = std::chrono::steady_clock::now();
    FeedDecoder decoder;
    for (size_t at = 0; at < doc.size(); at += 16 * 1024) {
      if (!decoder.Write(std::string_view(doc).substr(at, 16 * 1024))) return 1;
    }
    drumo::Result<RSSFeed> feed = decoder.Finish();
    if (!feed) return 1;
    HtmlUnescapeFeed(*feed);
    items = feed->Channel.Item.size();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count());
  }
  std::printf("%.0f %.1f\n", items / best, doc.size() / best / 1e6);
  return 0;
}
