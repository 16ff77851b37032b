/*
 * Runs a table of hand-built user and group facts through isPrivateGroup, so the outcome depends
 * on neither the account database nor the machine's real groups.
 */
#include "internal/config/private_group.h"

#include <gtest/gtest.h>

namespace drumo::config {
namespace {

TEST(PrivateGroupTest, OnlyTheUsersOwnGroupCounts) {
  // Positional: uid, name, primary group. Both ids are plain integers, so swapping them would
  // still compile.
  const UserFacts alice{1000, "alice", 1000};
  const UserFacts root{0, "root", 0};
  struct Case {
    const char* name;
    UserFacts user;
    GroupFacts group;
    bool want;
  };
  // Group facts read gid, name, members, primaryOf. An empty list passes its check, so {1001,
  // "alice", {}, {}} is refused by the gid alone: 1001 is not alice's primary group 1000.
  const Case cases[] = {
      {"private group", alice, {1000, "alice", {}, {1000}}, true},
      {"private group listing the user", alice, {1000, "alice", {"alice"}, {1000}}, true},
      // Two accounts of one user id are one user.
      {"private group of two names of the user", alice, {1000, "alice", {}, {1000, 1000}}, true},
      {"root's group on Debian", root, {0, "root", {}, {0}}, true},
      {"a group with another member", alice, {1000, "alice", {"bob"}, {1000}}, false},
      {"a group listing the user and another", alice, {1000, "alice", {"alice", "bob"}, {1000}}, false},
      {"another account's primary group too", alice, {1000, "alice", {}, {1000, 1001}}, false},
      // RHEL's sync, shutdown and halt have group 0 as their primary group.
      {"root's group shared with system accounts", root, {0, "root", {}, {0, 5, 6, 7}}, false},
      {"named after the user but not the user's primary group", alice, {1001, "alice", {}, {}}, false},
      {"named after the user, only listing the user", alice, {1001, "alice", {"alice"}, {}}, false},
      {"the user's primary group under another name", alice, {1000, "users", {}, {1000}}, false},
      {"a name differing in case", alice, {1000, "Alice", {}, {1000}}, false},
      {"a shared group the user is listed in", alice, {100, "users", {"alice", "bob"}, {}}, false},
  };
  for (const auto& c : cases) {
    // All rows share one expectation, so a failure is told apart only by this name.
    SCOPED_TRACE(c.name);
    // EXPECT, not ASSERT, so the remaining rows still run after a mismatch.
    EXPECT_EQ(isPrivateGroup(c.user, c.group), c.want);
  }
}

}  // namespace
}  // namespace drumo::config
