// The library's one early-return pair for functions that return `expected`.
//
//   QORV_TRY(check_something());      // in a plain function
//   QORV_CO_TRY(check_something());   // in a coroutine
//
// Each evaluates an expression yielding an `expected<..., E>` and, when it holds an error, leaves
// the enclosing function with that error (`E` must convert to the function's own error type).
#pragma once

#include <utility>

#include "core/expected.hpp"

#define QORV_TRY(expr)                                                \
  do {                                                                \
    if (auto qorv_try_result_ = (expr); !qorv_try_result_) {          \
      return ::qorv::unexpected(std::move(qorv_try_result_).error()); \
    }                                                                 \
  } while (0)

#define QORV_CO_TRY(expr)                                                \
  do {                                                                   \
    if (auto qorv_try_result_ = (expr); !qorv_try_result_) {             \
      co_return ::qorv::unexpected(std::move(qorv_try_result_).error()); \
    }                                                                    \
  } while (0)
