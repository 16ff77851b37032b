// Entry point: check for a command word, read the configuration, open the
// database handle, build the State and the registry, run the command.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "internal/command/command.h"
#include "internal/common/format.h"
#include "internal/config/config.h"
#include "internal/database/db.h"
#include "internal/state/state.h"

using namespace drumo;

int main(int argc, char** argv) {
  if (argc < 2) {
    Printf("Not enough arguments provided. Usage: <command> <args>\n");
    return 1;
  }

  auto cfg = config::Read();
  if (!cfg) {
    Printf("Error reading config file: %s", {cfg.error().message});
    return 1;
  }
  auto config = std::make_shared<config::Config>(std::move(*cfg));

  auto db = database::Open("postgres", config->DbUrl);
  if (!db) {
    Printf("Error connecting to database: %s", {db.error().message});
    return 1;
  }

  std::string cmdName = argv[1];
  std::vector<std::string> arguments(argv + 2, argv + argc);
  state::State state = state::NewState(database::New(std::move(*db)), config, std::move(arguments));

  command::CommandRegistry registry = command::NewRegistry();
  Status status = registry.RunCommand(cmdName, state);
  if (!status) {
    Printf("Error running '%s' command: %s\n", {cmdName, status.error().message});
    return 1;
  }
  // Returning, not exiting, destroys the State: the pool ends its sessions
  // with a Terminate message, so servers and poolers see a clean goodbye.
  return 0;
}
