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
  Status closed = rows_->Close();
  if (!scanned) return scanned;
  return closed;
}

}  // namespace drumo::database
