// "register": creates a user and makes it the current one.
#include "internal/command/handlers.h"
#include "internal/common/context.h"
#include "internal/common/format.h"
#include "internal/common/timestamp.h"
#include "internal/common/uuid.h"

namespace drumo::command {

CommandHandler registerCommand() {
  return [](state::State& state) -> Status {
    if (state.Arguments.empty()) return Error{"Did not receive expected username argument"};

    // The ID is made before the database is used, so a failure here leaves both the users and the
    // configuration as they were.
    auto id = NewRandomUUID();
    if (!id) return id.error();
    database::CreateUserParams params;
    params.ID = *id;
    params.CreatedAt = Now();
    params.UpdatedAt = Now();
    params.Name = state.Arguments[0];

    auto ctx = Context::Background();
    auto user = state.Database->CreateUser(*ctx, params);
    // Returning here keeps SetUser from running, so a failed insert leaves the earlier current
    // user in place.
    if (!user) return user.error();

    // The stored user stays even when the configuration cannot be rewritten.
    if (Status s = state.Config->SetUser(user->Name); !s) return s;

    // Printed only after the user is stored and made current; the values come from the returned
    // row, not from params.
    Printf("Successfully registered user '%s':\n", {user->Name});
    Printf("  Id        => %s\n", {ToString(user->ID)});
    Printf("  CreatedAt => %s\n", {FormatTime(user->CreatedAt)});
    Printf("  UpdatedAt => %s\n", {FormatTime(user->UpdatedAt)});
    Printf("Current user set to user '%s':\n", {user->Name});
    return {};
  };
}

}  // namespace drumo::command
