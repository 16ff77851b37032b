// The feeds table: records and statements.
#pragma once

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
extern const std::string_view kMarkFeedAsFetched;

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

struct MarkFeedAsFetchedParams {
  NullTimestamp LastFetchedAt;
  UUID ID;
};

}  // namespace drumo::database
