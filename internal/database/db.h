// The query layer: the executor interface DBTX, the PostgreSQL handle that
// implements it, and Queries with one fixed statement per operation.
//
// Queries holds no mutable state and may be shared. The handle is a lazily
// connecting pool, safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/context.h"
#include "internal/common/result.h"
#include "internal/common/timestamp.h"
#include "internal/common/uuid.h"
#include "internal/database/feeds.sql.h"
#include "internal/database/follows.sql.h"
#include "internal/database/posts.sql.h"
#include "internal/database/users.sql.h"
#include "internal/database/dbtx.h"

namespace drumo::database {

class Queries {
 public:
  explicit Queries(std::shared_ptr<DBTX> db) : db_(std::move(db)) {}

  /// A batch on this handle: the overloads taking a Batch queue their
  /// statement in it, and its callback gets what the direct call would return.
  std::unique_ptr<Batch> NewBatch(const Context& ctx) const { return db_->NewBatch(ctx); }
  /// Queries whose statements run in one read-only transaction on one
  /// connection (see DBTX::ReadOnly); it ends when the last copy goes.
  Result<Queries> ReadOnly(const Context& ctx) const {
    Result<std::shared_ptr<DBTX>> tx = db_->ReadOnly(ctx);
    if (!tx) return tx.error();
    return Queries(std::move(*tx));
  }

  // The many-row operations come in two forms: the list, and one that hands
  // each row to a function as it arrives, so that the rows need not all be
  // held at once (see queryEach).

  // users
  Result<User> CreateUser(const Context& ctx, const CreateUserParams& arg) const;
  Status DeleteAllUsers(const Context& ctx) const;
  Result<std::vector<User>> GetAllUsers(const Context& ctx) const;
  Status GetAllUsers(const Context& ctx, const std::function<Status(const User&)>& each) const;
  /// GetAllUsers for a caller that uses only each user's name: the values
  /// come in binary form (see DBTX::QueryBinaryContext) and the times are
  /// left undecoded, so the server writes and the client reads less.
  Status GetAllUserNames(const Context& ctx, const std::function<Status(std::string_view name)>& each) const;
  Result<User> GetUserById(const Context& ctx, const UUID& id) const;
  Result<User> GetUserByName(const Context& ctx, std::string_view name) const;

  // feeds
  Result<Feed> CreateFeed(const Context& ctx, const CreateFeedParams& arg) const;
  Result<std::vector<Feed>> GetAllFeeds(const Context& ctx) const;
  /// Every feed with its owner's name, in GetAllFeeds' order, each handed
  /// to each as it arrives.
  Status GetAllFeedsWithOwners(const Context& ctx,
                               const std::function<Status(const GetAllFeedsWithOwnersRow&)>& each) const;
  Result<Feed> GetFeedByUrl(const Context& ctx, std::string_view url) const;
  /// Picks and claims the next feed (see NextFeed for a table without claims).
  Result<NextFeed> GetNextFeedToFetch(const Context& ctx, const GetNextFeedToFetchParams& arg) const;
  /// Records the fetch while the claim is the pass's; the no-row error
  /// (ErrorKind::kNoRows) when it is not any more.
  Status MarkFeedAsFetched(const Context& ctx, const MarkFeedAsFetchedParams& arg) const;
  void MarkFeedAsFetched(Batch& batch, const MarkFeedAsFetchedParams& arg, std::function<void(Status)> done) const;
  /// Holds the claim for another lease; the no-row error when it is not the
  /// pass's any more.
  Status RenewFeedClaim(const Context& ctx, const RenewFeedClaimParams& arg) const;
  /// Puts the feed back where it was while the claim, or its marking, is the
  /// pass's; the no-row error when neither is.
  Status ReleaseFeedClaim(const Context& ctx, const ReleaseFeedClaimParams& arg) const;

  // follows
  Result<CreateFollowRow> CreateFollow(const Context& ctx, const CreateFollowParams& arg) const;
  Status DeleteFollowForUser(const Context& ctx, const DeleteFollowForUserParams& arg) const;
  Result<std::vector<GetFollowsForUserRow>> GetFollowsForUser(const Context& ctx, const UUID& userID) const;
  Status GetFollowsForUser(const Context& ctx, const UUID& userID,
                           const std::function<Status(const GetFollowsForUserRow&)>& each) const;

  // posts
  Result<Post> CreatePost(const Context& ctx, const CreatePostParams& arg) const;
  /// The IDs of the posts stored, in no particular order; a post that its
  /// feed holds already (or that repeats an earlier one of arg) is refused
  /// without an error, as CreatePost refuses it, and its ID is not among them.
  /// All posts are stored, or none when there is an error.
  Result<std::vector<UUID>> CreatePosts(const Context& ctx, const CreatePostsParams& arg) const;
  Result<std::vector<GetPostsForUserRow>> GetPostsForUser(const Context& ctx, const GetPostsForUserParams& arg) const;
  Status GetPostsForUser(const Context& ctx, const GetPostsForUserParams& arg,
                         const std::function<Status(const GetPostsForUserRow&)>& each) const;
  /// The feed's stored posts among the identities asked for, in no
  /// particular order; an identity asked for twice may come twice.
  void GetStoredPosts(Batch& batch, const GetStoredPostsParams& arg,
                      std::function<void(Result<std::vector<GetStoredPostsRow>>)> done) const;
  /// Dates a post that has no publication time; changes nothing otherwise.
  Status SetPostPublishedAt(const Context& ctx, const SetPostPublishedAtParams& arg) const;

 private:
  std::shared_ptr<DBTX> db_;
};

/// Wraps a DBTX in Queries.
std::shared_ptr<Queries> New(std::shared_ptr<DBTX> db);

/// Opens a database handle for driver "postgres" without parsing the
/// connection string or connecting; the first operation connects.
Result<std::shared_ptr<DBTX>> Open(std::string_view driver, std::string_view connectionString);

}  // namespace drumo::database
