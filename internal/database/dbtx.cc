#include "internal/database/dbtx.h"

namespace drumo::database {

namespace {

class TextStmt final : public Stmt {
 public:
  TextStmt(std::shared_ptr<DBTX> db, std::string query) : db_(std::move(db)), query_(std::move(query)) {}

  Result<ExecResult> ExecContext(const Context& ctx, const Params& args) override {
    return db_->ExecContext(ctx, query_, args);
  }
  Result<std::unique_ptr<Rows>> QueryContext(const Context& ctx, const Params& args) override {
    return db_->QueryContext(ctx, query_, args);
  }
  Row QueryRowContext(const Context& ctx, const Params& args) override {
    return db_->QueryRowContext(ctx, query_, args);
  }

 private:
  std::shared_ptr<DBTX> db_;
  std::string query_;
};

}  // namespace

std::unique_ptr<Stmt> CheckedStmt(std::shared_ptr<DBTX> db, std::string query) {
  return std::make_unique<TextStmt>(std::move(db), std::move(query));
}

Status Row::Scan(const ScanTargets& dest) {
  if (error_) return *error_;
  if (!rows_->Next()) {
    Status err = rows_->Err();
    Status closed = rows_->Close();
    if (!err) return err;
    if (!closed) return closed;
    return Error{kErrNoRows, ErrorKind::kNoRows};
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
