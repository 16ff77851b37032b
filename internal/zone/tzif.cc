/*
 * Turns the bytes of a compiled zone file into rules and answers which local time type holds at an
 * instant. Parse moves a single cursor from front to back, so its reads must keep the order of the
 * file's fields, and a failed read or check ends it with nullopt. The bounds and order it enforces
 * are what let At index the tables without testing again.
 */
#include "internal/zone/tzif.h"

#include <algorithm>
#include <functional>

namespace drumo {

namespace {

// Reads big-endian fields from the file's bytes; every read checks that the
// bytes are there.
class Bytes {
 public:
  explicit Bytes(std::string_view s) : s_(s) {}

  size_t Left() const { return s_.size() - pos_; }
  // Comparing n with what is left, not pos_ + n with the size, keeps a huge n from wrapping round.
  // pos_ thus never passes the end and Left() cannot underflow.
  bool Skip(uint64_t n) {
    if (n > Left()) return false;
    pos_ += n;
    return true;
  }
  bool Take(std::string_view& out, uint64_t n) {
    if (n > Left()) return false;
    out = s_.substr(pos_, n);
    pos_ += n;
    return true;
  }
  bool Unsigned(int width, uint64_t& value) {
    std::string_view b;
    if (!Take(b, static_cast<uint64_t>(width))) return false;
    value = 0;
    for (char c : b) value = value << 8 | static_cast<uint8_t>(c);
    return true;
  }
  // A two's-complement signed field of width bytes.
  bool Signed(int width, int64_t& value) {
    uint64_t u;
    if (!Unsigned(width, u)) return false;
    // Copies the sign bit into the upper bytes: the four bytes FF FF B9 B0 become -18000, not
    // 4294949296. Width 8 is left out because it has no upper bytes and a shift by 64 is
    // undefined.
    if (width < 8 && (u >> (width * 8 - 1)) != 0) u |= ~uint64_t{0} << (width * 8);
    value = static_cast<int64_t>(u);
    return true;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

struct Header {
  char version;  // '\0' for version 1, else '2', '3', '4'
  uint64_t isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt;
};

bool readHeader(Bytes& in, Header& h) {
  std::string_view magic, version;
  if (!in.Take(magic, 4) || magic != "TZif" || !in.Take(version, 1) || !in.Skip(15)) return false;
  h.version = version[0];
  return in.Unsigned(4, h.isutcnt) && in.Unsigned(4, h.isstdcnt) && in.Unsigned(4, h.leapcnt) &&
         in.Unsigned(4, h.timecnt) && in.Unsigned(4, h.typecnt) && in.Unsigned(4, h.charcnt);
}

// The size of the data block after header h, whose times take timeSize bytes.
uint64_t blockSize(const Header& h, int timeSize) {
  // The counts are 32-bit fields held in 64 bits, so the sum cannot overflow. With 5 transitions,
  // 3 types, 12 characters, no leap seconds and 3 of each indicator, 4-byte times give 20 + 5 + 18
  // + 12 + 0 + 3 + 3 = 61.
  const uint64_t t = static_cast<uint64_t>(timeSize);
  return h.timecnt * t + h.timecnt + h.typecnt * 6 + h.charcnt + h.leapcnt * (t + 4) + h.isstdcnt + h.isutcnt;
}

}  // namespace

std::optional<ZoneRules> ZoneRules::Parse(std::string_view data) {
  Bytes in(data);
  Header h;
  if (!readHeader(in, h)) return std::nullopt;
  int timeSize = 4;
  if (h.version != '\0') {
    // Version 2 and later repeat the data with 64-bit times after the
    // version 1 block; only that second part is read.
    if (!in.Skip(blockSize(h, 4)) || !readHeader(in, h)) return std::nullopt;
    // From here h holds the second header, whose counts describe the block with 8-byte times.
    timeSize = 8;
  }
  // This comes before the tables are sized, so a count the data cannot back never leads to a large
  // allocation. At least one type must exist for types_[firstType_] to be valid.
  if (h.typecnt == 0 || h.charcnt == 0 || (h.isutcnt != 0 && h.isutcnt != h.typecnt) ||
      (h.isstdcnt != 0 && h.isstdcnt != h.typecnt) || blockSize(h, timeSize) > in.Left()) {
    return std::nullopt;
  }

  ZoneRules z;
  z.transitions_.resize(h.timecnt);
  for (int64_t& t : z.transitions_) {
    if (!in.Signed(timeSize, t)) return std::nullopt;
  }
  // greater_equal also catches equal neighbours; At's binary search relies on the ascending order.
  if (std::adjacent_find(z.transitions_.begin(), z.transitions_.end(), std::greater_equal<int64_t>()) !=
      z.transitions_.end()) {
    return std::nullopt;
  }
  z.transitionTypes_.resize(h.timecnt);
  for (uint8_t& type : z.transitionTypes_) {
    uint64_t index;
    if (!in.Unsigned(1, index) || index >= h.typecnt) return std::nullopt;
    type = static_cast<uint8_t>(index);
  }
  struct Raw {
    int64_t offset;
    uint64_t isdst, abbreviation;
  };
  // The abbreviations follow all type records, so the records wait here until the characters are
  // read.
  std::vector<Raw> raw(h.typecnt);
  for (Raw& r : raw) {
    if (!in.Signed(4, r.offset) || !in.Unsigned(1, r.isdst) || !in.Unsigned(1, r.abbreviation)) return std::nullopt;
    if (r.offset == INT32_MIN || r.isdst > 1 || r.abbreviation >= h.charcnt) return std::nullopt;
  }
  std::string_view chars;
  if (!in.Take(chars, h.charcnt)) return std::nullopt;
  for (const Raw& r : raw) {
    // An index may point into the middle of a longer abbreviation; the text runs from there to the
    // next NUL.
    size_t end = chars.find('\0', r.abbreviation);
    if (end == std::string_view::npos) return std::nullopt;
    z.types_.push_back({static_cast<int32_t>(r.offset), r.isdst == 1,
                        std::string(chars.substr(r.abbreviation, end - r.abbreviation))});
  }
  if (!in.Skip(h.leapcnt * (static_cast<uint64_t>(timeSize) + 4) + h.isstdcnt + h.isutcnt)) return std::nullopt;

  if (timeSize == 8) {
    // The footer: the TZ rule between two line feeds, possibly empty.
    std::string_view newline, rest;
    if (!in.Take(newline, 1) || newline != "\n" || !in.Take(rest, in.Left())) return std::nullopt;
    size_t end = rest.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    // An empty footer leaves rule_ unset, and At then stays with the last transition's type.
    if (end > 0) {
      z.rule_ = PosixTZ::Parse(rest.substr(0, end));
      if (!z.rule_) return std::nullopt;
    }
  }

  // As the C library does: the first standard-time type, or the first type
  // when all are daylight-saving time.
  auto standard = std::find_if(z.types_.begin(), z.types_.end(), [](const LocalTimeType& t) { return !t.isdst; });
  z.firstType_ = standard == z.types_.end() ? 0 : static_cast<size_t>(standard - z.types_.begin());
  return z;
}

const LocalTimeType& ZoneRules::At(int64_t seconds) const {
  if (transitions_.empty() || seconds < transitions_.front()) return types_[firstType_];
  if (rule_ && seconds >= transitions_.back()) return rule_->At(seconds);
  // Finds the first transition after seconds, so the one before it is in effect, and an instant
  // equal to a transition already has the new type. The check against front() guarantees that
  // there is one before it.
  auto next = std::upper_bound(transitions_.begin(), transitions_.end(), seconds);
  return types_[transitionTypes_[static_cast<size_t>(next - transitions_.begin()) - 1]];
}

}  // namespace drumo
