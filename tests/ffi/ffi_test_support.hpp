// Helpers shared by the C interface tests.
#pragma once

#include <cstring>

#include "ffi/status.hpp"
#include "qorv/qorv.h"

namespace qorv::ffi::testing {

// A field of a packed record by value: gtest's macros bind references, and 64-bit fields and
// pointers of the 4-byte-packed records may sit at addresses that are not 8-byte aligned.
template <class T>
constexpr T val(T value) noexcept {
  return value;
}

// A record filled with 0xAA, to show afterwards that a failing call wrote nothing into it.
template <class T>
T filled() noexcept {
  T record;
  std::memset(&record, 0xAA, sizeof record);
  return record;
}

template <class T>
bool untouched(const T& record) noexcept {
  const T expected = filled<T>();
  return std::memcmp(&record, &expected, sizeof record) == 0;
}

}  // namespace qorv::ffi::testing
