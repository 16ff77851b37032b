// addfeed, feeds, follow, following and unfollow against a real database.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/drumo_test.h"
#include "tests/support/pty.h"

namespace drumo::testing {
namespace {

class FeedCommandsTest : public DrumoTest {
 protected:
  FeedCommandsTest() { aliceID_ = Register("alice"); }

  // The lines of "feeds" as the server joins each feed with its owner, in
  // the feeds' order, "Unknown" for an owner it cannot name.
  std::string joinedLines() {
    std::string want;
    for (const auto& row : Sql("SELECT '* ' || name || ' [' || url || '] (' || "
                               "coalesce((SELECT name FROM users WHERE id = feeds.user_id), 'Unknown') || ')' "
                               "FROM feeds")) {
      want += row[0] + "\n";
    }
    return want;
  }

  std::string aliceID_;
};

/// The lines of text in byte order, for listings whose order is not defined.
std::string sortedLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    // The newline stays with its line, so joining the sorted pieces needs no separator: "b\na\n"
    // becomes "a\nb\n".
    lines.push_back(text.substr(start, nl + 1 - start));
  }
  std::ranges::sort(lines);
  std::string out;
  for (const auto& line : lines) out += line;
  // Text after the last newline is appended unsorted, so a listing that lacks its final newline
  // still differs from the expected one: "b\na" stays "b\na".
  return out + text.substr(start);
}

TEST_F(FeedCommandsTest, AddFeedStoresFollowsAndPrintsTheStoredRow) {
  DrumoRun run = Run({"addfeed", "Tech Blog", "https://example.com/feed.xml"});
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(run.out.ends_with("\n")) << run.out;
  std::vector<std::string> lines = Lines(run.out);
  // Stops the test here if the count is wrong, because lines[1] to lines[4] are indexed below.
  ASSERT_EQ(lines.size(), 5u) << run.out;
  EXPECT_EQ(lines[0], "Successfully added and followed feed 'Tech Blog' with url 'https://example.com/feed.xml'");
  const std::string labels[] = {"  Id        => ", "  UserId    => ", "  CreatedAt => ", "  UpdatedAt => "};
  // The labels start at the second line, so labels[i] belongs to lines[i + 1]. A mismatch ends the
  // test, since the substr calls below cut off a label's length and would throw on a line shorter
  // than that.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(lines[i + 1].starts_with(labels[i])) << lines[i + 1];
  std::string id = lines[1].substr(labels[0].size());
  EXPECT_TRUE(IsUUIDText(id)) << id;
  EXPECT_EQ(lines[2], labels[1] + aliceID_);
  EXPECT_TRUE(IsUTCTimeText(lines[3].substr(labels[2].size()))) << lines[3];
  EXPECT_TRUE(IsUTCTimeText(lines[4].substr(labels[3].size()))) << lines[4];

  // The ids are cast to text to match their printed form, and the boolean comes back as "t": a new
  // feed has not been fetched yet.
  auto feeds = Sql("SELECT id::text, name, url, user_id::text, last_fetched_at IS NULL FROM feeds");
  ASSERT_EQ(feeds.size(), 1u);
  EXPECT_EQ(feeds[0], (std::vector<std::string>{id, "Tech Blog", "https://example.com/feed.xml", aliceID_, "t"}));
  // No follow command was run, so this listing shows that addfeed made the follow itself.
  EXPECT_EQ(Run({"following"}).out, "* Tech Blog\n");
}

// The checks run in a fixed order: number of arguments, then the name, then the url. "spaces beat
// a bad url" breaks the last two rules at once and must report the name. White space is meant in
// the Unicode sense, so a name made of no-break or ideographic spaces is empty too.
TEST_F(FeedCommandsTest, AddFeedArgumentChecks) {
  static const struct {
    const char* name;
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {"no arguments", {}, "Did not receive expected feed name and url"},
      {"name only", {"Blog"}, "Did not receive expected feed name and url"},
      {"empty name", {"", "http://example.com/a"}, "Feed name cannot be empty"},
      {"spaces beat a bad url", {"   ", "http://exa mple.com/"}, "Feed name cannot be empty"},
      {"ascii white space", {" \t\n\v\f\r", "http://example.com/a"}, "Feed name cannot be empty"},
      {"unicode white space", {"\u00a0\u3000\u2028\u0085", "http://example.com/a"}, "Feed name cannot be empty"},
      {"space in host", {"Blog", "http://exa mple.com/"}, "Feed url 'http://exa mple.com/' is not a valid url"},
      {"leading colon", {"Blog", ":feed"}, "Feed url ':feed' is not a valid url"},
      {"bad escape", {"Blog", "http://example.com/%zz"}, "Feed url 'http://example.com/%zz' is not a valid url"},
      {"unclosed bracket", {"Blog", "http://[::1/rss"}, "Feed url 'http://[::1/rss' is not a valid url"},
      // Echoed in the error line, which is made safe like every other.
      {"control byte", {"Blog", "http://example.com/\x01"}, "Feed url 'http://example.com/\uFFFD' is not a valid url"},
      {"port with letters", {"Blog", "http://example.com:80a/"}, "Feed url 'http://example.com:80a/' is not a valid url"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"addfeed"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    DrumoRun run = Run(args);
    EXPECT_EQ(run.out, ErrorLine("addfeed", c.message));
    EXPECT_EQ(run.status, 1);
  }
  // Looked at once after the loop: a row left by any of the rejected commands would show up here.
  EXPECT_TRUE(Sql("SELECT 1 FROM feeds").empty());
}

// The url is parsed and written out again before it is stored. The scheme goes to lower case while
// the host keeps its capitals, and a blank becomes %20 in the path but stays a blank in the query.
// An empty url is accepted.
TEST_F(FeedCommandsTest, AddFeedStoresTheUrlInItsWrittenForm) {
  static const struct {
    const char* name;
    const char* typed;
    const char* stored;
  } cases[] = {
      {"upper-case scheme", "HTTP://Example.com/Feed", "http://Example.com/Feed"},
      {"empty url", "", ""},
      {"bare host and port", "localhost:8080", "localhost:8080"},
      {"path re-encoded", "https://example.com/a b", "https://example.com/a%20b"},
      {"query kept as typed", "http://example.com/?q=a b", "http://example.com/?q=a b"},
      {"empty fragment dropped", "http://example.com/#", "http://example.com/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DrumoRun run = Run({"addfeed", std::string("Feed ") + c.name, c.typed});
    EXPECT_EQ(run.status, 0) << run.out;
    // The success line must show the stored form and not the typed one.
    EXPECT_TRUE(run.out.starts_with(std::string("Successfully added and followed feed 'Feed ") + c.name +
                                    "' with url '" + c.stored + "'\n"))
        << run.out;
    // Rows of earlier cases remain in the table, so the case name is made part of the feed name to
    // find the right one. A new case needs a name without a single quote, as it is pasted into the
    // SQL, and a stored url of its own, as urls are unique.
    auto rows = Sql(std::string("SELECT url FROM feeds WHERE name = 'Feed ") + c.name + "'");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], c.stored);
  }
}

// U+200B is not white space in Unicode, despite its name, so it passes the check that turns down
// U+00A0 and U+3000 above.
TEST_F(FeedCommandsTest, ZeroWidthSpaceIsAName) {
  DrumoRun run = Run({"addfeed", "\u200b", "http://example.com/a"});
  EXPECT_EQ(run.status, 0) << run.out;
}

TEST_F(FeedCommandsTest, FollowAndUnfollowMatchTheStoredUrlExactly) {
  AddFeed("Upper", "HTTP://Example.com/Feed");
  // Makes bob the current user. Alice already follows the feed through addfeed, so a follow by her
  // would fail for that reason instead.
  Register("bob");

  // Follow and unfollow compare the argument as typed, without the rewriting that addfeed does.
  // The very text that created the feed is therefore not found, while the form with the lower-case
  // scheme is.
  DrumoRun typed = Run({"follow", "HTTP://Example.com/Feed"});
  EXPECT_EQ(typed.out, ErrorLine("follow", "Unable to find feed with url 'HTTP://Example.com/Feed'"));
  EXPECT_EQ(typed.status, 1);
  DrumoRun typedUnfollow = Run({"unfollow", "HTTP://Example.com/Feed"});
  EXPECT_EQ(typedUnfollow.out, ErrorLine("unfollow", "Unable to find feed with url 'HTTP://Example.com/Feed'"));
  EXPECT_EQ(typedUnfollow.status, 1);

  DrumoRun stored = Run({"follow", "http://Example.com/Feed"});
  EXPECT_EQ(stored.out, "'bob' successfully followed feed 'Upper'");
  EXPECT_EQ(stored.status, 0);
}

// The unique constraint in the database detects the duplicate, and its message and SQLSTATE 23505
// reach the user unchanged. The second feed must leave no row behind.
TEST_F(FeedCommandsTest, DuplicateUrlPassesTheStoreErrorThrough) {
  AddFeed("First", "http://example.com/rss");
  DrumoRun run = Run({"addfeed", "Second", "http://example.com/rss"});
  EXPECT_EQ(run.out,
            ErrorLine("addfeed", "pq: duplicate key value violates unique constraint \"feeds_url_key\" (23505)"));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(Sql("SELECT name FROM feeds"), (std::vector<std::vector<std::string>>{{"First"}}));
}

TEST_F(FeedCommandsTest, FeedsListsEveryFeedWithItsOwner) {
  EXPECT_EQ(Run({"feeds"}).out, "");
  AddFeed("Alice's", "http://a.example/rss");
  Register("bob");
  // The "%s" must come out literally, which would fail if a stored name were ever used as a format
  // string.
  AddFeed("%s Bob's", "http://b.example/rss");
  // Back to alice, to show that the listing covers bob's feed too and does not depend on the
  // current user.
  Run({"login", "alice"});
  DrumoRun run = Run({"feeds", "ignored"});
  EXPECT_EQ(run.out, "* Alice's [http://a.example/rss] (alice)\n* %s Bob's [http://b.example/rss] (bob)\n");
  EXPECT_EQ(run.status, 0);
}

// A fetch time of infinity or -infinity, as another user of the database may
// write, is a time like any other.
TEST_F(FeedCommandsTest, FeedsListsFeedsFetchedAtInfinity) {
  AddFeed("Earliest", "http://a.example/rss");
  AddFeed("Latest", "http://b.example/rss");
  Sql("UPDATE feeds SET last_fetched_at = '-infinity' WHERE name = 'Earliest'");
  Sql("UPDATE feeds SET last_fetched_at = 'infinity' WHERE name = 'Latest'");
  DrumoRun run = Run({"feeds"});
  EXPECT_EQ(sortedLines(run.out), "* Earliest [http://a.example/rss] (alice)\n* Latest [http://b.example/rss] (alice)\n");
  EXPECT_EQ(run.status, 0);
}

// With the cascading foreign key an owner cannot vanish, so the test drops the
// key to leave a feed whose owner row is gone.
TEST_F(FeedCommandsTest, FeedsShowsUnknownForAMissingOwner) {
  AddFeed("Orphan", "http://a.example/rss");
  // Bob becomes the current user before alice's row is deleted. His feed also shows that one
  // missing owner neither drops the feed from the listing nor disturbs the lines after it.
  Register("bob");
  AddFeed("Kept", "http://b.example/rss");
  Sql("ALTER TABLE feeds DROP CONSTRAINT feeds_user_id_fkey");
  Sql("DELETE FROM users WHERE name = 'alice'");
  DrumoRun run = Run({"feeds"});
  EXPECT_EQ(run.out, "* Orphan [http://a.example/rss] (Unknown)\n* Kept [http://b.example/rss] (bob)\n");
  EXPECT_EQ(run.status, 0);
}

// The feeds are read a block at a time (the first block holds 100 feeds,
// the next ones 1,000). Over several blocks: an owner of many feeds,
// repeated within each block and across them; owners of one feed in one
// block and one in another; owners that are gone, and one whose name cannot
// be read (NULL), each "Unknown" among named owners of its block.
TEST_F(FeedCommandsTest, FeedsNamesOwnersAcrossBlocks) {
  Sql("ALTER TABLE feeds DROP CONSTRAINT feeds_user_id_fkey");
  Sql("ALTER TABLE users ALTER COLUMN name DROP NOT NULL");
  Sql("INSERT INTO users SELECT gen_random_uuid(), now(), now(), 'user ' || i FROM generate_series(1, 2000) i");
  Sql("INSERT INTO users VALUES (gen_random_uuid(), now(), now(), NULL)");
  Sql("INSERT INTO feeds SELECT gen_random_uuid(), now(), now(), 'feed ' || i, 'http://f.example/' || i, CASE "
      "WHEN i % 5 = 0 THEN '" + aliceID_ + "'::uuid "
      "WHEN i % 97 = 3 THEN gen_random_uuid() "
      "WHEN i % 211 = 7 THEN (SELECT id FROM users WHERE name IS NULL) "
      "ELSE (SELECT id FROM users WHERE name = 'user ' || (1 + i % 2000)) END, NULL "
      "FROM generate_series(1, 2600) i");
  int unknown = 0;
  for (int i = 1; i <= 2600; ++i) unknown += i % 5 != 0 && (i % 97 == 3 || i % 211 == 7);
  const std::string want = joinedLines();
  ASSERT_EQ(CountOf(want, "(Unknown)\n"), unknown);
  ASSERT_EQ(CountOf(want, "(alice)\n"), 520);

  DrumoRun run = Run({"feeds"});
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(run.out == want) << "the lines differ from the join's";
  EXPECT_EQ(CountOf(run.out, "(Unknown)\n"), unknown);
}

// The lines follow the feeds' scan order (GetAllFeeds' order), which here
// is neither the feeds' id order nor their owners' order: ids are random,
// every third feed was updated and so moved, and the users outnumber the
// feeds, so that a join the planner may turn around (hashing the feeds,
// reading the users) would list them in the users' order. The owners are
// named from a reading of the users of their own; some are gone.
TEST_F(FeedCommandsTest, FeedsKeepsTheFeedsScanOrder) {
  Sql("ALTER TABLE feeds DROP CONSTRAINT feeds_user_id_fkey");
  Sql("INSERT INTO users SELECT gen_random_uuid(), now(), now(), 'user ' || i FROM generate_series(1, 3000) i");
  Sql("INSERT INTO feeds SELECT gen_random_uuid(), now(), now(), 'feed ' || i, 'http://f.example/' || i, CASE "
      "WHEN i % 50 = 0 THEN gen_random_uuid() "
      "ELSE (SELECT id FROM users WHERE name = 'user ' || (1 + i * 7919 % 3000)) END, NULL "
      "FROM generate_series(1, 400) i");
  Sql("UPDATE feeds SET last_fetched_at = now() WHERE substr(name, 6)::int % 3 = 0");
  Sql("ANALYZE users");
  Sql("ANALYZE feeds");

  std::map<std::string, std::string> owners;
  for (const auto& row : Sql("SELECT id::text, name FROM users")) owners[row[0]] = row[1];
  std::string want;
  for (const auto& row : Sql("SELECT name, url, user_id::text FROM feeds")) {
    auto owner = owners.find(row[2]);
    want += "* " + row[0] + " [" + row[1] + "] (" + (owner != owners.end() ? owner->second : "Unknown") + ")\n";
  }
  auto names = [&](const std::string& order) {
    std::string out;
    for (const auto& row : Sql("SELECT name FROM feeds" + order)) out += row[0] + ",";
    return out;
  };
  ASSERT_NE(names(""), names(" ORDER BY id"));
  ASSERT_NE(names(""), names(" ORDER BY user_id"));
  ASSERT_NE(names(""), names(" ORDER BY substr(name, 6)::int"));
  ASSERT_EQ(CountOf(want, "(Unknown)\n"), 8);

  DrumoRun run = Run({"feeds"});
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(run.out == want) << "the lines are not in the feeds' scan order";
}

// A feed that cannot be read (a NULL name) ends the listing with the
// scan's error: the feeds before it are listed first with their owners'
// names, those of its own block too.
TEST_F(FeedCommandsTest, FeedsListsTheFeedsBeforeAnUnreadableOne) {
  const std::string bobID = Register("bob"), carolID = Register("carol");
  Sql("ALTER TABLE feeds ALTER COLUMN name DROP NOT NULL");
  Sql("INSERT INTO feeds SELECT gen_random_uuid(), now(), now(), CASE WHEN i = 150 THEN NULL ELSE 'feed ' || i END, "
      "'http://f.example/' || i, CASE WHEN i > 100 AND i % 3 = 0 THEN '" + carolID + "' WHEN i % 2 = 0 THEN '" +
      aliceID_ + "' ELSE '" + bobID + "' END::uuid, NULL FROM generate_series(1, 300) i");
  std::string want;
  for (const auto& row : Sql("SELECT name IS NULL, '* ' || coalesce(name, '') || ' [' || url || '] (' || "
                             "(SELECT name FROM users WHERE id = feeds.user_id) || ')' FROM feeds")) {
    if (row[0] == "t") break;
    want += row[1] + "\n";
  }
  ASSERT_EQ(Lines(want).size(), 149u);
  ASSERT_EQ(CountOf(want, "(carol)\n"), 16);
  DrumoRun run = Run({"feeds"});
  EXPECT_EQ(run.out, want + ErrorLine("feeds", "sql: Scan error on column index 3, name \"name\": converting NULL "
                                               "to string is unsupported"));
  EXPECT_EQ(run.status, 1);
}

TEST_F(FeedCommandsTest, FollowFollowingUnfollow) {
  AddFeed("Alpha", "http://a.example/rss");
  AddFeed("Beta", "http://b.example/rss");
  Register("bob");
  // Both feeds exist, but alice added them, so bob follows nothing yet.
  EXPECT_EQ(Run({"following"}).out, "");

  // The steps form one sequence on shared state, so their order matters: "follow again" needs the
  // follow before it, and "following one" needs the unfollow. Unfollowing a known feed that is not
  // followed still reports success. The last listing shows that bob's unfollow left alice's own
  // follow in place.
  static const struct {
    const char* name;
    std::vector<std::string> args;
    std::string out;
    int status;
    // When this is set, the expected text must itself be in byte order, because only the actual
    // output gets sorted: "* Beta\n* Alpha\n" is turned into "* Alpha\n* Beta\n" before the
    // comparison.
    bool anyOrder = false;  // the listing has no defined order
  } steps[] = {
      {"follow without url", {"follow"}, ErrorLine("follow", "Did not receive expected url argument"), 1},
      {"follow unknown", {"follow", "http://c.example/rss"},
       ErrorLine("follow", "Unable to find feed with url 'http://c.example/rss'"), 1},
      {"follow", {"follow", "http://b.example/rss", "extra"}, "'bob' successfully followed feed 'Beta'", 0},
      {"follow again", {"follow", "http://b.example/rss"}, ErrorLine("follow", "Unable to follow feed 'Beta'"), 1},
      {"follow second", {"follow", "http://a.example/rss"}, "'bob' successfully followed feed 'Alpha'", 0},
      {"following both", {"following"}, "* Alpha\n* Beta\n", 0, true},
      {"unfollow without url", {"unfollow"}, ErrorLine("unfollow", "Did not receive expected feed url argument"), 1},
      {"unfollow unknown", {"unfollow", "http://c.example/rss"},
       ErrorLine("unfollow", "Unable to find feed with url 'http://c.example/rss'"), 1},
      {"unfollow", {"unfollow", "http://b.example/rss"}, "Successfully unfollowed feed 'Beta'", 0},
      {"following one", {"following"}, "* Alpha\n", 0},
      {"unfollow not followed", {"unfollow", "http://b.example/rss"}, "Successfully unfollowed feed 'Beta'", 0},
      {"login alice", {"login", "alice"}, "Current user set to 'alice'\n", 0},
      {"following of the adder", {"following"}, "* Alpha\n* Beta\n", 0, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    DrumoRun run = Run(step.args);
    EXPECT_EQ(step.anyOrder ? sortedLines(run.out) : run.out, step.out);
    EXPECT_EQ(run.status, step.status);
  }
}

// Feeds and users are shared, so their names and URLs reach other people's
// terminals: control characters in them are shown as U+FFFD. What the user
// types in the same command is echoed as typed in a success line; an error
// line is made safe whole. Nothing stored changes.
TEST_F(FeedCommandsTest, StoredTextIsShownSafely) {
  // The literal is split because "f" is a hex digit: written in one piece, the escape would read
  // on as \x01f.
  const std::string first = "\x01" "first";                  // sorts first by its stored bytes
  const std::string user = "mal\x1b]0;pwned\x07ory";        // ESC and BEL
  const std::string name = "Evil\x1b[2J";                    // ESC
  const std::string url = "http://e.example/rss?\u009b31m";  // C1 CSI, kept as typed in the query
  // One U+FFFD stands for one control character. The printable rest of an escape sequence, such as
  // "]0;pwned", stays visible.
  const std::string shownUser = "mal\uFFFD]0;pwned\uFFFDory";
  const std::string shownName = "Evil\uFFFD[2J";
  // No feed has this url, so it reaches the screen through the "Unable to find" errors, where
  // typed text is replaced as well.
  const std::string typedUrl = "http://e.example/\x1b[2J";

  // Registered before the other user, who thereby ends up as the current one and owns the feed
  // added below.
  Register(first);
  DrumoRun reg = Run({"register", user});
  EXPECT_TRUE(reg.out.starts_with("Successfully registered user '" + user + "':\n")) << reg.out;
  EXPECT_TRUE(reg.out.ends_with("Current user set to user '" + user + "':\n")) << reg.out;
  DrumoRun add = Run({"addfeed", name, url});
  EXPECT_TRUE(add.out.starts_with("Successfully added and followed feed '" + name + "' with url '" + url + "'\n"))
      << add.out;

  // The order matters here too: addfeed has already made the follow, so unfollow must come first
  // for "follow" to succeed and "follow again" to fail.
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string out;
    int status;
  } steps[] = {
      {"users", {"users"}, "* \uFFFDfirst\n* alice\n* " + shownUser + " (current)\n", 0},
      {"feeds", {"feeds"}, "* " + shownName + " [http://e.example/rss?\uFFFD31m] (" + shownUser + ")\n", 0},
      {"following", {"following"}, "* " + shownName + "\n", 0},
      {"unfollow", {"unfollow", url}, "Successfully unfollowed feed '" + shownName + "'", 0},
      {"follow", {"follow", url}, "'" + shownUser + "' successfully followed feed '" + shownName + "'", 0},
      {"follow again", {"follow", url}, ErrorLine("follow", "Unable to follow feed '" + shownName + "'"), 1},
      {"follow a typed url", {"follow", typedUrl},
       ErrorLine("follow", "Unable to find feed with url 'http://e.example/\uFFFD[2J'"), 1},
      {"unfollow a typed url", {"unfollow", typedUrl},
       ErrorLine("unfollow", "Unable to find feed with url 'http://e.example/\uFFFD[2J'"), 1},
      {"login", {"login", user}, "Current user set to '" + user + "'\n", 0},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    DrumoRun run = Run(step.args);
    EXPECT_EQ(run.out, step.out);
    EXPECT_EQ(run.status, step.status);
  }
  EXPECT_EQ(Sql("SELECT name, url FROM feeds"), (std::vector<std::vector<std::string>>{{name, url}}));
  // The "C" collation sorts by bytes, whatever the locale of the database: 0x01, then "a", then
  // "m".
  EXPECT_EQ(Sql("SELECT name FROM users ORDER BY name COLLATE \"C\""),
            (std::vector<std::vector<std::string>>{{first}, {"alice"}, {user}}));
}

// Bidirectional controls in a name would reorder the rest of its line, so
// that one feed's line could imitate another's.
TEST_F(FeedCommandsTest, BidiControlsInNamesAreShownAsReplacements) {
  AddFeed("BBC", "https://bbc.example/rss");
  // Sets the name straight in the database. The doubled backslashes leave \202E, \2066 and \2069
  // for PostgreSQL's U& strings, which are the right-to-left override, an isolate start and an
  // isolate end. The name also imitates a url and an owner, so the true ones must still follow at
  // the end of the line.
  Sql("UPDATE feeds SET name = 'BBC' || U&'\\202E' || ' [real url] (mallory)' || U&'\\2066' || 'x' || U&'\\2069'");
  DrumoRun feeds = Run({"feeds"});
  EXPECT_EQ(feeds.out, "* BBC\uFFFD [real url] (mallory)\uFFFDx\uFFFD [https://bbc.example/rss] (alice)\n");
  DrumoRun following = Run({"following"});
  EXPECT_EQ(following.out, "* BBC\uFFFD [real url] (mallory)\uFFFDx\uFFFD\n");
}

// Another user of the database may install a trigger whose message reaches
// the error line: its escape sequences and bidi controls are defused, the
// line's wording kept.
TEST_F(FeedCommandsTest, ServerErrorTextIsShownSafely) {
  // The trigger fires on inserts into feeds and so hits addfeed. The text is passed as the
  // argument of a '%' format, so RAISE reports it as it is. The E strings turn the escapes into
  // real ESC, BEL, CR and LF characters inside the server.
  Sql("CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "RAISE EXCEPTION '%', E'\\x1b]0;owned\\x07 ' || U&'\\202E' || 'gnp.exe' || U&'\\2066' || E'\\r\\nnext'; "
      "END $$;"
      "CREATE TRIGGER refuse BEFORE INSERT ON feeds FOR EACH ROW EXECUTE FUNCTION refuse()");
  DrumoRun add = Run({"addfeed", "name", "https://x.example/rss"});
  // Traced through: ESC and BEL give one U+FFFD each, the override one before "gnp.exe", and the
  // isolate, CR and LF the three in a row before "next". With the line break replaced, the error
  // stays on one line. P0001 is the SQLSTATE of a plain RAISE EXCEPTION.
  EXPECT_EQ(add.out, ErrorLine("addfeed", "pq: \uFFFD]0;owned\uFFFD \uFFFDgnp.exe\uFFFD\uFFFD\uFFFDnext (P0001)"));
  EXPECT_EQ(add.status, 1);
}

}  // namespace
}  // namespace drumo::testing
