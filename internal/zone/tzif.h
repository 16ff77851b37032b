// A zone's rules read from its compiled zone file (TZif, RFC 8536), as the
// local zone database under /usr/share/zoneinfo holds them: the instants at
// which local time changes, the local time types between them, and the POSIX
// TZ rule for the instants after the last change.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/zone/posix_tz.h"

namespace drumo {

/// Parsed zone rules. Immutable once parsed, so safe to share between threads.
class ZoneRules {
 public:
  /// The rules in the bytes of a zone file of any version; nullopt when data
  /// is no well-formed zone file. Leap-second records are skipped: instants
  /// are compared with the transitions as stored, as the C library does.
  static std::optional<ZoneRules> Parse(std::string_view data);

  /// The local time type in effect at the instant (Unix seconds). Before the
  /// first transition that is the first type without daylight-saving time;
  /// from the last transition on, the file's TZ rule when it has one.
  const LocalTimeType& At(int64_t seconds) const;

 private:
  std::vector<int64_t> transitions_;  // strictly ascending
  std::vector<uint8_t> transitionTypes_;  // index into types_, one per transition
  std::vector<LocalTimeType> types_;
  size_t firstType_ = 0;
  std::optional<PosixTZ> rule_;
};

}  // namespace drumo
