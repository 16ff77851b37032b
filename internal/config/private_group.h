// Whether a group is a user's private group: one made for that user alone,
// as Debian and Ubuntu give each account (with umask 002, so that files
// come out group-writable). Write access through such a group is the
// user's own, so the walk accepts it where it refuses every other group.
// The group bears the user's name, it is the user's primary group, it lists
// no member but the user, and no other account has it as its primary group.
// The last two are the test Debian's ssh applies to its files; the first
// two also refuse a group that merely happens to hold the user alone today.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace drumo::config {

/// A user as the account database gives them.
struct UserFacts {
  uid_t uid = 0;
  std::string name;
  gid_t primaryGroup = 0;
};

/// A group as the account database gives it.
struct GroupFacts {
  gid_t gid = 0;
  std::string name;
  /// The names the group lists as its members.
  std::vector<std::string> members;
  /// The accounts (by user id) whose primary group it is.
  std::vector<uid_t> primaryOf;
};

/// The rule above, on facts already looked up.
bool isPrivateGroup(const UserFacts& user, const GroupFacts& group);

/// The rule above for the account database's facts on user and group;
/// false when either is unknown or the accounts cannot all be listed. It
/// lists them through the process's one account listing (setpwent), so
/// it must not run beside another listing.
bool isPrivateGroupOf(uid_t user, gid_t group);

}  // namespace drumo::config
