// "users": lists every user by name, byte-wise ascending, marking the current one.
#include <algorithm>
#include <string>
#include <vector>

#include "internal/command/handlers.h"
#include "internal/common/context.h"
#include "internal/common/format.h"
#include "internal/common/text.h"

namespace drumo::command {

CommandHandler usersCommand() {
  return [](state::State& state) -> Status {
    auto ctx = Context::Background();
    // Only the names are kept of the rows as they arrive: the listing is
    // sorted, so nothing can be printed before the last row.
    std::vector<std::string> names;
    Status listed = state.Database->GetAllUsers(*ctx, [&names](const database::User& user) -> Status {
      names.push_back(user.Name);
      return {};
    });
    if (!listed) return listed;

    // std::string compares its bytes as unsigned char, so "Z" < "a" < "é".
    // Sorting and the comparison use the stored names; only the shown text
    // is made safe, as names were chosen by whoever registered them.
    std::ranges::sort(names);
    for (const std::string& name : names) {
      const char* suffix = name == state.Config->CurrentUserName ? " (current)" : "";
      Printf("* %s%s\n", {TerminalSafe(name), suffix});
    }
    return {};
  };
}

}  // namespace drumo::command
