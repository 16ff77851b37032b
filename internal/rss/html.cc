#include "internal/rss/html.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "internal/common/ascii.h"
#include "internal/common/utf8.h"
#include "internal/rss/html_entities.h"

namespace drumo::rss {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Numeric references to 0x80..0x9F name Windows-1252 characters; a zero
// entry keeps the code point.
constexpr char16_t kWindows1252[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

// A decoded reference: how many bytes after its "&#" or "&" it spans (0 when
// there is no reference) and its replacement.
struct Decoded {
  size_t consumed = 0;
  std::string_view text;
};

// in points just after "&#"; buf receives the replacement.
Decoded DecodeNumeric(std::string_view in, char* buf) {
  size_t p = 0;
  const bool hex = p < in.size() && (in[p] == 'x' || in[p] == 'X');
  if (hex) ++p;
  const size_t digits_start = p;
  char32_t value = 0;
  for (; p < in.size(); ++p) {
    const int digit = hex ? HexValue(in[p]) : (IsDigit(in[p]) ? in[p] - '0' : -1);
    if (digit < 0) break;
    // Saturate just past the highest code point: no overflow on long runs.
    value = std::min<char32_t>(value * (hex ? 16 : 10) + digit, 0x110000);
  }
  const bool has_digits = p > digits_start;
  if (p < in.size() && in[p] == ';') ++p;
  if (p < 2) return {};
  char32_t cp = value;
  if (!has_digits || cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    cp = kReplacement;
  } else if (cp >= 0x80 && cp <= 0x9F && kWindows1252[cp - 0x80] != 0) {
    cp = kWindows1252[cp - 0x80];
  }
  return {p, std::string_view(buf, EncodeUtf8(cp, buf))};
}

// The named references by hash of their names: open addressing over the
// generated table, filled on first use. A binary search of the table costs
// a dozen string comparisons for every reference in every text.
class EntityIndex {
 public:
  EntityIndex() : table_(HtmlEntities()) {
    size_t slots = 1;
    while (slots < 2 * table_.size()) slots *= 2;
    slots_.assign(slots, kEmpty);
    for (size_t i = 0; i < table_.size(); ++i) {
      maxName_ = std::max(maxName_, table_[i].name.size());
      size_t at = Hash(table_[i].name) & (slots - 1);
      while (slots_[at] != kEmpty) at = (at + 1) & (slots - 1);
      slots_[at] = static_cast<uint32_t>(i);
    }
  }

  const HtmlEntity* Find(std::string_view name) const {
    if (name.size() > maxName_) return nullptr;
    const size_t mask = slots_.size() - 1;
    for (size_t at = Hash(name) & mask; slots_[at] != kEmpty; at = (at + 1) & mask) {
      if (table_[slots_[at]].name == name) return &table_[slots_[at]];
    }
    return nullptr;
  }

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;

  // FNV-1a.
  static size_t Hash(std::string_view name) {
    uint32_t h = 2166136261U;
    for (const char c : name) h = (h ^ static_cast<unsigned char>(c)) * 16777619U;
    return h;
  }

  std::span<const HtmlEntity> table_;
  std::vector<uint32_t> slots_;
  size_t maxName_ = 0;
};

const HtmlEntity* FindEntity(std::string_view name) {
  static const EntityIndex index;
  return index.Find(name);
}

// in points just after "&".
Decoded DecodeNamed(std::string_view in) {
  size_t run = 0;
  while (run < in.size() && IsAlnum(in[run])) ++run;
  if (run == 0) return {};
  const size_t with_semicolon = run < in.size() && in[run] == ';' ? run + 1 : run;
  if (const HtmlEntity* e = FindEntity(in.substr(0, with_semicolon))) {
    return {with_semicolon, e->text};
  }
  // A legacy name (those that work without ";" are two to six characters
  // long) may begin the run; the rest of the run then stays as it is.
  for (size_t len = std::min<size_t>(6, run - 1); len >= 2; --len) {
    if (const HtmlEntity* e = FindEntity(in.substr(0, len))) return {len, e->text};
  }
  return {};
}

// in starts with "&"; returns the bytes the whole reference spans (0 when
// there is none) and writes its replacement to *out.
size_t DecodeReference(std::string_view in, char* buf, std::string_view* out) {
  const bool numeric = in.size() > 1 && in[1] == '#';
  const Decoded d = numeric ? DecodeNumeric(in.substr(2), buf) : DecodeNamed(in.substr(1));
  *out = d.text;
  return d.consumed == 0 ? 0 : d.consumed + (numeric ? 2 : 1);
}

}  // namespace

void HtmlUnescapeInPlace(std::string& text) {
  size_t r = text.find('&');
  if (r == std::string::npos) return;
  // No replacement is longer than its reference, so the write position
  // never overtakes the read position.
  char* data = text.data();
  const size_t n = text.size();
  size_t w = r;
  while (r < n) {
    char buf[4];
    std::string_view replacement;
    const size_t consumed = DecodeReference(std::string_view(data + r, n - r), buf, &replacement);
    if (consumed == 0) {
      data[w++] = '&';
      ++r;
    } else {
      std::memcpy(data + w, replacement.data(), replacement.size());
      w += replacement.size();
      r += consumed;
    }
    const void* next = std::memchr(data + r, '&', n - r);
    const size_t end = next ? static_cast<const char*>(next) - data : n;
    std::memmove(data + w, data + r, end - r);
    w += end - r;
    r = end;
  }
  text.resize(w);
}

void HtmlUnescapeFeed(RSSFeed& feed) {
  RSSChannel& channel = feed.Channel;
  HtmlUnescapeInPlace(channel.Title);
  HtmlUnescapeInPlace(channel.Description);
  for (RSSItem& item : channel.Item) {
    HtmlUnescapeInPlace(item.Title);
    HtmlUnescapeInPlace(item.Description);
  }
}

}  // namespace drumo::rss
