/*
 * Open makes the pool handle, and New wraps such a handle in Queries, which share its ownership.
 */
#include "internal/database/db.h"

#include "internal/common/format.h"
#include "internal/database/pq/pool.h"

namespace drumo::database {

std::shared_ptr<Queries> New(std::shared_ptr<DBTX> db) { return std::make_shared<Queries>(std::move(db)); }

Result<std::shared_ptr<DBTX>> Open(std::string_view driver, std::string_view connectionString) {
  // The match is exact, so "postgresql" is refused too.
  if (driver != "postgres") return Error{Sprintf("sql: unknown driver \"%s\" (forgotten import?)", {driver})};
  // Copies the text, so the caller's buffer need not outlive this call.
  return std::shared_ptr<DBTX>(std::make_shared<Pool>(std::string(connectionString)));
}

}  // namespace drumo::database
