#include "internal/common/standard_descriptors.h"

#include <fcntl.h>

#include <cerrno>

namespace drumo {

void OccupyClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The descriptors below fd are open by now, so fd is the lowest free one
    // and open returns it. An O_PATH descriptor names a file without opening
    // it: read, write and ioctl on it fail with EBADF. The root directory
    // always exists.
    open("/", O_PATH);
  }
}

}  // namespace drumo
