#include "internal/database/db.h"
#include "internal/database/posts.sql.h"
#include "internal/database/query.h"

namespace drumo::database {

// Mended from the plain INSERT: a post that the feed already holds (the same
// link, or, without a link, the same title and description) is refused by ON
// CONFLICT DO NOTHING, which returns no row, instead of by a unique-key error.
// The server then writes no row, no WAL and no log line, and takes no
// transaction ID: a pass over an unchanged feed writes nothing. Without a
// conflict target every unique index refuses, the primary key's too; ids are
// drawn at random, so that one never does. CreatePost turns the missing row
// into kErrPostStored.
const std::string_view kCreatePost =
    "-- name: CreatePost :one\n"
    "INSERT INTO posts (id, created_at, updated_at, title, url, description, published_at, feed_id)\n"
    "VALUES (\n"
    "  $1,\n"
    "  $2,\n"
    "  $3,\n"
    "  $4,\n"
    "  $5,\n"
    "  $6,\n"
    "  $7,\n"
    "  $8\n"
    ")\n"
    "ON CONFLICT DO NOTHING\n"
    "RETURNING id, created_at, updated_at, title, url, description, published_at, feed_id\n";

const std::string_view kGetPostsForUser =
    "-- name: GetPostsForUser :many\n"
    "SELECT \n"
    "  posts.id, \n"
    "  posts.created_at, \n"
    "  posts.updated_at, \n"
    "  posts.title, \n"
    "  posts.url, \n"
    "  posts.description, \n"
    "  posts.published_at, \n"
    "  posts.feed_id,\n"
    "  feeds.name as feed_name\n"
    "FROM posts\n"
    "INNER JOIN feeds\n"
    "  ON posts.feed_id = feeds.id\n"
    "INNER JOIN follows\n"
    "  ON posts.feed_id = follows.feed_id\n"
    "WHERE follows.user_id = $1\n"
    "ORDER BY posts.published_at DESC, posts.title ASC\n"
    "LIMIT $2\n";

namespace {

Params createPostArgs(const CreatePostParams& arg) {
  return {param(arg.ID),  param(arg.CreatedAt),   param(arg.UpdatedAt),   param(arg.Title),
          param(arg.Url), param(arg.Description), param(arg.PublishedAt), param(arg.FeedID)};
}

ScanTargets postFields(Post& p) {
  return {&p.ID, &p.CreatedAt, &p.UpdatedAt, &p.Title, &p.Url, &p.Description, &p.PublishedAt, &p.FeedID};
}

ScanTargets postRowFields(GetPostsForUserRow& r) {
  return {&r.ID, &r.CreatedAt, &r.UpdatedAt, &r.Title, &r.Url, &r.Description, &r.PublishedAt, &r.FeedID, &r.FeedName};
}

// No row back is the refusal; every other outcome passes unchanged.
Result<Post> refusedIfNoRow(Result<Post> post) {
  if (!post && post.error().message == kErrNoRows) return Error{kErrPostStored};
  return post;
}

}  // namespace

Result<Post> Queries::CreatePost(const Context& ctx, const CreatePostParams& arg) const {
  return refusedIfNoRow(queryOne<Post>(*db_, ctx, kCreatePost, createPostArgs(arg), postFields));
}

void Queries::CreatePost(Batch& batch, const CreatePostParams& arg, std::function<void(Result<Post>)> done) const {
  queueOne<Post>(batch, kCreatePost, createPostArgs(arg), postFields,
                 [done = std::move(done)](Result<Post> post) { done(refusedIfNoRow(std::move(post))); });
}

Result<std::vector<GetPostsForUserRow>> Queries::GetPostsForUser(const Context& ctx,
                                                                 const GetPostsForUserParams& arg) const {
  return queryMany<GetPostsForUserRow>(*db_, ctx, kGetPostsForUser, {param(arg.UserID), param(arg.Limit)},
                                       postRowFields);
}

Status Queries::GetPostsForUser(const Context& ctx, const GetPostsForUserParams& arg,
                                const std::function<Status(const GetPostsForUserRow&)>& each) const {
  return queryEach<GetPostsForUserRow>(*db_, ctx, kGetPostsForUser, {param(arg.UserID), param(arg.Limit)},
                                       postRowFields, each);
}

}  // namespace drumo::database
