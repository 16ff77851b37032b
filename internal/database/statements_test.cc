/*
 * Compares the SQL text constants of the database package with a second copy written out in a
 * table. One loop walks the table and puts each constant through three checks: equal text, the
 * expected size, and a first line that carries the expected name. No database is opened, so the
 * test shows that the texts are unchanged, not that a server accepts them. A deliberate edit to a
 * listed statement needs the same edit in its row, and a new length if the size changes.
 */
#include <gtest/gtest.h>

#include <string_view>

#include "internal/database/db.h"

namespace drumo::database {
namespace {

// Each statement byte for byte, with its length in bytes as a second check
// that no space or line break went missing.
TEST(StatementsTest, TextsAreExact) {
  struct Case {
    // The name inside the statement's leading SQL comment, which is not always that of the
    // constant: kMarkFeedAsFetchedUnclaimed is listed as MarkFeedAsFetched, because its text says
    // so. Names can therefore repeat in the table.
    const char* name;
    std::string_view statement;
    // Adjacent literals are joined with nothing between them, so every space and \n has to stand
    // inside the quotes. Where a literal is split in a row carries no meaning.
    std::string_view want;
    // Counted without a terminating NUL, and with each \n as one byte. For DeleteAllUsers the
    // first line is 29 bytes and a line break, the second 17 and a line break: 30 + 18 = 48.
    size_t length;
  };
  // Whitespace at line ends counts too: in GetPostsForUser, "SELECT " and most of the column lines
  // end in a space before the line break, while "posts.feed_id," does not. An editor or formatter
  // that trims such spaces in one copy makes the row fail. A constant without a row here is not
  // checked by this test.
  const Case cases[] = {
      {"CreateUser", kCreateUser,
       "-- name: CreateUser :one\nINSERT INTO users (id, created_at, updated_at, name)\nVALUES (\n  $1,\n  $2,\n  "
       "$3,\n  $4\n)\nRETURNING id, created_at, updated_at, name\n",
       155},
      {"DeleteAllUsers", kDeleteAllUsers, "-- name: DeleteAllUsers :exec\nDELETE FROM users\n", 48},
      {"GetAllUsers", kGetAllUsers, "-- name: GetAllUsers :many\nSELECT id, created_at, updated_at, name FROM users\n",
       78},
      {"GetUserById", kGetUserById,
       "-- name: GetUserById :one\nSELECT id, created_at, updated_at, name FROM users\nWHERE id = $1\n", 91},
      {"GetUserByName", kGetUserByName,
       "-- name: GetUserByName :one\nSELECT id, created_at, updated_at, name FROM users\nWHERE name = $1\n", 95},
      {"CreateFeed", kCreateFeed,
       "-- name: CreateFeed :one\nINSERT INTO feeds (id, created_at, updated_at, name, url, user_id, "
       "last_fetched_at)\nVALUES (\n  $1,\n  $2,\n  $3,\n  $4,\n  $5,\n  $6,\n  $7\n)\nRETURNING id, created_at, "
       "updated_at, name, url, user_id, last_fetched_at\n",
       235},
      {"GetAllFeeds", kGetAllFeeds,
       "-- name: GetAllFeeds :many\nSELECT id, created_at, updated_at, name, url, user_id, last_fetched_at FROM "
       "feeds\n",
       109},
      {"GetAllFeedsWithOwners", kGetAllFeedsWithOwners,
       "-- name: GetAllFeedsWithOwners :many\nSELECT feeds.id, feeds.created_at, feeds.updated_at, feeds.name, "
       "feeds.url, feeds.user_id,\n  feeds.last_fetched_at, coalesce(owner.name, 'Unknown') AS user_name\nFROM "
       "feeds\nLEFT JOIN LATERAL (SELECT users.name FROM users WHERE users.id = feeds.user_id LIMIT 1) AS owner ON "
       "true\n",
       314},
      {"GetFeedByUrl", kGetFeedByUrl,
       "-- name: GetFeedByUrl :one\nSELECT id, created_at, updated_at, name, url, user_id, last_fetched_at FROM "
       "feeds\nWHERE url = $1\n",
       124},
      {"GetNextFeedToFetch", kGetNextFeedToFetch,
       "-- name: GetNextFeedToFetch :one\n"
       "UPDATE feeds\n"
       "SET fetch_claimed_until = now() + $2::interval, fetch_claim_id = $1\n"
       "WHERE id = (\n"
       "  SELECT id FROM feeds\n"
       "  WHERE fetch_claimed_until IS NULL OR fetch_claimed_until < now()\n"
       "    OR fetch_claimed_until > clock_timestamp() + interval '15 minutes'\n"
       "  ORDER BY last_fetched_at ASC NULLS FIRST\n"
       "  LIMIT 1\n"
       "  FOR NO KEY UPDATE SKIP LOCKED\n"
       ")\n"
       "  AND set_config('synchronous_commit', 'off', true) = 'off'\n"
       "RETURNING id, created_at, updated_at, name, url, user_id, last_fetched_at\n",
       509},
      {"MarkFeedAsFetched", kMarkFeedAsFetched,
       "-- name: MarkFeedAsFetched :one\n"
       "UPDATE feeds\n"
       "SET last_fetched_at = $1, fetch_claim_id = $3\n"
       "WHERE feeds.id = $2\n"
       "  AND (fetch_claim_id = $3 AND fetch_claimed_until > now()\n"
       "      AND fetch_claimed_until <= clock_timestamp() + $4::interval\n"
       "    OR (fetch_claimed_until IS NULL OR fetch_claimed_until <= now())\n"
       "      AND (last_fetched_at IS NULL OR last_fetched_at < $1))\n"
       "  AND set_config('synchronous_commit', 'off', true) = 'off'\n"
       "RETURNING id\n",
       439},
      {"MarkFeedAsFetched", kMarkFeedAsFetchedUnclaimed,
       "-- name: MarkFeedAsFetched :exec\n"
       "UPDATE feeds\n"
       "SET last_fetched_at = $1\n"
       "WHERE feeds.id = $2\n",
       91},
      {"RenewFeedClaim", kRenewFeedClaim,
       "-- name: RenewFeedClaim :one\n"
       "UPDATE feeds\n"
       "SET fetch_claimed_until = now() + $3::interval\n"
       "WHERE id = $1\n"
       "  AND fetch_claim_id = $2 AND fetch_claimed_until > now()\n"
       "  AND fetch_claimed_until <= clock_timestamp() + $3::interval\n"
       "  AND set_config('synchronous_commit', 'off', true) = 'off'\n"
       "RETURNING id\n",
       296},
      {"ReleaseFeedClaim", kReleaseFeedClaim,
       "-- name: ReleaseFeedClaim :one\n"
       "UPDATE feeds\n"
       "SET last_fetched_at = $1\n"
       "WHERE id = $2 AND fetch_claim_id = $3\n"
       "  AND (fetch_claimed_until > now() AND fetch_claimed_until <= clock_timestamp() + $4::interval\n"
       "    OR last_fetched_at = $5 AND fetch_claimed_until <= now())\n"
       "  AND set_config('synchronous_commit', 'off', true) = 'off'\n"
       "RETURNING id\n",
       337},
      {"CreateFollow", kCreateFollow,
       "-- name: CreateFollow :one\nWITH inserted_follow as (\n  INSERT INTO follows (id, created_at, updated_at, "
       "feed_id, user_id)\n  VALUES (\n    $1,\n    $2,\n    $3,\n    $4,\n    $5\n  )\n  RETURNING id, "
       "created_at, updated_at, user_id, feed_id\n)\nSELECT inserted_follow.id, inserted_follow.created_at, "
       "inserted_follow.updated_at, inserted_follow.user_id, inserted_follow.feed_id,\n  feeds.name as "
       "feed_name,\n  users.name as user_name\nFROM inserted_follow\nINNER JOIN users\n  ON "
       "inserted_follow.user_id = users.id\nINNER JOIN feeds\n  ON inserted_follow.feed_id = feeds.id\n",
       556},
      {"DeleteFollowForUser", kDeleteFollowForUser,
       "-- name: DeleteFollowForUser :exec\nDELETE FROM follows\nWHERE feed_id = $1 AND user_id = $2\n", 91},
      {"GetFollowsForUser", kGetFollowsForUser,
       "-- name: GetFollowsForUser :many\nSELECT follows.id, follows.created_at, follows.updated_at, "
       "follows.user_id, follows.feed_id, feeds.name as feed_name FROM follows\nINNER JOIN feeds\n  ON "
       "follows.feed_id = feeds.id\nWHERE follows.user_id = $1\n",
       239},
      {"CreatePost", kCreatePost,
       "-- name: CreatePost :one\nINSERT INTO posts (id, created_at, updated_at, title, url, description, "
       "published_at, feed_id)\nVALUES (\n  $1,\n  $2,\n  $3,\n  $4,\n  $5,\n  $6,\n  $7,\n  $8\n)\nON CONFLICT DO "
       "NOTHING\nRETURNING id, created_at, updated_at, title, url, description, published_at, feed_id\n",
       286},
      {"GetPostsForUser", kGetPostsForUser,
       "-- name: GetPostsForUser :many\nSELECT \n  posts.id, \n  posts.created_at, \n  posts.updated_at, \n  "
       "posts.title, \n  posts.url, \n  posts.description, \n  posts.published_at, \n  posts.feed_id,\n  "
       "feeds.name as feed_name\nFROM posts\nINNER JOIN feeds\n  ON posts.feed_id = feeds.id\nINNER JOIN "
       "follows\n  ON posts.feed_id = follows.feed_id\nWHERE follows.user_id = $1\nORDER BY posts.published_at "
       "DESC, posts.title ASC\nLIMIT $2\n",
       412},
  };
  for (const Case& c : cases) {
    // Adds the row's name to any failure below. The two MarkFeedAsFetched rows get the same label;
    // their lengths, 439 and 91, tell them apart.
    SCOPED_TRACE(c.name);
    // The checks are EXPECT, not ASSERT, so a mismatch does not stop the loop and one run reports
    // every row that differs.
    EXPECT_EQ(c.statement, c.want);
    // Catches a slip made in both copies at once, which the comparison above cannot see: with the
    // last \n gone from both DeleteAllUsers texts they are still equal, but the size is 47, not
    // 48. A change that keeps the length, made in both, passes.
    EXPECT_EQ(c.statement.size(), c.length);
    // The space and colon after the name make it match as a whole: "-- name: GetAllFeeds :" does
    // not fit the text of GetAllFeedsWithOwners. The word after the colon, such as one, many or
    // exec, is left to the full comparison.
    EXPECT_TRUE(c.statement.starts_with(std::string("-- name: ") + c.name + " :"));
  }
}

}  // namespace
}  // namespace drumo::database
