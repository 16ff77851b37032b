// "agg" through a failover: a primary with a synchronous streaming standby,
// named together in one connection string with target_session_attrs=
// read-write. The primary crashes while a pass is storing posts; the pass
// fails its remaining lines, the passes that find no writable server fail
// their lookup, and once the standby is promoted the next tick carries on
// there with nothing lost and nothing stored twice.
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/common/context.h"
#include "internal/database/db.h"
#include "tests/support/http_server.h"
#include "tests/support/private_cluster.h"
#include "tests/support/pty.h"
#include "tests/support/rss_document.h"
#include "tests/support/run_drumo.h"
#include "tests/support/temp_home.h"
#include "tests/support/test_database.h"

namespace drumo::testing {
namespace {

using namespace std::chrono_literals;

const std::string kLookupFailed = "Failed to lookup next feed to fetch\r\n";
const std::string kStopping = "Stopping feed agg command\r\n";
constexpr auto kPatience = 60s;  // generous: only a broken program waits this long

struct TestFeed {
  std::string name;
  int items;
  // When the feed waited since, so that the passes take the feeds in order.
  const char* lastFetched;
};
// "big" takes two inserts: the first 1,000 items, then the rest.
const TestFeed kFeeds[] = {{"big", 1006, "2000-01-01Z"}, {"a", 3, "2000-01-02Z"}, {"b", 3, "2000-01-03Z"}};

std::string title(const std::string& feed, int item) { return feed + " " + std::to_string(item); }
std::string link(const std::string& feed, int item) {
  return "http://example.com/" + feed + "/" + std::to_string(item);
}

std::string pass(const std::string& feed, int items, int alreadyStored = 0) {
  std::string lines = "Fetching feed '" + feed + "'\r\n";
  for (int i = 1; i <= items; ++i) {
    lines += (i <= alreadyStored ? "  Skipping saving post '" : "  Saved post '") + title(feed, i) + "'\r\n";
  }
  return lines;
}

// The titles of the "Saved post" lines, sorted.
std::vector<std::string> savedTitles(const std::string& out) {
  const std::string saved = "  Saved post '";
  std::vector<std::string> titles;
  for (size_t at = out.find(saved); at != std::string::npos; at = out.find(saved, at + 1)) {
    size_t start = at + saved.size();
    titles.push_back(out.substr(start, out.find("'\r\n", start) - start));
  }
  std::sort(titles.begin(), titles.end());
  return titles;
}

// The rows of sql on conn; a failing query fails the test and gives no rows.
SqlRows rowsOf(PGconn* conn, const std::string& sql) {
  Result<SqlRows> rows = RunSql(conn, sql);
  if (!rows) {
    ADD_FAILURE() << sql << ": " << rows.error().message;
    return {};
  }
  return *rows;
}

// Polls sql on conn until its single value is want.
bool awaitValue(PGconn* conn, const std::string& sql, const std::string& want) {
  for (auto deadline = std::chrono::steady_clock::now() + kPatience; std::chrono::steady_clock::now() < deadline;) {
    Result<SqlRows> rows = RunSql(conn, sql);
    if (rows && rows->size() == 1 && (*rows)[0].size() == 1 && (*rows)[0][0] == want) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST(FailoverTest, AggCarriesOnOnThePromotedStandbyWithNothingLostOrStoredTwice) {
  PrivateCluster cluster("failover");
  ASSERT_FALSE(cluster.ConnInfo().empty());
  ASSERT_TRUE(cluster.AddStandby());
  const std::string primary = std::to_string(cluster.Port());
  const std::string standby = std::to_string(cluster.StandbyPort());
  const std::string both = "host=127.0.0.1,127.0.0.1 port=" + primary + "," + standby +
                           " user=postgres dbname=drumo sslmode=disable target_session_attrs=read-write";

  HttpServer server;
  TempHome home;
  home.WriteConfig(both, "");
  ASSERT_EQ(RunDrumo({"register", "alice"}, {.home = home.Path()}).status, 0);
  for (const TestFeed& f : kFeeds) {
    std::vector<DocItem> items;
    for (int i = 1; i <= f.items; ++i) items.push_back({title(f.name, i), link(f.name, i), "", ""});
    server.Route("/" + f.name, Respond({.body = RssDocument(items)}));
    ASSERT_EQ(RunDrumo({"addfeed", f.name, server.URL("/" + f.name)}, {.home = home.Path()}).status, 0);
  }

  Result<PGconnPtr> onPrimary = Connect(cluster.ConnInfo());
  ASSERT_TRUE(onPrimary) << onPrimary.error().message;
  PGconn* conn = onPrimary->get();
  for (const TestFeed& f : kFeeds) {
    rowsOf(conn, "UPDATE feeds SET last_fetched_at = '" + std::string(f.lastFetched) + "' WHERE name = '" + f.name + "'");
  }
  // An uncommitted post with the link of "big 1003" holds drumo's insert of
  // the items after the first thousand, so the crash finds those committed
  // and the rest in flight.
  rowsOf(conn, "BEGIN");
  rowsOf(conn, "INSERT INTO posts SELECT gen_random_uuid(), now(), now(), 'held', '" + link("big", 1003) +
                   "', '', NULL, id FROM feeds WHERE name = 'big'");
  ASSERT_FALSE(HasFailure());

  PtyDrumo agg({"agg", "300ms"}, home.Path());
  ASSERT_TRUE(agg.WaitForOutput("  Saved post 'big 1000'\r\n", 1, kPatience)) << agg.Output();
  ASSERT_TRUE(awaitValue(conn,
                         "SELECT count(*) FROM pg_stat_activity WHERE query LIKE '-- name: CreatePost%'"
                         " AND wait_event_type = 'Lock'",
                         "1"))
      << "drumo's insert of 'big 1003' never waited";

  cluster.Stop("immediate");
  ASSERT_TRUE(agg.WaitForOutput("  Skipping saving post 'big 1006'\r\n", 1, kPatience)) << agg.Output();
  // The passes that find the primary down and the standby read-only.
  ASSERT_TRUE(agg.WaitForOutput(kLookupFailed, 1, kPatience)) << agg.Output();

  // A command meanwhile fails with libpq's error about both servers, on one line.
  auto db = database::Open("postgres", both);
  ASSERT_TRUE(db);
  auto users = database::New(*db)->GetAllUsers(*Context::Background());
  ASSERT_FALSE(users);
  const std::string& message = users.error().message;
  EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  EXPECT_NE(message.find("port " + primary + " failed"), std::string::npos) << message;
  EXPECT_NE(message.find("port " + standby + " failed: session is read-only"), std::string::npos) << message;
  DrumoRun run = RunDrumo({"users"}, {.home = home.Path()});
  EXPECT_EQ(run.out, "Error running 'users' command: " + message + "\n");
  EXPECT_EQ(run.status, 1);

  cluster.PromoteStandby();
  ASSERT_TRUE(agg.WaitForOutput("  Saved post 'big 1006'\r\n", 1, kPatience)) << agg.Output();
  agg.Type("q");
  ASSERT_EQ(agg.WaitExit(kPatience), 0) << agg.Output();
  const std::string out = agg.Output();
  EXPECT_TRUE(out.ends_with(kStopping)) << out;

  // The crashed pass, the failed lookups, then the next passes in line on the
  // new primary, "big" last with what it had not stored.
  std::string crashed = "Fetching feed 'big'\r\n";
  for (int i = 1; i <= 1000; ++i) crashed += "  Saved post '" + title("big", i) + "'\r\n";
  for (int i = 1001; i <= 1006; ++i) crashed += "  Skipping saving post '" + title("big", i) + "'\r\n";
  ASSERT_TRUE(out.starts_with(crashed)) << out;
  std::string failed;
  while (out.compare(crashed.size() + failed.size(), kLookupFailed.size(), kLookupFailed) == 0) failed += kLookupFailed;
  EXPECT_FALSE(failed.empty()) << out;
  EXPECT_TRUE(out.starts_with(crashed + failed + pass("a", 3) + pass("b", 3) + pass("big", 1006, 1000))) << out;

  // The promoted standby holds every item once, and exactly the items the
  // output says were saved.
  Result<PGconnPtr> promoted = Connect(cluster.StandbyConnInfo());
  ASSERT_TRUE(promoted) << promoted.error().message;
  EXPECT_EQ(rowsOf(promoted->get(), "SELECT pg_is_in_recovery()"), (SqlRows{{"f"}}));
  SqlRows want;
  std::vector<std::string> titles;
  for (const TestFeed& f : kFeeds) {
    for (int i = 1; i <= f.items; ++i) {
      want.push_back({f.name, link(f.name, i), title(f.name, i)});
      titles.push_back(title(f.name, i));
    }
  }
  std::sort(want.begin(), want.end());
  std::sort(titles.begin(), titles.end());
  EXPECT_EQ(rowsOf(promoted->get(),
                   "SELECT f.name, p.url, p.title FROM posts p JOIN feeds f ON f.id = p.feed_id ORDER BY 1, 2, 3"),
            want);
  EXPECT_EQ(savedTitles(out), titles) << out;
  // Every feed was marked by a pass of this run.
  EXPECT_EQ(rowsOf(promoted->get(),
                   "SELECT name FROM feeds WHERE last_fetched_at IS NULL OR last_fetched_at < '2001-01-01Z'"),
            SqlRows{});
}

}  // namespace
}  // namespace drumo::testing
