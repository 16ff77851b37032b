// The guard for commands that act on behalf of the current user.
#pragma once

#include <functional>

#include "internal/command/command.h"
#include "internal/common/result.h"
#include "internal/database/db.h"
#include "internal/state/state.h"

namespace drumo::command {

/// A handler that needs the current user, looked up before it runs.
using LoggedInHandler = std::function<Status(state::State&, database::User)>;

/// Wraps handler so that it runs with the configuration's current user. The
/// lookup uses a fresh background context; its error is returned unchanged
/// and the handler does not run.
CommandHandler requiresLoggedInUser(LoggedInHandler handler);

}  // namespace drumo::command
