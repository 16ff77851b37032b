#include "internal/rss/lease.h"

#include <poll.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <system_error>

namespace drumo::rss {

namespace {

using std::chrono::milliseconds;

// The time from now until at, rounded up to a millisecond; none when it is past.
milliseconds until(LeaseKeeper::Clock::time_point at) {
  return std::max(milliseconds(0), std::chrono::ceil<milliseconds>(at - LeaseKeeper::Clock::now()));
}

// One thread that runs one keeper at a time, kept for the passes that follow
// one another: starting a thread costs about 40 µs, a handover a wake-up.
// It is made at the first pass and lives until the process ends (never
// destroyed, so nothing waits for it at exit).
class SharedThread {
 public:
  /// The thread, or nullptr when it could not be started.
  static SharedThread* Get() {
    static SharedThread* shared = start();
    return shared;
  }

  /// Runs job on the thread unless it is running another; whether it took it.
  bool TryRun(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(mu_);
    if (job_ || running_) return false;
    job_ = std::move(job);
    running_ = true;
    wake_.notify_one();
    return true;
  }

  /// Waits until the job taken has returned.
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    done_.wait(lock, [this] { return !running_; });
  }

 private:
  static SharedThread* start() {
    auto* shared = new SharedThread;
    try {
      std::thread([shared] { shared->loop(); }).detach();
    } catch (const std::system_error&) {
      delete shared;
      return nullptr;
    }
    return shared;
  }

  void loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      wake_.wait(lock, [this] { return static_cast<bool>(job_); });
      std::function<void()> job = std::move(job_);
      job_ = nullptr;
      lock.unlock();
      job();
      lock.lock();
      running_ = false;
      done_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_, done_;
  std::function<void()> job_;
  bool running_ = false;
};

}  // namespace

LeaseKeeper::LeaseKeeper(const database::Queries& db, const LeaseOptions& opts, const UUID& feedID,
                         const UUID& claimID, Clock::time_point pickedAt, Context& pass)
    : db_(db), opts_(opts), feedID_(feedID), claimID_(claimID), pass_(pass), expiry_(pickedAt + opts.Lease) {}

Status LeaseKeeper::Start() {
  SharedThread* shared = SharedThread::Get();
  if (shared != nullptr && shared->TryRun([this] { run(); })) {
    onShared_ = true;
    return {};
  }
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    return Error{e.what()};
  }
  return {};
}

void LeaseKeeper::Stop() {
  stop_->Cancel();
  if (onShared_) {
    SharedThread::Get()->Wait();
    onShared_ = false;
  }
  if (thread_.joinable()) thread_.join();
}

void LeaseKeeper::Lose() {
  lost_.store(true);
  pass_.Cancel();
}

bool LeaseKeeper::waitUntil(Clock::time_point at) const {
  for (;;) {
    pollfd fds[2] = {{stop_->WaitFd(), POLLIN, 0}, {pass_.WaitFd(), POLLIN, 0}};
    int n = poll(fds, 2, static_cast<int>(until(at).count()));
    if (n > 0) return false;
    if (n == 0) return true;
    // Only EINTR or a transient ENOMEM end poll early; wait again.
  }
}

void LeaseKeeper::run() {
  Clock::time_point next = expiry_ - opts_.Lease + opts_.RenewEvery;
  for (;;) {
    if (!waitUntil(std::min(next, expiry_))) return;
    if (marking_.load() == kRecorded) return;
    if (Clock::now() >= expiry_) return Lose();
    if (marking_.load() == kInFlight) {
      next = Clock::now() + opts_.RetryPause;
      continue;
    }
    // A renewal may take what is left of the lease, so that a slow link or
    // a lock on the row held for a while costs nothing; one that has not
    // got through by then is no use.
    Clock::time_point sent = Clock::now();
    Status renewed =
        db_.RenewFeedClaim(*Context::WithTimeout(*stop_, until(expiry_)), {feedID_, claimID_, opts_.Lease});
    if (stop_->Cancelled()) return;
    // A marking sent meanwhile decides how the claim ends; a renewal that
    // found it ended by that marking lost nothing.
    if (marking_.load() != kNone) {
      next = Clock::now();
      continue;
    }
    if (renewed) {
      expiry_ = sent + opts_.Lease;
      next = sent + opts_.RenewEvery;
      continue;
    }
    if (renewed.error().Is(ErrorKind::kNoRows)) return Lose();
    // The database is away, refused the renewal, or kept it past its bound:
    // try again until the lease runs out.
    next = Clock::now() + opts_.RetryPause;
  }
}

}  // namespace drumo::rss
