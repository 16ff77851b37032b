// One aggregation pass: fetch the feed that has waited longest and store its
// items as posts. Every outcome is a fixed line; no error text is shown.
#include "internal/common/format.h"
#include "internal/common/text.h"
#include "internal/common/timestamp.h"
#include "internal/rss/claim.h"
#include "internal/rss/rss.h"
#include "internal/rss/store.h"

namespace drumo::rss {

void ScrapeNextFeed(const Context& ctx, const state::State& state) {
  const database::Queries& db = *state.Database;
  Result<database::Feed> feed = db.GetNextFeedToFetch(ctx);
  if (!feed) {
    Printf("Failed to lookup next feed to fetch\r\n");
    return;
  }
  FeedClaim claim(ctx, db, *feed);
  Printf("Fetching feed '%s'\r\n", {TerminalSafe(feed->Name)});

  Result<RSSFeed> doc = fetchFeed(ctx, feed->Url);
  if (!doc) {
    Printf("Failed to fetch feed '%s'\r\n", {TerminalSafe(feed->Name)});
    // A feed that keeps failing goes to the back of the line, so it cannot
    // starve the others. A pass cut short by cancellation records nothing.
    if (!ctx.Cancelled() && db.MarkFeedAsFetched(ctx, {NullTimestamp{Now(), true}, feed->ID})) claim.Recorded();
    return;
  }

  // The marking, one read of which items the feed holds already, and a post
  // for each item it lacks (or a date for a stored post without one) go out
  // on one connection, in that order, each statement its own transaction;
  // each line is printed in document order once its outcome is known (see
  // store.cc).
  std::unique_ptr<database::Batch> batch = db.NewBatch(ctx);
  bool marked = false;
  db.MarkFeedAsFetched(*batch, {NullTimestamp{Now(), true}, feed->ID}, [&marked, &claim](Status s) {
    marked = s.ok();
    if (marked) claim.Recorded();
  });
  storeItems(ctx, db, *batch, *feed, doc->Channel.Item);
  if (!marked) Printf("Failed to mark feed as fetched.\r\n");
}

}  // namespace drumo::rss
