// The fixture of the end-to-end tests: a fresh database, a temporary HOME
// whose configuration names it, and helpers to run the binary there and to
// look at or change rows behind the program's back.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "internal/common/timestamp.h"
#include "tests/support/run_drumo.h"
#include "tests/support/temp_home.h"
#include "tests/support/test_database.h"

namespace drumo::testing {

class DrumoTest : public ::testing::Test {
 protected:
  /// Writes a configuration naming the test database and no current user.
  DrumoTest();

  /// Runs drumo with args under the fixture's HOME.
  DrumoRun Run(const std::vector<std::string>& args);

  /// Runs "register name" and expects it to succeed; returns the new user's id.
  std::string Register(const std::string& name);

  /// Runs "addfeed name url" as the current user and expects it to succeed.
  void AddFeed(const std::string& name, const std::string& url);

  /// Runs sql on the test database behind the program's back and returns
  /// the rows of its last statement as text, NULL as "<null>"; a failing
  /// statement fails the test.
  std::vector<std::vector<std::string>> Sql(std::string_view sql);

  /// Stores a post of the feed stored under feedUrl; publishedAt absent is NULL.
  void InsertPost(std::string_view feedUrl, const std::string& title, NullTimestamp publishedAt);

  TestDatabase db_;
  TempHome home_;
};

/// The line the program prints when command cmd fails with message.
std::string ErrorLine(std::string_view cmd, std::string_view message);

/// text split after each line break, the breaks removed; a last piece
/// without a break is kept.
std::vector<std::string> Lines(std::string_view text);

/// Whether text is a version 4 UUID in its 36-character lower-case form.
bool IsUUIDText(std::string_view text);

/// Whether text is a time read back from the test cluster (which runs in UTC)
/// in the default time text: "2026-08-02 14:49:57[.fraction] +0000 UTC".
bool IsUTCTimeText(std::string_view text);

}  // namespace drumo::testing
