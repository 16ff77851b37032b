// Entry point: check for a command word, read the configuration, open the
// database handle, build the State and the registry, run the command.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/command/command.h"
#include "internal/common/format.h"
#include "internal/common/standard_descriptors.h"
#include "internal/common/text.h"
#include "internal/config/config.h"
#include "internal/database/db.h"
#include "internal/state/state.h"

using namespace drumo;

namespace {

// Ends the process. A run whose output could not be written (a full disk, a
// closed standard output) fails, with nowhere left to say so.
[[noreturn]] void finish(int status) { std::exit(StandardOutputFailed() ? 1 : status); }

// Prints the line of a failed command. The whole line goes through
// TerminalSafe: the error text may carry what a server or another user chose
// (a trigger's message, a name), and the command word is whatever was typed.
void printCommandError(std::string_view cmdName, std::string_view message) {
  Printf("%s\n", {TerminalSafe(Sprintf("Error running '%s' command: %s", {cmdName, message}))});
}

// Runs the command and returns the exit status. Returning, not exiting,
// destroys the State: the pool ends its sessions with a Terminate message,
// so servers and poolers see a clean goodbye. Error texts are printed
// through TerminalSafe like names.
int run(std::string_view cmdName, int argc, char** argv) {
  auto cfg = config::Read();
  if (!cfg) {
    Printf("Error reading config file: %s", {TerminalSafe(cfg.error().message)});
    return 1;
  }
  auto config = std::make_shared<config::Config>(std::move(*cfg));

  auto db = database::Open("postgres", config->DbUrl);
  if (!db) {
    Printf("Error connecting to database: %s", {TerminalSafe(db.error().message)});
    return 1;
  }

  std::vector<std::string> arguments(argv + 2, argv + argc);
  state::State state = state::NewState(database::New(std::move(*db)), config, std::move(arguments));

  command::CommandRegistry registry = command::NewRegistry();
  Status status = registry.RunCommand(cmdName, state);
  if (!status) {
    printCommandError(cmdName, status.error().message);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  OccupyClosedStandardDescriptors();

  if (argc < 2) {
    Printf("Not enough arguments provided. Usage: <command> <args>\n");
    finish(1);
  }

  // An exception (no memory, no thread) is reported like a failed command,
  // whichever step it came from. It is caught only after the stack has
  // unwound, so every guard, the terminal's raw mode among them, has already
  // undone its set-up.
  std::string_view cmdName = argv[1];
  try {
    finish(run(cmdName, argc, argv));
  } catch (const std::exception& e) {
    printCommandError(cmdName, e.what());
  } catch (...) {
    printCommandError(cmdName, "unknown exception");
  }
  finish(1);
}
