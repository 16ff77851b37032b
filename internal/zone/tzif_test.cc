/*
 * Checks zone file parsing and lookup from two sides: against the machine's own zone files, and
 * against small files built byte by byte. ZoneFile writes the layout that the parser reads, and
 * sample() gives a valid file which the tests then alter. Cases that should parse compare the type
 * found at one instant, while malformed ones only have to be refused.
 */
#include "internal/zone/tzif.h"

#include <gtest/gtest.h>

#include "internal/common/file.h"
#include "internal/common/timestamp.h"
#include "tests/support/civil_time.h"

namespace drumo {
namespace {

using testing::at;

ZoneRules systemZone(const std::string& name) {
  Result<std::string> data = ReadWholeFile("/usr/share/zoneinfo/" + name);
  EXPECT_TRUE(data) << data.error().message;
  std::optional<ZoneRules> rules = ZoneRules::Parse(data ? *data : "");
  EXPECT_TRUE(rules) << name;
  return rules ? *rules : *ZoneRules::Parse(std::string("TZif") + std::string(40, '\0'));
}

// The machine's zone files: their tables and, after the last transition
// (2037 in full files), their TZ rules.
TEST(ZoneRulesTest, SystemZones) {
  struct Case {
    const char* zone;
    int64_t seconds;
    LocalTimeType want;
  };
  // Most changes are tested in pairs, one second before and at the instant itself. Berlin's mean
  // time is 3208 seconds (53:28) ahead, so local midnight on 1 April 1893 is 23:06:32 UTC the day
  // before. Dublin's entries have the flag reversed: winter GMT counts as daylight-saving time and
  // summer IST as standard. The sign in Etc/GMT+5 is the POSIX one, hence five hours west, -18000.
  const Case cases[] = {
      {"Europe/Berlin", at(2026, 3, 29, 0, 59, 59), {3600, false, "CET"}},
      {"Europe/Berlin", at(2026, 3, 29, 1), {7200, true, "CEST"}},
      {"Europe/Berlin", at(2026, 10, 25, 0, 59, 59), {7200, true, "CEST"}},
      {"Europe/Berlin", at(2026, 10, 25, 1), {3600, false, "CET"}},
      {"Europe/Berlin", at(1945, 6, 1), {10800, true, "CEMT"}},
      {"Europe/Berlin", at(1893, 3, 31, 23, 6, 31), {3208, false, "LMT"}},
      {"Europe/Berlin", at(1893, 3, 31, 23, 6, 32), {3600, false, "CET"}},
      {"Europe/Berlin", at(-1000, 1, 1), {3208, false, "LMT"}},
      {"Europe/Berlin", at(2037, 10, 25, 0, 59, 59), {7200, true, "CEST"}},
      {"Europe/Berlin", at(2037, 10, 25, 1), {3600, false, "CET"}},
      {"Europe/Berlin", at(2038, 3, 28, 0, 59, 59), {3600, false, "CET"}},
      {"Europe/Berlin", at(2038, 3, 28, 1), {7200, true, "CEST"}},
      {"Europe/Berlin", at(2100, 10, 31, 0, 59, 59), {7200, true, "CEST"}},
      {"Europe/Berlin", at(2100, 10, 31, 1), {3600, false, "CET"}},
      {"Europe/Berlin", at(294276, 12, 31, 23, 59, 59), {3600, false, "CET"}},
      {"America/New_York", at(2026, 3, 8, 6, 59, 59), {-18000, false, "EST"}},
      {"America/New_York", at(2026, 3, 8, 7), {-14400, true, "EDT"}},
      {"America/New_York", at(2026, 11, 1, 5, 59, 59), {-14400, true, "EDT"}},
      {"America/New_York", at(2026, 11, 1, 6), {-18000, false, "EST"}},
      {"America/New_York", at(2050, 3, 13, 7), {-14400, true, "EDT"}},
      {"Australia/Sydney", at(2026, 4, 4, 15, 59, 59), {39600, true, "AEDT"}},
      {"Australia/Sydney", at(2026, 4, 4, 16), {36000, false, "AEST"}},
      {"Australia/Sydney", at(2026, 10, 3, 16), {39600, true, "AEDT"}},
      {"Australia/Sydney", at(2099, 12, 31, 23), {39600, true, "AEDT"}},
      // The last transition is in 1945; the rule has no daylight-saving time.
      {"Asia/Kolkata", at(1945, 10, 14, 17, 29, 59), {23400, true, "+0630"}},
      {"Asia/Kolkata", at(2100, 7, 1), {19800, false, "IST"}},
      {"Europe/Dublin", at(2026, 1, 15), {0, true, "GMT"}},
      {"Europe/Dublin", at(2026, 7, 15), {3600, false, "IST"}},
      {"Europe/Dublin", at(2200, 1, 15), {0, true, "GMT"}},
      {"Etc/GMT+5", at(2026, 7, 1), {-18000, false, "-05"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " at " + std::to_string(c.seconds));
    EXPECT_EQ(systemZone(c.zone).At(c.seconds), c.want);
  }
}

// Builds a zone file. Version '\0' writes version 1 only; later versions
// repeat the data with 64-bit times and end with the rule footer.
struct FileType {
  int32_t offset;
  // abbreviation is a byte position in ZoneFile::chars, not the number of a string.
  uint8_t isdst, abbreviation;
};
// Nothing here checks that the members agree, so a test can write a broken file by changing one of
// them. The header's counts come from the sizes of the vectors; types needs one entry for each
// entry of times.
struct ZoneFile {
  char version = '2';
  std::vector<int64_t> times;
  std::vector<uint8_t> types;
  std::vector<FileType> localTypes;
  std::string chars;
  std::string footer;
  uint32_t leaps = 0;

  // The first block repeats the same times cut to 32 bits. The parser skips that block by its
  // counts when the version is not '\0', so both blocks must have headers that match their
  // contents.
  std::string Bytes() const {
    std::string out = block(4);
    if (version != '\0') out += block(8) + "\n" + footer + "\n";
    return out;
  }

 private:
  // Writes the low width bytes of v, highest first: 3600 in four bytes is 00 00 0E 10. Negative
  // values arrive converted to unsigned, which keeps their two's-complement bytes.
  static void put(std::string& out, uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) out += static_cast<char>(v >> (8 * i) & 0xff);
  }
  std::string block(int timeSize) const {
    std::string out = "TZif";
    out += version;
    out += std::string(15, '\0');
    // The order is the one readHeader expects: the two indicator counts, leap seconds,
    // transitions, types, characters. leaps is widened because all elements of the braced list
    // must have one type.
    for (uint64_t count : {localTypes.size(), localTypes.size(), size_t{leaps}, times.size(), localTypes.size(),
                           chars.size()}) {
      put(out, count, 4);
    }
    for (int64_t t : times) put(out, static_cast<uint64_t>(t), timeSize);
    for (uint8_t i : types) put(out, i, 1);
    for (const FileType& t : localTypes) {
      put(out, static_cast<uint32_t>(t.offset), 4);
      put(out, t.isdst, 1);
      put(out, t.abbreviation, 1);
    }
    out += chars;
    // A leap-second record is a time and a 4-byte correction, 12 bytes in the 64-bit block. The
    // parser passes over the values, so only their size matters to these tests.
    for (uint32_t i = 0; i < leaps; ++i) {
      put(out, static_cast<uint64_t>(at(2017, 1, 1) + i), timeSize);
      put(out, 27 + i, 4);
    }
    // The two indicator arrays, one byte per type in each: 6 zero bytes for three types.
    for (size_t i = 0; i < 2 * localTypes.size(); ++i) put(out, 0, 1);
    return out;
  }
};

// A zone that leaves its mean time in 1910, keeps daylight-saving time in
// 2000 and 2001, then follows the same dates by its rule.
ZoneFile sample() {
  ZoneFile f;
  f.times = {at(1910, 1, 1), at(2000, 3, 26, 1), at(2000, 10, 29, 1), at(2001, 3, 25, 1), at(2001, 10, 28, 1)};
  f.types = {1, 2, 1, 2, 1};
  // The last numbers are where each abbreviation starts in chars: LMT at 0, XST at 4, XDT at 8.
  f.localTypes = {{1800, 0, 0}, {3600, 0, 4}, {7200, 1, 8}};
  // The explicit length is needed because the text holds NUL bytes; without it the string would
  // end after "LMT".
  f.chars = std::string("LMT\0XST\0XDT\0", 12);
  // POSIX offsets count westwards, so XST-1 is +3600. The change on the last Sunday of March falls
  // at 02:00 standard time by default, and the one in October at 03:00 daylight time; both are
  // 01:00 UTC, as in the table.
  f.footer = "XST-1XDT,M3.5.0,M10.5.0/3";
  return f;
}

TEST(ZoneRulesTest, ReadsEveryVersion) {
  struct Case {
    const char* name;
    ZoneFile file;
    int64_t seconds;
    LocalTimeType want;
  };
  // Bytes() writes no footer for this version, so in July 2030 the last transition's XST still
  // holds where the rule would give XDT.
  ZoneFile v1 = sample();
  v1.version = '\0';
  ZoneFile v3 = sample();
  v3.version = '3';
  ZoneFile noRule = sample();
  noRule.footer = "";
  ZoneFile withLeaps = sample();
  withLeaps.leaps = 2;
  // With the types reordered, the transitions' indexes are renumbered to match. Type 0 is now
  // daylight-saving time, so the search for the first standard type has to move on to index 1.
  ZoneFile dstFirst = sample();
  dstFirst.localTypes = {{7200, 1, 8}, {3600, 0, 4}, {1800, 0, 0}};
  dstFirst.types = {1, 0, 1, 0, 1};
  // No type is standard here, so the lookup falls back to type 0. The two types have different
  // offsets, which shows that the answer before 1910 is not the transition's own type 1.
  ZoneFile allDst = sample();
  allDst.localTypes = {{7200, 1, 8}, {10800, 1, 8}};
  allDst.times = {at(1910, 1, 1)};
  allDst.types = {1};
  allDst.footer = "";
  ZoneFile noTransitions;
  noTransitions.localTypes = {{-18000, 0, 0}};
  noTransitions.chars = std::string("-05\0", 4);
  noTransitions.footer = "<-05>5";
  const Case cases[] = {
      {"mean time before the first transition", sample(), at(1909, 12, 31, 23, 59, 59), {1800, false, "LMT"}},
      {"at the first transition", sample(), at(1910, 1, 1), {3600, false, "XST"}},
      {"in the table", sample(), at(2000, 7, 1), {7200, true, "XDT"}},
      {"before the last transition", sample(), at(2001, 10, 28, 0, 59, 59), {7200, true, "XDT"}},
      {"at the last transition", sample(), at(2001, 10, 28, 1), {3600, false, "XST"}},
      {"the rule after the table", sample(), at(2030, 7, 1), {7200, true, "XDT"}},
      {"version 1: the rule is unknown", v1, at(2030, 7, 1), {3600, false, "XST"}},
      {"version 1: in the table", v1, at(2000, 7, 1), {7200, true, "XDT"}},
      {"version 3", v3, at(2030, 7, 1), {7200, true, "XDT"}},
      {"empty rule: the last type stays", noRule, at(2030, 7, 1), {3600, false, "XST"}},
      {"leap seconds skipped", withLeaps, at(2030, 7, 1), {7200, true, "XDT"}},
      {"before the first: first standard type", dstFirst, at(1800, 1, 1), {3600, false, "XST"}},
      {"before the first, all daylight: type 0", allDst, at(1800, 1, 1), {7200, true, "XDT"}},
      {"no transitions", noTransitions, at(2026, 7, 1), {-18000, false, "-05"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ZoneRules> rules = ZoneRules::Parse(c.file.Bytes());
    ASSERT_TRUE(rules);
    EXPECT_EQ(rules->At(c.seconds), c.want);
  }
}

TEST(ZoneRulesTest, RejectsMalformedFiles) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::vector<Case> cases;
  // Each change starts from a fresh valid sample, so a refusal comes from that change alone.
  auto add = [&](const char* name, void (*change)(ZoneFile&)) {
    ZoneFile f = sample();
    change(f);
    cases.push_back({name, f.Bytes()});
  };
  // Three local types make 2 the highest valid index.
  add("type index out of range", [](ZoneFile& f) { f.types[2] = 3; });
  add("transitions out of order", [](ZoneFile& f) { std::swap(f.times[1], f.times[2]); });
  add("repeated transition", [](ZoneFile& f) { f.times[2] = f.times[1]; });
  // chars has 12 bytes, so 12 is the first position past its end.
  add("abbreviation index out of range", [](ZoneFile& f) { f.localTypes[1].abbreviation = 12; });
  add("abbreviation without its NUL", [](ZoneFile& f) { f.chars.back() = 'X'; });
  add("isdst not 0 or 1", [](ZoneFile& f) { f.localTypes[2].isdst = 2; });
  // The transitions go too; otherwise their type indexes would be out of range as well.
  add("no types", [](ZoneFile& f) {
    f.localTypes.clear();
    f.times.clear();
    f.types.clear();
  });
  add("footer is no rule", [](ZoneFile& f) { f.footer = "XST-1XDT,M3.5.0"; });
  std::string good = sample().Bytes();
  cases.push_back({"bad magic", "TZiF" + good.substr(4)});
  // The search starts one byte before the final line feed and so finds the one that opens the
  // footer. The cut leaves both data blocks whole with nothing after them.
  cases.push_back({"no footer", good.substr(0, good.rfind('\n', good.size() - 2))});
  cases.push_back({"trailing line feed missing", good.substr(0, good.size() - 1)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ZoneRules::Parse(c.bytes));
  }
  // Every shorter piece of a real file is rejected, never read past its end.
  Result<std::string> berlin = ReadWholeFile("/usr/share/zoneinfo/Europe/Berlin");
  ASSERT_TRUE(berlin);
  // The whole file has to parse first, or the refusals below would prove nothing.
  ASSERT_TRUE(ZoneRules::Parse(*berlin));
  for (size_t n = 0; n < berlin->size(); ++n) {
    ASSERT_FALSE(ZoneRules::Parse(std::string_view(*berlin).substr(0, n))) << n << " bytes";
  }
}

}  // namespace
}  // namespace drumo
