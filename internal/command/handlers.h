// Factories of every command's handler. Guarded commands return the function
// that requiresLoggedInUser wraps.
#pragma once

#include "internal/command/command.h"
#include "internal/command/middleware.h"

namespace drumo::command {

// Account commands.
CommandHandler loginCommand();
CommandHandler registerCommand();
CommandHandler resetCommand();
CommandHandler usersCommand();

// The aggregation loop.
CommandHandler aggCommand();

// Feed management.
LoggedInHandler addFeedCommand();
CommandHandler feedsCommand();
LoggedInHandler followCommand();
LoggedInHandler followingCommand();
LoggedInHandler unfollowCommand();

// Reading posts.
LoggedInHandler browseCommand();

}  // namespace drumo::command
