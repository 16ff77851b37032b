#include "internal/database/server_probe.h"

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace drumo::database {
namespace {

// The thread owns the ping's options and one end of a socket pair, sends the
// verdict through it and closes it. (A socket, not a pipe: the caller may
// have closed its end already, and sending then must not raise SIGPIPE.)
struct ProbeJob {
  std::vector<std::pair<std::string, std::string>> options;
  std::vector<const char*> keys, values;  // into options, each ending in nullptr
  int done;  // the thread's end of the pair
};

void* ping(void* arg) {
  ProbeJob* job = static_cast<ProbeJob*>(arg);
  // A server that is starting or stopping, or that refuses us, answered too.
  PGPing answer = PQpingParams(job->keys.data(), job->values.data(), 0);
  const char verdict = answer == PQPING_NO_RESPONSE ? 'n' : 'y';
  [[maybe_unused]] ssize_t n = send(job->done, &verdict, 1, MSG_NOSIGNAL);
  close(job->done);
  delete job;
  return nullptr;
}

// The options of the ping: conn's own, bounded in time, aimed at the one
// address conn uses (no other host of a list, no new name lookup, whatever
// kind of session that server serves).
bool probeOptions(PGconn* conn, std::vector<std::pair<std::string, std::string>>& options) {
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
  // libpq's own bound, a little past ours, only ends the thread.
  options.emplace_back("connect_timeout", std::to_string(kProbeBound.count() + 2));
  options.emplace_back("target_session_attrs", "any");
  return true;
}

}  // namespace

FileDescriptor StartProbe(PGconn* conn) {
  ProbeJob* job = new (std::nothrow) ProbeJob{};
  if (job == nullptr) return FileDescriptor(-1);
  int fds[2];
  bool ready = false;
  try {
    ready = probeOptions(conn, job->options);
    for (const auto& [key, value] : job->options) {
      job->keys.push_back(key.c_str());
      job->values.push_back(value.c_str());
    }
    job->keys.push_back(nullptr);
    job->values.push_back(nullptr);
  } catch (...) {
    ready = false;
    // No memory for the options: no probe.
  }
  if (!ready || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    delete job;
    return FileDescriptor(-1);
  }
  job->done = fds[1];
  pthread_attr_t attr;
  bool started = pthread_attr_init(&attr) == 0;
  if (started) {
    pthread_t thread;
    started = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0 &&
              pthread_create(&thread, &attr, ping, job) == 0;
    pthread_attr_destroy(&attr);
  }
  if (!started) {
    delete job;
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
