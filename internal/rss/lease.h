// The lease a scrape pass holds on the feed it picked, and the keeper that
// renews it while the pass runs.
//
// The pick claims the feed for one lease, by the server's clock. A keeper,
// on a thread of its own, renews the claim every RenewEvery, through the
// pool on a connection of its own, so that the pass's fetch (up to 10
// minutes) and its storing never have to stop for it. A pass shorter than
// RenewEvery sends no renewal. When the claim is no longer the pass's (the
// renewal finds another's claim, or none) or the lease has run out without
// a renewal that went through (the database unreachable), the keeper cancels
// the pass's context: the pass stops where it is and stores nothing more.
//
// The lease is counted on the agg's clock from the moment each renewal was
// sent, which is never later than the server's own count, so the pass stops
// no later than its claim runs out on the server.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "internal/common/context.h"
#include "internal/common/uuid.h"
#include "internal/database/db.h"

namespace drumo::rss {

/// The timings of a pass's lease. Once an agg dies or loses the database,
/// its feed is free again within Lease of the last renewal that went
/// through: at most Lease, and a pass renewing every RenewEvery keeps at
/// least Lease - RenewEvery in hand for a renewal that has to be retried.
struct LeaseOptions {
  /// How long a claim holds from the pick or from a renewal.
  std::chrono::milliseconds Lease{std::chrono::seconds(60)};
  /// How often a running pass renews its claim.
  std::chrono::milliseconds RenewEvery{std::chrono::seconds(20)};
  /// How long one attempt to give the claim back may take, connecting
  /// included; a statement still running then is cut short within
  /// DatabaseLimits::deadlineCancelLimit more. A stop waits for it, so it is
  /// short.
  /// (A renewal may take what is left of the lease.)
  std::chrono::milliseconds AttemptBound{std::chrono::seconds(2)};
  /// The pause before a renewal or a give-back that failed is tried again.
  std::chrono::milliseconds RetryPause{std::chrono::seconds(1)};
  /// How long a pass whose database went away keeps trying to give its
  /// feed back while agg goes on (a restart is over by then); never past the
  /// lease, after which there is no claim left to give back.
  std::chrono::milliseconds ReleaseRetryLimit{std::chrono::seconds(30)};
};

/// Renews one claim from Start until Stop, on a thread kept for the passes
/// that follow one another (so that a pass does not pay a thread's start),
/// or on one of its own when that one is busy. Start,
/// Stop and the marking calls belong to the pass's task; the keeper's
/// thread only renews and cancels the pass.
class LeaseKeeper {
 public:
  using Clock = Context::Clock;

  /// The claim claimID on the feed feedID, picked by a statement sent at
  /// pickedAt; pass is the context the keeper cancels when the lease is lost.
  /// db, opts and pass must outlive the keeper.
  LeaseKeeper(const database::Queries& db, const LeaseOptions& opts, const UUID& feedID, const UUID& claimID,
              Clock::time_point pickedAt, Context& pass);
  /// Stops the thread (see Stop).
  ~LeaseKeeper() { Stop(); }
  LeaseKeeper(const LeaseKeeper&) = delete;
  LeaseKeeper& operator=(const LeaseKeeper&) = delete;

  /// Starts renewing; an error when the thread cannot start.
  Status Start();
  /// Ends the renewals (one in flight is cut short) and joins the thread.
  void Stop();

  /// The pass is recording its fetch: renewals pause, and a renewal that
  /// meets the claim that the marking ended is no loss.
  void MarkingSent() { marking_.store(kInFlight); }
  /// The marking's outcome: once recorded, the claim has ended and the
  /// keeper has nothing left to renew; otherwise renewals go on.
  void MarkingDone(bool recorded) { marking_.store(recorded ? kRecorded : kNone); }

  /// The claim is no longer the pass's: marks the lease lost and cancels the pass.
  void Lose();
  bool Lost() const { return lost_.load(); }
  /// The moment the lease runs out, on this clock. Read it after Stop.
  Clock::time_point Expiry() const { return expiry_; }

 private:
  enum Marking : int { kNone, kInFlight, kRecorded };

  void run();
  // Waits until at, a stop or the pass's cancellation; false for the latter two.
  bool waitUntil(Clock::time_point at) const;

  const database::Queries& db_;
  const LeaseOptions& opts_;
  const UUID feedID_;
  const UUID claimID_;
  Context& pass_;
  std::shared_ptr<Context> stop_ = Context::Background();
  Clock::time_point expiry_;  // written by the thread while it runs
  std::atomic<int> marking_{kNone};
  std::atomic<bool> lost_{false};
  std::thread thread_;     // a thread of the keeper's own, when the shared one was busy
  bool onShared_ = false;  // running on the thread kept for the passes
};

}  // namespace drumo::rss
