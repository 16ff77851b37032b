#include "internal/config/syntax.h"

#include <string>
#include <vector>

#include "internal/common/ascii.h"
#include "internal/common/format.h"

namespace drumo::config {

namespace {

// Deepest nesting of arrays and objects the reader accepts.
constexpr size_t kMaxDepth = 10000;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// How an offending byte is shown between single quotes in a syntax error.
std::string quoteChar(unsigned char c) {
  switch (c) {
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    case '\a': return "'\\a'";
    case '\b': return "'\\b'";
    case '\f': return "'\\f'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\v': return "'\\v'";
    default: break;
  }
  std::string shown;
  if (c < 0x20 || c == 0x7F) {
    shown = {'\\', 'x', kLowerHexDigits[c >> 4], kLowerHexDigits[c & 0xF]};
  } else if (c < 0x7F) {
    shown = {static_cast<char>(c)};
  } else if (c <= 0xA0 || c == 0xAD) {
    shown = {'\\', 'u', '0', '0', kLowerHexDigits[c >> 4], kLowerHexDigits[c & 0xF]};
  } else {
    // The Latin-1 character of that code, as UTF-8.
    shown = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
  }
  return "'" + shown + "'";
}

// Walks the text once, keeping the open arrays and objects on an explicit
// stack so that deep nesting cannot exhaust the call stack.
class Checker {
 public:
  explicit Checker(std::string_view text) : text_(text) {}

  Status run() {
    for (;;) {
      if (auto s = value(); !s.ok()) return s;
      if (needValue_) continue;
      if (auto s = afterValue(); !s.ok()) return s;
      if (!needValue_) return Status();
    }
  }

 private:
  enum class Open { Array, Object };

  bool atEnd() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  void skipSpace() {
    while (!atEnd() && isSpace(peek())) ++pos_;
  }

  static Error endOfInput() { return Error{"unexpected end of JSON input"}; }
  Error invalid(std::string_view context) const {
    return Error{Sprintf("invalid character %s %s", {quoteChar(static_cast<unsigned char>(peek())), context})};
  }

  // Reads one value, or only the opening of an array or object; in that case
  // needValue_ tells the caller that a value (the first element or member
  // value) comes next, else the caller goes on after a complete value.
  Status value() {
    needValue_ = false;
    skipSpace();
    if (atEnd()) return endOfInput();
    switch (peek()) {
      case '{':
        if (auto s = open(Open::Object); !s.ok()) return s;
        skipSpace();
        if (atEnd()) return endOfInput();
        if (peek() == '}') {
          close();
          return Status();
        }
        return memberKey();
      case '[':
        if (auto s = open(Open::Array); !s.ok()) return s;
        skipSpace();
        if (atEnd()) return endOfInput();
        if (peek() == ']') {
          close();
          return Status();
        }
        needValue_ = true;
        return Status();
      case '"':
        return string();
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        if (peek() == '-' || IsDigit(peek())) return number();
        return invalid("looking for beginning of value");
    }
  }

  // After a complete value: closes finished arrays and objects until a comma
  // asks for the next value or the top-level value is complete.
  Status afterValue() {
    for (;;) {
      skipSpace();
      if (open_.empty()) {
        if (atEnd()) return Status();
        return invalid("after top-level value");
      }
      if (atEnd()) return endOfInput();
      if (open_.back() == Open::Array) {
        if (peek() == ',') {
          ++pos_;
          needValue_ = true;
          return Status();
        }
        if (peek() != ']') return invalid("after array element");
        close();
      } else {
        if (peek() == ',') {
          ++pos_;
          skipSpace();
          if (atEnd()) return endOfInput();
          return memberKey();
        }
        if (peek() != '}') return invalid("after object key:value pair");
        close();
      }
    }
  }

  Status open(Open kind) {
    open_.push_back(kind);
    if (open_.size() > kMaxDepth) return invalid("exceeded max depth");
    ++pos_;
    return Status();
  }

  void close() {
    open_.pop_back();
    ++pos_;
  }

  // At the start of a member: the key, white space and the colon.
  Status memberKey() {
    if (peek() != '"') return invalid("looking for beginning of object key string");
    if (auto s = string(); !s.ok()) return s;
    skipSpace();
    if (atEnd()) return endOfInput();
    if (peek() != ':') return invalid("after object key");
    ++pos_;
    needValue_ = true;
    return Status();
  }

  Status string() {
    ++pos_;
    for (;;) {
      if (atEnd()) return endOfInput();
      char c = peek();
      if (c == '"') {
        ++pos_;
        return Status();
      }
      if (static_cast<unsigned char>(c) < 0x20) return invalid("in string literal");
      ++pos_;
      if (c != '\\') continue;
      if (atEnd()) return endOfInput();
      switch (peek()) {
        case 'b': case 'f': case 'n': case 'r': case 't':
        case '\\': case '/': case '"':
          ++pos_;
          break;
        case 'u':
          ++pos_;
          for (int i = 0; i < 4; ++i, ++pos_) {
            if (atEnd()) return endOfInput();
            if (!IsHexDigit(peek())) return invalid("in \\u hexadecimal character escape");
          }
          break;
        default:
          return invalid("in string escape code");
      }
    }
  }

  Status literal(std::string_view word) {
    ++pos_;
    for (size_t i = 1; i < word.size(); ++i, ++pos_) {
      if (atEnd()) return endOfInput();
      if (peek() != word[i]) {
        return invalid(Sprintf("in literal %s (expecting '%s')", {word, word.substr(i, 1)}));
      }
    }
    return Status();
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)? ; the byte after it is
  // judged by whatever follows a value.
  Status number() {
    if (peek() == '-') {
      ++pos_;
      if (atEnd()) return endOfInput();
      if (!IsDigit(peek())) return invalid("in numeric literal");
    }
    if (peek() == '0') {
      ++pos_;
    } else {
      skipDigits();
    }
    if (!atEnd() && peek() == '.') {
      ++pos_;
      if (atEnd()) return endOfInput();
      if (!IsDigit(peek())) return invalid("after decimal point in numeric literal");
      skipDigits();
    }
    if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (!atEnd() && (peek() == '+' || peek() == '-')) ++pos_;
      if (atEnd()) return endOfInput();
      if (!IsDigit(peek())) return invalid("in exponent of numeric literal");
      skipDigits();
    }
    return Status();
  }

  void skipDigits() {
    while (!atEnd() && IsDigit(peek())) ++pos_;
  }

  std::string_view text_;
  size_t pos_ = 0;
  std::vector<Open> open_;
  bool needValue_ = false;
};

}  // namespace

Status checkSyntax(std::string_view text) { return Checker(text).run(); }

}  // namespace drumo::config
