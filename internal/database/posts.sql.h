// The posts table: records and statements.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/timestamp.h"
#include "internal/common/uuid.h"

namespace drumo::database {

// The statements, sent exactly as written.
extern const std::string_view kCreatePost;
extern const std::string_view kCreatePosts;
extern const std::string_view kGetPostsForUser;
extern const std::string_view kGetStoredPosts;
extern const std::string_view kSetPostPublishedAt;

/// The error of CreatePost for a post that its feed already holds; its
/// SQLSTATE is kPostStoredState, the server's code for a unique violation.
inline constexpr const char* kErrPostStored = "post already stored for its feed";
inline constexpr const char* kPostStoredState = "23505";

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

/// Posts of one feed inserted by one statement: one element of each list
/// per post, the lists of equal length.
struct CreatePostsParams {
  std::vector<UUID> IDs;
  std::vector<Timestamp> CreatedAts;
  std::vector<Timestamp> UpdatedAts;
  std::vector<std::string> Titles;
  std::vector<std::string> Urls;
  std::vector<std::string> Descriptions;
  std::vector<NullTimestamp> PublishedAts;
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

/// The identities of a document's items, as the unique indexes of posts
/// know them: MD5Hex of the link for an item with a link; of the title and
/// of the description for one without.
struct GetStoredPostsParams {
  UUID FeedID;
  std::vector<std::string> UrlDigests;
  std::vector<std::string> TitleDigests;  // with DescriptionDigests, one pair per item without a link
  std::vector<std::string> DescriptionDigests;
};

/// A stored post of one of the identities asked for.
struct GetStoredPostsRow {
  /// Which identity: an index into UrlDigests, or UrlDigests.size() plus an
  /// index into the title and description pairs.
  size_t Identity = 0;
  /// The post's ID when it has no publication time; all zero otherwise.
  UUID UndatedID;
};

struct SetPostPublishedAtParams {
  Timestamp PublishedAt;
  UUID ID;
};

}  // namespace drumo::database
