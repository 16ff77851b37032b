#include "internal/rss/claim.h"

#include <poll.h>

#include <string_view>

namespace drumo::rss {

namespace {

// Whether err says that the database could not be reached or went away,
// rather than that it refused the statement: no error of the server at all,
// or one of class 08 (connection exception) or 57 (operator intervention: a
// shutdown, a restart). A statement cut short by its bound ("context
// canceled") is neither: something held it, and the bound is the point.
bool databaseAway(const Error& err) {
  if (err.Is(ErrorKind::kCanceled)) return false;
  if (!err.Is(ErrorKind::kServer)) return true;
  std::string_view category = std::string_view(err.sqlstate).substr(0, 2);
  return category == "08" || category == "57";
}

}  // namespace

FeedClaim::~FeedClaim() {
  if (recorded_) return;
  // Giving back records the time the feed already had: the claim ends and
  // nothing else changes, so the feed stays first in line and what the pass
  // did not store comes at the next pass. Each attempt runs on a context of
  // its own, since the pass's may be cancelled, and within kReleaseBound, so
  // that a stop never waits on the database: a lock on the row held all that
  // time, or a server that does not answer, leaves the claim to run out.
  const auto giveUp = Context::Clock::now() + kReleaseRetryLimit;
  for (;;) {
    Status released = db_.MarkFeedAsFetched(*Context::WithTimeout(kReleaseBound), {feed_.LastFetchedAt, feed_.ID});
    if (released || !databaseAway(released.error()) || Context::Clock::now() >= giveUp) return;
    // A stop, or a failing wait, ends the retries.
    pollfd fd{ctx_.WaitFd(), POLLIN, 0};
    if (poll(&fd, 1, 1000) != 0) return;
  }
}

}  // namespace drumo::rss
