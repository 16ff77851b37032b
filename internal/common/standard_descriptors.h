// Standard input, output and error that were closed when the program started.
//
// The system hands out the lowest free descriptor, so the first socket,
// eventfd or file the program opens would take the place of a closed
// standard descriptor, and output meant for standard output could go into a
// database connection. Called first thing in main, before anything is
// opened; not thread-safe.
#pragma once

namespace drumo {

/// Fills each of descriptors 0, 1 and 2 that is closed with a placeholder on
/// which reading, writing and terminal requests still fail with EBADF ("bad
/// file descriptor"), as they would on the closed descriptor. Open ones are
/// left alone.
void OccupyClosedStandardDescriptors();

}  // namespace drumo
