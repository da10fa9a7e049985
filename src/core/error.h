#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace qv {

// A kind marks an error so that callers can recognise it anywhere in a wrapped chain.
// Kinds are compared by identity: declare each one once as an inline constexpr value.
struct ErrorKind {
  std::string_view name;
};

inline constexpr ErrorKind kNotFound{"not found"};
inline constexpr ErrorKind kCanceled{"context canceled"};
inline constexpr ErrorKind kDeadlineExceeded{"context deadline exceeded"};
inline constexpr ErrorKind kInvalidInput{"invalid input"};
inline constexpr ErrorKind kTooLarge{"too large"};

// An error value: a message and an optional wrapped cause. The message of a wrapping error
// already contains the cause's message ("context: cause"), as an operator should read it.
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, const ErrorKind& kind) : message_(std::move(message)), kind_(&kind) {}

  // "context: cause", keeping the cause reachable for is().
  static Error wrap(std::string_view context, Error cause);
  // A message of the caller's own that keeps the cause reachable (the caller has already put the
  // cause's text where it belongs in the message).
  static Error withCause(std::string message, Error cause);
  // The same, with a kind of its own for the outer error.
  static Error withCause(std::string message, Error cause, const ErrorKind& kind);

  const std::string& message() const { return message_; }
  const ErrorKind* kind() const { return kind_; }
  const Error* cause() const { return cause_.get(); }
  bool is(const ErrorKind& kind) const;

 private:
  std::string message_;
  const ErrorKind* kind_ = nullptr;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> fail(std::string message, const ErrorKind& kind) {
  return std::unexpected(Error(std::move(message), kind));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

// An error from errno with the system's text: "<context>: <strerror>"; ENOENT is kNotFound.
Error errnoError(std::string_view context, int errnum);

}  // namespace qv
