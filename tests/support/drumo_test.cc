/*
 * Runs the program and works on its database side by side, so that a test can compare what was
 * printed with what is stored. The constructor writes the configuration that each later Run
 * depends on. Failures in the helpers are recorded on the running test, but the calling test body
 * goes on afterwards. The text checks at the end need neither the program nor the database.
 */
#include "tests/support/drumo_test.h"

#include <cctype>

#include "internal/common/context.h"
#include "tests/support/db_records.h"

namespace drumo::testing {

DrumoTest::DrumoTest() { home_.WriteConfig(db_.ConnInfo(), ""); }

DrumoRun DrumoTest::Run(const std::vector<std::string>& args) { return RunDrumo(args, {.home = home_.Path()}); }

std::string DrumoTest::Register(const std::string& name) {
  DrumoRun run = Run({"register", name});
  EXPECT_EQ(run.status, 0) << run.out;
  const std::string label = "\n  Id        => ";
  size_t at = run.out.find(label);
  // A missing label leaves id empty, which the shape check below then reports along with the
  // output.
  std::string id = at == std::string::npos ? "" : run.out.substr(at + label.size(), 36);
  EXPECT_TRUE(IsUUIDText(id)) << "no id in register output: " << run.out;
  return id;
}

void DrumoTest::AddFeed(const std::string& name, const std::string& url) {
  DrumoRun run = Run({"addfeed", name, url});
  EXPECT_EQ(run.status, 0) << run.out;
}

std::vector<std::vector<std::string>> DrumoTest::Sql(std::string_view sql) {
  std::vector<std::vector<std::string>> rows;
  Result<SqlRows> result = db_.Query(sql);
  if (!result) {
    ADD_FAILURE() << sql << ": " << result.error().message;
    return rows;
  }
  for (const auto& row : *result) {
    std::vector<std::string>& out = rows.emplace_back();
    for (const auto& value : row) out.push_back(value.value_or("<null>"));
  }
  return rows;
}

void DrumoTest::InsertPost(std::string_view feedUrl, const std::string& title, NullTimestamp publishedAt) {
  auto ctx = Context::Background();
  auto feed = db_.Queries().GetFeedByUrl(*ctx, feedUrl);
  // A failed ASSERT returns from this method only; it also keeps feed->ID below from reading an
  // absent feed.
  ASSERT_TRUE(feed) << feedUrl << ": " << feed.error().message;
  // Posts of a feed must differ in url.
  std::string url = std::string(feedUrl) + "#" + ToString(RandomID());
  auto post = db_.Queries().CreatePost(*ctx, PostParams(feed->ID, title, url, publishedAt));
  ASSERT_TRUE(post) << title << ": " << post.error().message;
}

std::string ErrorLine(std::string_view cmd, std::string_view message) {
  return "Error running '" + std::string(cmd) + "' command: " + std::string(message) + "\n";
}

std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    // Without a line break nl is npos, and substr then takes all the rest. So "a\nb" gives "a" and
    // "b", while "a\n" gives just "a".
    lines.emplace_back(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
  return lines;
}

namespace {

/// Whether text has shape's length and, where shape holds "9", a digit and
/// elsewhere shape's character.
bool hasShape(std::string_view text, std::string_view shape) {
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    // The cast matters because isdigit is undefined for negative values, which a plain char can
    // hold.
    bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
    if (shape[i] == '9' ? !digit : text[i] != shape[i]) return false;
  }
  return true;
}

}  // namespace

bool IsUUIDText(std::string_view text) {
  static const std::string_view hex = "0123456789abcdef";
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : hex.find(text[i]) == std::string_view::npos) return false;
  }
  // Index 14 holds the version digit. Index 19 holds the variant, whose top two bits are 10, which
  // leaves 8, 9, a or b.
  return text[14] == '4' && std::string_view("89ab").find(text[19]) != std::string_view::npos;
}

bool IsUTCTimeText(std::string_view text) {
  const std::string_view zone = " +0000 UTC";
  // The length check comes first because the sizes are unsigned: a text shorter than 29 characters
  // would make the subtraction for the fraction wrap around.
  if (text.size() < 19 + zone.size() || !text.ends_with(zone)) return false;
  if (!hasShape(text.substr(0, 19), "9999-99-99 99:99:99")) return false;
  std::string_view fraction = text.substr(19, text.size() - 19 - zone.size());
  if (fraction.empty()) return true;
  // A dot and one to nine digits, with no trailing zero: ".25" passes, while "." and ".250" do
  // not.
  if (fraction.size() < 2 || fraction.size() > 10 || fraction[0] != '.' || fraction.back() == '0') return false;
  return hasShape(fraction.substr(1), std::string(fraction.size() - 1, '9'));
}

}  // namespace drumo::testing
