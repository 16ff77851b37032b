#include "internal/database/pq/conn.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "internal/common/file.h"
#include "internal/common/format.h"
#include "internal/database/pq/cancel_request.h"
#include "internal/database/pq/conninfo.h"
#include "internal/database/pq/server_probe.h"

namespace drumo::database {

namespace {

bool failed(const PGresult* r) {
  ExecStatusType s = PQresultStatus(r);
  return s == PGRES_FATAL_ERROR || s == PGRES_BAD_RESPONSE;
}

// The address a connection attempt is at: host, address and port.
std::string attemptAddress(const PGconn* c) {
  auto text = [](const char* s) { return std::string(s != nullptr ? s : ""); };
  return text(PQhost(c)) + ' ' + text(PQhostaddr(c)) + ' ' + text(PQport(c));
}

}  // namespace

Error ResultError(const PGresult* r) {
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  if (state != nullptr && primary != nullptr) {
    return Error{Sprintf("pq: %s (%s)", {primary, state}), ErrorKind::kServer, state};
  }
  return Error{OneLine(PQresultErrorMessage(r))};
}

Result<std::unique_ptr<Conn>> Conn::Connect(const Context& ctx, const std::string& conninfo,
                                            const DatabaseLimits& limits) {
  Result<Keywords> keywords = ConnectKeywords(conninfo);
  if (!keywords) return keywords.error();
  std::vector<const char*> keys, values;
  for (const auto& [key, value] : *keywords) {
    keys.push_back(key.c_str());
    values.push_back(value.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);

  Clock::time_point start = Clock::now();
  std::unique_ptr<Conn> c(new Conn(PQconnectStartParams(keys.data(), values.data(), 1), limits));
  if (c->conn_ == nullptr) return Error{"out of memory"};
  // Server notices are not errors and not the program's output; drop them
  // rather than let libpq print them on standard error.
  PQsetNoticeProcessor(c->conn_.get(), [](void*, const char*) {}, nullptr);
  // Drive the handshake ourselves so that waiting for the server can be cancelled.
  // The set-up is timed from the start of the attempt that reached the
  // server: libpq moves on to the next address of a list when one fails.
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  std::string address = attemptAddress(c->conn_.get());
  while (state != PGRES_POLLING_OK) {
    if (state == PGRES_POLLING_FAILED || PQstatus(c->conn_.get()) == CONNECTION_BAD) return c->clientError();
    Status ready = c->wait(ctx, state == PGRES_POLLING_READING ? POLLIN : POLLOUT);
    if (!ready) return ready.error();
    state = PQconnectPoll(c->conn_.get());
    if (std::string now = attemptAddress(c->conn_.get()); now != address) {
      address = std::move(now);
      start = Clock::now();
    }
  }
  c->setup_ = Clock::now() - start;
  if (PQsetnonblocking(c->conn_.get(), 1) != 0) return c->clientError();

  // Timestamps are read back in ISO form.
  const char* style = PQparameterStatus(c->conn_.get(), "DateStyle");
  if (style == nullptr || std::string_view(style) != "ISO, MDY") {
    Result<PGresultPtr> set = c->Run(ctx, "SET datestyle TO 'ISO, MDY'", {});
    if (!set) return set.error();
  }
  return c;
}

Result<PGresultPtr> Conn::Run(const Context& ctx, std::string_view query, const Params& args) {
  Send(ctx, query, args, false);
  return Outcome();
}

Status Conn::Prepare(const Context& ctx, std::string_view query) {
  if (begin(ctx)) {
    const std::string text(query);
    sent(PQsendPrepare(conn_.get(), "", text.c_str(), 0, nullptr));
  }
  Result<PGresultPtr> outcome = Outcome();
  if (!outcome) return outcome.error();
  return {};
}

void Conn::Send(const Context& ctx, std::string_view query, const Params& args, bool streamed, bool binary) {
  if (!begin(ctx)) return;
  // Single-row mode applies to the statement just sent, before any of its
  // results is read.
  sent(sendParams(query, args, binary) && (!streamed || PQsetSingleRowMode(conn_.get())));
}

bool Conn::sendParams(std::string_view query, const Params& args, bool binary) {
  const int n = static_cast<int>(args.size());
  std::vector<const char*> values(args.size());
  // Text stops at its first NUL byte in libpq's text format; a value that
  // holds one goes in binary format with its length, so the server gets all
  // of it (and refuses the NUL in text with its own error) instead of a
  // shorter value that means something else.
  std::vector<int> lengths, formats;
  for (int i = 0; i < n; ++i) {
    const std::optional<std::string>& arg = args[i];
    values[i] = arg ? arg->c_str() : nullptr;
    if (arg && arg->find('\0') != std::string::npos) {
      lengths.resize(args.size());
      formats.resize(args.size());
      lengths[i] = static_cast<int>(arg->size());
      formats[i] = 1;
    }
  }
  const int* lengthsOrNull = lengths.empty() ? nullptr : lengths.data();
  const int* formatsOrNull = formats.empty() ? nullptr : formats.data();
  const int resultFormat = binary ? 1 : 0;
  const std::string text(query);
  return PQsendQueryParams(conn_.get(), text.c_str(), n, nullptr, values.data(), lengthsOrNull, formatsOrNull,
                           resultFormat) != 0;
}

bool Conn::begin(const Context& ctx) {
  ctx_ = &ctx;
  kept_.reset();
  outcome_.reset();
  cutShort_ = false;
  rowHanded_ = false;
  droppedRows_ = false;
  // Nothing is sent: the connection stays usable.
  if (ctx.Cancelled()) {
    end(Error{kContextCanceled, ErrorKind::kCanceled});
    return false;
  }
  if (broken_) {
    end(clientError());
    return false;
  }
  return true;
}

void Conn::sent(bool ok) {
  if (!ok) {
    broken_ = true;
    return end(clientError());
  }
  inFlight_ = true;
  flushPending_ = true;
  // The answer cannot be there yet: only the sending is pushed on.
  if (std::optional<Error> failure = flush()) end(*failure);
}

PGresultPtr Conn::NextRow() {
  PGresultPtr row;
  // A cancellation cuts the statement short before more is read; of the
  // rows already buffered only a first one is still handed out.
  if (inFlight_ && !cutShort_ && ctx_->Cancelled()) cut();
  while (inFlight_ && !advance(&row)) {
    if (std::optional<Error> failure = await()) end(*failure);
  }
  return row;
}

Result<PGresultPtr> Conn::Outcome() {
  while (inFlight_ && !advance(nullptr)) {
    if (std::optional<Error> failure = await()) end(*failure);
  }
  if (!outcome_) return Error{"no statement sent"};
  Result<PGresultPtr> outcome = std::move(*outcome_);
  outcome_.reset();
  return outcome;
}

void Conn::Drop() {
  if (!inFlight_) return;
  // A result that (nearly) ended is often in already: a few reads without
  // waiting find its end without troubling the server.
  for (int reads = 0; reads < 4; ++reads) {
    if (advance(nullptr) || broken_) break;
    pollfd fd{PQsocket(conn_.get()), POLLIN, 0};
    if (poll(&fd, 1, 0) <= 0) break;
    if (std::optional<Error> failure = pump()) end(*failure);
  }
  if (!inFlight_) return;
  cut();
  (void)Outcome();
}

Error Conn::lost(const PGresultPtr& kept) const {
  // The server's own last word (a FATAL error) says more than libpq's
  // report of the lost connection.
  return kept != nullptr && failed(kept.get()) ? ResultError(kept.get()) : clientError();
}

Result<PGresultPtr> Conn::outcomeOf(PGresultPtr kept) const {
  if (kept == nullptr) return clientError();
  if (failed(kept.get())) return ResultError(kept.get());
  return kept;
}

bool Conn::advance(PGresultPtr* row) {
  PGconn* c = conn_.get();
  for (;;) {
    if (!inFlight_) return true;
    if (PQisBusy(c)) {
      if (!broken_) return false;
      // The connection is gone with the result unfinished.
      end(lost(kept_));
      return true;
    }
    PGresultPtr r(PQgetResult(c));
    if (r == nullptr) break;
    if (PQresultStatus(r.get()) == PGRES_SINGLE_TUPLE) {
      if (row == nullptr || (cutShort_ && rowHanded_)) {
        droppedRows_ = droppedRows_ || cutShort_;
        continue;
      }
      rowHanded_ = true;
      *row = std::move(r);
      return true;
    }
    if (kept_ == nullptr || !failed(kept_.get())) kept_ = std::move(r);
  }
  // The server's ReadyForQuery is in: the statement has ended.
  if (PQstatus(c) == CONNECTION_BAD) {
    broken_ = true;
    end(lost(kept_));
  } else {
    end(outcomeOf(std::move(kept_)));
  }
  return true;
}

std::optional<Error> Conn::await() {
  const short events = static_cast<short>(POLLIN | (flushPending_ ? POLLOUT : 0));
  if (!cutShort_) {
    Status ready = wait(*ctx_, events);
    if (!ready && ctx_->Cancelled()) {
      cut();
      return std::nullopt;
    }
    if (!ready) {
      broken_ = true;
      return ready.error();
    }
    return pump();
  }
  Clock::time_point now = Clock::now();
  if (now >= giveUp_) {
    broken_ = true;
    return Error{kContextCanceled, ErrorKind::kCanceled};
  }
  if (now >= nextCancel_) {
    cancel();
    return std::nullopt;
  }
  Result<bool> ready = waitUntil(events, std::min(nextCancel_, giveUp_));
  if (!ready) {
    broken_ = true;
    return ready.error();
  }
  if (*ready) return pump();
  return std::nullopt;
}

std::optional<Error> Conn::flush() {
  if (!flushPending_) return std::nullopt;
  int pending = PQflush(conn_.get());
  if (pending < 0) {
    broken_ = true;
    return clientError();
  }
  flushPending_ = pending == 1;
  return std::nullopt;
}

std::optional<Error> Conn::pump() {
  PGconn* c = conn_.get();
  if (std::optional<Error> failure = flush()) return failure;
  // A lost connection may still have left the server's last messages (a
  // FATAL error among them) in the buffer; they are read first.
  if (!PQconsumeInput(c)) broken_ = true;
  return std::nullopt;
}

void Conn::end(Result<PGresultPtr> outcome) {
  inFlight_ = false;
  flushPending_ = false;
  kept_.reset();
  if (cutShort_ && !outcome) outcome = Error{kContextCanceled, ErrorKind::kCanceled};
  outcome_.emplace(std::move(outcome));
}

void Conn::cut() {
  cutShort_ = true;
  giveUp_ = Clock::now() + (ctx_->Deadline() ? limits_.deadlineCancelLimit : limits_.cancelLimit);
  cancel();
}

void Conn::cancel() {
  FileDescriptor delivered = StartCancelRequest(conn_.get());
  if (delivered.get() >= 0) {
    // The request is waited for, so that no two are in flight.
    pollfd fd{delivered.get(), POLLIN, 0};
    int n;
    do {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(giveUp_ - Clock::now());
      n = poll(&fd, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    } while (n < 0 && errno == EINTR);
  }
  nextCancel_ = Clock::now() + limits_.cancelRetry;
}

bool Conn::Reusable() {
  PGconn* c = conn_.get();
  if (broken_ || inFlight_ || c == nullptr || PQstatus(c) != CONNECTION_OK ||
      PQtransactionStatus(c) != PQTRANS_IDLE) {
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

Status Conn::wait(const Context& ctx, short events) {
  int sock = PQsocket(conn_.get());
  if (sock < 0) return clientError();
  FileDescriptor probe;
  // A probe goes through the steps of our own set-up (see the file comment).
  const Clock::duration bound = std::max<Clock::duration>(limits_.probeBound, 2 * setup_);
  // When to start a probe, or, with one out, when it counts as unanswered.
  Clock::time_point next = Clock::now() + limits_.silenceProbe;
  for (;;) {
    pollfd fds[3] = {{sock, events, 0}, {ctx.WaitFd(), POLLIN, 0}, {probe.get(), POLLIN, 0}};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
    int n = poll(fds, 3, static_cast<int>(std::max<int64_t>(left.count() + 1, 0)));
    if (n < 0 && errno != EINTR) return Error{SystemErrorText(errno)};
    if (fds[1].revents != 0 || ctx.Cancelled()) return Error{kContextCanceled, ErrorKind::kCanceled};
    if (fds[0].revents != 0) return {};
    if (fds[2].revents != 0) {
      if (!ProbeAnswered(probe)) return Error{kServerSilent, ErrorKind::kSilent};
      probe = FileDescriptor();
      next = Clock::now() + limits_.silenceProbe;
      continue;
    }
    if (Clock::now() < next) continue;
    if (probe.get() >= 0) return Error{kServerSilent, ErrorKind::kSilent};
    probe = StartProbe(conn_.get(), bound);
    // Without a probe nothing is known: the wait goes on.
    next = Clock::now() + (probe.get() >= 0 ? bound : Clock::duration(limits_.silenceProbe));
  }
}

Result<bool> Conn::waitUntil(short events, Clock::time_point deadline) {
  int sock = PQsocket(conn_.get());
  if (sock < 0) return clientError();
  pollfd fd{sock, events, 0};
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    int n = poll(&fd, 1, static_cast<int>(std::max<int64_t>(left.count() + 1, 0)));
    if (n >= 0) return n > 0;
    if (errno != EINTR) return Error{SystemErrorText(errno)};
  }
}

Error Conn::clientError() const {
  if (conn_ == nullptr) return Error{"connection closed"};
  return Error{OneLine(PQerrorMessage(conn_.get()))};
}

}  // namespace drumo::database
