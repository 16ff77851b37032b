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

Result<PGresultPtr> Conn::Run(const Context& ctx, const std::string& query, const Params& args) {
  std::vector<const char*> values;
  values.reserve(args.size());
  for (const auto& arg : args) values.push_back(arg ? arg->c_str() : nullptr);
  if (!PQsendQueryParams(conn_.get(), query.c_str(), static_cast<int>(args.size()), nullptr, values.data(), nullptr,
                         nullptr, 0)) {
    return clientError();
  }
  return finish(ctx);
}

Status Conn::Prepare(const Context& ctx, const std::string& query) {
  if (!PQsendPrepare(conn_.get(), "", query.c_str(), 0, nullptr)) return clientError();
  Result<PGresultPtr> result = finish(ctx);
  if (!result) return result.error();
  return {};
}

Result<PGresultPtr> Conn::finish(const Context& ctx) {
  PGconn* c = conn_.get();
  // On a wait that ends early: a cancellation asks the server to stop the
  // statement; either way the connection is left in mid-statement and unusable.
  auto interrupted = [&](const Status& waited) {
    broken_ = true;
    if (ctx.Cancelled()) cancel();
    return waited.error();
  };

  for (;;) {
    int pending = PQflush(c);
    if (pending == 0) break;
    if (pending < 0) return clientError();
    Status ready = wait(ctx, POLLIN | POLLOUT);
    if (!ready) return interrupted(ready);
    if (!PQconsumeInput(c)) return clientError();
  }

  // The first error wins; otherwise the last result is the statement's.
  PGresultPtr kept;
  for (;;) {
    while (!PQisBusy(c)) {
      PGresultPtr r(PQgetResult(c));
      if (r == nullptr) {
        if (kept == nullptr) return clientError();
        if (isError(kept.get())) return resultError(kept.get());
        return kept;
      }
      if (kept == nullptr || !isError(kept.get())) kept = std::move(r);
    }
    Status ready = wait(ctx, POLLIN);
    if (!ready) return interrupted(ready);
    // A lost connection may still have left the server's last message (a
    // FATAL error) in the buffer; libpq stops being busy and hands it out as
    // the result.
    if (!PQconsumeInput(c)) broken_ = true;
  }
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
  // frees it whenever PQcancel returns.
  auto sent = std::make_shared<std::promise<void>>();
  std::future<void> done = sent->get_future();
  std::thread([request = std::move(request), sent] {
    char err[256];
    PQcancel(request.get(), err, sizeof err);
    sent->set_value();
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
