// sources: internal/common/rfc3339.cc internal/common/timestamp.cc
// A parsed date-time has its fields in range and survives the trip through
// the database parameter text: written with FormatTimestampParam (a space
// for the "T") and parsed again it gives the same instant and offset.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/common/rfc3339.h"
#include "internal/common/timestamp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<drumo::Timestamp> t = drumo::ParseRFC3339(text);
  if (!t) return 0;
  if (t->nanos < 0 || t->nanos > 999999999 || t->offset <= -86400 || t->offset >= 86400) std::abort();
  std::string param = drumo::FormatTimestampParam(*t);
  if (param.size() < 11 || param[10] != ' ') std::abort();
  param[10] = 'T';
  std::optional<drumo::Timestamp> back = drumo::ParseRFC3339(param);
  if (!back || back->seconds != t->seconds || back->nanos != t->nanos || back->offset != t->offset) {
    std::fprintf(stderr, "%.*s -> %s does not read back\n", static_cast<int>(size), text.data(), param.c_str());
    std::abort();
  }
  return 0;
}
