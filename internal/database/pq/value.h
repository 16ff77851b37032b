// Reading the server's text form of result values: UUIDs and timestamps as
// written under DateStyle "ISO, MDY".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/common/result.h"
#include "internal/common/timestamp.h"

namespace drumo::database {

/// Parses "2026-08-02 14:49:57.1234+02" (offset optional, with optional
/// minutes and seconds; fraction optional; " BC" for years before 1). A value
/// with an offset gets the zone of serverZone when that zone is known locally
/// and has that offset at that instant; otherwise no zone name. A value without
/// an offset (a column without time zone) reads as offset zero, no zone name.
/// "infinity" and "-infinity" read as the infinite instants (see Timestamp).
Result<Timestamp> ParseTimestampText(std::string_view text, const std::string& serverZone);

/// The abbreviation of zone name at the instant seconds when its offset there
/// is offset; empty when the zone is unknown to the local zone database
/// (ZoneDatabase::System), unsafe as a path, or has another offset. Reads
/// each zone's file once; safe from any thread.
std::string ZoneAbbreviation(const std::string& name, int64_t seconds, int32_t offset);

}  // namespace drumo::database
