// Outcome<T>: what a step of the command layer gives back, a value or the
// error text the page sees.
//
// The engine speaks CoreError (core/util/result.h); the command layer speaks the
// page's words, so its errors are plain texts, already worded for the page.
// Outcome<void> carries success or such a text. Use app_error(text) to fail:
// it keeps the two string cases of Outcome<std::string> apart.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace qv::app {

// The error text of a failed step, as the page will read it.
struct AppError {
  std::string text;
};

[[nodiscard]] inline AppError app_error(std::string text) { return AppError{std::move(text)}; }

template <typename T>
class [[nodiscard]] Outcome {
 public:
  Outcome(T value)
      : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Outcome(AppError error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  [[nodiscard]] bool ok() const { return state_.index() == 0; }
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

  const std::string& error() const& {
    assert(!ok());
    return std::get<1>(state_).text;
  }
  std::string&& error() && {
    assert(!ok());
    return std::move(std::get<1>(state_).text);
  }

 private:
  std::variant<T, AppError> state_;
};

template <>
class [[nodiscard]] Outcome<void> {
 public:
  Outcome() = default;
  Outcome(AppError error) : error_(std::move(error.text)) {}  // NOLINT: implicit by design

  [[nodiscard]] bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }

  const std::string& error() const& {
    assert(!ok());
    return *error_;
  }
  std::string&& error() && {
    assert(!ok());
    return std::move(*error_);
  }

 private:
  std::optional<std::string> error_;
};

}  // namespace qv::app
