// One aggregation pass: fetch the feed that has waited longest and store its
// items as posts. Every outcome is a fixed line; no error text is shown.
#include <string>
#include <vector>

#include "internal/common/format.h"
#include "internal/common/publication_date.h"
#include "internal/common/text.h"
#include "internal/common/timestamp.h"
#include "internal/common/uuid.h"
#include "internal/rss/rss.h"

namespace drumo::rss {
namespace {

NullTimestamp publishedAt(const std::string& pubDate) {
  std::optional<Timestamp> t = ParsePublicationDate(pubDate);
  if (!t) return {};
  return NullTimestamp{*t, true};
}

// Queues one item's post in the pass's batch; its line is printed once the
// outcome is known, in document order. The title is printed through
// TerminalSafe because it comes from a remote server and the terminal would
// obey control sequences in it.
void queuePost(database::Batch& batch, const database::Queries& db, const database::Feed& feed, const RSSItem& item) {
  auto report = [title = TerminalSafe(item.Title)](bool saved) {
    if (saved) {
      Printf("  Saved post '%s'\r\n", {title});
    } else {
      Printf("  Skipping saving post '%s'\r\n", {title});
    }
  };
  Result<UUID> id = NewRandomUUID();
  if (!id) {
    batch.Wait();  // the items queued before this one report first
    report(false);
    return;
  }
  database::CreatePostParams params;
  params.ID = *id;
  params.CreatedAt = Now();
  params.UpdatedAt = Now();
  params.Title = item.Title;
  params.Url = item.Link;
  params.Description = item.Description;
  params.PublishedAt = publishedAt(item.PubDate);
  params.FeedID = feed.ID;
  db.CreatePost(batch, params, [report](Result<database::Post> post) { report(post.has_value()); });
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

  // The marking and then every item's post go out on one connection, in
  // document order, each statement its own transaction; each line is printed
  // once its statement's outcome is in.
  std::unique_ptr<database::Batch> batch = db.NewBatch(ctx);
  bool marked = false;
  db.MarkFeedAsFetched(*batch, {NullTimestamp{Now(), true}, feed->ID}, [&marked](Status s) { marked = s.ok(); });
  const std::vector<RSSItem>& items = doc->Channel.Item;
  size_t next = 0;
  for (; next < items.size() && !ctx.Cancelled(); ++next) queuePost(*batch, db, *feed, items[next]);
  batch->Wait();
  // Once cancelled, every item not yet queued would fail at once without
  // reaching the server; their lines go out in one write, not one each.
  std::string skipped;
  for (; next < items.size(); ++next) {
    skipped += Sprintf("  Skipping saving post '%s'\r\n", {TerminalSafe(items[next].Title)});
  }
  if (!skipped.empty()) Printf("%s", {skipped});
  if (!marked) Printf("Failed to mark feed as fetched.\r\n");
}

}  // namespace drumo::rss
