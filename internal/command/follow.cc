// "follow": the current user follows the feed stored under the exact URL given.
#include "internal/command/handlers.h"
#include "internal/command/new_follow.h"
#include "internal/common/context.h"
#include "internal/common/format.h"
#include "internal/common/text.h"

namespace drumo::command {

LoggedInHandler followCommand() {
  return [](state::State& state, database::User user) -> Status {
    if (state.Arguments.empty()) return Error{"Did not receive expected url argument"};
    const std::string& url = state.Arguments[0];

    auto feedCtx = Context::Background();
    auto feed = state.Database->GetFeedByUrl(*feedCtx, url);
    if (!feed) return Error{Sprintf("Unable to find feed with url '%s'", {url})};

    auto params = newFollow(user, *feed);
    if (!params) return params.error();

    auto followCtx = Context::Background();
    auto follow = state.Database->CreateFollow(*followCtx, *params);
    // Stored names are shown safely; the typed URL is echoed as typed.
    if (!follow) return Error{Sprintf("Unable to follow feed '%s'", {TerminalSafe(feed->Name)})};

    Printf("'%s' successfully followed feed '%s'", {TerminalSafe(follow->UserName), TerminalSafe(follow->FeedName)});
    return {};
  };
}

}  // namespace drumo::command
