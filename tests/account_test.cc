// register, login, users and reset against a real database, and the guard
// that resolves the current user for the commands acting on their behalf.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/drumo_test.h"

namespace drumo::testing {
namespace {

using AccountTest = DrumoTest;

// Follows one registration through the printed text, the config file and the users table.
TEST_F(AccountTest, RegisterPrintsTheStoredUserAndMakesItCurrent) {
  DrumoRun run = Run({"register", "alice"});
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(run.out.ends_with("\n")) << run.out;
  std::vector<std::string> lines = Lines(run.out);
  // Stops the test here if lines are missing, since the code below indexes them.
  ASSERT_EQ(lines.size(), 5u) << run.out;
  EXPECT_EQ(lines[0], "Successfully registered user 'alice':");
  const std::string labels[] = {"  Id        => ", "  CreatedAt => ", "  UpdatedAt => "};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(lines[i + 1].starts_with(labels[i])) << lines[i + 1];
  std::string id = lines[1].substr(labels[0].size());
  EXPECT_TRUE(IsUUIDText(id)) << id;
  EXPECT_TRUE(IsUTCTimeText(lines[2].substr(labels[1].size()))) << lines[2];
  EXPECT_TRUE(IsUTCTimeText(lines[3].substr(labels[2].size()))) << lines[3];
  EXPECT_EQ(lines[4], "Current user set to user 'alice':");
  EXPECT_EQ(home_.ReadConfig(), ConfigText(db_.ConnInfo(), "alice"));

  // The printed id must be the one in the table, not merely some well-formed UUID.
  auto rows = Sql("SELECT id::text, name FROM users");
  EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{id, "alice"}}));
}

// With the server in another zone the times carry that zone's name, taken
// from the zone database in $TZDIR when set: there a Europe/Berlin that is
// really Tokyo's has another offset, and a database without it knows no
// Berlin, so both show the bare offset.
TEST_F(AccountTest, RegisterShowsTimesInTheServerZone) {
  TempHome zones;
  std::filesystem::create_directories(zones.Path() + "/tokyo/Europe");
  std::filesystem::copy_file("/usr/share/zoneinfo/Asia/Tokyo", zones.Path() + "/tokyo/Europe/Berlin");
  std::filesystem::create_directories(zones.Path() + "/empty");
  struct Case {
    const char* name;
    const char* tzdir;  // nullptr: the system's
    const char* winter;
    const char* summer;
  };
  const Case cases[] = {
      {"system zones", nullptr, " +0100 CET", " +0200 CEST"},
      {"TZDIR with another Berlin", "/tokyo", " +0100 +0100", " +0200 +0200"},
      {"TZDIR without Berlin", "/empty", " +0100 +0100", " +0200 +0200"},
  };
  // All cases share one database and names are unique there, so each registers a user of its own.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DrumoOptions options{.home = home_.Path(), .env = {{"PGTZ", "Europe/Berlin"}}};
    // Without an entry for TZDIR the case relies on the system's zone files.
    if (c.tzdir != nullptr) options.env.emplace_back("TZDIR", zones.Path() + c.tzdir);
    DrumoRun run = RunDrumo({"register", "user" + std::to_string(n++)}, options);
    EXPECT_EQ(run.status, 0) << run.out;
    std::vector<std::string> lines = Lines(run.out);
    ASSERT_EQ(lines.size(), 5u) << run.out;
    // The times printed are those of the registration just made, so the season of the test run
    // decides which ending appears.
    for (const std::string& line : {lines[2], lines[3]}) {
      EXPECT_TRUE(line.ends_with(c.winter) || line.ends_with(c.summer)) << line;
    }
  }
}

TEST_F(AccountTest, NamesAreTakenExactlyAsTyped) {
  // Covers an empty name, outer spaces that trimming would lose, percent signs that would change
  // if the name were used as a format, and quotes, a backslash and UTF-8 that escaping would
  // alter.
  static const char* names[] = {"", " padded ", "100%s%v", "Zoë \"quoted\" \\ <&>"};
  for (const char* name : names) {
    SCOPED_TRACE(std::string("name '") + name + "'");
    DrumoRun run = Run({"register", name});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_TRUE(run.out.starts_with(std::string("Successfully registered user '") + name + "':\n")) << run.out;
    EXPECT_TRUE(run.out.ends_with(std::string("Current user set to user '") + name + "':\n")) << run.out;
    EXPECT_EQ(Run({"login", name}).out, std::string("Current user set to '") + name + "'\n");
  }
  // The empty name sorts first and leaves only the star and a space. The last name is the current
  // one because the loop logged in with it last.
  EXPECT_EQ(Run({"users"}).out, "* \n*  padded \n* 100%s%v\n* Zoë \"quoted\" \\ <&> (current)\n");
}

TEST_F(AccountTest, DuplicateRegisterFailsWithTheStoreErrorAndKeepsConfig) {
  Register("alice");
  Register("bob");
  // Taken after bob registered, so bob is the current user; the failed attempt for alice must not
  // switch to her.
  std::string before = *home_.ReadConfig();
  DrumoRun run = Run({"register", "alice"});
  EXPECT_EQ(run.out,
            ErrorLine("register", "pq: duplicate key value violates unique constraint \"users_name_key\" (23505)"));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(home_.ReadConfig(), before);
}

TEST_F(AccountTest, MissingUserNameArgument) {
  for (const char* cmd : {"register", "login"}) {
    SCOPED_TRACE(cmd);
    DrumoRun run = Run({cmd});
    EXPECT_EQ(run.out, ErrorLine(cmd, "Did not receive expected username argument"));
    EXPECT_EQ(run.status, 1);
  }
  // A command that stops for want of its argument leaves no trace: the current user is still empty
  // and no row was stored.
  EXPECT_EQ(home_.ReadConfig(), ConfigText(db_.ConnInfo(), ""));
  EXPECT_TRUE(Sql("SELECT 1 FROM users").empty());
}

TEST_F(AccountTest, LoginSwitchesOnlyToStoredNamesMatchingCase) {
  Register("alice");
  Register("bob");

  // Registering bob made him current, so this login has a real change to write.
  DrumoRun ok = Run({"login", "alice"});
  EXPECT_EQ(ok.out, "Current user set to 'alice'\n");
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(home_.ReadConfig(), ConfigText(db_.ConnInfo(), "alice"));

  // One name differs only in case, one is not stored, and one has a trailing space. None may match
  // alice or change the config.
  for (const char* name : {"Alice", "carol", "alice "}) {
    SCOPED_TRACE(name);
    DrumoRun run = Run({"login", name});
    EXPECT_EQ(run.out, ErrorLine("login", "Failed to login"));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(home_.ReadConfig(), ConfigText(db_.ConnInfo(), "alice"));
  }
}

TEST_F(AccountTest, LoginRewritesTheConfigInTheWrittenForm) {
  Register("alice");
  // The key is in capitals, the spacing is irregular and there is an extra member. Login must
  // still find the database through it, and afterwards the file is exactly the standard text,
  // without the extra member.
  home_.WriteConfigText("{ \"DB_URL\": \"" + db_.ConnInfo() + "\", \"other\": [1, 2] }\n");
  EXPECT_EQ(Run({"login", "alice"}).status, 0);
  EXPECT_EQ(home_.ReadConfig(), ConfigText(db_.ConnInfo(), "alice"));
}

TEST_F(AccountTest, UsersSortsByteWiseAndMarksTheCurrentOne) {
  // With no users stored the listing is empty, without even a heading.
  EXPECT_EQ(Run({"users"}).out, "");
  for (const char* name : {"bob", "émile", "Alice", "zed", "alice", "Zoe"}) Register(name);
  // Each registration switches the current user, so without this login the mark would be on Zoe.
  Run({"login", "alice"});
  DrumoRun run = Run({"users"});
  // In byte order capitals come before small letters, and é starts with byte C3, after z at 7A. A
  // language-aware order would put émile between bob and zed.
  EXPECT_EQ(run.out, "* Alice\n* Zoe\n* alice (current)\n* bob\n* zed\n* émile\n");
  EXPECT_EQ(run.status, 0);
}

TEST_F(AccountTest, ResetDeletesUsersButKeepsTheConfiguredName) {
  Register("alice");
  Register("bob");
  // A stored feed must not keep reset from deleting the users.
  AddFeed("Blog", "http://example.com/rss");
  std::string before = *home_.ReadConfig();

  DrumoRun run = Run({"reset"});
  EXPECT_EQ(run.out, "Successfully delete all users\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(Run({"users"}).out, "");
  // The config still names bob although his row is gone; reset touches only the database.
  EXPECT_EQ(home_.ReadConfig(), before);

  // Resetting with no users left succeeds with the same message.
  DrumoRun again = Run({"reset"});
  EXPECT_EQ(again.out, "Successfully delete all users\n");
  EXPECT_EQ(again.status, 0);
}

// Every guarded command looks the current user up first, even when its own
// arguments are missing, and reports the lookup's error unchanged.
TEST_F(AccountTest, GuardedCommandsNeedAStoredCurrentUser) {
  static const std::vector<std::string> commands[] = {
      {"addfeed"}, {"addfeed", "Blog", "http://example.com/rss"}, {"follow"}, {"follow", "http://example.com/rss"},
      {"following"}, {"unfollow"}, {"unfollow", "http://example.com/rss"}, {"browse"}, {"browse", "-1"},
  };
  // Each setup leaves a configured name that matches no stored user. The last one needs its
  // explicit length of 7, five letters, the NUL and the x, because a plain literal would end at
  // the NUL and become the valid name alice.
  static const struct {
    const char* name;
    std::string_view configured;  // current_user_name in the file
    bool reset;                   // users deleted after registering
  } setups[] = {
      {"never logged in", "", false},
      {"name in another case", "ALICE", false},
      {"users deleted", "alice", true},
      // JSON's \u0000: the name is not cut short to "alice".
      {"stored name, then a NUL", std::string_view("alice\0x", 7), false},
  };
  for (const auto& setup : setups) {
    SCOPED_TRACE(setup.name);
    // The order matters. The reset removes the previous round's alice, whose name would otherwise
    // be a duplicate, and Register writes alice into the config, so the setup's own name can only
    // be written after it.
    Run({"reset"});
    Register("alice");
    if (setup.reset) Run({"reset"});
    home_.WriteConfig(db_.ConnInfo(), setup.configured);
    for (const auto& args : commands) {
      SCOPED_TRACE(args.size() > 1 ? args[0] + " " + args[1] : args[0]);
      DrumoRun run = Run(args);
      EXPECT_EQ(run.out, ErrorLine(args[0], "sql: no rows in result set"));
      EXPECT_EQ(run.status, 1);
    }
  }
  // addfeed ran with complete arguments in every setup, yet no feed was stored.
  EXPECT_TRUE(Sql("SELECT 1 FROM feeds").empty());
  // Nor is the name with a NUL byte the current one in the listing.
  EXPECT_EQ(Run({"users"}).out, "* alice\n");
}

// A link to the configuration switched back and forth between a
// configuration and another file while login runs: each login writes only
// the file its read found, so the other file is never touched.
TEST_F(AccountTest, LoginNeverWritesWhereASwitchedLinkLeadsAfterTheRead) {
  namespace fs = std::filesystem;
  Register("alice");
  const fs::path home = home_.Path();
  fs::rename(home_.ConfigPath(), home / "mine.json");
  const std::string precious = "precious, not a configuration";
  {
    std::ofstream(home / "other.json") << precious;
  }
  fs::create_symlink("mine.json", home_.ConfigPath());

  std::atomic<bool> stop = false;
  std::thread switcher([&] {
    std::error_code ec;
    for (bool other = true; !stop; other = !other) {
      fs::create_symlink(other ? "other.json" : "mine.json", home / "next", ec);
      fs::rename(home / "next", home_.ConfigPath(), ec);
    }
  });
  // At least 30 logins, and on until one has read the configuration (a
  // switcher that is not scheduled for a while may leave the link on the
  // other file), within a minute.
  int written = 0;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  for (int i = 0; i < 30 || (written == 0 && std::chrono::steady_clock::now() < giveUp); ++i) {
    DrumoRun run = Run({"login", "alice"});
    if (run.status == 0) ++written;
  }
  stop = true;
  switcher.join();

  std::ifstream in(home / "other.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), precious);
  EXPECT_GT(written, 0) << "no login read the configuration";
}

// A FIFO as the configuration fails at once, as any file that is not a
// regular file does.
TEST_F(AccountTest, ConfigThatIsAFifoFailsAtOnce) {
  std::filesystem::remove(home_.ConfigPath());
  ASSERT_EQ(::mkfifo(home_.ConfigPath().c_str(), 0600), 0);
  DrumoRun run = RunDrumo({"login", "alice"}, {.home = home_.Path(), .timeout = std::chrono::seconds(20)});
  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(run.out, "Error reading config file: read " + home_.ConfigPath() + ": not a regular file");
  EXPECT_EQ(run.status, 1);
}

// A home others can write is refused before anything runs or is written.
TEST_F(AccountTest, ConfigInAHomeOthersCanWriteIsRefused) {
  Register("alice");
  const std::string before = *home_.ReadConfig();
  ASSERT_EQ(::chmod(home_.Path().c_str(), 0777), 0);
  DrumoRun run = Run({"login", "alice"});
  EXPECT_EQ(run.out, "Error reading config file: open " + home_.ConfigPath() + ": " + home_.Path() +
                         " is writable by other users");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(home_.ReadConfig(), before);
}

}  // namespace
}  // namespace drumo::testing
