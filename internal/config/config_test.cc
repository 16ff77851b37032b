/*
 * Runs the configuration file's reader and writer against real files, links, FIFOs and sockets in
 * a temporary home directory, and compares the results and error texts word for word. The fixture
 * points HOME at a new directory before a test and undoes that afterwards, so a test steers Read,
 * SetUser and getConfigPath through the environment and the file system alone. A Config made in
 * memory has no Location and its rewrite walks the path from HOME, while one returned by Read goes
 * back to the file it came from; several tests depend on which of the two they use. The refusal
 * tests share one helper that tries both a read and a rewrite. HOME, the mask, the working
 * directory and the file size limit belong to the whole process, so these tests cannot run in
 * parallel threads.
 */
#include "internal/config/config.h"

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace drumo::config {
namespace {

namespace fs = std::filesystem;

// Points HOME at a fresh temporary directory and restores HOME and the
// file-creation mask afterwards.
class ConfigFileTest : public testing::Test {
 protected:
  // The mask is fixed at 022 so that modes do not depend on who runs the tests: a file made by
  // writeText gets 0666 less 022, that is 0644. mkdtemp makes the home 0700, which the ownership
  // and permission checks accept.
  void SetUp() override {
    if (const char* home = std::getenv("HOME")) savedHome_ = home;
    savedMask_ = ::umask(022);
    // mkdtemp replaces the six X characters in the buffer itself, so the pattern has to be a
    // writable string, and it holds the real name only after the call.
    std::string pattern = (fs::temp_directory_path() / "drumo-config-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    home_ = pattern;
    setHome(home_.string());
  }

  // Runs after a failed ASSERT as well, so a test may change HOME or the mask and return early
  // without putting them back.
  void TearDown() override {
    ::umask(savedMask_);
    // An unset HOME and an empty one are different states, so a variable that was not there is
    // removed again rather than set to an empty string.
    if (savedHome_) {
      ::setenv("HOME", savedHome_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    // remove_all deletes symbolic links without following them, so links to /dev/zero or /dev/full
    // made by a test go away and their targets stay.
    fs::remove_all(home_);
  }

  static void setHome(const std::string& home) { ::setenv("HOME", home.c_str(), 1); }

  // With HOME at dir, both the read and a rewrite fail with want, and the
  // file keeps what it held.
  static void expectRefused(const fs::path& dir, const std::string& want) {
    // readText follows links, so for a home whose file is a link this compares the content of the
    // link's target before and after.
    const std::string before = readText(dir / ".drumoconfig.json");
    setHome(dir.string());
    auto read = Read();
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message, want);
    // The record is made in memory, so its Location is null and SetUser has to walk the path
    // again. The same text is therefore expected from two separate walks, one for the read and one
    // for the rewrite.
    Config config{"postgres://y", ""};
    auto status = config.SetUser("bob");
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message, want);
    EXPECT_EQ(readText(dir / ".drumoconfig.json"), before);
  }

  // One way to make a home unacceptable. The string setup returns is the path the error must
  // blame, which may be the file, a directory or a link.
  struct RefusedCase {
    const char* name;
    // Makes a home under dir and returns what the error names.
    std::function<std::string(const fs::path& dir)> setup;
  };

  // Sets each case up in a new directory of mode dirMode and expects it
  // refused with "open <file>: <what setup names> <why>".
  void expectEachRefused(std::span<const RefusedCase> cases, mode_t dirMode, std::string_view why) const {
    int n = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // The counter gives the cases separate directories, case0, case1 and so on, so what one case
      // leaves behind cannot affect the next. The mode is set before setup runs, and setup may
      // change it again.
      const fs::path dir = makeDirectory("case" + std::to_string(n++), dirMode);
      // setup is called inside this expression, so the files exist by the time expectRefused
      // starts. For a first case that blames the home itself the text reads "open
      // H/case0/.drumoconfig.json: H/case0 " and then the reason, with H the test's home.
      const std::string want =
          "open " + (dir / ".drumoconfig.json").string() + ": " + c.setup(dir) + " " + std::string(why);
      expectRefused(dir, want);
    }
  }

  std::string path() const { return (home_ / ".drumoconfig.json").string(); }

  // Opening truncates an existing file but keeps its mode and inode, and follows a link to its
  // target. The stream is flushed and closed when out goes out of scope, so the content is on hand
  // as soon as the call returns.
  static void writeText(const std::string& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary);
    out << text;
  }

  // A file that cannot be opened gives an empty string, the same as an empty file.
  static std::string readText(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // stat follows links, so for a link this is the mode of its target. The mask 07777 drops the
  // file type and keeps the sticky and set-id bits beside the nine permission bits.
  static mode_t permissions(const std::string& file) {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  // Leaves a socket file at path.
  static void bindSocket(const fs::path& path) {
    // Binding creates the socket's entry in the directory, and closing the descriptor does not
    // remove it, so the path stays a socket with nobody listening.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Strictly less, because strcpy also writes the ending NUL into sun_path. A long temporary
    // directory name fails here instead of overrunning the array.
    ASSERT_LT(path.string().size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, path.c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
    ::close(fd);
  }

  // The names in dir, sorted.
  static std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    // directory_iterator gives names in no particular order, so they are sorted before a caller
    // compares them with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }

  // A new directory under the test's home with exactly mode.
  fs::path makeDirectory(const std::string& name, mode_t mode) const {
    fs::path dir = home_ / name;
    // create_directories returns false when the directory is already there, so a reused name is
    // reported as a failure. A test that loops over the same names has to remove them first.
    EXPECT_TRUE(fs::create_directories(dir)) << dir;
    // The mode a new directory gets is cut by the mask, 0777 becoming 0755 under 022, so the exact
    // mode, sticky bit included, takes a separate chmod.
    EXPECT_EQ(::chmod(dir.c_str(), mode), 0) << dir;
    return dir;
  }

  // Swaps the link at link for one to target in a single rename, as a
  // program switching it would.
  static void switchLink(const fs::path& link, const fs::path& target) {
    fs::path next = link.string() + ".next";
    fs::create_symlink(target, next);
    // rename acts on the link itself and not on its target, and replaces the old link in one step,
    // so there is no moment at which the path is missing.
    fs::rename(next, link);
  }

  fs::path home_;

 private:
  // Stays empty when HOME was not set at the start, which TearDown reads as an order to unset it.
  std::optional<std::string> savedHome_;
  mode_t savedMask_ = 0;
};

TEST_F(ConfigFileTest, PathIsHomeJoinedAndCleaned) {
  struct Case {
    const char* home;
    const char* want;
  };
  // Cleaning works on the text alone, since most of these directories need not exist.
  // "/home/a/../b/./../c" loses a, then the dot, then b, leaving /home/c. A ".." at the root is
  // dropped, while in a relative path it stays once nothing is left to remove: "a/../.." becomes
  // "..". A tilde is not expanded, and "..." is an ordinary name.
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

    // SetUser assigns the name before it tries to write, so the record holds "new" although the
    // path could not be built.
    Config config{"postgres://x", "old"};
    auto status = config.SetUser("new");
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message, "$HOME is not defined");
    EXPECT_EQ(config.CurrentUserName, "new");
  }
}

TEST_F(ConfigFileTest, ReadFailures) {
  writeText((home_ / "plain").string(), "{}");
  fs::create_directory(home_ / "dir");
  fs::create_directory(home_ / "dir" / ".drumoconfig.json");
  writeText((home_ / "bad").string(), "");
  fs::create_directory(home_ / "badjson");
  // The comma before the closing brace is the syntax error: after it the reader wants another key.
  writeText((home_ / "badjson" / ".drumoconfig.json").string(), "{\"db_url\":\"a\",}");
  fs::create_directory(home_ / "badtype");
  writeText((home_ / "badtype" / ".drumoconfig.json").string(), "{\"db_url\":5432}");
  fs::create_directory(home_ / "empty");
  writeText((home_ / "empty" / ".drumoconfig.json").string(), "");
  fs::create_directory(home_ / "loop");
  // The link's text is its own name, so following it leads back to the same link until the walk
  // gives up.
  fs::create_symlink(".drumoconfig.json", home_ / "loop" / ".drumoconfig.json");
  fs::create_directory(home_ / "zero");
  // A device that can be read without end: a reader that opened it instead of refusing it would
  // find no end of file.
  fs::create_symlink("/dev/zero", home_ / "zero" / ".drumoconfig.json");
  fs::create_directory(home_ / "fifo");
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here, so a reader
  // that did not refuse it at once would hang the test.
  ASSERT_EQ(::mkfifo((home_ / "fifo" / ".drumoconfig.json").c_str(), 0600), 0);
  fs::create_directory(home_ / "socket");
  bindSocket(home_ / "socket" / ".drumoconfig.json");
  fs::create_directory(home_ / "slash");
  // The slash at the end of the link's text demands a directory, and plain is a regular file, so
  // the walk must fail although the file exists.
  fs::create_symlink("../plain/", home_ / "slash" / ".drumoconfig.json");
  fs::create_directory(home_ / "large");
  // The opening {"db_url":" takes 11 bytes and the closing "} takes 2, so with kMaxFileBytes - 13
  // letters the JSON fills the limit of 1048576 exactly. The space at the end makes it 1048577. It
  // is valid white space, so only the size can cause the failure.
  writeText((home_ / "large" / ".drumoconfig.json").string(),
            "{\"db_url\":\"" + std::string(kMaxFileBytes - 13, 'x') + "\"} ");

  const std::string h = home_.string();
  struct Case {
    const char* name;
    std::string home;
    std::string want;
  };
  // The first word tells the stages apart. Failures on the way to the file say "open", something
  // found there that cannot be read as a regular file says "read", and errors from decoding carry
  // no path because decode sees only the text.
  const Case cases[] = {
      {"missing file", h, "open " + h + "/.drumoconfig.json: no such file or directory"},
      {"missing home directory", h + "/nowhere", "open " + h + "/nowhere/.drumoconfig.json: no such file or directory"},
      {"home is a file", h + "/plain", "open " + h + "/plain/.drumoconfig.json: not a directory"},
      {"path is a directory", h + "/dir/", "read " + h + "/dir/.drumoconfig.json: is a directory"},
      {"symbolic link loop", h + "/loop", "open " + h + "/loop/.drumoconfig.json: too many levels of symbolic links"},
      {"device", h + "/zero", "read " + h + "/zero/.drumoconfig.json: not a regular file"},
      {"FIFO without a writer", h + "/fifo", "read " + h + "/fifo/.drumoconfig.json: not a regular file"},
      {"socket", h + "/socket", "read " + h + "/socket/.drumoconfig.json: not a regular file"},
      {"link to a file with a trailing slash", h + "/slash",
       "open " + h + "/slash/.drumoconfig.json: not a directory"},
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
  // The input differs from the written form in several ways at once: keys in other letter cases,
  // an escaped question mark, unknown members, one of them nested, and white space around and
  // between them.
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
  // The old text is thousands of bytes longer than the new one, so a rewrite that wrote over it
  // without cutting it off would leave a tail of n's behind.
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
  // The file is asked for with 0600 and the mask can only take bits away. A mask of 0 therefore
  // still gives 0600, and 0277 removes the owner's write bit, leaving 0400.
  const Case cases[] = {{022, 0600}, {0, 0600}, {077, 0600}, {0277, 0400}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mask);
    for (bool read : {false, true}) {
      SCOPED_TRACE(read ? "deleted since it was read" : "never there");
      Config config{"postgres://x", ""};
      if (read) {
        writeText(path(), "{\"db_url\":\"postgres://x\"}");
        // The file that was read has mode 0644, but it is gone by the time of the rewrite. There
        // is no old mode to carry over then, and the result must be the same as for a file that
        // never existed.
        ASSERT_EQ(::chmod(path().c_str(), 0644), 0);
        auto found = Read();
        ASSERT_TRUE(found.has_value()) << found.error().message;
        config = *found;
      }
      fs::remove(path());
      ::umask(c.mask);
      // The tested mask is in force for this call alone, so the files the test makes itself stay
      // writable. Under 0277 the write still succeeds, because the descriptor that creates a file
      // can write whatever mode the file gets.
      ASSERT_TRUE(config.SetUser("bob").ok());
      ::umask(022);
      EXPECT_EQ(permissions(path()), c.want);
      EXPECT_EQ(readText(path()), "{\"db_url\":\"postgres://x\",\"current_user_name\":\"bob\"}");
    }
  }
}

TEST_F(ConfigFileTest, ExistingPermissionsAreKept) {
  // Every mode here lets the owner write, which both writeText on the next pass and the rewrite's
  // trial opening need. None gives write permission to the group or others, which could be
  // refused.
  for (mode_t mode : {0600, 0644, 0640, 0604}) {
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
  // The link's text must be unchanged, which shows that the rename replaced the file in real and
  // not the link in the home.
  EXPECT_EQ(fs::read_symlink(path()), target);
  EXPECT_EQ(readText(target), "{\"db_url\":\"postgres://linked\",\"current_user_name\":\"b\"}");
  EXPECT_EQ(permissions(target), 0644u);

  // A dangling link creates the file it points to.
  fs::remove(target);
  // config still carries the Location set by Read, so the write goes to config.json in the real
  // directory, kept open since then, and creates it there.
  ASSERT_TRUE(config->SetUser("c").ok());
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(path())));
  EXPECT_EQ(readText(target), "{\"db_url\":\"postgres://linked\",\"current_user_name\":\"c\"}");
}

TEST_F(ConfigFileTest, FileAtTheSizeLimitIsRead) {
  // 11 bytes before the letters and 2 after them bring the file to exactly kMaxFileBytes, the
  // largest size accepted.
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
  fs::create_symlink("real/config.json", path());  // relative to the link's directory
  struct stat before {};
  ASSERT_EQ(::stat(target.c_str(), &before), 0);
  // Opened before the rewrite and read only after it. The open descriptor keeps the old inode
  // alive once the rename has taken its name away, so the old text must still come out whole.
  std::ifstream held(target, std::ios::binary);

  Config config{"postgres://new", ""};
  ASSERT_TRUE(config.SetUser("b").ok());

  EXPECT_EQ(fs::read_symlink(path()), "real/config.json");
  EXPECT_EQ(readText(target), "{\"db_url\":\"postgres://new\",\"current_user_name\":\"b\"}");
  EXPECT_EQ(permissions(target), 0640u);
  struct stat after {};
  ASSERT_EQ(::stat(target.c_str(), &after), 0);
  // The temporary file exists beside the old one before the rename, so their inode numbers must
  // differ. Equal numbers would mean the old file itself was written into.
  EXPECT_NE(after.st_ino, before.st_ino) << "the file was written in place";
  std::stringstream old;
  old << held.rdbuf();
  EXPECT_EQ(old.str(), "{\"db_url\":\"postgres://old\",\"current_user_name\":\"a\"}");
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(home_ / "real")) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"config.json"});
}

// Another name of the same file (a hard link, as another local user with
// write access to the directory might make) keeps its content: the rewrite
// never writes into the file it found.
TEST_F(ConfigFileTest, RewriteLeavesOtherNamesOfTheOldFileAlone) {
  const std::string other = (home_ / "other").string();
  // The text is not JSON, which does no harm: SetUser on a record made in memory does not read the
  // old content.
  writeText(other, "precious");
  // Both names now lead to one inode. Writing into it would change the other name too, while a
  // rename moves only this name to a new inode.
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
  // Writing to this device fails for lack of space. The expected text is "not a regular file", so
  // the refusal has to come before any write is tried.
  fs::create_symlink("/dev/full", home_ / "full" / ".drumoconfig.json");
  fs::create_directory(home_ / "fifo");
  ASSERT_EQ(::mkfifo((home_ / "fifo" / ".drumoconfig.json").c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::string home;
    std::string want;
  };
  // The rewrite reports "open" for a directory, device or FIFO where Read reports "read", because
  // replaceFile hands that word to checkFile.
  const Case cases[] = {
      {"missing home directory", h + "/nowhere", "open " + h + "/nowhere/.drumoconfig.json: no such file or directory"},
      {"home is a file", h + "/plain", "open " + h + "/plain/.drumoconfig.json: not a directory"},
      {"path is a directory", h + "/dir", "open " + h + "/dir/.drumoconfig.json: is a directory"},
      {"device", h + "/full", "open " + h + "/full/.drumoconfig.json: not a regular file"},
      {"FIFO without a reader", h + "/fifo", "open " + h + "/fifo/.drumoconfig.json: not a regular file"},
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

// A write that fails part-way (here at the file size limit) leaves the old
// file as it was and no temporary file beside it.
TEST_F(ConfigFileTest, FailedWriteLeavesTheOldFileWhole) {
  writeText(path(), "{\"db_url\":\"postgres://old\"}");
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  // Only the soft limit is lowered, as a process without privileges could not raise the hard one
  // again. The first write can store 8 bytes of the longer text, and the next one, starting at the
  // limit, fails as too large.
  small.rlim_cur = 8;
  // Going over the limit also raises SIGXFSZ, whose default action ends the process. Ignored, it
  // leaves write to return the error instead.
  auto handler = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Config config{"postgres://new", ""};
  Status status = config.SetUser("bob");
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, handler);
  // Checked only after the limit and the handler are back, since a failing ASSERT returns at once
  // and would leave the limit on for the tests that follow.
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message, "write " + path() + ": file too large");
  EXPECT_EQ(readText(path()), "{\"db_url\":\"postgres://old\"}");
  // The temporary file had already been created and partly written, so finding one name here shows
  // that the failure path unlinked it.
  EXPECT_EQ(entries(home_), std::vector<std::string>{".drumoconfig.json"});
}

// The rewrite goes to the file the read found: a link on the path switched
// in between (by the file's link or a link to the home directory) leaves
// the file it now leads to alone.
TEST_F(ConfigFileTest, RewriteGoesWhereTheReadLedThoughALinkWasSwitched) {
  const std::string valid = "{\"db_url\":\"postgres://x\",\"current_user_name\":\"a\"}";
  const std::string written = "{\"db_url\":\"postgres://x\",\"current_user_name\":\"b\"}";
  for (bool homeLink : {false, true}) {
    SCOPED_TRACE(homeLink ? "link to the home directory" : "link to the file");
    // Both passes use the same names, so what the first left is cleared. Removing a link leaves
    // its target alone, and removing a name that is not there is no error.
    fs::remove_all(home_ / "a");
    fs::remove_all(home_ / "b");
    fs::remove(home_ / "current");
    fs::remove(path());
    makeDirectory("a", 0700);
    makeDirectory("b", 0700);
    // In the first pass the file's own name in the home is the link, leading to a/config.json. In
    // the second, HOME itself is the link "current", leading to the directory a, and the file
    // inside has its usual name.
    const fs::path link = homeLink ? home_ / "current" : fs::path(path());
    const std::string name = homeLink ? ".drumoconfig.json" : "config.json";
    writeText(home_ / "a" / name, valid);
    // The text is not valid JSON, so a read that strayed into b would fail and a write into it
    // would show.
    writeText(home_ / "b" / name, "precious");
    fs::create_symlink(homeLink ? home_ / "a" : home_ / "a" / name, link);
    setHome(homeLink ? link.string() : home_.string());

    auto config = Read();
    ASSERT_TRUE(config.has_value()) << config.error().message;
    // From here on the path from HOME leads into b. Only the Location kept in config, with its
    // open directory, still leads to a.
    switchLink(link, homeLink ? home_ / "b" : home_ / "b" / name);
    ASSERT_TRUE(config->SetUser("b").ok());

    EXPECT_EQ(readText(home_ / "a" / name), written);
    EXPECT_EQ(readText(home_ / "b" / name), "precious");
    EXPECT_EQ(fs::read_symlink(link), homeLink ? home_ / "b" : home_ / "b" / name) << "the link was replaced";
  }
}

// What others can write is refused by the read and the rewrite alike,
// naming the first thing on the way that is open to them; nothing is
// written. (What a group can write: GroupWritableOnlyInThePrivateGroup.)
TEST_F(ConfigFileTest, PathsOthersCanWriteAreRefused) {
  auto writeConfig = [](const fs::path& file, mode_t mode) {
    // The mode is set after writing because the mask of 022 would strip the write bits for group
    // and others that these cases are about.
    writeText(file, "{\"db_url\":\"postgres://x\"}");
    EXPECT_EQ(::chmod(file.c_str(), mode), 0);
  };
  const RefusedCase cases[] = {
      {"home writable by all",
       [&](const fs::path& dir) {
         ::chmod(dir.c_str(), 0777);
         writeConfig(dir / ".drumoconfig.json", 0600);
         return dir.string();
       }},
      {"file writable by all",
       [&](const fs::path& dir) {
         writeConfig(dir / ".drumoconfig.json", 0666);
         return (dir / ".drumoconfig.json").string();
       }},
      {"link to a file writable by others",
       [&](const fs::path& dir) {
         // 0646 gives write permission to others but not to the group, so the bit for others alone
         // must be enough for a refusal.
         writeConfig(dir / "real.json", 0646);
         fs::create_symlink("real.json", dir / ".drumoconfig.json");
         return (dir / "real.json").string();
       }},
      {"link into a directory writable by all",
       [&](const fs::path& dir) {
         fs::create_directory(dir / "shared");
         ::chmod((dir / "shared").c_str(), 0777);
         // The file itself is 0600, so only the directory it lies in can be the reason. Whoever
         // can write there could put another file in its place.
         writeConfig(dir / "shared" / "config.json", 0600);
         fs::create_symlink("shared/config.json", dir / ".drumoconfig.json");
         return (dir / "shared").string();
       }},
      // The directory is named where the walk found it, not by the link.
      {"link in a link's text to a directory writable by all",
       [&](const fs::path& dir) {
         fs::create_directories(dir / "x" / "open");
         ::chmod((dir / "x" / "open").c_str(), 0757);
         writeConfig(dir / "x" / "open" / "config.json", 0600);
         fs::create_symlink("x/open", dir / "there");
         // Two links are followed one after the other: the file's link leads to there/config.json,
         // and "there" leads to x/open. The error must name x/open.
         fs::create_symlink("there/config.json", dir / ".drumoconfig.json");
         return (dir / "x" / "open").string();
       }},
  };
  expectEachRefused(cases, 0700, "is writable by other users");

  // A file opened to others after it was read is not rewritten either.
  setHome(home_.string());
  writeText(path(), "{}");
  auto config = Read();
  ASSERT_TRUE(config.has_value()) << config.error().message;
  // The record already has its Location, so this refusal comes from the check replaceFile makes on
  // the file just before it writes, not from what Read saw earlier.
  ASSERT_EQ(::chmod(path().c_str(), 0606), 0);
  auto status = config->SetUser("bob");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message, "open " + path() + ": " + path() + " is writable by other users");
  EXPECT_EQ(readText(path()), "{}");
}

// Under umask 002 with a group of one's own, a file, a link's target, the
// home or a directory a link leads into comes out group-writable in the
// user's private group: accepted, and rewritten with its mode and group.
// In any other group it is refused. Needs root, to give files to another
// group, and root's group to be root's alone, as on Debian.
TEST_F(ConfigFileTest, GroupWritableOnlyInThePrivateGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another group";
  const group* rootGroup = ::getgrgid(0);
  // Group 0 counts as private here only if it is called root, lists no extra members and, by the
  // loop over the accounts below, is no other user's primary group. If any of these fails the test
  // is skipped, since the accepted cases would rightly be refused.
  bool shared = rootGroup == nullptr || std::string_view(rootGroup->gr_name) != "root" || rootGroup->gr_mem[0] != nullptr;
  ::setpwent();
  while (const passwd* account = ::getpwent()) shared = shared || (account->pw_gid == 0 && account->pw_uid != 0);
  ::endpwent();
  if (shared) GTEST_SKIP() << "root's group is not root's private group here";
  const std::string valid = "{\"db_url\":\"postgres://x\"}";
  auto writeConfig = [&](const fs::path& file, mode_t mode, gid_t group) {
    writeText(file, valid);
    // An owner of -1 tells lchown to leave the owner as it is, so only the group changes and a
    // refusal cannot come from ownership.
    EXPECT_EQ(::chmod(file.c_str(), mode), 0) << file;
    EXPECT_EQ(::lchown(file.c_str(), static_cast<uid_t>(-1), group), 0) << file;
  };
  auto openDirectory = [](const fs::path& dir, gid_t group) {
    // 0775 lets the group write but not others, so whether the directory is accepted depends on
    // its group alone.
    EXPECT_EQ(::chmod(dir.c_str(), 0775), 0) << dir;
    EXPECT_EQ(::lchown(dir.c_str(), static_cast<uid_t>(-1), group), 0) << dir;
  };
  // A place on the path where group write permission can occur. The element is what a refusal must
  // name, and the file is what an accepted rewrite must change; the two differ when the element is
  // a directory.
  struct Layout {
    const char* name;
    // Makes a home under dir with one element writable by group; returns
    // that element and the file the configuration is in.
    std::function<std::pair<fs::path, fs::path>(const fs::path& dir, gid_t group)> setup;
  };
  const Layout layouts[] = {
      {"the file",
       [&](const fs::path& dir, gid_t group) {
         writeConfig(dir / ".drumoconfig.json", 0664, group);
         return std::pair{dir / ".drumoconfig.json", dir / ".drumoconfig.json"};
       }},
      {"a link's target",
       [&](const fs::path& dir, gid_t group) {
         writeConfig(dir / "real.json", 0664, group);
         fs::create_symlink("real.json", dir / ".drumoconfig.json");
         return std::pair{dir / "real.json", dir / "real.json"};
       }},
      {"the home directory",
       [&](const fs::path& dir, gid_t group) {
         // The file is closed to the group, which leaves the home directory as the only element
         // under test.
         writeConfig(dir / ".drumoconfig.json", 0600, 0);
         openDirectory(dir, group);
         return std::pair{dir, dir / ".drumoconfig.json"};
       }},
      {"a dotfiles directory the file links into",
       [&](const fs::path& dir, gid_t group) {
         fs::create_directory(dir / "dotfiles");
         openDirectory(dir / "dotfiles", group);
         writeConfig(dir / "dotfiles" / "config.json", 0644, 0);
         fs::create_symlink("dotfiles/config.json", dir / ".drumoconfig.json");
         return std::pair{dir / "dotfiles", dir / "dotfiles" / "config.json"};
       }},
  };
  struct Group {
    const char* name;
    gid_t gid;
    bool accepted;
  };
  // The modes are the same for both groups, so the gid alone decides. With four layouts this makes
  // eight cases, case0 to case7.
  const Group groups[] = {
      {"root's private group", 0, true},
      {"nogroup, not root's primary group", 65534, false},
  };
  int n = 0;
  for (const auto& g : groups) {
    SCOPED_TRACE(g.name);
    for (const auto& layout : layouts) {
      SCOPED_TRACE(layout.name);
      const fs::path dir = makeDirectory("case" + std::to_string(n++), 0700);
      const auto [element, file] = layout.setup(dir, g.gid);
      // Taken before the rewrite, because afterwards the name leads to a new file that must have
      // been given this mode.
      const mode_t mode = permissions(file);
      if (!g.accepted) {
        expectRefused(dir, "open " + (dir / ".drumoconfig.json").string() + ": " + element.string() +
                               " is writable by other users");
        continue;
      }
      setHome(dir.string());
      auto config = Read();
      ASSERT_TRUE(config.has_value()) << config.error().message;
      EXPECT_EQ(config->DbUrl, "postgres://x");
      ASSERT_TRUE(config->SetUser("bob").ok());
      EXPECT_EQ(readText(file), "{\"db_url\":\"postgres://x\",\"current_user_name\":\"bob\"}");
      struct stat st {};
      ASSERT_EQ(::stat(file.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, mode);
      EXPECT_EQ(st.st_gid, 0u);
    }
  }
}

// Homes as people have them are accepted, the ones in a directory with the
// sticky bit (as /tmp) and a read-only file included.
TEST_F(ConfigFileTest, UsualHomesAreAccepted) {
  // The last three modes let the group or others write and are accepted only for their sticky bit.
  // The same bits without it, as 0777, are refused in PathsOthersCanWriteAreRefused.
  for (mode_t mode : {0700, 0755, 0750, 0711, 01777, 01770, 01733}) {
    SCOPED_TRACE(mode);
    // to_string prints the mode in decimal, so 0700 becomes home448. The names only need to
    // differ.
    const fs::path dir = makeDirectory("home" + std::to_string(mode), mode);
    writeText(dir / ".drumoconfig.json", "{\"db_url\":\"postgres://x\"}");
    setHome(dir.string());
    auto config = Read();
    ASSERT_TRUE(config.has_value()) << config.error().message;
    ASSERT_TRUE(config->SetUser("bob").ok());
    EXPECT_EQ(readText(dir / ".drumoconfig.json"), "{\"db_url\":\"postgres://x\",\"current_user_name\":\"bob\"}");
  }
  setHome(home_.string());
  writeText(path(), "{\"db_url\":\"postgres://x\"}");
  // Only the read is tried on this file. The rewrite first opens the old file for writing, which
  // 0400 denies to an ordinary user but not to root, so its outcome would depend on who runs the
  // test.
  ASSERT_EQ(::chmod(path().c_str(), 0400), 0);
  auto config = Read();
  ASSERT_TRUE(config.has_value()) << config.error().message;
  EXPECT_EQ(config->DbUrl, "postgres://x");
}

// A relative HOME is walked from the working directory, links with ".."
// in them included, and errors name what was met as walked.
TEST_F(ConfigFileTest, RelativeHomeIsWalkedFromTheWorkingDirectory) {
  // The destructor goes back to the old working directory even when an ASSERT leaves the test
  // early, and does so before TearDown deletes the directory the test had moved into.
  struct WorkingDirectory {
    std::string saved = fs::current_path().string();
    ~WorkingDirectory() { fs::current_path(saved); }
  } restore;
  fs::current_path(home_);
  makeDirectory("sub", 0700);
  writeText(home_ / "top.json", "{\"db_url\":\"postgres://top\"}");
  // The link's text counts from the directory the link is in, so from sub it leads up to top.json
  // in the test's home, not to a file above the working directory.
  fs::create_symlink("../top.json", home_ / "sub" / ".drumoconfig.json");
  makeDirectory("open", 0777);
  writeText(home_ / "open" / ".drumoconfig.json", "{}");

  setHome("sub");
  auto config = Read();
  ASSERT_TRUE(config.has_value()) << config.error().message;
  EXPECT_EQ(config->DbUrl, "postgres://top");
  ASSERT_TRUE(config->SetUser("bob").ok());
  EXPECT_EQ(readText(home_ / "top.json"), "{\"db_url\":\"postgres://top\",\"current_user_name\":\"bob\"}");

  setHome("open");
  auto refused = Read();
  ASSERT_FALSE(refused.has_value());
  // The first "open" is the failed operation and the other two are the directory, named relative
  // to the working directory just as HOME gave it.
  EXPECT_EQ(refused.error().message, "open open/.drumoconfig.json: open is writable by other users");
}

// What another user owns, a link, the file or a directory on the way, is
// refused, in a directory with the sticky bit too: there they may swap their
// own link between their file and one of ours at will. Needs root, to give
// files away.
TEST_F(ConfigFileTest, WhatAnotherUserOwnsIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  const uid_t other = 65534;  // nobody
  // lchown changes a link itself, where chown would change the file it leads to. The case that
  // gives away a link depends on this.
  auto give = [&](const fs::path& file) { EXPECT_EQ(::lchown(file.c_str(), other, other), 0) << file; };
  const RefusedCase cases[] = {
      {"the file",
       [&](const fs::path& dir) {
         writeText(dir / ".drumoconfig.json", "{}");
         give(dir / ".drumoconfig.json");
         return (dir / ".drumoconfig.json").string();
       }},
      {"the home directory",
       [&](const fs::path& dir) {
         writeText(dir / ".drumoconfig.json", "{}");
         // Given away last, after the file inside has been made. That file stays ours, so the
         // directory is the only thing to refuse.
         give(dir);
         return dir.string();
       }},
      {"the link, in a home with the sticky bit",
       [&](const fs::path& dir) {
         ::chmod(dir.c_str(), 01777);
         writeText(dir / "theirs.json", "{}");
         // The target belongs to the other user as well, but the walk meets the link first, so the
         // link is what the error must name.
         give(dir / "theirs.json");
         writeText(dir / "mine.json", "{}");
         fs::create_symlink("theirs.json", dir / ".drumoconfig.json");
         give(dir / ".drumoconfig.json");
         return (dir / ".drumoconfig.json").string();
       }},
      {"a directory on the link's way",
       [&](const fs::path& dir) {
         fs::create_directory(dir / "theirs");
         writeText(dir / "theirs" / "config.json", "{}");
         give(dir / "theirs");
         fs::create_symlink("theirs/config.json", dir / ".drumoconfig.json");
         return (dir / "theirs").string();
       }},
  };
  // With 0755 no home is writable by others to begin with, so the refusals have to come from
  // ownership. The one case that opens its home to all sets the sticky bit too, which makes that
  // mode acceptable.
  expectEachRefused(cases, 0755, "is owned by another user");
}

}  // namespace
}  // namespace drumo::config
