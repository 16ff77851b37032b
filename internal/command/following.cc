// "following": lists the names of the feeds the current user follows, as the
// rows arrive; when reading them fails midway, the names read before the
// failure have been printed.
#include "internal/command/handlers.h"
#include "internal/common/context.h"
#include "internal/common/format.h"
#include "internal/common/text.h"

namespace drumo::command {

LoggedInHandler followingCommand() {
  return [](state::State& state, database::User user) -> Status {
    auto ctx = Context::Background();
    Status listed =
        state.Database->GetFollowsForUser(*ctx, user.ID, [](const database::GetFollowsForUserRow& follow) -> Status {
          // Feed names were chosen by whoever added the feeds.
          Printf("* %s\n", {TerminalSafe(follow.FeedName)});
          return {};
        });
    if (!listed) return Error{"Unable to find follows for user"};
    return {};
  };
}

}  // namespace drumo::command
