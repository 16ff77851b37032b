// drumo_delay_proxy: the bench's DelayRelay as a process of its own, so that
// it can run in another network namespace than its caller: the database's
// Unix socket, a path, is reachable from every namespace, and the relay puts
// a fixed delay each way between it and the namespace's loopback.
//
//   drumo_delay_proxy <unix socket> <one-way microseconds> <lifetime seconds>
//                       prints its port and relays (for the lifetime at
//                       most); ends when standard input ends.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "tests/support/delay_relay.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: drumo_delay_proxy <unix socket> <one-way microseconds> <lifetime seconds>\n");
    return 2;
  }
  drumo::testing::DelayRelay relay(argv[1], std::chrono::microseconds(std::atol(argv[2])),
                                 std::chrono::seconds(std::atol(argv[3])));
  if (relay.Port() == 0) {
    std::perror("listen");
    return 1;
  }
  std::printf("%u\n", relay.Port());
  std::fflush(stdout);
  char buf[256];
  while (read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  return 0;
}
