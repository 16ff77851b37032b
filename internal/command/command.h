// The command registry and every command handler.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "internal/common/result.h"
#include "internal/state/state.h"

namespace drumo::command {

/// Runs one command with the run's State; success or an error to report.
using CommandHandler = std::function<Status(state::State&)>;

struct Command {
  std::string Name;
  CommandHandler Handler;
};

class CommandRegistry {
 public:
  /// Stores cmd under its Name, replacing an earlier one of that name.
  void register_(Command cmd);

  /// Runs the handler registered under cmdName, or fails with "No '%s' registered".
  Status RunCommand(std::string_view cmdName, state::State& state) const;

 private:
  std::map<std::string, Command, std::less<>> commands;
};

/// A registry holding every command of the program.
CommandRegistry NewRegistry();

}  // namespace drumo::command
