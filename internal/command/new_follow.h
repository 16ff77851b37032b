// The follow row that "addfeed" and "follow" insert for the current user.
#pragma once

#include "internal/common/result.h"
#include "internal/database/db.h"

namespace drumo::command {

/// The parameters of a new follow of feed by user: a fresh random ID and
/// two readings of the clock; fails only when no ID can be drawn.
Result<database::CreateFollowParams> newFollow(const database::User& user, const database::Feed& feed);

}  // namespace drumo::command
