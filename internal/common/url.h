// URI references as feed URLs are accepted and stored: a lenient reading of
// RFC 3986 shapes that checks the pieces and writes the URL out again in a
// canonical stored form. Pure functions, no I/O.
#pragma once

#include <string>
#include <string_view>

#include "internal/common/result.h"

namespace drumo {

/// A parsed URL. Every piece holds the text as typed (already checked);
/// String() applies the re-encoding rules of the stored form.
struct URL {
  std::string scheme;  // lower-cased, without ":"; empty when there is none
  std::string opaque;  // remainder after "scheme:" that does not start with "/"
  bool has_authority = false;  // the text carried "//" and an authority
  bool has_userinfo = false;   // the authority held an "@"
  std::string userinfo;        // before the last "@" of the authority
  std::string host;            // after it, port included
  std::string path;
  bool has_query = false;  // a "?" was present, even with nothing after it
  std::string query;
  std::string fragment;  // empty when absent or empty

  /// The stored form.
  std::string String() const;
};

/// Parses text as a URI reference; fails with "invalid URL" and a reason.
Result<URL> ParseURL(std::string_view text);

}  // namespace drumo
