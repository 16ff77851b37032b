// "reset": deletes every user. The configuration is left as it is.
#include "internal/command/handlers.h"
#include "internal/common/context.h"
#include "internal/common/format.h"

namespace drumo::command {

CommandHandler resetCommand() {
  return [](state::State& state) -> Status {
    auto ctx = Context::Background();
    if (Status s = state.Database->DeleteAllUsers(*ctx); !s) return s;
    Printf("Successfully delete all users\n");
    return {};
  };
}

}  // namespace drumo::command
