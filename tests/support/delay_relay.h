// A TCP relay on loopback in front of a server (a Unix socket, or a port on
// loopback) that holds every chunk of bytes for a fixed delay in each
// direction, so a test or a benchmark sees the server a network hop away. It
// runs on threads of its own while the object lives, and stops by itself
// after a maximum lifetime.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace drumo::testing {

class DelayRelay {
 public:
  /// Listens on 127.0.0.1 (an ephemeral port) and relays every connection to
  /// the Unix socket at upstream, each way delayed by oneWay.
  DelayRelay(std::string upstream, std::chrono::microseconds oneWay,
             std::chrono::seconds lifetime = std::chrono::minutes(30));
  /// The same in front of upstreamPort on 127.0.0.1.
  DelayRelay(uint16_t upstreamPort, std::chrono::microseconds oneWay,
             std::chrono::seconds lifetime = std::chrono::minutes(30));
  ~DelayRelay();
  DelayRelay(const DelayRelay&) = delete;
  DelayRelay& operator=(const DelayRelay&) = delete;

  /// The port to connect to; 0 when the relay could not listen.
  uint16_t Port() const { return port_; }

 private:
  void listen();
  void accept();
  // A new connection to the upstream server; negative when it fails.
  int connectUpstream() const;
  void relay(int from, int to);

  const std::string upstream_;  // empty for a port
  const uint16_t upstreamPort_ = 0;
  const std::chrono::microseconds delay_;
  const std::chrono::steady_clock::time_point end_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<int> sockets_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace drumo::testing
