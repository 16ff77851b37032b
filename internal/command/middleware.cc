/*
 * The user is looked up at each run of the wrapped handler, not when the registry is built, and is
 * moved into the call.
 */
#include "internal/command/middleware.h"

#include <utility>

#include "internal/common/context.h"

namespace drumo::command {

CommandHandler requiresLoggedInUser(LoggedInHandler handler) {
  return [handler = std::move(handler)](state::State& state) -> Status {
    auto ctx = Context::Background();
    auto user = state.GetCurrentUser(*ctx);
    if (!user) return user.error();
    return handler(state, std::move(*user));
  };
}

}  // namespace drumo::command
