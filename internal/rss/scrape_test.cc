// One scrape pass against a real database and a real HTTP server on
// loopback; the pass's lines are captured from standard output.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/rss/rss.h"
#include "tests/support/capture_stdout.h"
#include "tests/support/db_records.h"
#include "tests/support/feed_world.h"
#include "tests/support/http_server.h"
#include "tests/support/rss_document.h"

namespace drumo::rss {
namespace {

using testing::DocItem;
using testing::HttpResponse;
using testing::HttpServer;
using testing::Respond;

class ScrapeTest : public testing::FeedWorld {
 protected:
  void SetUp() override {
    FeedWorld::SetUp();
    state_.Database = database::New(db_.DB());
    state_.Config = std::make_shared<config::Config>();
  }

  std::string pass(const Context& ctx, const LeaseOptions& lease = {}) {
    return testing::CaptureStdout([&] { ScrapeNextFeed(ctx, state_, lease); });
  }
  std::string pass() { return pass(*ctx_); }

  // Counts the statements of each kind that reach posts, rows or none.
  void countStatements() {
    Query("CREATE TABLE statements (op text)");
    Query("CREATE FUNCTION count_statement() RETURNS trigger LANGUAGE plpgsql AS "
          "$$ BEGIN INSERT INTO statements VALUES (TG_OP); RETURN NULL; END $$");
    Query("CREATE TRIGGER count_statement AFTER INSERT OR UPDATE ON posts FOR EACH STATEMENT "
          "EXECUTE FUNCTION count_statement()");
  }
  // "INSERT UPDATE": the statements counted, by kind; cleared.
  std::string statements() {
    std::string counted = Query("SELECT (SELECT count(*) FROM statements WHERE op = 'INSERT') || ' ' || "
                                "(SELECT count(*) FROM statements WHERE op = 'UPDATE')")[0][0].value_or("");
    Query("DELETE FROM statements");
    return counted;
  }

  // Runs a pass on a thread of its own; its output once joined.
  struct Background {
    std::string out;
    std::thread thread;
  };
  void startPass(Background& b, const Context& ctx) {
    b.thread = std::thread([this, &b, &ctx] { b.out = pass(ctx); });
  }

  // A session of the test's own, which holds what the pass must wait for.
  testing::PGconnPtr holder() {
    Result<testing::PGconnPtr> conn = testing::Connect(db_.ConnInfo());
    EXPECT_TRUE(conn) << conn.error().message;
    return conn ? std::move(*conn) : nullptr;
  }
  static void run(PGconn* conn, const std::string& sql) {
    Result<testing::SqlRows> done = testing::RunSql(conn, sql);
    EXPECT_TRUE(done) << sql << ": " << done.error().message;
  }
  // Waits until a statement of the pass waits for a lock; false after 30 s.
  bool waitForLockWait() {
    for (int i = 0; i < 1500; ++i) {
      if (Query("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND "
                "datname = current_database()")[0][0] == "1") {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // Makes the insert of the post titled title wait for the advisory lock 7,
  // which the holder takes.
  void holdInsertOf(const std::string& title) {
    Query("CREATE FUNCTION hold() RETURNS trigger LANGUAGE plpgsql AS "
          "$$ BEGIN PERFORM pg_advisory_xact_lock_shared(7); RETURN NEW; END $$");
    Query("CREATE TRIGGER hold BEFORE INSERT ON posts FOR EACH ROW WHEN (NEW.title = '" + title +
          "') EXECUTE FUNCTION hold()");
  }
  // Runs a pass whose insert of the post titled title waits while during()
  // runs; the pass's output.
  template <class Fn>
  std::string passWhileInsertWaits(const std::string& title, Fn during) {
    holdInsertOf(title);
    testing::PGconnPtr other = holder();
    run(other.get(), "SELECT pg_advisory_lock(7)");
    Background b;
    startPass(b, *ctx_);
    bool waiting = waitForLockWait();
    EXPECT_TRUE(waiting);
    if (waiting) during();
    run(other.get(), "SELECT pg_advisory_unlock(7)");
    b.thread.join();
    return b.out;
  }
  void storePost(const database::Feed& feed, const std::string& title, const std::string& link,
                 NullTimestamp published = {}) {
    auto post = db_.Queries().CreatePost(*ctx_, testing::PostParams(feed.ID, title, link, published));
    ASSERT_TRUE(post) << post.error().message;
  }

  state::State state_;
};

TEST_F(ScrapeTest, EmptyFeedsTableReportsTheLookupFailure) {
  EXPECT_EQ(pass(), "Failed to lookup next feed to fetch\r\n");
}

TEST_F(ScrapeTest, StoresEveryItemInOrderAndMarksTheFeed) {
  struct Case {
    const char* title;
    const char* pubDate;
    std::optional<std::string> published;  // in UTC, as the server writes it
  };
  const Case cases[] = {
      {"zulu", "2024-05-01T10:00:00Z", "2024-05-01 10:00:00"},
      {"fraction and offset", "2024-05-01T12:00:00.5+02:00", "2024-05-01 10:00:00.5"},
      {"day and month names", "Wed, 01 May 2024 12:00:00 +0200", "2024-05-01 10:00:00"},
      {"named on its own indented line", "\n      Wed, 01 May 2024 03:00:00 PDT\n    ", "2024-05-01 10:00:00"},
      {"an offset the store refuses", "2024-05-01T10:00:00+23:00", "2024-04-30 11:00:00"},
      {"on its own indented line", "\n      2024-05-01T10:00:00Z\n    ", std::nullopt},
      {"date(1) output", "Wed May  1 10:00:00 UTC 2024", "2024-05-01 10:00:00"},
      {"another language", "Qua, 01 Mai 2024 10:00:00 GMT", std::nullopt},
      {"no date", "", std::nullopt},
  };
  std::vector<DocItem> items;
  std::string want = "Fetching feed 'news'\r\n";
  for (size_t i = 0; i < std::size(cases); ++i) {
    items.push_back({cases[i].title, "http://example.com/" + std::to_string(i), "about &amp;lt;b&amp;gt;", cases[i].pubDate});
    want += std::string("  Saved post '") + cases[i].title + "'\r\n";
  }
  database::Feed feed = ServeFeed("news", items);
  auto updatedBefore = Query("SELECT updated_at FROM feeds");

  EXPECT_EQ(pass(), want);
  EXPECT_TRUE(LastFetched(feed).has_value());

  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.title);
    auto rows = Query(std::string("SELECT url, description, published_at AT TIME ZONE 'UTC', feed_id, ") +
                      "created_at <= updated_at FROM posts WHERE title = '" + c.title + "'");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "http://example.com/" + std::to_string(i));
    EXPECT_EQ(rows[0][1], "about <b>");
    EXPECT_EQ(rows[0][2], c.published);
    EXPECT_EQ(rows[0][3], ToString(feed.ID));
    EXPECT_EQ(rows[0][4], "t");
  }
  // Marking changes last_fetched_at only.
  EXPECT_EQ(Query("SELECT updated_at FROM feeds"), updatedBefore);
}

// The marking is queued ahead of the items, so it goes out even when there are none.
TEST_F(ScrapeTest, DocumentWithoutItemsOnlyMarksTheFeed) {
  database::Feed feed = ServeFeed("empty", {});
  EXPECT_EQ(pass(), "Fetching feed 'empty'\r\n");
  EXPECT_TRUE(LastFetched(feed).has_value());
}

// Marking the feed also ends its claim, so the second pass can take it again at once; its posts
// are then refused one by one.
TEST_F(ScrapeTest, FetchingAgainSkipsTheItemsAlreadyStored) {
  ServeFeed("news", {{"one", "http://example.com/1", "", ""}, {"two", "http://example.com/2", "", ""}});
  EXPECT_EQ(pass(), "Fetching feed 'news'\r\n  Saved post 'one'\r\n  Saved post 'two'\r\n");
  EXPECT_EQ(pass(), "Fetching feed 'news'\r\n  Skipping saving post 'one'\r\n  Skipping saving post 'two'\r\n");
  EXPECT_EQ(Query("SELECT count(*) FROM posts")[0][0], "2");
}

// The new items of a pass go out in one insert, and an item already stored
// costs no statement: an unchanged feed's pass inserts and updates nothing,
// and a new item among stored ones is its document's only insert.
TEST_F(ScrapeTest, StoredItemsSendNoStatement) {
  std::vector<DocItem> items = {{"one", "http://example.com/1", "", "2024-05-01T10:00:00Z"},
                                {"no link", "", "show notes", ""},
                                {"two", "http://example.com/2", "", "2024-05-02T10:00:00Z"}};
  ServeFeed("news", items);
  countStatements();
  EXPECT_EQ(pass(), "Fetching feed 'news'\r\n  Saved post 'one'\r\n  Saved post 'no link'\r\n  Saved post 'two'\r\n");
  EXPECT_EQ(statements(), "1 0");
  EXPECT_EQ(pass(), "Fetching feed 'news'\r\n  Skipping saving post 'one'\r\n  Skipping saving post 'no link'\r\n"
                    "  Skipping saving post 'two'\r\n");
  EXPECT_EQ(statements(), "0 0");

  items.insert(items.begin() + 1, {"new", "http://example.com/new", "", ""});
  server_.Route("/news", Respond(HttpResponse{200, {}, testing::RssDocument(items)}));
  EXPECT_EQ(pass(), "Fetching feed 'news'\r\n  Skipping saving post 'one'\r\n  Saved post 'new'\r\n"
                    "  Skipping saving post 'no link'\r\n  Skipping saving post 'two'\r\n");
  EXPECT_EQ(statements(), "1 0");
  EXPECT_EQ(Query("SELECT count(*) FROM posts")[0][0], "4");
}

// Posts stored without a date (by a drumo that could not read it) get the
// date their item now gives, once; the line stays the skipping line, and
// the pass after it writes nothing.
TEST_F(ScrapeTest, UndatedStoredPostsGetTheirDateOnce) {
  struct Case {
    const char* title;
    const char* link;
    const char* pubDate;
    NullTimestamp stored;  // published_at of the post stored before the pass
    std::optional<std::string> want;  // published_at after the pass, in UTC
  };
  const NullTimestamp undated{}, dated{testing::UTCTime(1700000000), true};
  const Case cases[] = {
      {"undated, the date reads", "http://example.com/1", "2024-05-01T12:00:00.5+02:00", undated,
       "2024-05-01 10:00:00.5"},
      {"undated, no link", "", "2024-05-02T10:00:00Z", undated, "2024-05-02 10:00:00"},
      {"undated, a message date", "http://example.com/3", "Fri, 03 May 2024 10:00:00 +0000", undated,
       "2024-05-03 10:00:00"},
      {"undated, the date does not read", "http://example.com/6", "yesterday", undated, std::nullopt},
      {"dated, another date", "http://example.com/4", "2024-05-04T10:00:00Z", dated, "2023-11-14 22:13:20"},
      {"undated, a second item of the link", "http://example.com/1", "2024-05-05T10:00:00Z", undated,
       "2024-05-01 10:00:00.5"},
  };
  std::vector<DocItem> items;
  std::string want = "Fetching feed 'news'\r\n";
  for (const Case& c : cases) {
    items.push_back({c.title, c.link, std::string("description of ") + c.title, c.pubDate});
    want += std::string("  Skipping saving post '") + c.title + "'\r\n";
  }
  database::Feed feed = ServeFeed("news", items);
  for (size_t i = 0; i + 1 < std::size(cases); ++i) storePost(feed, cases[i].title, cases[i].link, cases[i].stored);
  countStatements();

  EXPECT_EQ(pass(), want);
  EXPECT_EQ(statements(), "0 3");
  for (size_t i = 0; i + 1 < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].title);
    auto rows = Query("SELECT published_at AT TIME ZONE 'UTC' FROM posts WHERE title = '" +
                      std::string(cases[i].title) + "'");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], cases[i].want);
  }
  EXPECT_EQ(pass(), want);
  EXPECT_EQ(statements(), "0 0");
}

// The read says an item is not stored, and another agg stores it before the
// item's turn comes: the insert is refused, and the line says so, as one
// insert per item would.
TEST_F(ScrapeTest, ItemStoredByAnotherAggAfterTheRead) {
  database::Feed feed = ServeFeed("news", {{"a", "http://example.com/a", "", ""}, {"b", "http://example.com/b", "", ""}});
  std::string out =
      passWhileInsertWaits("a", [&] { storePost(feed, "b by the other agg", "http://example.com/b"); });
  EXPECT_EQ(out, "Fetching feed 'news'\r\n  Saved post 'a'\r\n  Skipping saving post 'b'\r\n");
  EXPECT_EQ(Query("SELECT string_agg(title, ',' ORDER BY title) FROM posts")[0][0], "a,b by the other agg");
}

// The feed is deleted while its pass stores items (the read said one of
// them was stored): every line is the skipping line, as one insert per item
// would give, and nothing is left.
TEST_F(ScrapeTest, FeedDeletedMidPass) {
  database::Feed feed = ServeFeed("news", {{"a", "http://example.com/a", "", ""},
                                           {"b", "http://example.com/b", "", "2024-05-01T10:00:00Z"},
                                           {"c", "http://example.com/c", "", ""}});
  storePost(feed, "b", "http://example.com/b");
  std::string out = passWhileInsertWaits("a", [&] { Query("DELETE FROM feeds"); });
  EXPECT_EQ(out, "Fetching feed 'news'\r\n  Skipping saving post 'a'\r\n  Skipping saving post 'b'\r\n"
                 "  Skipping saving post 'c'\r\n");
  EXPECT_EQ(Query("SELECT count(*) FROM posts")[0][0], "0");
}

// Cancelled while the read waits (another session holds posts): every item
// prints the skipping line, stored or not, and nothing more reaches posts.
// The marking had committed, so the feed is put back where it was, so that
// its items come at the next pass rather than a round later.
TEST_F(ScrapeTest, CancelWhileTheReadWaits) {
  database::Feed feed = ServeFeed("news", {{"stored", "http://example.com/1", "", ""}, {"new", "http://example.com/2", "", ""}});
  storePost(feed, "stored", "http://example.com/1");
  testing::PGconnPtr other = holder();
  run(other.get(), "BEGIN; LOCK TABLE posts IN ACCESS EXCLUSIVE MODE");
  auto ctx = Context::Background();
  Background pass1;
  startPass(pass1, *ctx);
  ASSERT_TRUE(waitForLockWait());
  ctx->Cancel();
  pass1.thread.join();
  run(other.get(), "ROLLBACK");
  EXPECT_EQ(pass1.out, "Fetching feed 'news'\r\n  Skipping saving post 'stored'\r\n  Skipping saving post 'new'\r\n");
  EXPECT_EQ(Query("SELECT string_agg(title, ',') FROM posts")[0][0], "stored");
  EXPECT_EQ(LastFetched(feed), std::nullopt);
  EXPECT_EQ(Query("SELECT fetch_claimed_until <= now() FROM feeds")[0][0], "t") << "the feed is still claimed";
}

// A lease far shorter than the shipped one, renewed often.
LeaseOptions shortLease() {
  LeaseOptions o;
  o.Lease = std::chrono::milliseconds(800);
  o.RenewEvery = std::chrono::milliseconds(150);
  o.AttemptBound = std::chrono::milliseconds(200);
  o.RetryPause = std::chrono::milliseconds(50);
  return o;
}

// A fetch that outlasts the lease several times over keeps its feed: the
// pass renews its claim, so no other pick takes the feed meanwhile, and the
// pass records the fetch and stores its item as any other.
TEST_F(ScrapeTest, RenewalHoldsTheFeedThroughALongFetch) {
  const LeaseOptions lease = shortLease();
  std::string doc = testing::RssDocument({{"one", "http://example.com/1", "", ""}});
  server_.Route("/slow", [doc](const testing::HttpRequest& req, testing::ResponseWriter& w) {
    if (!w.Sleep(std::chrono::milliseconds(3000))) return;
    Respond(HttpResponse{200, {}, doc})(req, w);
  });
  database::Feed feed = AddFeed("slow", server_.URL("/slow"));
  Background b;
  b.thread = std::thread([&] { b.out = pass(*ctx_, lease); });
  std::vector<std::string> picks;
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    Result<database::NextFeed> other = db_.Queries().GetNextFeedToFetch(*ctx_, {testing::RandomID(), lease.Lease});
    picks.push_back(other ? "took " + other->Picked.Name : "none");
  }
  b.thread.join();
  EXPECT_EQ(picks, std::vector<std::string>(10, "none"));
  EXPECT_EQ(b.out, "Fetching feed 'slow'\r\n  Saved post 'one'\r\n");
  EXPECT_TRUE(LastFetched(feed).has_value());
}

// A pass whose lease is lost stops its fetch at once with its usual line,
// stores and records nothing, and leaves the feed as the loss left it: to
// the pass that took it, or, when the renewals could not get through (the
// feed's row held by another session, as a server that does not answer
// would), to whoever picks it next once the claim has run out.
TEST_F(ScrapeTest, LostLeaseStopsThePass) {
  const LeaseOptions lease = shortLease();
  server_.Route("/stall", testing::NeverAnswer());
  database::Feed feed = AddFeed("stall", server_.URL("/stall"));
  const struct {
    const char* name;
    const char* loss;  // run by another session while the fetch stalls
    const char* after;  // the claim left, by the same session
  } cases[] = {
      {"another pass took the feed",
       "UPDATE feeds SET fetch_claim_id = '00000000-0000-4000-8000-000000000001', "
       "fetch_claimed_until = now() + interval '1 minute'",
       "00000000-0000-4000-8000-000000000001 t"},
      {"the renewals do not get through", "BEGIN; SELECT 1 FROM feeds FOR UPDATE", "f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Query("UPDATE feeds SET fetch_claimed_until = NULL, last_fetched_at = NULL");
    testing::PGconnPtr other = holder();
    Background b;
    auto started = std::chrono::steady_clock::now();
    b.thread = std::thread([&] { b.out = pass(*ctx_, lease); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    run(other.get(), c.loss);
    b.thread.join();
    auto took = std::chrono::steady_clock::now() - started;
    run(other.get(), "COMMIT");
    EXPECT_EQ(b.out, "Fetching feed 'stall'\r\nFailed to fetch feed 'stall'\r\n");
    // Within the lease, and a loaded machine's margin.
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_EQ(LastFetched(feed), std::nullopt);
    std::string claim = Query("SELECT CASE WHEN fetch_claimed_until > now() THEN fetch_claim_id || ' t' ELSE 'f' END "
                              "FROM feeds")[0][0].value_or("");
    EXPECT_EQ(claim, c.after);
  }
}

// The titles differ and only the link repeats, so the link is what gets 'again' refused. Each
// statement is its own transaction, which lets 'other' through afterwards.
TEST_F(ScrapeTest, RefusedItemIsSkippedAndTheNextOneStored) {
  ServeFeed("dupes", {{"first", "http://example.com/same", "", ""},
                      {"again", "http://example.com/same", "", ""},
                      {"other", "http://example.com/other", "", ""}});
  EXPECT_EQ(pass(), "Fetching feed 'dupes'\r\n  Saved post 'first'\r\n  Skipping saving post 'again'\r\n"
                    "  Saved post 'other'\r\n");
}

// A feed whose fetch fails is still recorded as fetched, so it goes to the
// back of the line instead of starving every other feed.
TEST_F(ScrapeTest, FailedFetchIsReportedAndRecorded) {
  server_.Route("/missing", Respond(HttpResponse{404, {{"Content-Type", "text/plain"}}, "not found"}));
  server_.Route("/broken", Respond(HttpResponse{200, {}, "<rss><channel><item>"}));
  HttpServer closed;
  std::string closedURL = closed.URL("/feed");
  const struct {
    const char* name;
    std::string url;
  } cases[] = {
      {"not-found", server_.URL("/missing")},
      {"broken-xml", server_.URL("/broken")},
      {"unsupported-scheme", "ftp://127.0.0.1/feed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Feeds from earlier rounds stay in the table. The new one is picked because their failures
    // were recorded, which puts them behind a feed never fetched.
    database::Feed feed = AddFeed(c.name, c.url);
    EXPECT_EQ(pass(), std::string("Fetching feed '") + c.name + "'\r\nFailed to fetch feed '" + c.name + "'\r\n");
    EXPECT_TRUE(LastFetched(feed).has_value());
  }
  EXPECT_EQ(Query("SELECT count(*) FROM posts")[0][0], "0");
}

// A fetch cut short records nothing, and gives its claim back so that
// another agg may take the feed at once.
TEST_F(ScrapeTest, FetchCutShortByCancellationIsNotRecorded) {
  server_.Route("/stall", testing::NeverAnswer());
  database::Feed feed = AddFeed("stall", server_.URL("/stall"));
  // releaseClaim writes back the time the feed already had, so both a NULL and a real time must
  // come through unchanged.
  const struct {
    const char* name;
    const char* lastFetched;
  } cases[] = {{"never fetched", "NULL"}, {"fetched before", "'2024-05-01 10:00:00+00'"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Query(std::string("UPDATE feeds SET last_fetched_at = ") + c.lastFetched);
    auto before = LastFetched(feed);
    auto ctx = Context::Background();
    std::thread canceller([&] {
      // The delay lets the lookup finish and the fetch begin. Cancelling before the lookup would
      // print its failure line instead, as in CancelledContextFailsTheLookup.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      ctx->Cancel();
    });
    std::string out = pass(*ctx);
    canceller.join();
    EXPECT_EQ(out, "Fetching feed 'stall'\r\nFailed to fetch feed 'stall'\r\n");
    EXPECT_EQ(LastFetched(feed), before);
    // A NULL here would not compare as "t", so the column must hold a time that is not in the
    // future.
    EXPECT_EQ(Query("SELECT fetch_claimed_until <= now() FROM feeds")[0][0], "t") << "the feed is still claimed";
  }
}

// The pass returns at the lookup, so the feed is neither fetched nor marked.
TEST_F(ScrapeTest, CancelledContextFailsTheLookup) {
  database::Feed feed = ServeFeed("news", {{"one", "http://example.com/1", "", ""}});
  auto ctx = Context::Background();
  ctx->Cancel();
  EXPECT_EQ(pass(*ctx), "Failed to lookup next feed to fetch\r\n");
  EXPECT_EQ(LastFetched(feed), std::nullopt);
}

TEST_F(ScrapeTest, MarkingFailureIsReportedAfterTheStoredItems) {
  ServeFeed("news", {{"one", "http://example.com/1", "", ""}, {"two", "http://example.com/2", "", ""}});
  // The trigger fires only for updates that name last_fetched_at, so the lookup can still claim
  // the feed. The marking is sent first, yet its failure is printed last and does not undo the
  // posts.
  ASSERT_TRUE(db_.Exec("CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS "
                       "$$ BEGIN RAISE EXCEPTION 'feeds are read-only'; END $$;"
                       "CREATE TRIGGER refuse_update BEFORE UPDATE OF last_fetched_at ON feeds FOR EACH ROW "
                       "EXECUTE FUNCTION refuse();"));
  EXPECT_EQ(pass(), "Fetching feed 'news'\r\n  Saved post 'one'\r\n  Saved post 'two'\r\n"
                    "Failed to mark feed as fetched.\r\n");
  EXPECT_EQ(Query("SELECT count(*) FROM posts")[0][0], "2");
}

}  // namespace
}  // namespace drumo::rss
