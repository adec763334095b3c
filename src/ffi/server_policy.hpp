// The session-open policy bridge: a bound server's admission decisions handed to the host.
//
// Owns: `QorvFfiServerPolicy` (the server policy that calls the host's begin callback with the
// encoded SESSION_OPEN record under a fresh request id and waits, with no time limit, for the
// host's answer), the process-wide table of pending requests with its id counter, the guard that
// removes a request when its evaluation ends, and the body of `qorv_server_policy_complete`.
//
// Threads: `evaluate` runs on the run time's workers, inside a connection task; the callback runs
// there too. `complete_server_policy_request` runs on any thread, also inside the callback. The
// request table's lock is held for map work only, never across the callback or a wait, and is
// never nested with another lock. A policy's own small lock is a leaf: `mark_closed` takes it while
// the handle store is locked, nothing is taken while holding it.
//
// Closing: once the server connection handle goes (`mark_closed`), a later evaluation denies the
// open with the cancellation text without calling the host, whose user data may already be gone.
// `finish_close` (called with no store lock held) waits for a callback that is still running on
// another thread and then cancels the requests of this policy that are still pending; a callback
// that closes its own server does not wait for itself.
//
// Cancellation: an evaluation abandoned by its connection task drops its guard, which removes the
// request; a completion for it then reports that the evaluation is gone or not pending.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "ffi/handle_store.hpp"
#include "qorv/qorv.h"
#include "runtime/server/server_config.hpp"

namespace qorv::ffi {

// Denial code of the three bridge failures (the code the profile check uses as well).
inline constexpr std::uint32_t kPolicyFailureCode = 0x10002;
inline constexpr std::string_view kPolicyEncodeFailedText =
    "failed to encode session policy input: ";
inline constexpr std::string_view kPolicyCallbackFailedText =
    "server policy begin callback failed with status ";
inline constexpr std::string_view kPolicyCancelledText =
    "server policy request was cancelled before completion";
// The longest reject text a completion may carry, in bytes after invalid UTF-8 is replaced.
inline constexpr std::size_t kMaxPolicyReasonLen = 4096;

class QorvFfiServerPolicy final : public runtime::QorvServerPolicy, public ConnectionCloseHook {
 public:
  QorvFfiServerPolicy(QorvServerPolicyBeginCallback begin, void* user_data) noexcept
      : begin_(begin), user_data_(user_data) {}

  runtime::Task<runtime::QorvServerPolicyDecision> evaluate(
      const SessionOpenMetadata& open) override;

  void mark_closed() noexcept override;
  void finish_close() noexcept override;

  bool closed() const;

 private:
  // Counts a callback about to run; false once closed.
  bool enter_callback();
  void leave_callback();

  QorvServerPolicyBeginCallback begin_;
  void* user_data_;
  mutable std::mutex mutex_;
  std::condition_variable callbacks_done_;
  bool closed_ = false;
  std::vector<std::thread::id> running_;  // one entry per callback now running
};

// The body of `qorv_server_policy_complete`.
QorvFfiStatus complete_server_policy_request(const QorvServerPolicyCompleteRequest& request);

// The id the next request will take (tests).
std::uint64_t peek_next_server_policy_request_id() noexcept;
// How many requests are pending in the process (tests).
std::size_t pending_server_policy_requests();

}  // namespace qorv::ffi
