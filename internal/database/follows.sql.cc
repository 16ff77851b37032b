/*
 * Holds the SQL for the follows table and the Queries methods that send it. Each method binds its
 * arguments in the order of the $n placeholders and hands a shared helper the statement and, where
 * rows come back, a function listing the fields to fill. Both lists go by position, so a change to
 * a statement's placeholders or columns must be matched in the method that uses it.
 */
#include "internal/database/db.h"
#include "internal/database/follows.sql.h"
#include "internal/database/query.h"

namespace drumo::database {

// The new row is joined to users and feeds within the same statement, so the caller gets both
// names without a second query.
const std::string_view kCreateFollow =
    "-- name: CreateFollow :one\n"
    "WITH inserted_follow as (\n"
    "  INSERT INTO follows (id, created_at, updated_at, feed_id, user_id)\n"
    "  VALUES (\n"
    "    $1,\n"
    "    $2,\n"
    "    $3,\n"
    "    $4,\n"
    "    $5\n"
    "  )\n"
    "  RETURNING id, created_at, updated_at, user_id, feed_id\n"
    ")\n"
    "SELECT inserted_follow.id, inserted_follow.created_at, inserted_follow.updated_at, inserted_follow.user_id, inserted_follow.feed_id,\n"
    "  feeds.name as feed_name,\n"
    "  users.name as user_name\n"
    "FROM inserted_follow\n"
    "INNER JOIN users\n"
    "  ON inserted_follow.user_id = users.id\n"
    "INNER JOIN feeds\n"
    "  ON inserted_follow.feed_id = feeds.id\n";

const std::string_view kDeleteFollowForUser =
    "-- name: DeleteFollowForUser :exec\n"
    "DELETE FROM follows\n"
    "WHERE feed_id = $1 AND user_id = $2\n";

// No ORDER BY, so callers cannot count on the order of the rows.
const std::string_view kGetFollowsForUser =
    "-- name: GetFollowsForUser :many\n"
    "SELECT follows.id, follows.created_at, follows.updated_at, follows.user_id, follows.feed_id, feeds.name as feed_name FROM follows\n"
    "INNER JOIN feeds\n"
    "  ON follows.feed_id = feeds.id\n"
    "WHERE follows.user_id = $1\n";

// The insert takes effect even when the join finds no user or feed; the
// caller then gets the no-row error.
Result<CreateFollowRow> Queries::CreateFollow(const Context& ctx, const CreateFollowParams& arg) const {
  // The feed is $4 and the user $5, though the row comes back with the user first. Both are UUIDs,
  // so the compiler would not notice a swap.
  return queryOne<CreateFollowRow>(
      *db_, ctx, kCreateFollow,
      {param(arg.ID), param(arg.CreatedAt), param(arg.UpdatedAt), param(arg.FeedID), param(arg.UserID)},
      [](CreateFollowRow& r) -> ScanTargets {
        return {&r.ID, &r.CreatedAt, &r.UpdatedAt, &r.UserID, &r.FeedID, &r.FeedName, &r.UserName};
      });
}

Status Queries::DeleteFollowForUser(const Context& ctx, const DeleteFollowForUserParams& arg) const {
  return exec(*db_, ctx, kDeleteFollowForUser, {param(arg.FeedID), param(arg.UserID)});
}

namespace {

// Shared by both forms of GetFollowsForUser, which send the same six-column statement.
ScanTargets followRowFields(GetFollowsForUserRow& r) {
  return {&r.ID, &r.CreatedAt, &r.UpdatedAt, &r.UserID, &r.FeedID, &r.FeedName};
}

}  // namespace

Result<std::vector<GetFollowsForUserRow>> Queries::GetFollowsForUser(const Context& ctx, const UUID& userID) const {
  return queryMany<GetFollowsForUserRow>(*db_, ctx, kGetFollowsForUser, {param(userID)}, followRowFields);
}

// Passes the rows to a callback instead of returning them in a vector.
Status Queries::GetFollowsForUser(const Context& ctx, const UUID& userID,
                                  const std::function<Status(const GetFollowsForUserRow&)>& each) const {
  return queryEach<GetFollowsForUserRow>(*db_, ctx, kGetFollowsForUser, {param(userID)}, followRowFields, each);
}

}  // namespace drumo::database
