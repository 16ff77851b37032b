// The run's shared record, handed to every command handler.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/common/context.h"
#include "internal/common/result.h"
#include "internal/config/config.h"
#include "internal/database/db.h"

namespace drumo::state {

struct State {
  std::shared_ptr<database::Queries> Database;
  std::shared_ptr<config::Config> Config;
  std::vector<std::string> Arguments;

  /// Looks up the configuration's current user by name; the lookup's error unchanged.
  Result<database::User> GetCurrentUser(const Context& ctx) const;
};

State NewState(std::shared_ptr<database::Queries> database, std::shared_ptr<config::Config> config,
               std::vector<std::string> arguments);

}  // namespace drumo::state
