// The posts table: records and statements.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/common/timestamp.h"
#include "internal/common/uuid.h"

namespace drumo::database {

// The statements, sent exactly as written.
extern const std::string_view kCreatePost;
extern const std::string_view kGetPostsForUser;

/// The error of CreatePost for a post that its feed already holds.
inline constexpr const char* kErrPostStored = "post already stored for its feed";

struct Post {
  UUID ID;
  Timestamp CreatedAt;
  Timestamp UpdatedAt;
  std::string Title;
  std::string Url;
  std::string Description;
  NullTimestamp PublishedAt;
  UUID FeedID;
};

struct CreatePostParams {
  UUID ID;
  Timestamp CreatedAt;
  Timestamp UpdatedAt;
  std::string Title;
  std::string Url;
  std::string Description;
  NullTimestamp PublishedAt;
  UUID FeedID;
};

struct GetPostsForUserRow {
  UUID ID;
  Timestamp CreatedAt;
  Timestamp UpdatedAt;
  std::string Title;
  std::string Url;
  std::string Description;
  NullTimestamp PublishedAt;
  UUID FeedID;
  std::string FeedName;
};

struct GetPostsForUserParams {
  UUID UserID;
  int32_t Limit = 0;
};

}  // namespace drumo::database
