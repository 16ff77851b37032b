// The users table: records and statements.
#pragma once

#include <string>

#include "internal/common/timestamp.h"
#include "internal/common/uuid.h"

namespace drumo::database {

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
