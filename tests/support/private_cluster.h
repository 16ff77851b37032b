// A PostgreSQL cluster of one test's own, made by tests/pg_fixture.sh, with a
// database "drumo" holding the schema. Unlike the shared test cluster it may
// be stopped, crashed and started again, and it may get a streaming standby
// that takes over from it, or TLS. No PgBouncer stands in front of it.
//
//   PrivateCluster cluster("failover");
//   cluster.AddStandby();
//   cluster.Stop("immediate");
//   cluster.PromoteStandby();
//
// It runs the server version of the shared test cluster. Its record lives in
// TestClusterDir()/private/<name>, so the harness's clean-up stops it even
// when the test was killed; the destructor stops it on every other way out.
// A failure to set up is reported as a test failure and leaves the
// connection strings empty.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace drumo::testing {

class PrivateCluster {
 public:
  /// name tells the tests of one build apart.
  explicit PrivateCluster(const std::string& name);
  ~PrivateCluster();
  PrivateCluster(const PrivateCluster&) = delete;
  PrivateCluster& operator=(const PrivateCluster&) = delete;

  /// libpq keywords reaching the database drumo through the socket directory.
  const std::string& ConnInfo() const { return connInfo_; }
  /// The server's loopback TCP port.
  int Port() const { return port_; }

  /// Stops the server with the shutdown mode ("fast", "immediate") and waits
  /// until it is gone.
  void Stop(const std::string& mode);
  /// Starts the server and waits until it accepts connections.
  void Start();

  /// Stops (SIGSTOP) every process of the server, the postmaster first and
  /// then each of its children, so that it answers nothing while its kernel
  /// still accepts and acknowledges; false when that fails (the test fails
  /// too). Thaw, or the destructor on any way out, resumes them.
  bool Freeze();
  /// Resumes (SIGCONT) the processes Freeze stopped.
  void Thaw();

  /// Adds a streaming standby that every commit of the server waits for, and
  /// waits until it streams; false when that fails (the test fails too).
  bool AddStandby();
  /// The standby's loopback TCP port; 0 before AddStandby.
  int StandbyPort() const { return standbyPort_; }
  /// libpq keywords reaching the database drumo on the standby through the
  /// socket directory.
  std::string StandbyConnInfo() const;
  /// Turns the standby into a server that accepts writes and waits until it does.
  void PromoteStandby();

  /// Turns on TLS with a certificate for "localhost" and waits until the
  /// server offers it; false when that fails (the test fails too).
  bool EnableTls();
  /// After EnableTls: the CA that signed the server's certificate (ca.pem)
  /// and one that signed nothing the server has (other-ca.pem), in PEM.
  std::string TlsFile(const std::string& name) const { return pgdir_ + "/tls/" + name; }

 private:
  void pgCtl(const std::string& dataDir, const std::string& args);

  std::string dir_;
  std::string pgdir_;
  std::string connInfo_;
  int port_ = 0;
  int standbyPort_ = 0;
  std::vector<pid_t> frozen_;
};

}  // namespace drumo::testing
