#include "internal/config/private_group.h"

#include <grp.h>
#include <pwd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <optional>
#include <utility>

namespace drumo::config {
namespace {

// The first buffer for an entry's strings; it doubles while the entry does
// not fit, up to the limit, beyond which no private group lies (its member
// list alone would be that long).
constexpr size_t kEntryBuffer = 1024;
constexpr size_t kEntryBufferLimit = size_t{1} << 20;
// One passwd entry while all are listed.
constexpr size_t kListBuffer = size_t{64} << 10;

// Fills entry by lookup (getpwuid_r or getgrgid_r) for id, its strings in
// buffer, which doubles while they do not fit (ERANGE) up to the limit;
// whether an entry was found.
template <class Id, class Entry>
bool lookUp(int (*lookup)(Id, Entry*, char*, size_t, Entry**), Id id, Entry& entry, std::vector<char>& buffer) {
  buffer.resize(kEntryBuffer);
  Entry* found = nullptr;
  int err = 0;
  while ((err = lookup(id, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < kEntryBufferLimit) {
    buffer.resize(buffer.size() * 2);
  }
  return err == 0 && found != nullptr;
}

std::optional<UserFacts> lookUpUser(uid_t uid) {
  std::vector<char> buffer;
  passwd entry{};
  if (!lookUp(::getpwuid_r, uid, entry, buffer)) return std::nullopt;
  return UserFacts{entry.pw_uid, entry.pw_name, entry.pw_gid};
}

std::optional<GroupFacts> lookUpGroup(gid_t gid) {
  std::vector<char> buffer;
  group entry{};
  if (!lookUp(::getgrgid_r, gid, entry, buffer)) return std::nullopt;
  GroupFacts facts{entry.gr_gid, entry.gr_name, {}, {}};
  for (char** member = entry.gr_mem; *member != nullptr; ++member) facts.members.emplace_back(*member);
  return facts;
}

// The accounts whose primary group is gid, from a listing of all accounts;
// nothing when the listing breaks off, since a missed account could be one
// that shares the group.
std::optional<std::vector<uid_t>> accountsWithPrimaryGroup(gid_t gid) {
  std::vector<char> buffer(kListBuffer);
  std::vector<uid_t> uids;
  passwd entry{};
  passwd* found = nullptr;
  int err = 0;
  ::setpwent();
  while ((err = ::getpwent_r(&entry, buffer.data(), buffer.size(), &found)) == 0) {
    if (entry.pw_gid == gid) uids.push_back(entry.pw_uid);
  }
  ::endpwent();
  if (err != ENOENT) return std::nullopt;
  return uids;
}

}  // namespace

bool isPrivateGroup(const UserFacts& user, const GroupFacts& group) {
  return group.name == user.name && group.gid == user.primaryGroup &&
         std::ranges::all_of(group.members, [&](const std::string& name) { return name == user.name; }) &&
         std::ranges::all_of(group.primaryOf, [&](uid_t uid) { return uid == user.uid; });
}

bool isPrivateGroupOf(uid_t user, gid_t group) {
  const std::optional<UserFacts> account = lookUpUser(user);
  if (!account) return false;
  std::optional<GroupFacts> facts = lookUpGroup(group);
  if (!facts) return false;
  std::optional<std::vector<uid_t>> primaryOf = accountsWithPrimaryGroup(group);
  if (!primaryOf) return false;
  facts->primaryOf = std::move(*primaryOf);
  return isPrivateGroup(*account, *facts);
}

}  // namespace drumo::config
