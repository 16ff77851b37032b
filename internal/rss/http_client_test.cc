// The HTTP client against real servers on loopback: the body cap, sink
// errors, connection reuse, proxies from the environment, TLS, HTTP/2 and
// the time limits.
#include "internal/rss/http_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/http_server.h"

namespace drumo::rss {
namespace {

using namespace std::chrono_literals;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::HttpServer;
using testing::Redirect;
using testing::Respond;
using testing::RespondFile;

struct Fetched {
  Status status;
  std::string body;
};

Fetched Get(HttpClient& client, const std::string& url) {
  Fetched f;
  f.status = client.Get(*Context::Background(), url, [&f](std::string_view chunk) {
    f.body += chunk;
    return BodyWant::kMore;
  });
  return f;
}

TEST(HttpClientTest, CapsTheDecodedBody) {
  const size_t kCap = 64 << 10;
  struct Case {
    const char* name;
    std::string body;
    bool gzip;
    bool ok;
  };
  const Case cases[] = {
      {"exactly the cap", std::string(kCap, 'a'), false, true},
      {"one byte over", std::string(kCap + 1, 'a'), false, false},
      {"compressed, inflating within the cap", std::string(kCap - 100, 'z'), true, true},
      {"compressed, inflating far past the cap", std::string(size_t{16} << 20, 'z'), true, false},
  };
  HttpServer server;
  HttpClient client({.maxBodyBytes = kCap, .caFile = "", .limits = {}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.Route("/body", Respond({.body = c.body, .gzip = c.gzip}));
    Fetched f = Get(client, server.URL("/body"));
    EXPECT_LE(f.body.size(), kCap);
    if (c.ok) {
      ASSERT_TRUE(f.status.ok()) << f.status.error().message;
      EXPECT_EQ(f.body, c.body);
    } else {
      ASSERT_FALSE(f.status.ok());
      EXPECT_EQ(f.status.error().message, "response body exceeds 65536 bytes");
    }
  }
}

TEST(HttpClientTest, SinkErrorEndsTheTransferAndIsReturned) {
  HttpServer server;
  server.Route("/big", testing::StreamBody("<rss>", std::string(1000, 'x'), 100000, "</rss>"));
  HttpClient client;
  size_t calls = 0;
  Status s = client.Get(*Context::Background(), server.URL("/big"),
                        [&calls](std::string_view) -> Result<BodyWant> {
                          ++calls;
                          return Error{"decoder says no"};
                        });
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "decoder says no");
  EXPECT_EQ(calls, 1u);
}

TEST(HttpClientTest, SinkThatHasEnoughEndsTheTransferAsASuccess) {
  HttpServer server;
  server.Route("/big", testing::StreamBody("<rss>", std::string(1000, 'x'), 100000, "</rss>"));
  HttpClient client;
  size_t calls = 0;
  Status s = client.Get(*Context::Background(), server.URL("/big"), [&calls](std::string_view) {
    ++calls;
    return BodyWant::kEnough;
  });
  ASSERT_TRUE(s.ok()) << s.error().message;
  EXPECT_EQ(calls, 1u);
}

TEST(HttpClientTest, ReusesConnectionsAcrossRequestsAndRedirects) {
  HttpServer server;
  server.Route("/moved", Redirect(301, "/feed"));
  server.Route("/feed", RespondFile("fetch_rss2.xml"));
  HttpClient client;
  for (const char* path : {"/moved", "/feed"}) {
    SCOPED_TRACE(path);
    Fetched f = Get(client, server.URL(path));
    ASSERT_TRUE(f.status.ok()) << f.status.error().message;
    // Only the final answer's body reaches the sink.
    EXPECT_EQ(f.body, testing::ReadFeedFile("fetch_rss2.xml"));
  }
  EXPECT_EQ(server.Requests().size(), 3u);
  EXPECT_EQ(server.Connections(), 1);
}

TEST(HttpClientTest, EndlessRedirectBodyIsCutOff) {
  HttpServer server;
  server.Route("/moved", [](const HttpRequest&, testing::ResponseWriter& w) {
    if (!w.WriteHead(302, {{"Location", "/feed"}, {"Content-Length", "1000000000"}})) return;
    if (w.Write(std::string(65536, '.'))) w.WaitForStop();
  });
  server.Route("/feed", RespondFile("fetch_rss2.xml"));
  std::shared_ptr<Context> ctx = Context::Background();
  // Bounds the test should the client wait for the endless body.
  std::thread guard([ctx] {
    for (int i = 0; i < 100 && !ctx->Cancelled(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ctx->Cancel();
  });
  std::string body;
  Status s = HttpClient().Get(*ctx, server.URL("/moved"), [&body](std::string_view chunk) {
    body += chunk;
    return BodyWant::kMore;
  });
  ctx->Cancel();
  guard.join();
  ASSERT_TRUE(s.ok()) << s.error().message;
  EXPECT_EQ(body, testing::ReadFeedFile("fetch_rss2.xml"));
}

// Sets environment variables for one test and restores the earlier values.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::vector<std::pair<std::string, std::string>>& vars) {
    for (const char* name :
         {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
      const char* old = getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      unsetenv(name);
    }
    for (const auto& [name, value] : vars) setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(HttpClientTest, TakesProxiesFromTheEnvironment) {
  HttpServer proxy;
  HttpServer origin;
  proxy.Route("/feed", RespondFile("fetch_rss2.xml"));
  origin.Route("/feed", RespondFile("fetch_rss2.xml"));
  const std::string proxyURL = "http://agent:s3cret@127.0.0.1:" + std::to_string(proxy.Port());
  const std::string refused = "http://127.0.0.1:1";
  const std::string originPort = std::to_string(origin.Port());

  enum Via { kProxy, kOrigin, kNeither };
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    std::string url;
    Via via;
  };
  const Case cases[] = {
      {"HTTP_PROXY for http",
       {{"HTTP_PROXY", proxyURL}},
       "http://feeds.example.invalid/feed",
       kProxy},
      {"http_proxy when HTTP_PROXY is unset",
       {{"http_proxy", proxyURL}},
       "http://feeds.example.invalid/feed",
       kProxy},
      {"HTTP_PROXY before http_proxy",
       {{"HTTP_PROXY", proxyURL}, {"http_proxy", refused}},
       "http://feeds.example.invalid/feed",
       kProxy},
      {"HTTPS_PROXY is not for http",
       {{"HTTPS_PROXY", proxyURL}},
       "http://feeds.example.invalid/feed",
       kNeither},
      {"loopback address never proxied",
       {{"HTTP_PROXY", refused}},
       "http://127.0.0.1:" + originPort + "/feed",
       kOrigin},
      {"localhost never proxied",
       {{"HTTP_PROXY", refused}},
       "http://localhost:" + originPort + "/feed",
       kOrigin},
      {"NO_PROXY excludes a domain",
       {{"HTTP_PROXY", proxyURL}, {"NO_PROXY", "example.invalid"}},
       "http://feeds.example.invalid/feed",
       kNeither},
      {"no_proxy when NO_PROXY is unset",
       {{"HTTP_PROXY", proxyURL}, {"no_proxy", "other.test,feeds.example.invalid"}},
       "http://feeds.example.invalid/feed",
       kNeither},
      {"NO_PROXY entry *",
       {{"HTTP_PROXY", proxyURL}, {"NO_PROXY", "other.test, *"}},
       "http://feeds.example.invalid/feed",
       kNeither},
      {"NO_PROXY for another host",
       {{"HTTP_PROXY", proxyURL}, {"NO_PROXY", "other.test"}},
       "http://feeds.example.invalid/feed",
       kProxy},
      {"no variables", {}, "http://feeds.example.invalid/feed", kNeither},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t proxyBefore = proxy.Requests().size();
    size_t originBefore = origin.Requests().size();
    ScopedEnv env(c.env);
    HttpClient client;
    Fetched f = Get(client, c.url);
    EXPECT_EQ(f.status.ok(), c.via != kNeither);
    EXPECT_EQ(proxy.Requests().size() - proxyBefore, c.via == kProxy ? 1u : 0u);
    EXPECT_EQ(origin.Requests().size() - originBefore, c.via == kOrigin ? 1u : 0u);
    if (c.via != kProxy) continue;
    HttpRequest req = proxy.Requests().back();
    EXPECT_EQ(req.target, c.url);
    testing::HeaderList got = req.headers;
    std::sort(got.begin(), got.end());
    // base64 of "agent:s3cret"
    const testing::HeaderList want = {{"Accept-Encoding", "gzip"},
                                      {"Host", "feeds.example.invalid"},
                                      {"Proxy-Authorization", "Basic YWdlbnQ6czNjcmV0"},
                                      {"User-Agent", "drumo"}};
    EXPECT_EQ(got, want);
  }
}

TEST(HttpClientTest, HttpsGoesThroughHttpsProxyAsATunnel) {
  HttpServer proxy;
  ScopedEnv env({{"HTTPS_PROXY", "127.0.0.1:" + std::to_string(proxy.Port())},
                 {"HTTP_PROXY", "http://127.0.0.1:1"}});
  HttpClient client;
  // The test server refuses the tunnel, so the request fails, but it must have
  // been asked for one.
  EXPECT_FALSE(Get(client, "https://feeds.example.invalid/feed").status.ok());
  std::vector<HttpRequest> requests = proxy.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "CONNECT");
  EXPECT_EQ(requests[0].target, "feeds.example.invalid:443");
}

TEST(HttpClientTest, TrustedTlsServerAndTheRefererAcrossSchemes) {
  HttpServer tls(HttpServer::Mode::kTls);
  HttpServer plain;
  tls.Route("/feed", RespondFile("fetch_rss2.xml"));
  plain.Route("/feed", RespondFile("fetch_rss2.xml"));
  tls.Route("/to-http", Redirect(302, plain.URL("/feed")));
  tls.Route("/to-https", Redirect(302, "/feed"));
  plain.Route("/to-https", Redirect(302, tls.URL("/feed")));
  HttpClient client({.caFile = tls.CertFile(), .limits = {}});

  struct Case {
    const char* name;
    std::string url;
    HttpServer* final;
    std::optional<std::string> referer;
  };
  const Case cases[] = {
      {"https by IP address", tls.URL("/feed"), &tls, std::nullopt},
      {"https by host name", "https://localhost:" + std::to_string(tls.Port()) + "/feed", &tls,
       std::nullopt},
      {"https to http: no Referer", tls.URL("/to-http"), &plain, std::nullopt},
      {"https to https", tls.URL("/to-https"), &tls, tls.URL("/to-https")},
      {"http to https", plain.URL("/to-https"), &tls, plain.URL("/to-https")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fetched f = Get(client, c.url);
    ASSERT_TRUE(f.status.ok()) << f.status.error().message;
    EXPECT_EQ(f.body, testing::ReadFeedFile("fetch_rss2.xml"));
    HttpRequest last = c.final->Requests().back();
    EXPECT_EQ(last.path, "/feed");
    EXPECT_EQ(last.Header("Referer"), c.referer);
  }
}

// Headers of size bytes in lines of 8 KiB.
testing::HeaderList Padding(size_t size) {
  testing::HeaderList headers;
  for (size_t i = 0; size > 0; ++i) {
    size_t n = std::min<size_t>(size, 8192);
    headers.emplace_back("X-Pad-" + std::to_string(i), std::string(n, 'p'));
    size -= n;
  }
  return headers;
}

TEST(HttpClientTest, LargeHeaderBlocksAreReadAtOnce) {
  HttpServer http11(HttpServer::Mode::kTls);
  HttpServer http2(HttpServer::Mode::kHttp2);
  struct Case {
    const char* name;
    size_t headerBytes;
    bool okOverHttp11;
    bool okOverHttp2;
  };
  const Case cases[] = {
      {"64 KiB", 64 << 10, true, true},
      {"120 KiB", 120 << 10, true, true},
      {"over the HTTP/2 limit", kMaxHttp2HeaderBytes + 8192, true, false},
      {"over the limit", kMaxHeaderBytes + 8192, false, false},
  };
  for (HttpServer* server : {&http11, &http2}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(server == &http2 ? "HTTP/2, " : "HTTP/1.1, ") + c.name);
      server->Route("/feed", Respond({.headers = Padding(c.headerBytes), .body = "<rss/>"}));
      // Nothing wakes a stalled read before the exchange limit, which then
      // fails it.
      HttpClient client({.caFile = server->CertFile(),
                         .limits = {.lowSpeedTime = std::chrono::hours(1), .exchange = 5s}});
      Fetched f = Get(client, server->URL("/feed"));
      const bool ok = server == &http2 ? c.okOverHttp2 : c.okOverHttp11;
      ASSERT_EQ(f.status.ok(), ok) << (f.status.ok() ? "" : f.status.error().message);
      if (ok) {
        EXPECT_EQ(f.body, "<rss/>");
      } else {
        EXPECT_EQ(f.status.error().message.find("time limit"), std::string::npos)
            << f.status.error().message;
      }
    }
  }
}

TEST(HttpClientTest, StalledTlsHandshakeTimesOut) {
  HttpServer silent(HttpServer::Mode::kSilent);
  HttpClient client({.caFile = "", .limits = {.tlsHandshake = 300ms}});
  Fetched f = Get(client, "https://127.0.0.1:" + std::to_string(silent.Port()) + "/feed");
  ASSERT_FALSE(f.status.ok());
  EXPECT_NE(f.status.error().message.find("TLS handshake timeout"), std::string::npos)
      << f.status.error().message;
}

TEST(HttpClientTest, StalledConnectTimesOut) {
  HttpServer unaccepted(HttpServer::Mode::kUnaccepted);
  HttpClient client({.caFile = "", .limits = {.connect = 300ms}});
  Fetched f = Get(client, unaccepted.URL("/feed"));
  ASSERT_FALSE(f.status.ok());
  EXPECT_NE(f.status.error().message.find("timeout resolving and connecting"), std::string::npos)
      << f.status.error().message;
}

// The limits below are shortened through HttpLimits; the shipped ones are
// read here.
TEST(HttpClientTest, ShippedLimits) {
  const HttpLimits shipped;
  EXPECT_EQ(shipped.connect, 30s);
  EXPECT_EQ(shipped.tlsHandshake, 10s);
  // A server sending one byte every 50 s, or an endless body at 3 bytes a
  // second, fails one window after its request: well within a minute.
  EXPECT_EQ(shipped.lowSpeedBytesPerSecond, 1024u);
  EXPECT_EQ(shipped.lowSpeedTime, 30s);
  EXPECT_EQ(shipped.exchange, 10min);
  EXPECT_EQ(kMaxBodyBytes, size_t{256} << 20);
  EXPECT_EQ(kMaxHeaderBytes, size_t{300} << 10);
  EXPECT_EQ(kMaxHttp2HeaderBytes, size_t{128} << 10);
}

TEST(HttpClientTest, SilentOrSlowServerFailsAfterOneLowSpeedPeriod) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
  struct Case {
    const char* name;
    testing::Handler handler;
  };
  const Case cases[] = {
      {"no answer", testing::NeverAnswer()},
      {"part of the status line", testing::SendRawThenStall("HTTP/1.1 2")},
      {"headers without their end",
       testing::SendRawThenStall("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n")},
      {"headers, then no body", testing::SendRawThenStall(head)},
      {"part of the body", testing::SendRawThenStall(head + "<rss><channel>")},
      {"one byte at a time, far apart", testing::TrickleRaw(head + std::string(100, 'x'), 1, 200ms)},
      {"an endless body at 3 bytes a second",
       [](const HttpRequest&, testing::ResponseWriter& w) {
         if (!w.WriteHead(200, {{"Content-Length", "1000000000"}})) return;
         while (w.Write("abc") && w.Sleep(1s)) {
         }
       }},
  };
  HttpServer server;
  HttpClient client({.caFile = "", .limits = {.lowSpeedTime = 500ms}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.Route("/feed", c.handler);
    auto start = std::chrono::steady_clock::now();
    Fetched f = Get(client, server.URL("/feed"));
    auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(f.status.ok());
    EXPECT_NE(f.status.error().message.find("server sent under 1024 bytes per second"),
              std::string::npos)
        << f.status.error().message;
    EXPECT_GE(elapsed, 500ms);
    EXPECT_LT(elapsed, 3s);
  }
}

TEST(HttpClientTest, ServerThatKeepsSendingIsReadToTheEnd) {
  // 160 bytes a second, over the 50 needed in each period of 300 ms, for
  // several periods.
  const std::string body = "<rss><channel><title>" + std::string(60, 's') + "</title></channel></rss>";
  const std::string raw = "HTTP/1.1 200 OK\r\nX-Padding: p\r\nX-Padding: " + std::string(20, 'p') +
                          "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  HttpServer server;
  server.Route("/feed", testing::TrickleRaw(raw, 8, 50ms));
  HttpClient client({.caFile = "", .limits = {.lowSpeedBytesPerSecond = 50, .lowSpeedTime = 300ms}});
  Fetched f = Get(client, server.URL("/feed"));
  ASSERT_TRUE(f.status.ok()) << f.status.error().message;
  EXPECT_EQ(f.body, body);
}

// Fixed periods of the window would let a sender that sends at the start of
// one period and at the end of the next stay silent for almost two.
TEST(HttpClientTest, LowSpeedLimitHoldsOverEverySpanOfItsWindow) {
  // 100 bytes are needed in every span of a second. Each burst is enough for
  // a second on its own; between them the server is silent for 1.8 s.
  const std::string burst(300, 'x');
  HttpServer server;
  server.Route("/feed", [&burst](const HttpRequest&, testing::ResponseWriter& w) {
    if (!w.WriteHead(200, {{"Content-Length", std::to_string(2 * burst.size())}})) return;
    if (w.Sleep(100ms) && w.Write(burst) && w.Sleep(1800ms)) w.Write(burst);
  });
  HttpClient client({.caFile = "", .limits = {.lowSpeedBytesPerSecond = 100, .lowSpeedTime = 1s}});
  Fetched f = Get(client, server.URL("/feed"));
  ASSERT_FALSE(f.status.ok()) << "the second burst came in time for a fixed second period";
  EXPECT_NE(f.status.error().message.find("server sent under 100 bytes per second"),
            std::string::npos)
      << f.status.error().message;
  EXPECT_EQ(f.body, burst);
}

// A body at hand arrives within one call into libcurl; the work the sink does
// on it must still end with a cancellation or the exchange limit.
TEST(HttpClientTest, SinkWorkIsHeldToTheCancellationAndTheExchangeLimit) {
  // 64 MiB sent as fast as the socket takes it, and a sink that needs 10 ms
  // for every piece: minutes of work.
  HttpServer server;
  server.Route("/feed", testing::StreamBody("", std::string(64 << 10, 'x'), 1024, ""));
  auto slowSink = [](std::string_view) {
    std::this_thread::sleep_for(10ms);
    return BodyWant::kMore;
  };
  struct Case {
    const char* name;
    std::chrono::milliseconds exchange;
    std::optional<std::chrono::milliseconds> cancelAfter;
    const char* error;
  };
  const Case cases[] = {
      {"exchange limit", 1s, std::nullopt, "exchange took longer than its time limit"},
      {"cancelled", 10min, 1s, "context canceled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client({.caFile = "", .limits = {.exchange = c.exchange}});
    std::shared_ptr<Context> ctx = Context::Background();
    std::thread canceller;
    if (c.cancelAfter) {
      canceller = std::thread([ctx, after = *c.cancelAfter] {
        std::this_thread::sleep_for(after);
        ctx->Cancel();
      });
    }
    auto start = std::chrono::steady_clock::now();
    Status s = client.Get(*ctx, server.URL("/feed"), slowSink);
    auto elapsed = std::chrono::steady_clock::now() - start;
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().message.find(c.error), std::string::npos) << s.error().message;
    EXPECT_LT(elapsed, 3s);
  }
}

TEST(HttpClientTest, ExchangeLimitCoversTheWholeRedirectChain) {
  // Each answer comes 400 ms after its request: within every limit on its own.
  auto late = [](testing::Handler answer) {
    return [answer](const HttpRequest& req, testing::ResponseWriter& w) {
      if (w.Sleep(400ms)) answer(req, w);
    };
  };
  HttpServer server;
  server.Route("/a", late(Redirect(302, "/b")));
  server.Route("/b", late(Redirect(302, "/c")));
  server.Route("/c", late(Respond({.body = "<rss/>"})));
  server.Route("/endless", [](const HttpRequest&, testing::ResponseWriter& w) {
    if (!w.WriteHead(200, {{"Content-Length", "1000000000"}})) return;
    while (w.Write("x") && w.Sleep(50ms)) {
    }
  });
  struct Case {
    const char* name;
    std::string path;
    std::chrono::milliseconds exchange;
    bool ok;
  };
  const Case cases[] = {
      {"chain of three within the limit", "/a", 3s, true},
      {"chain of three over the limit", "/a", 1s, false},
      {"steady body without end", "/endless", 1s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client({.caFile = "", .limits = {.exchange = c.exchange}});
    auto start = std::chrono::steady_clock::now();
    Fetched f = Get(client, server.URL(c.path));
    auto elapsed = std::chrono::steady_clock::now() - start;
    if (c.ok) {
      ASSERT_TRUE(f.status.ok()) << f.status.error().message;
      EXPECT_EQ(f.body, "<rss/>");
      continue;
    }
    ASSERT_FALSE(f.status.ok());
    EXPECT_NE(f.status.error().message.find("exchange took longer than its time limit"),
              std::string::npos)
        << f.status.error().message;
    EXPECT_GE(elapsed, c.exchange);
    EXPECT_LT(elapsed, c.exchange + 2s);
  }
}

}  // namespace
}  // namespace drumo::rss
