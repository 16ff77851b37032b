// "users": lists every user by name, byte-wise ascending, marking the current one.
#include <algorithm>

#include "internal/command/handlers.h"
#include "internal/common/context.h"
#include "internal/common/format.h"
#include "internal/common/text.h"

namespace drumo::command {

CommandHandler usersCommand() {
  return [](state::State& state) -> Status {
    auto ctx = Context::Background();
    auto users = state.Database->GetAllUsers(*ctx);
    if (!users) return users.error();

    // std::string compares its bytes as unsigned char, so "Z" < "a" < "é".
    // Sorting and the comparison use the stored names; only the shown text
    // is made safe, as names were chosen by whoever registered them.
    std::ranges::sort(*users, {}, &database::User::Name);
    for (const database::User& user : *users) {
      const char* suffix = user.Name == state.Config->CurrentUserName ? " (current)" : "";
      Printf("* %s%s\n", {TerminalSafe(user.Name), suffix});
    }
    return {};
  };
}

}  // namespace drumo::command
