// The follows table: records and statements.
#pragma once

#include <string>
#include <string_view>

#include "internal/common/timestamp.h"
#include "internal/common/uuid.h"

namespace drumo::database {

// The statements, sent exactly as written.
extern const std::string_view kCreateFollow;
extern const std::string_view kDeleteFollowForUser;
extern const std::string_view kGetFollowsForUser;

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
