// One scrape pass against a real database and a real HTTP server on
// loopback; the pass's lines are captured from standard output.
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/rss/rss.h"
#include "tests/support/feed_world.h"
#include "tests/support/http_server.h"
#include "tests/support/rss_document.h"

namespace drumo::rss {
namespace {

using testing::DocItem;
using testing::HttpResponse;
using testing::HttpServer;
using testing::Respond;

// Everything written to standard output while fn runs.
template <class Fn>
std::string captureStdout(Fn fn) {
  std::fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  int file = memfd_create("stdout", MFD_CLOEXEC);
  dup2(file, STDOUT_FILENO);
  fn();
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  std::string out;
  char buf[4096];
  ssize_t n;
  lseek(file, 0, SEEK_SET);
  while ((n = read(file, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(file);
  return out;
}

class ScrapeTest : public testing::FeedWorld {
 protected:
  void SetUp() override {
    FeedWorld::SetUp();
    state_.Database = database::New(db_.DB());
    state_.Config = std::make_shared<config::Config>();
  }

  std::string pass(const Context& ctx) {
    return captureStdout([&] { ScrapeNextFeed(ctx, state_); });
  }
  std::string pass() { return pass(*ctx_); }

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
      {"date(1) output", "Wed May  1 10:00:00 UTC 2024", std::nullopt},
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

TEST_F(ScrapeTest, DocumentWithoutItemsOnlyMarksTheFeed) {
  database::Feed feed = ServeFeed("empty", {});
  EXPECT_EQ(pass(), "Fetching feed 'empty'\r\n");
  EXPECT_TRUE(LastFetched(feed).has_value());
}

TEST_F(ScrapeTest, FetchingAgainSkipsTheItemsAlreadyStored) {
  ServeFeed("news", {{"one", "http://example.com/1", "", ""}, {"two", "http://example.com/2", "", ""}});
  EXPECT_EQ(pass(), "Fetching feed 'news'\r\n  Saved post 'one'\r\n  Saved post 'two'\r\n");
  EXPECT_EQ(pass(), "Fetching feed 'news'\r\n  Skipping saving post 'one'\r\n  Skipping saving post 'two'\r\n");
  EXPECT_EQ(Query("SELECT count(*) FROM posts")[0][0], "2");
}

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
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      ctx->Cancel();
    });
    std::string out = pass(*ctx);
    canceller.join();
    EXPECT_EQ(out, "Fetching feed 'stall'\r\nFailed to fetch feed 'stall'\r\n");
    EXPECT_EQ(LastFetched(feed), before);
    EXPECT_EQ(Query("SELECT fetch_claimed_until <= now() FROM feeds")[0][0], "t") << "the feed is still claimed";
  }
}

TEST_F(ScrapeTest, CancelledContextFailsTheLookup) {
  database::Feed feed = ServeFeed("news", {{"one", "http://example.com/1", "", ""}});
  auto ctx = Context::Background();
  ctx->Cancel();
  EXPECT_EQ(pass(*ctx), "Failed to lookup next feed to fetch\r\n");
  EXPECT_EQ(LastFetched(feed), std::nullopt);
}

TEST_F(ScrapeTest, MarkingFailureIsReportedAfterTheStoredItems) {
  ServeFeed("news", {{"one", "http://example.com/1", "", ""}, {"two", "http://example.com/2", "", ""}});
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
