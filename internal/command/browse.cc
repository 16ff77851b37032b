// "browse": lists the newest posts of the feeds the current user follows.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

#include "internal/command/handlers.h"
#include "internal/common/context.h"
#include "internal/common/format.h"
#include "internal/common/text.h"

namespace drumo::command {

namespace {

constexpr int32_t kDefaultLimit = 2;

/// A base-10 signed 32-bit integer: an optional sign, then decimal digits only.
std::optional<int32_t> parseLimit(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;

  // from_chars takes a leading "-" but not a "+".
  if (text[0] == '+') text.remove_prefix(1);
  int32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

LoggedInHandler browseCommand() {
  return [](state::State& state, database::User user) -> Status {
    int32_t limit = kDefaultLimit;
    if (!state.Arguments.empty()) limit = parseLimit(state.Arguments[0]).value_or(kDefaultLimit);

    // Each post is printed as it arrives; when reading them fails midway, the
    // posts read before the failure have been printed.
    auto ctx = Context::Background();
    return state.Database->GetPostsForUser(
        *ctx, {.UserID = user.ID, .Limit = limit}, [](const database::GetPostsForUserRow& post) -> Status {
          // Feed names and titles come from the web; control bytes must not reach the terminal.
          Printf("* %s - %s\n", {TerminalSafe(post.FeedName), TerminalSafe(post.Title)});
          return {};
        });
  };
}

}  // namespace drumo::command
