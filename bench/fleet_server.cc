// drumo_fleet_server: the loopback HTTP server of the fleet bench. Answers
// every GET at once with an RSS document of no items, on one thread (epoll),
// with keep-alive, and counts the requests of each path, so that the bench
// can tell how often one feed was fetched.
//
//   drumo_fleet_server [--port N] [--item]
//                       --port: listen on that port rather than an ephemeral
//                       one, so that servers in several network namespaces
//                       serve the same URLs; --item: every answer holds one
//                       item never served before, so that every pass stores
//                       a post and prints a line when it is done;
//                       prints its port, then obeys lines on standard input:
//     reset               forget the counts
//     stats               print "<requests> <paths asked more than once>
//                         <CPU seconds used so far>"
// It ends when standard input ends.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

namespace {

constexpr char kHead[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><rss version=\"2.0\"><channel><title>t</title>"
    "<link>http://bench.example/</link><description>d</description>";
constexpr char kTail[] = "</channel></rss>";

bool newItem = false;

struct Client {
  std::string in;
};

std::unordered_map<std::string, unsigned> counts;
unsigned long long requests = 0;

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Answers every whole request in c.in; false when the connection is to close.
std::string response(const std::string& path) {
  std::string body = kHead;
  if (newItem) {
    std::string n = std::to_string(requests);
    body += "<item><title>" + n + "</title><link>http://bench.example" + path + "/" + n + "</link></item>";
  }
  body += kTail;
  return "HTTP/1.1 200 OK\r\nContent-Type: application/rss+xml\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

bool serve(int fd, Client& c) {
  size_t end;
  while ((end = c.in.find("\r\n\r\n")) != std::string::npos) {
    size_t sp = c.in.find(' ');
    size_t sp2 = sp == std::string::npos ? sp : c.in.find(' ', sp + 1);
    if (sp2 == std::string::npos || sp2 > end) return false;
    ++requests;
    std::string path = c.in.substr(sp + 1, sp2 - sp - 1);
    ++counts[path];
    c.in.erase(0, end + 4);
    // The response is far smaller than a socket buffer: it goes out whole.
    std::string out = response(path);
    if (write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) return false;
  }
  return c.in.size() < 65536;
}

void command(const std::string& line) {
  if (line == "reset") {
    counts.clear();
    requests = 0;
  } else if (line == "stats") {
    unsigned long long again = 0;
    for (const auto& [path, n] : counts) again += n > 1;
    std::printf("%llu %llu %.3f\n", requests, again, cpuSeconds());
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else if (arg == "--item") {
      newItem = true;
    } else {
      std::fprintf(stderr, "usage: drumo_fleet_server [--port N] [--item]\n");
      return 2;
    }
  }
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 4096) != 0) {
    std::perror("listen");
    return 1;
  }
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::printf("%d\n", ntohs(addr.sin_port));
  std::fflush(stdout);

  int ep = epoll_create1(0);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listener;
  epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
  ev.data.fd = STDIN_FILENO;
  epoll_ctl(ep, EPOLL_CTL_ADD, STDIN_FILENO, &ev);
  std::unordered_map<int, Client> clients;
  std::string commands;
  epoll_event events[256];
  char buf[65536];
  for (;;) {
    int n = epoll_wait(ep, events, 256, -1);
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == listener) {
        int c;
        while ((c = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK)) >= 0) {
          ev.data.fd = c;
          epoll_ctl(ep, EPOLL_CTL_ADD, c, &ev);
          clients[c];
        }
      } else if (fd == STDIN_FILENO) {
        ssize_t r = read(fd, buf, sizeof buf);
        if (r <= 0) return 0;
        commands.append(buf, static_cast<size_t>(r));
        for (size_t nl; (nl = commands.find('\n')) != std::string::npos; commands.erase(0, nl + 1)) {
          command(commands.substr(0, nl));
        }
      } else {
        ssize_t r = read(fd, buf, sizeof buf);
        Client& c = clients[fd];
        if (r > 0) c.in.append(buf, static_cast<size_t>(r));
        if ((r < 0 && errno == EAGAIN) || (r > 0 && serve(fd, c))) continue;
        close(fd);
        clients.erase(fd);
      }
    }
  }
}
