// The local zone database: the compiled zone files in a directory ($TZDIR
// or /usr/share/zoneinfo), looked up by zone name ("Europe/Berlin"). Each
// zone file is read once and its rules kept for the life of the database.
// Lookups are safe from any thread and never touch the process environment
// or the C library's zone state.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "internal/common/tzif.h"

namespace drumo {

class ZoneDatabase {
 public:
  /// The zone files in directory; nothing is read until a lookup.
  explicit ZoneDatabase(std::string directory) : directory_(std::move(directory)) {}
  ZoneDatabase(const ZoneDatabase&) = delete;
  ZoneDatabase& operator=(const ZoneDatabase&) = delete;

  /// The machine's database: $TZDIR as it was at the first call when set and
  /// not empty, else /usr/share/zoneinfo. Lives until the process exits.
  static ZoneDatabase& System();

  /// The rules of the zone called name, or nullptr when there is no
  /// well-formed zone file of that name. A name that could reach outside the
  /// directory (empty, absolute, with ".." anywhere or a NUL byte) is never
  /// looked up. The rules stay valid as long as the database.
  const ZoneRules* Find(const std::string& name);

 private:
  const std::string directory_;
  std::mutex mu_;
  std::unordered_map<std::string, std::optional<ZoneRules>> zones_;  // nullopt: not a zone
};

}  // namespace drumo
