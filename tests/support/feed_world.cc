/*
 * Sets up one user and gives tests feeds that belong to it, with or without a document served for
 * them. SetUp has to run before AddFeed, which stores the feed under userID_. Query and AddFeed
 * record a failure and return an empty value, so callers must check before indexing rows.
 */
#include "tests/support/feed_world.h"

#include "tests/support/db_records.h"

namespace drumo::testing {

void FeedWorld::SetUp() {
  auto user = db_.Queries().CreateUser(*ctx_, UserParams("alice"));
  ASSERT_TRUE(user) << user.error().message;
  userID_ = user->ID;
}

database::Feed FeedWorld::AddFeed(const std::string& name, const std::string& url) {
  auto feed = db_.Queries().CreateFeed(*ctx_, FeedParams(userID_, name, url));
  EXPECT_TRUE(feed) << feed.error().message;
  return feed ? *feed : database::Feed{};
}

database::Feed FeedWorld::ServeFeed(const std::string& name, const std::vector<DocItem>& items) {
  // The route is in place before the feed row exists, so a program already fetching cannot find
  // the feed without its document.
  server_.Route("/" + name, Respond(HttpResponse{200, {{"Content-Type", "application/rss+xml"}}, RssDocument(items)}));
  return AddFeed(name, server_.URL("/" + name));
}

SqlRows FeedWorld::Query(const std::string& sql) {
  auto rows = db_.Query(sql);
  EXPECT_TRUE(rows) << rows.error().message;
  return rows ? *rows : SqlRows{};
}

std::optional<std::string> FeedWorld::LastFetched(const database::Feed& feed) {
  auto rows = Query("SELECT last_fetched_at FROM feeds WHERE id = '" + ToString(feed.ID) + "'");
  if (rows.size() != 1) {
    ADD_FAILURE() << "feed row missing";
    return std::nullopt;
  }
  // Absent also when the column is NULL, but only a missing row fails the test.
  return rows[0][0];
}

}  // namespace drumo::testing
