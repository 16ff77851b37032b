/*
 * Checks the configuration code against real files: how the path is built from HOME, how reading
 * fails, and what a rewrite leaves on disk. Tests place a file under the temporary home, call Read
 * or Config::SetUser, which find it through HOME, and then compare content, mode, links or error
 * text. HOME and the file-creation mask belong to the whole process, so these tests cannot share a
 * process with threads that depend on either. Errors are compared as whole strings, so a changed
 * wording fails here.
 */
#include "internal/config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace drumo::config {
namespace {

namespace fs = std::filesystem;

// Points HOME at a fresh temporary directory and restores HOME and the
// file-creation mask afterwards.
class ConfigFileTest : public testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string, since the pointer from getenv may not survive the setenv calls that
    // follow. HOME and the mask are saved before the first assertion because TearDown runs even
    // when SetUp fails.
    if (const char* home = std::getenv("HOME")) savedHome_ = home;
    savedMask_ = ::umask(022);
    std::string pattern = (fs::temp_directory_path() / "drumo-config-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern holds the real directory name
    // afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    home_ = pattern;
    setHome(home_.string());
  }

  void TearDown() override {
    ::umask(savedMask_);
    if (savedHome_) {
      ::setenv("HOME", savedHome_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    // remove_all deletes symbolic links themselves, so the links some tests make to /dev/zero and
    // /dev/full leave the devices alone.
    fs::remove_all(home_);
  }

  static void setHome(const std::string& home) { ::setenv("HOME", home.c_str(), 1); }

  // Built from home_ rather than by getConfigPath, so it stays the same when a test points HOME
  // elsewhere and does not depend on the code under test.
  std::string path() const { return (home_ / ".drumoconfig.json").string(); }

  static void writeText(const std::string& file, const std::string& text) {
    // Opening truncates an existing file but keeps its mode; the stream's destructor flushes and
    // closes it before the caller goes on.
    std::ofstream out(file, std::ios::binary);
    out << text;
  }

  static std::string readText(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  static mode_t permissions(const std::string& file) {
    struct stat st {};
    // stat follows symbolic links, so a link's path would report the mode of the file it leads to.
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  fs::path home_;

 private:
  // Empty when HOME was not set at all, which TearDown must restore differently from a HOME set to
  // an empty string.
  std::optional<std::string> savedHome_;
  mode_t savedMask_ = 0;
};

TEST_F(ConfigFileTest, PathIsHomeJoinedAndCleaned) {
  struct Case {
    const char* home;
    const char* want;
  };
  // Only the text of the path matters here; none of these directories needs to exist. For
  // "a/../.." the first ".." removes "a" and the second has nothing left to remove, so it stays
  // and gives "../.drumoconfig.json". Under a root, as in "/../../etc", such a leftover ".." is
  // dropped instead.
  const Case cases[] = {
      {"/home/user", "/home/user/.drumoconfig.json"},
      {"/home/user/", "/home/user/.drumoconfig.json"},
      {"/", "/.drumoconfig.json"},
      {"//", "/.drumoconfig.json"},
      {"/home//user/./", "/home/user/.drumoconfig.json"},
      {"//home///user//", "/home/user/.drumoconfig.json"},
      {"/home/user/..", "/home/.drumoconfig.json"},
      {"/home/a/../b/./../c", "/home/c/.drumoconfig.json"},
      {"/..", "/.drumoconfig.json"},
      {"/../../etc", "/etc/.drumoconfig.json"},
      {"/a/b/../../..", "/.drumoconfig.json"},
      {"/home/~user", "/home/~user/.drumoconfig.json"},
      {"~", "~/.drumoconfig.json"},
      {"home/user", "home/user/.drumoconfig.json"},
      {"./home/user/", "home/user/.drumoconfig.json"},
      {".", ".drumoconfig.json"},
      {"a/..", ".drumoconfig.json"},
      {"..", "../.drumoconfig.json"},
      {"a/../..", "../.drumoconfig.json"},
      {"../../x/..", "../../.drumoconfig.json"},
      {"../a/../../b", "../../b/.drumoconfig.json"},
      {"...", ".../.drumoconfig.json"},
      {"a b/ c", "a b/ c/.drumoconfig.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.home);
    setHome(c.home);
    auto got = getConfigPath();
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a result that holds a value.
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(ConfigFileTest, HomeUnsetOrEmpty) {
  for (bool unset : {true, false}) {
    SCOPED_TRACE(unset ? "unset" : "empty");
    if (unset) {
      ::unsetenv("HOME");
    } else {
      setHome("");
    }
    auto path = getConfigPath();
    ASSERT_FALSE(path.has_value());
    EXPECT_EQ(path.error().message, "$HOME is not defined");

    auto read = Read();
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message, "$HOME is not defined");

    Config config{"postgres://x", "old"};
    auto status = config.SetUser("new");
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message, "$HOME is not defined");
    // SetUser assigns the name before it tries to write, so the new name stays in memory although
    // no path could be built.
    EXPECT_EQ(config.CurrentUserName, "new");
  }
}

// The file name is fixed, so each kind of failure gets a home directory of its own and a case
// selects it through HOME.
TEST_F(ConfigFileTest, ReadFailures) {
  writeText((home_ / "plain").string(), "{}");
  fs::create_directory(home_ / "dir");
  fs::create_directory(home_ / "dir" / ".drumoconfig.json");
  writeText((home_ / "bad").string(), "");
  fs::create_directory(home_ / "badjson");
  writeText((home_ / "badjson" / ".drumoconfig.json").string(), "{\"db_url\":\"a\",}");
  fs::create_directory(home_ / "badtype");
  writeText((home_ / "badtype" / ".drumoconfig.json").string(), "{\"db_url\":5432}");
  fs::create_directory(home_ / "empty");
  writeText((home_ / "empty" / ".drumoconfig.json").string(), "");
  fs::create_directory(home_ / "loop");
  // The link names itself, so following it never reaches a file.
  fs::create_symlink(".drumoconfig.json", home_ / "loop" / ".drumoconfig.json");
  fs::create_directory(home_ / "zero");
  // Reading /dev/zero never meets an end of file; only the size limit stops it.
  fs::create_symlink("/dev/zero", home_ / "zero" / ".drumoconfig.json");
  fs::create_directory(home_ / "large");
  // The JSON around the value takes 13 bytes, 11 before and 2 after, so the object fills
  // kMaxFileBytes exactly and the trailing space goes one byte over. That space is valid JSON
  // whitespace, so size is the only reason to fail.
  writeText((home_ / "large" / ".drumoconfig.json").string(),
            "{\"db_url\":\"" + std::string(kMaxFileBytes - 13, 'x') + "\"} ");

  const std::string h = home_.string();
  struct Case {
    const char* name;
    std::string home;
    std::string want;
  };
  // The leading word tells which step failed: a directory can be opened for reading and fails only
  // at the read, hence "read" there and "open" for a missing file.
  const Case cases[] = {
      {"missing file", h, "open " + h + "/.drumoconfig.json: no such file or directory"},
      {"missing home directory", h + "/nowhere", "open " + h + "/nowhere/.drumoconfig.json: no such file or directory"},
      {"home is a file", h + "/plain", "open " + h + "/plain/.drumoconfig.json: not a directory"},
      {"path is a directory", h + "/dir/", "read " + h + "/dir/.drumoconfig.json: is a directory"},
      {"symbolic link loop", h + "/loop", "open " + h + "/loop/.drumoconfig.json: too many levels of symbolic links"},
      {"endless device", h + "/zero", "read " + h + "/zero/.drumoconfig.json: file too large"},
      {"one byte over the limit", h + "/large", "read " + h + "/large/.drumoconfig.json: file too large"},
      {"empty file", h + "/empty", "unexpected end of JSON input"},
      {"syntax error", h + "/badjson", "invalid character '}' looking for beginning of object key string"},
      {"type error", h + "/badtype", "json: cannot unmarshal number into field Config.db_url of type string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setHome(c.home);
    auto got = Read();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, c.want);
  }
  // Reading never creates the file.
  EXPECT_FALSE(fs::exists(home_ / ".drumoconfig.json"));
}

TEST_F(ConfigFileTest, ReadThenSetUserRewritesInWrittenForm) {
  // Covers what the reader tolerates: surrounding whitespace, keys in another letter case, an
  // escaped character in a value and unknown members of any type.
  writeText(path(),
            " {\"DB_URL\": \"postgres://u@h/db\\u003f\", \"extra\": {\"a\": [1]},\n"
            "  \"Current_User_Name\": \"kahya\", \"other\": null}\n");
  auto config = Read();
  ASSERT_TRUE(config.has_value()) << config.error().message;
  EXPECT_EQ(config->DbUrl, "postgres://u@h/db?");
  EXPECT_EQ(config->CurrentUserName, "kahya");

  // The same name still rewrites: keys in their exact form, other members gone.
  ASSERT_TRUE(config->SetUser("kahya").ok());
  EXPECT_EQ(readText(path()), "{\"db_url\":\"postgres://u@h/db?\",\"current_user_name\":\"kahya\"}");

  ASSERT_TRUE(config->SetUser("<a & b>").ok());
  EXPECT_EQ(readText(path()), "{\"db_url\":\"postgres://u@h/db?\",\"current_user_name\":\"\\u003ca \\u0026 b\\u003e\"}");
  auto again = Read();
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(again->DbUrl, "postgres://u@h/db?");
  EXPECT_EQ(again->CurrentUserName, "<a & b>");
}

TEST_F(ConfigFileTest, SetUserShortensLongerContent) {
  // The old text is far longer than the new one, so any tail left behind by the rewrite would show
  // up in the comparison.
  writeText(path(), "{\"db_url\":\"x\",\"current_user_name\":\"" + std::string(5000, 'n') + "\"}");
  Config config{"x", ""};
  ASSERT_TRUE(config.SetUser("bo").ok());
  EXPECT_EQ(readText(path()), "{\"db_url\":\"x\",\"current_user_name\":\"bo\"}");
}

TEST_F(ConfigFileTest, CreatedFileIsOwnerOnlyUnderTheMask) {
  struct Case {
    mode_t mask;
    mode_t want;
  };
  // The wanted mode is 0600 with the mask's bits cleared: 022 and 077 touch neither owner bit,
  // while 0277 removes owner write and leaves 0400. Writing still works then, because the
  // descriptor was opened when the file was created.
  const Case cases[] = {{022, 0600}, {0, 0600}, {077, 0600}, {0277, 0400}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mask);
    // Without this the later rounds would find the file of the round before and carry its mode
    // over. In the first round there is nothing to remove, which is no error.
    fs::remove(path());
    ::umask(c.mask);
    Config config{"postgres://x", ""};
    ASSERT_TRUE(config.SetUser("bob").ok());
    EXPECT_EQ(permissions(path()), c.want);
    EXPECT_EQ(readText(path()), "{\"db_url\":\"postgres://x\",\"current_user_name\":\"bob\"}");
  }
}

TEST_F(ConfigFileTest, ExistingPermissionsAreKept) {
  // 0666 would come out as 0644 if the mask of 022 were applied to the replacement, and every mode
  // here has bits beyond the 0600 a temporary file starts with.
  for (mode_t mode : {0644, 0666, 0640, 0604}) {
    SCOPED_TRACE(mode);
    writeText(path(), "{}");
    ASSERT_EQ(::chmod(path().c_str(), mode), 0);
    Config config;
    ASSERT_TRUE(config.SetUser("bob").ok());
    EXPECT_EQ(permissions(path()), mode);
  }
}

TEST_F(ConfigFileTest, SymbolicLinkIsFollowedAndKept) {
  fs::create_directory(home_ / "real");
  const std::string target = (home_ / "real" / "config.json").string();
  writeText(target, "{\"db_url\":\"postgres://linked\",\"current_user_name\":\"a\"}");
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  fs::create_symlink(target, path());

  auto config = Read();
  ASSERT_TRUE(config.has_value()) << config.error().message;
  EXPECT_EQ(config->DbUrl, "postgres://linked");
  ASSERT_TRUE(config->SetUser("b").ok());

  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(path())));
  // A rename over the link's own path would have turned it into a regular file; the rewrite must
  // rename over what the link resolves to.
  EXPECT_EQ(fs::read_symlink(path()), target);
  EXPECT_EQ(readText(target), "{\"db_url\":\"postgres://linked\",\"current_user_name\":\"b\"}");
  EXPECT_EQ(permissions(target), 0644u);

  // A dangling link creates the file it points to.
  fs::remove(target);
  // Resolving stops at the first name that does not exist, here the removed target, so the new
  // file is created there and not in place of the link.
  ASSERT_TRUE(config->SetUser("c").ok());
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(path())));
  EXPECT_EQ(readText(target), "{\"db_url\":\"postgres://linked\",\"current_user_name\":\"c\"}");
}

TEST_F(ConfigFileTest, FileAtTheSizeLimitIsRead) {
  // 13 bytes are the braces, key, colon and quotes around the value; the size check below guards
  // this arithmetic.
  const std::string url(kMaxFileBytes - 13, 'x');
  writeText(path(), "{\"db_url\":\"" + url + "\"}");
  ASSERT_EQ(fs::file_size(path()), kMaxFileBytes);
  auto config = Read();
  ASSERT_TRUE(config.has_value()) << config.error().message;
  EXPECT_EQ(config->DbUrl, url);
}

// The rewrite replaces the file whole: a reader that opened the old file
// keeps reading the old content, and nothing else is left in the directory.
TEST_F(ConfigFileTest, RewriteReplacesTheTargetWhole) {
  fs::create_directory(home_ / "real");
  const std::string target = (home_ / "real" / "config.json").string();
  writeText(target, "{\"db_url\":\"postgres://old\",\"current_user_name\":\"a\"}");
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  // The rewrite has to join this to the directory of the link, not to the working directory of the
  // process.
  fs::create_symlink("real/config.json", path());  // relative to the link's directory
  struct stat before {};
  ASSERT_EQ(::stat(target.c_str(), &before), 0);
  // Held open across the rewrite: the rename takes away the old file's name, but its content stays
  // readable through this stream.
  std::ifstream held(target, std::ios::binary);

  Config config{"postgres://new", ""};
  ASSERT_TRUE(config.SetUser("b").ok());

  EXPECT_EQ(fs::read_symlink(path()), "real/config.json");
  EXPECT_EQ(readText(target), "{\"db_url\":\"postgres://new\",\"current_user_name\":\"b\"}");
  EXPECT_EQ(permissions(target), 0640u);
  struct stat after {};
  ASSERT_EQ(::stat(target.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino) << "the file was written in place";
  std::stringstream old;
  old << held.rdbuf();
  EXPECT_EQ(old.str(), "{\"db_url\":\"postgres://old\",\"current_user_name\":\"a\"}");
  // The temporary file is created beside the target, so one left behind would be listed here.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(home_ / "real")) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"config.json"});
}

// Another name of the same file (a hard link, as another local user with
// write access to the directory might make) keeps its content: the rewrite
// never writes into the file it found.
TEST_F(ConfigFileTest, RewriteLeavesOtherNamesOfTheOldFileAlone) {
  const std::string other = (home_ / "other").string();
  writeText(other, "precious");
  // Both names now refer to one inode. Renaming a new file over path() rebinds that name only,
  // whereas writing in place would change the content seen through the other.
  fs::create_hard_link(other, path());
  Config config{"postgres://x", ""};
  ASSERT_TRUE(config.SetUser("b").ok());
  EXPECT_EQ(readText(other), "precious");
  EXPECT_EQ(readText(path()), "{\"db_url\":\"postgres://x\",\"current_user_name\":\"b\"}");
}

TEST_F(ConfigFileTest, WriteFailures) {
  const std::string h = home_.string();
  writeText(h + "/plain", "");
  fs::create_directory(home_ / "dir");
  fs::create_directory(home_ / "dir" / ".drumoconfig.json");
  fs::create_directory(home_ / "full");
  // /dev/full can be opened but fails each write for lack of space. As it is no regular file it is
  // written in place, which brings the error out at the write step.
  fs::create_symlink("/dev/full", home_ / "full" / ".drumoconfig.json");
  struct Case {
    const char* name;
    std::string home;
    std::string want;
  };
  // Messages name the path built from HOME, even for the device reached through a link. The
  // directory fails at "open" here, unlike in reading, because a directory cannot be opened for
  // writing.
  const Case cases[] = {
      {"missing home directory", h + "/nowhere", "open " + h + "/nowhere/.drumoconfig.json: no such file or directory"},
      {"home is a file", h + "/plain", "open " + h + "/plain/.drumoconfig.json: not a directory"},
      {"path is a directory", h + "/dir", "open " + h + "/dir/.drumoconfig.json: is a directory"},
      {"device full", h + "/full", "write " + h + "/full/.drumoconfig.json: no space left on device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setHome(c.home);
    Config config{"postgres://x", "old"};
    auto status = config.SetUser("new");
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message, c.want);
    EXPECT_EQ(config.CurrentUserName, "new");
  }
}

}  // namespace
}  // namespace drumo::config
