// One aggregation pass: fetch the feed that has waited longest and store its
// items as posts. Every outcome is a fixed line; no error text is shown.
//
// The pick claims the feed under a token the pass draws; the claim's keeper
// renews it while the fetch and the storing run, and cancels the pass when
// it is lost, which then fails the way a stop does, with the same lines.
// The pass ends its claim on every way out (FeedClaim::End).
#include "internal/common/format.h"
#include "internal/common/text.h"
#include "internal/common/timestamp.h"
#include "internal/common/uuid.h"
#include "internal/rss/claim.h"
#include "internal/rss/rss.h"
#include "internal/rss/store.h"

namespace drumo::rss {

void ScrapeNextFeed(const Context& ctx, const state::State& state, const LeaseOptions& lease) {
  const database::Queries& db = *state.Database;
  // The lease is counted from before the pick was sent, so that the pass
  // never counts on more of it than the server gives.
  auto pickedAt = LeaseKeeper::Clock::now();
  Result<UUID> token = NewRandomUUID();
  Result<database::NextFeed> next =
      token ? db.GetNextFeedToFetch(ctx, {*token, lease.Lease}) : Result<database::NextFeed>(token.error());
  if (!next) {
    Printf("Failed to lookup next feed to fetch\r\n");
    return;
  }
  const database::Feed& feed = next->Picked;
  FeedClaim claim(ctx, db, *next, *token, lease, pickedAt);
  Printf("Fetching feed '%s'\r\n", {TerminalSafe(feed.Name)});

  const Context& pass = claim.Pass();
  Status kept = claim.Keep();
  Result<RSSFeed> doc = kept ? fetchFeed(pass, feed.Url) : Result<RSSFeed>(kept.error());
  if (!doc) {
    Printf("Failed to fetch feed '%s'\r\n", {TerminalSafe(feed.Name)});
    // A feed that keeps failing goes to the back of the line, so it cannot
    // starve the others. A pass cut short by cancellation, or one that could
    // not keep its lease and so never fetched, records nothing.
    if (kept && !pass.Cancelled()) {
      NullTimestamp now{Now(), true};
      claim.MarkingSent();
      claim.Marked(db.MarkFeedAsFetched(pass, claim.Marking(now)), now);
    }
    claim.End(true);
    return;
  }

  // The marking, one read of which items the feed holds already, and a post
  // for each item it lacks (or a date for a stored post without one) go out
  // on one connection, in that order, each statement its own transaction;
  // each line is printed in document order once its outcome is known (see
  // store.cc). A marking that finds the lease gone cancels the pass, so the
  // items after it are not stored.
  bool marked = false;
  NullTimestamp now{Now(), true};
  std::unique_ptr<database::Batch> batch = db.NewBatch(pass);
  claim.MarkingSent();
  db.MarkFeedAsFetched(*batch, claim.Marking(now), [&marked, &claim, now](Status s) {
    marked = s.ok();
    claim.Marked(s, now);
  });
  bool stored = storeItems(pass, db, *batch, feed, doc->Channel.Item);
  if (!marked) Printf("Failed to mark feed as fetched.\r\n");
  claim.End(stored);
}

}  // namespace drumo::rss
