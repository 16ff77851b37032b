// The store step of a scrape pass.
//
// One statement first reads which of the items the feed holds already
// (GetStoredPosts), so that a pass over an unchanged feed costs that read
// and nothing per item. An item already stored prints its skipping line
// without an insert of its own. The others go out in chunks, in document
// order, each chunk one CreatePosts within StoreLimits: one statement and
// one commit for many posts, where one per post made a pass of many new
// items wait for a round trip and a flush of the server's log per item. A
// post the chunk returns is saved; one it does not return was stored
// already. When the server refuses the read, nothing is known and every item
// goes into the chunks; when the read fails otherwise (below), so does the
// step.
//
// When the server refuses a chunk (a trigger refuses one of its rows, the
// feed is gone), nothing of it is stored, and its items go one at a time
// through CreatePost, so that each gets the line and the row it gets alone.
// Any other failure (a cancel, a connection lost or gone silent, a server
// shutting down) also leaves the chunk unstored; it ends the step, since
// every statement after it would fail alike or be cut short: the chunk's
// items and all after them print the skipping line, and the next pass
// stores them. The rows of a chunk become visible together, when it commits.
//
// The read and the inserts are separate statements, and other aggs, reset
// and unfollow run between them; each answer of the read may be out of date
// by the time its item's chunk goes out, and each still gives the lines and
// the rows of one CreatePost per item:
// - "not stored", for an item stored since (another agg storing the same
//   document): the chunk does not return it, which prints the skipping
//   line, as without the read.
// - "stored", for a post removed since: posts are removed only with their
//   feed (deleting the feed, or its owner through reset; unfollow removes a
//   follow only), and once the feed is gone every insert for it fails on
//   the reference to it, which prints the skipping line too.
// A post's link, title and description are never rewritten, so no post
// stops being "stored" in any other way.
//
// A stored post without a date whose item's date now reads gets that date
// (SetPostPublishedAt), once: the update writes only while the post has no
// date, so of two aggs only the first writes. The line stays the skipping
// line.
#include "internal/rss/store.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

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

// Whether err is the refusal of a post that its feed holds already.
bool storedAlready(const Error& err) {
  return err.Is(ErrorKind::kServer) && err.sqlstate == database::kPostStoredState;
}

// The item lines of a pass, printed in document order: a line known at once
// waits for the lines of the items before it. The titles are printed
// through TerminalSafe because they come from a remote server and the
// terminal would obey control sequences in them.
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

// The read's question and answer, owned with its callback as well, so that
// they last as long as the statement may.
struct StoredRead {
  std::vector<size_t> itemOf;  // the item of each identity, in the read's order
  std::vector<StoredPost> known;
  std::optional<Error> failed;
};

// Reads which items the feed holds, through batch, and waits for it (and for
// what was queued before it). Items are known by the identities the unique
// indexes of posts refuse a repeat by: the link, or for an item without one,
// the title and the description.
StoredRead readStored(database::Batch& batch, const database::Queries& db, const database::Feed& feed,
                                   const std::vector<RSSItem>& items) {
  auto read = std::make_shared<StoredRead>();
  read->known.resize(items.size());
  database::GetStoredPostsParams params{feed.ID, {}, {}, {}};
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].Link.empty()) continue;
    params.UrlDigests.push_back(MD5Hex(items[i].Link));
    read->itemOf.push_back(i);
  }
  for (size_t i = 0; i < items.size(); ++i) {
    if (!items[i].Link.empty()) continue;
    params.TitleDigests.push_back(MD5Hex(items[i].Title));
    params.DescriptionDigests.push_back(MD5Hex(items[i].Description));
    read->itemOf.push_back(i);
  }
  db.GetStoredPosts(batch, params, [read](Result<std::vector<database::GetStoredPostsRow>> rows) {
    if (!rows) {
      read->failed = rows.error();
      return;
    }
    for (const database::GetStoredPostsRow& row : *rows) {
      if (row.Identity < read->itemOf.size()) read->known[read->itemOf[row.Identity]] = {true, row.UndatedID};
    }
  });
  batch.Wait();
  // A post that several items name (they share a link) is dated from the
  // first of them, the one it was stored from.
  std::set<std::array<uint8_t, 16>> named;
  for (StoredPost& post : read->known) {
    if (post.undatedID != UUID{} && !named.insert(post.undatedID.bytes).second) post.undatedID = UUID{};
  }
  return std::move(*read);
}

// The writes of the step: the new posts, gathered into chunks, and the dates
// of stored posts. Sets the line of every item it is given.
class PostWriter {
 public:
  PostWriter(const Context& ctx, const database::Queries& db, const database::Feed& feed, const StoreLimits& limits,
             ItemLines& lines)
      : ctx_(ctx), db_(db), limits_(limits), lines_(lines) {
    chunk_.FeedID = feed.ID;
  }

  /// Gathers the post of item index, after sending the chunk it does not
  /// fit in.
  void Add(size_t index, const RSSItem& item, NullTimestamp published) {
    const size_t bytes = item.Title.size() + item.Link.size() + item.Description.size();
    if (!items_.empty() && (items_.size() >= limits_.chunkRows || bytes_ + bytes > limits_.chunkBytes)) Flush();
    if (ended()) return skip(index);
    Result<UUID> id = NewRandomUUID();
    if (!id) return skip(index);
    chunk_.IDs.push_back(*id);
    chunk_.CreatedAts.push_back(Now());
    chunk_.UpdatedAts.push_back(Now());
    chunk_.Titles.push_back(item.Title);
    chunk_.Urls.push_back(item.Link);
    chunk_.Descriptions.push_back(item.Description);
    chunk_.PublishedAts.push_back(published);
    items_.push_back(index);
    bytes_ += bytes;
  }

  /// Dates the stored post id, which has no date.
  void Date(const UUID& id, const Timestamp& published) {
    if (ended()) {
      ok_ = false;
      return;
    }
    if (Status dated = db_.SetPostPublishedAt(ctx_, {published, id}); !dated) fail(dated.error());
  }

  /// Sends the chunk gathered, if any, and sets its items' lines.
  void Flush() {
    if (items_.empty()) return;
    lines_.Print();  // the lines before the chunk's are all known now
    if (ended()) {
      for (size_t index : items_) skip(index);
    } else if (items_.size() == 1) {
      // A single new item (as a feed that gained one since its last pass
      // has) goes in the plain insert, which the server plans faster.
      oneByOne();
    } else if (Result<std::vector<UUID>> stored = db_.CreatePosts(ctx_, chunk_)) {
      std::vector<std::array<uint8_t, 16>> saved;
      for (const UUID& id : *stored) saved.push_back(id.bytes);
      std::ranges::sort(saved);
      for (size_t k = 0; k < items_.size(); ++k) {
        if (std::ranges::binary_search(saved, chunk_.IDs[k].bytes)) {
          lines_.Saved(items_[k]);
        } else {
          lines_.Skipped(items_[k]);
        }
      }
    } else if (database::Refused(stored.error())) {
      oneByOne();
    } else {
      fail(stored.error());
      for (size_t index : items_) skip(index);
    }
    const UUID feed = chunk_.FeedID;
    chunk_ = {};
    chunk_.FeedID = feed;
    items_.clear();
    bytes_ = 0;
    lines_.Print();
  }

  /// Gives every item from now on up, after a failure that every write
  /// would share.
  void End() {
    ended_ = true;
    ok_ = false;
  }

  /// False once a write has failed, or an item was given up.
  bool Ok() const { return ok_; }

 private:
  // Whether every write from now on would fail at once.
  bool ended() const { return ended_ || ctx_.Cancelled(); }

  void skip(size_t index) {
    lines_.Skipped(index);
    ok_ = false;
  }

  void fail(const Error& err) {
    ok_ = false;
    if (!database::Refused(err)) ended_ = true;
  }

  // Sends each post of the chunk alone, in document order.
  void oneByOne() {
    for (size_t k = 0; k < items_.size(); ++k) {
      if (ended()) {
        skip(items_[k]);
        continue;
      }
      database::CreatePostParams post{chunk_.IDs[k],
                                      chunk_.CreatedAts[k],
                                      chunk_.UpdatedAts[k],
                                      std::move(chunk_.Titles[k]),
                                      std::move(chunk_.Urls[k]),
                                      std::move(chunk_.Descriptions[k]),
                                      chunk_.PublishedAts[k],
                                      chunk_.FeedID};
      if (Result<database::Post> created = db_.CreatePost(ctx_, post)) {
        lines_.Saved(items_[k]);
      } else {
        lines_.Skipped(items_[k]);
        if (!storedAlready(created.error())) fail(created.error());
      }
    }
  }

  const Context& ctx_;
  const database::Queries& db_;
  const StoreLimits& limits_;
  ItemLines& lines_;
  database::CreatePostsParams chunk_;
  std::vector<size_t> items_;  // the item of each post of the chunk
  size_t bytes_ = 0;           // the chunk's texts
  bool ended_ = false;
  bool ok_ = true;
};

}  // namespace

bool storeItems(const Context& ctx, const database::Queries& db, database::Batch& batch, const database::Feed& feed,
                const std::vector<RSSItem>& items, const StoreLimits& limits) {
  if (items.empty()) {
    batch.Wait();
    return true;
  }
  StoredRead read = readStored(batch, db, feed, items);
  const std::vector<StoredPost>& known = read.known;
  ItemLines lines(items);
  PostWriter writer(ctx, db, feed, limits, lines);
  // The connection the read (or the marking before it) lost or was cut off
  // from takes the step with it: nothing more is sent.
  if (read.failed && !database::Refused(*read.failed)) writer.End();
  for (size_t i = 0; i < items.size(); ++i) {
    NullTimestamp published = publishedAt(items[i].PubDate);
    if (!known[i].stored) {
      writer.Add(i, items[i], published);
      continue;
    }
    if (known[i].undatedID != UUID{} && published.valid) writer.Date(known[i].undatedID, published.time);
    lines.Skipped(i);
  }
  writer.Flush();
  lines.Print();
  return writer.Ok();
}

}  // namespace drumo::rss
