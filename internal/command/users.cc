// "users": lists every user by name, byte-wise ascending, marking the current one.
#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/command/handlers.h"
#include "internal/common/context.h"
#include "internal/common/format.h"
#include "internal/common/text.h"

namespace drumo::command {

CommandHandler usersCommand() {
  return [](state::State& state) -> Status {
    auto ctx = Context::Background();
    // The listing is sorted, so nothing can be printed before the last row.
    // Only the names are kept, end to end in one string, with where each
    // one is: a list that costs little more than the names' own bytes.
    std::string text;
    std::vector<std::pair<size_t, size_t>> names;  // offset and length in text
    Status listed = state.Database->GetAllUserNames(*ctx, [&](std::string_view name) -> Status {
      names.emplace_back(text.size(), name.size());
      text += name;
      return {};
    });
    if (!listed) return listed;

    // string_view compares its bytes as unsigned char, so "Z" < "a" < "é".
    // Sorting and the comparison use the stored names; only the shown text
    // is made safe, as names were chosen by whoever registered them.
    auto name = [&text](const std::pair<size_t, size_t>& at) {
      return std::string_view(text).substr(at.first, at.second);
    };
    // Rows often arrive in name order already (a table filled that way);
    // checking costs one pass, sorting them again many.
    if (!std::ranges::is_sorted(names, {}, name)) std::ranges::sort(names, {}, name);
    OutputBlocks out;
    for (const auto& at : names) {
      const char* suffix = name(at) == state.Config->CurrentUserName ? " (current)" : "";
      Printf("* %s%s\n", {TerminalSafe(name(at)), suffix});
    }
    return {};
  };
}

}  // namespace drumo::command
