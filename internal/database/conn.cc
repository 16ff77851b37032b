#include "internal/database/conn.h"

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "internal/common/format.h"

namespace drumo::database {

namespace {

using Keywords = std::vector<std::pair<std::string, std::string>>;

std::string trimNewline(const char* text) {
  std::string s = text != nullptr ? text : "";
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

bool envSet(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] != '\0';
}

// True when every host of a comma-separated list names a socket directory.
bool allSocketDirectories(std::string_view hosts) {
  for (;;) {
    size_t comma = hosts.find(',');
    if (hosts.substr(0, comma).substr(0, 1) != "/") return false;
    if (comma == std::string_view::npos) return true;
    hosts.remove_prefix(comma + 1);
  }
}

// The keyword list handed to libpq: the user's string (expanded by libpq in
// place of dbname) plus what it leaves out. Without an SSL mode in the string
// or the environment, TCP requires TLS and socket directories use none; without
// a host anywhere the server is looked for on localhost. Whatever the string
// says, dates are ISO and text is UTF-8.
Result<Keywords> connectKeywords(const std::string& conninfo) {
  char* err = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &err);
  if (options == nullptr) {
    std::string message = err != nullptr ? trimNewline(err) : "out of memory";
    PQfreemem(err);
    return Error{message};
  }
  std::optional<std::string> sslmode, host, hostaddr;
  for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (o->val == nullptr || o->val[0] == '\0') continue;
    std::string_view keyword = o->keyword;
    if (keyword == "sslmode") sslmode = o->val;
    if (keyword == "host") host = o->val;
    if (keyword == "hostaddr") hostaddr = o->val;
  }
  PQconninfoFree(options);
  if (!host && envSet("PGHOST")) host = std::getenv("PGHOST");
  if (!hostaddr && envSet("PGHOSTADDR")) hostaddr = std::getenv("PGHOSTADDR");

  Keywords keywords;
  if (!host && !hostaddr) keywords.emplace_back("host", "localhost");
  if (!sslmode && !envSet("PGSSLMODE")) {
    bool socket = host && !hostaddr && allSocketDirectories(*host);
    keywords.emplace_back("sslmode", socket ? "disable" : "require");
  }
  keywords.emplace_back("dbname", conninfo);
  keywords.emplace_back("client_encoding", "UTF8");
  return keywords;
}

Error resultError(const PGresult* r) {
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  if (state != nullptr && primary != nullptr) return Error{Sprintf("pq: %s (%s)", {primary, state})};
  return Error{trimNewline(PQresultErrorMessage(r))};
}

// The SQLSTATE of executing a prepared statement the session does not have.
constexpr std::string_view kUnknownStatementState = "26000";

bool isError(const PGresult* r) {
  ExecStatusType s = PQresultStatus(r);
  return s == PGRES_FATAL_ERROR || s == PGRES_BAD_RESPONSE;
}

}  // namespace

Result<std::unique_ptr<Conn>> Conn::Connect(const Context& ctx, const std::string& conninfo) {
  Result<Keywords> keywords = connectKeywords(conninfo);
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
    if (state == PGRES_POLLING_FAILED || PQstatus(c->conn_.get()) == CONNECTION_BAD) return c->clientError();
    Status ready = c->wait(ctx, state == PGRES_POLLING_READING ? POLLIN : POLLOUT);
    if (!ready) return ready.error();
    state = PQconnectPoll(c->conn_.get());
  }
  if (PQsetnonblocking(c->conn_.get(), 1) != 0) return c->clientError();

  const char* style = PQparameterStatus(c->conn_.get(), "DateStyle");
  if (style == nullptr || std::string_view(style) != "ISO, MDY") {
    Result<PGresultPtr> set = c->Run(ctx, "SET datestyle TO 'ISO, MDY'", {});
    if (!set) return set.error();
  }
  return c;
}

Result<PGresultPtr> Conn::Run(const Context& ctx, std::string_view query, const Params& args) {
  Statement statement{query, &args};
  std::optional<Result<PGresultPtr>> outcome;
  RunPipeline(ctx, {&statement, 1}, [&](size_t, Result<PGresultPtr> r) { outcome.emplace(std::move(r)); });
  return std::move(*outcome);
}

void Conn::RunPipeline(const Context& ctx, std::span<const Statement> statements,
                       const std::function<void(size_t, Result<PGresultPtr>)>& done) {
  std::vector<Outcome> outcomes = pipeline(ctx, statements);
  // A statement the server no longer knows by name did nothing: the session
  // dropped its prepared statements (DEALLOCATE, DISCARD). Those statements
  // are prepared again and run once more.
  std::vector<Statement> again;
  std::vector<size_t> where;
  for (size_t i = 0; i < outcomes.size(); ++i) {
    if (!outcomes[i].unknownName) continue;
    again.push_back(statements[i]);
    where.push_back(i);
  }
  if (!again.empty()) {
    prepared_.clear();
    std::vector<Outcome> retried = pipeline(ctx, again);
    for (size_t k = 0; k < where.size(); ++k) outcomes[where[k]] = std::move(retried[k]);
  }
  for (size_t i = 0; i < outcomes.size(); ++i) {
    if (outcomes[i].error) {
      done(i, std::move(*outcomes[i].error));
    } else {
      done(i, std::move(outcomes[i].result));
    }
  }
}

std::vector<Conn::Outcome> Conn::pipeline(const Context& ctx, std::span<const Statement> statements) {
  std::vector<Outcome> outcomes;
  outcomes.reserve(statements.size());
  auto failRest = [&](const Error& e) {
    while (outcomes.size() < statements.size()) outcomes.push_back({nullptr, e});
    return std::move(outcomes);
  };
  if (broken_ || !PQenterPipelineMode(conn_.get())) {
    broken_ = true;
    return failRest(clientError());
  }

  struct Queued {
    std::string name;
    bool parse = false;
  };
  std::vector<Queued> queued(statements.size());
  for (size_t i = 0; i < statements.size(); ++i) {
    Status sent = queue(statements[i], queued[i].name, queued[i].parse);
    if (!sent) {
      broken_ = true;
      return failRest(sent.error());
    }
  }
  Status flushed = flush(ctx);
  if (!flushed) return failRest(flushed.error());

  // Names whose Parse failed in this pipeline, with the server's error: the
  // statements run under such a name report it, not that the name is unknown.
  std::unordered_map<std::string, Error> parseFailed;
  for (size_t i = 0; i < statements.size(); ++i) {
    const Queued& q = queued[i];
    if (q.parse) {
      Result<PGresultPtr> parsed = commandResult(ctx);
      if (!parsed) return failRest(parsed.error());
      if (isError(parsed->get())) {
        Error error = resultError(parsed->get());
        if (broken_) return failRest(error);
        parseFailed.emplace(q.name, error);
        auto it = prepared_.find(statements[i].query);
        if (it != prepared_.end() && it->second == q.name) prepared_.erase(it);
      }
    }
    Result<PGresultPtr> ran = commandResult(ctx);
    if (!ran) return failRest(ran.error());
    bool failed = isError(ran->get()) || PQresultStatus(ran->get()) == PGRES_PIPELINE_ABORTED;
    if (broken_) return failRest(failed ? resultError(ran->get()) : clientError());
    Outcome outcome;
    auto parseError = parseFailed.find(q.name);
    if (parseError != parseFailed.end()) {
      outcome.error = parseError->second;
    } else if (failed) {
      const char* state = PQresultErrorField(ran->get(), PG_DIAG_SQLSTATE);
      outcome.error = resultError(ran->get());
      outcome.unknownName = !q.parse && state != nullptr && std::string_view(state) == kUnknownStatementState;
    } else {
      outcome.result = std::move(*ran);
    }
    // The implicit transaction commits at the sync point: a statement whose
    // sync is lost has not surely taken effect.
    Status synced = syncResult(ctx);
    if (!synced && !outcome.error) outcome = {nullptr, synced.error()};
    outcomes.push_back(std::move(outcome));
    if (!synced) return failRest(synced.error());
  }
  if (!PQexitPipelineMode(conn_.get())) broken_ = true;
  return outcomes;
}

Status Conn::Prepare(const Context& ctx, std::string_view query) {
  PGconn* c = conn_.get();
  if (broken_ || !PQenterPipelineMode(c)) {
    broken_ = true;
    return clientError();
  }
  std::string text(query);
  if (!PQsendPrepare(c, "", text.c_str(), 0, nullptr) || !PQpipelineSync(c)) {
    broken_ = true;
    return clientError();
  }
  Status flushed = flush(ctx);
  if (!flushed) return flushed;
  Result<PGresultPtr> parsed = commandResult(ctx);
  if (!parsed) return parsed.error();
  if (isError(parsed->get())) {
    Error error = resultError(parsed->get());
    if (!broken_) (void)syncResult(ctx);
    if (!broken_ && !PQexitPipelineMode(c)) broken_ = true;
    return error;
  }
  Status synced = syncResult(ctx);
  if (!synced) return synced;
  if (!PQexitPipelineMode(c)) broken_ = true;
  return {};
}

Status Conn::queue(const Statement& statement, std::string& name, bool& parse) {
  PGconn* c = conn_.get();
  int count = static_cast<int>(statement.args->size());
  auto it = prepared_.find(statement.query);
  parse = it == prepared_.end();
  if (parse) {
    it = prepared_.emplace(std::string(statement.query), "drumo_" + std::to_string(++statementsNamed_)).first;
    if (!PQsendPrepare(c, it->second.c_str(), it->first.c_str(), count, nullptr)) return clientError();
  }
  name = it->second;
  std::vector<const char*> values;
  values.reserve(statement.args->size());
  for (const auto& arg : *statement.args) values.push_back(arg ? arg->c_str() : nullptr);
  if (!PQsendQueryPrepared(c, name.c_str(), count, values.data(), nullptr, nullptr, 0)) return clientError();
  if (!PQpipelineSync(c)) return clientError();
  return {};
}

Status Conn::flush(const Context& ctx) {
  PGconn* c = conn_.get();
  for (;;) {
    int pending = PQflush(c);
    if (pending == 0) return {};
    if (pending < 0) {
      broken_ = true;
      return clientError();
    }
    Status ready = wait(ctx, POLLIN | POLLOUT);
    if (!ready) return interrupted(ctx, ready);
    // Reading what the server answers meanwhile keeps it from blocking on
    // its own output while we still send.
    if (!PQconsumeInput(c)) {
      broken_ = true;
      return clientError();
    }
  }
}

Result<PGresultPtr> Conn::commandResult(const Context& ctx) {
  PGresultPtr kept;
  for (;;) {
    Result<PGresultPtr> r = nextResult(ctx);
    if (!r) return r.error();
    if (*r == nullptr) break;
    // The first error wins; otherwise the last result is the command's.
    if (kept == nullptr || !isError(kept.get())) kept = std::move(*r);
    if (PQstatus(conn_.get()) == CONNECTION_BAD) {
      broken_ = true;
      break;
    }
  }
  if (kept == nullptr) {
    broken_ = true;
    return clientError();
  }
  return kept;
}

Status Conn::syncResult(const Context& ctx) {
  Result<PGresultPtr> r = nextResult(ctx);
  if (!r) return r.error();
  if (*r == nullptr || PQresultStatus(r->get()) != PGRES_PIPELINE_SYNC) {
    broken_ = true;
    return *r != nullptr && isError(r->get()) ? resultError(r->get()) : clientError();
  }
  return {};
}

Result<PGresultPtr> Conn::nextResult(const Context& ctx) {
  PGconn* c = conn_.get();
  while (PQisBusy(c)) {
    Status ready = wait(ctx, POLLIN);
    if (!ready) return interrupted(ctx, ready);
    // A lost connection may still have left the server's last message (a
    // FATAL error) in the buffer; libpq stops being busy and hands it out as
    // the result.
    if (!PQconsumeInput(c)) {
      broken_ = true;
      if (PQisBusy(c)) return clientError();
    }
  }
  return PGresultPtr(PQgetResult(c));
}

Error Conn::interrupted(const Context& ctx, const Status& waited) {
  // The connection is left in mid-statement and unusable.
  broken_ = true;
  if (ctx.Cancelled()) cancel();
  return waited.error();
}

Status Conn::wait(const Context& ctx, short events) {
  int sock = PQsocket(conn_.get());
  if (sock < 0) return clientError();
  pollfd fds[2] = {{sock, events, 0}, {ctx.WaitFd(), POLLIN, 0}};
  while (poll(fds, 2, -1) < 0) {
    if (errno != EINTR) return Error{SystemErrorText(errno)};
  }
  if (fds[1].revents != 0 || ctx.Cancelled()) return Error{kContextCanceled};
  return {};
}

void Conn::cancel() {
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

bool Conn::Reusable() {
  PGconn* c = conn_.get();
  if (broken_ || PQstatus(c) != CONNECTION_OK || PQtransactionStatus(c) != PQTRANS_IDLE) return false;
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
  const char* zone = PQparameterStatus(conn_.get(), "TimeZone");
  return zone != nullptr ? zone : "";
}

Error Conn::clientError() const {
  return Error{trimNewline(PQerrorMessage(conn_.get()))};
}

}  // namespace drumo::database
