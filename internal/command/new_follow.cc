/*
 * Builds the parameters of a follow in memory, tying user and feed together by their IDs;
 * inserting the row is left to the caller's CreateFollow.
 */
#include "internal/command/new_follow.h"

#include "internal/common/timestamp.h"
#include "internal/common/uuid.h"

namespace drumo::command {

Result<database::CreateFollowParams> newFollow(const database::User& user, const database::Feed& feed) {
  Result<UUID> id = NewRandomUUID();
  if (!id) return id.error();
  database::CreateFollowParams params;
  params.ID = *id;
  params.CreatedAt = Now();
  params.UpdatedAt = Now();
  params.FeedID = feed.ID;
  params.UserID = user.ID;
  return params;
}

}  // namespace drumo::command
