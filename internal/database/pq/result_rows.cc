/*
 * Walks a complete libpq result row by row and converts its columns into typed fields. Next moves
 * the row index that Scan reads, so Next must succeed before each new row is scanned. Scan checks
 * that position and hands over to ScanResultRow, which also serves callers that keep their own
 * index and converts one column at a time through scanColumn. Close frees the result, after which
 * Next returns false and Scan fails.
 */
#include "internal/database/pq/result_rows.h"

#include <cstdlib>
#include <string_view>
#include <type_traits>

#include "internal/common/format.h"
#include "internal/database/pq/value.h"

namespace drumo::database {

ExecResult AffectedRows(const PGresult* r) {
  // PQcmdTuples gives an empty string for a command that reports no count, which becomes 0;
  // "UPDATE 3" gives 3.
  const char* affected = PQcmdTuples(const_cast<PGresult*>(r));
  return ExecResult{affected[0] != '\0' ? std::strtoll(affected, nullptr, 10) : 0};
}

bool ResultRows::Next() {
  if (result_ == nullptr) return false;
  int rows = PQntuples(result_.get());
  // The index stops at the row count: with two rows it goes -1, 0, 1, 2 and stays at 2, so later
  // calls keep returning false and Scan refuses.
  if (row_ < rows) ++row_;
  return row_ < rows;
}

Status ResultRows::Close() {
  result_.reset();
  return {};
}

namespace {

Status scanColumn(const PGresult* r, int row, int column, const std::string& serverZone, const ScanTarget& dest) {
  const bool null = PQgetisnull(r, row, column);
  // The view points into the result's own memory, so whatever outlives the result must be copied
  // out of it.
  const std::string_view text(PQgetvalue(r, row, column), static_cast<size_t>(PQgetlength(r, row, column)));
  // A binary value is text only for a text column (see QueryBinaryContext).
  const bool binary = PQfformat(r, column) == 1;
  return std::visit(
      [&](auto field) -> Status {
        using Field = std::remove_pointer_t<decltype(field)>;
        // The value is dropped unparsed; only a NULL is an error.
        if constexpr (std::is_same_v<Field, UnusedTimestamp>) {
          if (null) return Error{"converting NULL to timestamp is unsupported"};
        } else if constexpr (std::is_same_v<Field, UUID>) {
          *field = UUID{};
          // NULL and empty text both leave the zeroed UUID, without an error.
          if (null || text.empty()) return {};
          Result<UUID> id = ParseUUID(text);
          if (!id) return id.error();
          *field = *id;
        } else if constexpr (std::is_same_v<Field, std::string>) {
          if (null) return Error{"converting NULL to string is unsupported"};
          field->assign(text);
        } else if constexpr (std::is_same_v<Field, Timestamp>) {
          if (null) return Error{"converting NULL to timestamp is unsupported"};
          if (binary) return Error{"a timestamp in binary form is not read"};
          Result<Timestamp> t = ParseTimestampText(text, serverZone);
          if (!t) return t.error();
          *field = std::move(*t);
        } else {
          *field = NullTimestamp{};
          // Here NULL is a valid value, and the target has already been reset, so nothing from an
          // earlier row remains.
          if (null) return {};
          if (binary) return Error{"a timestamp in binary form is not read"};
          Result<Timestamp> t = ParseTimestampText(text, serverZone);
          if (!t) return t.error();
          *field = NullTimestamp{std::move(*t), true};
        }
        return {};
      },
      dest);
}

}  // namespace

Status ScanResultRow(const PGresult* r, int row, const std::string& serverZone, const ScanTargets& dest) {
  int columns = PQnfields(r);
  if (static_cast<int>(dest.size()) != columns) {
    return Error{Sprintf("sql: expected %s destination arguments in Scan, not %s",
                         {std::to_string(columns), std::to_string(dest.size())})};
  }
  // Stops at the first failing column; targets before it already hold this row's values.
  for (int i = 0; i < columns; ++i) {
    Status s = scanColumn(r, row, i, serverZone, dest[i]);
    if (!s) {
      return Error{Sprintf("sql: Scan error on column index %s, name \"%s\": %s",
                           {std::to_string(i), PQfname(r, i), s.error().message})};
    }
  }
  return {};
}

Status ResultRows::Scan(const ScanTargets& dest) {
  if (result_ == nullptr) return Error{"sql: Rows are closed"};
  if (row_ < 0 || row_ >= PQntuples(result_.get())) return Error{"sql: Scan called without calling Next"};
  return ScanResultRow(result_.get(), row_, serverZone_, dest);
}

}  // namespace drumo::database
