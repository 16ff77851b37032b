/*
 * Turns values into the text the server parses as parameters and runs statements through a DBTX or
 * a Batch. The array overloads build one brace-enclosed literal, so a whole list travels as a
 * single parameter. Errors are passed on as values: eachRow owns the opened cursor and forwards
 * the first failure, while queueExec puts off the same success-or-error answer until the batch
 * delivers it.
 */
#include "internal/database/query.h"

namespace drumo::database {

std::optional<std::string> param(const UUID& id) { return ToString(id); }

std::optional<std::string> param(const Timestamp& t) { return FormatTimestampParam(t); }

std::optional<std::string> param(const NullTimestamp& t) {
  if (!t.valid) return std::nullopt;
  return FormatTimestampParam(t.time);
}

std::optional<std::string> param(std::string_view text) { return std::string(text); }

std::optional<std::string> param(int32_t n) { return std::to_string(n); }

std::optional<std::string> param(std::chrono::milliseconds d) { return std::to_string(d.count()) + " milliseconds"; }

std::optional<std::string> param(const std::vector<std::string>& texts) {
  std::string array = "{";
  for (const std::string& text : texts) {
    // Size is 1 only while the brace stands alone, since even an empty text adds its two quotes.
    // An empty vector gives {}.
    if (array.size() > 1) array += ',';
    array += '"';
    for (char c : text) {
      if (c == '"' || c == '\\') array += '\\';
      array += c;
    }
    array += '"';
  }
  array += '}';
  return array;
}

std::optional<std::string> param(const std::vector<UUID>& ids) {
  // The text form of a UUID needs no quotes in an array.
  std::string array = "{";
  for (const UUID& id : ids) {
    if (array.size() > 1) array += ',';
    array += ToString(id);
  }
  array += '}';
  return array;
}

std::optional<std::string> param(const std::vector<Timestamp>& times) {
  // A timestamp's text holds a space, so each element is quoted.
  std::string array = "{";
  for (const Timestamp& t : times) {
    if (array.size() > 1) array += ',';
    array += '"' + FormatTimestampParam(t) + '"';
  }
  array += '}';
  return array;
}

std::optional<std::string> param(const std::vector<NullTimestamp>& times) {
  std::string array = "{";
  for (const NullTimestamp& t : times) {
    if (array.size() > 1) array += ',';
    // Unquoted, NULL is the array's null element; in quotes it would be read as the text of a
    // timestamp.
    array += t.valid ? '"' + FormatTimestampParam(t.time) + '"' : "NULL";
  }
  array += '}';
  return array;
}

Status exec(DBTX& db, const Context& ctx, std::string_view query, const Params& args) {
  Result<ExecResult> result = db.ExecContext(ctx, query, args);
  if (!result) return result.error();
  return {};
}

Status eachRow(Result<std::unique_ptr<Rows>> opened, const std::function<Status(Rows&)>& each) {
  if (!opened) return opened.error();
  Rows& rows = **opened;
  while (rows.Next()) {
    Status taken = each(rows);
    if (!taken) {
      (void)rows.Close();
      return taken;
    }
  }
  // Next returns false at the end and on a failure alike, so Err has to tell them apart. An error
  // of Close is returned ahead of it.
  Status closed = rows.Close();
  if (!closed) return closed;
  return rows.Err();
}

void queueExec(Batch& batch, std::string_view query, Params args, std::function<void(Status)> done) {
  batch.Queue(query, std::move(args), [done = std::move(done)](Result<std::unique_ptr<Rows>> rows) {
    // Runs done once on either path; the rows of a successful statement are dropped unread.
    if (!rows) return done(rows.error());
    done({});
  });
}

}  // namespace drumo::database
