// "addfeed": stores a feed for the current user and follows it.
#include "internal/command/handlers.h"
#include "internal/command/new_follow.h"
#include "internal/common/context.h"
#include "internal/common/format.h"
#include "internal/common/text.h"
#include "internal/common/timestamp.h"
#include "internal/common/url.h"
#include "internal/common/uuid.h"

namespace drumo::command {

// Checks run in the order argument count, name, URL, ID, and nothing is written until all of them
// pass. Arguments after the second are ignored.
LoggedInHandler addFeedCommand() {
  return [](state::State& state, database::User user) -> Status {
    if (state.Arguments.size() < 2) return Error{"Did not receive expected feed name and url"};
    const std::string& name = state.Arguments[0];
    const std::string& rawURL = state.Arguments[1];

    auto url = ParseURL(rawURL);
    // A blank name is reported even when the URL is bad too.
    if (IsBlank(name)) return Error{"Feed name cannot be empty"};
    if (!url) return Error{Sprintf("Feed url '%s' is not a valid url", {rawURL})};

    auto feedID = NewRandomUUID();
    if (!feedID) return feedID.error();
    database::CreateFeedParams feedParams;
    feedParams.ID = *feedID;
    // The clock is read once for each field, so a new feed's two times can differ slightly.
    feedParams.CreatedAt = Now();
    feedParams.UpdatedAt = Now();
    feedParams.Name = name;
    // The parsed URL's own text is stored, not what was typed. "follow" and "unfollow" look feeds
    // up by exact text, so they need this form, which the success message shows.
    feedParams.Url = url->String();
    feedParams.UserID = user.ID;

    auto feedCtx = Context::Background();
    auto feed = state.Database->CreateFeed(*feedCtx, feedParams);
    if (!feed) return feed.error();

    // A separate statement: when it fails the feed stays stored.
    auto followParams = newFollow(user, *feed);
    if (!followParams) return followParams.error();

    auto followCtx = Context::Background();
    // Only success matters here; the returned follow is dropped, and the report below is built
    // from the row CreateFeed returned. An error returned here skips that report, although the
    // feed exists by then.
    if (auto follow = state.Database->CreateFollow(*followCtx, *followParams); !follow) return follow.error();

    Printf("Successfully added and followed feed '%s' with url '%s'\n", {feed->Name, feed->Url});
    Printf("  Id        => %s\n", {ToString(feed->ID)});
    Printf("  UserId    => %s\n", {ToString(feed->UserID)});
    Printf("  CreatedAt => %s\n", {FormatTime(feed->CreatedAt)});
    Printf("  UpdatedAt => %s\n", {FormatTime(feed->UpdatedAt)});
    return {};
  };
}

}  // namespace drumo::command
