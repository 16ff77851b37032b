// "feeds": lists every feed with its URL and the name of the user who added it.
//
// The listing runs in one read-only transaction on one connection, so it
// needs a single server connection behind any pooler and sees one snapshot.
// The feeds are read a block at a time as they arrive and each feed's owner
// is looked up in a batch between the blocks, so the listing holds no list of
// feeds. Each line is printed once its lookup's outcome is in, in the order
// of the feeds. When reading the feeds fails midway, the lines of the feeds
// read before the failure have been printed when the command reports it.
#include <memory>
#include <string>

#include "internal/command/handlers.h"
#include "internal/common/context.h"
#include "internal/common/format.h"
#include "internal/common/text.h"

namespace drumo::command {

CommandHandler feedsCommand() {
  return [](state::State& state) -> Status {
    auto ctx = Context::Background();
    Result<database::Queries> db = state.Database->ReadOnly(*ctx);
    if (!db) return db.error();
    Status listed;
    {
      OutputBlocks out;
      std::unique_ptr<database::Batch> owners = db->NewBatch(*ctx);
      listed = db->GetAllFeeds(*ctx, [&](const database::Feed& feed) -> Status {
        // Feeds are shared: their names and URLs, and the owners' names,
        // were chosen by other people.
        db->GetUserById(*owners, feed.UserID,
                        [name = TerminalSafe(feed.Name), url = TerminalSafe(feed.Url)](Result<database::User> owner) {
                          // A feed whose owner cannot be read is still listed.
                          std::string ownerName = owner ? TerminalSafe(owner->Name) : "Unknown";
                          Printf("* %s [%s] (%s)\n", {name, url, ownerName});
                        });
        return {};
      });
      owners->Wait();
    }
    return listed;
  };
}

}  // namespace drumo::command
