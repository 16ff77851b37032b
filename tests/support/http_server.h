// A small real HTTP/1.1 server on 127.0.0.1 for tests: an ephemeral port, its
// own threads (one accepting, one per connection), routes by exact path, and a
// record of every request it read.
//
//   HttpServer server;
//   server.Route("/feed", RespondFile("fetch_rss2.xml"));
//   server.Route("/old", Redirect(301, "/feed"));
//   ... fetch server.URL("/old") ...
//   EXPECT_EQ(server.Requests()[0].Header("User-Agent"), "drumo");
//
// Routes may be added at any time; every member is safe from any thread. The
// destructor stops the server: handlers that stall (NeverAnswer, SendSlowly,
// SendRawThenStall, TrickleRaw) return at once, connections are closed and all threads are joined.
// A TLS server (Mode::kTls) speaks HTTPS with a freshly generated self-signed
// certificate for "localhost" and 127.0.0.1, which no system trusts; clients
// that should trust it load CertFile(). An HTTP/2 server (Mode::kHttp2) does
// the same and offers only "h2" during the handshake; there a handler's
// answer is collected and sent once the handler returns, so it suits
// handlers that answer whole (Respond, RespondFile, Redirect).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace drumo::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

/// One request as the server read it.
struct HttpRequest {
  std::string method;
  /// The request target as sent: "/feed?x=1", or "http://host/feed" when the
  /// client spoke to the server as its proxy.
  std::string target;
  /// The target's path without the query; what routes match.
  std::string path;
  /// Header lines in the order sent, names as sent.
  HeaderList headers;
  /// Which connection carried the request, counted from 1 per server.
  int connection = 0;

  /// The first value of the header (name matched ignoring case), if sent.
  std::optional<std::string> Header(std::string_view name) const;
};

class HttpServer;
class HttpConnection;

/// An answer collected for HTTP/2: the status and headers of WriteHead and
/// every byte written after them.
struct CollectedAnswer {
  int status = 0;
  HeaderList headers;
  std::string body;
};

/// A handler's way to answer on the connection of the request.
class ResponseWriter {
 public:
  /// Sends bytes as they are; false once the client is gone or the server stops.
  bool Write(std::string_view bytes);
  /// Sends a status line and headers (add "Content-Length" yourself when wanted).
  bool WriteHead(int status, const HeaderList& headers);
  /// Waits for d; false when the server began stopping meanwhile.
  bool Sleep(std::chrono::milliseconds d);
  /// Blocks until the server stops.
  void WaitForStop();
  /// Whether the connection stays open for a next request once the handler
  /// returns (off unless a handler turns it on; the answer must be framed).
  void SetKeepAlive(bool on) { keepAlive_ = on; }

 private:
  friend class HttpServer;
  ResponseWriter(HttpServer& server, HttpConnection& connection,
                 CollectedAnswer* collected = nullptr)
      : server_(server), connection_(connection), collected_(collected) {}
  HttpServer& server_;
  HttpConnection& connection_;
  CollectedAnswer* collected_;  // set over HTTP/2
  bool keepAlive_ = false;
};

using Handler = std::function<void(const HttpRequest&, ResponseWriter&)>;

/// A complete answer for Respond.
struct HttpResponse {
  int status = 200;
  HeaderList headers = {};
  std::string body = {};
  /// Sends the body gzip-compressed with "Content-Encoding: gzip".
  bool gzip = false;
};

/// Answers with response, framed by Content-Length; keeps the connection open
/// unless the request asked to close it.
Handler Respond(HttpResponse response);
/// Answers with status and the bytes of tests/data/feeds/<name>.
Handler RespondFile(std::string_view name, int status = 200, bool gzip = false);
/// Answers status with "Location: location" and a short HTML body.
Handler Redirect(int status, std::string location);
/// Reads the request and then never answers; holds the connection until the
/// server stops.
Handler NeverAnswer();
/// Announces all of body in Content-Length, sends its first sent bytes and
/// closes the connection.
Handler CloseMidBody(std::string body, size_t sent);
/// Sends the headers at once, then body one byte per interval.
Handler SendSlowly(std::string body, std::chrono::milliseconds interval = std::chrono::seconds(1));
/// Streams head, then piece count times, then tail, without ever holding the
/// whole body (Content-Length framed).
Handler StreamBody(std::string head, std::string piece, size_t count, std::string tail);
/// Sends bytes exactly as given (status line, headers and body framing are
/// the caller's: a short body, a bad chunk...), then closes the connection.
Handler SendRaw(std::string bytes);
/// Sends bytes exactly as given, then holds the connection open without
/// sending anything more until the server stops.
Handler SendRawThenStall(std::string bytes);
/// Sends bytes exactly as given in pieces of pieceSize bytes, waiting
/// interval before each piece (the first included), then closes.
Handler TrickleRaw(std::string bytes, size_t pieceSize, std::chrono::milliseconds interval);

class HttpServer {
 public:
  enum class Mode {
    kPlain,       // HTTP
    kTls,         // HTTPS with a self-signed certificate (see CertFile)
    kHttp2,       // the same, speaking HTTP/2 after offering "h2"
    kSilent,      // accepts connections and never reads or writes a byte
    kUnaccepted,  // never accepts, with its backlog kept full: connecting stalls
  };

  explicit HttpServer(Mode mode = Mode::kPlain);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  /// Serves requests for exactly path (query ignored) with handler, replacing
  /// an earlier route. Unrouted paths get a 404 text answer.
  void Route(std::string path, Handler handler);

  int Port() const { return port_; }
  /// "http://127.0.0.1:<port>" (https for kTls) followed by path.
  std::string URL(std::string_view path = "/") const;
  /// Every request read so far, in order of arrival.
  std::vector<HttpRequest> Requests() const;
  /// Connections accepted so far.
  int Connections() const { return connections_.load(); }
  /// The PEM certificate of a kTls server; empty otherwise.
  const std::string& CertFile() const { return certFile_; }

 private:
  friend class ResponseWriter;
  void acceptLoop();
  void serve(HttpConnection& connection);
  void serveHttp2(HttpConnection& connection);
  /// Records req and runs its route's handler (or a 404 answer) with w.
  void dispatch(HttpRequest& req, HttpConnection& connection, ResponseWriter& w);
  bool sleepUnlessStopping(std::chrono::milliseconds d);

  Mode mode_;
  int listenFd_ = -1;
  int stopFd_ = -1;  // eventfd, readable once stopping
  int port_ = 0;
  std::string tlsDir_;
  std::string certFile_;
  void* tlsContext_ = nullptr;       // SSL_CTX* of a kTls server
  std::vector<int> backlogFillers_;  // a kUnaccepted server's own pending connections

  mutable std::mutex mu_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::map<std::string, Handler> routes_;
  std::vector<HttpRequest> requests_;
  std::list<HttpConnection> open_;
  std::atomic<int> connections_{0};
  std::thread acceptThread_;
};

/// The bytes of tests/data/feeds/<name>; an empty string and a test failure
/// when it cannot be read.
std::string ReadFeedFile(std::string_view name);

/// bytes compressed in the gzip format.
std::string Gzip(std::string_view bytes);

}  // namespace drumo::testing
