// "unfollow": the current user stops following the feed stored under the exact
// URL given. Not following it in the first place is no error.
#include "internal/command/handlers.h"
#include "internal/common/context.h"
#include "internal/common/format.h"
#include "internal/common/text.h"

namespace drumo::command {

LoggedInHandler unfollowCommand() {
  return [](state::State& state, database::User user) -> Status {
    if (state.Arguments.empty()) return Error{"Did not receive expected feed url argument"};
    const std::string& url = state.Arguments[0];

    auto feedCtx = Context::Background();
    auto feed = state.Database->GetFeedByUrl(*feedCtx, url);
    if (!feed) return Error{Sprintf("Unable to find feed with url '%s'", {url})};

    auto deleteCtx = Context::Background();
    Status deleted = state.Database->DeleteFollowForUser(*deleteCtx, {.FeedID = feed->ID, .UserID = user.ID});
    // The stored name is shown safely; the typed URL is echoed as typed.
    if (!deleted) return Error{Sprintf("Unable to unfollow feed '%s'", {TerminalSafe(feed->Name)})};

    Printf("Successfully unfollowed feed '%s'", {TerminalSafe(feed->Name)});
    return {};
  };
}

}  // namespace drumo::command
