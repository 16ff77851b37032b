// sources: internal/common/duration.cc
// Interval parsing is free of undefined behaviour, deterministic, and
// agrees with the sign: a "-" result is never positive, any other never
// negative.
#include <cstdint>
#include <cstdlib>

#include "internal/common/duration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  drumo::Result<int64_t> a = drumo::ParseDuration(text);
  drumo::Result<int64_t> b = drumo::ParseDuration(text);
  if (a.has_value() != b.has_value()) std::abort();
  if (!a) return 0;
  if (*a != *b) std::abort();
  bool negative = !text.empty() && text[0] == '-';
  if (negative ? *a > 0 : *a < 0) std::abort();
  return 0;
}
