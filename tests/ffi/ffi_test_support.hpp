// Helpers shared by the C interface tests.
#pragma once

#include <cstring>
#include <string>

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

// A status as "{code, family, value, detail}", so a failed comparison shows all four words.
inline std::string status_text(const QorvFfiStatus& s) {
  return "{" + std::to_string(s.code) + ", " + std::to_string(s.family) + ", " +
         std::to_string(s.value) + ", " + std::to_string(s.detail) + "}";
}

}  // namespace qorv::ffi::testing

#define EXPECT_STATUS(actual, c, f, v, d)                     \
  EXPECT_EQ(::qorv::ffi::testing::status_text(actual),         \
            ::qorv::ffi::testing::status_text(QorvFfiStatus{c, f, v, d}))
