// The follows table: records and statements.
#pragma once

#include <string>

#include "internal/common/timestamp.h"
#include "internal/common/uuid.h"

namespace drumo::database {

struct CreateFollowParams {
  UUID ID;
  Timestamp CreatedAt;
  Timestamp UpdatedAt;
  UUID FeedID;
  UUID UserID;
};

// UserID comes before FeedID here, the reverse of CreateFollowParams.
struct CreateFollowRow {
  UUID ID;
  Timestamp CreatedAt;
  Timestamp UpdatedAt;
  UUID UserID;
  UUID FeedID;
  std::string FeedName;
  std::string UserName;
};

struct DeleteFollowForUserParams {
  UUID FeedID;
  UUID UserID;
};

struct GetFollowsForUserRow {
  UUID ID;
  Timestamp CreatedAt;
  Timestamp UpdatedAt;
  UUID UserID;
  UUID FeedID;
  std::string FeedName;
};

}  // namespace drumo::database
