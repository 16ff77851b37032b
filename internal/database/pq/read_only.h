// A read-only transaction on one pooled connection of its own, for a reading
// of many rows that sees one snapshot and holds only a block of them at a
// time (the feeds listing).
//
// Every statement sees the transaction's snapshot, and behind a pooler the
// transaction holds one server connection throughout, in either pool mode.
// A cursor reads its rows in blocks (DECLARE … CURSOR for the statement as
// written, then FETCH), so that the client holds one block however many rows
// there are. Statements run one at a time, a batch's too: each is sent once
// the one before has ended, so one statement is on the connection at a time
// and nothing is named on the server but the cursors, which end with the
// transaction. Its plans are not compiled (JIT is off for the transaction).
// The transaction ends (COMMIT) and gives its connection back when the last
// reference to it goes. Used by one task; the context must outlive it.
#pragma once

#include <memory>

#include "internal/common/context.h"
#include "internal/common/result.h"
#include "internal/database/dbtx.h"

namespace drumo::database {

class Pool;

/// Begins the transaction on a connection taken from pool.
Result<std::shared_ptr<DBTX>> BeginReadOnly(std::shared_ptr<Pool> pool, const Context& ctx);

}  // namespace drumo::database
