// The store step of a scrape pass.
//
// One statement first reads which of the items the feed holds already
// (GetStoredPosts), so that a pass over an unchanged feed costs that read
// and nothing per item. An item already stored prints its skipping line
// without an insert of its own; every other item goes to CreatePost. When
// the read fails, nothing is known and every item goes to CreatePost.
//
// The read and the inserts are separate statements, and other aggs, reset
// and unfollow run between them; each answer of the read may be out of date
// by the time its item's turn comes, and each still gives the lines and the
// rows of one CreatePost per item:
// - "not stored", for an item stored since (another agg storing the same
//   document): its CreatePost is refused, which prints the skipping line, as
//   without the read.
// - "stored", for a post removed since: posts are removed only with their
//   feed (deleting the feed, or its owner through reset; unfollow removes a
//   follow only), and once the feed is gone every CreatePost for it fails on
//   the reference to it, which prints the skipping line too.
// A post's link, title and description are never rewritten, so no post
// stops being "stored" in any other way. A cancellation changes nothing
// here: items not yet queued print the skipping line, as without the read.
//
// A stored post without a date whose item's date now reads gets that date
// (SetPostPublishedAt), once: the update writes only while the post has no
// date, so of two aggs only the first writes. The line stays the skipping
// line.
#include "internal/rss/store.h"

#include <array>
#include <cstdint>
#include <set>
#include <string>

#include "internal/common/format.h"
#include "internal/common/md5.h"
#include "internal/common/publication_date.h"
#include "internal/common/text.h"
#include "internal/common/uuid.h"

namespace drumo::rss {
namespace {

NullTimestamp publishedAt(const std::string& pubDate) {
  std::optional<Timestamp> t = ParsePublicationDate(pubDate);
  if (!t) return {};
  return NullTimestamp{*t, true};
}

// The item lines of a pass, printed in document order: a line known at once
// waits for the lines of the statements queued before it. The titles are
// printed through TerminalSafe because they come from a remote server and
// the terminal would obey control sequences in them.
class ItemLines {
 public:
  explicit ItemLines(const std::vector<RSSItem>& items) : items_(items), outcomes_(items.size(), kPending) {}

  void Saved(size_t item) { outcomes_[item] = kSaved; }
  void Skipped(size_t item) { outcomes_[item] = kSkipped; }

  /// Prints every line whose turn has come, a few large writes for many
  /// lines.
  void Print() {
    std::string text;
    for (; next_ < items_.size() && outcomes_[next_] != kPending; ++next_) {
      const char* format = outcomes_[next_] == kSaved ? "  Saved post '%s'\r\n" : "  Skipping saving post '%s'\r\n";
      text += Sprintf(format, {TerminalSafe(items_[next_].Title)});
      if (text.size() >= kWriteSize) Printf("%s", {std::exchange(text, {})});
    }
    if (!text.empty()) Printf("%s", {text});
  }

 private:
  enum Outcome : uint8_t { kPending, kSaved, kSkipped };
  static constexpr size_t kWriteSize = 64 * 1024;

  const std::vector<RSSItem>& items_;
  std::vector<Outcome> outcomes_;
  size_t next_ = 0;  // the first item whose line is not printed
};

// What the read knows of an item.
struct StoredPost {
  bool stored = false;
  UUID undatedID;  // the post's ID when it has no date; all zero otherwise
};

// Reads which items the feed holds, through batch, and waits for it (and for
// what was queued before it). Items are known by the identities the unique
// indexes of posts refuse a repeat by: the link, or for an item without one,
// the title and the description.
std::vector<StoredPost> readStored(database::Batch& batch, const database::Queries& db, const database::Feed& feed,
                                   const std::vector<RSSItem>& items) {
  database::GetStoredPostsParams params{feed.ID, {}, {}, {}};
  std::vector<size_t> itemOf;  // the item of each identity, in the read's order
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].Link.empty()) continue;
    params.UrlDigests.push_back(MD5Hex(items[i].Link));
    itemOf.push_back(i);
  }
  for (size_t i = 0; i < items.size(); ++i) {
    if (!items[i].Link.empty()) continue;
    params.TitleDigests.push_back(MD5Hex(items[i].Title));
    params.DescriptionDigests.push_back(MD5Hex(items[i].Description));
    itemOf.push_back(i);
  }
  std::vector<StoredPost> known(items.size());
  db.GetStoredPosts(batch, params, [&](Result<std::vector<database::GetStoredPostsRow>> rows) {
    if (!rows) return;
    for (const database::GetStoredPostsRow& row : *rows) {
      if (row.Identity < itemOf.size()) known[itemOf[row.Identity]] = {true, row.UndatedID};
    }
  });
  batch.Wait();
  // A post that several items name (they share a link) is dated from the
  // first of them, the one it was stored from.
  std::set<std::array<uint8_t, 16>> named;
  for (StoredPost& post : known) {
    if (post.undatedID != UUID{} && !named.insert(post.undatedID.bytes).second) post.undatedID = UUID{};
  }
  return known;
}

// Queues item's post; its line is set once the outcome is in, and failed
// set when the post was neither stored nor refused as stored already.
void queuePost(database::Batch& batch, const database::Queries& db, const database::Feed& feed, const RSSItem& item,
               NullTimestamp published, ItemLines& lines, size_t index, bool& failed) {
  Result<UUID> id = NewRandomUUID();
  if (!id) {
    lines.Skipped(index);
    failed = true;
    return;
  }
  database::CreatePostParams params;
  params.ID = *id;
  params.CreatedAt = Now();
  params.UpdatedAt = Now();
  params.Title = item.Title;
  params.Url = item.Link;
  params.Description = item.Description;
  params.PublishedAt = published;
  params.FeedID = feed.ID;
  db.CreatePost(batch, params, [&lines, index, &failed](Result<database::Post> post) {
    if (post) {
      lines.Saved(index);
    } else {
      lines.Skipped(index);
      if (!post.error().Is(ErrorKind::kNoRows)) failed = true;
    }
    lines.Print();
  });
}

}  // namespace

bool storeItems(const Context& ctx, const database::Queries& db, database::Batch& batch, const database::Feed& feed,
                const std::vector<RSSItem>& items) {
  if (items.empty()) {
    batch.Wait();
    return true;
  }
  std::vector<StoredPost> known = readStored(batch, db, feed, items);
  ItemLines lines(items);
  bool failed = false;
  size_t next = 0;
  for (; next < items.size() && !ctx.Cancelled(); ++next) {
    const StoredPost& post = known[next];
    NullTimestamp published = publishedAt(items[next].PubDate);
    if (!post.stored) {
      queuePost(batch, db, feed, items[next], published, lines, next, failed);
      continue;
    }
    if (post.undatedID != UUID{} && published.valid) {
      db.SetPostPublishedAt(batch, {published.time, post.undatedID}, [](Status) {});
    }
    lines.Skipped(next);
  }
  batch.Wait();
  // Once cancelled, every item not yet queued would fail at once without
  // reaching the server.
  if (next < items.size()) failed = true;
  for (; next < items.size(); ++next) lines.Skipped(next);
  lines.Print();
  return !failed;
}

}  // namespace drumo::rss
