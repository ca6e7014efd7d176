// Result<T>: a value or a CoreError.
//
// The engine throws nothing across its boundary; every fallible operation
// returns a Result. Result<void> carries success or an error. The QV_TRY and
// QV_ASSIGN_OR_RETURN macros pass an error up to the caller unchanged.
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/util/error.h"

namespace qv {

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value)
      : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(CoreError error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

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
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const CoreError& error() const& {
    assert(!ok());
    return std::get<1>(state_);
  }
  CoreError&& error() && {
    assert(!ok());
    return std::get<1>(std::move(state_));
  }

 private:
  std::variant<T, CoreError> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(CoreError error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  [[nodiscard]] bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }

  const CoreError& error() const& {
    assert(!ok());
    return *error_;
  }
  CoreError&& error() && {
    assert(!ok());
    return std::move(*error_);
  }

 private:
  std::optional<CoreError> error_;
};

inline Result<void> success() { return {}; }

}  // namespace qv

#define QV_CONCAT_INNER(a, b) a##b
#define QV_CONCAT(a, b) QV_CONCAT_INNER(a, b)

// Evaluates a Result<void> expression and returns its error from the caller.
#define QV_TRY(expr)                            \
  do {                                          \
    auto qv_try_result_ = (expr);               \
    if (!qv_try_result_.ok()) {                 \
      return std::move(qv_try_result_).error(); \
    }                                           \
  } while (false)

// `QV_ASSIGN_OR_RETURN(auto page, read_page(3));` declares `page` from the
// value, or returns the error from the caller. `lhs` is a declaration, so it
// cannot stand in parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define QV_ASSIGN_OR_RETURN(lhs, expr) \
  QV_ASSIGN_OR_RETURN_IMPL(QV_CONCAT(qv_result_, __LINE__), lhs, expr)
#define QV_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                             \
  if (!tmp.ok()) {                               \
    return std::move(tmp).error();               \
  }                                              \
  lhs = std::move(tmp).value()
// NOLINTEND(bugprone-macro-parentheses)
