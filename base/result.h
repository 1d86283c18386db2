// Errors are values: every fallible function returns a Result<T> or a Status.
#pragma once

#include <cassert>
#include <concepts>
#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace orv {

// What an error may carry besides its text, for callers that tell failures
// apart: each kind of detail is a type of its own that derives from this.
struct ErrorDetail {
  virtual ~ErrorDetail() = default;
};

// An error carries the text shown to users and, optionally, a typed detail
// (for example the service client's error record) that callers can inspect.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  template <std::derived_from<ErrorDetail> Detail>
  Error(std::string message, Detail detail)
      : message_(std::move(message)), detail_(std::make_shared<const Detail>(std::move(detail))) {}

  const std::string& message() const { return message_; }

  // The detail when it is a T, else null.
  template <std::derived_from<ErrorDetail> T>
  const T* detailAs() const {
    return dynamic_cast<const T*>(detail_.get());
  }

 private:
  std::string message_;
  std::shared_ptr<const ErrorDetail> detail_;  // shared: errors are copied as they travel up
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(state_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(state_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(state_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const {
    assert(!ok());
    return std::get<1>(state_);
  }
  // Moves the error out (the result is left without a usable error).
  Error takeError() { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}  // NOLINT

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const {
    assert(failed_);
    return error_;
  }
  Error takeError() { return std::move(error_); }

 private:
  Error error_;
  bool failed_ = false;
};

using Status = Result<void>;

inline Status Ok() { return {}; }

}  // namespace orv

// Returns the error of a failed Status or Result from the enclosing function.
#define ORV_RETURN_IF_ERROR(expr)                          \
  do {                                                     \
    auto orv_status_ = (expr);                             \
    if (!orv_status_.ok()) return std::move(orv_status_).takeError(); \
  } while (0)
