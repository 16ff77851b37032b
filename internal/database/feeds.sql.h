// The feeds table: records and statements.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/common/timestamp.h"
#include "internal/common/uuid.h"

namespace drumo::database {

// The statements, sent exactly as written.
extern const std::string_view kCreateFeed;
extern const std::string_view kGetAllFeeds;
extern const std::string_view kGetAllFeedsWithOwners;
extern const std::string_view kGetFeedByUrl;
extern const std::string_view kGetNextFeedToFetch;
extern const std::string_view kGetNextFeedToFetchUnclaimed;
extern const std::string_view kMarkFeedAsFetched;
extern const std::string_view kMarkFeedAsFetchedUnclaimed;
extern const std::string_view kRenewFeedClaim;
extern const std::string_view kReleaseFeedClaim;

struct Feed {
  UUID ID;
  Timestamp CreatedAt;
  Timestamp UpdatedAt;
  std::string Name;
  std::string Url;
  UUID UserID;
  NullTimestamp LastFetchedAt;
};

/// A feed and the name of its owner, "Unknown" for an owner that is not
/// stored or whose name cannot be read.
struct GetAllFeedsWithOwnersRow : Feed {
  std::string UserName;
};

struct CreateFeedParams {
  UUID ID;
  Timestamp CreatedAt;
  Timestamp UpdatedAt;
  std::string Name;
  std::string Url;
  UUID UserID;
  NullTimestamp LastFetchedAt;
};

/// A pick's claim: the token that the pass's later statements name it by,
/// and how long it holds.
struct GetNextFeedToFetchParams {
  UUID ClaimID;
  std::chrono::milliseconds Lease;
};

/// The feed a pick took, and whether it claimed it: a feeds table without
/// the claim columns yields its feed unclaimed.
struct NextFeed {
  Feed Picked;
  bool Claimed = false;
};

/// ClaimID and Lease are the pick's; a ClaimID of all zero marks a feed that
/// was picked unclaimed, by its ID alone.
struct MarkFeedAsFetchedParams {
  NullTimestamp LastFetchedAt;
  UUID ID;
  UUID ClaimID;
  std::chrono::milliseconds Lease{};
};

struct RenewFeedClaimParams {
  UUID ID;
  UUID ClaimID;
  std::chrono::milliseconds Lease;
};

/// LastFetchedAt is the time the feed had when it was picked; MarkedAt the
/// time this pass's marking recorded, absent when none committed.
struct ReleaseFeedClaimParams {
  NullTimestamp LastFetchedAt;
  UUID ID;
  UUID ClaimID;
  std::chrono::milliseconds Lease;
  NullTimestamp MarkedAt;
};

}  // namespace drumo::database
