// The lenient reader: a syntax check of the whole text first, then one walk
// over the (now known to be well-formed) text that fills the record.

#include <optional>
#include <string>

#include "internal/common/ascii.h"
#include "internal/common/format.h"
#include "internal/common/utf8.h"
#include "internal/config/config.h"
#include "internal/config/syntax.h"

namespace drumo::config {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether key equals the all-lower-case ASCII name under simple case
// folding. Folding maps a character to the smallest one of its folding set,
// so ASCII letters fold to upper case; the only non-ASCII characters whose
// folding set holds an ASCII letter are U+017F (long s, with S and s) and
// U+212A (Kelvin sign, with K and k). Any other non-ASCII character folds to
// a non-ASCII one and cannot match an ASCII name.
bool foldEquals(std::string_view key, std::string_view name) {
  auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
  size_t k = 0;
  for (char want : name) {
    if (k >= key.size()) return false;
    char got;
    if (static_cast<unsigned char>(key[k]) < 0x80) {
      got = upper(key[k]);
      k += 1;
    } else if (key.substr(k, 2) == "\xC5\xBF") {
      got = 'S';
      k += 2;
    } else if (key.substr(k, 3) == "\xE2\x84\xAA") {
      got = 'K';
      k += 3;
    } else {
      return false;
    }
    if (got != upper(want)) return false;
  }
  return k == key.size();
}

const char* kindOf(char first) {
  switch (first) {
    case '"': return "string";
    case '{': return "object";
    case '[': return "array";
    case 't': case 'f': return "bool";
    default: return "number";
  }
}

// Walks well-formed JSON text; nothing here re-checks the syntax.
class Decoder {
 public:
  explicit Decoder(std::string_view text) : text_(text) {}

  Result<Config> run() {
    Config config;
    skipSpace();
    char first = text_[pos_];
    if (first == '{') {
      object(config);
    } else if (first != 'n') {
      fail(Sprintf("json: cannot unmarshal %s into value of type config.Config", {kindOf(first)}));
    }
    if (error_) return *error_;
    return config;
  }

 private:
  void skipSpace() {
    while (pos_ < text_.size() && isSpace(text_[pos_])) ++pos_;
  }

  // Keeps only the first type error; reading goes on regardless.
  void fail(std::string message) {
    if (!error_) error_ = Error{std::move(message)};
  }

  void object(Config& config) {
    ++pos_;
    skipSpace();
    if (text_[pos_] == '}') {
      ++pos_;
      return;
    }
    for (;;) {
      std::string key = string();
      skipSpace();
      ++pos_;  // ':'
      skipSpace();
      member(config, key);
      skipSpace();
      if (text_[pos_++] == '}') return;
      skipSpace();  // after ','
    }
  }

  void member(Config& config, std::string_view key) {
    std::string* field = nullptr;
    std::string_view name;
    if (foldEquals(key, "db_url")) {
      field = &config.DbUrl;
      name = "db_url";
    } else if (foldEquals(key, "current_user_name")) {
      field = &config.CurrentUserName;
      name = "current_user_name";
    }
    char first = text_[pos_];
    if (field != nullptr && first == '"') {
      *field = string();
      return;
    }
    if (field != nullptr && first != 'n') {
      fail(Sprintf("json: cannot unmarshal %s into field Config.%s of type string", {kindOf(first), name}));
    }
    skipValue();
  }

  // Decodes the string at pos_: escapes resolved, surrogate pairs joined,
  // lone surrogates and bytes that start no valid UTF-8 sequence replaced.
  std::string string() {
    std::string out;
    ++pos_;
    for (;;) {
      char c = text_[pos_];
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c == '\\') {
        escape(out);
      } else if (static_cast<unsigned char>(c) < 0x80) {
        out += c;
        ++pos_;
      } else if (size_t n = ValidSequenceLength(text_, pos_); n == 0) {
        out += kReplacementChar;
        ++pos_;
      } else {
        out.append(text_.substr(pos_, n));
        pos_ += n;
      }
    }
  }

  void escape(std::string& out) {
    char c = text_[pos_ + 1];
    pos_ += 2;
    switch (c) {
      case 'b': out += '\b'; return;
      case 'f': out += '\f'; return;
      case 'n': out += '\n'; return;
      case 'r': out += '\r'; return;
      case 't': out += '\t'; return;
      case 'u': break;
      default: out += c; return;  // '"', '\\', '/'
    }
    char32_t r = hex4();
    if (r >= 0xD800 && r < 0xE000) {
      // Joined only with a directly following low surrogate escape;
      // otherwise replaced, and what follows is read on its own.
      char32_t low = 0;
      if (r < 0xDC00 && text_.substr(pos_, 2) == "\\u") {
        pos_ += 2;
        low = hex4();
        if (low >= 0xDC00 && low < 0xE000) {
          AppendUtf8(out, 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00));
          return;
        }
        pos_ -= 6;
      }
      r = 0xFFFD;
    }
    AppendUtf8(out, r);
  }

  char32_t hex4() {
    char32_t r = 0;
    for (int i = 0; i < 4; ++i) r = r * 16 + HexValue(text_[pos_++]);
    return r;
  }

  // Skips one value, nested arrays and objects included, without recursion.
  void skipValue() {
    char c = text_[pos_];
    if (c == '"') {
      skipString();
      return;
    }
    if (c != '{' && c != '[') {  // a number or a literal
      while (pos_ < text_.size() && !isDelimiter(text_[pos_])) ++pos_;
      return;
    }
    size_t depth = 0;
    do {
      c = text_[pos_];
      if (c == '"') {
        skipString();
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        --depth;
      }
      ++pos_;
    } while (depth > 0);
  }

  static bool isDelimiter(char c) { return c == ',' || c == '}' || c == ']' || isSpace(c); }

  void skipString() {
    ++pos_;
    while (text_[pos_] != '"') pos_ += text_[pos_] == '\\' ? 2 : 1;
    ++pos_;
  }

  std::string_view text_;
  size_t pos_ = 0;
  std::optional<Error> error_;
};

}  // namespace

Result<Config> decode(std::string_view text) {
  if (auto s = checkSyntax(text); !s.ok()) return s.error();
  return Decoder(text).run();
}

}  // namespace drumo::config
