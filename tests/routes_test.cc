// The real binary on the ways users deploy PostgreSQL: over TCP, and behind
// PgBouncer pooling by transaction and by session (2 server connections per
// database). Every command and several passes, twice in a row and with two
// aggs at once; items that share links; and a stop while the server holds a
// statement of the pass.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/common/context.h"
#include "internal/database/db.h"
#include "tests/support/feed_world.h"
#include "tests/support/pty.h"
#include "tests/support/rss_document.h"
#include "tests/support/run_drumo.h"
#include "tests/support/temp_home.h"

namespace drumo {
namespace {

using namespace std::chrono_literals;
using testing::CountOf;
using testing::DocItem;
using testing::PtyDrumo;
using testing::TestDatabase;
using Route = TestDatabase::Route;

constexpr const char* kStopping = "Stopping feed agg command\r\n";
constexpr const char* kLookupFailed = "Failed to lookup next feed to fetch\r\n";
constexpr auto kPatience = 30s;  // generous: only a broken program waits this long

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string pgdir() {
  std::string dir = readFile(testing::TestClusterDir() + "/pgdir");
  while (!dir.empty() && dir.back() == '\n') dir.pop_back();
  return dir;
}

// The logs of the test cluster's server and poolers.
std::string serverLogs() {
  std::string logs = readFile(pgdir() + "/server.log");
  for (const char* pooler : {"transaction", "session", "transaction1", "session1", "transaction-1.24", "session-1.24",
                             "transaction1-1.24", "session1-1.24"}) {
    logs += readFile(pgdir() + "/pgbouncer-" + pooler + ".log");
  }
  return logs;
}

// The titles of the lines "  Saved post '<title>'\r\n" in out, in order.
std::vector<std::string> savedTitles(const std::string& out) {
  std::vector<std::string> titles;
  const std::string head = "  Saved post '", tail = "'\r\n";
  for (size_t at = out.find(head); at != std::string::npos; at = out.find(head, at + 1)) {
    size_t end = out.find(tail, at + head.size());
    titles.push_back(out.substr(at + head.size(), end - at - head.size()));
  }
  return titles;
}

std::vector<DocItem> numberedItems(const std::string& feed, int count) {
  std::vector<DocItem> items;
  for (int i = 0; i < count; ++i) {
    items.push_back({feed + " item " + std::to_string(i), "http://example.com/" + feed + "/" + std::to_string(i),
                     "about " + std::to_string(i), "2024-05-01T10:00:0" + std::to_string(i % 10) + "Z"});
  }
  return items;
}

class RoutesTest : public testing::FeedWorld, public ::testing::WithParamInterface<Route> {
 protected:
  void SetUp() override {
    FeedWorld::SetUp();
    home_.WriteConfig(db_.ConnInfoVia(GetParam()), "alice");
  }

  testing::DrumoRun run(const std::vector<std::string>& args) { return testing::RunDrumo(args, {.home = home_.Path()}); }

  std::unique_ptr<PtyDrumo> startAgg(const std::string& home) {
    auto agg = std::make_unique<PtyDrumo>(std::vector<std::string>{"agg", "100ms"}, home);
    EXPECT_TRUE(agg->Started());
    return agg;
  }

  void stop(PtyDrumo& agg) {
    agg.Type("q");
    EXPECT_EQ(agg.WaitExit(kPatience), 0) << agg.Output();
    EXPECT_TRUE(agg.Output().ends_with(kStopping)) << agg.Output();
  }

  std::string count(const std::string& sql) { return *Query(sql)[0][0]; }

  // The titles of the "Saved" lines of both aggs taken together, sorted.
  static std::vector<std::string> savedByBoth(const PtyDrumo& first, const PtyDrumo& second) {
    std::vector<std::string> saved = savedTitles(first.Output());
    std::vector<std::string> more = savedTitles(second.Output());
    saved.insert(saved.end(), more.begin(), more.end());
    std::ranges::sort(saved);
    return saved;
  }

  // The titles of the stored posts, sorted.
  std::vector<std::string> storedTitles() {
    std::vector<std::string> stored;
    for (const auto& row : Query("SELECT title FROM posts ORDER BY title")) stored.push_back(*row[0]);
    std::ranges::sort(stored);
    return stored;
  }

  // "feeds" over 10,000 feeds of two owners and of ten missing ones.
  void feedsOfManyFeeds() {
    Query("ALTER TABLE feeds DROP CONSTRAINT feeds_user_id_fkey");
    Query("INSERT INTO users VALUES (gen_random_uuid(), now(), now(), 'bob')");
    Query("INSERT INTO feeds SELECT gen_random_uuid(), now(), now(), 'feed ' || i, 'http://example.com/' || i || '/' || "
          "repeat('x', 100), CASE WHEN i % 1000 = 7 THEN gen_random_uuid() ELSE (SELECT id FROM users WHERE name = "
          "CASE WHEN i % 2 = 0 THEN 'alice' ELSE 'bob' END) END, NULL FROM generate_series(1, 10000) i");
    std::string want;
    for (const auto& row : Query("SELECT '* ' || name || ' [' || url || '] (' || "
                                 "coalesce((SELECT name FROM users WHERE id = feeds.user_id), 'Unknown') || ')' "
                                 "FROM feeds")) {
      want += *row[0] + "\n";
    }
    for (int round = 1; round <= 2; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      testing::DrumoRun feeds = run({"feeds"});
      EXPECT_EQ(feeds.status, 0);
      EXPECT_EQ(feeds.out, want);
      EXPECT_EQ(CountOf(feeds.out, "(Unknown)\n"), 10);
    }
    // The server logged no error for this database, and the session the
    // listing ran in holds no prepared statement (behind a pool of one it is
    // the session this handle gets).
    EXPECT_EQ(CountOf(readFile(pgdir() + "/server.log"), "db=" + db_.Name() + " ERROR:"), 0);
    std::shared_ptr<database::DBTX> handle = *database::Open("postgres", db_.ConnInfoVia(GetParam()));
    std::string prepared;
    Status counted = handle->QueryRowContext(*Context::Background(),
                                             "SELECT count(*)::text FROM pg_prepared_statements", {})
                         .Scan({&prepared});
    EXPECT_TRUE(counted) << counted.error().message;
    EXPECT_EQ(prepared, "0");
  }

  testing::TempHome home_;
};

// The commands work the same on every route, a second round included (a
// pooler hands the second round server sessions the first one used), and no
// server or pooler reports a prepared-statement error.
TEST_P(RoutesTest, EveryCommandAndPassesTwiceInARow) {
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string r = std::to_string(round), bob = "bob" + r, feed = "news" + r;
    const std::string url = server_.URL("/" + feed);
    server_.Route("/" + feed, testing::Respond(testing::HttpResponse{200, {}, testing::RssDocument(numberedItems(feed, 5))}));

    testing::DrumoRun registered = run({"register", bob});
    EXPECT_EQ(registered.status, 0) << registered.out;
    EXPECT_TRUE(registered.out.starts_with("Successfully registered user '" + bob + "':\n")) << registered.out;
    EXPECT_EQ(run({"login", "alice"}).status, 0);
    testing::DrumoRun users = run({"users"});
    EXPECT_EQ(users.status, 0);
    EXPECT_EQ(CountOf(users.out, "* alice (current)\n"), 1) << users.out;
    EXPECT_EQ(CountOf(users.out, "* " + bob + "\n"), 1) << users.out;

    testing::DrumoRun added = run({"addfeed", feed, url});
    EXPECT_EQ(added.status, 0) << added.out;
    testing::DrumoRun feeds = run({"feeds"});
    EXPECT_EQ(CountOf(feeds.out, "* " + feed + " [" + url + "] (alice)\n"), 1) << feeds.out;

    EXPECT_EQ(run({"login", bob}).status, 0);
    EXPECT_EQ(run({"follow", url}).status, 0);
    EXPECT_EQ(run({"following"}).out, "* " + feed + "\n");
    EXPECT_EQ(run({"unfollow", url}).status, 0);
    EXPECT_EQ(run({"following"}).out, "");
    EXPECT_EQ(run({"login", "alice"}).status, 0);

    // Passes until the new feed's items are in; the earlier feed is fetched
    // in between and stores nothing new.
    auto agg = startAgg(home_.Path());
    ASSERT_TRUE(agg->WaitForOutput("  Saved post '" + feed + " item 4'\r\n", 1, kPatience)) << agg->Output();
    ASSERT_TRUE(agg->WaitForOutput("Fetching feed '", round + 1, kPatience)) << agg->Output();
    stop(*agg);
    const std::string out = agg->Output();
    std::string want = "Fetching feed '" + feed + "'\r\n";
    for (int i = 0; i < 5; ++i) want += "  Saved post '" + feed + " item " + std::to_string(i) + "'\r\n";
    EXPECT_EQ(CountOf(out, want), 1) << out;
    EXPECT_EQ(count("SELECT count(*) FROM posts"), std::to_string(5 * round));

    testing::DrumoRun browsed = run({"browse", "3"});
    EXPECT_EQ(browsed.status, 0) << browsed.out;
    EXPECT_EQ(CountOf(browsed.out, " item 4\n"), round) << browsed.out;
  }
  EXPECT_EQ(run({"reset"}).out, "Successfully delete all users\n");
  EXPECT_EQ(run({"users"}).out, "");
  EXPECT_EQ(count("SELECT count(*) FROM posts"), "0");

  std::string logs = serverLogs();
  EXPECT_EQ(logs.find("prepared statement"), std::string::npos) << logs;
}

// "feeds" over more feeds than socket buffers hold reads them with their
// owners' names on one connection, through either pooler too. Every feed is listed
// in the server's order with its owner's name, and "Unknown" where the owner
// row is gone.
TEST_P(RoutesTest, FeedsOfManyFeedsWithTheirOwners) { feedsOfManyFeeds(); }

// Two aggs at once share the feeds: every item is stored once, and the
// "Saved" lines of both, taken together, name exactly the stored posts.
TEST_P(RoutesTest, TwoAggsAtOnce) {
  for (const char* name : {"a", "b", "c"}) ServeFeed(name, numberedItems(name, 20));
  testing::TempHome other;
  other.WriteConfig(db_.ConnInfoVia(GetParam()), "alice");
  auto first = startAgg(home_.Path());
  auto second = startAgg(other.Path());
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (count("SELECT count(*) FROM posts") != "60" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  // A few more passes of each, which store nothing new.
  first->ReadFor(300ms);
  second->ReadFor(300ms);
  stop(*first);
  stop(*second);

  std::vector<std::string> stored = storedTitles();
  EXPECT_EQ(savedByBoth(*first, *second), stored);
  EXPECT_EQ(stored.size(), 60u);
  std::string logs = serverLogs();
  EXPECT_EQ(logs.find("prepared statement"), std::string::npos) << logs;
}

// Two aggs store one feed at once, the second from a document that holds
// the same links in the opposite order. The first marks the feed, which
// ends its claim, and is held inside its insert while the second takes the
// feed again, reads nothing stored yet and inserts too. Each insert takes
// the links in one order whatever the document's, so the second waits for
// the first and never the other way round as well: no deadlock, and once
// the first commits, the second finds every item stored. Each agg's pass
// prints one line per item in its document's order, and every item is
// stored once, with one "Saved" line across both.
TEST_P(RoutesTest, TwoAggsOnOneFeedInOppositeOrders) {
  std::vector<DocItem> items = numberedItems("shared", 20);
  ServeFeed("shared", items);
  std::vector<DocItem> reversed(items.rbegin(), items.rend());
  auto forward = testing::Respond(testing::HttpResponse{200, {}, testing::RssDocument(items)});
  auto backward = testing::Respond(testing::HttpResponse{200, {}, testing::RssDocument(reversed)});
  auto served = std::make_shared<std::atomic<int>>(0);
  server_.Route("/shared", [=](const testing::HttpRequest& req, testing::ResponseWriter& w) {
    (served->fetch_add(1) == 0 ? forward : backward)(req, w);
  });
  Query("CREATE FUNCTION hold() RETURNS trigger LANGUAGE plpgsql AS "
        "$$ BEGIN PERFORM pg_advisory_xact_lock_shared(7); RETURN NEW; END $$");
  Query("CREATE TRIGGER hold BEFORE INSERT ON posts FOR EACH ROW WHEN (NEW.title = 'shared item 5') "
        "EXECUTE FUNCTION hold()");
  Result<testing::PGconnPtr> holder = testing::Connect(db_.ConnInfo());
  ASSERT_TRUE(holder) << holder.error().message;
  ASSERT_TRUE(testing::RunSql(holder->get(), "SELECT pg_advisory_lock(7)"));
  // The sessions of the aggs that wait for a lock: the first for the held
  // row, the second for that or for a row the first has inserted.
  auto waitForLockWaits = [this](const char* want) {
    const std::string waits = "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND "
                              "datname = current_database()";
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (count(waits) != want && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    return count(waits) == want;
  };
  auto first = startAgg(home_.Path());
  ASSERT_TRUE(waitForLockWaits("1")) << first->Output();
  testing::TempHome other;
  other.WriteConfig(db_.ConnInfoVia(GetParam()), "alice");
  auto second = startAgg(other.Path());
  ASSERT_TRUE(waitForLockWaits("2")) << second->Output();
  ASSERT_TRUE(testing::RunSql(holder->get(), "SELECT pg_advisory_unlock(7)"));
  EXPECT_TRUE(first->WaitForOutput("post 'shared item 19'\r\n", 1, kPatience)) << first->Output();
  EXPECT_TRUE(second->WaitForOutput("post 'shared item 0'\r\n", 1, kPatience)) << second->Output();
  stop(*first);
  stop(*second);

  // Each agg's first pass: the first saves every item, the second skips
  // every one, each in its document's order.
  std::string firstPass = "Fetching feed 'shared'\r\n", secondPass = firstPass;
  for (int i = 0; i < 20; ++i) {
    firstPass += "  Saved post 'shared item " + std::to_string(i) + "'\r\n";
    secondPass += "  Skipping saving post 'shared item " + std::to_string(19 - i) + "'\r\n";
  }
  EXPECT_EQ(CountOf(first->Output(), firstPass), 1) << first->Output();
  EXPECT_EQ(CountOf(second->Output(), secondPass), 1) << second->Output();
  std::vector<std::string> stored = storedTitles();
  EXPECT_EQ(savedByBoth(*first, *second), stored);
  EXPECT_EQ(stored.size(), 20u);
  EXPECT_EQ(CountOf(readFile(pgdir() + "/server.log"), "db=" + db_.Name() + " ERROR:  deadlock detected"), 0);
}

// Items that share a link: the first in document order is the one stored,
// every later one is skipped, on every pass. Items without a link are told
// apart by their titles, so each of them is stored.
TEST_P(RoutesTest, ItemsSharingALinkKeepTheFirst) {
  std::vector<DocItem> items;
  for (int i = 0; i < 105; ++i) {
    items.push_back({"item " + std::to_string(i), i % 7 == 3 ? "" : "http://example.com/episode", "", ""});
  }
  ServeFeed("podcast", items);
  for (int pass = 0; pass < 4; ++pass) {
    SCOPED_TRACE("pass " + std::to_string(pass));
    Query("DELETE FROM posts");
    Query("UPDATE feeds SET last_fetched_at = NULL");
    auto agg = startAgg(home_.Path());
    ASSERT_TRUE(agg->WaitForOutput("  Skipping saving post 'item 104'\r\n", 1, kPatience)) << agg->Output();
    stop(*agg);
    std::string out = agg->Output();
    std::string want = "Fetching feed 'podcast'\r\n";
    std::string wantStored;
    for (int i = 0; i < 105; ++i) {
      bool first = i == 0 || i % 7 == 3;
      want += (first ? "  Saved post 'item " : "  Skipping saving post 'item ") + std::to_string(i) + "'\r\n";
      if (first) wantStored += (wantStored.empty() ? "" : ",") + ("item " + std::to_string(i));
    }
    EXPECT_TRUE(out.starts_with(want)) << out;
    EXPECT_EQ(Query("SELECT string_agg(title, ',' ORDER BY i) FROM (SELECT title, "
                    "substr(title, 6)::int AS i FROM posts) p")[0][0],
              wantStored);
  }
}

// q while the server holds a statement of the pass (a trigger that sleeps):
// the held statement is cancelled on the server, no statement of the pass
// runs after it, every line tells the truth about what was stored, and
// nothing runs on for the pass after the command has ended. The items go
// in by the thousand: a held insert leaves all of its items unstored.
TEST_P(RoutesTest, StopWhileTheServerHoldsAStatement) {
  struct Case {
    const char* name;
    const char* trigger;  // makes the held statement sleep
  };
  const Case cases[] = {
      {"the marking",
       "CREATE TRIGGER hold BEFORE UPDATE OF last_fetched_at ON feeds FOR EACH ROW EXECUTE FUNCTION hold()"},
      {"an insert",
       "CREATE TRIGGER hold BEFORE INSERT ON posts FOR EACH ROW WHEN (NEW.title = 'held item 1005') "
       "EXECUTE FUNCTION hold()"},
  };
  const int kItems = 1010;
  Query("CREATE FUNCTION hold() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN PERFORM pg_sleep(60); RETURN NEW; END $$");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Query("DELETE FROM feeds");
    Query(c.trigger);
    ServeFeed("held", numberedItems("held", kItems));
    auto agg = startAgg(home_.Path());
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    const std::string held =
        "SELECT count(*) FROM pg_stat_activity WHERE wait_event = 'PgSleep' AND datname = current_database()";
    // Reading on keeps the pass from waiting for the terminal.
    while (count(held) != "1" && std::chrono::steady_clock::now() < deadline) agg->ReadFor(20ms);
    ASSERT_EQ(count(held), "1") << agg->Output();
    auto pressed = std::chrono::steady_clock::now();
    stop(*agg);
    EXPECT_LT(std::chrono::steady_clock::now() - pressed, 5s);

    // The sleep ends on the server soon after, and nothing else runs.
    deadline = std::chrono::steady_clock::now() + 5s;
    while (count(held) != "0" && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(count(held), "0") << "the held statement still runs";
    std::this_thread::sleep_for(300ms);

    const std::string out = agg->Output();
    std::vector<std::string> saved = savedTitles(out), stored;
    for (const auto& row : Query("SELECT title FROM posts ORDER BY created_at, title")) stored.push_back(*row[0]);
    std::ranges::sort(saved);
    std::ranges::sort(stored);
    EXPECT_EQ(saved, stored) << out;
    bool markingHeld = std::string_view(c.name) == "the marking";
    // Nothing ran after the held statement: no item when the marking was
    // held, the first thousand when the insert of the next ones was.
    EXPECT_EQ(stored.size(), markingHeld ? 0u : 1000u) << out;
    EXPECT_EQ(CountOf(out, "Failed to mark feed as fetched.\r\n"), markingHeld ? 1 : 0) << out;
    EXPECT_EQ(CountOf(out, "  Skipping saving post '"), static_cast<int>(kItems - saved.size())) << out;
    // A tick that was pending beside the cancellation may be taken first:
    // one more pass, which fails at its lookup.
    std::string_view pass(out);
    pass.remove_suffix(std::string_view(kStopping).size());
    while (pass.ends_with(kLookupFailed)) pass.remove_suffix(std::string_view(kLookupFailed).size());
    EXPECT_TRUE(pass.ends_with("  Skipping saving post 'held item 1009'\r\n" +
                               std::string(markingHeld ? "Failed to mark feed as fetched.\r\n" : "")))
        << out;
    Query("DROP TRIGGER hold ON " + std::string(markingHeld ? "feeds" : "posts"));
    Query("DELETE FROM posts");
  }
}

// Behind a pooler with one server connection per database, in either mode,
// the commands never need a second connection at once: "feeds" reads the
// feeds with their owners' names on one.
class PoolOfOneTest : public RoutesTest {};

TEST_P(PoolOfOneTest, FeedsOfManyFeedsWithTheirOwners) { feedsOfManyFeeds(); }

TEST_P(PoolOfOneTest, EveryListing) {
  Query("INSERT INTO users VALUES (gen_random_uuid(), now(), now(), 'bob')");
  ASSERT_EQ(run({"addfeed", "news", "http://news.example/"}).status, 0);
  testing::DrumoRun users = run({"users"});
  EXPECT_EQ(users.out, "* alice (current)\n* bob\n");
  testing::DrumoRun following = run({"following"});
  EXPECT_EQ(following.out, "* news\n");
  testing::DrumoRun browse = run({"browse"});
  EXPECT_EQ(browse.status, 0) << browse.out;
}

// Passes over a feed of which two posts were stored without their dates:
// the first stores the new items and dates the two, the next skips every
// item and writes nothing, all on the one server connection.
TEST_P(PoolOfOneTest, PassesDateUndatedPostsThenWriteNothing) {
  database::Feed feed = ServeFeed("news", numberedItems("news", 5));
  Query("INSERT INTO posts SELECT gen_random_uuid(), now(), now(), 'news item ' || i, "
        "'http://example.com/news/' || i, '', NULL, '" + ToString(feed.ID) + "' FROM generate_series(0, 1) i");
  auto agg = startAgg(home_.Path());
  ASSERT_TRUE(agg->WaitForOutput("Fetching feed 'news'\r\n", 3, kPatience)) << agg->Output();
  ASSERT_TRUE(agg->WaitForOutput("  Skipping saving post 'news item 4'\r\n", 2, kPatience)) << agg->Output();
  stop(*agg);
  std::string want = "Fetching feed 'news'\r\n  Skipping saving post 'news item 0'\r\n"
                     "  Skipping saving post 'news item 1'\r\n";
  for (int i = 2; i < 5; ++i) want += "  Saved post 'news item " + std::to_string(i) + "'\r\n";
  EXPECT_TRUE(agg->Output().starts_with(want)) << agg->Output();
  EXPECT_EQ(count("SELECT count(*) FROM posts WHERE published_at = '2024-05-01T10:00:00Z'::timestamptz + "
                  "substr(title, 11)::int * interval '1 second'"),
            "5");
  EXPECT_EQ(count("SELECT count(*) FROM posts WHERE xmin::text::bigint > (SELECT max(xmin::text::bigint) FROM "
                  "feeds)"),
            "0")
      << "a post was written after the last marking";
}

// A first pass of more items than one insert takes, one of them refused by
// a trigger, so that its insert is sent again one post at a time: all of it
// goes through the one server connection, in both modes. The next pass skips
// every item.
TEST_P(PoolOfOneTest, FirstPassOfManyItemsWithOneRefused) {
  const int kItems = 2500, kRefused = 1500;
  ServeFeed("big", numberedItems("big", kItems));
  Query("CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION 'refused'; END $$");
  Query("CREATE TRIGGER refuse BEFORE INSERT ON posts FOR EACH ROW WHEN (NEW.title = 'big item " +
        std::to_string(kRefused) + "') EXECUTE FUNCTION refuse()");
  auto agg = startAgg(home_.Path());
  ASSERT_TRUE(agg->WaitForOutput("post 'big item " + std::to_string(kItems - 1) + "'\r\n", 2, kPatience))
      << agg->Output();
  stop(*agg);
  std::string firstPass = "Fetching feed 'big'\r\n", nextPass = firstPass;
  for (int i = 0; i < kItems; ++i) {
    const std::string title = "post 'big item " + std::to_string(i) + "'\r\n";
    firstPass += (i == kRefused ? "  Skipping saving " : "  Saved ") + title;
    nextPass += "  Skipping saving " + title;
  }
  const std::string out = agg->Output();
  EXPECT_TRUE(out.starts_with(firstPass + nextPass)) << "the passes' lines differ";
  EXPECT_EQ(count("SELECT count(*) FROM posts"), std::to_string(kItems - 1));
  std::string logs = serverLogs();
  EXPECT_EQ(logs.find("prepared statement"), std::string::npos);
}

std::string routeParamName(const ::testing::TestParamInfo<Route>& info) {
  return TestDatabase::RouteParamName(info.param);
}

INSTANTIATE_TEST_SUITE_P(Deployments, PoolOfOneTest, ::testing::ValuesIn(TestDatabase::kPoolsOfOne), routeParamName);
INSTANTIATE_TEST_SUITE_P(Deployments, RoutesTest, ::testing::ValuesIn(TestDatabase::kRoutes), routeParamName);

}  // namespace
}  // namespace drumo
