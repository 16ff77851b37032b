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
// longest ago) among the feeds that nobody holds a claim on. A claim is a
// lease: it holds for $2 from the pick, and the pass renews it while it runs
// (RenewFeedClaim), under the token $1 that the pass drew, which the pass's
// renewal, marking and give-back name it by, so that none of them acts on a
// claim that another pass holds now. It ends when the fetch is recorded
// (MarkFeedAsFetched: a trigger of the schema ends it) or, should that never
// come (the agg died, lost the database or never learnt of its claim), when
// the lease runs out. Claims are set and compared on the server's clock, so
// the aggs' clocks do not matter. A claim further ahead than 15 minutes cannot
// come from a pick (an older drumo's pick claimed for 15 minutes, and its
// claims are respected); it was written by hand (to infinity, say) and is
// taken for none, so that it cannot keep a feed from every agg for ever. That
// bound is read on the clock at the moment of the check, not at the start of
// the statement: a claim that another agg wrote after this statement began is
// up to 15 minutes ahead of that later moment, and still counts.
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
    "RETURNING id, created_at, updated_at, name, url, user_id, last_fetched_at\n";

// The pick without a claim, for a feeds table without the claim
// columns (a schema of the user's own, or one not yet migrated): every feed
// in that order, of which the first is read.
const std::string_view kGetNextFeedToFetchUnclaimed =
    "-- name: GetNextFeedToFetch :one\n"
    "SELECT id, created_at, updated_at, name, url, user_id, last_fetched_at FROM feeds\n"
    "ORDER BY last_fetched_at ASC NULLS FIRST\n";

// The statements below act on a claim only while it is the pass's own: it
// bears the pass's token, it has not run out (or been ended), and it is no
// further ahead than the pass's lease. The last condition keeps out a claim
// that an older drumo's pick wrote since (15 minutes ahead): that pick leaves
// the token column as it was, so a stale token would match it. The bound is
// read on the clock at the moment of the check, as the pick's is: a renewal of
// the pass's own keeper may commit while the statement waits for its row.
// Each yields the feed's id when it acted, and no row when the claim is not
// the pass's any more. The marking also acts on a feed that nobody holds
// (the pass's claim ran out, or a crash of the server lost it) when no later
// fetch was recorded: nobody else is fetching the feed then, and the fetch
// time never goes back. It writes the pass's token, so that the give-back
// after it knows the marking for the pass's own.

// The claim and the marking are two commits per pass; with several aggs on one
// server, waiting for the server to flush its log to disk at each of them
// bounded how many feeds the aggs together fetched. Both commit without that
// wait (synchronous_commit off for their own transaction only, set inside the
// statement so that no session setting is left behind a pooler), as the
// renewal and the give-back do. They are visible to every other session at
// once. What a crash of the server (or a failover to a standby) may lose is
// the last fraction of a second of them, and losing either costs a fetch: a
// lost claim lets another agg take the feed (the pass that held it finds its
// lease gone at its next renewal and stops), a lost marking puts the feed
// back where it was in line, so it is fetched again, and its stored posts are
// skipped then. A commit that does wait for the disk (a post's, with the
// server's default settings) also makes every earlier commit of the server
// durable.
const std::string_view kMarkFeedAsFetched =
    "-- name: MarkFeedAsFetched :one\n"
    "UPDATE feeds\n"
    "SET last_fetched_at = $1, fetch_claim_id = $3\n"
    "WHERE feeds.id = $2\n"
    "  AND (fetch_claim_id = $3 AND fetch_claimed_until > now()\n"
    "      AND fetch_claimed_until <= clock_timestamp() + $4::interval\n"
    "    OR (fetch_claimed_until IS NULL OR fetch_claimed_until <= now())\n"
    "      AND (last_fetched_at IS NULL OR last_fetched_at < $1))\n"
    "  AND set_config('synchronous_commit', 'off', true) = 'off'\n"
    "RETURNING id\n";

// The marking of a feed picked unclaimed.
const std::string_view kMarkFeedAsFetchedUnclaimed =
    "-- name: MarkFeedAsFetched :exec\n"
    "UPDATE feeds\n"
    "SET last_fetched_at = $1\n"
    "WHERE feeds.id = $2\n";

// Holds the claim for another lease from now.
const std::string_view kRenewFeedClaim =
    "-- name: RenewFeedClaim :one\n"
    "UPDATE feeds\n"
    "SET fetch_claimed_until = now() + $3::interval\n"
    "WHERE id = $1\n"
    "  AND fetch_claim_id = $2 AND fetch_claimed_until > now()\n"
    "  AND fetch_claimed_until <= clock_timestamp() + $3::interval\n"
    "  AND set_config('synchronous_commit', 'off', true) = 'off'\n"
    "RETURNING id\n";

// Gives the feed back at the time it had ($1), so that it is first in line
// again and nothing else changes. Either the claim is still the pass's, or
// the pass's marking ($5) is still the feed's last and no claim was made
// since: a pick by this drumo writes its own token, an older one's leaves a
// claim that has not ended, and a fetch recorded since changed the time.
const std::string_view kReleaseFeedClaim =
    "-- name: ReleaseFeedClaim :one\n"
    "UPDATE feeds\n"
    "SET last_fetched_at = $1\n"
    "WHERE id = $2 AND fetch_claim_id = $3\n"
    "  AND (fetch_claimed_until > now() AND fetch_claimed_until <= clock_timestamp() + $4::interval\n"
    "    OR last_fetched_at = $5 AND fetch_claimed_until <= now())\n"
    "  AND set_config('synchronous_commit', 'off', true) = 'off'\n"
    "RETURNING id\n";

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

namespace {

// The outcome of a statement that yields the feed's id when it acted: no row
// is the no-row error.
Status acted(Result<UUID> id) {
  if (!id) return id.error();
  return {};
}

ScanTargets idField(UUID& id) { return {&id}; }

Params markingArgs(const MarkFeedAsFetchedParams& arg) {
  return {param(arg.LastFetchedAt), param(arg.ID), param(arg.ClaimID), param(arg.Lease)};
}

}  // namespace

Result<NextFeed> Queries::GetNextFeedToFetch(const Context& ctx, const GetNextFeedToFetchParams& arg) const {
  Result<Feed> claimed =
      queryOne<Feed>(*db_, ctx, kGetNextFeedToFetch, {param(arg.ClaimID), param(arg.Lease)}, feedFields);
  if (claimed) return NextFeed{std::move(*claimed), true};
  // The schema lacks a claim column (undefined column, 42703): the pass picks
  // its feed as a lone agg does, without a claim.
  if (claimed.error().sqlstate != "42703") return claimed.error();
  Result<Feed> unclaimed = queryOne<Feed>(*db_, ctx, kGetNextFeedToFetchUnclaimed, {}, feedFields);
  if (!unclaimed) return unclaimed.error();
  return NextFeed{std::move(*unclaimed), false};
}

Status Queries::MarkFeedAsFetched(const Context& ctx, const MarkFeedAsFetchedParams& arg) const {
  if (arg.ClaimID == UUID{}) {
    return exec(*db_, ctx, kMarkFeedAsFetchedUnclaimed, {param(arg.LastFetchedAt), param(arg.ID)});
  }
  return acted(queryOne<UUID>(*db_, ctx, kMarkFeedAsFetched, markingArgs(arg), idField));
}

void Queries::MarkFeedAsFetched(Batch& batch, const MarkFeedAsFetchedParams& arg,
                                std::function<void(Status)> done) const {
  if (arg.ClaimID == UUID{}) {
    return queueExec(batch, kMarkFeedAsFetchedUnclaimed, {param(arg.LastFetchedAt), param(arg.ID)},
                     std::move(done));
  }
  queueOne<UUID>(batch, kMarkFeedAsFetched, markingArgs(arg), idField,
                 [done = std::move(done)](Result<UUID> id) { done(acted(std::move(id))); });
}

Status Queries::RenewFeedClaim(const Context& ctx, const RenewFeedClaimParams& arg) const {
  return acted(
      queryOne<UUID>(*db_, ctx, kRenewFeedClaim, {param(arg.ID), param(arg.ClaimID), param(arg.Lease)}, idField));
}

Status Queries::ReleaseFeedClaim(const Context& ctx, const ReleaseFeedClaimParams& arg) const {
  return acted(queryOne<UUID>(
      *db_, ctx, kReleaseFeedClaim,
      {param(arg.LastFetchedAt), param(arg.ID), param(arg.ClaimID), param(arg.Lease), param(arg.MarkedAt)}, idField));
}

}  // namespace drumo::database
