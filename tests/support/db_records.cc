/*
 * Fills the parameter records by position, each with a new random id and two separate readings of
 * the clock, so the two times in one record can differ slightly.
 */
#include "tests/support/db_records.h"

#include <cstdlib>

namespace drumo::testing {

UUID RandomID() {
  Result<UUID> id = NewRandomUUID();
  // Tests cannot go on without ids; the random source failing is not a test result.
  if (!id) std::abort();
  return *id;
}

Timestamp UTCTime(int64_t seconds, int32_t nanos) { return Timestamp{seconds, nanos, 0, "UTC"}; }

database::CreateUserParams UserParams(std::string name) {
  return {RandomID(), Now(), Now(), std::move(name)};
}

database::CreateFeedParams FeedParams(const UUID& userID, std::string name, std::string url) {
  return {RandomID(), Now(), Now(), std::move(name), std::move(url), userID, NullTimestamp{}};
}

database::CreateFollowParams FollowParams(const UUID& userID, const UUID& feedID) {
  // The feed goes before the user, the reverse of the parameters; both are UUIDs, so a swap would
  // still compile.
  return {RandomID(), Now(), Now(), feedID, userID};
}

database::CreatePostParams PostParams(const UUID& feedID, std::string title, std::string url,
                                      NullTimestamp publishedAt) {
  // Built first, because title is moved from in the next statement.
  std::string description = "description of " + title;
  return {RandomID(), Now(), Now(), std::move(title), std::move(url), std::move(description), publishedAt, feedID};
}

}  // namespace drumo::testing
