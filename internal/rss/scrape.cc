// One aggregation pass: fetch the feed that has waited longest and store its
// items as posts. Every outcome is a fixed line; no error text is shown.
#include <string>

#include "internal/common/format.h"
#include "internal/common/rfc3339.h"
#include "internal/common/text.h"
#include "internal/common/timestamp.h"
#include "internal/common/uuid.h"
#include "internal/rss/rss.h"

namespace drumo::rss {
namespace {

NullTimestamp publishedAt(const std::string& pubDate) {
  std::optional<Timestamp> t = ParseRFC3339(pubDate);
  if (!t) return {};
  return NullTimestamp{*t, true};
}

// Stores one item; its title is printed through TerminalSafe because it comes
// from a remote server and the terminal would obey control sequences in it.
void savePost(const Context& ctx, const database::Queries& db, const database::Feed& feed, const RSSItem& item) {
  Result<UUID> id = NewRandomUUID();
  bool saved = false;
  if (id) {
    database::CreatePostParams params;
    params.ID = *id;
    params.CreatedAt = Now();
    params.UpdatedAt = Now();
    params.Title = item.Title;
    params.Url = item.Link;
    params.Description = item.Description;
    params.PublishedAt = publishedAt(item.PubDate);
    params.FeedID = feed.ID;
    saved = db.CreatePost(ctx, params).has_value();
  }
  if (saved) {
    Printf("  Saved post '%s'\r\n", {TerminalSafe(item.Title)});
  } else {
    Printf("  Skipping saving post '%s'\r\n", {TerminalSafe(item.Title)});
  }
}

}  // namespace

void ScrapeNextFeed(const Context& ctx, const state::State& state) {
  const database::Queries& db = *state.Database;
  Result<database::Feed> feed = db.GetNextFeedToFetch(ctx);
  if (!feed) {
    Printf("Failed to lookup next feed to fetch\r\n");
    return;
  }
  Printf("Fetching feed '%s'\r\n", {feed->Name});

  Result<RSSFeed> doc = fetchFeed(ctx, feed->Url);
  if (!doc) {
    Printf("Failed to fetch feed '%s'\r\n", {feed->Name});
    // A feed that keeps failing goes to the back of the line, so it cannot
    // starve the others. A pass cut short by cancellation records nothing.
    if (!ctx.Cancelled()) {
      [[maybe_unused]] Status ignored = db.MarkFeedAsFetched(ctx, {NullTimestamp{Now(), true}, feed->ID});
    }
    return;
  }

  Status marked = db.MarkFeedAsFetched(ctx, {NullTimestamp{Now(), true}, feed->ID});
  for (const RSSItem& item : doc->Channel.Item) savePost(ctx, db, *feed, item);
  if (!marked) Printf("Failed to mark feed as fetched.\r\n");
}

}  // namespace drumo::rss
