// "feeds": lists every feed with its URL and the name of the user who added it.
#include "internal/command/handlers.h"
#include "internal/common/context.h"
#include "internal/common/format.h"
#include "internal/common/text.h"

namespace drumo::command {

CommandHandler feedsCommand() {
  return [](state::State& state) -> Status {
    auto ctx = Context::Background();
    auto feeds = state.Database->GetAllFeeds(*ctx);
    if (!feeds) return feeds.error();

    for (const database::Feed& feed : *feeds) {
      auto userCtx = Context::Background();
      auto owner = state.Database->GetUserById(*userCtx, feed.UserID);
      // A feed whose owner cannot be read is still listed.
      std::string ownerName = owner ? owner->Name : "Unknown";
      // Feeds are shared: their names and URLs, and the owners' names, were
      // chosen by other people.
      Printf("* %s [%s] (%s)\n", {TerminalSafe(feed.Name), TerminalSafe(feed.Url), TerminalSafe(ownerName)});
    }
    return {};
  };
}

}  // namespace drumo::command
