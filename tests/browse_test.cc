// browse: the newest posts of the followed feeds, the limit argument, and
// output that cannot steer the terminal.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/common/timestamp.h"
#include "tests/support/db_records.h"
#include "tests/support/drumo_test.h"

namespace drumo::testing {
namespace {

using BrowseTest = DrumoTest;

/// Noon UTC of a day.
NullTimestamp Day(unsigned year, unsigned month, unsigned day) {
  return {UTCTime(DaysFromCivil(year, month, day) * 86400 + 12 * 3600), true};
}
const NullTimestamp kUndated{};

// Tech holds six posts whose full order is undated by title, then newest
// first, equal times by title. Bob's feed has a newer post alice never sees.
class BrowseLimitTest : public BrowseTest {
 protected:
  BrowseLimitTest() {
    Register("bob");
    AddFeed("Other", "http://other.example/rss");
    InsertPost("http://other.example/rss", "not followed", Day(2030, 1, 1));
    Register("alice");
    AddFeed("Tech", "http://tech.example/rss");
    InsertPost("http://tech.example/rss", "day2 b", Day(2024, 3, 2));
    InsertPost("http://tech.example/rss", "undated b", kUndated);
    InsertPost("http://tech.example/rss", "day1", Day(2024, 3, 1));
    InsertPost("http://tech.example/rss", "day3", Day(2024, 3, 3));
    InsertPost("http://tech.example/rss", "undated a", kUndated);
    InsertPost("http://tech.example/rss", "day2 a", Day(2024, 3, 2));
  }

  /// The first n lines of the full listing.
  static std::string firstLines(size_t n) {
    static const char* titles[] = {"undated a", "undated b", "day3", "day2 a", "day2 b", "day1"};
    std::string out;
    for (size_t i = 0; i < n && i < std::size(titles); ++i) out += std::string("* Tech - ") + titles[i] + "\n";
    return out;
  }
};

TEST_F(BrowseLimitTest, LimitArgument) {
  const std::string negative = ErrorLine("browse", "pq: LIMIT must not be negative (2201W)");
  static const struct {
    const char* name;
    std::vector<std::string> args;
    size_t lines;  // of the full listing, when it succeeds
    bool fails;
  } cases[] = {
      {"default", {}, 2, false},
      {"ten", {"10"}, 6, false},
      {"three", {"3", "ignored"}, 3, false},
      {"plus sign", {"+3"}, 3, false},
      {"leading zeros", {"0004"}, 4, false},
      {"largest", {"2147483647"}, 6, false},
      {"zero", {"0"}, 0, false},
      {"minus zero", {"-0"}, 0, false},
      {"letters", {"abc"}, 2, false},
      {"decimal point", {"1.5"}, 2, false},
      {"beyond 32 bits", {"2147483648"}, 2, false},
      {"below 32 bits", {"-2147483649"}, 2, false},
      {"empty", {""}, 2, false},
      {"leading space", {" 3"}, 2, false},
      {"trailing space", {"3 "}, 2, false},
      {"two signs", {"+-3"}, 2, false},
      {"sign alone", {"-"}, 2, false},
      {"hexadecimal", {"0x10"}, 2, false},
      {"non-ascii digit", {"\u0663"}, 2, false},
      {"negative", {"-1"}, 0, true},
      {"smallest", {"-2147483648"}, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"browse"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    DrumoRun run = Run(args);
    EXPECT_EQ(run.out, c.fails ? negative : firstLines(c.lines));
    EXPECT_EQ(run.status, c.fails ? 1 : 0);
  }
}

TEST_F(BrowseLimitTest, OnlyFollowedFeedsAreRead) {
  EXPECT_EQ(Run({"follow", "http://other.example/rss"}).status, 0);
  EXPECT_EQ(Run({"browse", "3"}).out, "* Tech - undated a\n* Tech - undated b\n* Other - not followed\n");

  EXPECT_EQ(Run({"unfollow", "http://tech.example/rss"}).status, 0);
  EXPECT_EQ(Run({"unfollow", "http://other.example/rss"}).status, 0);
  DrumoRun run = Run({"browse", "10"});
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(Sql("SELECT count(*) FROM posts"), (std::vector<std::vector<std::string>>{{"7"}}));

  Register("carol");
  DrumoRun nothing = Run({"browse"});
  EXPECT_EQ(nothing.out, "");
  EXPECT_EQ(nothing.status, 0);
}

// Feed names and titles come from users and the web: control characters are
// shown as U+FFFD, tab and everything else as it is, and the rows keep their text.
TEST_F(BrowseTest, ControlCharactersAreReplacedOnOutputOnly) {
  const std::string feedName = "Evil\x1b[2J";
  Register("alice");
  AddFeed(feedName, "http://evil.example/rss");
  static const struct {
    const char* name;
    const char* title;
    const char* shown;
    NullTimestamp publishedAt;  // keeps the listing order fixed
  } cases[] = {
      {"escape", "a\x1b]0;owned\x07", "a\uFFFD]0;owned\uFFFD", Day(2024, 1, 9)},
      {"line breaks", "b\r\nfake line", "b\uFFFD\uFFFDfake line", Day(2024, 1, 8)},
      {"delete", "c\x7f", "c\uFFFD", Day(2024, 1, 7)},
      {"c1 control", "d\u009b31m", "d\uFFFD31m", Day(2024, 1, 6)},
      {"tab kept", "e\tf", "e\tf", Day(2024, 1, 5)},
      {"printable unicode kept", "g \u00e9\u200b\u00a0", "g \u00e9\u200b\u00a0", Day(2024, 1, 4)},
  };
  std::string want;
  for (const auto& c : cases) {
    InsertPost("http://evil.example/rss", c.title, c.publishedAt);
    want += std::string("* Evil\uFFFD[2J - ") + c.shown + "\n";
  }
  DrumoRun run = Run({"browse", "10"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, want);

  auto stored = Sql("SELECT title FROM posts ORDER BY published_at DESC");
  ASSERT_EQ(stored.size(), std::size(cases));
  for (size_t i = 0; i < stored.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(stored[i][0], cases[i].title);
  }
  EXPECT_EQ(Sql("SELECT name FROM feeds"), (std::vector<std::vector<std::string>>{{feedName}}));
}

}  // namespace
}  // namespace drumo::testing
