// Parameter records for database tests: fresh random ids, the current time,
// and the values a test cares about.
#pragma once

#include <cstdint>
#include <string>

#include "internal/common/timestamp.h"
#include "internal/common/uuid.h"
#include "internal/database/db.h"

namespace drumo::testing {

UUID RandomID();

/// The instant seconds (since the epoch) plus nanos, seen in UTC.
Timestamp UTCTime(int64_t seconds, int32_t nanos = 0);

database::CreateUserParams UserParams(std::string name);
database::CreateFeedParams FeedParams(const UUID& userID, std::string name, std::string url);
database::CreateFollowParams FollowParams(const UUID& userID, const UUID& feedID);
database::CreatePostParams PostParams(const UUID& feedID, std::string title, std::string url,
                                      NullTimestamp publishedAt);

}  // namespace drumo::testing
