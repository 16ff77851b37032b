// The claim a scrape pass holds on the feed it picked: the pass's context,
// the keeper that renews the claim's lease while the pass runs, and the
// give-back, an explicit step that every way out of the pass ends with.
//
// Recording the fetch ends the claim (the schema's trigger ends it with any
// update of last_fetched_at). A pass that records none (its fetch failed and
// recording that failed too, a stop came before the fetch was recorded, the
// connection was lost) gives the feed back, so that it is in line again at
// once instead of held from every agg until the lease runs out; so does a
// pass that recorded its fetch but could not store every item, so that the
// items come at the next pass rather than a round later. Each acts only on
// the pass's own claim (see kReleaseFeedClaim), and a pass whose lease was
// lost gives nothing back. Used by the pass's task only.
#pragma once

#include <memory>

#include "internal/common/context.h"
#include "internal/database/db.h"
#include "internal/rss/lease.h"

namespace drumo::rss {

class FeedClaim {
 public:
  /// The claim claimID on next's feed, picked by a statement sent at
  /// pickedAt. agg is the aggregation context: its cancellation cancels the
  /// pass and ends the give-back's retries at once. Everything passed in
  /// must outlive the claim.
  FeedClaim(const Context& agg, const database::Queries& db, const database::NextFeed& next, const UUID& claimID,
            const LeaseOptions& opts, LeaseKeeper::Clock::time_point pickedAt);
  FeedClaim(const FeedClaim&) = delete;
  FeedClaim& operator=(const FeedClaim&) = delete;

  /// The context of the pass's fetch and statements: cancelled with agg's,
  /// and when the lease is lost.
  const Context& Pass() const { return *pass_; }

  /// Starts renewing the lease; an error when that cannot start.
  Status Keep();

  /// The marking's parameters for a fetch recorded at `at`; call MarkingSent
  /// just before it goes out and Marked with its outcome.
  database::MarkFeedAsFetchedParams Marking(NullTimestamp at) const;
  void MarkingSent() { keeper_.MarkingSent(); }
  /// A marking that found the claim gone loses the lease: the pass stops.
  void Marked(const Status& outcome, NullTimestamp at);

  /// Ends the claim: stops the renewals and, unless the fetch was recorded
  /// and every item stored (stored), gives the feed back. Waits on the
  /// database for at most opts.AttemptBound (plus the cut) when agg is
  /// cancelled.
  void End(bool stored);

 private:
  const Context& agg_;
  const database::Queries& db_;
  const database::Feed& feed_;
  const bool claimed_;
  const UUID claimID_;
  const LeaseOptions& opts_;
  std::shared_ptr<Context> pass_;
  LeaseKeeper keeper_;
  NullTimestamp markedAt_;  // the fetch this pass recorded, if any
};

}  // namespace drumo::rss
