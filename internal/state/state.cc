/*
 * Moves the handles and arguments into one record, whose user lookup dereferences Database and
 * Config, so both must be set first.
 */
#include "internal/state/state.h"

namespace drumo::state {

Result<database::User> State::GetCurrentUser(const Context& ctx) const {
  return Database->GetUserByName(ctx, Config->CurrentUserName);
}

State NewState(std::shared_ptr<database::Queries> database, std::shared_ptr<config::Config> config,
               std::vector<std::string> arguments) {
  return State{std::move(database), std::move(config), std::move(arguments)};
}

}  // namespace drumo::state
