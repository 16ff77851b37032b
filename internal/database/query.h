// What every operation of Queries shares: turning field values into
// parameter text, and the three ways a statement is run (single row, many
// rows, exec).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/context.h"
#include "internal/common/result.h"
#include "internal/database/dbtx.h"

namespace drumo::database {

std::optional<std::string> param(const UUID& id);
std::optional<std::string> param(const Timestamp& t);
/// SQL NULL when absent.
std::optional<std::string> param(const NullTimestamp& t);
std::optional<std::string> param(std::string_view text);
std::optional<std::string> param(int32_t n);
/// An interval.
std::optional<std::string> param(std::chrono::milliseconds d);
/// A text array: each element quoted, so any text stays one element.
std::optional<std::string> param(const std::vector<std::string>& texts);
/// A UUID array.
std::optional<std::string> param(const std::vector<UUID>& ids);
/// A timestamp array.
std::optional<std::string> param(const std::vector<Timestamp>& times);
/// A timestamp array in which an absent time is a NULL element.
std::optional<std::string> param(const std::vector<NullTimestamp>& times);

/// Single row: the first row scanned into a fresh T through fields(T&), or
/// the scan's error (kErrNoRows when there is no row).
template <class T, class Fields>
Result<T> queryOne(DBTX& db, const Context& ctx, std::string_view query, const Params& args, Fields fields) {
  T item{};
  Status scanned = db.QueryRowContext(ctx, query, args).Scan(fields(item));
  if (!scanned) return scanned.error();
  return item;
}

/// Hands each row of the cursor opened to each, in the server's order. An
/// error of each stops there and is returned; an error that ends the rows
/// early is returned after the rows before it were handed over. The cursor
/// is closed on every way out.
Status eachRow(Result<std::unique_ptr<Rows>> opened, const std::function<Status(Rows&)>& each);

/// Many rows, streamed: every row scanned into a fresh T through fields(T&)
/// and handed to each as it arrives, in the server's order. A failing scan
/// or an error of each stops there and is returned; an error that ends the
/// rows early (a broken connection, a cancelled context) is returned after
/// the rows before it were handed over. No rows give no call and no error.
/// The cursor is closed on every way out.
template <class T, class Fields>
Status queryEach(DBTX& db, const Context& ctx, std::string_view query, const Params& args, Fields fields,
                 const std::function<Status(const T&)>& each) {
  return eachRow(db.QueryContext(ctx, query, args), [&](Rows& rows) -> Status {
    T item{};
    Status taken = rows.Scan(fields(item));
    if (!taken) return taken;
    return each(item);
  });
}

/// Many rows: every row scanned into a fresh T, in the server's order; an
/// empty list with no error when there is none. Any error gives no list.
template <class T, class Fields>
Result<std::vector<T>> queryMany(DBTX& db, const Context& ctx, std::string_view query, const Params& args,
                                 Fields fields) {
  std::vector<T> items;
  Status read = queryEach<T>(db, ctx, query, args, fields, [&items](const T& item) -> Status {
    items.push_back(item);
    return {};
  });
  if (!read) return read.error();
  return items;
}

/// Exec: the statement's error, if any; the rows affected are not looked at.
Status exec(DBTX& db, const Context& ctx, std::string_view query, const Params& args);

/// Single row, queued in a batch: done gets what queryOne would return.
template <class T, class Fields>
void queueOne(Batch& batch, std::string_view query, Params args, Fields fields, std::function<void(Result<T>)> done) {
  batch.Queue(query, std::move(args), [fields, done = std::move(done)](Result<std::unique_ptr<Rows>> rows) {
    Row row = rows ? Row(std::move(*rows)) : Row(rows.error());
    T item{};
    Status scanned = row.Scan(fields(item));
    if (!scanned) return done(scanned.error());
    done(std::move(item));
  });
}

/// Exec, queued in a batch: done gets the statement's error, if any.
void queueExec(Batch& batch, std::string_view query, Params args, std::function<void(Status)> done);

}  // namespace drumo::database
