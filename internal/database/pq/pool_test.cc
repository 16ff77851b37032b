/*
 * Exercises the PostgreSQL handle end to end through Open and Queries: cancellation, connection
 * errors, TLS defaults, connection reuse, concurrency, prepared statements and error texts. Some
 * tests talk to a real server through TestDatabase and check the handle from outside, by counting
 * sessions in pg_stat_activity or comparing backend pids. Others point the handle at a loopback
 * listener that never speaks the protocol, to hold a connection attempt open or to read its first
 * bytes. Since opening a handle does not connect, a test has to run a statement before there is
 * anything to observe.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "internal/common/context.h"
#include "internal/database/db.h"
#include "tests/support/db_records.h"
#include "tests/support/test_database.h"

namespace drumo::database {
namespace {

using namespace std::chrono_literals;
using testing::TestDatabase;

// Drops the value and keeps the outcome, so that operations with different result types fit in one
// table of Status.
template <class T>
Status statusOf(const Result<T>& r) {
  if (!r) return r.error();
  return {};
}

// Opening succeeds even for a malformed string, so a failure here is unexpected: it is recorded
// and the caller gets null.
std::shared_ptr<DBTX> open(const std::string& conninfo) {
  Result<std::shared_ptr<DBTX>> db = Open("postgres", conninfo);
  EXPECT_TRUE(db) << db.error().message;
  return db ? *db : nullptr;
}

// How many sessions, other than the asking one, are connected to the test
// database; with activeOnly, how many of them are running a statement.
std::string otherSessions(TestDatabase& db, bool activeOnly) {
  // The filter on current_database() keeps sessions of other databases in the same cluster out of
  // the count.
  std::string sql =
      "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND pid <> pg_backend_pid()";
  // A session that holds locks in an open transaction but runs nothing is "idle in transaction",
  // not active, so a blocker that has finished its LOCK is not counted.
  if (activeOnly) sql += " AND state = 'active'";
  Result<testing::SqlRows> rows = db.Query(sql);
  // The error text takes the place of the count, so a failed comparison shows why. To
  // eventuallySessions it is just another mismatch, and the query is tried again.
  if (!rows) return rows.error().message;
  return *(*rows)[0][0];
}

// Polls otherSessions until it gives want or a few seconds have passed.
bool eventuallySessions(TestDatabase& db, bool activeOnly, const std::string& want) {
  // The bound is 10 s. It is checked only after a mismatch, so the count is read at least once and
  // a match is accepted however late it comes.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (otherSessions(db, activeOnly) != want) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A TCP listener on loopback that hands each accepted connection to a
// handler on its own thread; with no handler it never accepts, so a client's
// handshake completes in the kernel and then waits forever for an answer.
class LoopbackListener {
 public:
  explicit LoopbackListener(std::function<void(int)> handler = nullptr) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in addr is still zero, which makes the kernel pick a free one; getsockname then
    // writes the chosen port back into addr. Tests can therefore run side by side without agreeing
    // on port numbers.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "listener setup failed";
    }
    port_ = ntohs(addr.sin_port);
    if (handler) {
      // The handler is captured by copy because the thread outlives the constructor's parameter.
      // The thread also uses this object, so it starts only once fd_ and port_ are set.
      thread_ = std::thread([this, handler] {
        // One connection is accepted; further ones stay in the kernel's backlog. When the handler
        // returns, closing the socket ends the client's attempt instead of leaving it waiting for
        // a reply.
        int client = accept(fd_, nullptr, nullptr);
        if (client < 0) return;
        handler(client);
        close(client);
      });
    }
  }
  ~LoopbackListener() {
    // The order matters: shutdown wakes a thread still blocked in accept, which then returns on
    // the error, so the join cannot hang on a client that never came. The descriptor is closed
    // last, while no thread can be using its number.
    shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// The malformed string tells the order of checks: had an operation looked at the string first, it
// would fail with libpq's parse error instead of "context canceled".
TEST(PoolTest, CancelledContextFailsEveryOperationWithoutConnecting) {
  TestDatabase db;
  auto ctx = Context::Background();
  ctx->Cancel();
  struct Handle {
    const char* name;
    std::string conninfo;
  };
  const Handle handles[] = {{"test database", db.ConnInfo()}, {"malformed string", "not a url"}};
  for (const Handle& h : handles) {
    Queries q(open(h.conninfo));
    UUID id = testing::RandomID();
    struct Case {
      const char* name;
      Status got;
    };
    // The operations run here, in order, while the array is initialised; the loop below only looks
    // at their outcomes.
    const Case cases[] = {
        {"CreateUser", statusOf(q.CreateUser(*ctx, testing::UserParams("u")))},
        {"DeleteAllUsers", q.DeleteAllUsers(*ctx)},
        {"GetAllUsers", statusOf(q.GetAllUsers(*ctx))},
        {"GetUserById", statusOf(q.GetUserById(*ctx, id))},
        {"GetUserByName", statusOf(q.GetUserByName(*ctx, "u"))},
        {"CreateFeed", statusOf(q.CreateFeed(*ctx, testing::FeedParams(id, "f", "u")))},
        {"GetAllFeeds", statusOf(q.GetAllFeeds(*ctx))},
        {"GetFeedByUrl", statusOf(q.GetFeedByUrl(*ctx, "u"))},
        {"GetNextFeedToFetch", statusOf(q.GetNextFeedToFetch(*ctx, {id, std::chrono::minutes(1)}))},
        {"MarkFeedAsFetched", q.MarkFeedAsFetched(*ctx, {NullTimestamp{Now(), true}, id, id, std::chrono::minutes(1)})},
        {"RenewFeedClaim", q.RenewFeedClaim(*ctx, {id, id, std::chrono::minutes(1)})},
        {"ReleaseFeedClaim", q.ReleaseFeedClaim(*ctx, {NullTimestamp{}, id, id, std::chrono::minutes(1), {}})},
        {"CreateFollow", statusOf(q.CreateFollow(*ctx, testing::FollowParams(id, id)))},
        {"DeleteFollowForUser", q.DeleteFollowForUser(*ctx, {id, id})},
        {"GetFollowsForUser", statusOf(q.GetFollowsForUser(*ctx, id))},
        {"CreatePost", statusOf(q.CreatePost(*ctx, testing::PostParams(id, "t", "u", {})))},
        {"GetPostsForUser", statusOf(q.GetPostsForUser(*ctx, {id, 10}))},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(h.name) + ": " + c.name);
      ASSERT_FALSE(c.got);
      EXPECT_EQ(c.got.error().message, "context canceled");
    }
  }
  EXPECT_EQ(otherSessions(db, false), "0") << "a cancelled operation connected to the server";
}

// A statement cut short by cancelling its context: the operation fails
// promptly, the server stops the statement (a dropped connection alone would
// leave it running), and the handle goes on working.
TEST(PoolTest, CancelStopsTheRunningStatementOnTheServer) {
  struct Case {
    const char* name;
    // Makes the operation wait on the server; runs on a connection of its own.
    const char* blocker;
    std::function<Status(Queries&, DBTX&, const Context&)> op;
  };
  const Case cases[] = {
      {"sleep through DBTX", nullptr,
       [](Queries&, DBTX& db, const Context& ctx) { return statusOf(db.ExecContext(ctx, "SELECT pg_sleep(30)", {})); }},
      {"lock wait through Queries", "BEGIN; LOCK TABLE users IN ACCESS EXCLUSIVE MODE",
       [](Queries& q, DBTX&, const Context& ctx) { return statusOf(q.GetAllUsers(ctx)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDatabase db;
    testing::PGconnPtr blocker(PQconnectdb(db.ConnInfo().c_str()));
    ASSERT_EQ(PQstatus(blocker.get()), CONNECTION_OK);
    // ACCESS EXCLUSIVE conflicts even with the lock a plain SELECT takes, so GetAllUsers waits.
    // BEGIN keeps the transaction, and with it the lock, open after PQexec returns.
    if (c.blocker != nullptr) PQclear(PQexec(blocker.get(), c.blocker));

    auto ctx = Context::Background();
    bool sawActive = false;
    std::thread canceller([&] {
      // Cancelling only once the server reports the statement active makes this a test of stopping
      // it, not of refusing to start it. If it never shows up, the cancel still goes out after 10
      // s, so the test ends.
      sawActive = eventuallySessions(db, true, "1");
      ctx->Cancel();
    });
    auto start = std::chrono::steady_clock::now();
    Status got = c.op(db.Queries(), *db.DB(), *ctx);
    auto elapsed = std::chrono::steady_clock::now() - start;
    canceller.join();

    // Written by the canceller thread and read only after the join, so it needs no lock.
    EXPECT_TRUE(sawActive) << "the statement never started";
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "context canceled");
    // Up to 10 s may go on waiting for the statement to show as active. The bound stays well below
    // the 30 s sleep, so a statement that simply ran to its end would not pass.
    EXPECT_LT(elapsed, 15s);
    EXPECT_TRUE(eventuallySessions(db, true, "0")) << "the server kept running the statement";

    // Closing the blocker ends its transaction and releases the table lock; otherwise the query
    // below, whose context nobody cancels, would wait on it.
    blocker.reset();
    Result<std::vector<User>> after = db.Queries().GetAllUsers(*Context::Background());
    EXPECT_TRUE(after) << after.error().message;
  }
}

TEST(PoolTest, CancelInterruptsConnecting) {
  LoopbackListener silent;
  auto db = open("host=127.0.0.1 port=" + std::to_string(silent.Port()) + " user=postgres dbname=x");
  auto ctx = Context::Background();
  std::thread canceller([&] {
    // Gives the client time to connect and start waiting for the listener's answer, so the cancel
    // lands during the connection set-up.
    std::this_thread::sleep_for(200ms);
    ctx->Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  Result<std::vector<User>> got = Queries(db).GetAllUsers(*ctx);
  auto elapsed = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "context canceled");
  // The default limits start a probe only after 20 s of silence, so an end within 15 s comes from
  // the cancel and not from the server being found silent.
  EXPECT_LT(elapsed, 15s);
}

// What a client sends first on a TCP connection tells whether it asked for TLS.
TEST(PoolTest, TcpRequiresTlsUnlessTheStringOrEnvironmentSaysOtherwise) {
  // The length is given because the bytes begin with NUL: without it the string would end at the
  // first one and be empty.
  const std::string sslRequest("\x00\x00\x00\x08\x04\xd2\x16\x2f", 8);
  const std::string startupV3("\x00\x03\x00\x00", 4);
  struct Case {
    const char* name;
    std::string conninfo;  // "PORT" stands for the listener's port
    const char* pgsslmode;
    std::string wantCode;
  };
  const Case cases[] = {
      {"keyword form", "host=127.0.0.1 port=PORT user=postgres dbname=x", nullptr, sslRequest.substr(4)},
      {"no host: localhost", "port=PORT user=postgres dbname=x", nullptr, sslRequest.substr(4)},
      {"URL form", "postgresql://postgres@127.0.0.1:PORT/x", nullptr, sslRequest.substr(4)},
      {"sslmode in the string", "host=127.0.0.1 port=PORT user=postgres sslmode=disable", nullptr, startupV3},
      {"sslmode in the URL", "postgres://postgres@127.0.0.1:PORT/x?sslmode=disable", nullptr, startupV3},
      {"PGSSLMODE", "host=127.0.0.1 port=PORT user=postgres dbname=x", "disable", startupV3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared outside the block below because the listener's destructor joins the handler's
    // thread: once the block ends, the bytes are complete and can be read without a lock.
    std::string first;
    {
      LoopbackListener listener([&](int client) {
        char buf[8];
        size_t got = 0;
        // A read may return fewer bytes than asked for, so it repeats until 8 have come or the
        // client hangs up. A short message keeps its real length and fails the size check below.
        while (got < sizeof buf) {
          ssize_t n = read(client, buf + got, sizeof buf - got);
          if (n <= 0) break;
          got += static_cast<size_t>(n);
        }
        first.assign(buf, got);
      });
      std::string conninfo = c.conninfo;
      // The search is case-sensitive, so in "port=PORT" it skips the keyword and replaces the
      // value, giving for instance "port=40123".
      conninfo.replace(conninfo.find("PORT"), 4, std::to_string(listener.Port()));
      // ConnectKeywords falls back to these variables. A PGHOST naming a socket directory would
      // turn the no-host case into a socket connection with TLS disabled, and PGHOSTADDR would
      // lead the client away from the listener.
      unsetenv("PGHOST");
      unsetenv("PGHOSTADDR");
      // The environment counts when the connection is made, which is at the first statement, so
      // the variable stays set until GetAllUsers has returned and is then removed for the cases
      // that follow.
      if (c.pgsslmode != nullptr) setenv("PGSSLMODE", c.pgsslmode, 1);
      Result<std::vector<User>> got = Queries(open(conninfo)).GetAllUsers(*Context::Background());
      unsetenv("PGSSLMODE");
      EXPECT_FALSE(got) << "the listener is no server";
    }
    ASSERT_EQ(first.size(), 8u);
    // The first four bytes are the message's length, which for a startup message varies with the
    // user and database names. Only the four after them tell the two kinds of request apart.
    EXPECT_EQ(first.substr(4), c.wantCode);
  }
}

// Opening never fails for a bad string or server; the first operation does.
TEST(PoolTest, ConnectionProblemsFailAtTheFirstOperation) {
  struct Case {
    const char* conninfo;
    const char* want;
  };
  const Case cases[] = {
      // libpq's lines, each host's and the hint indented under it, become one.
      {"host=/nonexistent port=5432 user=postgres",
       "connection to server on socket \"/nonexistent/.s.PGSQL.5432\" failed: No such file or directory "
       "Is the server running locally and accepting connections on that socket?"},
      {"host=/nonexistent,/nowhere port=5432,5433 user=postgres",
       "connection to server on socket \"/nonexistent/.s.PGSQL.5432\" failed: No such file or directory "
       "Is the server running locally and accepting connections on that socket? "
       "connection to server on socket \"/nowhere/.s.PGSQL.5433\" failed: No such file or directory "
       "Is the server running locally and accepting connections on that socket?"},
      {"not a url", "missing \"=\" after \"not\" in connection info string"},
      {"foo=bar", "invalid connection option \"foo\""},
      {"postgresql://[::1", "end of string reached when looking for matching \"]\" in IPv6 host address in URI: "
                            "\"postgresql://[::1\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conninfo);
    Result<std::shared_ptr<DBTX>> db = Open("postgres", c.conninfo);
    ASSERT_TRUE(db) << "opening must not parse the string";
    Result<User> got = Queries(*db).GetUserByName(*Context::Background(), "x");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.want);
  }
  Result<std::string> cluster = TestDatabase::ClusterConnInfo();
  ASSERT_TRUE(cluster) << cluster.error().message;
  // In a keyword string the last setting of a keyword wins, so the appended user and dbname
  // override those the cluster's string may carry.
  Result<User> refused = Queries(open(*cluster + " user=nobody dbname=postgres"))
                             .GetUserByName(*Context::Background(), "x");
  ASSERT_FALSE(refused);
  // Only the end is compared, because the text before it names the server's address, which depends
  // on where the cluster runs.
  EXPECT_TRUE(refused.error().message.ends_with("failed: FATAL:  role \"nobody\" does not exist"))
      << refused.error().message;

  // Unlike the connection string, the driver name is checked by Open itself.
  Result<std::shared_ptr<DBTX>> other = Open("mysql", "x");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, "sql: unknown driver \"mysql\" (forgotten import?)");
}

TEST(PoolTest, IdleConnectionsAreReused) {
  TestDatabase db;
  auto ctx = Context::Background();
  std::string first, second;
  // The backend pid identifies the server session. The temporary Row is gone by the end of this
  // statement, so its connection is back in the pool before the next one asks for one.
  ASSERT_TRUE(db.DB()->QueryRowContext(*ctx, "SELECT pg_backend_pid()::text", {}).Scan({&first}));
  ASSERT_TRUE(db.DB()->QueryRowContext(*ctx, "SELECT pg_backend_pid()::text", {}).Scan({&second}));
  EXPECT_EQ(first, second);
}

// Two connections in use at once (a cursor open while a statement runs) leave
// one session behind, not two.
TEST(PoolTest, OneConnectionIsKeptIdle) {
  TestDatabase db;
  auto ctx = Context::Background();
  std::shared_ptr<DBTX> handle = db.DB();
  {
    Result<std::unique_ptr<Rows>> rows = handle->QueryContext(*ctx, "SELECT generate_series(1, 2)::text", {});
    ASSERT_TRUE(rows) << rows.error().message;
    // The open cursor holds its connection, so this statement needs a second one, which goes back
    // first and takes the single idle place. When the cursor's connection follows, Give finds the
    // list full and closes it.
    ASSERT_TRUE(handle->ExecContext(*ctx, "SELECT 1", {}));
    while ((*rows)->Next()) {
    }
    ASSERT_TRUE((*rows)->Close());
  }
  Result<testing::SqlRows> sessions = db.Query(
      "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND pid <> pg_backend_pid()");
  ASSERT_TRUE(sessions) << sessions.error().message;
  ASSERT_EQ(sessions->size(), 1u);
  EXPECT_EQ((*sessions)[0][0], "1");
}

// A pooled connection whose server session ended is closed, not reused.
TEST(PoolTest, BrokenConnectionIsDiscarded) {
  struct Case {
    const char* name;
    bool whileBusy;  // terminated in the middle of a statement, or while idle in the pool
  };
  const Case cases[] = {{"idle", false}, {"busy", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDatabase db;
    auto ctx = Context::Background();
    std::string pid;
    ASSERT_TRUE(db.DB()->QueryRowContext(*ctx, "SELECT pg_backend_pid()::text", {}).Scan({&pid}));
    // The second argument makes the server wait up to 5000 ms for the session to end, so once the
    // call returns true the connection is really dead, not just about to be.
    std::string terminate = "SELECT pg_terminate_backend(" + pid + ", 5000)";
    if (c.whileBusy) {
      std::thread killer([&] {
        // The sleep runs on the idle connection left by the pid query, so pid names its session.
        // Waiting for it to be active makes the termination hit in the middle of the statement.
        eventuallySessions(db, true, "1");
        EXPECT_TRUE(db.Exec(terminate));
      });
      Result<ExecResult> got = db.DB()->ExecContext(*ctx, "SELECT pg_sleep(30)", {});
      killer.join();
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, "pq: terminating connection due to administrator command (57P01)");
    } else {
      ASSERT_TRUE(db.Exec(terminate));
    }
    std::string next;
    // In the idle case Take pops the dead connection, finds it not reusable and opens a new one,
    // so this statement sees no error. In the busy case Give has already refused to list it.
    Status s = db.DB()->QueryRowContext(*ctx, "SELECT pg_backend_pid()::text", {}).Scan({&next});
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_NE(next, pid);
    EXPECT_TRUE(db.Queries().GetAllUsers(*ctx));
  }
}

TEST(PoolTest, ConcurrentUseOfOneHandle) {
  TestDatabase db;
  std::vector<std::thread> threads;
  // Sized before the threads start, and each thread writes only its own element, so no lock is
  // needed. A default Status is a success.
  std::vector<Status> failures(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      auto ctx = Context::Background();
      for (int i = 0; i < 10; ++i) {
        std::string name = "u" + std::to_string(t) + "_" + std::to_string(i);
        Result<User> u = db.Queries().CreateUser(*ctx, testing::UserParams(name));
        // A failed create passes its own error on in back, so one check covers both steps.
        Result<User> back = u ? db.Queries().GetUserById(*ctx, u->ID) : u;
        if (!back) failures[t] = back.error();
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const Status& s : failures) EXPECT_TRUE(s) << s.error().message;
  Result<std::vector<User>> all = db.Queries().GetAllUsers(*Context::Background());
  ASSERT_TRUE(all);
  // 8 threads times 10 distinct names, u0_0 to u7_9.
  EXPECT_EQ(all->size(), 80u);
}

TEST(PoolTest, PreparedStatementIsCheckedThenRunWithParameters) {
  TestDatabase db;
  auto ctx = Context::Background();
  // Preparing sends the text to the server, so a syntax error shows here and not at the first run.
  Result<std::unique_ptr<Stmt>> bad = db.DB()->PrepareContext(*ctx, "SELEC 1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "pq: syntax error at or near \"SELEC\" (42601)");

  Result<std::unique_ptr<Stmt>> stmt = db.DB()->PrepareContext(*ctx, "SELECT upper($1)");
  ASSERT_TRUE(stmt) << stmt.error().message;
  // Two runs with different words show that the parameter is bound at each run. The statement
  // keeps the pool and its text rather than the connection it was checked on, which has already
  // gone back.
  for (const char* word : {"abc", "xyz"}) {
    std::string got;
    ASSERT_TRUE((*stmt)->QueryRowContext(*ctx, {word}).Scan({&got}));
    EXPECT_EQ(got, std::string(word) == "abc" ? "ABC" : "XYZ");
  }
}

TEST(PoolTest, ExecReportsRowsAffectedAndServerErrors) {
  TestDatabase db;
  auto ctx = Context::Background();
  Queries& q = db.Queries();
  ASSERT_TRUE(q.CreateUser(*ctx, testing::UserParams("a")));
  ASSERT_TRUE(q.CreateUser(*ctx, testing::UserParams("b")));
  // Both names, "a" and "b", differ from "zzz", so two rows are deleted.
  Result<ExecResult> deleted = db.DB()->ExecContext(*ctx, "DELETE FROM users WHERE name <> $1", {"zzz"});
  ASSERT_TRUE(deleted) << deleted.error().message;
  EXPECT_EQ(deleted->RowsAffected, 2);

  Result<ExecResult> missing = db.DB()->ExecContext(*ctx, "DELETE FROM nowhere", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "pq: relation \"nowhere\" does not exist (42P01)");
  // The server rejects the parameter before it produces a row, and the error comes from
  // QueryContext itself, not from moving the cursor.
  Result<std::unique_ptr<Rows>> badParam = db.DB()->QueryContext(*ctx, "SELECT $1::uuid", {"nope"});
  ASSERT_FALSE(badParam);
  EXPECT_EQ(badParam.error().message, "pq: invalid input syntax for type uuid: \"nope\" (22P02)");
}

}  // namespace
}  // namespace drumo::database
