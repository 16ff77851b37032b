/*
 * Looks up zone rules by name, parsing a zone file on first use and keeping the outcome, failures
 * included, in a map guarded by a mutex.
 */
#include "internal/common/zoneinfo.h"

#include <cstdlib>

#include "internal/common/file.h"

namespace drumo {

ZoneDatabase& ZoneDatabase::System() {
  static ZoneDatabase* const db = [] {
    const char* dir = std::getenv("TZDIR");
    return new ZoneDatabase(dir != nullptr && *dir != '\0' ? dir : "/usr/share/zoneinfo");
  }();
  return *db;
}

const ZoneRules* ZoneDatabase::Find(const std::string& name) {
  if (name.empty() || name.front() == '/' || name.find("..") != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(mu_);
  auto it = zones_.find(name);
  if (it == zones_.end()) {
    // A directory or an unreadable file is as unknown as a missing one.
    Result<std::string> data = ReadWholeFile(directory_ + "/" + name);
    it = zones_.emplace(name, data ? ZoneRules::Parse(*data) : std::nullopt).first;
  }
  // The pointer outlives the lock because entries are never erased and rehashing an unordered_map
  // does not move its elements.
  return it->second ? &*it->second : nullptr;
}

}  // namespace drumo
