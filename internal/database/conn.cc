#include "internal/database/conn.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "internal/common/format.h"
#include "internal/database/conninfo.h"
#include "internal/database/pipeline.h"

namespace drumo::database {

Error ResultError(const PGresult* r) {
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  if (state != nullptr && primary != nullptr) return Error{Sprintf("pq: %s (%s)", {primary, state})};
  return Error{OneLine(PQresultErrorMessage(r))};
}

Result<std::unique_ptr<Conn>> Conn::Connect(const Context& ctx, const std::string& conninfo) {
  Result<Keywords> keywords = ConnectKeywords(conninfo);
  if (!keywords) return keywords.error();
  std::vector<const char*> keys, values;
  for (const auto& [key, value] : *keywords) {
    keys.push_back(key.c_str());
    values.push_back(value.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);

  std::unique_ptr<Conn> c(new Conn(PQconnectStartParams(keys.data(), values.data(), 1)));
  if (c->conn_ == nullptr) return Error{"out of memory"};
  // Server notices are not errors and not the program's output; drop them
  // rather than let libpq print them on standard error.
  PQsetNoticeProcessor(c->conn_.get(), [](void*, const char*) {}, nullptr);
  // Drive the handshake ourselves so that waiting for the server can be cancelled.
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  while (state != PGRES_POLLING_OK) {
    if (state == PGRES_POLLING_FAILED || PQstatus(c->conn_.get()) == CONNECTION_BAD) return c->ClientError();
    Status ready = c->Wait(ctx, state == PGRES_POLLING_READING ? POLLIN : POLLOUT);
    if (!ready) return ready.error();
    state = PQconnectPoll(c->conn_.get());
  }
  if (PQsetnonblocking(c->conn_.get(), 1) != 0) return c->ClientError();

  // Timestamps are read back in ISO form.
  const char* style = PQparameterStatus(c->conn_.get(), "DateStyle");
  if (style == nullptr || std::string_view(style) != "ISO, MDY") {
    Result<PGresultPtr> set = c->Run(ctx, "SET datestyle TO 'ISO, MDY'", {});
    if (!set) return set.error();
  }
  return c;
}

Result<PGresultPtr> Conn::Run(const Context& ctx, std::string_view query, const Params& args) {
  std::optional<Result<PGresultPtr>> outcome;
  {
    Pipeline pipeline(*this, ctx);
    pipeline.Send(query, args, [&](Result<PGresultPtr> r) { outcome.emplace(std::move(r)); });
  }
  return std::move(*outcome);
}

Status Conn::Prepare(const Context& ctx, std::string_view query) {
  std::optional<Status> outcome;
  {
    Pipeline pipeline(*this, ctx);
    pipeline.Check(query, [&](Status s) { outcome.emplace(std::move(s)); });
  }
  return std::move(*outcome);
}

bool Conn::Reusable() {
  PGconn* c = conn_.get();
  if (broken_ || c == nullptr || PQstatus(c) != CONNECTION_OK || PQtransactionStatus(c) != PQTRANS_IDLE) {
    return false;
  }
  // An idle session that the server ended (its backend terminated) has left
  // an error message and end-of-file on the socket; reading up to the end of
  // the file marks it bad. Anything else the server sends unasked is consumed.
  pollfd fd{PQsocket(c), POLLIN, 0};
  while (poll(&fd, 1, 0) > 0) {
    if (!PQconsumeInput(c) || PQstatus(c) != CONNECTION_OK) return false;
  }
  return true;
}

std::string Conn::TimeZone() const {
  const char* zone = conn_ != nullptr ? PQparameterStatus(conn_.get(), "TimeZone") : nullptr;
  return zone != nullptr ? zone : "";
}

Status Conn::Wait(const Context& ctx, short events) {
  int sock = PQsocket(conn_.get());
  if (sock < 0) return ClientError();
  pollfd fds[2] = {{sock, events, 0}, {ctx.WaitFd(), POLLIN, 0}};
  while (poll(fds, 2, -1) < 0) {
    if (errno != EINTR) return Error{SystemErrorText(errno)};
  }
  if (fds[1].revents != 0 || ctx.Cancelled()) return Error{kContextCanceled};
  return {};
}

Status Conn::WaitFor(short events, std::chrono::milliseconds timeout) {
  int sock = PQsocket(conn_.get());
  if (sock < 0) return ClientError();
  pollfd fd{sock, events, 0};
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    int n = poll(&fd, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (n > 0) return {};
    if (n == 0) return Error{"timed out"};
    if (errno != EINTR) return Error{SystemErrorText(errno)};
  }
}

void Conn::Cancel() {
  struct CancelDeleter {
    void operator()(PGcancel* c) const { PQfreeCancel(c); }
  };
  std::unique_ptr<PGcancel, CancelDeleter> request(PQgetCancel(conn_.get()));
  if (request == nullptr) return;
  // PQcancel opens a new connection and blocks; a thread of its own lets us
  // stop waiting for it after 10 seconds. The thread owns the request and
  // the promise and frees them whenever PQcancel returns. An exception must
  // not escape the thread (that ends the process without unwinding); the
  // promise then goes away unsatisfied, which ends the wait as well.
  std::promise<void> sent;
  std::future<void> done = sent.get_future();
  std::thread([request = std::move(request), sent = std::move(sent)]() mutable {
    try {
      char err[256];
      PQcancel(request.get(), err, sizeof err);
      sent.set_value();
    } catch (...) {
    }
  }).detach();
  done.wait_for(std::chrono::seconds(10));
}

void Conn::Abandon() {
  broken_ = true;
  if (conn_ == nullptr) return;
  int sock = PQsocket(conn_.get());
  if (sock >= 0) {
    // A TCP socket then sends a reset, not a FIN that the server might not
    // see while it waits to write; a Unix socket fails the server's writes
    // once closed in any case.
    linger abort{1, 0};
    (void)setsockopt(sock, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }
  conn_.reset();
}

Error Conn::ClientError() const {
  if (conn_ == nullptr) return Error{"connection closed"};
  return Error{OneLine(PQerrorMessage(conn_.get()))};
}

}  // namespace drumo::database
