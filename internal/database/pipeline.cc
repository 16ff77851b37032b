#include "internal/database/pipeline.h"

#include <poll.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace drumo::database {

namespace {

bool failed(const PGresult* r) {
  ExecStatusType s = PQresultStatus(r);
  return s == PGRES_FATAL_ERROR || s == PGRES_BAD_RESPONSE || s == PGRES_PIPELINE_ABORTED;
}

// How long the outcome of a cancelled statement may take before another
// cancel request is sent, and before the server is given up on.
constexpr std::chrono::milliseconds kCancelRetry{100};
constexpr std::chrono::seconds kCancelLimit{10};

}  // namespace

Pipeline::Pipeline(Conn& conn, const Context& ctx) : conn_(conn), ctx_(ctx) {
  if (conn_.Broken() || !PQenterPipelineMode(conn_.Raw())) {
    conn_.Break();
    failed_ = conn_.ClientError();
    return;
  }
  entered_ = true;
}

Pipeline::~Pipeline() { Finish(); }

void Pipeline::Send(std::string_view query, const Params& args, Done done) {
  send(query, args, std::move(done), false);
}

void Pipeline::Stream(std::string_view query, const Params& args, Done done) {
  send(query, args, std::move(done), true);
}

void Pipeline::send(std::string_view query, const Params& args, Done done, bool streamed) {
  if (!failed_ && ctx_.Cancelled()) {
    // Nothing of this pipeline is running: the connection stays usable.
    if (outstanding_.empty()) failed_ = Error{kContextCanceled};
    else cancelled();
  }
  while (!failed_ && outstanding_.size() >= kMaxInFlight) deliverOldest();
  if (failed_) return done(*failed_);

  const std::string text(query);
  std::vector<const char*> values;
  values.reserve(args.size());
  for (const auto& arg : args) values.push_back(arg ? arg->c_str() : nullptr);
  PGconn* c = conn_.Raw();
  // Single-row mode applies to the statement whose results libpq reads
  // next, so it is set before any result of it is read.
  bool sent = PQsendQueryParams(c, text.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                                nullptr, 0) &&
              (!streamed || PQsetSingleRowMode(c)) && PQpipelineSync(c);
  // A streamed statement's rows are left for NextRow.
  queued(sent, std::move(done), !streamed);
}

void Pipeline::queued(bool sent, Done done, bool deliver) {
  if (!sent) {
    conn_.Break();
    failAll(conn_.ClientError());
    return done(*failed_);
  }
  outstanding_.push_back({std::move(done), nullptr, false});
  flushPending_ = true;
  if (pump(true) && deliver) deliverArrived();
}

void Pipeline::Check(std::string_view query, std::function<void(Status)> done) {
  auto report = [done = std::move(done)](Result<PGresultPtr> r) { done(r ? Status{} : Status(r.error())); };
  if (!failed_ && ctx_.Cancelled()) failed_ = Error{kContextCanceled};
  if (failed_) return report(*failed_);
  const std::string text(query);
  queued(PQsendPrepare(conn_.Raw(), "", text.c_str(), 0, nullptr) && PQpipelineSync(conn_.Raw()), std::move(report),
         true);
}

PGresultPtr Pipeline::NextRow() {
  PGresultPtr row;
  if (outstanding_.empty()) return row;
  // Rows already buffered are not handed out after a cancellation.
  if (ctx_.Cancelled() && !cancelled_) {
    cancelled();
    return row;
  }
  deliverOldest(&row);
  return row;
}

bool Pipeline::DropArrived(int reads) {
  for (;;) {
    deliverArrived();
    if (outstanding_.empty()) return true;
    if (conn_.Broken() || reads-- <= 0) return false;
    if (!conn_.WaitFor(POLLIN, std::chrono::milliseconds(0))) return false;
    if (!pump(true)) return outstanding_.empty();
  }
}

void Pipeline::Abandon() {
  conn_.Abandon();
  failAll(Error{"connection abandoned"});
}

void Pipeline::Finish() {
  while (!outstanding_.empty()) deliverOldest();
  if (entered_ && !conn_.Broken() && !PQexitPipelineMode(conn_.Raw())) conn_.Break();
  entered_ = false;
}

bool Pipeline::pump(bool send) {
  PGconn* c = conn_.Raw();
  if (send && flushPending_) {
    int pending = PQflush(c);
    if (pending < 0) {
      conn_.Break();
      failAll(conn_.ClientError());
      return false;
    }
    flushPending_ = pending == 1;
  }
  if (!PQconsumeInput(c)) {
    // A lost connection may still have left the server's last messages (a
    // FATAL error among them) in the buffer; they are delivered first.
    conn_.Break();
    if (PQisBusy(c)) {
      failAll(conn_.ClientError());
      return false;
    }
  }
  return true;
}

void Pipeline::deliverArrived() {
  while (!outstanding_.empty() && advance()) {
  }
}

void Pipeline::deliverOldest(PGresultPtr* row) {
  const size_t before = outstanding_.size();
  while (outstanding_.size() == before) {
    if (advance(row)) return;
    if (conn_.Broken()) return failAll(conn_.ClientError());
    Status ready = conn_.Wait(ctx_, static_cast<short>(POLLIN | (flushPending_ ? POLLOUT : 0)));
    if (!ready) {
      if (ctx_.Cancelled()) return cancelled();
      conn_.Break();
      return failAll(ready.error());
    }
    if (!pump(true)) return;
  }
}

bool Pipeline::advance(PGresultPtr* row) {
  PGconn* c = conn_.Raw();
  Outstanding& head = outstanding_.front();
  for (;;) {
    if (PQisBusy(c)) return false;
    PGresultPtr r(PQgetResult(c));
    if (!head.commandEnded) {
      if (r == nullptr) {
        head.commandEnded = true;
        continue;
      }
      if (PQresultStatus(r.get()) == PGRES_SINGLE_TUPLE) {
        if (row == nullptr) continue;
        *row = std::move(r);
        return true;
      }
      if (head.kept == nullptr || !failed(head.kept.get())) head.kept = std::move(r);
      if (PQstatus(c) == CONNECTION_BAD) {
        conn_.Break();
        failAll(failed(head.kept.get()) ? ResultError(head.kept.get()) : conn_.ClientError());
        return true;
      }
      continue;
    }
    // The implicit transaction commits at the sync point: a statement whose
    // sync is lost has not surely taken effect.
    if (r == nullptr || PQresultStatus(r.get()) != PGRES_PIPELINE_SYNC) {
      // The server's own last word (a FATAL error) says more than libpq's
      // report of the lost connection that follows it.
      const PGresult* why = head.kept != nullptr && failed(head.kept.get()) ? head.kept.get() : r.get();
      conn_.Break();
      failAll(why != nullptr && failed(why) ? ResultError(why) : conn_.ClientError());
      return true;
    }
    Outstanding done = std::move(head);
    outstanding_.pop_front();
    if (done.kept == nullptr) {
      deliver(done, conn_.ClientError());
    } else if (failed(done.kept.get())) {
      deliver(done, ResultError(done.kept.get()));
    } else {
      PGresultPtr result = std::move(done.kept);
      deliver(done, std::move(result));
    }
    return true;
  }
}

void Pipeline::deliver(Outstanding& o, Result<PGresultPtr> outcome) {
  if (cancelled_ && !outcome) outcome = Error{kContextCanceled};
  o.done(std::move(outcome));
}

void Pipeline::failAll(const Error& error) {
  if (!failed_) failed_ = error;
  std::deque<Outstanding> pending;
  pending.swap(outstanding_);
  for (Outstanding& o : pending) deliver(o, error);
}

void Pipeline::cancelled() {
  using Clock = std::chrono::steady_clock;
  cancelled_ = true;
  failed_ = Error{kContextCanceled};
  // A cancel request stops the statement running when it lands; one that
  // lands between statements stops nothing, so while the oldest outcome is
  // slow to come another is sent. A server that answers none of it within
  // the limit is given up on, with the connection.
  conn_.Cancel();
  const Clock::time_point giveUp = Clock::now() + kCancelLimit;
  Clock::time_point retry = Clock::now() + kCancelRetry;
  while (!outstanding_.empty()) {
    if (advance()) {
      retry = Clock::now() + kCancelRetry;
      continue;
    }
    if (conn_.Broken()) return failAll(conn_.ClientError());
    Clock::time_point now = Clock::now();
    if (now > giveUp) {
      conn_.Break();
      return failAll(*failed_);
    }
    if (now >= retry) {
      conn_.Cancel();
      retry = Clock::now() + kCancelRetry;
      continue;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(retry - now) + std::chrono::milliseconds(1);
    Status ready = conn_.WaitFor(static_cast<short>(POLLIN | (flushPending_ ? POLLOUT : 0)), left);
    if (ready && !pump(true)) return;
  }
}

}  // namespace drumo::database
