// "agg": scrape passes on a ticker until a stop key or SIGINT/SIGTERM.
//
// The main task runs the passes and is the only one that prints. A detached
// key reader shares only the release function with it. Set-up is undone in
// reverse order on every way out by the guards' destructors: ticker,
// terminal, signal watch.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <random>
#include <thread>

#include "internal/command/handlers.h"
#include "internal/common/context.h"
#include "internal/common/duration.h"
#include "internal/common/format.h"
#include "internal/common/signal_watch.h"
#include "internal/common/terminal.h"
#include "internal/common/ticker.h"
#include "internal/rss/rss.h"

namespace drumo::command {
namespace {

bool isStopKey(unsigned char c) { return c == 'q' || c == 'Q' || c == 0x03; }

// Reads standard input one byte at a time until a stop key, which releases,
// or the end of input or a read error, which ends the reader silently.
void readKeys(const std::function<void()>& release) {
  for (;;) {
    unsigned char c;
    ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) return;
    if (isStopKey(c)) {
      release();
      return;
    }
  }
}

// Starting the thread may throw std::system_error, which leaves the handler
// through its guards like any other exception.
void startKeyReader(std::function<void()> release) {
  std::thread([release = std::move(release)] {
    // An exception escaping a thread ends the process without unwinding the
    // main task, whose guards would then leave the terminal raw. A reader that
    // fails stops agg the way q does instead of ending silently: in raw mode
    // no key raises a signal, so no key could stop agg any more.
    try {
      readKeys(release);
    } catch (...) {
      release();
    }
  }).detach();
}

// Runs a pass at once and then one per tick until ctx is cancelled. When a
// tick and the cancellation are both pending, either is taken with equal
// chance.
void runLoop(const std::shared_ptr<Context>& ctx, Ticker& ticker, const state::State& state) {
  std::mt19937 random{std::random_device{}()};
  std::bernoulli_distribution coin(0.5);

  rss::ScrapeNextFeed(*ctx, state);
  for (;;) {
    pollfd fds[2] = {{ctx->WaitFd(), POLLIN, 0}, {ticker.Fd(), POLLIN, 0}};
    // Only EINTR (a signal arrived) or a transient ENOMEM can end poll early.
    if (poll(fds, 2, -1) < 0) continue;
    bool cancelled = fds[0].revents != 0;
    bool tick = fds[1].revents != 0;
    if (tick && (!cancelled || coin(random))) {
      ticker.Take();
      rss::ScrapeNextFeed(*ctx, state);
      continue;
    }
    if (cancelled) return;
  }
}

}  // namespace

CommandHandler aggCommand() {
  return [](state::State& state) -> Status {
    if (state.Arguments.empty()) return Error{"Did not receive expected time between requests argument"};
    const std::string& arg = state.Arguments[0];
    Result<int64_t> interval = ParseDuration(arg);
    if (!interval) return Error{Sprintf("Time between requests argument '%s' not valid duration string", {arg})};
    // The ticker needs a positive period; refuse before anything is set up.
    if (*interval <= 0) return Error{Sprintf("Time between requests argument '%s' must be greater than zero", {arg})};

    std::shared_ptr<Context> ctx = Context::Background();
    SignalWatch watch(ctx);

    Result<std::unique_ptr<RawMode>> raw = RawMode::Enable(STDIN_FILENO);
    if (!raw) return Error{Sprintf("Failed to enable raw mode: %v", {raw.error().message})};

    startKeyReader(watch.Releaser());

    Result<std::unique_ptr<Ticker>> ticker = Ticker::Start(*interval);
    if (!ticker) return Error{Sprintf("Failed to start ticker: %v", {ticker.error().message})};

    runLoop(ctx, **ticker, state);
    Printf("Stopping feed agg command\r\n");
    return {};
  };
}

}  // namespace drumo::command
