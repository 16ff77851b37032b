#include "internal/rss/claim.h"

#include <poll.h>

#include <algorithm>

namespace drumo::rss {

namespace {

// Whether err says that the database could not be reached or went away,
// rather than that it refused the statement or found no claim of ours. A
// statement cut short by its bound ("context canceled") is neither:
// something held it, and the bound is the point.
bool databaseAway(const Error& err) {
  return !err.Is(ErrorKind::kCanceled) && !err.Is(ErrorKind::kNoRows) && !database::Refused(err);
}

}  // namespace

FeedClaim::FeedClaim(const Context& agg, const database::Queries& db, const database::NextFeed& next,
                     const UUID& claimID, const LeaseOptions& opts, LeaseKeeper::Clock::time_point pickedAt)
    : agg_(agg),
      db_(db),
      feed_(next.Picked),
      claimed_(next.Claimed),
      claimID_(next.Claimed ? claimID : UUID{}),
      opts_(opts),
      pass_(Context::WithCancel(agg)),
      keeper_(db, opts, next.Picked.ID, claimID, pickedAt, *pass_) {}

Status FeedClaim::Keep() {
  if (!claimed_) return {};
  return keeper_.Start();
}

database::MarkFeedAsFetchedParams FeedClaim::Marking(NullTimestamp at) const {
  return {at, feed_.ID, claimID_, opts_.Lease};
}

void FeedClaim::Marked(const Status& outcome, NullTimestamp at) {
  keeper_.MarkingDone(outcome.ok());
  if (outcome) {
    markedAt_ = at;
  } else if (outcome.error().Is(ErrorKind::kNoRows)) {
    keeper_.Lose();
  }
}

void FeedClaim::End(bool stored) {
  keeper_.Stop();
  if (!claimed_ || keeper_.Lost() || (markedAt_.valid && stored)) return;
  // Giving back records the time the feed had when it was picked: the claim
  // ends (or, after the marking, the marking is undone) and nothing else
  // changes, so the feed is first in line again and what the pass did not
  // store comes at the next pass. Each attempt runs on a context of its own,
  // since the pass's may be cancelled, and within AttemptBound, so that a
  // stop never waits on the database: a lock on the row held all that time,
  // or a server that does not answer, leaves the claim to run out. Before a
  // marking, nothing is left to give back once the lease has run out.
  auto giveUp = LeaseKeeper::Clock::now() + opts_.ReleaseRetryLimit;
  if (!markedAt_.valid) giveUp = std::min(giveUp, keeper_.Expiry());
  for (;;) {
    auto attempt = Context::WithTimeout(opts_.AttemptBound);
    Status released =
        db_.ReleaseFeedClaim(*attempt, {feed_.LastFetchedAt, feed_.ID, claimID_, opts_.Lease, markedAt_});
    if (released || !databaseAway(released.error()) || LeaseKeeper::Clock::now() >= giveUp) return;
    // A stop, or a failing wait, ends the retries.
    pollfd fd{agg_.WaitFd(), POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(opts_.RetryPause.count())) != 0) return;
  }
}

}  // namespace drumo::rss
