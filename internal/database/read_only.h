// A read-only transaction on one pooled connection of its own, for a reading
// that runs statements between the rows of another (the feeds listing looks
// owners up while it reads the feeds).
//
// Every statement sees the transaction's snapshot, and behind a pooler the
// transaction holds one server connection throughout, in either pool mode.
// A cursor reads its rows in blocks (DECLARE … CURSOR for the statement as
// written, then FETCH), so that the connection is free between blocks and
// the client holds one block however many rows there are. A batch queues its
// statements in pipeline mode (see Conn::Queue), which names nothing on the
// server; they are settled before any other statement of the transaction is
// sent, so one statement group is on the connection at a time. A batch
// destroyed before its Wait runs none of its dones. The transaction ends
// (COMMIT) and gives its connection back when the last reference to it
// goes; with statements of such a batch still unread, it closes the
// connection instead. Used by one task; the context must outlive it.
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
