// One connection of the test HTTP server, shared by its HTTP/1.1 and HTTP/2
// serving code.
#pragma once

#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <thread>

namespace drumo::testing {

// One accepted connection: its socket, its TLS session when the server speaks
// TLS, and the thread serving it. The socket is closed by the server only
// after the thread was joined, so a shutdown() from the stopping server never
// hits a reused descriptor.
class HttpConnection {
 public:
  HttpConnection(int fd, int id) : fd_(fd), id_(id) {}
  ~HttpConnection() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    close(fd_);
  }

  int fd() const { return fd_; }
  int id() const { return id_; }
  std::thread& thread() { return thread_; }

  bool StartTls(SSL_CTX* context) {
    ssl_ = SSL_new(context);
    if (ssl_ == nullptr) return false;
    SSL_set_fd(ssl_, fd_);
    return SSL_accept(ssl_) == 1;
  }

  /// Appends what arrives next to buffer; false at the end of input.
  bool Read(std::string& buffer) {
    char chunk[16384];
    ssize_t n =
        ssl_ != nullptr ? SSL_read(ssl_, chunk, sizeof chunk) : recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
    return true;
  }

  bool Write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ssl_ != nullptr ? SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()))
                                  : send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

 private:
  int fd_;
  int id_;
  SSL* ssl_ = nullptr;
  std::thread thread_;
};

}  // namespace drumo::testing
