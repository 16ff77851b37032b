// A temporary home directory for one test, removed with everything in it when
// the object goes away, and its drumo configuration file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace drumo::testing {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::string& Path() const { return path_; }
  std::string ConfigPath() const { return path_ + "/.drumoconfig.json"; }

  /// Writes the configuration file in the program's own compact form.
  void WriteConfig(std::string_view dbUrl, std::string_view currentUserName) const;
  /// Writes text as the configuration file, mode 0600, whatever it holds.
  void WriteConfigText(std::string_view text) const;
  /// The configuration file's bytes; absent when it cannot be read.
  std::optional<std::string> ReadConfig() const;

 private:
  std::string path_;
};

/// The configuration file's text for the two values, as the program writes it
/// (only the escapes ordinary test values need: quote, backslash, control bytes).
std::string ConfigText(std::string_view dbUrl, std::string_view currentUserName);

}  // namespace drumo::testing
