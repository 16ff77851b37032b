// The process-wide HTTP client that fetches feeds: GET over http and https on
// libcurl's multi interface, with our own redirect loop, proxies from the
// environment, transparent gzip, time limits and cancellation by a Context.
//
// A client keeps finished connections open for reuse. It is safe to use from
// several threads at once: each running request borrows a libcurl multi handle
// (with its own connection cache) from the client's idle set and gives it back
// afterwards, so one thread fetching after another reuses the same connections.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/context.h"
#include "internal/common/result.h"

struct curl_slist;

namespace drumo::rss {

/// What a BodySink asks for after a piece of the body.
enum class BodyWant {
  kMore,
  /// The sink has all it needs, and the transfer counts as a success. It is
  /// not waited for any longer: the rest of the body is dropped as far as it
  /// has already arrived (a little of it, so that a connection whose body is
  /// over stays open for reuse), and whatever goes wrong with it (a cut
  /// connection, a bad chunk) is not seen.
  kEnough,
};

/// Receives the final response's body piece by piece, each at most 256 KiB;
/// an error it returns aborts the transfer and becomes the request's error.
/// Before each piece the client checks the cancellation and the exchange
/// limit, so the sink's work counts against both: a sink that spends bounded
/// time per byte is stopped promptly.
using BodySink = std::function<Result<BodyWant>(std::string_view chunk)>;

/// Upper bound on a response body after gzip decompression. Feeds are far
/// smaller; the bound stops a small compressed answer from inflating without
/// end (a "gzip bomb").
inline constexpr size_t kMaxBodyBytes = size_t{256} << 20;

/// Upper bounds on a response's headers, set by libcurl itself: it fails a
/// response whose headers exceed kMaxHeaderBytes in total (or 100 KiB in one
/// line); over HTTP/2 the whole block, counted as the same header lines, may
/// hold kMaxHttp2HeaderBytes.
inline constexpr size_t kMaxHeaderBytes = size_t{300} << 10;
inline constexpr size_t kMaxHttp2HeaderBytes = size_t{128} << 10;

/// How long one Get may wait. Every fetch uses the defaults; tests shorten
/// them.
struct HttpLimits {
  /// Resolving the host and setting up the TCP connection.
  std::chrono::milliseconds connect = std::chrono::seconds(30);
  std::chrono::milliseconds tlsHandshake = std::chrono::seconds(10);
  /// Once a request is sent, the server must deliver at least
  /// lowSpeedBytesPerSecond (headers and raw body bytes, before gzip
  /// decompression) over every span of lowSpeedTime, or the request fails
  /// as soon as such a span ends short. Silence is the slowest speed, so a
  /// server that stops answering fails at the latest one lowSpeedTime after
  /// it stopped.
  size_t lowSpeedBytesPerSecond = 1024;
  std::chrono::milliseconds lowSpeedTime = std::chrono::seconds(30);
  /// The whole exchange, every request of a redirect chain included, so that
  /// one server cannot hold the fetching of every other feed for long.
  std::chrono::milliseconds exchange = std::chrono::minutes(10);
};

struct HttpClientOptions {
  size_t maxBodyBytes = kMaxBodyBytes;
  /// A PEM file of trusted roots used instead of the system's; empty for the
  /// system's roots. Tests point it at their own self-signed certificate.
  std::string caFile;
  HttpLimits limits;
};

class HttpClient {
 public:
  /// The client every fetch of the process uses, created on first use. Its
  /// proxy settings are read from the environment then and kept.
  static HttpClient& Shared();

  /// Reads the proxy settings from the environment now.
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  /// GETs url, following redirects, and streams the final response's body,
  /// whatever its status, into sink until the body ends or the sink has
  /// enough. Fails without sending anything when url does not parse, its
  /// scheme is not http or https, or it has no host; fails with "context
  /// canceled" when ctx is cancelled before the transfer ends; fails when a
  /// limit of HttpLimits is passed.
  Status Get(const Context& ctx, std::string_view url, const BodySink& sink);

 private:
  struct Multi;
  std::unique_ptr<Multi> borrowMulti();
  void returnMulti(std::unique_ptr<Multi> multi);
  Status getOne(const Context& ctx, Multi& multi, const std::string& url,
                const std::string& referer, const BodySink& sink,
                std::chrono::steady_clock::time_point exchangeEnd, std::string* location);

  HttpClientOptions options_;
  std::string httpProxy_;
  std::string httpsProxy_;
  std::string noProxy_;
  Status unusable_;                       // why libcurl could not be loaded
  curl_slist* removedHeaders_ = nullptr;  // read-only once built; shared by all requests
  std::mutex mu_;                         // guards idle_
  std::vector<std::unique_ptr<Multi>> idle_;
};

}  // namespace drumo::rss
