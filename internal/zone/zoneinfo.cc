/*
 * Looks up zone names in a directory of zone files and remembers both outcomes. Find checks the
 * name first, then searches and reads under one mutex, so threads asking for the same new zone
 * parse it once.
 */
#include "internal/zone/zoneinfo.h"

#include <cstdlib>
#include <optional>
#include <utility>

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
  if (auto known = zones_.find(name); known != zones_.end()) return &known->second;
  if (unknown_.contains(name)) return nullptr;
  // A directory or an unreadable file is as unknown as a missing one.
  Result<std::string> data = ReadWholeFile(directory_ + "/" + name);
  std::optional<ZoneRules> rules = data ? ZoneRules::Parse(*data) : std::nullopt;
  // References to unordered_map elements survive rehashing and nothing here erases a zone, so the
  // address stays good for later callers.
  if (rules) return &zones_.emplace(name, std::move(*rules)).first->second;
  if (unknown_.size() >= kUnknownLimit) unknown_.clear();
  unknown_.insert(name);
  return nullptr;
}

}  // namespace drumo
