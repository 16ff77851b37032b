// A cancel request for the statement a connection runs, sent on a thread of
// its own, since PQcancel opens a new connection and blocks.
//
// Nothing here throws or waits: a request that cannot be started (no thread,
// no pipe, no memory) is reported as not sent.
#pragma once

#include <libpq-fe.h>

#include "internal/common/file.h"

namespace drumo::database {

/// Starts the cancel request of conn. The descriptor polls readable
/// (end-of-file) once the request has been delivered or has failed; it is
/// negative when the request could not be started. The caller may stop
/// looking at any time: the thread cleans up after itself.
FileDescriptor StartCancelRequest(PGconn* conn);

}  // namespace drumo::database
