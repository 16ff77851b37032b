// drumo against a server that offers TLS with a certificate for "localhost"
// from a CA of its own: without an SSL mode the connection is encrypted but
// the certificate is not checked; verify-full checks the chain against
// sslrootcert and the host name, and a failed check is libpq's error on one
// line.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/pty.h"
#include "tests/support/private_cluster.h"
#include "tests/support/run_drumo.h"
#include "tests/support/temp_home.h"

namespace drumo::testing {
namespace {

TEST(DatabaseTlsTest, VerifyFullChecksTheCertificateAndTheHostName) {
  PrivateCluster cluster("tls");
  ASSERT_FALSE(cluster.ConnInfo().empty());
  ASSERT_TRUE(cluster.EnableTls());
  TempHome home;
  home.WriteConfig(cluster.ConnInfo(), "");
  ASSERT_EQ(RunDrumo({"register", "alice"}, {.home = home.Path()}).status, 0);

  const std::string port = std::to_string(cluster.Port());
  const std::string ca = cluster.TlsFile("ca.pem");
  const std::string base = "port=" + port + " user=postgres dbname=drumo";
  struct Case {
    const char* name;
    std::string conninfo;
    const char* wantError;  // a part of libpq's error; nullptr: the command succeeds
  };
  const Case cases[] = {
      {"no sslmode: TLS, certificate not checked", "host=localhost " + base, nullptr},
      {"verify-full", "host=localhost " + base + " sslmode=verify-full sslrootcert=" + ca, nullptr},
      {"verify-full, URL form",
       "postgresql://postgres@localhost:" + port + "/drumo?sslmode=verify-full&sslrootcert=" + ca, nullptr},
      {"verify-full, another host name for the same server",
       "host=127.0.0.1 " + base + " sslmode=verify-full sslrootcert=" + ca, "does not match host name \"127.0.0.1\""},
      {"verify-full, another CA",
       "host=localhost " + base + " sslmode=verify-full sslrootcert=" + cluster.TlsFile("other-ca.pem"),
       "certificate verify failed"},
      // libpq explains over two lines that ~/.postgresql/root.crt is missing.
      {"verify-full, no CA file", "host=localhost " + base + " sslmode=verify-full",
       "/.postgresql/root.crt\" does not exist Either provide the file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    home.WriteConfig(c.conninfo, "alice");
    DrumoRun run = RunDrumo({"users"}, {.home = home.Path()});
    if (c.wantError == nullptr) {
      EXPECT_EQ(run.out, "* alice (current)\n");
      EXPECT_EQ(run.status, 0);
      continue;
    }
    EXPECT_TRUE(run.out.starts_with("Error running 'users' command: connection to server at ")) << run.out;
    EXPECT_NE(run.out.find(c.wantError), std::string::npos) << run.out;
    EXPECT_EQ(CountOf(run.out, "\n"), 1) << run.out;
    EXPECT_TRUE(run.out.ends_with("\n")) << run.out;
    EXPECT_EQ(run.status, 1);
  }
}

}  // namespace
}  // namespace drumo::testing
