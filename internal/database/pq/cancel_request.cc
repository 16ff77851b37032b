#include "internal/database/pq/cancel_request.h"

#include <fcntl.h>
#include <unistd.h>

#include <thread>

namespace drumo::database {

FileDescriptor StartCancelRequest(PGconn* conn) {
  PGcancel* request = PQgetCancel(conn);
  if (request == nullptr) return FileDescriptor(-1);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    PQfreeCancel(request);
    return FileDescriptor(-1);
  }
  // The thread owns the request and the write end of the pipe, and closes
  // that end once PQcancel returns: the caller sees the delivery as
  // end-of-file on the read end, and neither side ever waits for the other.
  try {
    std::thread([request, done = fds[1]] {
      char err[256];
      (void)PQcancel(request, err, sizeof err);
      PQfreeCancel(request);
      close(done);
    }).detach();
  } catch (...) {
    // No thread (or no memory for one): the request is not sent.
    PQfreeCancel(request);
    close(fds[1]);
    close(fds[0]);
    return FileDescriptor(-1);
  }
  return FileDescriptor(fds[0]);
}

}  // namespace drumo::database
