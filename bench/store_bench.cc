// Store rate of a scrape pass's posts, side by side in one run:
//   one by one  - each CreatePost sent with its text and parameters and
//                 waited for (libpq PQexecParams), one round trip and one
//                 commit per post;
//   pipelined   - a plain libpq client sending every CreatePost through
//                 pipeline mode, a sync after each, with no bound, reading
//                 results while it sends;
//   chunks      - the pass's way: CreatePosts of 1,000 posts at a time, one
//                 statement and one commit each; its baseline is one by one,
//                 and the process's CPU time per post is shown beside it.
// Each over the local Unix socket and through a relay that puts the
// database 1 ms (round trip) away.
//
//   drumo_store_bench <conninfo of an empty migrated database on a Unix socket>
//
// With "plain <n>", only the two plain clients store n posts once each over
// the socket, and their rates (posts per second) are printed on one line:
// the baselines of a first pass of n items (bench/agg_bench.py first).
//
//   drumo_store_bench <conninfo> plain <n>
#include <libpq-fe.h>
#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/delay_relay.h"
#include "internal/common/context.h"
#include "internal/common/timestamp.h"
#include "internal/common/uuid.h"
#include "internal/database/db.h"
#include "internal/database/query.h"

namespace drumo {
namespace {

using Clock = std::chrono::steady_clock;

struct PGconnDeleter {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using Raw = std::unique_ptr<PGconn, PGconnDeleter>;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "store_bench: %s\n", what.c_str());
  std::exit(1);
}

Raw connectRaw(const std::string& conninfo) {
  Raw c(PQconnectdb(conninfo.c_str()));
  if (PQstatus(c.get()) != CONNECTION_OK) die(PQerrorMessage(c.get()));
  return c;
}

void run(PGconn* c, const std::string& sql) {
  PGresult* r = PQexec(c, sql.c_str());
  ExecStatusType s = PQresultStatus(r);
  PQclear(r);
  if (s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK) die(PQerrorMessage(c));
}

// The socket file of the server named by a keyword conninfo with host and port.
std::string socketPath(const std::string& conninfo) {
  char* err = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &err);
  if (options == nullptr) die(err != nullptr ? err : "bad conninfo");
  std::string host, port = "5432";
  for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (o->val == nullptr) continue;
    if (std::string(o->keyword) == "host") host = o->val;
    if (std::string(o->keyword) == "port" && o->val[0] != '\0') port = o->val;
  }
  PQconninfoFree(options);
  if (host.empty() || host[0] != '/') die("the conninfo must name a socket directory as host");
  return host + "/.s.PGSQL." + port;
}

database::CreatePostParams post(const UUID& feed, int run, int i) {
  database::CreatePostParams p;
  p.ID = *NewRandomUUID();
  p.CreatedAt = Now();
  p.UpdatedAt = Now();
  p.Title = "Post number " + std::to_string(i) + " of the bench feed";
  p.Url = "http://bench.example/" + std::to_string(run) + "/" + std::to_string(i);
  p.Description = "Body of post " + std::to_string(i) + ": some text & an entity.";
  p.PublishedAt = NullTimestamp{Timestamp{1714557600 + i, 0, 0, "UTC"}, true};
  p.FeedID = feed;
  return p;
}

// A post's CreatePost parameters as a plain libpq client sends them.
struct RawPost {
  explicit RawPost(const database::CreatePostParams& p)
      : args{database::param(p.ID),    database::param(p.CreatedAt),   database::param(p.UpdatedAt),
             database::param(p.Title), database::param(p.Url),         database::param(p.Description),
             database::param(p.PublishedAt), database::param(p.FeedID)} {
    for (size_t k = 0; k < 8; ++k) values[k] = args[k] ? args[k]->c_str() : nullptr;
  }
  database::Params args;
  const char* values[8];
};

// One way of storing n posts; returns how many were stored.
using Store = std::function<int(const UUID& feed, int run, int n)>;

Store oneByOne(PGconn* c) {
  return [c](const UUID& feed, int run, int n) {
    int stored = 0;
    const std::string query(database::kCreatePost);
    for (int i = 0; i < n; ++i) {
      RawPost p(post(feed, run, i));
      PGresult* r = PQexecParams(c, query.c_str(), 8, nullptr, p.values, nullptr, nullptr, 0);
      stored += PQresultStatus(r) == PGRES_TUPLES_OK;
      PQclear(r);
    }
    return stored;
  };
}

Store pipelined(PGconn* c) {
  return [c](const UUID& feed, int run, int n) {
    const std::string query(database::kCreatePost);
    if (PQsetnonblocking(c, 1) != 0 || !PQenterPipelineMode(c)) die(PQerrorMessage(c));
    int stored = 0, synced = 0, sent = 0;
    auto readSome = [&] {
      if (!PQconsumeInput(c)) die(PQerrorMessage(c));
      while (!PQisBusy(c)) {
        PGresult* r = PQgetResult(c);
        if (r == nullptr) continue;  // end of one statement's results
        ExecStatusType s = PQresultStatus(r);
        stored += s == PGRES_TUPLES_OK;
        synced += s == PGRES_PIPELINE_SYNC;
        PQclear(r);
        if (synced == sent) break;
      }
    };
    for (int i = 0; i < n; ++i) {
      RawPost p(post(feed, run, i));
      if (!PQsendQueryParams(c, query.c_str(), 8, nullptr, p.values, nullptr, nullptr, 0) || !PQpipelineSync(c)) {
        die(PQerrorMessage(c));
      }
      ++sent;
      if (PQflush(c) < 0) die(PQerrorMessage(c));
      readSome();
    }
    while (synced < sent) {
      while (PQflush(c) == 1) {
      }
      pollfd fd{PQsocket(c), POLLIN, 0};
      poll(&fd, 1, -1);
      readSome();
    }
    if (!PQexitPipelineMode(c) || PQsetnonblocking(c, 0) != 0) die(PQerrorMessage(c));
    return stored;
  };
}

Store chunked(const database::Queries& db, const Context& ctx) {
  return [&db, &ctx](const UUID& feed, int run, int n) {
    constexpr int kChunk = 1000;
    int stored = 0;
    for (int first = 0; first < n; first += kChunk) {
      database::CreatePostsParams chunk;
      chunk.FeedID = feed;
      for (int i = first; i < std::min(n, first + kChunk); ++i) {
        database::CreatePostParams p = post(feed, run, i);
        chunk.IDs.push_back(p.ID);
        chunk.CreatedAts.push_back(p.CreatedAt);
        chunk.UpdatedAts.push_back(p.UpdatedAt);
        chunk.Titles.push_back(std::move(p.Title));
        chunk.Urls.push_back(std::move(p.Url));
        chunk.Descriptions.push_back(std::move(p.Description));
        chunk.PublishedAts.push_back(p.PublishedAt);
      }
      Result<std::vector<UUID>> ids = db.CreatePosts(ctx, chunk);
      if (ids) stored += static_cast<int>(ids->size());
    }
    return stored;
  };
}

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Rate {
  double perSecond = 0;   // items per second, the best run
  double cpuMicros = 1e9;  // the process's CPU time per item, the least
};

// The best of runs timings of storing n posts.
Rate rate(PGconn* admin, const Store& store, const UUID& feed, int n, int runs) {
  static int run = 0;
  Rate best;
  for (int r = 0; r < runs; ++r) {
    ::drumo::run(admin, "TRUNCATE posts");
    auto begun = Clock::now();
    double cpu = cpuSeconds();
    int stored = store(feed, ++run, n);
    cpu = cpuSeconds() - cpu;
    double seconds = std::chrono::duration<double>(Clock::now() - begun).count();
    if (stored != n) die("only " + std::to_string(stored) + " of " + std::to_string(n) + " posts stored");
    best.perSecond = std::max(best.perSecond, n / seconds);
    best.cpuMicros = std::min(best.cpuMicros, cpu * 1e6 / n);
  }
  return best;
}

double roundTripMs(PGconn* c) {
  double best = 1e9;
  for (int i = 0; i < 50; ++i) {
    auto begun = Clock::now();
    run(c, "SELECT 1");
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - begun).count());
  }
  return best;
}

}  // namespace
}  // namespace drumo

int main(int argc, char** argv) {
  using namespace drumo;
  const bool plainOnly = argc == 4 && std::string(argv[2]) == "plain";
  if (argc != 2 && !plainOnly) die("usage: drumo_store_bench <conninfo> [plain <n>]");
  const std::string local = argv[1];

  Raw admin = connectRaw(local);
  run(admin.get(), "DELETE FROM users");
  auto ctx = Context::Background();
  auto setup = database::New(*database::Open("postgres", local));
  database::CreateUserParams u{*NewRandomUUID(), Now(), Now(), "bench"};
  Result<database::User> user = setup->CreateUser(*ctx, u);
  if (!user) die(user.error().message);
  database::CreateFeedParams f{*NewRandomUUID(), Now(), Now(), "bench", "http://bench.example/", user->ID, {}};
  Result<database::Feed> feed = setup->CreateFeed(*ctx, f);
  if (!feed) die(feed.error().message);

  if (plainOnly) {
    const int n = std::atoi(argv[3]);
    Raw raw = connectRaw(local);
    Rate single = rate(admin.get(), oneByOne(raw.get()), feed->ID, n, 1);
    Rate plain = rate(admin.get(), pipelined(raw.get()), feed->ID, n, 1);
    std::printf("%.0f %.0f\n", single.perSecond, plain.perSecond);
    run(admin.get(), "DELETE FROM users");
    return 0;
  }

  testing::DelayRelay relay(socketPath(local), std::chrono::microseconds(500));
  if (relay.Port() == 0) die("the relay could not listen");
  const std::string remote = local + " host=127.0.0.1 port=" + std::to_string(relay.Port()) + " sslmode=disable";
  std::printf("%-7s %6s %8s %12s %11s %10s %18s %17s\n", "link", "items", "rtt", "one by one", "pipelined", "chunks",
              "chunks/one by one", "CPU/item 1by1 chunks");
  struct Link {
    const char* name;
    std::string conninfo;
  };
  for (const Link& link : {Link{"socket", local}, Link{"1 ms", remote}}) {
    Raw raw = connectRaw(link.conninfo);
    auto db = database::New(*database::Open("postgres", link.conninfo));
    if (!db->GetAllUsers(*ctx)) die("cannot reach the database through " + std::string(link.name));
    double rtt = roundTripMs(raw.get());
    for (int n : {1000, 10000}) {
      int runs = n == 1000 ? 5 : 2;
      Rate single = rate(admin.get(), oneByOne(raw.get()), feed->ID, n, runs);
      Rate plain = rate(admin.get(), pipelined(raw.get()), feed->ID, n, runs);
      Rate chunks = rate(admin.get(), chunked(*db, *ctx), feed->ID, n, runs);
      std::printf("%-7s %6d %6.2fms %10.0f/s %9.0f/s %8.0f/s %8.2fx (>= 5.0x) %7.1fus %5.1fus\n", link.name, n, rtt,
                  single.perSecond, plain.perSecond, chunks.perSecond, chunks.perSecond / single.perSecond,
                  single.cpuMicros, chunks.cpuMicros);
      std::fflush(stdout);
    }
  }
  run(admin.get(), "DELETE FROM users");
  return 0;
}
