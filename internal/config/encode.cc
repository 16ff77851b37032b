// The writer: the record as compact JSON with both members in fixed order.

#include <string>

#include "internal/common/ascii.h"
#include "internal/common/utf8.h"
#include "internal/config/config.h"

namespace drumo::config {

namespace {

// Appends text as a JSON string. Besides what JSON requires, <, > and & are
// escaped (safe to embed in HTML), U+2028 and U+2029 are escaped (line
// breaks to JavaScript) and each byte that starts no valid UTF-8 sequence
// becomes \ufffd, so the file is always valid UTF-8.
void appendString(std::string& out, std::string_view text) {
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kLowerHexDigits[c >> 4];
            out += kLowerHexDigits[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t n = ValidSequenceLength(text, i);
    std::string_view sequence = text.substr(i, n);
    if (n == 0) {
      out += "\\ufffd";
      n = 1;
    } else if (sequence == "\xE2\x80\xA8") {
      out += "\\u2028";
    } else if (sequence == "\xE2\x80\xA9") {
      out += "\\u2029";
    } else {
      out += sequence;
    }
    i += n;
  }
  out += '"';
}

}  // namespace

std::string encode(const Config& config) {
  std::string out = "{\"db_url\":";
  appendString(out, config.DbUrl);
  out += ",\"current_user_name\":";
  appendString(out, config.CurrentUserName);
  out += '}';
  return out;
}

}  // namespace drumo::config
