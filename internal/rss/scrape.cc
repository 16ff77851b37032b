// One aggregation pass: fetch the feed that has waited longest and store its
// items as posts. Every outcome is a fixed line; no error text is shown.
#include <chrono>
#include <string>
#include <vector>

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

// How long giving a claim back may take, connecting included: past it the
// statement is cut short (another second at most, see Conn) and the claim
// runs out by itself. A stop waits for it, so it is short.
constexpr std::chrono::seconds kReleaseBound{2};

// The feed this pass claimed. A pass that records its fetch ends the claim
// that way (the schema's trigger ends it with any update of
// last_fetched_at); on every other way out (the fetch failed and recording
// it failed too, the fetch or the storing was cut short by cancellation, the
// connection was lost) the claim is given back as the pass ends, so that the
// feed is at once in line again instead of held from every agg until the
// claim runs out. Giving back records the time the feed already had: the
// claim ends and nothing else changes, so the feed stays first in line and
// what the pass did not store comes at the next pass. It runs on a context
// of its own, since the pass's may be cancelled, and within kReleaseBound, so
// that a stop never waits on the database: a lock on the row held elsewhere,
// or a server that does not answer, leaves the claim to run out instead.
class Claim {
 public:
  Claim(const database::Queries& db, const database::Feed& feed) : db_(db), feed_(feed) {}
  ~Claim() {
    if (recorded_) return;
    [[maybe_unused]] Status ignored =
        db_.MarkFeedAsFetched(*Context::WithTimeout(kReleaseBound), {feed_.LastFetchedAt, feed_.ID});
  }
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;

  /// The pass recorded its fetch: the claim has ended.
  void Recorded() { recorded_ = true; }

 private:
  const database::Queries& db_;
  const database::Feed& feed_;
  bool recorded_ = false;
};

}  // namespace

void ScrapeNextFeed(const Context& ctx, const state::State& state) {
  const database::Queries& db = *state.Database;
  Result<database::Feed> feed = db.GetNextFeedToFetch(ctx);
  if (!feed) {
    Printf("Failed to lookup next feed to fetch\r\n");
    return;
  }
  Claim claim(db, *feed);
  Printf("Fetching feed '%s'\r\n", {TerminalSafe(feed->Name)});

  Result<RSSFeed> doc = fetchFeed(ctx, feed->Url);
  if (!doc) {
    Printf("Failed to fetch feed '%s'\r\n", {TerminalSafe(feed->Name)});
    // A feed that keeps failing goes to the back of the line, so it cannot
    // starve the others. A pass cut short by cancellation records nothing.
    if (!ctx.Cancelled() && db.MarkFeedAsFetched(ctx, {NullTimestamp{Now(), true}, feed->ID})) claim.Recorded();
    return;
  }

  // The marking and then every item's post go out on one connection, in
  // document order, each statement its own transaction; each line is printed
  // once its statement's outcome is in.
  std::unique_ptr<database::Batch> batch = db.NewBatch(ctx);
  bool marked = false;
  db.MarkFeedAsFetched(*batch, {NullTimestamp{Now(), true}, feed->ID}, [&marked, &claim](Status s) {
    marked = s.ok();
    if (marked) claim.Recorded();
  });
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
