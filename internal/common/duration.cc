#include "internal/common/duration.h"

#include <string>

#include "internal/common/ascii.h"

namespace drumo {
namespace {

constexpr uint64_t kLimit = uint64_t{1} << 63;  // largest magnitude at every step

// Nanoseconds per unit, 0 for an unknown unit.
uint64_t unitNanos(std::string_view unit) {
  static constexpr struct {
    std::string_view name;
    uint64_t nanos;
  } kUnits[] = {
      {"ns", 1},
      {"us", 1000},
      {"\xC2\xB5s", 1000},  // U+00B5 MICRO SIGN
      {"\xCE\xBCs", 1000},  // U+03BC GREEK SMALL LETTER MU
      {"ms", 1000000},
      {"s", 1000000000},
      {"m", 60000000000},
      {"h", 3600000000000},
  };
  for (const auto& u : kUnits)
    if (u.name == unit) return u.nanos;
  return 0;
}

// Reads leading digits into value; false when the value would exceed 2^63.
bool leadingInt(std::string_view& s, uint64_t& value) {
  value = 0;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (value > kLimit / 10) return false;
    value = value * 10 + static_cast<uint64_t>(s[i] - '0');
    if (value > kLimit) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Reads leading fraction digits into value with scale 10^(digits taken).
// Digits are taken only while value stays at or below 2^63; the rest are
// consumed and ignored.
void leadingFraction(std::string_view& s, uint64_t& value, double& scale) {
  value = 0;
  scale = 1;
  bool full = false;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (full) continue;
    if (value > (kLimit - 1) / 10) {
      full = true;
      continue;
    }
    uint64_t next = value * 10 + static_cast<uint64_t>(s[i] - '0');
    if (next > kLimit) {
      full = true;
      continue;
    }
    value = next;
    scale *= 10;
  }
  s.remove_prefix(i);
}

}  // namespace

Result<int64_t> ParseDuration(std::string_view text) {
  Error invalid{"time: invalid duration \"" + std::string(text) + "\""};
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return int64_t{0};
  if (s.empty()) return invalid;

  uint64_t total = 0;
  while (!s.empty()) {
    if (s[0] != '.' && !IsDigit(s[0])) return invalid;
    size_t before = s.size();
    uint64_t whole;
    if (!leadingInt(s, whole)) return invalid;
    bool hasWhole = s.size() != before;

    uint64_t fraction = 0;
    double scale = 1;
    bool hasFraction = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      before = s.size();
      leadingFraction(s, fraction, scale);
      hasFraction = s.size() != before;
    }
    if (!hasWhole && !hasFraction) return invalid;

    size_t end = 0;
    while (end < s.size() && s[end] != '.' && !IsDigit(s[end])) ++end;
    uint64_t unit = unitNanos(s.substr(0, end));
    if (unit == 0) return invalid;
    s.remove_prefix(end);

    if (whole > kLimit / unit) return invalid;
    uint64_t value = whole * unit;
    if (fraction > 0) {
      // The share is at most one unit (3.6e12 for an hour), so it cannot wrap.
      value += static_cast<uint64_t>(static_cast<double>(fraction) * (static_cast<double>(unit) / scale));
      if (value > kLimit) return invalid;
    }
    if (value > kLimit - total) return invalid;
    total += value;
  }
  if (negative) return total == kLimit ? INT64_MIN : -static_cast<int64_t>(total);
  if (total > kLimit - 1) return invalid;
  return static_cast<int64_t>(total);
}

}  // namespace drumo
