/*
 * Runs a real server on loopback whose answers are scripted by the tests. One thread accepts
 * connections and, except in silent mode, starts a thread for each, which does the TLS handshake
 * if needed, reads requests and passes them to dispatch. The handlers built by the factory
 * functions answer through a ResponseWriter, which writes to the socket or, over HTTP/2, fills a
 * CollectedAnswer. mu_ guards the routes, the request record, the connection list and the stopping
 * flag, and is not held while a handler runs. To stop, the destructor wakes waiting handlers
 * through stopped_ and the accepting thread through stopFd_, then joins the threads before it
 * frees what they use.
 */
#include "tests/support/http_server.h"

#include "tests/support/http_connection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace drumo::testing {

namespace {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  // Equal lengths also keep b[i] in range below.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter because tolower is undefined for negative char values.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Strips spaces and tabs only and returns a view into s, so the caller must copy it before s goes
// away. An all-blank value becomes empty.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Other codes get a placeholder phrase, as in "HTTP/1.1 410 Status"; clients go by the number.
const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

// Parses the request head (everything before the blank line).
std::optional<HttpRequest> parseHead(std::string_view head) {
  HttpRequest req;
  // The head comes without its final line break, so npos here means a request line with no
  // headers.
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  size_t sp1 = line.find(' ');
  size_t sp2 = line.rfind(' ');
  // In "GET /feed HTTP/1.1" the spaces are at 3 and 9, giving a target of 5 characters. A line
  // with no space, or just one, is rejected.
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view path = req.target;
  if (size_t scheme = path.find("://"); scheme != std::string_view::npos && path[0] != '/') {
    size_t slash = path.find('/', scheme + 3);
    path = slash == std::string_view::npos ? "/" : path.substr(slash);
  }
  req.path = path.substr(0, path.find('?'));
  while (eol != std::string_view::npos) {
    size_t start = eol + 2;
    eol = head.find("\r\n", start);
    std::string_view header =
        head.substr(start, eol == std::string_view::npos ? std::string_view::npos : eol - start);
    size_t colon = header.find(':');
    // A line without a colon is skipped; eol has already moved on, so the loop still advances.
    if (colon == std::string_view::npos) continue;
    // Splitting at the first colon keeps later ones in the value, as in "Host: localhost:80".
    req.headers.emplace_back(std::string(header.substr(0, colon)),
                             std::string(trim(header.substr(colon + 1))));
  }
  return req;
}

std::string contentLength(size_t n) { return std::to_string(n); }

}  // namespace

std::optional<std::string> HttpRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoreCase(key, name)) return value;
  }
  return std::nullopt;
}

// The lock covers only the check of the flag. Holding it during a blocking write would keep the
// destructor from taking mu_ and shutting the socket down, which is what frees such a write.
bool ResponseWriter::Write(std::string_view bytes) {
  {
    std::lock_guard<std::mutex> lock(server_.mu_);
    if (server_.stopping_) return false;
  }
  if (collected_ != nullptr) {
    collected_->body += bytes;
    return true;
  }
  return connection_.Write(bytes);
}

bool ResponseWriter::WriteHead(int status, const HeaderList& headers) {
  // Over HTTP/2 nothing is sent yet; respond turns the stored status and headers into a header
  // block.
  if (collected_ != nullptr) {
    collected_->status = status;
    collected_->headers = headers;
    return true;
  }
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
  head += "\r\n";
  // Goes through Write, so a stopping server makes this return false too.
  return Write(head);
}

bool ResponseWriter::Sleep(std::chrono::milliseconds d) { return server_.sleepUnlessStopping(d); }

void ResponseWriter::WaitForStop() {
  std::unique_lock<std::mutex> lock(server_.mu_);
  // The predicate makes this return at once if the server is already stopping, and guards against
  // spurious wakeups.
  server_.stopped_.wait(lock, [this] { return server_.stopping_; });
}

// Compression and length are worked out once, when the handler is made, and reused for each
// request.
Handler Respond(HttpResponse response) {
  if (response.gzip) {
    response.body = Gzip(response.body);
    response.headers.emplace_back("Content-Encoding", "gzip");
  }
  // Must follow the compression, since Content-Length counts the bytes actually sent.
  response.headers.emplace_back("Content-Length", contentLength(response.body.size()));
  return [response = std::move(response)](const HttpRequest& req, ResponseWriter& w) {
    std::optional<std::string> connection = req.Header("Connection");
    // HTTP/1.1 connections persist by default, so a missing Connection header keeps this one open.
    w.SetKeepAlive(!connection || !equalsIgnoreCase(*connection, "close"));
    if (w.WriteHead(response.status, response.headers)) w.Write(response.body);
  };
}

// The file is read when the handler is made, so a missing file fails the test at that point and
// not during a request.
Handler RespondFile(std::string_view name, int status, bool gzip) {
  return Respond({.status = status,
                  .headers = {{"Content-Type", "application/xml"}},
                  .body = ReadFeedFile(name),
                  .gzip = gzip});
}

Handler Redirect(int status, std::string location) {
  return Respond({.status = status,
                  .headers = {{"Location", location}, {"Content-Type", "text/html"}},
                  .body = "<a href=\"" + location + "\">moved</a>\n"});
}

Handler NeverAnswer() {
  return [](const HttpRequest&, ResponseWriter& w) { w.WaitForStop(); };
}

// With a body of 100 bytes and sent at 40, the client is promised 100 and gets 40 before the
// close. Keep-alive stays off, so serve shuts the connection down after the handler returns.
Handler CloseMidBody(std::string body, size_t sent) {
  return [body = std::move(body), sent](const HttpRequest&, ResponseWriter& w) {
    if (w.WriteHead(200, {{"Content-Length", contentLength(body.size())}})) {
      w.Write(std::string_view(body).substr(0, sent));
    }
  };
}

Handler SendSlowly(std::string body, std::chrono::milliseconds interval) {
  return [body = std::move(body), interval](const HttpRequest&, ResponseWriter& w) {
    if (!w.WriteHead(200, {{"Content-Length", contentLength(body.size())}})) return;
    for (char c : body) {
      // Stops at the first failed write or when the server stops, so a long body does not delay
      // the destructor.
      if (!w.Write(std::string_view(&c, 1)) || !w.Sleep(interval)) return;
    }
  };
}

Handler StreamBody(std::string head, std::string piece, size_t count, std::string tail) {
  return [head = std::move(head), piece = std::move(piece), count, tail = std::move(tail)](
             const HttpRequest&, ResponseWriter& w) {
    // The length must be known before the first byte: a head of 10, 1000 pieces of 100 and a tail
    // of 5 announce 100015.
    size_t total = head.size() + piece.size() * count + tail.size();
    if (!w.WriteHead(200, {{"Content-Length", contentLength(total)}}) || !w.Write(head)) return;
    // Batches of pieces keep the number of writes small without holding much.
    std::string batch;
    for (size_t i = 0; i < count; ++i) {
      batch += piece;
      // Pieces of 100 bytes go out after 656 of them, at 65600 bytes; the second condition flushes
      // what is left after the last piece. A count of zero skips the loop.
      if (batch.size() >= 65536 || i + 1 == count) {
        if (!w.Write(batch)) return;
        batch.clear();
      }
    }
    // Only a body sent in full matches its announced length, so only then can the connection carry
    // another request.
    if (w.Write(tail)) w.SetKeepAlive(true);
  };
}

Handler SendRaw(std::string bytes) {
  // Keep-alive stays off, so the close marks the end even when the bytes have no valid framing.
  return [bytes = std::move(bytes)](const HttpRequest&, ResponseWriter& w) { w.Write(bytes); };
}

Handler SendRawThenStall(std::string bytes) {
  return [bytes = std::move(bytes)](const HttpRequest&, ResponseWriter& w) {
    if (w.Write(bytes)) w.WaitForStop();
  };
}

Handler TrickleRaw(std::string bytes, size_t pieceSize, std::chrono::milliseconds interval) {
  return [bytes = std::move(bytes), pieceSize, interval](const HttpRequest&, ResponseWriter& w) {
    // pieceSize must be above zero for at to advance. Ten bytes in pieces of 4 go out as 4, 4 and
    // 2, as substr cuts the last one short.
    for (size_t at = 0; at < bytes.size(); at += pieceSize) {
      if (!w.Sleep(interval) || !w.Write(std::string_view(bytes).substr(at, pieceSize))) return;
    }
  };
}

// Setup problems are recorded as test failures and end the constructor early. Fields not reached
// keep their defaults, which the destructor checks before releasing anything.
HttpServer::HttpServer(Mode mode) : mode_(mode) {
  if (mode_ == Mode::kTls || mode_ == Mode::kHttp2) {
    // mkdtemp replaces the X characters in place, so this must be a writable array.
    char dir[] = "/tmp/drumo-tls-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed";
      return;
    }
    tlsDir_ = dir;
    certFile_ = tlsDir_ + "/cert.pem";
    std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
        " -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -days 1"
        " -keyout " +
        tlsDir_ + "/key.pem -out " + certFile_ + " 2>/dev/null";
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    // Stored before the checks so that the destructor frees it even when one of them fails.
    tlsContext_ = context;
    // The command must run first, because it creates the two files loaded after it.
    if (std::system(command.c_str()) != 0 || context == nullptr ||
        SSL_CTX_use_certificate_chain_file(context, certFile_.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, (tlsDir_ + "/key.pem").c_str(), SSL_FILETYPE_PEM) !=
            1) {
      ADD_FAILURE() << "cannot set up the TLS certificate";
      return;
    }
    if (mode_ == Mode::kHttp2) {
      // Only h2 is offered: a client that does not ask for it gets no protocol.
      SSL_CTX_set_alpn_select_cb(
          context,
          [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
             unsigned int inlen, void*) {
            // ALPN lists put a length byte before each name. The array is static because the
            // selected name may point into it after the callback returns.
            static const unsigned char kH2[] = {2, 'h', '2'};
            unsigned char* selected = nullptr;
            if (SSL_select_next_proto(&selected, outlen, kH2, sizeof kH2, in, inlen) !=
                OPENSSL_NPN_NEGOTIATED)
              return SSL_TLSEXT_ERR_NOACK;
            *out = selected;
            return SSL_TLSEXT_ERR_OK;
          },
          nullptr);
    }
  }

  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, so the kernel picks a free one; getsockname then writes it back into
  // addr.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listenFd_, mode_ == Mode::kUnaccepted ? 0 : 64) != 0 ||
      getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "cannot listen on 127.0.0.1";
    return;
  }
  port_ = ntohs(addr.sin_port);
  if (mode_ == Mode::kUnaccepted) {
    // Once the accept queue is full the kernel drops further connection
    // requests, so a client's connect neither completes nor fails.
    for (int i = 0; i < 4; ++i) {
      // Non-blocking, so that connect returns at once even when the queue is full and the attempt
      // stays pending.
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) continue;
      // Kept open until the destructor, as closing them early could make room in the queue.
      backlogFillers_.push_back(fd);
      connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    return;
  }
  stopFd_ = eventfd(0, EFD_CLOEXEC);
  // Started last, so the thread sees the descriptors and the TLS context fully set up.
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

// The order matters: raise the flag, wake the blocked threads, join them, and only then release
// sockets and the TLS context.
HttpServer::~HttpServer() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    // shutdown wakes threads blocked on the socket while the descriptor stays reserved. Doing it
    // under the lock that sets the flag means a connection is either in the list here or turned
    // away by acceptLoop.
    for (HttpConnection& c : open_) shutdown(c.fd(), SHUT_RDWR);
  }
  stopped_.notify_all();
  if (stopFd_ >= 0) {
    // An eventfd takes exactly 8 bytes; a nonzero value makes it readable and ends the poll in
    // acceptLoop.
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(stopFd_, &one, sizeof one);
  }
  // Joined first so that open_ no longer changes. The serving threads are then joined without mu_,
  // which they may still need in order to finish.
  if (acceptThread_.joinable()) acceptThread_.join();
  // No thread adds connections any more; join the serving ones.
  for (HttpConnection& c : open_) {
    // Connections of a silent server have no thread to join.
    if (c.thread().joinable()) c.thread().join();
  }
  open_.clear();
  for (int fd : backlogFillers_) close(fd);
  if (listenFd_ >= 0) close(listenFd_);
  if (stopFd_ >= 0) close(stopFd_);
  if (tlsContext_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(tlsContext_));
  if (!tlsDir_.empty()) std::filesystem::remove_all(tlsDir_);
}

void HttpServer::Route(std::string path, Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  // A request already being handled keeps the copy of the old handler that dispatch took.
  routes_[std::move(path)] = std::move(handler);
}

std::string HttpServer::URL(std::string_view path) const {
  // path is appended unchanged, so it needs its leading slash.
  return std::string(mode_ == Mode::kTls || mode_ == Mode::kHttp2 ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<HttpRequest> HttpServer::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Returns a copy, so the caller can go through it while new requests arrive.
  return requests_;
}

bool HttpServer::sleepUnlessStopping(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(mu_);
  // wait_for returns the predicate's value, true when stopping, so the negation means that the
  // full time passed.
  return !stopped_.wait_for(lock, d, [this] { return stopping_; });
}

void HttpServer::acceptLoop() {
  for (;;) {
    // Waiting on both descriptors lets the destructor interrupt the wait even when no client
    // connects.
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Heads and bodies go out in separate writes; without this each answer
    // would wait for the client's delayed acknowledgement.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard<std::mutex> lock(mu_);
    // The destructor may have started between poll and this lock. It has then already gone through
    // open_, so nobody else would shut this socket down.
    if (stopping_) {
      close(fd);
      return;
    }
    // A list never moves its elements, so the reference captured by the thread stays valid as more
    // connections are added.
    HttpConnection& c = open_.emplace_back(fd, ++connections_);
    // A silent server holds the connection open without ever touching it.
    if (mode_ != Mode::kSilent) c.thread() = std::thread([this, &c] { serve(c); });
  }
}

void HttpServer::serve(HttpConnection& connection) {
  // A peer that went away must not raise SIGPIPE in the test process; block it
  // for this thread only (TLS writes cannot pass MSG_NOSIGNAL).
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

  if ((mode_ == Mode::kTls || mode_ == Mode::kHttp2) &&
      !connection.StartTls(static_cast<SSL_CTX*>(tlsContext_))) {
    // Only shuts down; the descriptor is closed when the destructor clears open_, after the join.
    shutdown(connection.fd(), SHUT_RDWR);
    return;
  }
  if (mode_ == Mode::kHttp2) {
    serveHttp2(connection);
    shutdown(connection.fd(), SHUT_RDWR);
    return;
  }
  // Lives across requests, because one read may bring the start of the next request along with the
  // current one.
  std::string buffer;
  for (;;) {
    size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      // Gives up on a head that passes 1 MiB without a blank line. A client closing a kept-alive
      // connection also ends here, through the failed Read.
      if (buffer.size() > (1 << 20) || !connection.Read(buffer)) {
        shutdown(connection.fd(), SHUT_RDWR);
        return;
      }
    }
    std::optional<HttpRequest> req = parseHead(std::string_view(buffer).substr(0, end));
    // Safe only after parsing, which copies the strings it keeps. The 4 covers the blank line's
    // "\r\n\r\n".
    buffer.erase(0, end + 4);
    if (!req) break;
    // A request body (not expected from a GET) is read and dropped.
    if (std::optional<std::string> length = req->Header("Content-Length")) {
      size_t want = std::strtoul(length->c_str(), nullptr, 10);
      while (buffer.size() < want && connection.Read(buffer)) {
      }
      // Left in place, the body would be parsed as the next request head. With a length of 10 and
      // 14 bytes buffered, 10 go and 4 stay; min covers a client that closed early.
      buffer.erase(0, std::min(want, buffer.size()));
    }

    // A new writer per request starts with keep-alive off, so each handler must ask for it again.
    ResponseWriter writer(*this, connection);
    dispatch(*req, connection, writer);
    if (!writer.keepAlive_) break;
  }
  shutdown(connection.fd(), SHUT_RDWR);
}

// Shared by both protocols. The handler is copied out and runs after the lock is released, because
// Write, Sleep and WaitForStop lock mu_ themselves and would deadlock.
void HttpServer::dispatch(HttpRequest& req, HttpConnection& connection, ResponseWriter& w) {
  req.connection = connection.id();
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Recorded before the handler runs, so a client that has its answer can count on finding the
    // request here.
    requests_.push_back(req);
    auto route = routes_.find(req.path);
    if (route != routes_.end()) handler = route->second;
  }
  if (!handler)
    handler = Respond(
        {.status = 404, .headers = {{"Content-Type", "text/plain"}}, .body = "not found\n"});
  handler(req, w);
}

std::string ReadFeedFile(std::string_view name) {
  std::string path = std::string(DRUMO_SOURCE_DIR) + "/tests/data/feeds/" + std::string(name);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return "";
  }
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Compresses in a single call, which works because the output buffer is sized for the worst case.
std::string Gzip(std::string_view bytes) {
  // Zeroed allocator fields make zlib use its default ones.
  z_stream z{};
  // 15 window bits plus 16: a gzip wrapper instead of zlib's.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return "";
  // deflateBound depends on the settings given to deflateInit2, so it has to come after it.
  std::string out(deflateBound(&z, bytes.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  // Cuts the buffer from the upper bound down to the bytes really produced.
  out.resize(z.total_out);
  deflateEnd(&z);
  // Only Z_STREAM_END means that all input was consumed and the gzip trailer written.
  if (rc != Z_STREAM_END) ADD_FAILURE() << "gzip failed";
  return out;
}

}  // namespace drumo::testing
