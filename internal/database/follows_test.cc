/*
 * Checks creating, listing and deleting follows against a live database. Setup stores two users
 * and two feeds, both feeds owned by bob, so that alice's follows concern feeds that are not hers.
 * Most tests change the table through the queries and then compare the sorted feed names each user
 * follows, which also shows that a refused or empty operation left the other rows alone.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/common/context.h"
#include "internal/database/db.h"
#include "tests/support/db_records.h"
#include "tests/support/test_database.h"

namespace drumo::database {
namespace {

using testing::FollowParams;
using testing::TestDatabase;

class FollowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<User> a = q_.CreateUser(*ctx_, testing::UserParams("alice"));
    Result<User> b = q_.CreateUser(*ctx_, testing::UserParams("bob"));
    // The results are dereferenced next, so a failed insert has to end the setup here.
    ASSERT_TRUE(a && b);
    alice_ = *a;
    bob_ = *b;
    Result<Feed> f1 = q_.CreateFeed(*ctx_, testing::FeedParams(bob_.ID, "Bob's blog", "https://bob.example/rss"));
    Result<Feed> f2 = q_.CreateFeed(*ctx_, testing::FeedParams(bob_.ID, "News", "https://news.example/rss"));
    ASSERT_TRUE(f1 && f2);
    blog_ = *f1;
    news_ = *f2;
  }
  // Returns the names of the feeds a user follows. They are sorted because the statement sets no
  // order. A failed query is recorded as a test failure and gives an empty list.
  std::vector<std::string> followedNames(const UUID& user) {
    Result<std::vector<GetFollowsForUserRow>> rows = q_.GetFollowsForUser(*ctx_, user);
    EXPECT_TRUE(rows) << rows.error().message;
    std::vector<std::string> names;
    if (rows) {
      for (const auto& r : *rows) names.push_back(r.FeedName);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  TestDatabase db_;
  Queries& q_ = db_.Queries();
  std::shared_ptr<Context> ctx_ = Context::Background();
  User alice_, bob_;
  Feed blog_, news_;
};

TEST_F(FollowsTest, CreateReturnsTheRowWithBothNames) {
  CreateFollowParams p = FollowParams(alice_.ID, blog_.ID);
  p.CreatedAt = testing::UTCTime(1780000000, 5000);
  p.UpdatedAt = testing::UTCTime(1780000001);
  Result<CreateFollowRow> r = q_.CreateFollow(*ctx_, p);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->ID, p.ID);
  EXPECT_EQ(r->CreatedAt, p.CreatedAt);
  EXPECT_EQ(r->UpdatedAt, p.UpdatedAt);
  EXPECT_EQ(r->UserID, alice_.ID);
  EXPECT_EQ(r->FeedID, blog_.ID);
  EXPECT_EQ(r->FeedName, "Bob's blog");
  // The follower's name, not that of bob, who owns the feed: the join goes through the follow's
  // user.
  EXPECT_EQ(r->UserName, "alice");

  Result<std::vector<GetFollowsForUserRow>> rows = q_.GetFollowsForUser(*ctx_, alice_.ID);
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 1u);
  const GetFollowsForUserRow& row = (*rows)[0];
  EXPECT_EQ(row.ID, p.ID);
  EXPECT_EQ(row.CreatedAt, p.CreatedAt);
  EXPECT_EQ(row.UserID, alice_.ID);
  EXPECT_EQ(row.FeedID, blog_.ID);
  EXPECT_EQ(row.FeedName, "Bob's blog");
}

TEST_F(FollowsTest, CreateRefusals) {
  // This follow is what the first case collides with. The other two cases each replace one side
  // with a random ID, so that a single foreign key fails.
  ASSERT_TRUE(q_.CreateFollow(*ctx_, FollowParams(alice_.ID, blog_.ID)));
  struct Case {
    const char* name;
    CreateFollowParams params;
    const char* want;
  };
  const Case cases[] = {
      {"same user and feed again", FollowParams(alice_.ID, blog_.ID),
       "pq: duplicate key value violates unique constraint \"follows_user_id_feed_id_key\" (23505)"},
      {"unknown user", FollowParams(testing::RandomID(), blog_.ID),
       "pq: insert or update on table \"follows\" violates foreign key constraint \"follows_user_id_fkey\" (23503)"},
      {"unknown feed", FollowParams(alice_.ID, testing::RandomID()),
       "pq: insert or update on table \"follows\" violates foreign key constraint \"follows_feed_id_fkey\" (23503)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<CreateFollowRow> r = q_.CreateFollow(*ctx_, c.params);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.want);
  }
  // The refused inserts left nothing behind, and the first follow is still there.
  EXPECT_EQ(followedNames(alice_.ID), std::vector<std::string>{"Bob's blog"});
}

TEST_F(FollowsTest, ListsOnlyTheUsersFollows) {
  EXPECT_TRUE(followedNames(alice_.ID).empty());
  ASSERT_TRUE(q_.CreateFollow(*ctx_, FollowParams(alice_.ID, blog_.ID)));
  ASSERT_TRUE(q_.CreateFollow(*ctx_, FollowParams(alice_.ID, news_.ID)));
  // Both users follow News, so a listing that ignored the user would return too many rows.
  ASSERT_TRUE(q_.CreateFollow(*ctx_, FollowParams(bob_.ID, news_.ID)));
  EXPECT_EQ(followedNames(alice_.ID), (std::vector<std::string>{"Bob's blog", "News"}));
  EXPECT_EQ(followedNames(bob_.ID), std::vector<std::string>{"News"});
  EXPECT_TRUE(followedNames(testing::RandomID()).empty());
}

TEST_F(FollowsTest, DeleteRemovesTheLinkOnly) {
  ASSERT_TRUE(q_.CreateFollow(*ctx_, FollowParams(alice_.ID, blog_.ID)));
  ASSERT_TRUE(q_.CreateFollow(*ctx_, FollowParams(alice_.ID, news_.ID)));
  // Bob follows the same blog, so a delete that matched on the feed alone would remove his follow
  // too.
  ASSERT_TRUE(q_.CreateFollow(*ctx_, FollowParams(bob_.ID, blog_.ID)));

  // Feed first, then user, as the struct declares them; with two UUIDs a swap would compile and
  // match nothing.
  Status deleted = q_.DeleteFollowForUser(*ctx_, {blog_.ID, alice_.ID});
  ASSERT_TRUE(deleted) << deleted.error().message;
  EXPECT_EQ(followedNames(alice_.ID), std::vector<std::string>{"News"});
  EXPECT_EQ(followedNames(bob_.ID), std::vector<std::string>{"Bob's blog"});
  EXPECT_TRUE(q_.GetFeedByUrl(*ctx_, blog_.Url)) << "the feed stays";

  struct Case {
    const char* name;
    DeleteFollowForUserParams params;
  };
  // Each case names a pair that has no follow. Deleting nothing counts as success, so a caller
  // cannot tell from the status whether a follow existed.
  const Case nothing[] = {
      {"already deleted", {blog_.ID, alice_.ID}},
      {"unknown feed", {testing::RandomID(), alice_.ID}},
      {"unknown user", {blog_.ID, testing::RandomID()}},
  };
  for (const Case& c : nothing) {
    SCOPED_TRACE(c.name);
    Status s = q_.DeleteFollowForUser(*ctx_, c.params);
    EXPECT_TRUE(s) << s.error().message;
  }
  // The last two cases each share one ID with an existing follow, so these lists would shrink if
  // the delete matched on either column alone.
  EXPECT_EQ(followedNames(alice_.ID), std::vector<std::string>{"News"});
  EXPECT_EQ(followedNames(bob_.ID), std::vector<std::string>{"Bob's blog"});
}

}  // namespace
}  // namespace drumo::database
