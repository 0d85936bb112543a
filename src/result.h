// Result<T>: a value or a ModuleError. Written without <expected> so that clang 14 (libFuzzer)
// and g++ compile the same code.
#pragma once

#include <cassert>
#include <optional>
#include <utility>
#include <variant>

#include "error.h"

namespace zx {

// Holds exactly one of a T or a ModuleError. [[nodiscard]] makes the compiler warn when a caller
// drops a result, and with it a failure.
template <class T>
class [[nodiscard]] Result {
 public:
  // Both constructors are implicit, so a function can return either a T or a ModuleError directly.
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(ModuleError error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // On a failed result std::get throws std::bad_variant_access, so test ok() first.
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  ModuleError& error() & { return std::get<1>(state_); }
  const ModuleError& error() const& { return std::get<1>(state_); }
  ModuleError&& error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, ModuleError> state_;
};

// Success is the empty optional, so `return {};` reports success.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(ModuleError error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  // Only for a failed status: dereferencing an empty optional is undefined, where the general
  // template would throw.
  ModuleError& error() & { return *error_; }
  const ModuleError& error() const& { return *error_; }
  ModuleError&& error() && { return std::move(*error_); }

 private:
  std::optional<ModuleError> error_;
};

using Status = Result<void>;

}  // namespace zx

// Propagate a failure to the caller: ZX_TRY(expr) for Status, ZX_ASSIGN(var, expr) for values.
#define ZX_CONCAT_INNER(a, b) a##b
// The extra step expands __LINE__ before ## pastes it, giving each ZX_ASSIGN line its own
// temporary.
#define ZX_CONCAT(a, b) ZX_CONCAT_INNER(a, b)
// Being one statement, it can be the body of an unbraced `for` or `if`.
#define ZX_TRY(expr)                                                    \
  do {                                                                  \
    auto&& zx_try_result_ = (expr);                                     \
    if (!zx_try_result_.ok()) return std::move(zx_try_result_).error(); \
  } while (0)
// Expands to several statements so that `decl` stays in scope; it needs braces under an `if`.
#define ZX_ASSIGN_IMPL(tmp, decl, expr)         \
  auto tmp = (expr);                            \
  if (!tmp.ok()) return std::move(tmp).error(); \
  decl = std::move(tmp).value()
#define ZX_ASSIGN(decl, expr) ZX_ASSIGN_IMPL(ZX_CONCAT(zx_assign_, __LINE__), decl, expr)
