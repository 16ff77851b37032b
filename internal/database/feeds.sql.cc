#include "internal/database/db.h"
#include "internal/database/feeds.sql.h"
#include "internal/database/query.h"

namespace drumo::database {

const std::string_view kCreateFeed =
    "-- name: CreateFeed :one\n"
    "INSERT INTO feeds (id, created_at, updated_at, name, url, user_id, last_fetched_at)\n"
    "VALUES (\n"
    "  $1,\n"
    "  $2,\n"
    "  $3,\n"
    "  $4,\n"
    "  $5,\n"
    "  $6,\n"
    "  $7\n"
    ")\n"
    "RETURNING id, created_at, updated_at, name, url, user_id, last_fetched_at\n";

const std::string_view kGetAllFeeds =
    "-- name: GetAllFeeds :many\n"
    "SELECT id, created_at, updated_at, name, url, user_id, last_fetched_at FROM feeds\n";

// GetAllFeeds with each feed's owner looked up in a subquery of the feed's
// row. A subquery with a LIMIT is never merged into the join, so it can only
// be run once per feed (a nested loop over GetAllFeeds' scan of feeds, with
// a probe of the users' key inside, which the server may memoize for owners
// of many feeds): the rows come in that scan's order whatever the planner
// knows of the tables, and a cursor's plan is never parallel. The owner is
// the first user found with that id, as a lookup by id gives; none, or a
// NULL name, shows as "Unknown".
const std::string_view kGetAllFeedsWithOwners =
    "-- name: GetAllFeedsWithOwners :many\n"
    "SELECT feeds.id, feeds.created_at, feeds.updated_at, feeds.name, feeds.url, feeds.user_id,\n"
    "  feeds.last_fetched_at, coalesce(owner.name, 'Unknown') AS user_name\n"
    "FROM feeds\n"
    "LEFT JOIN LATERAL (SELECT users.name FROM users WHERE users.id = feeds.user_id LIMIT 1) AS owner ON true\n";

const std::string_view kGetFeedByUrl =
    "-- name: GetFeedByUrl :one\n"
    "SELECT id, created_at, updated_at, name, url, user_id, last_fetched_at FROM feeds\n"
    "WHERE url = $1\n";

// The pick claims the feed it picks, so that several aggs on one database never
// take the same one. The order stays (never fetched first, then the one fetched
// longest ago) among the feeds that nobody holds a claim on. A claim lasts
// until the fetch is recorded (MarkFeedAsFetched: a trigger of the schema ends
// it) or, should that never come, for 15 minutes, longer than a fetch may take
// (an exchange is cut off after 10, see HttpLimits). Claims are set and
// compared on the server's clock, so the aggs' clocks do not matter. A claim
// further ahead than 15 minutes cannot come from a pick; it was written by hand
// (to infinity, say) and is taken for none, so that it cannot keep a feed from
// every agg for ever. That bound is read on the clock at the moment of the
// check, not at the start of the statement: a claim that another agg wrote
// after this statement began is up to 15 minutes ahead of that later moment,
// and still counts.
// SKIP LOCKED passes over a feed that another agg is claiming at this very
// moment; NO KEY UPDATE is the lock the update takes anyway, and unlike FOR
// UPDATE it neither waits for nor skips a feed whose posts are being inserted
// (their foreign-key checks lock the feed's key). One statement that yields one
// row and keeps no session state: it works behind a pooler in any mode, and its
// connection is read to the end and reused.
// The claim commits without waiting for the server's disk (or a synchronous
// standby), as the marking does; see kMarkFeedAsFetched.
const std::string_view kGetNextFeedToFetch =
    "-- name: GetNextFeedToFetch :one\n"
    "UPDATE feeds\n"
    "SET fetch_claimed_until = now() + interval '15 minutes'\n"
    "WHERE id = (\n"
    "  SELECT id FROM feeds\n"
    "  WHERE fetch_claimed_until IS NULL OR fetch_claimed_until < now()\n"
    "    OR fetch_claimed_until > clock_timestamp() + interval '15 minutes'\n"
    "  ORDER BY last_fetched_at ASC NULLS FIRST\n"
    "  LIMIT 1\n"
    "  FOR NO KEY UPDATE SKIP LOCKED\n"
    ")\n"
    "  AND set_config('synchronous_commit', 'off', true) = 'off'\n"
    "RETURNING id, created_at, updated_at, name, url, user_id, last_fetched_at\n";

// The pick as it was before claims, for a feeds table without the claim
// column (a schema of the user's own, or one not yet migrated): every feed
// in that order, of which the first is read.
const std::string_view kGetNextFeedToFetchUnclaimed =
    "-- name: GetNextFeedToFetch :one\n"
    "SELECT id, created_at, updated_at, name, url, user_id, last_fetched_at FROM feeds\n"
    "ORDER BY last_fetched_at ASC NULLS FIRST\n";

// The claim and the marking are two commits per pass; with several aggs on one
// server, waiting for the server to flush its log to disk at each of them
// bounded how many feeds the aggs together fetched. Both commit without that
// wait (synchronous_commit off for their own transaction only, set inside the
// statement so that no session setting is left behind a pooler). They are
// visible to every other session at once. What a crash of the server (or a
// failover to a standby) may lose is the last fraction of a second of them, and
// losing either is harmless: a lost claim lets another agg take the feed, a
// lost marking puts the feed back where it was in line, so it is fetched again,
// and its stored posts are skipped then. A commit that does wait for the disk
// (a post's, with the server's default settings) also makes every earlier
// commit of the server durable.
const std::string_view kMarkFeedAsFetched =
    "-- name: MarkFeedAsFetched :exec\n"
    "UPDATE feeds\n"
    "SET last_fetched_at = $1\n"
    "WHERE feeds.id = $2\n"
    "  AND set_config('synchronous_commit', 'off', true) = 'off'\n";

namespace {

ScanTargets feedFields(Feed& f) {
  return {&f.ID, &f.CreatedAt, &f.UpdatedAt, &f.Name, &f.Url, &f.UserID, &f.LastFetchedAt};
}

}  // namespace

Result<Feed> Queries::CreateFeed(const Context& ctx, const CreateFeedParams& arg) const {
  return queryOne<Feed>(*db_, ctx, kCreateFeed,
                        {param(arg.ID), param(arg.CreatedAt), param(arg.UpdatedAt), param(arg.Name), param(arg.Url),
                         param(arg.UserID), param(arg.LastFetchedAt)},
                        feedFields);
}

Result<std::vector<Feed>> Queries::GetAllFeeds(const Context& ctx) const {
  return queryMany<Feed>(*db_, ctx, kGetAllFeeds, {}, feedFields);
}

Status Queries::GetAllFeedsWithOwners(const Context& ctx,
                                      const std::function<Status(const GetAllFeedsWithOwnersRow&)>& each) const {
  // One record serves every row: a scan sets each of its fields, and the
  // room its texts took is kept for the next row.
  GetAllFeedsWithOwnersRow f;
  const ScanTargets fields = {&f.ID, &f.CreatedAt, &f.UpdatedAt, &f.Name, &f.Url, &f.UserID, &f.LastFetchedAt,
                              &f.UserName};
  return eachRow(db_->QueryContext(ctx, kGetAllFeedsWithOwners, {}), [&](Rows& rows) -> Status {
    Status taken = rows.Scan(fields);
    if (!taken) return taken;
    return each(f);
  });
}

Result<Feed> Queries::GetFeedByUrl(const Context& ctx, std::string_view url) const {
  return queryOne<Feed>(*db_, ctx, kGetFeedByUrl, {param(url)}, feedFields);
}

Result<Feed> Queries::GetNextFeedToFetch(const Context& ctx) const {
  Result<Feed> claimed = queryOne<Feed>(*db_, ctx, kGetNextFeedToFetch, {}, feedFields);
  // The schema has no claim column (undefined column, 42703): the pass picks
  // its feed as a lone agg does, without a claim.
  if (!claimed && claimed.error().sqlstate == "42703") {
    return queryOne<Feed>(*db_, ctx, kGetNextFeedToFetchUnclaimed, {}, feedFields);
  }
  return claimed;
}

Status Queries::MarkFeedAsFetched(const Context& ctx, const MarkFeedAsFetchedParams& arg) const {
  return exec(*db_, ctx, kMarkFeedAsFetched, {param(arg.LastFetchedAt), param(arg.ID)});
}

void Queries::MarkFeedAsFetched(Batch& batch, const MarkFeedAsFetchedParams& arg,
                                std::function<void(Status)> done) const {
  queueExec(batch, kMarkFeedAsFetched, {param(arg.LastFetchedAt), param(arg.ID)}, std::move(done));
}

}  // namespace drumo::database
