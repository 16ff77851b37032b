// "following": lists the names of the feeds the current user follows.
#include "internal/command/handlers.h"
#include "internal/common/context.h"
#include "internal/common/format.h"
#include "internal/common/text.h"

namespace drumo::command {

LoggedInHandler followingCommand() {
  return [](state::State& state, database::User user) -> Status {
    auto ctx = Context::Background();
    auto follows = state.Database->GetFollowsForUser(*ctx, user.ID);
    if (!follows) return Error{"Unable to find follows for user"};

    // Feed names were chosen by whoever added the feeds.
    for (const database::GetFollowsForUserRow& follow : *follows) Printf("* %s\n", {TerminalSafe(follow.FeedName)});
    return {};
  };
}

}  // namespace drumo::command
