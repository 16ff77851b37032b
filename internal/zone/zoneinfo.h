// The local zone database: the compiled zone files in a directory ($TZDIR
// or /usr/share/zoneinfo), looked up by zone name ("Europe/Berlin"). Each
// zone file is read once and its rules kept for the life of the database;
// there are as many as the directory holds. Names that are no zone are
// remembered too, up to kUnknownLimit of them, since a server may report
// any name: past the limit the remembered ones are forgotten and read again.
// Lookups are safe from any thread and never touch the process environment
// or the C library's zone state.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "internal/zone/tzif.h"

namespace drumo {

class ZoneDatabase {
 public:
  static constexpr size_t kUnknownLimit = 1024;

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
  std::unordered_map<std::string, ZoneRules> zones_;
  std::unordered_set<std::string> unknown_;
};

}  // namespace drumo
