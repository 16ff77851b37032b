// "feeds": lists every feed with its URL and the name of the user who added it.
//
// The listing is one statement that reads each feed with its owner's name
// (GetAllFeedsWithOwners), in one read-only transaction on one connection:
// behind any pooler it needs a single server connection, and its cursor
// hands the rows over a block at a time, so the listing holds one block of
// rows, never the list of feeds. Each line is printed as its row arrives;
// when reading fails midway, the lines of the feeds read before the failure
// have been printed when the command reports it.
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
    OutputBlocks out;
    return db->GetAllFeedsWithOwners(*ctx, [](const database::GetAllFeedsWithOwnersRow& feed) -> Status {
      // Feeds are shared: their names and URLs, and the owners' names, were
      // chosen by other people.
      Printf("* %s [%s] (%s)\n", {TerminalSafe(feed.Name), TerminalSafe(feed.Url), TerminalSafe(feed.UserName)});
      return {};
    });
  };
}

}  // namespace drumo::command
