// The program's start-up: argument check, configuration, dispatch, and how a
// database that cannot be reached surfaces.
#include <signal.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/drumo_test.h"

namespace drumo::testing {
namespace {

using EntryTest = DrumoTest;

// Run with an empty list starts the program without a command word. The configuration text is
// taken first, so the last check catches a change to any part of the file, not just to the current
// user.
TEST_F(EntryTest, NoCommandWordPrintsUsageAndLeavesConfigAlone) {
  // The dereference relies on the fixture having written a configuration file already.
  std::string before = *home_.ReadConfig();
  DrumoRun run = Run({});
  EXPECT_EQ(run.out, "Not enough arguments provided. Usage: <command> <args>\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(home_.ReadConfig(), before);
}

// The list mixes words the program knows ("users", "register") with ones it does not ("Login",
// "nosuch"). The same message for all four shows that the configuration is read before the word is
// looked up.
TEST(EntryNoConfigTest, MissingConfigStopsEveryWordBeforeDispatch) {
  TempHome home;
  // No line break ends this message, unlike the lines ErrorLine builds, and the whole output is
  // compared.
  std::string want = "Error reading config file: open " + home.ConfigPath() + ": no such file or directory";
  static const std::vector<std::string> words[] = {{"users"}, {"register", "alice"}, {"Login"}, {"nosuch", "x"}};
  for (const auto& args : words) {
    SCOPED_TRACE(args[0]);
    DrumoRun run = RunDrumo(args, {.home = home.Path()});
    EXPECT_EQ(run.out, want);
    EXPECT_EQ(run.status, 1);
    // All words share one home, so this is checked after each run: a file left by one word would
    // change what the next one meets.
    EXPECT_EQ(home.ReadConfig(), std::nullopt) << "the configuration file must not be created";
  }
}

// Both faults are present here, no word and no configuration, so the usage line shows which check
// comes first.
TEST(EntryNoConfigTest, NoCommandWordIsCheckedBeforeTheConfig) {
  TempHome home;
  DrumoRun run = RunDrumo({}, {.home = home.Path()});
  EXPECT_EQ(run.out, "Not enough arguments provided. Usage: <command> <args>\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(home.ReadConfig(), std::nullopt);
}

// The file exists this time, so opening it succeeds and parsing fails; the message therefore
// carries no "open" and no path.
TEST(EntryNoConfigTest, UnreadableConfigReportsTheReadersError) {
  TempHome home;
  home.WriteConfigText("");
  DrumoRun run = RunDrumo({"users"}, {.home = home.Path()});
  EXPECT_EQ(run.out, "Error reading config file: unexpected end of JSON input");
  EXPECT_EQ(run.status, 1);
}

// Words match exactly, including case and spaces: "Login" and "login " both miss the command
// "login".
TEST_F(EntryTest, UnregisteredWordsAreNamedTwice) {
  static const char* words[] = {"Login", "USERS", "aggregate", "", "login "};
  for (const char* word : words) {
    SCOPED_TRACE(std::string("word '") + word + "'");
    DrumoRun run = Run({word, "alice"});
    // For "USERS" this gives "Error running 'USERS' command: No 'USERS' registered" and a line
    // break.
    EXPECT_EQ(run.out, ErrorLine(word, std::string("No '") + word + "' registered"));
    EXPECT_EQ(run.status, 1);
  }
}

// The typed word is echoed in the error line twice; both copies reach the
// terminal only with its controls replaced, and the line ends in one break.
TEST_F(EntryTest, ErrorLineIsTerminalSafeWhole) {
  // Each control becomes one U+FFFD, the bytes EF BF BD, however many bytes it had: the three of
  // U+202E give a single mark. Of an escape sequence only the ESC byte is replaced, so "[2J" stays
  // as text. The literals are split before "b" because a hex escape would otherwise take it in as
  // another digit.
  static const struct {
    const char* word;
    const char* shown;
  } cases[] = {
      {"brow\nse", "brow\xEF\xBF\xBDse"},
      {"\x1B[2Jusers", "\xEF\xBF\xBD[2Jusers"},
      {"a\xE2\x80\xAE" "b", "a\xEF\xBF\xBD" "b"},
  };
  for (const auto& c : cases) {
    // The trace uses the replaced form, which keeps the raw controls out of the test's own log.
    SCOPED_TRACE(c.shown);
    DrumoRun run = Run({c.word});
    EXPECT_EQ(run.out, ErrorLine(c.shown, std::string("No '") + c.shown + "' registered"));
    EXPECT_EQ(run.status, 1);
  }
}

TEST_F(EntryTest, ExtraWordsAreIgnored) {
  Register("alice");
  DrumoRun run = Run({"users", "extra", "words"});
  EXPECT_EQ(run.out, "* alice (current)\n");
  EXPECT_EQ(run.status, 0);
}

// A closed standard descriptor stays closed for every use: nothing the
// program opens takes its place. Output that cannot be written fails the run,
// silently; a reader that went away is not such a failure.
TEST_F(EntryTest, ClosedOrFailingStandardDescriptors) {
  // With alice registered, "users" has a line to print, so an empty output comes from the
  // descriptor and not from an empty table.
  Register("alice");
  const std::string home = home_.Path();
  const struct {
    const char* name;
    std::vector<std::string> args;
    DrumoOptions options;
    std::string wantOut;
    // A run ended by a signal has no exit status and is expected as -1 with the signal's number; a
    // signal of 0 means the program exited by itself. With SIGPIPE blocked, the write to the
    // broken pipe merely fails, and the run still ends with 0.
    int wantStatus;
    int wantSignal;
  } cases[] = {
      {"agg, standard input closed", {"agg", "1s"}, {.home = home, .stdinClosed = true},
       ErrorLine("agg", "Failed to enable raw mode: bad file descriptor"), 1, 0},
      {"users, standard input closed", {"users"}, {.home = home, .stdinClosed = true}, "* alice (current)\n", 0, 0},
      {"users, standard output closed", {"users"}, {.home = home, .output = Output::kClosed}, "", 1, 0},
      {"users, standard output full", {"users"}, {.home = home, .output = Output::kFull}, "", 1, 0},
      {"unknown word, standard output full", {"nosuch"}, {.home = home, .output = Output::kFull}, "", 1, 0},
      {"agg, standard input and output closed", {"agg", "1s"},
       {.home = home, .stdinClosed = true, .output = Output::kClosed}, "", 1, 0},
      {"users, broken pipe", {"users"}, {.home = home, .output = Output::kBrokenPipe}, "", -1, SIGPIPE},
      {"users, broken pipe, SIGPIPE blocked", {"users"},
       {.home = home, .output = Output::kBrokenPipe, .sigpipeBlocked = true}, "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DrumoRun run = RunDrumo(c.args, c.options);
    // For "agg" without standard input the exact text matters: a file or socket opened in place of
    // descriptor 0 would make raw mode fail with an error other than "bad file descriptor".
    EXPECT_EQ(run.out, c.wantOut);
    EXPECT_EQ(run.status, c.wantStatus);
    EXPECT_EQ(run.signal, c.wantSignal);
  }
  // The session the output would have gone into is intact.
  EXPECT_EQ(Run({"users"}).out, "* alice (current)\n");
}

// Any connection string passes start-up; the first statement meets the
// client's error. "users" passes it through, "login" replaces it.
TEST(EntryBadDatabaseTest, ConnectionErrorsSurfaceAtTheFirstStatement) {
  static const struct {
    const char* name;
    const char* dbUrl;
  } cases[] = {
      {"malformed", "this is neither a url nor keywords"},
      {"unreachable socket directory", "host=/nonexistent/drumo port=5432 user=postgres dbname=x"},
      {"refused port", "host=127.0.0.1 port=1 sslmode=disable connect_timeout=5 user=postgres dbname=x"},
      {"unknown url scheme part", "postgres://127.0.0.1:1/x?sslmode=disable&connect_timeout=5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    home.WriteConfig(c.dbUrl, "alice");
    std::string before = *home.ReadConfig();

    DrumoRun users = RunDrumo({"users"}, {.home = home.Path()});
    const std::string prefix = "Error running 'users' command: ";
    EXPECT_EQ(users.out.substr(0, prefix.size()), prefix) << users.out;
    // The prefix and the line break alone make prefix.size() + 1 characters, so a longer output
    // must contain some error text.
    EXPECT_GT(users.out.size(), prefix.size() + 1) << "the client's error text must be shown";
    EXPECT_EQ(users.out.back(), '\n');
    EXPECT_EQ(users.status, 1);

    DrumoRun login = RunDrumo({"login", "alice"}, {.home = home.Path()});
    EXPECT_EQ(login.out, ErrorLine("login", "Failed to login"));
    EXPECT_EQ(login.status, 1);

    DrumoRun guarded = RunDrumo({"following"}, {.home = home.Path()});
    // 35 is the length of the expected prefix; the client's text after it differs from case to
    // case and is not compared.
    EXPECT_EQ(guarded.out.substr(0, 35), "Error running 'following' command: ");
    EXPECT_EQ(guarded.status, 1);
    // One comparison after all three runs covers a change made by any of them.
    EXPECT_EQ(home.ReadConfig(), before);
  }
}

}  // namespace
}  // namespace drumo::testing
