// sources: internal/common/url.cc
// A stored URL parses again and is stored unchanged: writing a URL out is
// idempotent, so the text kept in the database means what was accepted.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/common/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  drumo::Result<drumo::URL> first = drumo::ParseURL(text);
  if (!first) return 0;
  std::string stored = first->String();
  drumo::Result<drumo::URL> second = drumo::ParseURL(stored);
  if (!second) {
    std::fprintf(stderr, "stored form %s does not parse: %s\n", stored.c_str(), second.error().message.c_str());
    std::abort();
  }
  if (second->String() != stored) {
    std::fprintf(stderr, "stored form %s is stored again as %s\n", stored.c_str(), second->String().c_str());
    std::abort();
  }
  return 0;
}
