// "login": makes an existing user the current one.
#include "internal/command/handlers.h"
#include "internal/common/context.h"
#include "internal/common/format.h"

namespace drumo::command {

CommandHandler loginCommand() {
  return [](state::State& state) -> Status {
    if (state.Arguments.empty()) return Error{"Did not receive expected username argument"};
    const std::string& name = state.Arguments[0];

    auto ctx = Context::Background();
    // Whatever went wrong (no such user, no database), the user sees one message.
    if (auto user = state.Database->GetUserByName(*ctx, name); !user) return Error{"Failed to login"};

    if (Status s = state.Config->SetUser(name); !s) return s;
    Printf("Current user set to '%s'\n", {name});
    return {};
  };
}

}  // namespace drumo::command
