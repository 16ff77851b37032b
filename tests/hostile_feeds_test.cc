// agg against feed servers that misbehave: huge, deep, malformed, slow,
// truncated, compressed or redirecting answers, and documents that make the
// XML parser keep much or work long. Each must end its pass with a clean
// failure line or a correct record, keep memory bounded, leave what was
// stored before alone, and let the next pass run.
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/drumo_test.h"
#include "tests/support/http_server.h"
#include "tests/support/proc_status.h"
#include "tests/support/pty.h"
#include "tests/support/rss_document.h"

namespace drumo::testing {
namespace {

using namespace std::chrono_literals;

constexpr size_t kMiB = size_t{1} << 20;
// Every hostile document leaves agg below this peak: a streamed body and a
// bounded record never need more, while holding a 200 MB body, a 250 MiB
// title or millions of items would far exceed it. The sanitizers' shadow
// memory and quarantine come on top, and their reservations rule out a
// data limit.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kPeakBound = 600 * kMiB;
constexpr rlim_t kDataLimit = RLIM_INFINITY;
#else
constexpr size_t kPeakBound = 64 * kMiB;
// Under this limit a document that grows agg without bound ends in a failed
// allocation instead of swamping the machine.
constexpr rlim_t kDataLimit = 256 * kMiB;
#endif

const std::string kFetching = "Fetching feed 'hostile'\r\n";
const std::string kFailed = kFetching + "Failed to fetch feed 'hostile'\r\n";
const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

/// Answers the first request with first and every later one with later.
Handler FirstThen(Handler first, Handler later) {
  auto served = std::make_shared<std::atomic<bool>>(false);
  return [=](const HttpRequest& req, ResponseWriter& w) {
    if (!served->exchange(true)) {
      first(req, w);
    } else {
      later(req, w);
    }
  };
}

/// text repeated up to at least size bytes.
std::string Repeat(std::string_view text, size_t size) {
  std::string out;
  out.reserve(size + text.size());
  while (out.size() < size) out += text;
  return out;
}

std::string Nest(std::string_view name, size_t depth, std::string_view inner = "") {
  std::string open = "<" + std::string(name) + ">";
  std::string close = "</" + std::string(name) + ">";
  std::string out;
  out.reserve(depth * (open.size() + close.size()) + inner.size());
  for (size_t i = 0; i < depth; ++i) out += open;
  out += inner;
  for (size_t i = 0; i < depth; ++i) out += close;
  return out;
}

std::string Item(std::string_view title) {
  return "<item><title>" + std::string(title) + "</title><link>http://example.com/" + std::string(title) +
         "</link></item>";
}

/// A gzip body that inflates to head, mib MiB of spaces, then tail, made
/// without the inflated text ever existing: after a full flush deflate starts
/// afresh, so every MiB of spaces compresses to the same bytes and one
/// compressed MiB is sent mib times. The trailer's CRC is combined the same way.
struct PaddedGzip {
  std::string start;  // gzip header and the compressed head
  std::string piece;  // one MiB of spaces, compressed
  size_t count = 0;
  std::string end;  // the compressed tail and the trailer

  size_t Size() const { return start.size() + piece.size() * count + end.size(); }
};

std::string DeflateSome(z_stream& z, std::string_view in, int flush) {
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  char buf[65536];
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = deflate(&z, flush);
    out.append(buf, sizeof buf - z.avail_out);
  } while (flush == Z_FINISH ? rc == Z_OK : z.avail_out == 0);
  return out;
}

void PutLE32(std::string& out, uLong v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

PaddedGzip MakePaddedGzip(std::string_view head, size_t mib, std::string_view tail) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
  const std::string spaces(kMiB, ' ');
  PaddedGzip g;
  g.start = std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10) + DeflateSome(z, head, Z_FULL_FLUSH);
  g.piece = DeflateSome(z, spaces, Z_FULL_FLUSH);
  EXPECT_EQ(DeflateSome(z, spaces, Z_FULL_FLUSH), g.piece) << "a flushed MiB of spaces does not always compress alike";
  g.count = mib;
  g.end = DeflateSome(z, tail, Z_FINISH);
  deflateEnd(&z);

  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(head.data()), static_cast<uInt>(head.size()));
  const uLong pieceCrc = crc32(0, reinterpret_cast<const Bytef*>(spaces.data()), static_cast<uInt>(spaces.size()));
  for (size_t i = 0; i < mib; ++i) crc = crc32_combine(crc, pieceCrc, static_cast<z_off_t>(kMiB));
  crc = crc32_combine(crc, crc32(0, reinterpret_cast<const Bytef*>(tail.data()), static_cast<uInt>(tail.size())),
                      static_cast<z_off_t>(tail.size()));
  PutLE32(g.end, crc);
  PutLE32(g.end, static_cast<uLong>((head.size() + mib * kMiB + tail.size()) & 0xffffffffu));
  return g;
}

/// A piece of a gzip body: text deflated on its own and flushed, so that it
/// can stand anywhere in a body, as often as wanted.
struct GzipPiece {
  std::string deflated;
  uLong crc = 0;
  size_t size = 0;
};

GzipPiece Deflated(std::string_view text) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
  GzipPiece piece{DeflateSome(z, text, Z_FULL_FLUSH),
                  crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())),
                  text.size()};
  deflateEnd(&z);
  return piece;
}

/// A gzip body put together from pieces, small however much it inflates to,
/// without the inflated text ever existing.
class GzipBody {
 public:
  GzipBody& operator<<(const GzipPiece& piece) {
    deflated_ += piece.deflated;
    crc_ = crc32_combine(crc_, piece.crc, static_cast<z_off_t>(piece.size));
    size_ += piece.size;
    return *this;
  }
  GzipBody& operator<<(std::string_view text) { return *this << Deflated(text); }

  /// The whole body, closed by an empty last block and the trailer.
  std::string Finish() const {
    std::string out = std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10) + deflated_ + std::string("\x03\0", 2);
    PutLE32(out, crc_);
    PutLE32(out, static_cast<uLong>(size_ & 0xffffffffu));
    return out;
  }

 private:
  std::string deflated_;
  uLong crc_ = crc32(0, nullptr, 0);
  size_t size_ = 0;
};

Handler RespondGzip(const GzipBody& body) {
  return Respond({.headers = {{"Content-Encoding", "gzip"}}, .body = body.Finish()});
}

Handler ServeGzip(PaddedGzip body) {
  return [body = std::move(body)](const HttpRequest&, ResponseWriter& w) {
    HeaderList headers = {{"Content-Encoding", "gzip"}, {"Content-Length", std::to_string(body.Size())}};
    if (!w.WriteHead(200, headers) || !w.Write(body.start)) return;
    for (size_t i = 0; i < body.count; ++i) {
      if (!w.Write(body.piece)) return;
    }
    w.Write(body.end);
  };
}

/// Sends headers, then body, then closes: the body has no length of its own.
Handler CloseAfter(HeaderList headers, std::string body) {
  return [headers = std::move(headers), body = std::move(body)](const HttpRequest&, ResponseWriter& w) {
    if (w.WriteHead(200, headers)) w.Write(body);
  };
}

using TitleList = std::vector<std::string>;

class HostileFeedTest : public DrumoTest {
 protected:
  HostileFeedTest() {
    Register("alice");
    feedUrl_ = server_.URL("/feed");
    AddFeed("hostile", feedUrl_);
  }

  /// Starts over with one post stored as if by an earlier pass, serves
  /// hostile to the first request for the feed and a good document to later
  /// ones, and runs agg until the pass after the hostile one has stored the
  /// good document's post. Checks the peak memory (under a data limit), the
  /// stop by q and the terminal restored, and returns the lines of the first
  /// pass.
  std::string RunAgg(Handler hostile, std::chrono::seconds limit = 60s) {
    Sql("DELETE FROM posts; UPDATE feeds SET last_fetched_at = NULL");
    InsertPost(feedUrl_, "before", {});
    server_.Route("/feed", FirstThen(std::move(hostile),
                                     Respond({.body = RssDocument({{"after", "http://example.com/after", "", ""}})})));

    PtyDrumo agg({"agg", "1s"}, home_.Path(), PtyDrumo::Threads::kStart, kDataLimit);
    EXPECT_TRUE(agg.WaitForOutput("  Saved post 'after'\r\n", 1, limit))
        << "the next pass did not store its post; output so far:\n"
        << agg.Output().substr(0, 2000);
    std::optional<pid_t> pid = ChildRunning(DRUMO_BINARY);
    std::optional<size_t> peak = pid ? PeakResidentBytes(*pid) : std::nullopt;
    EXPECT_TRUE(peak.has_value()) << "cannot read the peak memory of drumo";
    if (peak) {
      EXPECT_LT(*peak, kPeakBound) << "peak resident memory in MiB: " << *peak / kMiB;
    }

    agg.Type("q");
    EXPECT_EQ(agg.WaitExit(30s), 0);
    const std::string& out = agg.Output();
    EXPECT_TRUE(out.ends_with("Stopping feed agg command\r\n"))
        << out.substr(out.size() - std::min<size_t>(out.size(), 500));
    EXPECT_TRUE(SameAttributes(agg.Attributes(), agg.InitialAttributes())) << "the terminal was not restored";
    return out.substr(0, out.find(kFetching, kFetching.size()));
  }

  /// The stored posts' titles, sorted.
  std::vector<std::string> Titles() {
    std::vector<std::string> titles;
    for (const auto& row : Sql("SELECT title FROM posts ORDER BY title COLLATE \"C\"")) titles.push_back(row[0]);
    return titles;
  }

  /// Paths of the requests the server read, in order.
  std::vector<std::string> Paths() {
    std::vector<std::string> paths;
    for (const HttpRequest& req : server_.Requests()) paths.push_back(req.path);
    return paths;
  }

  HttpServer server_;
  std::string feedUrl_;
};

TEST_F(HostileFeedTest, HugeBodiesAreStreamedThrough) {
  static const std::string text = Repeat("lorem ipsum dolor sit amet ", kMiB);
  static const std::string spaces = Repeat(" \n\t", kMiB);
  static const std::string elements = Repeat("<x a=\"1\">text<y/></x>", kMiB);
  const std::string big = kFetching + "  Saved post 'big'\r\n";
  const std::string both = kFetching + "  Saved post 'first'\r\n  Saved post 'big'\r\n";
  const std::string channel = kDecl + "<rss><channel>";
  const std::string end = Item("big") + "</channel></rss>";
  const struct {
    const char* name;
    std::string head;
    const std::string& piece;
    std::string tail;
    std::string first;  // the lines of the first pass
    TitleList stored;
  } cases[] = {
      // Character data and white space are handed on as they arrive.
      {"text of a skipped element", channel + "<junk>", text, "</junk>" + end, big, {"after", "before", "big"}},
      {"CDATA in a skipped element", channel + "<junk><![CDATA[", text, "]]></junk>" + end, big,
       {"after", "before", "big"}},
      {"white space before the document element", kDecl, spaces, "<rss><channel>" + end, big,
       {"after", "before", "big"}},
      {"white space between items", channel + Item("first"), spaces, end, both, {"after", "before", "big", "first"}},
      {"many small skipped elements", channel + Item("first") + "<junk>", elements, "</junk>" + end, both,
       {"after", "before", "big", "first"}},
      {"after the document element", channel + end, text, "", big, {"after", "before", "big"}},
      // One piece of markup must be held whole until it ends: refused once
      // it grows past any sensible size.
      {"a comment", channel + "<!--", text, "-->" + end, kFailed, {"after", "before"}},
      {"an attribute value", channel + "<junk a=\"", text, "\"/>" + end, kFailed, {"after", "before"}},
      {"a processing instruction", channel + "<?junk ", text, "?>" + end, kFailed, {"after", "before"}},
      {"an entity value in the document type", kDecl + "<!DOCTYPE rss [<!ENTITY junk \"", text,
       "\">]><rss><channel>" + end, kFailed, {"after", "before"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 200 pieces of a MiB: about 210 MB.
    std::string first = RunAgg(StreamBody(c.head, c.piece, 200, c.tail), 120s);
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(Titles(), c.stored);
  }
}

TEST_F(HostileFeedTest, NestingIsBounded) {
  // rss, channel and item are open around an item's child; rss alone around
  // the document element's other children.
  constexpr size_t kDepth = 1000;
  const std::string deep = kFetching + "  Saved post 'deep'\r\n";
  static const struct {
    const char* name;
    std::string doc;
    std::string first;
    TitleList stored;
  } cases[] = {
      {"deepest inside an item's other child",
       kDecl + "<rss><channel><item><title>deep</title><link>http://example.com/deep</link>" + Nest("x", kDepth - 3) +
           "</item></channel></rss>",
       deep, {"after", "before", "deep"}},
      {"one deeper inside an item's other child",
       kDecl + "<rss><channel><item><title>deep</title><link>http://example.com/deep</link>" + Nest("x", kDepth - 2) +
           "</item></channel></rss>",
       kFailed, {"after", "before"}},
      {"deepest inside a title, whose text drops it",
       kDecl + "<rss><channel><item><title>deep" + Nest("b", kDepth - 4, "hidden") +
           "!</title><link>http://example.com/deep</link></item></channel></rss>",
       kFetching + "  Saved post 'deep!'\r\n", {"after", "before", "deep!"}},
      {"deepest under the document element", kDecl + "<rss>" + Nest("x", kDepth - 1) + "<channel>" + Item("deep") +
                                                  "</channel></rss>",
       deep, {"after", "before", "deep"}},
      {"a million levels", kDecl + "<rss><channel>" + Item("deep") + Nest("x", 1000000) + "</channel></rss>", kFailed,
       {"after", "before"}},
      {"a million levels never closed",
       kDecl + "<rss><channel>" + Item("deep") + Nest("x", 1000000).substr(0, 3 * 1000000), kFailed,
       {"after", "before"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string first = RunAgg(Respond({.body = c.doc}));
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(Titles(), c.stored);
  }
}

TEST_F(HostileFeedTest, EightyMillionOpenElementsInASmallGzipBodyFail) {
  // Built like the padded gzip bodies: one compressed MiB of "<x>" repeated.
  const std::string head = kDecl + "<rss><channel>" + Item("first");
  z_stream z{};
  ASSERT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
  const std::string opens = Repeat("<x>", kMiB).substr(0, 3 * (kMiB / 3));
  std::string body = std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10) + DeflateSome(z, head, Z_FULL_FLUSH);
  const std::string piece = DeflateSome(z, opens, Z_FULL_FLUSH);
  deflateEnd(&z);
  // No trailer: the decoder refuses the document long before the end.
  std::string first = RunAgg(ServeGzip({body, piece, 80000000 / (kMiB / 3), ""}), 120s);
  EXPECT_EQ(first, kFailed);
  EXPECT_EQ(Titles(), (TitleList{"after", "before"}));
}

TEST_F(HostileFeedTest, DeclaredEntitiesAreRefusedBeforeTheyExpand) {
  // Ten levels of ten references each: "lol" 10^9 times once expanded.
  std::string laughs = "<!ENTITY lol0 \"lol\">\n";
  for (int i = 1; i <= 9; ++i) {
    std::string ref = "&lol" + std::to_string(i - 1) + ";";
    std::string value;
    for (int j = 0; j < 10; ++j) value += ref;
    laughs += "<!ENTITY lol" + std::to_string(i) + " \"" + value + "\">\n";
  }
  const std::string leak = home_.Path() + "/leak.txt";
  std::ofstream(leak) << "secret";
  const std::string dtd = home_.Path() + "/leak.dtd";
  std::ofstream(dtd) << "<!ENTITY ext \"secret\">";
  // The document element holding one item whose title is title.
  auto element = [](const std::string& title, const std::string& rootAttr = "") {
    return "<rss" + rootAttr + "><channel><item><title>" + title +
           "</title><link>http://example.com/x</link></item></channel></rss>";
  };
  auto doc = [&](const std::string& declarations, const std::string& title, const std::string& rootAttr = "") {
    return kDecl + "<!DOCTYPE rss [\n" + declarations + "]>\n" + element(title, rootAttr);
  };
  static const std::string big(100000, 'x');
  std::string manyRefs;
  for (int i = 0; i < 10000; ++i) manyRefs += "&big;";

  const struct {
    const char* name;
    std::string doc;
  } cases[] = {
      {"billion laughs in text", doc(laughs, "&lol9;")},
      {"billion laughs in an attribute", doc(laughs, "t", " a=\"&lol9;\"")},
      {"quadratic blowup", doc("<!ENTITY big \"" + big + "\">\n", manyRefs)},
      {"external entity", doc("<!ENTITY ext SYSTEM \"file://" + leak + "\">\n", "&ext;")},
      {"entity of an external document type",
       kDecl + "<!DOCTYPE rss SYSTEM \"file://" + dtd + "\">\n" + element("&ext;")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string first = RunAgg(Respond({.body = c.doc}));
    EXPECT_EQ(first, kFailed);
    EXPECT_EQ(Titles(), (TitleList{"after", "before"}));
  }
}

// What expat keeps for a whole document (the declarations of the internal
// subset, every name it has met, the names of the open elements) and the
// work a document type can cause are bounded; long markup is still read.
TEST_F(HostileFeedTest, WhatTheParserKeepsIsBounded) {
  const std::string channel = kDecl + "<rss><channel>";
  const std::string end = Item("x") + "</channel></rss>";
  const GzipPiece mib = Deflated(std::string(kMiB - 100, 'v'));
  const std::string stored = kFetching + "  Saved post 'x'\r\n";

  std::string definitions = kDecl + "<!DOCTYPE rss [<!ATTLIST x";
  for (int i = 0; i < 100000; ++i) definitions += " a" + std::to_string(i) + " CDATA 'v'";
  definitions += ">]><rss><channel>" + end;
  GzipBody entities, defaults, openNames, attributes;
  entities << kDecl + "<!DOCTYPE rss [";
  defaults << kDecl + "<!DOCTYPE rss [";
  attributes << channel;
  for (int i = 0; i < 250; ++i) {
    entities << "<!ENTITY e" + std::to_string(i) + " '" << mib << "'>";
    defaults << "<!ATTLIST x a" + std::to_string(i) + " CDATA '" << mib << "'>";
    attributes << "<junk a='" << mib << "'/>";
  }
  entities << "]><rss><channel>" + end;
  defaults << "]><rss><channel>" + end;
  attributes << end;
  const GzipPiece openName = Deflated("<" + std::string(250000 - 2, 'n') + ">");
  openNames << channel;
  for (int i = 0; i < 998; ++i) openNames << openName;
  std::string elementNames = channel, attributeNames = channel;
  for (int i = 0; i < 1000000; ++i) {
    elementNames += "<e" + std::to_string(i) + "/>";
    attributeNames += "<x a" + std::to_string(i) + "=''/>";
  }
  elementNames += end;
  attributeNames += end;

  const struct {
    const char* name;
    Handler handler;
    std::string first;
    TitleList titles;
  } cases[] = {
      {"a few unused entity declarations",
       Respond({.body = kDecl + "<!DOCTYPE rss [<!ENTITY nbsp '&#160;'><!ENTITY copy '&#169;'>]>"
                               "<rss><channel>" + end}),
       stored, {"after", "before", "x"}},
      // Each definition is checked against all earlier ones: quadratic time.
      {"an attribute list of 100,000 definitions", Respond({.body = definitions, .gzip = true}), kFailed,
       {"after", "before"}},
      {"250 unused entity declarations of a MiB, gzip", RespondGzip(entities), kFailed, {"after", "before"}},
      {"250 unused attribute defaults of a MiB, gzip", RespondGzip(defaults), kFailed, {"after", "before"}},
      {"998 open elements with names of 250,000 bytes, gzip", RespondGzip(openNames), kFailed,
       {"after", "before"}},
      {"a million distinct element names", Respond({.body = elementNames, .gzip = true}), kFailed,
       {"after", "before"}},
      {"a million distinct attribute names", Respond({.body = attributeNames, .gzip = true}), kFailed,
       {"after", "before"}},
      {"250 start tags with an attribute of a MiB, gzip", RespondGzip(attributes), stored,
       {"after", "before", "x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string first = RunAgg(c.handler);
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(Titles(), c.titles);
  }
}

TEST_F(HostileFeedTest, InvalidTextFailsTheWholeDocument) {
  static const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"lone continuation byte", "\x80"},
      {"byte 0xFF", "\xff"},
      {"overlong slash", "\xc0\xaf"},
      {"overlong three-byte form", "\xe0\x80\xaf"},
      {"UTF-16 surrogate", "\xed\xa0\x80"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80"},
      {"sequence cut short", "\xe2\x82"},
      {"NUL byte", std::string(1, '\0')},
      {"reference to a surrogate", "&#xD800;"},
      {"reference beyond U+10FFFF", "&#x110000;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string doc = RssDocument({{"good", "http://example.com/good", "", ""},
                                   {"bad" + c.bytes + "title", "http://example.com/bad", "", ""}});
    std::string first = RunAgg(Respond({.body = doc}));
    EXPECT_EQ(first, kFailed);
    // The valid item before the bad one is not stored either.
    EXPECT_EQ(Titles(), (TitleList{"after", "before"}));
  }
}

TEST_F(HostileFeedTest, MegabyteTitleIsStoredWhole) {
  // 16 bytes of one-, two-, three- and four-byte characters, 65536 times.
  const std::string title = Repeat("\xc3\xbc\xe2\x82\xac\xf0\x9d\x84\x9e" "abcdefg", kMiB);
  ASSERT_EQ(title.size(), kMiB);
  std::string first = RunAgg(Respond({.body = RssDocument({{title, "http://example.com/long", "", ""}})}));
  EXPECT_TRUE(first == kFetching + "  Saved post '" + title + "'\r\n") << first.size();
  auto rows = Sql("SELECT octet_length(title), title FROM posts WHERE url = 'http://example.com/long'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], std::to_string(kMiB));
  EXPECT_TRUE(rows[0][1] == title);
}

TEST_F(HostileFeedTest, OverlongTextsFail) {
  const std::string open = kDecl + "<rss><channel><item><link>http://example.com/long</link>";
  const std::string megabyte = Repeat("x", kMiB).substr(0, kMiB);
  std::string filled = kDecl + "<rss><channel>";
  for (int i = 0; i < 17; ++i) filled += "<item><description>" + megabyte + "</description></item>";
  filled += "</channel></rss>";
  const struct {
    const char* name;
    Handler handler;
  } cases[] = {
      {"a title one byte over a MiB", Respond({.body = open + "<title>" + megabyte + "x</title></item></channel></rss>"})},
      {"a 250 MiB title in a small gzip body",
       ServeGzip(MakePaddedGzip(open + "<title>", 250, "</title></item></channel></rss>"))},
      {"a 250 MiB description, sent plain",
       StreamBody(open + "<description>", megabyte, 250, "</description></item></channel></rss>")},
      {"seventeen descriptions of a MiB: a record over 16 MiB", Respond({.body = filled})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string first = RunAgg(c.handler, 120s);
    EXPECT_EQ(first, kFailed);
    EXPECT_EQ(Titles(), (TitleList{"after", "before"}));
  }
}

TEST_F(HostileFeedTest, ItemFloodsFail) {
  auto flood = [](size_t n) {
    std::string doc = kDecl + "<rss><channel>";
    for (size_t i = 0; i < n; ++i) doc += "<item></item>";
    return doc + "</channel></rss>";
  };
  const struct {
    const char* name;
    Handler handler;
  } cases[] = {
      {"one item over ten thousand", Respond({.body = flood(10001)})},
      {"2,097,152 empty items, gzip-compressed", Respond({.body = flood(2097152), .gzip = true})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string first = RunAgg(c.handler);
    EXPECT_EQ(first, kFailed);
    EXPECT_EQ(CountOf(first, "Saved"), 0);
    EXPECT_EQ(Titles(), (TitleList{"after", "before"}));
  }
}

TEST_F(HostileFeedTest, TenThousandItemsAreAllStored) {
  constexpr int kItems = 10000;
  std::vector<DocItem> items;
  items.reserve(kItems);
  for (int i = 0; i < kItems; ++i) {
    items.push_back({"item " + std::to_string(i), "http://example.com/item/" + std::to_string(i), "", ""});
  }
  std::string first = RunAgg(Respond({.body = RssDocument(items)}), 120s);
  EXPECT_EQ(CountOf(first, "  Saved post 'item "), kItems);
  EXPECT_EQ(CountOf(first, "Skipping"), 0);
  auto rows = Sql("SELECT count(*), count(DISTINCT url) FROM posts WHERE title LIKE 'item %'");
  EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{std::to_string(kItems), std::to_string(kItems)}}));
  EXPECT_EQ(Sql("SELECT title FROM posts WHERE title NOT LIKE 'item %' ORDER BY title"),
            (std::vector<std::vector<std::string>>{{"after"}, {"before"}}));
}

TEST_F(HostileFeedTest, SlowServerIsStoppedByQ) {
  InsertPost(feedUrl_, "before", {});
  // At a byte a second this body would take minutes.
  server_.Route("/feed", SendSlowly(RssDocument({{"slow", "http://example.com/slow", "", ""}})));
  PtyDrumo agg({"agg", "1h"}, home_.Path());
  ASSERT_TRUE(agg.WaitForOutput(kFetching, 1, 30s)) << agg.Output();
  for (int i = 0; i < 300 && server_.Requests().empty(); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(Paths(), (std::vector<std::string>{"/feed"}));
  agg.ReadFor(2s);  // a few bytes arrive

  auto typed = std::chrono::steady_clock::now();
  agg.Type("q");
  EXPECT_EQ(agg.WaitExit(60s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - typed, 15s) << "q did not cut the slow fetch short";
  EXPECT_EQ(agg.Output(), kFailed + "Stopping feed agg command\r\n");
  EXPECT_EQ(Titles(), (TitleList{"before"}));
  EXPECT_EQ(Sql("SELECT last_fetched_at IS NULL FROM feeds"), (std::vector<std::vector<std::string>>{{"t"}}));
}

TEST_F(HostileFeedTest, TruncatedBodiesFail) {
  const std::string doc = RssDocument({{"partial", "http://example.com/partial", "", ""}});
  const size_t inItem = doc.find("</item>");
  const std::string gz = Gzip(doc);
  char chunkSize[32];
  std::snprintf(chunkSize, sizeof chunkSize, "%zx\r\n", doc.size());
  const struct {
    const char* name;
    Handler handler;
  } cases[] = {
      {"length announced, closed inside an item", CloseMidBody(doc, inItem)},
      {"no length, closed inside an item", CloseAfter({{"Connection", "close"}}, doc.substr(0, inItem))},
      {"chunked, closed inside a chunk",
       CloseAfter({{"Transfer-Encoding", "chunked"}}, chunkSize + doc.substr(0, inItem))},
      {"gzip, closed mid-stream",
       [gz](const HttpRequest&, ResponseWriter& w) {
         if (w.WriteHead(200, {{"Content-Encoding", "gzip"}, {"Content-Length", std::to_string(gz.size())}})) {
           w.Write(std::string_view(gz).substr(0, gz.size() / 2));
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string first = RunAgg(c.handler);
    EXPECT_EQ(first, kFailed);
    EXPECT_EQ(Titles(), (TitleList{"after", "before"}));
  }
}

// What the document is read from may open oddly, break down after the
// document or come slowly: the record is stored all the same.
TEST_F(HostileFeedTest, WholeDocumentIsStoredWhateverSurroundsIt) {
  const std::string doc = RssDocument({{"whole", "http://example.com/whole", "", ""}});
  ASSERT_TRUE(doc.starts_with("<?xml "));
  char chunkSize[32];
  std::snprintf(chunkSize, sizeof chunkSize, "%zx\r\n", doc.size());
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(doc.size()) + "\r\n\r\n";
  // Its last start tag is long and arrives in two pieces; the second, too
  // short to be read at once, ends the document.
  const std::string longDoc = kDecl + "<rss><channel>" + Item("whole") + "<junk a='" + std::string(9000, 'a') +
                              "'/></channel></rss>";
  const std::string longHead =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(longDoc.size() + 4096) + "\r\n\r\n";
  const struct {
    const char* name;
    Handler handler;
  } cases[] = {
      {"line break before the XML declaration", Respond({.body = "\r\n" + doc})},
      {"byte order mark and white space before it", Respond({.body = "\xEF\xBB\xBF \n" + doc})},
      // nginx's "return 302;"
      {"302 with an empty Location", Respond({.status = 302, .headers = {{"Location", ""}}, .body = doc})},
      {"then the connection is cut short of the length", CloseMidBody(doc + std::string(4096, ' '), doc.size())},
      {"then a bad chunk", SendRaw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(chunkSize) +
                                   doc + "\r\nzz\r\n")},
      {"then the server stalls", SendRawThenStall("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + doc)},
      {"slowly, a piece a second", TrickleRaw(head + doc, (head.size() + doc.size()) / 4 + 1, 1s)},
      {"a long last tag in two pieces, then the connection is cut short of the length",
       TrickleRaw(longHead + longDoc, longHead.size() + longDoc.find("<junk") + 6000, 300ms)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string first = RunAgg(c.handler, 30s);
    EXPECT_EQ(first, kFetching + "  Saved post 'whole'\r\n");
    EXPECT_EQ(Titles(), (TitleList{"after", "before", "whole"}));
  }
}

TEST_F(HostileFeedTest, GzipIsCappedAfterDecompression) {
  const std::string head = kDecl + "<rss><channel>" + Item("first") + "<junk>";
  const std::string tail = "</junk>" + Item("last") + "</channel></rss>";
  static const struct {
    const char* name;
    size_t mib;
    bool stored;
  } cases[] = {
      {"250 MiB inflated, under the cap", 250, true},
      {"260 MiB inflated, over the cap", 260, false},
      {"bomb of 8 GiB", 8192, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PaddedGzip body = MakePaddedGzip(head, c.mib, tail);
    EXPECT_LT(body.Size(), c.mib * kMiB / 500) << "not much of a bomb";
    std::string first = RunAgg(ServeGzip(std::move(body)), 120s);
    if (c.stored) {
      EXPECT_EQ(first, kFetching + "  Saved post 'first'\r\n  Saved post 'last'\r\n");
      EXPECT_EQ(Titles(), (TitleList{"after", "before", "first", "last"}));
    } else {
      EXPECT_EQ(first, kFailed);
      EXPECT_EQ(Titles(), (TitleList{"after", "before"}));
    }
  }
}

TEST_F(HostileFeedTest, RedirectLoopsFailAfterTenRequests) {
  const struct {
    const char* name;
    int status;
    std::vector<std::pair<std::string, std::string>> routes;  // path, Location
  } cases[] = {
      {"301 to itself", 301, {{"/loop", "/loop"}}},
      {"302 between two paths", 302, {{"/loop", "/other"}, {"/other", "/loop"}}},
      {"307 relative, to itself", 307, {{"/loop", "loop"}}},
      {"308 absolute, to itself", 308, {{"/loop", server_.URL("/loop")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [path, location] : c.routes) server_.Route(path, Redirect(c.status, location));
    size_t before = server_.Requests().size();
    std::string first = RunAgg(Redirect(c.status, "/loop"));
    EXPECT_EQ(first, kFailed);
    EXPECT_EQ(Titles(), (TitleList{"after", "before"}));
    // The feed's URL and nine more in the chain; the tenth answer is a redirect too.
    std::vector<std::string> paths = Paths();
    EXPECT_EQ(std::count_if(paths.begin() + static_cast<long>(before), paths.end(),
                            [](const std::string& p) { return p != "/feed"; }),
              9);
  }
}

TEST_F(HostileFeedTest, RedirectsToOtherSchemesFail) {
  const std::string local = home_.Path() + "/local.xml";
  std::ofstream(local) << RssDocument({{"leaked", "http://example.com/leaked", "", ""}});
  const std::string hostPort = "127.0.0.1:" + std::to_string(server_.Port());
  const struct {
    const char* name;
    std::string location;
  } cases[] = {
      {"file", "file://" + local},
      {"file in capitals", "FILE://" + local},
      {"ftp to the feed server", "ftp://" + hostPort + "/feed"},
      {"gopher to the feed server", "gopher://" + hostPort + "/feed"},
      {"dict to the feed server", "dict://" + hostPort + "/feed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = server_.Requests().size();
    std::string first = RunAgg(Redirect(302, c.location), 30s);
    EXPECT_EQ(first, kFailed);
    EXPECT_EQ(Titles(), (TitleList{"after", "before"}));
    std::vector<std::string> paths = Paths();
    for (size_t i = before; i < paths.size(); ++i) EXPECT_EQ(paths[i], "/feed");
  }
}

}  // namespace
}  // namespace drumo::testing
