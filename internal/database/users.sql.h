// The users table: records and statements.
#pragma once

#include <string>
#include <string_view>

#include "internal/common/timestamp.h"
#include "internal/common/uuid.h"

namespace drumo::database {

// The statements, sent exactly as written.
extern const std::string_view kCreateUser;
extern const std::string_view kDeleteAllUsers;
extern const std::string_view kGetAllUsers;
extern const std::string_view kGetUserById;
extern const std::string_view kGetUserByName;

struct User {
  UUID ID;
  Timestamp CreatedAt;
  Timestamp UpdatedAt;
  std::string Name;
};

struct CreateUserParams {
  UUID ID;
  Timestamp CreatedAt;
  Timestamp UpdatedAt;
  std::string Name;
};

}  // namespace drumo::database
