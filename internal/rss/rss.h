// Fetching one feed's RSS document, and one scrape pass over the feed that
// has waited longest.
#pragma once

#include <string_view>

#include "internal/common/context.h"
#include "internal/common/result.h"
#include "internal/rss/feed.h"
#include "internal/rss/lease.h"
#include "internal/state/state.h"

namespace drumo::rss {

/// GETs feedURL with the process-wide HTTP client and decodes the body as an
/// RSS document, HTML-decoding the channel's and items' titles and
/// descriptions. On error no record is returned.
Result<RSSFeed> fetchFeed(const Context& ctx, std::string_view feedURL);

/// One aggregation pass; reports every outcome by "\r\n"-terminated lines.
/// lease gives the timings of its claim (tests shorten them).
void ScrapeNextFeed(const Context& ctx, const state::State& state, const LeaseOptions& lease = {});

}  // namespace drumo::rss
