// Helpers shared by the C interface tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "ffi/handle_store.hpp"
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

// A connection and a session entry of one role with no role objects behind them, placed straight
// into the process-wide store for the tests of store-level behaviour: connection {1, key, 3,
// connection_check}, session {2, key, 4, 0} with wire session id 77. Keys are unique within the
// process, since every test shares the one store. Close with `close()` (the connection sweep).
struct StoredSession {
  static constexpr std::uint32_t kWireSessionId = 77;
  QorvHandle connection{};
  QorvHandle session{};

  // Fails the test (fatally) when an insert is refused.
  void enter(QorvFfiRole role, std::uint32_t connection_check = 0) {
    static std::atomic<std::uint64_t> next_key{7'000'000};
    const std::uint64_t key = ++next_key;
    connection = make_handle(QORV_HANDLE_CONNECTION, key, 3, connection_check);
    session = make_handle(QORV_HANDLE_SESSION, key, 4);
    auto store = handle_store();
    ASSERT_EQ(status_text(store->insert(connection, ConnectionResource{role, nullptr})),
              status_text(status_ok()));
    ASSERT_EQ(status_text(store->insert(
                  session, SessionResource{role, nullptr, connection, kWireSessionId})),
              status_text(status_ok()));
  }

  // An operation entry of the session under a library-chosen id, written to `*out` before the
  // insert is checked; `server_operation` null makes a client operation.
  void add_operation(std::uint64_t operation_id, std::uint32_t frame_id,
                     std::shared_ptr<void> server_operation, QorvHandle* out) const {
    auto store = handle_store();
    *out = make_handle(QORV_HANDLE_OPERATION, store->next_handle_id(QORV_HANDLE_OPERATION),
                       session.generation);
    ASSERT_EQ(status_text(store->insert(*out, OperationResource{operation_id, session, frame_id,
                                                                std::move(server_operation)})),
              status_text(status_ok()));
  }

  void close() const { handle_store()->close_connection(connection); }
};

}  // namespace qorv::ffi::testing

#define EXPECT_STATUS(actual, c, f, v, d)              \
  EXPECT_EQ(::qorv::ffi::testing::status_text(actual), \
            ::qorv::ffi::testing::status_text(QorvFfiStatus{c, f, v, d}))
