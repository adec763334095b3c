// Result<T>: what a run-time operation yields, a value or the RuntimeError that ended it.
//
// Plain values; any thread.
#pragma once

#include "core/expected.hpp"
#include "runtime/runtime_error.hpp"

namespace qorv::runtime {

template <class T>
using Result = expected<T, RuntimeError>;

}  // namespace qorv::runtime
