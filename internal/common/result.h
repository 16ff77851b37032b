// Errors as values: Result<T> holds a value or an Error, Status holds nothing
// or an Error. A small type of our own rather than std::expected so that the
// parsers also build with the clang used for fuzzing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace drumo {

/// What kind of failure an error is, for the callers that act on it; the
/// message is for people, and no caller reads it to decide.
enum class ErrorKind : uint8_t {
  kClient,    ///< any failure not below: ours, libpq's, a lost connection
  kServer,    ///< the server refused the statement; sqlstate holds its code
  kCanceled,  ///< the context was cancelled, or the statement cut short
  kNoRows,    ///< a single-row read found no row
  kSilent,    ///< the server stopped answering
};

/// An error carrying the message text a user may see.
struct Error {
  explicit Error(std::string text, ErrorKind k = ErrorKind::kClient, std::string code = {})
      : message(std::move(text)), kind(k), sqlstate(std::move(code)) {}

  bool Is(ErrorKind k) const { return kind == k; }

  std::string message;
  ErrorKind kind;
  std::string sqlstate;  ///< the server's five-character code, for kServer only
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

}  // namespace drumo
