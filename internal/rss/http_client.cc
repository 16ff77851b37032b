#include "internal/rss/http_client.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "internal/common/format.h"
#include "internal/rss/curl_library.h"
#include "internal/rss/low_speed_window.h"
#include "internal/rss/proxy_env.h"
#include "internal/rss/request_url.h"

namespace drumo::rss {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A chain holds at most this many requests; a redirect answer to the last fails.
constexpr int kMaxRequests = 10;
// Up to this much of a body that nobody reads (a redirect answer's, or what
// comes after all the sink needed) is taken in and dropped, so that its
// connection can be reused; a longer one is cut off with the connection.
constexpr size_t kDrainBytes = 2048;
constexpr long kKeepAliveSeconds = 30;
// The buffer libcurl hands received data over in. Over HTTP/2 it passes on a
// header block only as far as this buffer holds and keeps the rest until the
// socket stirs again, which a server that has sent its whole answer never
// does: with libcurl's 16 KiB default a block of 64 KiB waited for one
// wake-up per 16 KiB. This holds the largest block libcurl accepts over
// HTTP/2 (128 KiB), as the curl tool's 100 KiB buffer holds most.
constexpr long kReadBufferBytes = 256 << 10;
constexpr long kIdleConnectionSeconds = 90;

// libcurl's functions. Every caller runs once HttpClient's constructor has
// loaded the library.
const CurlLibrary& curl() { return **LoadCurl(); }

struct EasyDeleter {
  void operator()(CURL* e) const { curl().easy_cleanup(e); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

// The Location of a response that is to be followed, or empty for a final one.
// A Location of white space only counts as none: nginx's "return 302;" sends
// one, which libcurl hands on as "\r".
std::string redirectLocation(CURL* easy) {
  long code = 0;
  curl().easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  if (code != 301 && code != 302 && code != 303 && code != 307 && code != 308) return "";
  curl_header* h = nullptr;
  if (curl().easy_header(easy, "Location", 0, CURLH_HEADER, -1, &h) != CURLHE_OK) return "";
  constexpr std::string_view kBlanks = " \t\r\n";
  std::string_view value = h->value;
  size_t first = value.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return "";
  return std::string(value.substr(first, value.find_last_not_of(kBlanks) + 1 - first));
}

constexpr const char* kExchangeTimeout = "exchange took longer than its time limit";

// What one request's callbacks share with the loop that drives it.
struct Transfer {
  CURL* easy = nullptr;
  const std::string* url = nullptr;
  const Context* ctx = nullptr;
  Clock::time_point exchangeEnd;
  const BodySink* sink = nullptr;
  size_t maxBodyBytes = 0;
  size_t bodyBytes = 0;
  bool decided = false;  // whether the response is a redirect is known
  bool redirect = false;
  bool redirectCut = false;
  bool complete = false;      // the sink had enough
  size_t drainedBytes = 0;    // body bytes dropped since
  bool requestReady = false;  // connected (TLS included) and about to send
  Status failure;             // why a callback aborted the transfer
};

size_t onBody(char* data, size_t size, size_t count, void* userdata) {
  Transfer& t = *static_cast<Transfer*>(userdata);
  size_t len = size * count;
  if (!t.decided) {
    t.decided = true;
    t.redirect = !redirectLocation(t.easy).empty();
  }
  t.bodyBytes += len;
  if (t.redirect) {
    if (t.bodyBytes <= kDrainBytes) return len;
    t.redirectCut = true;
    return 0;
  }
  if (t.complete) {
    t.drainedBytes += len;
    return t.drainedBytes <= kDrainBytes ? len : 0;
  }
  if (t.bodyBytes > t.maxBodyBytes) {
    t.failure = Error{Sprintf("response body exceeds %s bytes", {std::to_string(t.maxBodyBytes)})};
    return 0;
  }
  if (len == 0) return 0;
  // A body that is at hand is handed over within one call of libcurl's, which
  // the loop of getOne cannot interrupt; so the sink's work is held to the
  // cancellation and the exchange limit here, before each piece.
  if (t.ctx->Cancelled()) {
    t.failure = t.ctx->Err();
    return 0;
  }
  if (Clock::now() >= t.exchangeEnd) {
    t.failure = Error{Sprintf("Get \"%s\": %s", {*t.url, kExchangeTimeout})};
    return 0;
  }
  Result<BodyWant> want = (*t.sink)(std::string_view(data, len));
  if (!want) {
    t.failure = want.error();
    return 0;
  }
  if (*want == BodyWant::kEnough) t.complete = true;
  return len;
}

// What the server has sent for the request so far: header bytes and body
// bytes as they came over the wire, before decompression, so that a slowly
// sent gzip body cannot pass for a fast one.
curl_off_t receivedBytes(CURL* easy) {
  curl_off_t body = 0;
  long headers = 0;
  curl().easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &body);
  curl().easy_getinfo(easy, CURLINFO_HEADER_SIZE, &headers);
  return body + headers;
}

int onRequestReady(void* userdata, char*, char*, int, int) {
  static_cast<Transfer*>(userdata)->requestReady = true;
  return CURL_PREREQFUNC_OK;
}

// Removes the easy handle from the multi handle on every way out.
class Attached {
 public:
  Attached(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) {
    ok_ = curl().multi_add_handle(multi, easy) == CURLM_OK;
  }
  ~Attached() {
    if (ok_) curl().multi_remove_handle(multi_, easy_);
  }
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;
  bool ok() const { return ok_; }

 private:
  CURLM* multi_;
  CURL* easy_;
  bool ok_ = false;
};

// The headers libcurl would add by default and we do not send: a value-less
// header removes it.
curl_slist* removedHeaders() {
  curl_slist* list = curl().slist_append(nullptr, "Accept:");
  return curl().slist_append(list, "Proxy-Connection:");
}

}  // namespace

struct HttpClient::Multi {
  Multi() : handle(curl().multi_init()) {
    curl().multi_setopt(handle, CURLMOPT_MAXCONNECTS, 100L);
    curl().multi_setopt(handle, CURLMOPT_MAX_HOST_CONNECTIONS, 2L);
  }
  ~Multi() { curl().multi_cleanup(handle); }
  Multi(const Multi&) = delete;
  Multi& operator=(const Multi&) = delete;

  CURLM* handle;
};

HttpClient& HttpClient::Shared() {
  static HttpClient client;
  return client;
}

HttpClient::HttpClient(HttpClientOptions options)
    : options_(std::move(options)),
      httpProxy_(ProxyFromEnvironment("HTTP_PROXY", "http_proxy")),
      httpsProxy_(ProxyFromEnvironment("HTTPS_PROXY", "https_proxy")),
      noProxy_(NoProxyList(ProxyFromEnvironment("NO_PROXY", "no_proxy"))) {
  Result<const CurlLibrary*> library = LoadCurl();
  if (!library) {
    unusable_ = library.error();
    return;
  }
  removedHeaders_ = removedHeaders();
}

HttpClient::~HttpClient() {
  if (removedHeaders_ != nullptr) curl().slist_free_all(removedHeaders_);
}

std::unique_ptr<HttpClient::Multi> HttpClient::borrowMulti() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!idle_.empty()) {
      std::unique_ptr<Multi> multi = std::move(idle_.back());
      idle_.pop_back();
      return multi;
    }
  }
  return std::make_unique<Multi>();
}

void HttpClient::returnMulti(std::unique_ptr<Multi> multi) {
  std::lock_guard<std::mutex> lock(mu_);
  idle_.push_back(std::move(multi));
}

Status HttpClient::Get(const Context& ctx, std::string_view url, const BodySink& sink) {
  if (!unusable_) return unusable_;
  Result<std::string> current = RequestURL(url);
  if (!current) return current.error();
  if (ctx.Cancelled()) return ctx.Err();

  const Clock::time_point exchangeEnd = Clock::now() + options_.limits.exchange;
  std::unique_ptr<Multi> multi = borrowMulti();
  std::string referer;
  Status result;
  for (int request = 1;; ++request) {
    std::string location;
    result = getOne(ctx, *multi, *current, referer, sink, exchangeEnd, &location);
    if (!result.ok() || location.empty()) break;
    Result<std::string> next = RequestURL(location, *current);
    if (!next) {
      result = Error{Sprintf("Get \"%s\": %s", {location, next.error().message})};
      break;
    }
    if (request == kMaxRequests) {
      result = Error{
          Sprintf("Get \"%s\": stopped after %s redirects", {*next, std::to_string(kMaxRequests)})};
      break;
    }
    referer = RedirectReferer(*current, *next);
    current = std::move(next);
  }
  returnMulti(std::move(multi));
  return result;
}

// Sends one request. A followable redirect sets *location and drops the body;
// any other answer streams its body into sink. Fails once exchangeEnd passes.
Status HttpClient::getOne(const Context& ctx, Multi& multi, const std::string& url,
                          const std::string& referer, const BodySink& sink,
                          Clock::time_point exchangeEnd, std::string* location) {
  const HttpLimits& limits = options_.limits;
  Easy easy(curl().easy_init());
  if (!easy) return Error{"out of memory"};
  CURL* e = easy.get();
  char errorText[CURL_ERROR_SIZE] = "";
  Transfer t;
  t.easy = e;
  t.url = &url;
  t.ctx = &ctx;
  t.exchangeEnd = exchangeEnd;
  t.sink = &sink;
  t.maxBodyBytes = options_.maxBodyBytes;

  curl().easy_setopt(e, CURLOPT_URL, url.c_str());
  curl().easy_setopt(e, CURLOPT_ERRORBUFFER, errorText);
  curl().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl().easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl().easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl().easy_setopt(e, CURLOPT_USERAGENT, "drumo");
  curl().easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl().easy_setopt(e, CURLOPT_HTTPHEADER, removedHeaders_);
  if (!referer.empty()) curl().easy_setopt(e, CURLOPT_REFERER, referer.c_str());
  curl().easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl().easy_setopt(e, CURLOPT_BUFFERSIZE, kReadBufferBytes);
  curl().easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (!options_.caFile.empty()) curl().easy_setopt(e, CURLOPT_CAINFO, options_.caFile.c_str());
  // The loop below holds resolving plus TCP and the TLS handshake to their own
  // limits; libcurl's single connect limit only backs both up.
  curl().easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>((limits.connect + limits.tlsHandshake).count()));
  curl().easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl().easy_setopt(e, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  curl().easy_setopt(e, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
  curl().easy_setopt(e, CURLOPT_MAXAGE_CONN, kIdleConnectionSeconds);
  // An empty proxy also keeps libcurl from reading the environment itself.
  curl().easy_setopt(e, CURLOPT_PROXY, (IsHttps(url) ? httpsProxy_ : httpProxy_).c_str());
  curl().easy_setopt(e, CURLOPT_NOPROXY, noProxy_.c_str());
  curl().easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl().easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl().easy_setopt(e, CURLOPT_PREREQFUNCTION, onRequestReady);
  curl().easy_setopt(e, CURLOPT_PREREQDATA, &t);

  Attached attached(multi.handle, e);
  if (!attached.ok()) return Error{Sprintf("Get \"%s\": cannot start the transfer", {url})};

  const Clock::time_point start = Clock::now();
  std::optional<Clock::time_point> tcpConnected;
  const size_t lowSpeedNeeds =
      limits.lowSpeedBytesPerSecond * static_cast<size_t>(limits.lowSpeedTime.count()) / 1000;
  LowSpeedWindow lowSpeed(limits.lowSpeedTime, static_cast<int64_t>(lowSpeedNeeds));
  curl_waitfd cancel{ctx.WaitFd(), CURL_WAIT_POLLIN, 0};
  for (;;) {
    int running = 0;
    CURLMcode mc = curl().multi_perform(multi.handle, &running);
    if (mc != CURLM_OK) return Error{Sprintf("Get \"%s\": %s", {url, curl().multi_strerror(mc)})};
    if (running == 0) break;
    // The sink has had enough and the rest of the body is not at hand: the
    // transfer ends here, closing its connection, instead of waiting for it.
    if (t.complete) return {};

    // The nearest deadline: the exchange's, and until the request is on its
    // way that of resolving plus connecting, then of the TLS handshake
    // (libcurl reports the local port once the TCP connection is up); after
    // that, the moment the low-speed window falls short unless more arrives.
    Clock::time_point now = Clock::now();
    Clock::time_point deadline = exchangeEnd;
    const char* timeout = kExchangeTimeout;
    auto nearer = [&](Clock::time_point d, const char* why) {
      if (d < deadline) {
        deadline = d;
        timeout = why;
      }
    };
    if (!t.requestReady) {
      long localPort = 0;
      curl().easy_getinfo(e, CURLINFO_LOCAL_PORT, &localPort);
      if (localPort != 0 && !tcpConnected) tcpConnected = now;
      if (tcpConnected) {
        nearer(*tcpConnected + limits.tlsHandshake, "TLS handshake timeout");
      } else {
        nearer(start + limits.connect, "timeout resolving and connecting");
      }
    } else {
      if (!lowSpeed.Update(now, receivedBytes(e))) {
        return Error{Sprintf("Get \"%s\": server sent under %s bytes per second",
                             {url, std::to_string(limits.lowSpeedBytesPerSecond)})};
      }
      // Only a wake-up: the window is judged above on the next turn.
      nearer(lowSpeed.FallsShort(), "");
    }
    if (now >= deadline) return Error{Sprintf("Get \"%s\": %s", {url, timeout})};

    const auto wait = std::chrono::ceil<milliseconds>(deadline - now);
    mc = curl().multi_poll(multi.handle, &cancel, 1, static_cast<int>(wait.count()), nullptr);
    if (mc != CURLM_OK) return Error{Sprintf("Get \"%s\": %s", {url, curl().multi_strerror(mc)})};
    if (ctx.Cancelled()) return ctx.Err();
  }

  CURLcode rc = CURLE_OK;
  int queued = 0;
  while (CURLMsg* msg = curl().multi_info_read(multi.handle, &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) rc = msg->data.result;
  }
  if (!t.failure.ok()) return t.failure;
  // Whatever went wrong after the sink had enough (a cut connection, a bad
  // chunk, more than kDrainBytes) concerns nothing it needed.
  if (t.complete) return {};
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.redirectCut)) {
    return Error{Sprintf("Get \"%s\": %s",
                         {url, errorText[0] != '\0' ? errorText : curl().easy_strerror(rc)})};
  }
  *location = redirectLocation(e);
  return {};
}

}  // namespace drumo::rss
