// "agg" through the real binary: under a pseudo-terminal for the loop, keys,
// signals and terminal modes, with a pipe-less /dev/null standard input for
// the failures that come before the loop. Each test has its own database and
// HTTP server on loopback.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/common/terminal.h"
#include "internal/common/timestamp.h"
#include "tests/support/civil_time.h"
#include "tests/support/feed_world.h"
#include "tests/support/http_server.h"
#include "tests/support/pty.h"
#include "tests/support/rss_document.h"
#include "tests/support/run_drumo.h"
#include "tests/support/temp_home.h"

namespace drumo {
namespace {

using namespace std::chrono_literals;
using testing::CountOf;
using testing::HttpResponse;
using testing::PtyDrumo;
using testing::Respond;
using testing::RssDocument;
using testing::SameAttributes;

constexpr const char* kLookupFailed = "Failed to lookup next feed to fetch\r\n";
constexpr const char* kStopping = "Stopping feed agg command\r\n";
constexpr auto kPatience = 20s;  // generous: only a broken program waits this long

// Every line feed the program printed is preceded by a carriage return.
void expectCrlfLines(const std::string& out) {
  for (size_t i = out.find('\n'); i != std::string::npos; i = out.find('\n', i + 1)) {
    ASSERT_TRUE(i > 0 && out[i - 1] == '\r') << "bare line feed at byte " << i << " of:\n" << out;
  }
}

class AggTest : public testing::FeedWorld {
 protected:
  void SetUp() override {
    home_.WriteConfig(db_.ConnInfo(), "alice");
    FeedWorld::SetUp();
  }

  std::unique_ptr<PtyDrumo> startAgg(const std::string& interval) {
    auto agg = std::make_unique<PtyDrumo>(std::vector<std::string>{"agg", interval}, home_.Path());
    EXPECT_TRUE(agg->Started());
    return agg;
  }

  // Stops agg with q and checks that it ended the way every stop must.
  void stopWithQ(PtyDrumo& agg) {
    agg.Type("q");
    EXPECT_EQ(agg.WaitExit(kPatience), 0) << agg.Output();
    EXPECT_TRUE(agg.Output().ends_with(kStopping)) << agg.Output();
    expectCrlfLines(agg.Output());
  }

  testing::TempHome home_;
};

TEST_F(AggTest, EveryStopKeyAndSignalEndsTheLoopAndRestoresTheTerminal) {
  struct Case {
    const char* name;
    const char* key;  // typed, or
    int sig;          // sent
  };
  const Case cases[] = {
      {"q", "q", 0}, {"Q", "Q", 0}, {"Ctrl-C", "\x03", 0}, {"SIGINT", nullptr, SIGINT}, {"SIGTERM", nullptr, SIGTERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto agg = startAgg("300ms");
    termios before = agg->Attributes();

    // Two passes show the loop runs on its ticker with the terminal raw.
    ASSERT_TRUE(agg->WaitForOutput(kLookupFailed, 2, kPatience)) << agg->Output();
    EXPECT_TRUE(SameAttributes(agg->Attributes(), MakeRaw(before)));

    if (c.key != nullptr) agg->Type(c.key);
    if (c.sig != 0) agg->Signal(c.sig);
    EXPECT_EQ(agg->WaitExit(kPatience), 0) << agg->Output();
    EXPECT_TRUE(agg->Output().ends_with(kStopping)) << agg->Output();
    EXPECT_EQ(CountOf(agg->Output(), kStopping), 1);
    expectCrlfLines(agg->Output());
    EXPECT_TRUE(SameAttributes(agg->Attributes(), before));
  }
}

TEST_F(AggTest, OtherKeysDoNothingAndAreNotEchoed) {
  auto agg = startAgg("200ms");
  ASSERT_TRUE(agg->WaitForOutput(kLookupFailed, 1, kPatience)) << agg->Output();

  // x, Enter, Ctrl-D, Ctrl-Z, Ctrl-\, Ctrl-S (would pause output), Ctrl-Q.
  agg->Type("x\r\x04\x1a\x1c\x13\x11");
  int seen = CountOf(agg->Output(), kLookupFailed);
  ASSERT_TRUE(agg->WaitForOutput(kLookupFailed, seen + 3, kPatience)) << "the loop stopped:\n" << agg->Output();
  std::string out = agg->Output();
  for (size_t at; (at = out.find(kLookupFailed)) != std::string::npos;) out.erase(at, std::string_view(kLookupFailed).size());
  EXPECT_EQ(out, "") << "nothing but pass lines, no echo";
  stopWithQ(*agg);
}

TEST_F(AggTest, FurtherSignalsBeforeTheReleaseChangeNothing) {
  auto agg = startAgg("300ms");
  termios before = agg->Attributes();
  ASSERT_TRUE(agg->WaitForOutput(kLookupFailed, 1, kPatience)) << agg->Output();

  // Stopped, the program cannot act on the first signal before the others
  // are pending too; all of them are taken as it continues.
  agg->Signal(SIGSTOP);
  agg->Signal(SIGTERM);
  agg->Signal(SIGINT);
  agg->Signal(SIGCONT);
  EXPECT_EQ(agg->WaitExit(kPatience), 0) << agg->Output();
  EXPECT_EQ(CountOf(agg->Output(), kStopping), 1);
  EXPECT_TRUE(SameAttributes(agg->Attributes(), before));
}

// Refused before anything is set up: the terminal is left as it was.
TEST_F(AggTest, ArgumentErrorsLeaveTheTerminalUntouched) {
  const struct {
    std::vector<std::string> args;
    const char* want;
  } cases[] = {
      {{"agg"}, "Error running 'agg' command: Did not receive expected time between requests argument\r\n"},
      {{"agg", "abc"}, "Error running 'agg' command: Time between requests argument 'abc' not valid duration string\r\n"},
      {{"agg", "0"}, "Error running 'agg' command: Time between requests argument '0' must be greater than zero\r\n"},
      {{"agg", "-1s"}, "Error running 'agg' command: Time between requests argument '-1s' must be greater than zero\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    PtyDrumo agg(c.args, home_.Path());
    termios before = agg.Attributes();
    EXPECT_EQ(agg.WaitExit(kPatience), 1);
    // The terminal still translates line feeds: it never was raw.
    EXPECT_EQ(agg.Output(), c.want);
    EXPECT_TRUE(SameAttributes(agg.Attributes(), before));
  }
  EXPECT_EQ(Query("SELECT count(*) FROM feeds")[0][0], "0");
}

TEST_F(AggTest, IntervalArgumentThroughTheBinary) {
  const std::string invalid = "not valid duration string\n";
  const std::string notPositive = "must be greater than zero\n";
  const std::string noTerminal = "Failed to enable raw mode: inappropriate ioctl for device\n";
  const struct {
    std::vector<std::string> args;
    std::string wantEnd;
  } cases[] = {
      {{}, "Did not receive expected time between requests argument\n"},
      {{"abc"}, "'abc' " + invalid},
      {{"10"}, "'10' " + invalid},
      {{""}, "'' " + invalid},
      {{"1S"}, "'1S' " + invalid},
      {{"1d"}, "'1d' " + invalid},
      {{"1sec"}, "'1sec' " + invalid},
      {{" 1s"}, "' 1s' " + invalid},
      {{"1s "}, "'1s ' " + invalid},
      {{"1h-30m"}, "'1h-30m' " + invalid},
      {{"9223372036854775808ns"}, "'9223372036854775808ns' " + invalid},
      {{"2562048h"}, "'2562048h' " + invalid},
      {{"0"}, "'0' " + notPositive},
      {{"+0"}, "'+0' " + notPositive},
      {{"-0s"}, "'-0s' " + notPositive},
      {{"-1.5h"}, "'-1.5h' " + notPositive},
      {{"-9223372036854775808ns"}, "'-9223372036854775808ns' " + notPositive},
      {{"1h30m"}, noTerminal},
      {{"30m1h"}, noTerminal},
      {{"1.5h"}, noTerminal},
      {{".5s"}, noTerminal},
      {{"5.s"}, noTerminal},
      {{"+10s"}, noTerminal},
      {{"1m1m"}, noTerminal},
      {{"100ms"}, noTerminal},
      {{"1ns"}, noTerminal},
      {{"250us"}, noTerminal},
      {{"250\u00b5s"}, noTerminal},
      {{"250\u03bcs"}, noTerminal},
      {{"9223372036854775807ns"}, noTerminal},
      {{"2562047h47m16.854775807s"}, noTerminal},
      {{"1s", "ignored", "words"}, noTerminal},
  };
  // A feed in line shows that no pass runs when the command fails.
  database::Feed feed = ServeFeed("news", {{"one", "http://example.com/1", "", ""}});
  for (const auto& c : cases) {
    std::vector<std::string> args{"agg"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(args.size() > 1 ? "'" + args[1] + "'" : "no argument");
    testing::DrumoRun run = testing::RunDrumo(args, {.home = home_.Path()});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.out.starts_with("Error running 'agg' command: ")) << run.out;
    EXPECT_TRUE(run.out.ends_with(c.wantEnd)) << run.out;
    EXPECT_EQ(CountOf(run.out, "\n"), 1) << run.out;
  }
  EXPECT_EQ(LastFetched(feed), std::nullopt);
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(AggTest, NoTerminalMeansNoPass) {
  // With no feed at all, a pass would print its lookup failure.
  testing::DrumoRun run = testing::RunDrumo({"agg", "1s"}, {.home = home_.Path()});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "Error running 'agg' command: Failed to enable raw mode: inappropriate ioctl for device\n");

  run = testing::RunDrumo({"agg", "1s"}, {.home = home_.Path(), .input = "q"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "Error running 'agg' command: Failed to enable raw mode: inappropriate ioctl for device\n");
}

// An exception in the handler (here the key reader's thread cannot start)
// leaves it through its guards: the terminal is restored before the error
// line is printed, the status is 1, and no pass runs.
TEST_F(AggTest, ExceptionLeavesThroughTheGuards) {
  PtyDrumo agg({"agg", "1s"}, home_.Path(), PtyDrumo::Threads::kFailToStart);
  termios before = agg.Attributes();
  EXPECT_EQ(agg.WaitExit(kPatience), 1);
  // The terminal translates the line feed again: it is no longer raw.
  EXPECT_EQ(agg.Output(), "Error running 'agg' command: Resource temporarily unavailable\r\n");
  EXPECT_TRUE(SameAttributes(agg.Attributes(), before));
}

// A pass that outlasts three intervals is followed at once by exactly one
// more; the missed ticks are dropped, and the pass after that waits for the
// series again.
TEST_F(AggTest, SlowPassIsFollowedByExactlyOneMore) {
  constexpr auto interval = 500ms;
  std::string doc = RssDocument({{"one", "http://example.com/1", "", ""}});
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  server_.Route("/slow", [&](const testing::HttpRequest&, testing::ResponseWriter& w) {
    size_t n;
    {
      std::lock_guard lock(mu);
      n = arrivals.size();
      arrivals.push_back(std::chrono::steady_clock::now());
    }
    if (n == 0 && !w.Sleep(interval * 3 + interval / 4)) return;
    w.WriteHead(200, {{"Content-Length", std::to_string(doc.size())}});
    w.Write(doc);
  });
  AddFeed("slow", server_.URL("/slow"));

  auto agg = startAgg("500ms");
  ASSERT_TRUE(agg->WaitForOutput("  Skipping saving post 'one'\r\n", 3, kPatience)) << agg->Output();
  stopWithQ(*agg);

  std::lock_guard lock(mu);
  ASSERT_GE(arrivals.size(), 4u);
  // Made-up ticks would bring the third and fourth requests right after the
  // second. As it is, the fourth comes at least one interval after the tick
  // that started the second, which came just before it.
  EXPECT_GE(arrivals[3] - arrivals[1], interval / 2);
  EXPECT_EQ(CountOf(agg->Output(), "  Saved post 'one'\r\n"), 1);
}

TEST_F(AggTest, StalledFetchStopsPromptlyAfterQAndIsNotRecorded) {
  server_.Route("/stall", testing::NeverAnswer());
  database::Feed feed = AddFeed("stall", server_.URL("/stall"));

  auto agg = startAgg("1h");
  ASSERT_TRUE(agg->WaitForOutput("Fetching feed 'stall'\r\n", 1, kPatience)) << agg->Output();
  std::this_thread::sleep_for(200ms);
  auto pressed = std::chrono::steady_clock::now();
  agg->Type("q");
  EXPECT_EQ(agg->WaitExit(5s), 0) << agg->Output();
  EXPECT_LT(std::chrono::steady_clock::now() - pressed, 5s);
  EXPECT_EQ(agg->Output(), "Fetching feed 'stall'\r\nFailed to fetch feed 'stall'\r\n" + std::string(kStopping));
  EXPECT_EQ(LastFetched(feed), std::nullopt);
}

TEST_F(AggTest, RefetchingSkipsTheStoredItems) {
  ServeFeed("news", {{"one", "http://example.com/1", "", "2024-05-01T10:00:00Z"}, {"two", "http://example.com/2", "", ""}});
  auto agg = startAgg("250ms");
  ASSERT_TRUE(agg->WaitForOutput("  Skipping saving post 'two'\r\n", 2, kPatience)) << agg->Output();
  stopWithQ(*agg);
  const std::string first = "Fetching feed 'news'\r\n  Saved post 'one'\r\n  Saved post 'two'\r\n";
  const std::string again = "Fetching feed 'news'\r\n  Skipping saving post 'one'\r\n  Skipping saving post 'two'\r\n";
  EXPECT_TRUE(agg->Output().starts_with(first + again + again)) << agg->Output();
  EXPECT_EQ(Query("SELECT count(*) FROM posts")[0][0], "2");
}

// Podcast episodes often carry no link: each is stored once, told apart by
// its title and description, and skipped on the next pass.
TEST_F(AggTest, ItemsWithoutLinkAreStoredOnceThenSkipped) {
  ServeFeed("podcast", {{"Episode 1", "", "the first", ""},
                        {"Episode 2", "", "the second", ""},
                        {"Episode 2", "", "the second, recut", ""},
                        {"Episode 1", "", "the first", ""}});
  auto agg = startAgg("250ms");
  ASSERT_TRUE(agg->WaitForOutput("Fetching feed 'podcast'\r\n", 3, kPatience)) << agg->Output();
  stopWithQ(*agg);
  const std::string first =
      "Fetching feed 'podcast'\r\n  Saved post 'Episode 1'\r\n  Saved post 'Episode 2'\r\n"
      "  Saved post 'Episode 2'\r\n  Skipping saving post 'Episode 1'\r\n";
  const std::string again =
      "Fetching feed 'podcast'\r\n  Skipping saving post 'Episode 1'\r\n  Skipping saving post 'Episode 2'\r\n"
      "  Skipping saving post 'Episode 2'\r\n  Skipping saving post 'Episode 1'\r\n";
  EXPECT_TRUE(agg->Output().starts_with(first + again)) << agg->Output();
  EXPECT_EQ(Query("SELECT count(*) FROM posts")[0][0], "3");
}

// Two aggs against a server that takes a while to answer: each pass claims
// its feed, so the two fetch different feeds, and none twice, where both used
// to fetch whichever had waited longest. Stopped long before every feed was
// fetched, so that no feed is due for a second fetch yet.
TEST_F(AggTest, TwoAggsNeverFetchTheSameFeed) {
  constexpr size_t kFeeds = 40, kFetched = 10;
  for (size_t i = 0; i < kFeeds; ++i) {
    const std::string name = "slow" + std::to_string(i);
    std::string body = RssDocument({{name + " item", "http://example.com/" + name, "", ""}});
    AddFeed(name, server_.URL("/" + name));
    server_.Route("/" + name, [body](const testing::HttpRequest& request, testing::ResponseWriter& writer) {
      if (writer.Sleep(100ms)) Respond(HttpResponse{.body = body})(request, writer);
    });
  }
  testing::TempHome other;
  other.WriteConfig(db_.ConnInfo(), "alice");
  auto first = startAgg("10ms");
  PtyDrumo second({"agg", "10ms"}, other.Path());
  ASSERT_TRUE(second.Started());
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (server_.Requests().size() < kFetched && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  first->Signal(SIGTERM);
  second.Signal(SIGTERM);
  EXPECT_EQ(first->WaitExit(kPatience), 0) << first->Output();
  EXPECT_EQ(second.WaitExit(kPatience), 0) << second.Output();

  std::vector<std::string> paths;
  for (const auto& request : server_.Requests()) paths.push_back(request.path);
  EXPECT_GE(paths.size(), kFetched);
  std::ranges::sort(paths);
  EXPECT_EQ(std::ranges::adjacent_find(paths), paths.end()) << "a feed was fetched twice";
  EXPECT_GT(CountOf(first->Output(), "Fetching feed '"), 1) << first->Output();
  EXPECT_GT(CountOf(second.Output(), "Fetching feed '"), 1) << second.Output();
  const int saved = CountOf(first->Output() + second.Output(), "  Saved post '");
  EXPECT_EQ(Query("SELECT count(*) FROM posts")[0][0], std::to_string(saved));
}

// Claims written to infinity or far ahead by another user of the database
// keep no feed from agg; fetch times of infinity and -infinity are picked in
// the server's order (-infinity first) and read back without a failure.
TEST_F(AggTest, ClaimsWithoutAnEndAndInfiniteTimes) {
  ServeFeed("latest", {});
  ServeFeed("earliest", {});
  ServeFeed("recent", {});
  ASSERT_FALSE(Query("UPDATE feeds SET last_fetched_at = CASE name WHEN 'latest' THEN 'infinity'::timestamptz "
                     "WHEN 'earliest' THEN '-infinity' ELSE now() END, "
                     "fetch_claimed_until = CASE name WHEN 'recent' THEN now() + interval '1 year' "
                     "ELSE 'infinity' END RETURNING 1")
                   .empty());
  auto agg = startAgg("10ms");
  ASSERT_TRUE(agg->WaitForOutput("Fetching feed '", 3, kPatience)) << agg->Output();
  stopWithQ(*agg);
  EXPECT_TRUE(agg->Output().starts_with("Fetching feed 'earliest'\r\nFetching feed 'recent'\r\n"))
      << agg->Output();
  EXPECT_EQ(CountOf(agg->Output(), kLookupFailed), 0) << agg->Output();
}

// A link far longer than an index entry holds is stored once, and refused as
// a repeat on the next pass like any other.
TEST_F(AggTest, LongLinksAreStoredOnceThenSkipped) {
  // Letters drawn at random, which do not compress.
  std::mt19937 random(14);
  std::uniform_int_distribution<int> letter('a', 'z');
  std::string link = "http://example.com/";
  while (link.size() < 100000) link += static_cast<char>(letter(random));
  ServeFeed("news", {{"long", link, "", ""}});

  auto agg = startAgg("250ms");
  ASSERT_TRUE(agg->WaitForOutput("  Skipping saving post 'long'\r\n", 1, kPatience)) << agg->Output();
  stopWithQ(*agg);
  EXPECT_TRUE(agg->Output().starts_with("Fetching feed 'news'\r\n  Saved post 'long'\r\n"
                                        "Fetching feed 'news'\r\n  Skipping saving post 'long'\r\n"))
      << agg->Output();
  auto rows = Query("SELECT url FROM posts");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0][0] == link);
}

// A feed that cannot be fetched goes to the back of the line, so the feeds
// take turns instead of the dead one being retried forever.
TEST_F(AggTest, DeadFeedDoesNotStarveTheOthers) {
  server_.Route("/dead", Respond(HttpResponse{500, {{"Content-Type", "text/plain"}}, "internal error"}));
  AddFeed("dead", server_.URL("/dead"));
  ServeFeed("good", {{"one", "http://example.com/1", "", ""}});

  auto agg = startAgg("250ms");
  ASSERT_TRUE(agg->WaitForOutput("Fetching feed '", 5, kPatience)) << agg->Output();
  stopWithQ(*agg);

  // The first four passes, in order.
  const std::string marker = "Fetching feed '";
  std::string out = agg->Output();
  std::vector<std::string> order;
  size_t at = out.find(marker);
  for (int i = 0; i < 4; ++i) {
    size_t start = at + marker.size();
    order.push_back(out.substr(start, out.find('\'', start) - start));
    at = out.find(marker, start);
  }
  out.resize(at);
  for (size_t i = 1; i < order.size(); ++i) EXPECT_NE(order[i], order[i - 1]) << out;
  EXPECT_EQ(CountOf(out, "Fetching feed 'dead'\r\nFailed to fetch feed 'dead'\r\n"), 2) << out;
  EXPECT_EQ(CountOf(out, "Failed to fetch feed"), 2) << out;
  EXPECT_EQ(CountOf(out, "Fetching feed 'good'\r\n  Saved post 'one'\r\n"), 1) << out;
  EXPECT_EQ(CountOf(out, "Fetching feed 'good'\r\n  Skipping saving post 'one'\r\n"), 1) << out;
}

// The date of utc as RSS feeds write it, seen at offset and named zone, in
// one of four shapes: plain, on a line of its own, without the day's name,
// or folded over lines with the month in full and a comment.
std::string messageDate(int64_t utc, int32_t offset, const std::string& zone, int shape) {
  static const char* kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};  // from 1 Jan 1970
  static const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                  "July",    "August",   "September", "October", "November", "December"};
  auto two = [](int64_t v) { return std::string(1, static_cast<char>('0' + v / 10)) + static_cast<char>('0' + v % 10); };
  int64_t local = utc + offset;
  int64_t days = local / 86400, secs = local % 86400;
  int64_t year;
  unsigned month, day;
  CivilFromDays(days, year, month, day);
  std::string dayName = std::string(kDays[days % 7]) + ",";
  std::string monthName = shape == 3 ? kMonths[month - 1] : std::string(kMonths[month - 1], 3);
  std::string clock = two(secs / 3600) + ":" + two(secs / 60 % 60) + ":" + two(secs % 60);
  std::string date = std::to_string(day) + " " + monthName + " " + std::to_string(year);
  switch (shape) {
    case 0: return dayName + " " + two(day) + " " + monthName + " " + std::to_string(year) + " " + clock + " " + zone;
    case 1: return "\n        " + dayName + " " + date + " " + clock + " " + zone + "\n      ";
    case 2: return date + " " + clock + " " + zone;
    default: return dayName + "\n " + date + "\n " + clock + " " + zone + " (local time)";
  }
}

// A feed of twenty items dated the way RSS writes dates, in several zones,
// in an order that is neither their time order nor their title order: after
// one pass browse lists the ten newest, newest first.
TEST_F(AggTest, BrowseListsTheNewestOfTwentyItemsWithMessageDates) {
  static const struct {
    int32_t offset;
    const char* zone;
  } zones[] = {{0, "GMT"}, {-8 * 3600, "-0800"}, {9 * 3600, "+0900"}, {-5 * 3600, "EST"},
               {-7 * 3600, "PDT"}, {19800, "+0530"}, {0, "-0000"}};
  // Item k was published 5k hours after the start of 1 March 2024 UTC, and
  // stands at place (7k mod 20) of the document.
  std::vector<testing::DocItem> items(20);
  for (int k = 1; k <= 20; ++k) {
    const auto& z = zones[k % std::size(zones)];
    int64_t utc = testing::at(2024, 3, 1) + k * 5 * 3600 + k * 61;
    items[(7 * k) % 20] = {"Post " + std::to_string(k), "http://example.com/" + std::to_string(k), "",
                           messageDate(utc, z.offset, z.zone, k % 4)};
  }
  database::Feed feed = ServeFeed("news", items);
  testing::DrumoRun follow = testing::RunDrumo({"follow", feed.Url}, {.home = home_.Path()});
  ASSERT_EQ(follow.status, 0) << follow.out;

  auto agg = startAgg("1h");
  ASSERT_TRUE(agg->WaitForOutput("  Saved post '", 20, kPatience)) << agg->Output();
  stopWithQ(*agg);

  testing::DrumoRun browse = testing::RunDrumo({"browse", "10"}, {.home = home_.Path()});
  std::string want;
  for (int k = 20; k > 10; --k) want += "* news - Post " + std::to_string(k) + "\n";
  EXPECT_EQ(browse.out, want);
  EXPECT_EQ(browse.status, 0);
  for (int k = 1; k <= 20; ++k) {
    SCOPED_TRACE(k);
    auto rows = Query("SELECT extract(epoch FROM published_at)::bigint FROM posts WHERE title = 'Post " +
                      std::to_string(k) + "'");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], std::to_string(testing::at(2024, 3, 1) + k * 5 * 3600 + k * 61));
  }
}

// Control characters in a title from the network would steer the terminal;
// they are shown as U+FFFD and the post keeps the title as sent.
TEST_F(AggTest, RemoteTitlesAreShownSafelyAndStoredUnchanged) {
  // ESC and BEL arrive as HTML references, which the fetcher decodes; C1 CSI
  // and DEL are literal characters of the document.
  ServeFeed("evil", {{"Red &amp;#27;[31mALERT&amp;#27;[0m&amp;#7; \u009b2J\x7f\tend", "http://example.com/1", "", ""}});
  auto agg = startAgg("1h");
  ASSERT_TRUE(agg->WaitForOutput("  Saved post '", 1, kPatience)) << agg->Output();
  stopWithQ(*agg);

  const std::string stored = "Red \x1b[31mALERT\x1b[0m\x07 \u009b2J\x7f\tend";
  const std::string shown = "Red \uFFFD[31mALERT\uFFFD[0m\uFFFD \uFFFD2J\uFFFD\tend";
  EXPECT_EQ(agg->Output(), "Fetching feed 'evil'\r\n  Saved post '" + shown + "'\r\n" + kStopping);
  auto rows = Query("SELECT title FROM posts");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], stored);
}

// Feed names are chosen by whoever added the feed; the pass shows them safely.
TEST_F(AggTest, FeedNamesAreShownSafely) {
  server_.Route("/dead", Respond(HttpResponse{500, {{"Content-Type", "text/plain"}}, "internal error"}));
  AddFeed("dead\x1b[2J\u009b0m", server_.URL("/dead"));
  auto agg = startAgg("1h");
  ASSERT_TRUE(agg->WaitForOutput("Failed to fetch feed '", 1, kPatience)) << agg->Output();
  stopWithQ(*agg);
  EXPECT_EQ(agg->Output(),
            "Fetching feed 'dead\uFFFD[2J\uFFFD0m'\r\nFailed to fetch feed 'dead\uFFFD[2J\uFFFD0m'\r\n" +
                std::string(kStopping));
}

}  // namespace
}  // namespace drumo
