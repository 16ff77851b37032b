// fetchFeed end to end: a real HTTP server on loopback, the process-wide
// client, the streaming decoder and the HTML decoding of the record.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/rss/decode.h"
#include "internal/rss/rss.h"
#include "tests/support/http_server.h"
#include "tests/support/rss_document.h"

namespace drumo::rss {
namespace {

using testing::Handler;
using testing::HttpResponse;
using testing::Gzip;
using testing::HttpServer;
using testing::ReadFeedFile;
using testing::Redirect;
using testing::Respond;
using testing::RespondFile;

// Builds an expected record. Arguments left out stay empty, which is also what a decoded feed
// holds for elements its document lacks.
RSSFeed Feed(std::string title, std::string link = "", std::string description = "",
             std::vector<RSSItem> items = {}) {
  return RSSFeed{
      RSSChannel{std::move(title), std::move(link), std::move(description), std::move(items)}};
}

// The links still hold "&amp;" because HtmlUnescapeFeed decodes titles and descriptions but leaves
// links as the XML decoder delivered them. The third item equals the first: duplicates must
// survive, in document order.
const RSSFeed kRss2 = Feed(
    "Boot & Shoe News", "https://news.example.com/", "Daily <b>news</b> about boots \u00e9tudes",
    {{"First post", "https://news.example.com/1?a=1&amp;b=2", "The first one.",
      "Mon, 02 Jan 2006 15:04:05 +0000"},
     {"Second post", "https://news.example.com/2", "The second one.", "2006-01-03T10:00:00Z"},
     {"First post", "https://news.example.com/1?a=1&amp;b=2", "The first one.",
      "Mon, 02 Jan 2006 15:04:05 +0000"}});

const RSSFeed kTiny = Feed("Tiny");
// Forty-nine bytes. The cases below cut it at 20, inside "<title", or at 40, inside "</channel>",
// to end a body within the document.
constexpr const char* kTinyDoc = "<rss><channel><title>Tiny</title></channel></rss>";

// Ends with the blank line that closes the headers, so the cases can append chunks directly and
// break their framing by hand.
const std::string kChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

// data as one chunk of a chunked body.
std::string Chunk(std::string_view data) {
  char size[32];
  // Chunk sizes are hexadecimal: the 49 bytes of kTinyDoc give "31" and a line end.
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + std::string(data) + "\r\n";
}

// A gzip stream whose trailer (checksum and length) no longer matches.
std::string BreakTrailer(std::string gz) {
  // XOR with a nonzero value is sure to change the byte. The last byte belongs to the length
  // field, so the compressed data before it still inflates in full. gz must not be empty.
  gz.back() ^= 0x55;
  return gz;
}

// The temporary context lives until the end of the full expression, so the reference passed on
// outlasts the call.
Result<RSSFeed> Fetch(std::string_view url) { return fetchFeed(*Context::Background(), url); }

// A want of nullopt means the fetch must fail; an empty RSSFeed{} is a successful fetch that found
// nothing, and the two must not be mixed up.
void ExpectFeed(const Result<RSSFeed>& got, const std::optional<RSSFeed>& want) {
  if (!want) {
    // The message is evaluated only when the expectation fails, that is when got holds a record,
    // so the dereference is valid.
    EXPECT_FALSE(got.has_value()) << "got a record:\n" << testing::DumpFeed(*got);
    return;
  }
  // ASSERT leaves this helper only, not the test that called it; loops over cases go on with the
  // next one.
  ASSERT_TRUE(got.has_value()) << got.error().message;
  // Comparing dumps instead of records makes a mismatch print both feeds as text.
  EXPECT_EQ(testing::DumpFeed(*got), testing::DumpFeed(*want));
}

TEST(FetchFeedTest, DecodesTheFinalResponseWhateverItsStatus) {
  struct Case {
    const char* name;
    Handler handler;
    std::optional<RSSFeed> want;  // nullopt: the fetch fails
  };
  // The status alone decides nothing: a 404 with XML gives an empty record, a 404 with an HTML
  // page fails in decoding. Redirect codes count only with a Location that is not blank, and 300
  // is not among the codes redirectLocation follows. The broken transfers come in pairs: damage
  // inside the document fails, the same damage after its end tag is ignored because the sink has
  // reported kEnough. In "closed inside a chunk" the size "100" is hexadecimal, so 256 bytes are
  // promised and 49 arrive.
  const Case cases[] = {
      {"usual RSS 2.0", RespondFile("fetch_rss2.xml"), kRss2},
      {"gzip-compressed answer", RespondFile("fetch_rss2.xml", 200, true), kRss2},
      {"CDATA and double escaping", RespondFile("fetch_escaping.xml"),
       Feed("Fish & Chips", "https://escapes.example.com/", "a < b",
            {{"Tom & Jerry", "", "<p>Caf\u00e9 & bar</p>", ""},
             {"<b>bold</b> \u00a9 \u00acit; &bogus; &lt;", "", "", ""}})},
      {"nested, duplicate and namespaced children", RespondFile("fetch_children.xml"),
       Feed("Children", "https://children.example.com/", "Only direct children count",
            {{"second title wins", "", "Hello !",
              "\n        Mon, 02 Jan 2006 15:04:05 +0000\n      "},
             {"dc title wins", "https://children.example.com/2", "", ""}})},
      {"Atom document", RespondFile("fetch_atom.xml"), RSSFeed{}},
      {"RSS 1.0 document", RespondFile("fetch_rss1.xml"),
       Feed("RDF Site", "https://rdf.example.com/", "Items are siblings of the channel")},
      {"404 HTML page", RespondFile("fetch_404.html", 404), std::nullopt},
      {"500 XML without channel", RespondFile("fetch_no_channel.xml", 500), RSSFeed{}},
      {"404 XML without channel", RespondFile("fetch_no_channel.xml", 404), RSSFeed{}},
      {"text after the document element", RespondFile("fetch_trailing.xml"),
       Feed("Trailing", "", "", {{"only", "", "", ""}})},
      {"ISO-8859-1 declared", RespondFile("fetch_latin1.xml"), std::nullopt},
      {"nbsp used as an XML entity", RespondFile("fetch_nbsp.xml"), std::nullopt},
      {"encoding UTF-8",
       Respond({.body = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>") + kTinyDoc}),
       kTiny},
      {"encoding utf-8",
       Respond({.body = std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?>") + kTinyDoc}),
       kTiny},
      {"no encoding declared", Respond({.body = std::string("<?xml version=\"1.0\"?>") + kTinyDoc}),
       kTiny},
      {"empty body", Respond({.body = ""}), std::nullopt},
      {"3xx without Location", Respond({.status = 302, .body = kTinyDoc}), kTiny},
      // nginx's "return 302;" sends "Location: " with nothing after it.
      {"302 with an empty Location",
       Respond({.status = 302, .headers = {{"Location", ""}}, .body = kTinyDoc}), kTiny},
      {"301 with a Location of blanks",
       Respond({.status = 301, .headers = {{"Location", " \t "}}, .body = kTinyDoc}), kTiny},
      {"line break before the declaration",
       Respond({.body = std::string("\r\n<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n") + kTinyDoc}),
       kTiny},
      {"byte order mark and white space before the declaration",
       Respond({.body = std::string("\xEF\xBB\xBF \n<?xml version=\"1.0\"?>") + kTinyDoc}), kTiny},
      {"white space before a declaration of ISO-8859-1",
       Respond({.body = std::string("\n<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>") + kTinyDoc}),
       std::nullopt},
      {"300 is not followed",
       Respond({.status = 300, .headers = {{"Location", "/elsewhere"}}, .body = kTinyDoc}), kTiny},
      {"connection closed mid-body", testing::CloseMidBody(ReadFeedFile("fetch_rss2.xml"), 200),
       std::nullopt},
      {"bad chunk inside the document",
       testing::SendRaw(kChunkedHead + Chunk(std::string(kTinyDoc).substr(0, 20)) + "zz\r\n"),
       std::nullopt},
      // Once the document element has ended, the rest of the transfer does
      // not matter.
      {"closed after the document, short of its Content-Length",
       testing::CloseMidBody(kTinyDoc + std::string(1000, ' '), std::string_view(kTinyDoc).size()),
       kTiny},
      {"bad chunk after the document", testing::SendRaw(kChunkedHead + Chunk(kTinyDoc) + "zz\r\n"),
       kTiny},
      {"closed inside a chunk after the document",
       testing::SendRaw(kChunkedHead + "100\r\n" + kTinyDoc), kTiny},
      {"gzip with a broken trailer after the document",
       Respond({.headers = {{"Content-Encoding", "gzip"}}, .body = BreakTrailer(Gzip(kTinyDoc))}),
       kTiny},
      {"gzip with a broken trailer inside the document",
       Respond({.headers = {{"Content-Encoding", "gzip"}},
                .body = BreakTrailer(Gzip(std::string(kTinyDoc).substr(0, 40)))}),
       std::nullopt},
      {"corrupt gzip",
       Respond(
           {.headers = {{"Content-Encoding", "gzip"}},
            .body = std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03not deflate data", 26)}),
       std::nullopt},
      {"response headers over 10 MiB",
       [](const testing::HttpRequest&, testing::ResponseWriter& w) {
         // One line is 8013 bytes: 11 for the name and its separator, 8000 of padding, 2 for the
         // line end.
         std::string line = "X-Padding: " + std::string(8000, 'p') + "\r\n";
         if (!w.Write("HTTP/1.1 200 OK\r\n")) return;
         // The limit is tested before a line is written, so the total passes it: 1309 lines make
         // 10489017 bytes, against 10485760 for 10 MiB.
         for (size_t sent = 0; sent <= (size_t{10} << 20); sent += line.size()) {
           // The client is expected to give up while headers are still coming; a failed write then
           // ends the handler.
           if (!w.Write(line)) return;
         }
         w.Write(std::string("Content-Length: 48\r\n\r\n") + kTinyDoc);
       },
       std::nullopt},
  };
  HttpServer server;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The index of the case serves as its path, "/0", "/1" and so on. This works because c is a
    // reference into cases; with a copy the pointer difference would be meaningless.
    std::string path = "/" + std::to_string(&c - cases);
    server.Route(path, c.handler);
    ExpectFeed(Fetch(server.URL(path)), c.want);
  }
}

TEST(FetchFeedTest, StopsReadingAtTheEndOfTheDocument) {
  // The answer promises far more than the document and then stalls; the fetch
  // must not wait for the rest, let alone read it.
  HttpServer server;
  // Only 66 of the promised 1000000 bytes are sent. The unfinished tag follows the document at
  // once, so it may arrive in the same piece and must still not be parsed as part of it.
  server.Route("/feed", testing::SendRawThenStall(
                            "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" +
                            std::string(kTinyDoc) + "<trailing garbage"));
  // Shared with the guard thread, whose lambda holds its own copy of the pointer.
  std::shared_ptr<Context> ctx = Context::Background();
  // Bounds the test should the fetch wait for the rest of the body.
  std::thread guard([ctx] {
    // A hundred naps of 100 ms give the fetch about ten seconds. Looking at the context between
    // naps lets the thread end soon after the test cancels it.
    for (int i = 0; i < 100 && !ctx->Cancelled(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ctx->Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  Result<RSSFeed> feed = fetchFeed(*ctx, server.URL("/feed"));
  // Taken before the guard is joined, so that its last nap does not count as fetch time.
  auto elapsed = std::chrono::steady_clock::now() - start;
  // Releases the guard early; without this the join would last the full ten seconds even when the
  // fetch was quick.
  ctx->Cancel();
  guard.join();
  ExpectFeed(feed, kTiny);
  // Half of the guard's ten seconds, so a fetch that ended only through the guard's cancellation
  // cannot pass.
  EXPECT_LT(elapsed, std::chrono::seconds(5));
}

TEST(FetchFeedTest, AnAnswerReadToItsEndKeepsItsConnection) {
  // The end tag comes with the rest of the body; ending the transfer there
  // must not cost the connection.
  HttpServer server;
  // The 17 bytes after the end tag are far below kDrainBytes, so onBody takes them in and drops
  // them, and the transfer can finish normally.
  server.Route("/feed", Respond({.body = std::string(kTinyDoc) + "\n<!-- served -->\n"}));
  for (int i = 0; i < 3; ++i) ExpectFeed(Fetch(server.URL("/feed")), kTiny);
  EXPECT_EQ(server.Requests().size(), 3u);
  // The client puts its multi handle back after a fetch and borrows it again for the next, and the
  // open connection lives in that handle. A transfer cut off at the end tag would show up here as
  // further connections.
  EXPECT_EQ(server.Connections(), 1);
}

TEST(FetchFeedTest, LargeBodyIsDecodedAsAStream) {
  HttpServer server;
  // As many items as a document may hold.
  const size_t kItems = FeedDecoder::kMaxItems;
  // The title is escaped twice: the XML decoder turns "&amp;amp;" into "&amp;", and the HTML
  // decoding turns that into "&".
  server.Route("/big", testing::StreamBody(
                           "<rss><channel><title>Big</title>",
                           "<item><title>same &amp;amp; again</title><link>l</link></item>\n",
                           kItems, "</channel></rss>"));
  Result<RSSFeed> feed = Fetch(server.URL("/big"));
  ASSERT_TRUE(feed.has_value()) << feed.error().message;
  // Must be an ASSERT: back() on an empty list would be undefined.
  ASSERT_EQ(feed->Channel.Item.size(), kItems);
  EXPECT_EQ(feed->Channel.Item.back().Title, "same & again");
}

// Routes /r1 ... /r<redirects> each redirecting to the next, the last one to
// /feed, and returns the first URL.
std::string RouteChain(HttpServer& server, int redirects, int status = 302) {
  server.Route("/feed", RespondFile("fetch_rss2.xml"));
  for (int i = 1; i <= redirects; ++i) {
    // With two redirects, /r1 leads to /r2 and /r2 to /feed.
    std::string next = i == redirects ? "/feed" : "/r" + std::to_string(i + 1);
    server.Route("/r" + std::to_string(i), Redirect(status, next));
  }
  return server.URL(redirects == 0 ? "/feed" : "/r1");
}

// The limit counts requests, not redirects. Nine redirects and the feed itself make ten requests
// and succeed; with ten redirects the tenth answer is still a redirect, so the fetch fails and
// /feed is never asked for.
TEST(FetchFeedTest, FollowsRedirectChainsOfAtMostTenRequests) {
  struct Case {
    const char* name;
    int redirects;
    int status;
    bool ok;
    size_t requests;
  };
  const Case cases[] = {
      {"301", 1, 301, true, 2},
      {"302", 1, 302, true, 2},
      {"303", 1, 303, true, 2},
      {"307", 1, 307, true, 2},
      {"308", 1, 308, true, 2},
      {"nine redirects", 9, 302, true, 10},
      {"ten redirects", 10, 302, false, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, so its request log starts empty and the count can be compared
    // directly.
    HttpServer server;
    Result<RSSFeed> feed = Fetch(RouteChain(server, c.redirects, c.status));
    ExpectFeed(feed, c.ok ? std::optional<RSSFeed>(kRss2) : std::nullopt);
    EXPECT_EQ(server.Requests().size(), c.requests);
    // Each hop is sent with a new easy handle, so the method and the headers are checked on all of
    // them, not just the first.
    for (const testing::HttpRequest& req : server.Requests()) {
      EXPECT_EQ(req.method, "GET");
      EXPECT_EQ(req.Header("User-Agent"), "drumo");
    }
  }
}

TEST(FetchFeedTest, ResolvesLocationsAgainstTheCurrentURL) {
  HttpServer server;
  server.Route("/dir/feed", RespondFile("fetch_rss2.xml"));
  struct Case {
    const char* name;
    std::string location;
  };
  // The base is /dir/start, so "feed" and "../dir/./feed" both end at /dir/feed. The
  // scheme-relative form takes http from the base.
  const Case cases[] = {
      {"absolute URL", server.URL("/dir/feed")},
      {"absolute path", "/dir/feed"},
      {"relative path", "feed"},
      {"dot segments", "../dir/./feed"},
      {"scheme-relative", "//127.0.0.1:" + std::to_string(server.Port()) + "/dir/feed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The path is routed anew for each case, which relies on the later handler replacing the
    // earlier one.
    server.Route("/dir/start", Redirect(301, c.location));
    ExpectFeed(Fetch(server.URL("/dir/start")), kRss2);
  }
}

TEST(FetchFeedTest, BadRedirectsFail) {
  HttpServer server;
  struct Case {
    const char* name;
    std::string location;
    size_t requests;
  };
  // The loop runs until the tenth request is answered with yet another redirect. The other targets
  // are rejected by requestURL before anything is sent to them, which leaves the one request for
  // /start.
  const Case cases[] = {
      {"loop", "/start", 10},
      {"file scheme", "file:///etc/passwd", 1},
      {"ftp scheme", "ftp://127.0.0.1:" + std::to_string(server.Port()) + "/feed", 1},
      {"Location that does not parse", "http://[::1/feed", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server is shared by the cases, so only the growth of its log belongs to this one.
    size_t before = server.Requests().size();
    server.Route("/start", Redirect(302, c.location));
    ExpectFeed(Fetch(server.URL("/start")), std::nullopt);
    EXPECT_EQ(server.Requests().size() - before, c.requests);
  }
}

TEST(FetchFeedTest, RedirectedRequestsCarryTheRefererWithoutUserInformation) {
  HttpServer server;
  server.Route("/a", Redirect(301, "/b"));
  server.Route("/b", Redirect(307, "/feed"));
  server.Route("/feed", RespondFile("fetch_rss2.xml"));
  std::string host = "127.0.0.1:" + std::to_string(server.Port());
  // The user name and password are in the first URL, which becomes the Referer of the second
  // request; RedirectReferer has to strip them.
  ExpectFeed(Fetch("http://reader:secret@" + host + "/a"), kRss2);

  std::vector<testing::HttpRequest> requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].Header("Referer"), std::nullopt);
  EXPECT_EQ(requests[1].Header("Referer"), "http://" + host + "/a");
  // The Referer names the URL just before, /b, and not the start of the chain.
  EXPECT_EQ(requests[2].Header("Referer"), "http://" + host + "/b");
}

TEST(FetchFeedTest, SendsOnlyTheExpectedRequestHeaders) {
  HttpServer server;
  server.Route("/feed", RespondFile("fetch_rss2.xml"));
  std::string host = "127.0.0.1:" + std::to_string(server.Port());
  struct Case {
    const char* name;
    std::string url;
    std::string target;
    testing::HeaderList want;  // sorted by name
  };
  // The lists are complete: Accept, which libcurl would add by default, must be absent. User
  // information moves from the URL into Authorization, percent-decoded first, and appears neither
  // in Host nor in the target.
  const Case cases[] = {
      {"plain URL",
       "http://" + host + "/feed?page=2",
       "/feed?page=2",
       {{"Accept-Encoding", "gzip"}, {"Host", host}, {"User-Agent", "drumo"}}},
      {"URL with user information",
       "http://user:p%40ss@" + host + "/feed",
       "/feed",
       // base64 of "user:p@ss"
       {{"Accept-Encoding", "gzip"},
        {"Authorization", "Basic dXNlcjpwQHNz"},
        {"Host", host},
        {"User-Agent", "drumo"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = server.Requests().size();
    ExpectFeed(Fetch(c.url), kRss2);
    std::vector<testing::HttpRequest> requests = server.Requests();
    ASSERT_EQ(requests.size(), before + 1);
    testing::HeaderList got = requests.back().headers;
    // Sorting takes the order on the wire out of the comparison, while an extra header still fails
    // it.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(requests.back().method, "GET");
    EXPECT_EQ(requests.back().target, c.target);
  }
}

TEST(FetchFeedTest, FailsWithoutARequestForUnusableURLs) {
  HttpServer server;
  server.Route("/feed", RespondFile("fetch_rss2.xml"));
  std::string hostPort = "127.0.0.1:" + std::to_string(server.Port());
  struct Case {
    const char* name;
    std::string url;
    bool cancelled;
  };
  // Get checks the URL and then the context before it borrows a handle, so none of these reaches
  // the network. The last URL is valid and routed: only the cancelled context can make it fail.
  const Case cases[] = {
      {"ftp scheme", "ftp://" + hostPort + "/feed", false},
      {"file scheme", "file:///etc/passwd", false},
      {"no scheme", hostPort + "/feed", false},
      {"host name taken for a scheme", "localhost:" + std::to_string(server.Port()) + "/feed",
       false},
      {"no host", "http:///feed", false},
      {"empty", "", false},
      {"does not parse", "http://[::1/feed", false},
      {"context already cancelled", server.URL("/feed"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<Context> ctx = Context::Background();
    if (c.cancelled) ctx->Cancel();
    Result<RSSFeed> feed = fetchFeed(*ctx, c.url);
    EXPECT_FALSE(feed.has_value());
  }
  EXPECT_EQ(server.Requests().size(), 0u);
  // Also catches a connection that was opened but carried no request.
  EXPECT_EQ(server.Connections(), 0);
}

TEST(FetchFeedTest, CancellingTheContextEndsAStalledFetch) {
  HttpServer server;
  HttpServer silent(HttpServer::Mode::kSilent);
  HttpServer unaccepted(HttpServer::Mode::kUnaccepted);
  server.Route("/never", testing::NeverAnswer());
  server.Route("/slow", testing::SendSlowly(ReadFeedFile("fetch_rss2.xml")));
  struct Case {
    const char* name;
    std::string url;
  };
  // The cases stall at different stages: waiting for the answer, within the body, in the TLS
  // handshake and while connecting. Cancelling must work in all of them.
  const Case cases[] = {
      {"no answer", server.URL("/never")},
      {"body one byte per second", server.URL("/slow")},
      {"TLS handshake never answered",
       "https://127.0.0.1:" + std::to_string(silent.Port()) + "/feed"},
      {"TCP connection never accepted", unaccepted.URL("/feed")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A context per case, since the canceller leaves it cancelled.
    std::shared_ptr<Context> ctx = Context::Background();
    std::thread canceller([ctx] {
      // Gives the fetch time to get stuck before the cancellation arrives.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ctx->Cancel();
    });
    auto start = std::chrono::steady_clock::now();
    // While it waits, the transfer loop also polls the context's descriptor, so the cancellation
    // wakes it instead of being noticed at the next deadline.
    Result<RSSFeed> feed = fetchFeed(*ctx, c.url);
    auto elapsed = std::chrono::steady_clock::now() - start;
    // Joined before the ASSERT below, which may return from the test: destroying a thread that is
    // still joinable terminates the process.
    canceller.join();
    ASSERT_FALSE(feed.has_value());
    // The message tells a cancellation from a time limit that happened to end the fetch.
    EXPECT_EQ(feed.error().message, "context canceled");
    EXPECT_LT(elapsed, std::chrono::seconds(5));
  }
}

TEST(FetchFeedTest, UntrustedCertificateFails) {
  HttpServer server(HttpServer::Mode::kTls);
  server.Route("/feed", RespondFile("fetch_rss2.xml"));
  // Covers a host given as an address and one given as a name.
  for (std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    ExpectFeed(Fetch("https://" + host + ":" + std::to_string(server.Port()) + "/feed"),
               std::nullopt);
  }
  // The handshake fails first, so no request may have gone out over the connection.
  EXPECT_EQ(server.Requests().size(), 0u);
}

}  // namespace
}  // namespace drumo::rss
