// The fixture of the tests that scrape feeds: a fresh database holding the
// user "alice", an HTTP server on loopback serving her feeds, and helpers to
// store feeds and look at what a scrape left behind.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/common/context.h"
#include "internal/common/uuid.h"
#include "internal/database/db.h"
#include "tests/support/http_server.h"
#include "tests/support/rss_document.h"
#include "tests/support/test_database.h"

namespace drumo::testing {

class FeedWorld : public ::testing::Test {
 protected:
  /// Stores the user "alice"; the test stops when that fails.
  void SetUp() override;

  /// Stores alice's feed name at url; an empty record when that fails (the
  /// test fails too).
  database::Feed AddFeed(const std::string& name, const std::string& url);

  /// Serves an RSS document of items at /name and stores it as alice's feed name.
  database::Feed ServeFeed(const std::string& name, const std::vector<DocItem>& items);

  /// The rows of sql; a failing query fails the test and gives no rows.
  SqlRows Query(const std::string& sql);

  /// last_fetched_at of feed, absent when NULL.
  std::optional<std::string> LastFetched(const database::Feed& feed);

  TestDatabase db_;
  HttpServer server_;
  std::shared_ptr<Context> ctx_ = Context::Background();
  UUID userID_;
};

}  // namespace drumo::testing
