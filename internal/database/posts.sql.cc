#include <charconv>

#include "internal/database/db.h"
#include "internal/database/posts.sql.h"
#include "internal/database/query.h"

namespace drumo::database {

// A post that the feed already holds (the same link, or, without a link, the
// same title and description) is refused by ON CONFLICT DO NOTHING, which
// returns no row, instead of by a unique-key error. The server then writes no
// row, no WAL and no log line, and takes no transaction ID. (A pass sends
// CreatePost only for the items of a CreatePosts that the server refused.)
// Without a conflict target every unique index refuses, the primary key's
// too; ids are drawn at random, so that one never does. CreatePost turns the
// missing row into kErrPostStored.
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

// A pass's new posts in one statement and one commit (the scrape pass's
// store step), each post as CreatePost would store it: one that the feed
// holds already is refused by ON CONFLICT DO NOTHING and returns no row, so
// the IDs returned (drawn by the client) name the posts stored. Rows go in in
// the order of the unique key that refuses a repeat: posts with a link by
// its digest, then posts without one by the digests of title and
// description, ties in the order given; of two posts of one key the first is
// stored and the second refused, as with two CreatePosts in that order. A key
// being inserted is held until the statement commits, and another statement
// inserting it waits for that; two aggs storing documents that share links
// thus take the keys in one order, and neither can hold a key the other
// waits for while it waits for one the other holds. The digests are compared
// byte by byte (COLLATE "C"): the same order in every database.
const std::string_view kCreatePosts =
    "-- name: CreatePosts :many\n"
    "INSERT INTO posts (id, created_at, updated_at, title, url, description, published_at, feed_id)\n"
    "SELECT item.id, item.created_at, item.updated_at, item.title, item.url, item.description, item.published_at, $8\n"
    "FROM unnest($1::uuid[], $2::timestamptz[], $3::timestamptz[], $4::text[], $5::text[], $6::text[],\n"
    "            $7::timestamptz[])\n"
    "  WITH ORDINALITY AS item (id, created_at, updated_at, title, url, description, published_at, position)\n"
    "ORDER BY item.url = '',\n"
    "  CASE WHEN item.url <> '' THEN md5(item.url) ELSE md5(item.title) END COLLATE \"C\",\n"
    "  CASE WHEN item.url = '' THEN md5(item.description) END COLLATE \"C\",\n"
    "  item.position\n"
    "ON CONFLICT DO NOTHING\n"
    "RETURNING id\n";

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

// The stored posts of a pass's items, in one statement, so that an item
// already stored costs no statement of its own (the scrape pass's store
// step). Each identity is looked up in the unique index that refuses its
// item, one probe per identity: the LIMIT keeps the planner from joining the
// feed's every post instead, and the index, not the row, yields the digest,
// so no stored text is read or digested again. The digests come from the
// client, 32 characters per identity whatever the item's size (the texts
// themselves could add up to the whole document on every pass). They are
// digests of UTF-8; a stored text has those bytes only in a UTF8 database
// (or SQL_ASCII, which stores the bytes sent): in any other the statement
// finds nothing, and every item is sent to be stored.
const std::string_view kGetStoredPosts =
    "-- name: GetStoredPosts :many\n"
    "SELECT item.position - 1, CASE WHEN stored.published_at IS NULL THEN stored.id END\n"
    "FROM unnest($2::text[]) WITH ORDINALITY AS item (url_digest, position)\n"
    "CROSS JOIN LATERAL (\n"
    "  SELECT posts.id, posts.published_at FROM posts\n"
    "  WHERE posts.feed_id = $1 AND posts.url <> '' AND md5(posts.url) = item.url_digest\n"
    "  LIMIT 1\n"
    ") AS stored\n"
    "WHERE getdatabaseencoding() IN ('UTF8', 'SQL_ASCII')\n"
    "UNION ALL\n"
    "SELECT cardinality($2::text[]) + item.position - 1, CASE WHEN stored.published_at IS NULL THEN stored.id END\n"
    "FROM unnest($3::text[], $4::text[]) WITH ORDINALITY AS item (title_digest, description_digest, position)\n"
    "CROSS JOIN LATERAL (\n"
    "  SELECT posts.id, posts.published_at FROM posts\n"
    "  WHERE posts.feed_id = $1 AND posts.url = ''\n"
    "    AND md5(posts.title) = item.title_digest AND md5(posts.description) = item.description_digest\n"
    "  LIMIT 1\n"
    ") AS stored\n"
    "WHERE getdatabaseencoding() IN ('UTF8', 'SQL_ASCII')\n";

// Only a post without a date gets one: the date is recorded once, and of two
// aggs dating the same post the second writes nothing.
const std::string_view kSetPostPublishedAt =
    "-- name: SetPostPublishedAt :exec\n"
    "UPDATE posts\n"
    "SET published_at = $1\n"
    "WHERE posts.id = $2 AND posts.published_at IS NULL\n";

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

// No row back is the refusal, with the code the server gives a unique
// violation; every other outcome passes unchanged.
Result<Post> refusedIfNoRow(Result<Post> post) {
  if (!post && post.error().Is(ErrorKind::kNoRows)) return Error{kErrPostStored, ErrorKind::kServer, kPostStoredState};
  return post;
}

}  // namespace

Result<Post> Queries::CreatePost(const Context& ctx, const CreatePostParams& arg) const {
  return refusedIfNoRow(queryOne<Post>(*db_, ctx, kCreatePost, createPostArgs(arg), postFields));
}

Result<std::vector<UUID>> Queries::CreatePosts(const Context& ctx, const CreatePostsParams& arg) const {
  Params args = {param(arg.IDs),  param(arg.CreatedAts),    param(arg.UpdatedAts),   param(arg.Titles),
                 param(arg.Urls), param(arg.Descriptions), param(arg.PublishedAts), param(arg.FeedID)};
  return queryMany<UUID>(*db_, ctx, kCreatePosts, args, [](UUID& id) { return ScanTargets{&id}; });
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

void Queries::GetStoredPosts(Batch& batch, const GetStoredPostsParams& arg,
                             std::function<void(Result<std::vector<GetStoredPostsRow>>)> done) const {
  Params args = {param(arg.FeedID), param(arg.UrlDigests), param(arg.TitleDigests), param(arg.DescriptionDigests)};
  batch.Queue(kGetStoredPosts, std::move(args), [done = std::move(done)](Result<std::unique_ptr<Rows>> rows) {
    if (!rows) return done(rows.error());
    std::vector<GetStoredPostsRow> stored;
    while ((*rows)->Next()) {
      GetStoredPostsRow row;
      std::string identity;
      if (Status scanned = (*rows)->Scan({&identity, &row.UndatedID}); !scanned) return done(scanned.error());
      auto [end, ec] = std::from_chars(identity.data(), identity.data() + identity.size(), row.Identity);
      if (ec != std::errc() || end != identity.data() + identity.size()) {
        return done(Error{"sql: identity '" + identity + "' is not a number"});
      }
      stored.push_back(row);
    }
    done(std::move(stored));
  });
}

Status Queries::SetPostPublishedAt(const Context& ctx, const SetPostPublishedAtParams& arg) const {
  return exec(*db_, ctx, kSetPostPublishedAt, {param(arg.PublishedAt), param(arg.ID)});
}

}  // namespace drumo::database
