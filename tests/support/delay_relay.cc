/*
 * Accepts loopback connections, opens an upstream connection for each, and moves bytes between the
 * two through a pair of delayed lanes. The acceptor thread calls relay() once per direction, and
 * each call starts a reader and a writer thread that share only a lock-protected queue.
 * Descriptors stay open in sockets_ until the destructor; shutting them down is what wakes threads
 * blocked on them. Teardown therefore runs in a fixed order: acceptor, shutdown, joins, closes.
 */
#include "tests/support/delay_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>

namespace drumo::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Bytes read on one side, waiting to be written on the other once due.
struct Lane {
  std::mutex mu;
  std::condition_variable ready;
  std::deque<std::pair<Clock::time_point, std::string>> chunks;
  bool closed = false;
};

int connectTo(int family, const sockaddr* addr, socklen_t len) {
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, addr, len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

DelayRelay::DelayRelay(std::string upstream, std::chrono::microseconds oneWay, std::chrono::seconds lifetime)
    : upstream_(std::move(upstream)), delay_(oneWay), end_(Clock::now() + lifetime) {
  listen();
}

DelayRelay::DelayRelay(uint16_t upstreamPort, std::chrono::microseconds oneWay, std::chrono::seconds lifetime)
    : upstreamPort_(upstreamPort), delay_(oneWay), end_(Clock::now() + lifetime) {
  listen();
}

int DelayRelay::connectUpstream() const {
  if (upstream_.empty()) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(upstreamPort_);
    int fd = connectTo(AF_INET, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int one = 1;
    if (fd >= 0) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, upstream_.c_str(), sizeof addr.sun_path - 1);
  return connectTo(AF_UNIX, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
}

void DelayRelay::listen() {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Port 0 lets the kernel pick a free port, which getsockname then reports; on failure port_
  // stays 0 and no acceptor starts.
  if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 16) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return;
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept(); });
}

DelayRelay::~DelayRelay() {
  stopping_ = true;
  // Once the acceptor has ended, sockets_ and threads_ can no longer grow, so the loops below
  // cover every entry.
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (int fd : sockets_) shutdown(fd, SHUT_RDWR);
  }
  for (std::thread& t : threads_) t.join();
  // Closing only after the joins keeps a descriptor number from being reused while a thread still
  // uses it.
  for (int fd : sockets_) close(fd);
  if (listener_ >= 0) close(listener_);
}

void DelayRelay::accept() {
  while (!stopping_ && Clock::now() < end_) {
    pollfd p{listener_, POLLIN, 0};
    // The 100 ms timeout bounds how long an idle loop takes to notice stopping_ or the end of the
    // lifetime.
    if (poll(&p, 1, 100) <= 0) continue;
    int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    int one = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int server = connectUpstream();
    std::lock_guard<std::mutex> lock(mu_);
    sockets_.push_back(client);
    if (server < 0) {
      // The client sees its connection accepted and then ended; its descriptor is closed by the
      // destructor.
      shutdown(client, SHUT_RDWR);
      continue;
    }
    sockets_.push_back(server);
    relay(client, server);
    relay(server, client);
  }
  // Past the lifetime: end every relayed connection.
  std::lock_guard<std::mutex> lock(mu_);
  for (int fd : sockets_) shutdown(fd, SHUT_RDWR);
}

// One direction: a reader stamps each chunk with the moment it is due, a
// writer sends it then, so chunks in flight overlap as on a real link.
void DelayRelay::relay(int from, int to) {
  // Shared ownership, because relay() returns while both threads still use the lane.
  auto lane = std::make_shared<Lane>();
  threads_.emplace_back([lane, from, this] {
    char buf[64 * 1024];
    for (;;) {
      ssize_t n = read(from, buf, sizeof buf);
      std::lock_guard<std::mutex> lock(lane->mu);
      if (n <= 0) {
        lane->closed = true;
        lane->ready.notify_one();
        return;
      }
      // With a delay of 5 ms, chunks read at 0 and 1 ms are due at 5 and 6 ms, not 5 and 10.
      lane->chunks.emplace_back(Clock::now() + delay_, std::string(buf, static_cast<size_t>(n)));
      lane->ready.notify_one();
    }
  });
  threads_.emplace_back([lane, to] {
    for (;;) {
      std::unique_lock<std::mutex> lock(lane->mu);
      lane->ready.wait(lock, [&] { return lane->closed || !lane->chunks.empty(); });
      if (lane->chunks.empty()) {
        // Passes on only the end of input, so the opposite direction can keep flowing.
        shutdown(to, SHUT_WR);
        return;
      }
      auto [due, bytes] = std::move(lane->chunks.front());
      lane->chunks.pop_front();
      // Unlocked before sleeping, or the reader could not stamp new chunks on arrival.
      lock.unlock();
      std::this_thread::sleep_until(due);
      for (size_t at = 0; at < bytes.size();) {
        ssize_t n = send(to, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return;
        at += static_cast<size_t>(n);
      }
    }
  });
}

}  // namespace drumo::testing
