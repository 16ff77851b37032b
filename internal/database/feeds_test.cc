#include <gtest/gtest.h>

#include "internal/common/context.h"
#include "internal/database/db.h"
#include "tests/support/db_records.h"
#include "tests/support/test_database.h"

namespace drumo::database {
namespace {

using testing::FeedParams;
using testing::TestDatabase;
using testing::UTCTime;

class FeedsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<User> u = q_.CreateUser(*ctx_, testing::UserParams("owner"));
    ASSERT_TRUE(u) << u.error().message;
    owner_ = u->ID;
  }
  Feed create(const std::string& name, const std::string& url, NullTimestamp lastFetched = {}) {
    CreateFeedParams p = FeedParams(owner_, name, url);
    p.LastFetchedAt = lastFetched;
    Result<Feed> f = q_.CreateFeed(*ctx_, p);
    EXPECT_TRUE(f) << f.error().message;
    return f ? *f : Feed{};
  }

  TestDatabase db_;
  Queries& q_ = db_.Queries();
  std::shared_ptr<Context> ctx_ = Context::Background();
  UUID owner_;
};

TEST_F(FeedsTest, CreateReturnsTheStoredRow) {
  CreateFeedParams p = FeedParams(owner_, "Blog", "https://example.com/feed.xml");
  p.CreatedAt = UTCTime(1780000000, 1000);
  p.UpdatedAt = UTCTime(1780000001);
  Result<Feed> f = q_.CreateFeed(*ctx_, p);
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_EQ(f->ID, p.ID);
  EXPECT_EQ(f->CreatedAt, p.CreatedAt);
  EXPECT_EQ(f->UpdatedAt, p.UpdatedAt);
  EXPECT_EQ(f->Name, "Blog");
  EXPECT_EQ(f->Url, "https://example.com/feed.xml");
  EXPECT_EQ(f->UserID, owner_);
  EXPECT_FALSE(f->LastFetchedAt.valid);

  Result<std::vector<Feed>> all = q_.GetAllFeeds(*ctx_);
  ASSERT_TRUE(all) << all.error().message;
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].ID, p.ID);
  EXPECT_FALSE((*all)[0].LastFetchedAt.valid);
}

TEST_F(FeedsTest, CreateRefusals) {
  create("a", "https://example.com/a");
  struct Case {
    const char* name;
    CreateFeedParams params;
    const char* want;
  };
  const Case cases[] = {
      {"same url", FeedParams(owner_, "b", "https://example.com/a"),
       "pq: duplicate key value violates unique constraint \"feeds_url_key\" (23505)"},
      {"unknown owner", FeedParams(testing::RandomID(), "c", "https://example.com/c"),
       "pq: insert or update on table \"feeds\" violates foreign key constraint \"feeds_user_id_fkey\" (23503)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Feed> f = q_.CreateFeed(*ctx_, c.params);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message, c.want);
  }
}

TEST_F(FeedsTest, EmptyTable) {
  Result<std::vector<Feed>> all = q_.GetAllFeeds(*ctx_);
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_TRUE(all->empty());
  Result<Feed> next = q_.GetNextFeedToFetch(*ctx_);
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().message, "sql: no rows in result set");
}

TEST_F(FeedsTest, GetFeedByUrlMatchesBytes) {
  Feed stored = create("a", "https://example.com/Feed?x=%41");
  Result<Feed> same = q_.GetFeedByUrl(*ctx_, "https://example.com/Feed?x=%41");
  ASSERT_TRUE(same) << same.error().message;
  EXPECT_EQ(same->ID, stored.ID);
  for (const char* url : {"https://example.com/feed?x=%41", "https://example.com/Feed?x=%41/",
                          "https://example.com/Feed?x=A", "HTTPS://example.com/Feed?x=%41", ""}) {
    SCOPED_TRACE(url);
    Result<Feed> got = q_.GetFeedByUrl(*ctx_, url);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "sql: no rows in result set");
  }
}

// Never-fetched feeds come first, then the one fetched longest ago; the rows
// after the first are read and dropped without an error.
TEST_F(FeedsTest, NextFeedToFetchRotates) {
  Feed recent = create("recent", "u1", NullTimestamp{UTCTime(1780000300), true});
  Feed old = create("old", "u2", NullTimestamp{UTCTime(1780000100), true});
  Feed middle = create("middle", "u3", NullTimestamp{UTCTime(1780000200), true});
  Feed never = create("never", "u4");

  std::vector<std::string> order;
  for (int i = 0; i < 5; ++i) {
    Result<Feed> next = q_.GetNextFeedToFetch(*ctx_);
    ASSERT_TRUE(next) << next.error().message;
    order.push_back(next->Name);
    ASSERT_TRUE(q_.MarkFeedAsFetched(*ctx_, {NullTimestamp{UTCTime(1780001000 + i), true}, next->ID}));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"never", "old", "middle", "recent", "never"}));
}

TEST_F(FeedsTest, MarkFeedAsFetchedChangesOnlyLastFetchedAt) {
  Feed f = create("a", "https://example.com/a");
  Feed other = create("b", "https://example.com/b");
  Timestamp fetched = UTCTime(1790000000, 123456000);
  Status marked = q_.MarkFeedAsFetched(*ctx_, {NullTimestamp{fetched, true}, f.ID});
  ASSERT_TRUE(marked) << marked.error().message;

  Result<Feed> after = q_.GetFeedByUrl(*ctx_, "https://example.com/a");
  ASSERT_TRUE(after);
  Feed want = f;
  want.LastFetchedAt = NullTimestamp{fetched, true};
  EXPECT_EQ(after->ID, want.ID);
  EXPECT_EQ(after->CreatedAt, want.CreatedAt);
  EXPECT_EQ(after->UpdatedAt, want.UpdatedAt);
  EXPECT_EQ(after->Name, want.Name);
  EXPECT_EQ(after->UserID, want.UserID);
  EXPECT_EQ(after->LastFetchedAt, want.LastFetchedAt);
  Result<Feed> untouched = q_.GetFeedByUrl(*ctx_, "https://example.com/b");
  ASSERT_TRUE(untouched);
  EXPECT_FALSE(untouched->LastFetchedAt.valid);

  EXPECT_TRUE(q_.MarkFeedAsFetched(*ctx_, {NullTimestamp{fetched, true}, testing::RandomID()}))
      << "an unknown id matches nothing and succeeds";
  ASSERT_TRUE(q_.MarkFeedAsFetched(*ctx_, {NullTimestamp{}, f.ID}));
  Result<testing::SqlRows> stored = db_.Query("SELECT last_fetched_at FROM feeds WHERE url = 'https://example.com/a'");
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)[0][0], std::nullopt) << "an absent time is stored as NULL";
}

}  // namespace
}  // namespace drumo::database
