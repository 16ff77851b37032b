// A cursor over a complete result that the server sent, scanning its
// values into the record fields, and the scanning rules every cursor shares.
#pragma once

#include <string>

#include "internal/database/pq/conn.h"
#include "internal/database/dbtx.h"

namespace drumo::database {

/// Scans row `row` of r, column by column in order, into dest (one per
/// column); a failing column is named by index and name. serverZone names
/// the zone of timestamps read back (see ParseTimestampText).
Status ScanResultRow(const PGresult* r, int row, const std::string& serverZone, const ScanTargets& dest);

/// The rows a statement's result reports as affected.
ExecResult AffectedRows(const PGresult* r);

class ResultRows final : public Rows {
 public:
  /// serverZone is the session's TimeZone when the result arrived; it names
  /// the zone of timestamps read back (see ParseTimestampText).
  ResultRows(PGresultPtr result, std::string serverZone)
      : result_(std::move(result)), serverZone_(std::move(serverZone)) {}

  bool Next() override;
  Status Scan(const ScanTargets& dest) override;
  Status Close() override;
  Status Err() const override { return {}; }

 private:
  PGresultPtr result_;
  std::string serverZone_;
  int row_ = -1;
};

}  // namespace drumo::database
