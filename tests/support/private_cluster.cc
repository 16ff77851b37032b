/*
 * Drives a PostgreSQL server through the fixture script and pg_ctl, learning its directory, ports
 * and connection string from small files kept under dir_. The constructor starts the server, then
 * copies a template database into drumo, and sets connInfo_ last, so an early return leaves it
 * empty. Stop, Start and PromoteStandby run pg_ctl on a data directory, while Freeze and Thaw
 * signal the processes directly and share frozen_. AddStandby must succeed before StandbyConnInfo
 * or PromoteStandby is of use.
 */
#include "tests/support/private_cluster.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/proc_status.h"
#include "tests/support/test_database.h"

namespace drumo::testing {

namespace {

const std::string kFixture = std::string(DRUMO_SOURCE_DIR) + "/tests/pg_fixture.sh";

std::string readLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The port recorded as key=<port> in the cluster's ports file; 0 when absent.
int recordedPort(const std::string& dir, const std::string& key) {
  std::ifstream in(dir + "/ports");
  for (std::string word; in >> word;) {
    // For key tcp and the word tcp=5433, skipping 3 + 1 characters leaves 5433 for atoi.
    if (word.starts_with(key + "=")) return std::atoi(word.c_str() + key.size() + 1);
  }
  return 0;
}

bool shell(const std::string& command) {
  int rc = std::system(command.c_str());
  EXPECT_EQ(rc, 0) << command;
  return rc == 0;
}

}  // namespace

PrivateCluster::PrivateCluster(const std::string& name) : dir_(TestClusterDir() + "/private/" + name) {
  // The major version the shared cluster's data was made by.
  const std::string major = readLine(readLine(TestClusterDir() + "/pgdir") + "/data/PG_VERSION");
  if (major.empty()) {
    ADD_FAILURE() << "no test cluster in " << TestClusterDir() << " (run the tests through ctest)";
    return;
  }
  if (!shell(kFixture + " server " + dir_ + " " + major + " >/dev/null")) return;
  pgdir_ = readLine(dir_ + "/pgdir");
  port_ = recordedPort(dir_, "tcp");
  std::string base = readLine(dir_ + "/conninfo");
  Result<PGconnPtr> admin = Connect(base + " dbname=postgres");
  if (!admin) {
    ADD_FAILURE() << admin.error().message;
    return;
  }
  // Run from the postgres database, since the copy fails while other sessions are connected to the
  // template.
  Result<SqlRows> created = RunSql(admin->get(), "CREATE DATABASE drumo TEMPLATE drumo_template");
  if (!created) {
    ADD_FAILURE() << created.error().message;
    return;
  }
  connInfo_ = base + " dbname=drumo";
}

PrivateCluster::~PrivateCluster() {
  // Processes held by SIGSTOP cannot act on a shutdown request, so resume them first.
  Thaw();
  shell(kFixture + " stop " + dir_);
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(dir_, ec);
}

void PrivateCluster::Stop(const std::string& mode) { pgCtl("data", "-m " + mode + " -w stop"); }

void PrivateCluster::Start() { pgCtl("data", "-l " + pgdir_ + "/server.log -w -t 60 start"); }

bool PrivateCluster::Freeze() {
  // The postmaster's pid is the first line of its pid file; once it is
  // stopped it starts no new child, so the list of its children is final.
  const pid_t postmaster = std::atoi(readLine(pgdir_ + "/data/postmaster.pid").c_str());
  // A missing pid file yields 0, and kill with 0 would signal the test's own process group.
  if (postmaster <= 1 || kill(postmaster, SIGSTOP) != 0) {
    ADD_FAILURE() << "cannot stop the postmaster " << postmaster;
    return false;
  }
  frozen_.push_back(postmaster);
  for (pid_t child : ChildrenOf(postmaster)) {
    // A child that is already gone is skipped, so frozen_ holds just the processes that took the
    // signal.
    if (kill(child, SIGSTOP) == 0) frozen_.push_back(child);
  }
  return true;
}

void PrivateCluster::Thaw() {
  for (pid_t p : frozen_) kill(p, SIGCONT);
  frozen_.clear();
}

bool PrivateCluster::AddStandby() {
  if (!shell(kFixture + " standby " + dir_ + " >/dev/null")) return false;
  standbyPort_ = recordedPort(dir_, "standby");
  EXPECT_NE(standbyPort_, 0);
  return standbyPort_ != 0;
}

std::string PrivateCluster::StandbyConnInfo() const {
  return "host=" + pgdir_ + " port=" + std::to_string(standbyPort_) + " user=postgres dbname=drumo";
}

void PrivateCluster::PromoteStandby() { pgCtl("standby", "-w -t 60 promote"); }

bool PrivateCluster::EnableTls() { return shell(kFixture + " tls " + dir_); }

void PrivateCluster::pgCtl(const std::string& dataDir, const std::string& args) {
  // The server programs the fixture recorded for this cluster.
  std::string bin = readLine(dir_ + "/bin");
  std::string command = bin + "/pg_ctl -D " + pgdir_ + "/" + dataDir + " " + args + " >/dev/null";
  // pg_ctl refuses to run as root, so root switches to the postgres user.
  shell(geteuid() == 0 ? "runuser -u postgres -- " + command : command);
}

}  // namespace drumo::testing
