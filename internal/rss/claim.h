// The claim a scrape pass holds on the feed it picked, ended on every way
// out of the pass.
//
// Recording the fetch ends the claim (the schema's trigger ends it with any
// update of last_fetched_at). A pass that records none (its fetch failed and
// recording that failed too, a stop came before the fetch was recorded, the
// connection was lost) gives the claim back as it ends, so that
// the feed is in line again at once instead of held from every agg until
// the claim runs out. Used by the pass's task only.
#pragma once

#include <chrono>

#include "internal/common/context.h"
#include "internal/database/db.h"

namespace drumo::rss {

class FeedClaim {
 public:
  /// How long one attempt to give the claim back may take, connecting
  /// included; a statement still running then is cut short within
  /// Conn::kDeadlineCancelLimit more. A stop waits for it, so it is short.
  static constexpr std::chrono::seconds kReleaseBound{2};
  /// How long a pass whose database went away keeps trying, once a second,
  /// while agg goes on: a restart is over by then.
  static constexpr std::chrono::seconds kReleaseRetryLimit{30};

  /// ctx is the pass's: its cancellation ends the retries at once.
  FeedClaim(const Context& ctx, const database::Queries& db, const database::Feed& feed)
      : ctx_(ctx), db_(db), feed_(feed) {}
  /// Gives the claim back unless the fetch was recorded.
  ~FeedClaim();
  FeedClaim(const FeedClaim&) = delete;
  FeedClaim& operator=(const FeedClaim&) = delete;

  /// The pass recorded its fetch: the claim has ended.
  void Recorded() { recorded_ = true; }

 private:
  const Context& ctx_;
  const database::Queries& db_;
  const database::Feed& feed_;
  bool recorded_ = false;
};

}  // namespace drumo::rss
