// The feeds table: records and statements.
#pragma once

#include <string>

#include "internal/common/timestamp.h"
#include "internal/common/uuid.h"

namespace drumo::database {

struct Feed {
  UUID ID;
  Timestamp CreatedAt;
  Timestamp UpdatedAt;
  std::string Name;
  std::string Url;
  UUID UserID;
  NullTimestamp LastFetchedAt;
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
