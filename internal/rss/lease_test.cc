// Keepers renewing their claims at once: one runs on the thread kept for the
// passes, the others on threads of their own, and every one renews its own
// claim until it is stopped.
#include "internal/rss/lease.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/db_records.h"
#include "tests/support/feed_world.h"

namespace drumo::rss {
namespace {

using namespace std::chrono_literals;

class LeaseTest : public testing::FeedWorld {};

TEST_F(LeaseTest, KeepersAtOnceEachRenewTheirOwnClaim) {
  std::shared_ptr<database::Queries> queries = database::New(db_.DB());
  const database::Queries& db = *queries;
  LeaseOptions opts;
  opts.Lease = 800ms;
  opts.RenewEvery = 100ms;
  opts.AttemptBound = 200ms;
  opts.RetryPause = 50ms;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first keepers" : "the next ones, after the first were stopped");
    Query("DELETE FROM feeds");
    struct Claimed {
      database::Feed feed;
      UUID token;
      std::shared_ptr<Context> pass = Context::Background();
      std::unique_ptr<LeaseKeeper> keeper;
    };
    std::vector<Claimed> claims(3);
    for (size_t i = 0; i < claims.size(); ++i) {
      AddFeed("f" + std::to_string(i), "http://example.com/" + std::to_string(i));
      claims[i].token = testing::RandomID();
      auto picked = LeaseKeeper::Clock::now();
      Result<database::NextFeed> next = db.GetNextFeedToFetch(*ctx_, {claims[i].token, opts.Lease});
      ASSERT_TRUE(next) << next.error().message;
      claims[i].feed = next->Picked;
      claims[i].keeper = std::make_unique<LeaseKeeper>(db, opts, claims[i].feed.ID, claims[i].token, picked,
                                                       *claims[i].pass);
      ASSERT_TRUE(claims[i].keeper->Start());
    }
    // Past the lease several times over: only renewals keep the claims.
    std::this_thread::sleep_for(2s);
    for (Claimed& c : claims) {
      SCOPED_TRACE(c.feed.Name);
      EXPECT_FALSE(c.keeper->Lost());
      EXPECT_FALSE(c.pass->Cancelled());
      EXPECT_EQ(Query("SELECT (fetch_claimed_until > now())::text FROM feeds WHERE fetch_claim_id = '" +
                      ToString(c.token) + "'")[0][0],
                "true");
    }
    for (Claimed& c : claims) c.keeper->Stop();
  }
}

}  // namespace
}  // namespace drumo::rss
