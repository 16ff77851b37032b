// Throughput of decoding an RSS body as fetchFeed does it (the streaming
// decoder, then HTML decoding of the titles and descriptions), against a
// bare expat scan of the same bytes; both fed in 16 KiB chunks.
#include <expat.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>

#include "bench/feed_generator.h"
#include "internal/rss/decode.h"
#include "internal/rss/html.h"

namespace drumo::rss {
namespace {

constexpr size_t kChunk = 16 * 1024;

// Generates the document for a size on the first request and keeps it, so both benchmarks read the
// same bytes and generation stays outside the timed loops. References into a std::map stay valid
// when another size is added. A request for 10 sets a target of 10 << 20 = 10485760 bytes.
const std::string& Document(int megabytes) {
  static std::map<int, std::string> documents;
  std::string& doc = documents[megabytes];
  if (doc.empty()) {
    bench::FeedGenerator gen(size_t(megabytes) << 20, 1);
    while (gen.Next(doc)) {
    }
  }
  return doc;
}

void BM_BareExpatScan(benchmark::State& state) {
  const std::string& doc = Document(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // A finished expat parser takes no more input until it is reset, so each iteration creates its
    // own. No handlers are set, which leaves parsing itself as the cost.
    std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(
        XML_ParserCreate("UTF-8"), XML_ParserFree);
    for (size_t at = 0; at < doc.size(); at += kChunk) {
      const std::string_view piece = std::string_view(doc).substr(at, kChunk);
      if (XML_Parse(parser.get(), piece.data(), static_cast<int>(piece.size()), XML_FALSE) !=
          XML_STATUS_OK) {
        state.SkipWithError("expat rejected the document");
        return;
      }
    }
    // The empty final call marks the end of input; an element left open is reported only here.
    if (XML_Parse(parser.get(), nullptr, 0, XML_TRUE) != XML_STATUS_OK) {
      state.SkipWithError("expat rejected the document");
      return;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
}

void BM_FeedDecoder(benchmark::State& state) {
  const std::string& doc = Document(static_cast<int>(state.range(0)));
  size_t items = 0;
  for (auto _ : state) {
    FeedDecoder decoder;
    for (size_t at = 0; at < doc.size(); at += kChunk) {
      if (!decoder.Write(std::string_view(doc).substr(at, kChunk))) {
        state.SkipWithError("decoder rejected the document");
        return;
      }
    }
    Result<RSSFeed> feed = decoder.Finish();
    if (!feed) {
      state.SkipWithError("decoder rejected the document");
      return;
    }
    // Needs the completed record, so it follows Finish, and it stays inside the timed loop so that
    // its cost counts.
    HtmlUnescapeFeed(*feed);
    items = feed->Channel.Item.size();
    // Keeps the compiler from discarding the decoded feed as an unused result.
    benchmark::DoNotOptimize(feed);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
  state.counters["items"] = double(items);
}

BENCHMARK(BM_BareExpatScan)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FeedDecoder)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace drumo::rss

BENCHMARK_MAIN();
