/*
 * Runs the posts statements of Queries against a real PostgreSQL database and checks both what the
 * calls return and what the table holds afterwards. The fixture makes one reader and two feeds,
 * and its helpers add posts and follows, so a test starts with no post and no follow. Writes go
 * through Queries; where the returned value could hide what was stored, a test reads the table
 * with plain SQL instead. The tests pin what makes two posts the same, which errors reach the
 * caller, the order of a reader's posts, and how digests sent by the client find stored rows.
 */
#include <algorithm>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "internal/common/context.h"
#include "internal/common/md5.h"
#include "internal/database/db.h"
#include "tests/support/db_records.h"
#include "tests/support/test_database.h"

namespace drumo::database {
namespace {

using testing::PostParams;
using testing::TestDatabase;
using testing::UTCTime;

// A present date d whole days after a fixed base: day(1) is 1780000000 + 86400 = 1780086400
// seconds. A larger d is a later date, so the expected order of posts can be read off the
// arguments.
NullTimestamp day(int d) { return NullTimestamp{UTCTime(1780000000 + d * 86400), true}; }

class PostsTest : public ::testing::Test {
 protected:
  // An ASSERT that fails here keeps the test body from running, so tests use the three IDs without
  // checking them. Neither feed is followed yet.
  void SetUp() override {
    Result<User> u = q_.CreateUser(*ctx_, testing::UserParams("reader"));
    ASSERT_TRUE(u);
    reader_ = u->ID;
    Result<Feed> a = q_.CreateFeed(*ctx_, testing::FeedParams(reader_, "A", "https://a.example/rss"));
    Result<Feed> b = q_.CreateFeed(*ctx_, testing::FeedParams(reader_, "B", "https://b.example/rss"));
    ASSERT_TRUE(a && b);
    feedA_ = a->ID;
    feedB_ = b->ID;
  }
  void post(const UUID& feed, const std::string& title, NullTimestamp published) {
    Result<Post> p = q_.CreatePost(*ctx_, PostParams(feed, title, "https://x.example/" + title, published));
    ASSERT_TRUE(p) << p.error().message;
  }
  void follow(const UUID& feed) { ASSERT_TRUE(q_.CreateFollow(*ctx_, testing::FollowParams(reader_, feed))); }
  // Keeps the order of the rows, so callers can compare sequence as well as content. A failed
  // query is recorded as a test failure and gives an empty list, so a test that expects an error
  // calls GetPostsForUser itself.
  std::vector<std::string> titles(int32_t limit) {
    Result<std::vector<GetPostsForUserRow>> rows = q_.GetPostsForUser(*ctx_, {reader_, limit});
    EXPECT_TRUE(rows) << rows.error().message;
    std::vector<std::string> out;
    if (rows) {
      for (const auto& r : *rows) out.push_back(r.Title);
    }
    return out;
  }

  // Must stay ahead of q_: members are initialised in the order declared, and q_ refers to an
  // object obtained from db_.
  TestDatabase db_;
  Queries& q_ = db_.Queries();
  std::shared_ptr<Context> ctx_ = Context::Background();
  UUID reader_, feedA_, feedB_;
};

TEST_F(PostsTest, CreateReturnsTheStoredRow) {
  struct Case {
    const char* name;
    NullTimestamp published;
  };
  const Case cases[] = {{"published", NullTimestamp{UTCTime(1780000000, 42000), true}}, {"no date", {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CreatePostParams p = PostParams(feedA_, c.name, std::string("https://a.example/") + c.name, c.published);
    // Markup and a two-byte UTF-8 character must come back byte for byte, neither escaped nor
    // re-encoded.
    p.Description = "<p>caf\xc3\xa9</p>";
    // Creation and update times differ, so exchanging the two columns would show. They are
    // compared for equality, and timestamptz holds whole microseconds, so a finer part would not
    // survive the round trip.
    p.CreatedAt = UTCTime(1780000100, 1000);
    p.UpdatedAt = UTCTime(1780000101);
    Result<Post> got = q_.CreatePost(*ctx_, p);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->ID, p.ID);
    EXPECT_EQ(got->CreatedAt, p.CreatedAt);
    EXPECT_EQ(got->UpdatedAt, p.UpdatedAt);
    EXPECT_EQ(got->Title, p.Title);
    EXPECT_EQ(got->Url, p.Url);
    EXPECT_EQ(got->Description, p.Description);
    EXPECT_EQ(got->PublishedAt, c.published);
    EXPECT_EQ(got->FeedID, feedA_);
  }
  // Asks the server itself whether the column is NULL, since the returned Post shows an absent
  // date only after conversion. The server writes a boolean as "t" or "f".
  Result<testing::SqlRows> stored = db_.Query("SELECT published_at IS NULL FROM posts WHERE title = 'no date'");
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)[0][0], "t");
}

TEST_F(PostsTest, CreateRefusals) {
  post(feedA_, "one", day(1));
  struct Case {
    const char* name;
    CreatePostParams params;
    const char* want;
  };
  const Case cases[] = {
      {"same url in the same feed", PostParams(feedA_, "one", "https://x.example/one", {}),
       "post already stored for its feed"},
      {"unknown feed", PostParams(testing::RandomID(), "two", "https://x.example/two", {}),
       "pq: insert or update on table \"posts\" violates foreign key constraint \"posts_feed_id_fkey\" (23503)"},
  };
  // ON CONFLICT DO NOTHING covers unique conflicts but not foreign keys. The repeated link
  // therefore yields no row and becomes kErrPostStored, while the unknown feed still raises the
  // server's own error, which passes through unchanged.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Post> got = q_.CreatePost(*ctx_, c.params);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.want);
  }
  // The same link in another feed is another post.
  EXPECT_TRUE(q_.CreatePost(*ctx_, PostParams(feedB_, "one", "https://x.example/one", {})));

  // A refused post leaves no row.
  Result<testing::SqlRows> stored = db_.Query("SELECT count(*) FROM posts");
  ASSERT_TRUE(stored);
  // The first post in feed A and the same link in feed B; the two refused cases add nothing.
  EXPECT_EQ((*stored)[0][0], "2");
  // Any other failure stays what it is.
  std::shared_ptr<Context> cancelled = Context::Background();
  // Cancelled before the call, so the failure is not a missing row and must not be reported as a
  // post already stored.
  cancelled->Cancel();
  Result<Post> cut = q_.CreatePost(*cancelled, PostParams(feedA_, "three", "https://x.example/three", {}));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message, "context canceled");
  EXPECT_TRUE(cut.error().Is(ErrorKind::kCanceled));
  // Other writers meet the same constraint, by the same name, as before.
  Status direct = db_.Exec(
      "INSERT INTO posts SELECT gen_random_uuid(), now(), now(), 'again', url, '', NULL, feed_id FROM posts "
      "WHERE title = 'one' LIMIT 1");
  ASSERT_FALSE(direct);
  EXPECT_NE(direct.error().message.find("\"posts_feed_id_url_key\""), std::string::npos) << direct.error().message;
}

// Many posts in one statement are stored as CreatePost stores each: the
// texts whatever characters they hold, the times as given, NULL for an
// absent date. A post the feed holds, or one that repeats an earlier one of
// the list, is left out without an error; an unknown feed fails the whole
// statement and stores nothing.
TEST_F(PostsTest, CreatePostsStoresEachRowAsGiven) {
  post(feedA_, "stored", {});
  struct Case {
    const char* title;
    const char* url;
    NullTimestamp published;
    bool stored;
  };
  // The first two titles hold what has a meaning in PostgreSQL's array syntax: quotes, backslash,
  // comma, braces and the bare word NULL, which must stay text. The last two have equal titles,
  // hence equal descriptions, so the second is refused; a date is no part of a post's identity.
  const Case cases[] = {
      {"quote \" backslash \\ comma , braces {} NULL", "https://x.example/1", day(1), true},
      {"NULL", "https://x.example/2", {}, true},
      {"the link of a stored post", "https://x.example/stored", day(3), false},
      {"the link of the first", "https://x.example/1", {}, false},
      {"no link", "", day(2), true},
      {"no link", "", day(2), false},
  };
  CreatePostsParams p;
  p.FeedID = feedA_;
  std::vector<std::string> want;
  // Each pass adds one element to every list, keeping them equally long. Times grow with i, so
  // values paired with the wrong post would show.
  for (size_t i = 0; i < std::size(cases); ++i) {
    p.IDs.push_back(testing::RandomID());
    p.CreatedAts.push_back(UTCTime(1780000100 + static_cast<int64_t>(i), 1000 * static_cast<int32_t>(i)));
    p.UpdatedAts.push_back(UTCTime(1780000200 + static_cast<int64_t>(i)));
    p.Titles.push_back(cases[i].title);
    p.Urls.push_back(cases[i].url);
    p.Descriptions.push_back(std::string("about ") + cases[i].title);
    p.PublishedAts.push_back(cases[i].published);
    if (cases[i].stored) want.push_back(ToString(p.IDs.back()));
  }
  Result<std::vector<UUID>> got = q_.CreatePosts(*ctx_, p);
  ASSERT_TRUE(got) << got.error().message;
  std::vector<std::string> ids;
  for (const UUID& id : *got) ids.push_back(ToString(id));
  // Rows are inserted in the order of their digests, not of the list, so the returned IDs are
  // compared as a set.
  std::ranges::sort(ids);
  std::ranges::sort(want);
  EXPECT_EQ(ids, want);
  for (size_t i = 0; i < std::size(cases); ++i) {
    if (!cases[i].stored) continue;
    SCOPED_TRACE(cases[i].title);
    const std::string published =
        cases[i].published.valid ? "'" + FormatTimestampParam(cases[i].published.time) + "'" : "NULL";
    // IS NOT DISTINCT FROM counts two NULLs as equal, where = would give NULL and fail the undated
    // case. The times are compared by the server, so the output format of a timestamp does not
    // matter.
    Result<testing::SqlRows> row = db_.Query(
        "SELECT title, url, description, created_at = '" + FormatTimestampParam(p.CreatedAts[i]) +
        "' AND updated_at = '" + FormatTimestampParam(p.UpdatedAts[i]) + "' AND published_at IS NOT DISTINCT FROM " +
        published + "::timestamptz AND feed_id = '" + ToString(feedA_) + "' FROM posts WHERE id = '" +
        ToString(p.IDs[i]) + "'");
    ASSERT_TRUE(row);
    ASSERT_EQ(row->size(), 1u);
    EXPECT_EQ((*row)[0][0], cases[i].title);
    EXPECT_EQ((*row)[0][1], cases[i].url);
    EXPECT_EQ((*row)[0][2], std::string("about ") + cases[i].title);
    EXPECT_EQ((*row)[0][3], "t");
  }

  // The IDs are used again, and a post whose ID is already stored is dropped by the primary key
  // before its feed is checked. The three refused above still have unused IDs; with new links and
  // an unknown feed, they are what raises the foreign key error.
  for (std::string& url : p.Urls) url += "/elsewhere";
  p.FeedID = testing::RandomID();
  Result<std::vector<UUID>> unknown = q_.CreatePosts(*ctx_, p);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().sqlstate, "23503");
  Result<testing::SqlRows> count = db_.Query("SELECT count(*) FROM posts");
  ASSERT_TRUE(count);
  // The post made at the start plus the three cases marked as stored.
  EXPECT_EQ((*count)[0][0], "4");
}

// Episodes of a podcast often carry no link: such an item is one post per
// title and description, and each text counts on its own, so moving words
// from one to the other makes another post.
TEST_F(PostsTest, ItemsWithoutLinkAreTheirTitleAndDescription) {
  // Returns the Result instead of asserting, because some callers expect a refusal.
  auto linkless = [this](const UUID& feed, const std::string& title, const std::string& description) {
    CreatePostParams p = PostParams(feed, title, "", {});
    p.Description = description;
    return q_.CreatePost(*ctx_, p);
  };
  ASSERT_TRUE(linkless(feedA_, "Episode 1", "the first"));
  // Order matters: a stored case stays for those after it, so "both empty again" is refused only
  // because "both empty" ran before. Empty texts are an identity like others, not a missing one.
  const struct {
    const char* name;
    UUID feed;
    const char* title;
    const char* description;
    bool stored;
  } cases[] = {
      {"the same again", feedA_, "Episode 1", "the first", false},
      {"another title", feedA_, "Episode 2", "the first", true},
      {"another description", feedA_, "Episode 1", "the first, again", true},
      {"text moved between the two", feedA_, "Episode 1 the", " first", true},
      {"both empty", feedA_, "", "", true},
      {"both empty again", feedA_, "", "", false},
      {"another feed", feedB_, "Episode 1", "the first", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Post> got = linkless(c.feed, c.title, c.description);
    EXPECT_EQ(got.has_value(), c.stored);
    if (!got) {
      EXPECT_EQ(got.error().message, "post already stored for its feed");
    }
  }
  // A linked item with the same texts is told apart by its link.
  CreatePostParams linked = PostParams(feedA_, "Episode 1", "https://x.example/1", {});
  // Title and description now equal those of the first post, which leaves the link as the one
  // difference.
  linked.Description = "the first";
  EXPECT_TRUE(q_.CreatePost(*ctx_, linked));
}

// Letters drawn at random do not compress, so a long link cannot shrink to
// fit an index entry.
std::string randomLink(size_t size) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // Seeding with the size makes the link repeatable: asking for the same size again gives the same
  // link.
  std::mt19937 random(static_cast<unsigned>(size));
  // Both bounds are inclusive and sizeof counts the closing NUL: 62 characters give 63, so the
  // last index is 63 - 2 = 61.
  std::uniform_int_distribution<size_t> pick(0, sizeof kLetters - 2);
  // The prefix counts towards the size: its 18 characters leave 22 to draw for a link of 40.
  std::string link = "https://x.example/";
  while (link.size() < size) link += kLetters[pick(random)];
  return link;
}

// A link of any length is stored once per feed: a link longer than an index
// entry holds must neither be refused outright nor be cut short for the
// comparison.
TEST_F(PostsTest, LinksOfAnyLengthAreUniquePerFeed) {
  // With its usual 8 KB pages PostgreSQL limits a B-tree entry to roughly 2700 bytes, so the
  // second and third sizes could not be indexed as plain text.
  const struct {
    const char* name;
    size_t size;
  } cases[] = {{"short", 40}, {"3 KB", 3000}, {"1 MB", size_t{1} << 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string link = randomLink(c.size);
    Result<Post> first = q_.CreatePost(*ctx_, PostParams(feedA_, "first", link, {}));
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->Url, link);

    Result<Post> again = q_.CreatePost(*ctx_, PostParams(feedA_, "again", link, {}));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "post already stored for its feed");

    // Only the last character changes: 'a' becomes 'b', anything else becomes 'a'. Comparing just
    // a leading part of the link would wrongly refuse this post.
    std::string lastDiffers = link;
    lastDiffers.back() = lastDiffers.back() == 'a' ? 'b' : 'a';
    EXPECT_TRUE(q_.CreatePost(*ctx_, PostParams(feedA_, "last differs", lastDiffers, {})));
    EXPECT_TRUE(q_.CreatePost(*ctx_, PostParams(feedB_, "other feed", link, {})));
  }
}

// Newest first, undated before every dated post, ties by title.
TEST_F(PostsTest, OrderAndLimit) {
  // Posts are added out of order and spread over both feeds, so neither insertion order nor
  // grouping by feed can give the expected list. PostgreSQL puts NULL first in a descending sort,
  // which is why undated posts lead.
  follow(feedA_);
  follow(feedB_);
  post(feedA_, "day1", day(1));
  post(feedB_, "day3", day(3));
  post(feedA_, "day2-b", day(2));
  post(feedB_, "day2-a", day(2));
  post(feedA_, "undated-z", {});
  post(feedB_, "undated-m", {});

  struct Case {
    int32_t limit;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {100, {"undated-m", "undated-z", "day3", "day2-a", "day2-b", "day1"}},
      {3, {"undated-m", "undated-z", "day3"}},
      {1, {"undated-m"}},
      {0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    EXPECT_EQ(titles(c.limit), c.want);
  }

  // Called directly because titles() would count the expected error as a failure.
  Result<std::vector<GetPostsForUserRow>> negative = q_.GetPostsForUser(*ctx_, {reader_, -1});
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().message, "pq: LIMIT must not be negative (2201W)");
}

TEST_F(PostsTest, RowsCarryTheFeedName) {
  follow(feedB_);
  post(feedB_, "t", day(2));
  Result<std::vector<GetPostsForUserRow>> rows = q_.GetPostsForUser(*ctx_, {reader_, 10});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  const GetPostsForUserRow& r = (*rows)[0];
  EXPECT_EQ(r.Title, "t");
  EXPECT_EQ(r.Url, "https://x.example/t");
  EXPECT_EQ(r.Description, "description of t");
  EXPECT_EQ(r.PublishedAt, day(2));
  EXPECT_EQ(r.FeedID, feedB_);
  EXPECT_EQ(r.FeedName, "B");
}

TEST_F(PostsTest, OnlyFollowedFeedsAreRead) {
  post(feedA_, "a1", day(1));
  post(feedB_, "b1", day(2));
  EXPECT_TRUE(titles(10).empty()) << "following nothing";

  follow(feedA_);
  follow(feedB_);
  EXPECT_EQ(titles(10), (std::vector<std::string>{"b1", "a1"}));

  // The feed comes before the user here; both are UUIDs, so the compiler would accept them
  // exchanged.
  ASSERT_TRUE(q_.DeleteFollowForUser(*ctx_, {feedB_, reader_}));
  EXPECT_EQ(titles(10), std::vector<std::string>{"a1"});
  Result<testing::SqlRows> stored = db_.Query("SELECT count(*) FROM posts");
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)[0][0], "2") << "unfollowing keeps the posts";
}

// The read of which identities a feed holds: a link, or title and
// description, of the feed asked about and of no other; an undated post
// names itself. The client's digests match the server's for UTF-8 text.
TEST_F(PostsTest, StoredPostsOfIdentities) {
  struct Stored {
    const UUID& feed;
    const char* title;
    const char* url;
    const char* description;
    NullTimestamp published;
  };
  // The literal is split before "e" because a hex escape takes in every hex digit that follows,
  // and e is one. The texts use UTF-8 characters of two, three and four bytes.
  const Stored stored[] = {
      {feedA_, "dated", "https://x.example/1", "", day(1)},
      {feedA_, "undated", "https://x.example/2", "", {}},
      {feedA_, "Gr\xc3\xbc\xc3\x9f" "e \xf0\x9f\x8e\x89", "", "\xe6\x9d\xb1\xe4\xba\xac", {}},
      {feedB_, "other feed", "https://x.example/3", "", day(3)},
      {feedA_, "dated, no link", "", "notes", day(4)},
  };
  std::vector<UUID> ids;
  for (const Stored& p : stored) {
    CreatePostParams params = testing::PostParams(p.feed, p.title, p.url, p.published);
    params.Description = p.description;
    Result<Post> created = q_.CreatePost(*ctx_, params);
    ASSERT_TRUE(created) << created.error().message;
    // Same index as in stored, so ids[1] is the undated link and ids[2] the undated post without
    // one.
    ids.push_back(created->ID);
  }
  struct Asked {
    const char* name;
    std::string link, title, description;
    std::optional<UUID> want;  // absent: not stored; all zero: stored with a date
  };
  const Asked asked[] = {
      {"dated link", "https://x.example/1", "", "", UUID{}},
      {"undated link", "https://x.example/2", "", "", ids[1]},
      {"link of another feed", "https://x.example/3", "", "", std::nullopt},
      {"link not stored", "https://x.example/4", "", "", std::nullopt},
      {"undated, no link", "", "Gr\xc3\xbc\xc3\x9f" "e \xf0\x9f\x8e\x89", "\xe6\x9d\xb1\xe4\xba\xac", ids[2]},
      {"dated, no link", "", "dated, no link", "notes", UUID{}},
      {"title and description swapped", "", "notes", "dated, no link", std::nullopt},
      {"another description", "", "dated, no link", "other notes", std::nullopt},
  };
  GetStoredPostsParams params{feedA_, {}, {}, {}};
  std::vector<const Asked*> identities;
  // Two passes, links first, reproduce the numbering of GetStoredPostsRow::Identity. With four
  // links, the first title and description pair is identity 4 + 0 = 4, and identities[4] is its
  // case.
  for (const Asked& a : asked) {
    if (a.link.empty()) continue;
    params.UrlDigests.push_back(MD5Hex(a.link));
    identities.push_back(&a);
  }
  for (const Asked& a : asked) {
    if (!a.link.empty()) continue;
    params.TitleDigests.push_back(MD5Hex(a.title));
    params.DescriptionDigests.push_back(MD5Hex(a.description));
    identities.push_back(&a);
  }
  // Entries start absent, and an identity that no row names stays so, which is how "not stored" is
  // told from an all-zero ID.
  std::vector<std::optional<UUID>> got(identities.size());
  std::unique_ptr<Batch> batch = q_.NewBatch(*ctx_);
  q_.GetStoredPosts(*batch, params, [&](Result<std::vector<GetStoredPostsRow>> rows) {
    ASSERT_TRUE(rows) << rows.error().message;
    for (const GetStoredPostsRow& row : *rows) {
      // Checked before row.Identity is used as an index. A failed ASSERT inside the callback
      // returns from the callback alone.
      ASSERT_LT(row.Identity, got.size());
      EXPECT_FALSE(got[row.Identity]) << "twice: " << identities[row.Identity]->name;
      got[row.Identity] = row.UndatedID;
    }
  });
  // The callback writes to got by reference, so the results are complete only once the batch has
  // been waited for.
  batch->Wait();
  for (size_t i = 0; i < identities.size(); ++i) {
    SCOPED_TRACE(identities[i]->name);
    EXPECT_EQ(got[i], identities[i]->want);
  }
}

// A date goes only to a post that has none.
TEST_F(PostsTest, SetPublishedAtDatesOnlyUndatedPosts) {
  Result<Post> undated = q_.CreatePost(*ctx_, PostParams(feedA_, "undated", "https://x.example/1", {}));
  Result<Post> dated = q_.CreatePost(*ctx_, PostParams(feedA_, "dated", "https://x.example/2", day(1)));
  ASSERT_TRUE(undated && dated);
  // The first update dates the undated post; the second finds it dated and the third meets a post
  // dated from the start, so both change nothing.
  for (const SetPostPublishedAtParams& p : {SetPostPublishedAtParams{day(2).time, undated->ID},
                                            SetPostPublishedAtParams{day(3).time, undated->ID},
                                            SetPostPublishedAtParams{day(3).time, dated->ID}}) {
    // An update that matches no row still succeeds, so success does not tell the caller whether a
    // date was written.
    Status s = q_.SetPostPublishedAt(*ctx_, p);
    EXPECT_TRUE(s) << s.error().message;
  }
  // Folds the table into one string in title order. Joined to text, a boolean reads true or false,
  // not the "t" of a boolean column. Had the second update taken effect, "undated" would read
  // false.
  Result<testing::SqlRows> rows = db_.Query(
      "SELECT string_agg(title || ' ' || (published_at = '" + FormatTimestampParam(day(2).time) + "'), ',' "
      "ORDER BY title) FROM posts");
  ASSERT_TRUE(rows);
  EXPECT_EQ((*rows)[0][0], "dated false,undated true");
}

}  // namespace
}  // namespace drumo::database
