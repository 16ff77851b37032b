// The store step of a scrape pass: a document's items become posts of their
// feed, with one line per item in document order.
#pragma once

#include <vector>

#include "internal/common/context.h"
#include "internal/database/db.h"
#include "internal/rss/feed.h"

namespace drumo::rss {

/// Stores items as posts of feed, each dated from its pubDate (no date when
/// that does not read), and prints "  Saved post '%s'\r\n" or "  Skipping
/// saving post '%s'\r\n" for each, in document order. The statements go out
/// through batch, after those queued in it before; all have run on return.
/// True when every item ended stored, now or before (a refusal for a post
/// already stored is no failure).
bool storeItems(const Context& ctx, const database::Queries& db, database::Batch& batch, const database::Feed& feed,
                const std::vector<RSSItem>& items);

}  // namespace drumo::rss
