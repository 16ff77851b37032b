#include "internal/database/cancel_request.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <new>

namespace drumo::database {
namespace {

// The thread owns the request and the write end of a pipe, and closes that
// end once PQcancel returns: the caller sees the delivery as end-of-file on
// the read end, and neither side ever waits for the other.
struct CancelJob {
  PGcancel* request;
  int done;  // the pipe's write end
};

void* sendCancel(void* arg) {
  CancelJob* job = static_cast<CancelJob*>(arg);
  char err[256];
  (void)PQcancel(job->request, err, sizeof err);
  PQfreeCancel(job->request);
  close(job->done);
  delete job;
  return nullptr;
}

}  // namespace

FileDescriptor StartCancelRequest(PGconn* conn) {
  PGcancel* request = PQgetCancel(conn);
  if (request == nullptr) return FileDescriptor(-1);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    PQfreeCancel(request);
    return FileDescriptor(-1);
  }
  CancelJob* job = new (std::nothrow) CancelJob{request, fds[1]};
  pthread_attr_t attr;
  bool started = job != nullptr && pthread_attr_init(&attr) == 0;
  if (started) {
    pthread_t thread;
    started = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0 &&
              pthread_create(&thread, &attr, sendCancel, job) == 0;
    pthread_attr_destroy(&attr);
  }
  if (!started) {
    delete job;
    PQfreeCancel(request);
    close(fds[1]);
    close(fds[0]);
    return FileDescriptor(-1);
  }
  return FileDescriptor(fds[0]);
}

}  // namespace drumo::database
