/*
 * Maps command names to handlers and runs the one asked for. NewRegistry calls each factory once,
 * which only builds a closure; nothing touches the State until RunCommand finds the name and calls
 * its handler. Handlers that need a user pass through requiresLoggedInUser first, which gives them
 * the same signature as the rest.
 */
#include "internal/command/command.h"

#include <utility>

#include "internal/command/handlers.h"
#include "internal/command/middleware.h"
#include "internal/common/format.h"

namespace drumo::command {

namespace {

Command newCommand(std::string name, CommandHandler handler) {
  return Command{std::move(name), std::move(handler)};
}

}  // namespace

void CommandRegistry::register_(Command cmd) {
  // The key is copied out first because the next call moves cmd, its Name included, into the map.
  std::string name = cmd.Name;
  commands.insert_or_assign(std::move(name), std::move(cmd));
}

Status CommandRegistry::RunCommand(std::string_view cmdName, state::State& state) const {
  // The map's std::less<> lets find take the string_view without building a std::string. Names
  // match exactly, case included.
  auto it = commands.find(cmdName);
  if (it == commands.end()) return Error{Sprintf("No '%s' registered", {cmdName})};
  return it->second.Handler(state);
}

CommandRegistry NewRegistry() {
  CommandRegistry registry;
  registry.register_(newCommand("login", loginCommand()));
  registry.register_(newCommand("register", registerCommand()));
  registry.register_(newCommand("reset", resetCommand()));
  registry.register_(newCommand("users", usersCommand()));
  registry.register_(newCommand("agg", aggCommand()));
  registry.register_(newCommand("addfeed", requiresLoggedInUser(addFeedCommand())));
  registry.register_(newCommand("feeds", feedsCommand()));
  registry.register_(newCommand("follow", requiresLoggedInUser(followCommand())));
  registry.register_(newCommand("following", requiresLoggedInUser(followingCommand())));
  registry.register_(newCommand("unfollow", requiresLoggedInUser(unfollowCommand())));
  registry.register_(newCommand("browse", requiresLoggedInUser(browseCommand())));
  return registry;
}

}  // namespace drumo::command
