// Makes thread creation fail on demand, for the paths that must survive it.
// Linking this file into a test binary puts its pthread_create in front of
// the C library's for the whole process; it forwards every call while
// creation is allowed.
#pragma once

namespace drumo::testing {

/// While on, every pthread_create fails with EAGAIN.
void FailThreadCreation(bool on);

}  // namespace drumo::testing
