// Error values: a message plus the chain of causes beneath it, shown as "message: cause: cause".
// Set-up operations return Result<T>; exceptions from libraries stop at the module that calls them.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace ondara {

struct Error {
  std::string message;
  std::vector<std::string> causes;  // outermost first

  // The message followed by ": " and each cause in order.
  std::string text() const;
};

// An error with no causes.
Error make_error(std::string message);

// A new error whose message is `message` and whose causes are the whole of `cause`
// (its message first), as when a step names itself over a library's failure.
Error wrap_error(std::string message, const Error& cause);

// The value of a set-up step, or why it failed.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::move(value)) {}          // NOLINT: implicit by design
  Result(Error error) : state_(std::move(error)) {}      // NOLINT: implicit by design

  bool ok() const { return std::holds_alternative<T>(state_); }
  explicit operator bool() const { return ok(); }

  T& value() { assert(ok()); return std::get<T>(state_); }
  const T& value() const { assert(ok()); return std::get<T>(state_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { assert(!ok()); return std::get<Error>(state_); }

 private:
  std::variant<T, Error> state_;
};

// Operations that only succeed or fail return an optional error: absent on success.
using MaybeError = std::optional<Error>;

}  // namespace ondara
