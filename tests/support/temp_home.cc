/*
 * Creates a uniquely named directory to serve as HOME and reads and writes the configuration file
 * in it. ConfigText builds the JSON, WriteConfig passes it to WriteConfigText, and a test may call
 * the latter directly with malformed text.
 */
#include "tests/support/temp_home.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

namespace drumo::testing {

namespace {

std::string jsonString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(c));
      out += buf;
    } else {
      // The unsigned comparison above lets bytes from 0x80 up arrive here, so UTF-8 text is copied
      // unchanged; as signed chars they would be negative and pass for control bytes.
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

std::string ConfigText(std::string_view dbUrl, std::string_view currentUserName) {
  return "{\"db_url\":" + jsonString(dbUrl) + ",\"current_user_name\":" + jsonString(currentUserName) + "}";
}

TempHome::TempHome() {
  std::string pattern = (std::filesystem::temp_directory_path() / "drumo-home-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's, so pattern then holds the real path.
  if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed for " << pattern;
  path_ = pattern;
}

TempHome::~TempHome() {
  // With an error code remove_all reports failure without throwing a filesystem error out of the
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void TempHome::WriteConfig(std::string_view dbUrl, std::string_view currentUserName) const {
  WriteConfigText(ConfigText(dbUrl, currentUserName));
}

void TempHome::WriteConfigText(std::string_view text) const {
  std::ofstream file(ConfigPath(), std::ios::binary | std::ios::trunc);
  file.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!file) ADD_FAILURE() << "cannot write " << ConfigPath();
  // Owner only, whatever the mask: drumo refuses a file its group can write.
  std::error_code ec;
  std::filesystem::permissions(ConfigPath(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               ec);
}

std::optional<std::string> TempHome::ReadConfig() const {
  std::ifstream file(ConfigPath(), std::ios::binary);
  // An empty file gives an empty string, which callers can tell from a file that cannot be opened.
  if (!file) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(file), {});
}

}  // namespace drumo::testing
