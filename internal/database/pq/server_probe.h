// Whether a server still answers: a fresh connection attempt to the very
// address a connection uses, through libpq's ping, on a thread of its own,
// since the ping blocks.
//
// A live server answers a new connection within a second or two however busy
// its sessions are; a stopped server (its processes or its host frozen, the
// network cut) answers nothing, although its kernel may still acknowledge
// what a connection sends. Nothing here throws or waits.
#pragma once

#include <libpq-fe.h>

#include <chrono>

#include "internal/common/file.h"

namespace drumo::database {

/// Starts a ping of the server conn is connected (or connecting) to, with
/// conn's options and its current host, address and port; after bound the
/// caller counts it as unanswered. The descriptor polls readable once the
/// ping has ended: ProbeAnswered then reads its verdict. It is negative when
/// no probe could be started. The caller may stop looking at any time: the
/// thread ends within bound and a few seconds, and cleans up after itself.
FileDescriptor StartProbe(PGconn* conn, std::chrono::steady_clock::duration bound);

/// After the descriptor of StartProbe polled readable: whether the server
/// answered (accepting connections, or refusing them with its own answer)
/// rather than not being reached.
bool ProbeAnswered(const FileDescriptor& probe);

}  // namespace drumo::database
