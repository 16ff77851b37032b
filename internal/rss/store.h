// The store step of a scrape pass: a document's items become posts of their
// feed, with one line per item in document order.
#pragma once

#include <cstddef>
#include <vector>

#include "internal/common/context.h"
#include "internal/database/db.h"
#include "internal/rss/feed.h"

namespace drumo::rss {

/// The bounds of one statement of new posts.
struct StoreLimits {
  /// Posts per statement.
  size_t chunkRows = 1000;
  /// Bytes of titles, links and descriptions per statement; a larger item
  /// goes in a statement of its own.
  size_t chunkBytes = 4 << 20;
};

/// Stores items as posts of feed, each dated from its pubDate (no date when
/// that does not read), and prints "  Saved post '%s'\r\n" or "  Skipping
/// saving post '%s'\r\n" for each, in document order. The statements queued
/// in batch before run first, and have run on return. True when every item
/// is stored, now or before, with every date it was due; false when one
/// failed for any other reason (a cancel, a lost connection, a refusal of
/// the server other than "stored already").
bool storeItems(const Context& ctx, const database::Queries& db, database::Batch& batch, const database::Feed& feed,
                const std::vector<RSSItem>& items, const StoreLimits& limits = {});

}  // namespace drumo::rss
