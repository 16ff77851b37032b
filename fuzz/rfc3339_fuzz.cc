// sources: internal/common/rfc3339.cc internal/common/timestamp.cc
// A parsed date-time has its fields in range and survives the trip through
// the database parameter text: written with FormatTimestampParam (a space
// for the "T") and parsed again it gives the same instant and offset. A
// date-time with spaces ("2006-01-11 16:43:22 -0800") reads as the same
// text written as RFC 3339 ("2006-01-11T16:43:22-08:00"), and back.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/common/rfc3339.h"
#include "internal/common/timestamp.h"

namespace {

[[noreturn]] void fail(std::string_view in, const std::string& what) {
  std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(in.size()), in.data(), what.c_str());
  std::abort();
}

// The two forms differ in the "T", the space before the offset and the
// offset's colon; both have the date and time in their first 19 bytes.
void checkSpacedForm(std::string_view text) {
  std::optional<drumo::Timestamp> spaced = drumo::ParseSpacedISO8601(text);
  if (spaced) {
    if (text.size() != 25) fail(text, "spaced form of another length");
    std::string rfc = std::string(text.substr(0, 19)) + std::string(text.substr(20, 3)) + ":" +
                      std::string(text.substr(23));
    rfc[10] = 'T';
    if (drumo::ParseRFC3339(rfc) != spaced) fail(text, "reads otherwise as " + rfc);
  }
  if (text.size() == 25 && text[10] == 'T' && text[22] == ':') {
    std::string back = std::string(text.substr(0, 19)) + " " + std::string(text.substr(19, 3)) +
                       std::string(text.substr(23));
    back[10] = ' ';
    std::optional<drumo::Timestamp> rfc = drumo::ParseRFC3339(text);
    if (rfc && drumo::ParseSpacedISO8601(back) != rfc) fail(text, "reads otherwise as " + back);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  checkSpacedForm(text);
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
