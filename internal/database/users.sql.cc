/*
 * Holds the SQL for the users table and the Queries methods that run it through db_. Each method
 * hands its text, the parameters in $1, $2 order and, where rows come back, a list of scan targets
 * to a shared helper. Nothing is kept between calls.
 */
#include "internal/database/db.h"
#include "internal/database/query.h"
#include "internal/database/users.sql.h"

namespace drumo::database {

const std::string_view kCreateUser =
    "-- name: CreateUser :one\n"
    "INSERT INTO users (id, created_at, updated_at, name)\n"
    "VALUES (\n"
    "  $1,\n"
    "  $2,\n"
    "  $3,\n"
    "  $4\n"
    ")\n"
    "RETURNING id, created_at, updated_at, name\n";

const std::string_view kDeleteAllUsers =
    "-- name: DeleteAllUsers :exec\n"
    "DELETE FROM users\n";

const std::string_view kGetAllUsers =
    "-- name: GetAllUsers :many\n"
    "SELECT id, created_at, updated_at, name FROM users\n";

const std::string_view kGetUserById =
    "-- name: GetUserById :one\n"
    "SELECT id, created_at, updated_at, name FROM users\n"
    "WHERE id = $1\n";

const std::string_view kGetUserByName =
    "-- name: GetUserByName :one\n"
    "SELECT id, created_at, updated_at, name FROM users\n"
    "WHERE name = $1\n";

namespace {

// Targets are matched to columns by position, so this order has to follow the id, created_at,
// updated_at, name list of the statements above. The pointers lead into u, which must outlive
// their use.
ScanTargets userFields(User& u) { return {&u.ID, &u.CreatedAt, &u.UpdatedAt, &u.Name}; }

}  // namespace

Result<User> Queries::CreateUser(const Context& ctx, const CreateUserParams& arg) const {
  return queryOne<User>(*db_, ctx, kCreateUser,
                        {param(arg.ID), param(arg.CreatedAt), param(arg.UpdatedAt), param(arg.Name)}, userFields);
}

Status Queries::DeleteAllUsers(const Context& ctx) const { return exec(*db_, ctx, kDeleteAllUsers, {}); }

Result<std::vector<User>> Queries::GetAllUsers(const Context& ctx) const {
  return queryMany<User>(*db_, ctx, kGetAllUsers, {}, userFields);
}

Status Queries::GetAllUsers(const Context& ctx, const std::function<Status(const User&)>& each) const {
  return queryEach<User>(*db_, ctx, kGetAllUsers, {}, userFields, each);
}

Status Queries::GetAllUserNames(const Context& ctx, const std::function<Status(std::string_view)>& each) const {
  UUID id;
  std::string name;
  // Reuses the four-column statement, so the two unwanted timestamps still need a placeholder each
  // to keep name in fourth place.
  const ScanTargets fields = {&id, UnusedTimestamp{}, UnusedTimestamp{}, &name};
  return eachRow(db_->QueryBinaryContext(ctx, kGetAllUsers, {}), [&](Rows& rows) -> Status {
    Status taken = rows.Scan(fields);
    if (!taken) return taken;
    // The same string is filled again for the next row, so the view is good only during this call;
    // a callback that keeps the name must copy it.
    return each(name);
  });
}

Result<User> Queries::GetUserById(const Context& ctx, const UUID& id) const {
  return queryOne<User>(*db_, ctx, kGetUserById, {param(id)}, userFields);
}

// PostgreSQL's text holds no NUL byte, so no stored name equals one that
// does: it is not found, as any name that is not stored. (Sent, the server
// would refuse the NUL with an encoding error instead.)
Result<User> Queries::GetUserByName(const Context& ctx, std::string_view name) const {
  if (name.find('\0') != std::string_view::npos) {
    // A context that has already ended reports its own error here, ahead of "no rows", though no
    // query is sent.
    if (Status live = ctx.Err(); !live) return live.error();
    return Error{kErrNoRows, ErrorKind::kNoRows};
  }
  return queryOne<User>(*db_, ctx, kGetUserByName, {param(name)}, userFields);
}

}  // namespace drumo::database
