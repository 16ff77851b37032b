#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include <string>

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
    // Feeds carry a foreign key to their user, so the owner must exist before any feed can be
    // stored.
    Result<User> u = q_.CreateUser(*ctx_, testing::UserParams("owner"));
    ASSERT_TRUE(u) << u.error().message;
    owner_ = u->ID;
  }
  // Stores a feed for the fixture's owner, never fetched unless a time is given. A failed insert
  // is recorded with EXPECT, since ASSERT cannot be used in a function that returns a value; the
  // caller then goes on with an empty Feed.
  Feed create(const std::string& name, const std::string& url, NullTimestamp lastFetched = {}) {
    CreateFeedParams p = FeedParams(owner_, name, url);
    p.LastFetchedAt = lastFetched;
    Result<Feed> f = q_.CreateFeed(*ctx_, p);
    EXPECT_TRUE(f) << f.error().message;
    return f ? *f : Feed{};
  }

  // Picks the next feed under a claim of its own, which mark and release
  // then name.
  Result<Feed> pick() {
    UUID claim = testing::RandomID();
    Result<NextFeed> next = q_.GetNextFeedToFetch(*ctx_, {claim, kLease});
    if (!next) return next.error();
    EXPECT_TRUE(next->Claimed);
    claims_[next->Picked.ID.bytes] = claim;
    return next->Picked;
  }
  UUID claimOf(const Feed& f) { return claims_[f.ID.bytes]; }
  Status mark(const Feed& f, NullTimestamp at) { return q_.MarkFeedAsFetched(*ctx_, {at, f.ID, claimOf(f), kLease}); }
  // Gives f back at the time it was picked with, after a marking at markedAt.
  Status release(const Feed& f, NullTimestamp markedAt = {}) {
    return q_.ReleaseFeedClaim(*ctx_, {f.LastFetchedAt, f.ID, claimOf(f), kLease, markedAt});
  }
  std::string value(const std::string& sql) {
    Result<testing::SqlRows> rows = db_.Query(sql);
    EXPECT_TRUE(rows);
    return rows && !rows->empty() ? (*rows)[0][0].value_or("NULL") : "";
  }

  static constexpr std::chrono::milliseconds kLease{60000};
  TestDatabase db_;
  Queries& q_ = db_.Queries();
  std::shared_ptr<Context> ctx_ = Context::Background();
  UUID owner_;
  std::map<std::array<uint8_t, 16>, UUID> claims_;
};

TEST_F(FeedsTest, CreateReturnsTheStoredRow) {
  CreateFeedParams p = FeedParams(owner_, "Blog", "https://example.com/feed.xml");
  // The two times differ, so swapped columns would show, and this one has a fraction of a second
  // that must survive the round trip.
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

  // Reading the row back shows that it was stored, not merely echoed by the insert.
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
  // Each case breaks one constraint only: the first reuses the URL stored above under a valid
  // owner, the second has a new URL but an owner that does not exist.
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

// Whatever the planner would rather do, the feeds with their owners are
// GetAllFeeds' scan of feeds with each owner looked up inside it: with the
// users outnumbering the feeds and nested loops priced out of reach, the
// plan is still one over that scan, and it neither hashes, merges, sorts nor
// gathers, any of which could give the rows in another order.
TEST_F(FeedsTest, WithOwnersKeepsTheScanOfFeeds) {
  ASSERT_TRUE(db_.Exec("INSERT INTO users SELECT gen_random_uuid(), now(), now(), 'user ' || i "
                       "FROM generate_series(1, 2000) i"));
  for (int i = 0; i < 20; ++i) create("feed " + std::to_string(i), "https://example.com/" + std::to_string(i));
  ASSERT_TRUE(db_.Exec("ANALYZE"));
  // One message, so one session: the last statement's rows come back.
  Result<testing::SqlRows> plan =
      db_.Query("SET enable_nestloop = off; EXPLAIN (COSTS OFF) " + std::string(kGetAllFeedsWithOwners));
  ASSERT_TRUE(db_.Exec("RESET enable_nestloop"));
  ASSERT_TRUE(plan) << plan.error().message;
  std::string text;
  for (const auto& row : *plan) text += row[0].value_or("") + "\n";
  EXPECT_TRUE(text.starts_with("Nested Loop Left Join\n")) << text;
  EXPECT_NE(text.find("  ->  Seq Scan on feeds\n"), std::string::npos) << text;
  for (const char* reordering : {"Hash", "Merge", "Sort", "Gather"}) {
    EXPECT_EQ(text.find(reordering), std::string::npos) << reordering << " in\n" << text;
  }
}

TEST_F(FeedsTest, EmptyTable) {
  Result<std::vector<Feed>> all = q_.GetAllFeeds(*ctx_);
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_TRUE(all->empty());
  Result<Feed> next = pick();
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().message, "sql: no rows in result set");
}

TEST_F(FeedsTest, GetFeedByUrlMatchesBytes) {
  Feed stored = create("a", "https://example.com/Feed?x=%41");
  Result<Feed> same = q_.GetFeedByUrl(*ctx_, "https://example.com/Feed?x=%41");
  ASSERT_TRUE(same) << same.error().message;
  EXPECT_EQ(same->ID, stored.ID);
  // Each variant departs from the stored URL in one way: case in the path, a trailing slash, a
  // decoded %41, case in the scheme, or no text at all. None may match, so URLs are not normalized
  // on lookup.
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
    Result<Feed> next = pick();
    ASSERT_TRUE(next) << next.error().message;
    order.push_back(next->Name);
    ASSERT_TRUE(mark(*next, NullTimestamp{UTCTime(1780001000 + i), true}));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"never", "old", "middle", "recent", "never"}));
}

// A feeds table without the claim columns, as a schema of the user's own may
// be (or one migrated before the claim's token): the pick keeps its order,
// without claims, and the marking goes by the feed's id alone.
TEST_F(FeedsTest, NextFeedToFetchWithoutTheClaimColumns) {
  const struct {
    const char* name;
    const char* drop;
  } cases[] = {
      {"no token", "ALTER TABLE feeds DROP COLUMN fetch_claim_id"},
      {"no claim", "DROP TRIGGER feeds_end_fetch_claim ON feeds; ALTER TABLE feeds DROP COLUMN fetch_claimed_until"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db_.Exec(c.drop));
    create("old", "u1", NullTimestamp{UTCTime(1780000100), true});
    create("never", "u2");
    std::vector<std::string> order;
    for (int i = 0; i < 3; ++i) {
      Result<NextFeed> next = q_.GetNextFeedToFetch(*ctx_, {testing::RandomID(), kLease});
      ASSERT_TRUE(next) << next.error().message;
      EXPECT_FALSE(next->Claimed);
      order.push_back(next->Picked.Name);
      ASSERT_TRUE(q_.MarkFeedAsFetched(*ctx_, {NullTimestamp{UTCTime(1780001000 + i), true}, next->Picked.ID, UUID{}, {}}));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"never", "old", "never"}));
    ASSERT_TRUE(db_.Exec("DELETE FROM feeds"));
    Result<NextFeed> none = q_.GetNextFeedToFetch(*ctx_, {testing::RandomID(), kLease});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, kErrNoRows);
    EXPECT_TRUE(none.error().Is(ErrorKind::kNoRows));
  }
}

// The pick claims its feed: until the fetch is recorded no other pick takes
// it, whichever connection asks, and the order holds among the rest.
TEST_F(FeedsTest, NextFeedToFetchClaimsItsFeed) {
  create("old", "u1", NullTimestamp{UTCTime(1780000100), true});
  create("never", "u2");
  create("recent", "u3", NullTimestamp{UTCTime(1780000300), true});

  std::vector<Feed> picked;
  for (int i = 0; i < 3; ++i) {
    Result<Feed> next = pick();
    ASSERT_TRUE(next) << next.error().message;
    picked.push_back(*next);
  }
  EXPECT_EQ(picked[0].Name, "never");
  EXPECT_EQ(picked[1].Name, "old");
  EXPECT_EQ(picked[2].Name, "recent");
  EXPECT_EQ(picked[1].LastFetchedAt, (NullTimestamp{UTCTime(1780000100), true})) << "the row as it was";
  Result<Feed> none = pick();
  ASSERT_FALSE(none) << "every feed is claimed";
  EXPECT_EQ(none.error().message, "sql: no rows in result set");

  // Recording the fetch ends the claim; the feed goes to the back of the line.
  ASSERT_TRUE(mark(picked[1], NullTimestamp{UTCTime(1780000400), true}));
  Result<Feed> again = pick();
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->Name, "old");

  // Giving the feed back ends the claim and changes nothing else.
  ASSERT_TRUE(release(picked[0]));
  Result<Feed> released = pick();
  ASSERT_TRUE(released) << released.error().message;
  EXPECT_EQ(released->Name, "never");
  EXPECT_FALSE(released->LastFetchedAt.valid);
}

// A claim holds for its lease; once that ran out (its agg died mid-fetch) it
// counts for nothing.
TEST_F(FeedsTest, NextFeedToFetchTakesAnExpiredClaim) {
  create("a", "u1");
  Result<Feed> first = pick();
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(value("SELECT fetch_claimed_until - now() BETWEEN interval '59 seconds' AND interval '60 seconds' "
                  "FROM feeds"),
            "t");
  EXPECT_FALSE(pick());

  ASSERT_TRUE(db_.Exec("UPDATE feeds SET fetch_claimed_until = now() - interval '1 second'"));
  Result<Feed> again = pick();
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->ID, first->ID);
}

// The renewal, the marking and the give-back act on a claim only while it is
// the pass's own: they act on its live claim, and leave alone a claim that
// ran out (save the marking: nobody holds the feed then), one another pick
// made since (this drumo's, with a token of its own, or an older drumo's, 15
// minutes ahead with the token left as it was), and a feed whose later fetch
// another pass recorded since. Each says, with the no-row error, that it did
// not act.
TEST_F(FeedsTest, ClaimStatementsActOnlyOnTheirOwnClaim) {
  const NullTimestamp before{UTCTime(1780000100), true}, ours{UTCTime(1780000500), true},
      theirs{UTCTime(1780000600), true};
  struct Case {
    const char* name;
    const char* meanwhile;  // SQL run after the pick
    bool acts;
    bool marks = acts;  // whether the marking acts
  };
  const Case cases[] = {
      {"the claim is ours", "SELECT 1", true},
      {"our claim ran out", "UPDATE feeds SET fetch_claimed_until = now() - interval '1 second'", false, true},
      {"a crash lost our claim", "UPDATE feeds SET fetch_claimed_until = NULL, fetch_claim_id = NULL", false, true},
      {"another pass claimed it", "UPDATE feeds SET fetch_claim_id = gen_random_uuid()", false},
      {"an older agg claimed it", "UPDATE feeds SET fetch_claimed_until = now() + interval '15 minutes'", false},
      {"a later fetch was recorded since", "UPDATE feeds SET last_fetched_at = '2027-05-01 10:00:00+00'", false},
  };
  enum Op { kRenew, kMark, kRelease };
  for (Op op : {kRenew, kMark, kRelease}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", op " + std::to_string(op));
      ASSERT_TRUE(db_.Exec("DELETE FROM feeds"));
      create("a", "u1", before);
      Result<Feed> f = pick();
      ASSERT_TRUE(f) << f.error().message;
      ASSERT_TRUE(db_.Exec(c.meanwhile));
      std::string last = value("SELECT last_fetched_at FROM feeds");
      Status done = op == kRenew  ? q_.RenewFeedClaim(*ctx_, {f->ID, claimOf(*f), kLease})
                    : op == kMark ? mark(*f, theirs)
                                  : release(*f);
      if (!(op == kMark ? c.marks : c.acts)) {
        ASSERT_FALSE(done);
        EXPECT_TRUE(done.error().Is(ErrorKind::kNoRows)) << done.error().message;
        EXPECT_EQ(value("SELECT last_fetched_at FROM feeds"), last) << "nothing changed";
        continue;
      }
      ASSERT_TRUE(done) << done.error().message;
      EXPECT_EQ(value("SELECT fetch_claimed_until > now() FROM feeds"), op == kRenew ? "t" : "f");
    }
  }

  // After the pass's own marking, its give-back undoes that marking, unless
  // another pick claimed the feed since, this drumo's or an older one's.
  const Case after[] = {
      {"no claim since", "SELECT 1", true},
      {"another pass claimed it", "UPDATE feeds SET fetch_claim_id = gen_random_uuid(), "
                                  "fetch_claimed_until = now() + interval '1 minute'", false},
      {"an older agg claimed it", "UPDATE feeds SET fetch_claimed_until = now() + interval '15 minutes'", false},
  };
  for (const Case& c : after) {
    SCOPED_TRACE(std::string("after the marking: ") + c.name);
    ASSERT_TRUE(db_.Exec("DELETE FROM feeds"));
    create("a", "u1", before);
    Result<Feed> f = pick();
    ASSERT_TRUE(f) << f.error().message;
    ASSERT_TRUE(mark(*f, ours));
    ASSERT_TRUE(db_.Exec(c.meanwhile));
    Status undone = release(*f, ours);
    EXPECT_EQ(undone.ok(), c.acts);
    Result<Feed> now = q_.GetFeedByUrl(*ctx_, "u1");
    ASSERT_TRUE(now);
    EXPECT_EQ(now->LastFetchedAt, c.acts ? before : ours);
  }
}

// A claim written further ahead than a pick of any version writes one (15
// minutes) is taken for none, and one within that is respected; the pick then
// claims the feed for its lease.
TEST_F(FeedsTest, NextFeedToFetchIgnoresClaimsBeyondFifteenMinutes) {
  struct Case {
    const char* claimedUntil;
    bool picked;
  };
  const Case cases[] = {
      {"'infinity'", true},
      {"now() + interval '100 years'", true},
      {"now() + interval '16 minutes'", true},
      {"now() + interval '14 minutes'", false},
      {"'-infinity'", true},
  };
  Feed f = create("a", "u1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.claimedUntil);
    ASSERT_TRUE(db_.Exec(std::string("UPDATE feeds SET fetch_claimed_until = ") + c.claimedUntil));
    Result<Feed> next = pick();
    if (!c.picked) {
      ASSERT_FALSE(next);
      EXPECT_EQ(next.error().message, kErrNoRows);
      continue;
    }
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ(next->ID, f.ID);
    EXPECT_EQ(value("SELECT fetch_claimed_until BETWEEN now() + interval '59 seconds' AND now() + interval '60 seconds' "
                    "FROM feeds"),
              "t")
        << "the pick writes a claim of its own";
  }
}

// infinity and -infinity in last_fetched_at are the latest and earliest
// instants: listed, picked in the server's order (never fetched, then
// -infinity, then real times, then infinity), and recorded back unchanged.
TEST_F(FeedsTest, InfiniteFetchTimes) {
  create("real", "u1", NullTimestamp{UTCTime(1780000100), true});
  create("latest", "u2", NullTimestamp{Timestamp::Infinite(), true});
  create("earliest", "u3", NullTimestamp{Timestamp::MinusInfinite(), true});
  create("never", "u4");
  Result<testing::SqlRows> stored = db_.Query("SELECT name, last_fetched_at::text FROM feeds ORDER BY name");
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)[0][1], "-infinity");
  EXPECT_EQ((*stored)[1][1], "infinity");

  Result<std::vector<Feed>> all = q_.GetAllFeeds(*ctx_);
  ASSERT_TRUE(all) << all.error().message;
  ASSERT_EQ(all->size(), 4u);
  EXPECT_EQ((*all)[1].LastFetchedAt, (NullTimestamp{Timestamp::Infinite(), true}));
  EXPECT_EQ((*all)[2].LastFetchedAt, (NullTimestamp{Timestamp::MinusInfinite(), true}));

  std::vector<Feed> picked;
  std::vector<std::string> order;
  for (int i = 0; i < 4; ++i) {
    Result<Feed> next = pick();
    ASSERT_TRUE(next) << next.error().message;
    picked.push_back(*next);
    order.push_back(next->Name);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"never", "earliest", "real", "latest"}));
  // What a pass cut short records: the time the feed had.
  for (const Feed& f : picked) ASSERT_TRUE(release(f));
  Result<testing::SqlRows> after = db_.Query("SELECT name, last_fetched_at::text FROM feeds ORDER BY name");
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, *stored) << "each time went back as it came";
}

// A feed that another session has locked, as a pick in progress does, is
// passed over at once rather than waited for.
TEST_F(FeedsTest, NextFeedToFetchSkipsALockedFeed) {
  Feed locked = create("never", "u1");
  create("old", "u2", NullTimestamp{UTCTime(1780000100), true});
  Result<testing::PGconnPtr> other = testing::Connect(db_.ConnInfo());
  ASSERT_TRUE(other) << other.error().message;
  ASSERT_TRUE(testing::RunSql(other->get(), "BEGIN; SELECT id FROM feeds WHERE name = 'never' FOR UPDATE"));

  Result<Feed> next = pick();
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(next->Name, "old");
  ASSERT_TRUE(testing::RunSql(other->get(), "ROLLBACK"));
  Result<Feed> after = pick();
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(after->ID, locked.ID);
}

TEST_F(FeedsTest, MarkFeedAsFetchedChangesOnlyLastFetchedAt) {
  Feed f = create("a", "https://example.com/a");
  Feed other = create("b", "https://example.com/b", NullTimestamp{UTCTime(1780000100), true});
  ASSERT_TRUE(pick());
  Timestamp fetched = UTCTime(1790000000, 123456000);
  Status marked = mark(f, NullTimestamp{fetched, true});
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
  EXPECT_EQ(untouched->LastFetchedAt, other.LastFetchedAt);

  Status unknown = q_.MarkFeedAsFetched(*ctx_, {NullTimestamp{fetched, true}, testing::RandomID(), claimOf(f), kLease});
  EXPECT_TRUE(!unknown && unknown.error().Is(ErrorKind::kNoRows)) << "an unknown id matches nothing";
  ASSERT_TRUE(pick());
  ASSERT_TRUE(mark(other, NullTimestamp{}));
  Result<testing::SqlRows> stored = db_.Query("SELECT last_fetched_at FROM feeds WHERE url = 'https://example.com/b'");
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)[0][0], std::nullopt) << "an absent time is stored as NULL";
}

}  // namespace
}  // namespace drumo::database
