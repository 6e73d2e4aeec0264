// Errors as values. An Error is either "no error" (the default) or a message. Fixed errors that
// callers must recognise are created once and compared by identity (Is), never by their text.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/strings.h"

namespace wdl {

// [[nodiscard]]: an error is handled or discarded visibly, with a reason: `(void)f();  // why`.
class [[nodiscard]] Error {
 public:
  Error() = default;  // no error

  // A new error with its own identity.
  static Error New(std::string message) {
    return Error(std::make_shared<const Rep>(std::move(message)));
  }

  // A new error that reports a network time-out: back-off schedules treat it apart.
  static Error TimedOut(std::string message) {
    return Error(std::make_shared<const Rep>(std::move(message), true));
  }

  // A new error with its own identity and the kind of `cause` (a time-out stays one): for a
  // message that wraps the cause's.
  static Error Wrap(const Error& cause, std::string message) {
    return cause.timedOut() ? TimedOut(std::move(message)) : New(std::move(message));
  }

  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }
  bool timedOut() const { return rep_ != nullptr && rep_->timedOut; }

  // The message; empty for "no error".
  const std::string& message() const {
    static const std::string empty;
    return rep_ ? rep_->message : empty;
  }

  // Identity: true when both are the same error value (or both are "no error").
  bool Is(const Error& other) const { return rep_ == other.rep_; }

 private:
  struct Rep {
    explicit Rep(std::string m, bool t = false) : message(std::move(m)), timedOut(t) {}
    std::string message;
    bool timedOut;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// A value or an error. REQUIRES: value() only when ok(), error() meaningful only when !ok().
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT(google-explicit-constructor)
  Result(Error error) : v_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }

  const T& value() const& { return std::get<0>(v_); }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const T& operator*() const& { return value(); }
  T& operator*() & { return value(); }
  const T* operator->() const { return &value(); }
  T* operator->() { return &value(); }

  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// The text of a system error number as the platform's peers write it: the C library's message
// with a lower-case first letter ("no such file or directory").
inline std::string errnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = lowerAscii(text[0]);
  return text;
}

}  // namespace wdl
