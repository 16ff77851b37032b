// Watching drumo's statements on the server from a session of the test's
// own: reading one value, waiting until a statement of a given name waits
// for a lock, and ending the sessions that run it. (Watch from a session outside any transaction: one in a
// transaction sees the server's activity as it was when the transaction
// began.)
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <string>

namespace drumo::testing {

/// The first value of sql's first row on conn; "" when there is none or it is
/// NULL. A failing query fails the test.
std::string FirstValue(PGconn* conn, const std::string& sql);

/// Polls sql on conn until its first value is want, for up to patience;
/// whether it came. A failing query is polled again.
bool AwaitFirstValue(PGconn* conn, const std::string& sql, const std::string& want,
                     std::chrono::milliseconds patience);

/// A query whose value is how many other sessions of this database run
/// drumo's statement named name waiting for a lock (or, with waitEvent, for
/// that wait event).
std::string Waiting(const std::string& name, const std::string& waitEvent = "");

/// Ends every other session running drumo's statement named name, waiting up
/// to 10 s for each to go. A failing query fails the test.
void EndStatements(PGconn* conn, const std::string& name);

}  // namespace drumo::testing
