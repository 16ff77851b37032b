#include "internal/common/signal_watch.h"

#include <sched.h>
#include <signal.h>

#include <atomic>
#include <cerrno>

namespace drumo {
namespace {

// The handler reaches the context through these. inflight counts handlers
// between reading the target and finishing with it, so the capture can wait
// for a handler running on another thread before its context may go away.
std::atomic<Context*> g_target{nullptr};
std::atomic<int> g_inflight{0};

void onSignal(int) {
  int saved = errno;
  g_inflight.fetch_add(1);
  if (Context* ctx = g_target.load()) ctx->Cancel();  // atomic exchange + write(2)
  g_inflight.fetch_sub(1);
  errno = saved;
}

enum : int { kCapturing, kReleasing, kReleased };

}  // namespace

struct SignalWatch::Capture {
  explicit Capture(std::shared_ptr<Context> c) : ctx(std::move(c)) {
    g_target.store(ctx.get());
    struct sigaction sa = {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaddset(&sa.sa_mask, SIGINT);
    sigaddset(&sa.sa_mask, SIGTERM);
    sa.sa_flags = SA_RESTART;
    // sigaction fails only for invalid arguments, which these are not.
    sigaction(SIGINT, &sa, &oldInt);
    sigaction(SIGTERM, &sa, &oldTerm);
  }

  ~Capture() {
    Release();
    Context* mine = ctx.get();
    g_target.compare_exchange_strong(mine, nullptr);
    while (g_inflight.load() != 0) sched_yield();
  }

  void Release() {
    int expected = kCapturing;
    if (!state.compare_exchange_strong(expected, kReleasing)) {
      // Another thread may be restoring right now; return only once it is done.
      while (expected == kReleasing) {
        state.wait(kReleasing);
        expected = state.load();
      }
      return;
    }
    ctx->Cancel();
    sigaction(SIGINT, &oldInt, nullptr);
    sigaction(SIGTERM, &oldTerm, nullptr);
    state.store(kReleased);
    state.notify_all();
  }

  std::shared_ptr<Context> ctx;
  struct sigaction oldInt = {};
  struct sigaction oldTerm = {};
  std::atomic<int> state{kCapturing};
};

SignalWatch::SignalWatch(std::shared_ptr<Context> ctx) : capture_(std::make_shared<Capture>(std::move(ctx))) {}

SignalWatch::~SignalWatch() { capture_->Release(); }

void SignalWatch::Release() const { capture_->Release(); }

std::function<void()> SignalWatch::Releaser() const {
  return [capture = capture_] { capture->Release(); };
}

}  // namespace drumo
