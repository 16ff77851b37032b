/*
 * Checks ParseDuration against two tables: texts it accepts, with the exact nanosecond count, and
 * texts it refuses, with the exact error message. Each case is traced by its input, so a failure
 * names the text that caused it.
 */
#include "internal/common/duration.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace drumo {
namespace {

constexpr int64_t kSecond = 1000000000;
constexpr int64_t kMinute = 60 * kSecond;
constexpr int64_t kHour = 60 * kMinute;

// The share of a unit is computed in double and truncated: "0.3333333333h" gives fraction
// 3333333333 and scale 10^10, so 3333333333 * 360 = 1199999999880. The longest cases sit on the
// int64_t limits, where a magnitude of 2^63 is accepted only with a minus sign.
TEST(ParseDuration, Valid) {
  static const struct {
    std::string_view in;
    int64_t want;
  } cases[] = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"0s", 0},
      {"1h30m", kHour + 30 * kMinute},
      {"30m1h", kHour + 30 * kMinute},
      {"1.5h", 5400 * kSecond},
      {".5s", kSecond / 2},
      {"5.s", 5 * kSecond},
      {"+10s", 10 * kSecond},
      {"-10s", -10 * kSecond},
      {"1m1m", 2 * kMinute},
      {"100ms", 100000000},
      {"250us", 250000},
      {"250\xC2\xB5s", 250000},  // micro sign
      {"250\xCE\xBCs", 250000},  // Greek mu
      {"7ns", 7},
      {"1h1m1s1ms1us1ns", kHour + kMinute + kSecond + 1000000 + 1000 + 1},
      {"-1.5h10m", -(kHour + 40 * kMinute)},
      {"0.000000001s", 1},
      {"1.0000000001s", kSecond},  // below a nanosecond truncated
      {"0.3333333333h", 1199999999880},
      {"00010s", 10 * kSecond},
      {"9223372036854775807ns", INT64_MAX},
      {"2562047h47m16.854775807s", INT64_MAX},
      {"-9223372036854775808ns", INT64_MIN},
      {"-2562047h47m16.854775808s", INT64_MIN},
      // Fraction digits beyond what fits are read and ignored.
      {"1.00000000000000000000000000000000001s", kSecond},
      {"0.99999999999999999999999999s", kSecond},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    Result<int64_t> d = ParseDuration(c.in);
    // ASSERT ends the test at the first refused text, since *d may be read only when there is a
    // value.
    ASSERT_TRUE(d.has_value()) << d.error().message;
    EXPECT_EQ(*d, c.want);
  }
}

// The overflow cases stop at different checks. "2562048h" exceeds 2^63 / unit, which is 2562047,
// before multiplying; "9223372036854775807ns1ns" sums to exactly 2^63 and fails only at the final
// check for positive results.
TEST(ParseDuration, Invalid) {
  static const std::string_view cases[] = {
      "",
      "+",
      "-",
      "10",
      "00",
      ".",
      ".s",
      "s",
      "abc",
      "1S",
      "1d",
      "1sec",
      "1 s",
      " 1s",
      "1s ",
      "1h-30m",
      "1h+30m",
      "--1s",
      "1..5s",
      "1.5.5s",
      "1\xC2\xB5",  // micro sign without s
      "9223372036854775808ns",
      "2562048h",
      "-9223372036854775809ns",
      "99999999999999999999ns",
      "9223372036854775807ns1ns",
      // Two terms of exactly 2^63 each: the sum must not wrap to zero.
      "9223372036854775808ns9223372036854775808ns",
      "-9223372036854775808ns9223372036854775808ns",
  };
  for (std::string_view in : cases) {
    SCOPED_TRACE(std::string(in));
    Result<int64_t> d = ParseDuration(in);
    ASSERT_FALSE(d.has_value()) << *d;
    // The message quotes the whole input, sign included, even when parsing stopped partway.
    EXPECT_EQ(d.error().message, "time: invalid duration \"" + std::string(in) + "\"");
  }
}

}  // namespace
}  // namespace drumo
