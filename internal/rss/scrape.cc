// One aggregation pass: fetch the feed that has waited longest and store its
// items as posts. Every outcome is a fixed line; no error text is shown.
#include <string>
#include <vector>

#include "internal/common/format.h"
#include "internal/common/publication_date.h"
#include "internal/common/text.h"
#include "internal/common/timestamp.h"
#include "internal/rss/rss.h"
#include "internal/rss/store.h"

namespace drumo::rss {
namespace {

NullTimestamp publishedAt(const std::string& pubDate) {
  std::optional<Timestamp> t = ParsePublicationDate(pubDate);
  if (!t) return {};
  return NullTimestamp{*t, true};
}

// A fetch cut short by cancellation records nothing, but its feed should not
// stay claimed, away from the other aggs, until the claim runs out. Recording
// the time the feed already had ends the claim and changes nothing else. The
// aggregation context is cancelled by now, so this one statement runs on a
// context of its own, on the connection the pass has just used. (A marking
// that fails leaves the claim to run out: the database is what failed.)
void releaseClaim(const database::Queries& db, const database::Feed& feed) {
  [[maybe_unused]] Status ignored = db.MarkFeedAsFetched(*Context::Background(), {feed.LastFetchedAt, feed.ID});
}

}  // namespace

void ScrapeNextFeed(const Context& ctx, const state::State& state) {
  const database::Queries& db = *state.Database;
  Result<database::Feed> feed = db.GetNextFeedToFetch(ctx);
  if (!feed) {
    Printf("Failed to lookup next feed to fetch\r\n");
    return;
  }
  Printf("Fetching feed '%s'\r\n", {TerminalSafe(feed->Name)});

  Result<RSSFeed> doc = fetchFeed(ctx, feed->Url);
  if (!doc) {
    Printf("Failed to fetch feed '%s'\r\n", {TerminalSafe(feed->Name)});
    // A feed that keeps failing goes to the back of the line, so it cannot
    // starve the others. A pass cut short by cancellation records nothing.
    if (ctx.Cancelled()) {
      releaseClaim(db, *feed);
    } else {
      [[maybe_unused]] Status ignored = db.MarkFeedAsFetched(ctx, {NullTimestamp{Now(), true}, feed->ID});
    }
    return;
  }

  // Mended from one CreatePost per item: the marking, one read of which
  // items the feed holds already, and a post for each item it lacks go out on
  // one connection, in that order, each statement its own transaction; each
  // line is printed in document order once its outcome is known (see
  // store.cc).
  std::unique_ptr<database::Batch> batch = db.NewBatch(ctx);
  bool marked = false;
  db.MarkFeedAsFetched(*batch, {NullTimestamp{Now(), true}, feed->ID}, [&marked](Status s) { marked = s.ok(); });
  std::vector<NullTimestamp> published;
  for (const RSSItem& item : doc->Channel.Item) published.push_back(publishedAt(item.PubDate));
  storeItems(ctx, db, *batch, *feed, doc->Channel.Item, published);
  if (!marked) Printf("Failed to mark feed as fetched.\r\n");
}

}  // namespace drumo::rss
