#include "internal/database/dbtx.h"

namespace drumo::database {

Status Row::Scan(const ScanTargets& dest) {
  if (error_) return *error_;
  if (!rows_->Next()) {
    Status err = rows_->Err();
    Status closed = rows_->Close();
    if (!err) return err;
    if (!closed) return closed;
    return Error{kErrNoRows};
  }
  Status scanned = rows_->Scan(dest);
  // A statement whose one row is all it yields is read to its end, so its
  // outcome is known (a write takes effect when its implicit transaction
  // commits, after the row). When more rows follow they are not wanted:
  // the cursor is closed without reading them, and no error is reported
  // for them.
  Status err = rows_->Next() ? Status{} : rows_->Err();
  Status closed = rows_->Close();
  if (!scanned) return scanned;
  if (!err) return err;
  return closed;
}

}  // namespace drumo::database
