#include "internal/database/pq/server_probe.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace drumo::database {
namespace {

// The thread owns the ping's options and one end of a socket pair, sends the
// verdict through it and closes it. (A socket, not a pipe: the caller may
// have closed its end already, and sending then must not raise SIGPIPE.)
// The job stays where it was made: keys and values point into its options.
struct ProbeJob {
  std::vector<std::pair<std::string, std::string>> options;
  std::vector<const char*> keys, values;  // into options, each ending in nullptr
  int done;  // the thread's end of the pair
};

void ping(const ProbeJob& job) {
  // A server that is starting or stopping, or that refuses us, answered too.
  PGPing answer = PQpingParams(job.keys.data(), job.values.data(), 0);
  const char verdict = answer == PQPING_NO_RESPONSE ? 'n' : 'y';
  [[maybe_unused]] ssize_t n = send(job.done, &verdict, 1, MSG_NOSIGNAL);
  close(job.done);
}

// The options of the ping: conn's own, bounded in time, aimed at the one
// address conn uses (no other host of a list, no new name lookup, whatever
// kind of session that server serves).
bool probeOptions(PGconn* conn, std::chrono::steady_clock::duration bound,
                  std::vector<std::pair<std::string, std::string>>& options) {
  const char* host = PQhost(conn);
  const char* port = PQport(conn);
  if (host == nullptr || host[0] == '\0' || port == nullptr) return false;
  PQconninfoOption* info = PQconninfo(conn);
  if (info == nullptr) return false;
  constexpr std::string_view kReplaced[] = {"host", "hostaddr", "port", "connect_timeout", "target_session_attrs"};
  for (PQconninfoOption* o = info; o->keyword != nullptr; ++o) {
    if (o->val == nullptr || o->val[0] == '\0') continue;
    bool replaced = false;
    for (std::string_view r : kReplaced) replaced = replaced || r == o->keyword;
    if (!replaced) options.emplace_back(o->keyword, o->val);
  }
  PQconninfoFree(info);
  options.emplace_back("host", host);
  const char* addr = PQhostaddr(conn);
  if (addr != nullptr && addr[0] != '\0') options.emplace_back("hostaddr", addr);
  options.emplace_back("port", port);
  // libpq's own bound, in whole seconds a little past ours, only ends the thread.
  options.emplace_back("connect_timeout",
                       std::to_string(std::chrono::ceil<std::chrono::seconds>(bound).count() + 2));
  options.emplace_back("target_session_attrs", "any");
  return true;
}

}  // namespace

FileDescriptor StartProbe(PGconn* conn, std::chrono::steady_clock::duration bound) {
  std::unique_ptr<ProbeJob> job;
  try {
    job = std::make_unique<ProbeJob>();
    if (!probeOptions(conn, bound, job->options)) return FileDescriptor(-1);
    for (const auto& [key, value] : job->options) {
      job->keys.push_back(key.c_str());
      job->values.push_back(value.c_str());
    }
    job->keys.push_back(nullptr);
    job->values.push_back(nullptr);
  } catch (...) {
    // No memory for the options: no probe.
    return FileDescriptor(-1);
  }
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return FileDescriptor(-1);
  job->done = fds[1];
  try {
    std::thread([job = std::move(job)] { ping(*job); }).detach();
  } catch (...) {
    // No thread (or no memory for one): no probe.
    close(fds[1]);
    close(fds[0]);
    return FileDescriptor(-1);
  }
  return FileDescriptor(fds[0]);
}

bool ProbeAnswered(const FileDescriptor& probe) {
  char verdict = 'n';
  ssize_t n;
  do {
    n = read(probe.get(), &verdict, 1);
  } while (n < 0 && errno == EINTR);
  // No verdict (the thread could not write it) tells nothing: answered.
  return n != 1 || verdict != 'n';
}

}  // namespace drumo::database
