// The time bounds of a database handle: how long a statement cut short is
// waited for, and how a server that stopped answering is told from a busy
// one (see conn.h for the rule they bound). Every handle the program opens
// uses the defaults; tests shorten them.
#pragma once

#include <chrono>

namespace drumo::database {

struct DatabaseLimits {
  /// While a statement cut short still has no outcome, another cancel
  /// request goes out every cancelRetry: one that lands before the server
  /// has read the statement stops nothing.
  std::chrono::milliseconds cancelRetry{100};
  /// A statement cut short whose outcome has not arrived cancelLimit after
  /// the first cancel request is given up: its connection is closed and it
  /// fails with "context canceled".
  std::chrono::milliseconds cancelLimit = std::chrono::seconds(10);
  /// cancelLimit for a statement whose context has a deadline: that bound
  /// is the point, so little is added to it.
  std::chrono::milliseconds deadlineCancelLimit = std::chrono::seconds(1);
  /// A wait for the server (connecting, sending, a result) that has heard
  /// nothing for silenceProbe starts a probe, a new connection to the same
  /// address (see server_probe.h), and another one after each silenceProbe
  /// more while it goes on.
  std::chrono::milliseconds silenceProbe = std::chrono::seconds(20);
  /// A probe without an answer after probeBound finds the server silent. On
  /// a connection whose own set-up took longer than half of that (a slow
  /// link: a TLS connection takes about five round trips), the bound is
  /// twice that set-up instead, since the probe goes through the same steps.
  std::chrono::milliseconds probeBound = std::chrono::seconds(10);
};

}  // namespace drumo::database
