// "feeds": lists every feed with its URL and the name of the user who added it.
//
// The feeds are read as they arrive, on a connection of their own, and each
// feed's owner is looked up in a batch on a second connection, so the
// listing holds no list of feeds and reads them while it looks up owners. Each
// line is printed once its lookup's outcome is in, in the order of the feeds.
// When reading the feeds fails midway, the lines of the feeds read before the
// failure have been printed when the command reports it.
#include <memory>
#include <string>

#include "internal/command/handlers.h"
#include "internal/common/context.h"
#include "internal/common/format.h"
#include "internal/common/text.h"

namespace drumo::command {

CommandHandler feedsCommand() {
  return [](state::State& state) -> Status {
    const database::Queries& db = *state.Database;
    auto ctx = Context::Background();
    std::unique_ptr<database::Batch> owners = db.NewBatch(*ctx);
    Status listed = db.GetAllFeeds(*ctx, [&](const database::Feed& feed) -> Status {
      // Feeds are shared: their names and URLs, and the owners' names, were
      // chosen by other people.
      db.GetUserById(*owners, feed.UserID,
                     [name = TerminalSafe(feed.Name), url = TerminalSafe(feed.Url)](Result<database::User> owner) {
                       // A feed whose owner cannot be read is still listed.
                       std::string ownerName = owner ? TerminalSafe(owner->Name) : "Unknown";
                       Printf("* %s [%s] (%s)\n", {name, url, ownerName});
                     });
      return {};
    });
    owners->Wait();
    return listed;
  };
}

}  // namespace drumo::command
