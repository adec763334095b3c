#include "ffi/server_policy.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <iterator>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "ffi/transport_runtime.hpp"
#include "runtime/async/one_shot.hpp"
#include "runtime/client/client.hpp"

namespace qorv::ffi {
namespace {

using runtime::QorvServerPolicyDecision;
using Sender = runtime::async::OneShotSender<QorvServerPolicyDecision>;

struct PendingRequest {
  Sender sender;
  const QorvFfiServerPolicy* owner = nullptr;  // to cancel a closed server's requests
};

struct RequestTable {
  std::mutex mutex;
  std::map<std::uint64_t, PendingRequest> pending;
};

// Never destroyed: connection tasks may still drop their guards while the process exits.
RequestTable& request_table() {
  static auto* table = new RequestTable;
  return *table;
}

std::atomic<std::uint64_t> g_next_request_id{1};

std::uint64_t take_request_id() noexcept {
  for (;;) {
    const std::uint64_t id = g_next_request_id.fetch_add(1, std::memory_order_relaxed);
    if (id != 0) return id;
  }
}

// Removes a request when its evaluation ends in any way; the sending end it held is closed then,
// outside the table's lock.
class RequestGuard {
 public:
  explicit RequestGuard(std::uint64_t id) noexcept : id_(id) {}
  RequestGuard(const RequestGuard&) = delete;
  RequestGuard& operator=(const RequestGuard&) = delete;
  ~RequestGuard() {
    std::optional<PendingRequest> removed;
    RequestTable& table = request_table();
    std::lock_guard lock(table.mutex);
    auto it = table.pending.find(id_);
    if (it == table.pending.end()) return;
    removed.emplace(std::move(it->second));
    table.pending.erase(it);
    // `removed` goes after the lock guard, outside the lock.
  }

 private:
  std::uint64_t id_;
};

QorvServerPolicyDecision denial(std::string reason) {
  return QorvServerPolicyDecision{false, kPolicyFailureCode, std::move(reason)};
}

QorvServerPolicyDecision cancelled_denial() { return denial(std::string(kPolicyCancelledText)); }

}  // namespace

bool QorvFfiServerPolicy::enter_callback() {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  running_.push_back(std::this_thread::get_id());
  return true;
}

void QorvFfiServerPolicy::leave_callback() {
  {
    std::lock_guard lock(mutex_);
    auto it = std::find(running_.begin(), running_.end(), std::this_thread::get_id());
    if (it != running_.end()) running_.erase(it);
  }
  callbacks_done_.notify_all();
}

bool QorvFfiServerPolicy::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void QorvFfiServerPolicy::mark_closed() noexcept {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

void QorvFfiServerPolicy::finish_close() noexcept {
  mark_closed();
  {
    // A callback that closes its own server (or shuts the run time down) must not wait for
    // itself: only callbacks on other threads are waited for.
    const auto self = std::this_thread::get_id();
    std::unique_lock lock(mutex_);
    callbacks_done_.wait(lock, [&] {
      return std::all_of(running_.begin(), running_.end(), [&](auto id) { return id == self; });
    });
  }
  // No callback of this policy starts any more, so no request of it can be added after this
  // sweep. Those still pending are cancelled: nobody may answer them now.
  // The entries move over as whole nodes, which allocates nothing: a close never fails halfway.
  std::map<std::uint64_t, PendingRequest> cancelled;
  {
    RequestTable& table = request_table();
    std::lock_guard lock(table.mutex);
    for (auto it = table.pending.begin(); it != table.pending.end();) {
      auto next = std::next(it);
      if (it->second.owner == this) cancelled.insert(table.pending.extract(it));
      it = next;
    }
  }
  // The sending ends close here, outside the lock: the evaluations see the cancellation.
}

runtime::Task<QorvServerPolicyDecision> QorvFfiServerPolicy::evaluate(
    const SessionOpenMetadata& open) {
  auto encoded = open.to_bytes();
  if (!encoded) {
    co_return denial(std::string(kPolicyEncodeFailedText) + encoded.error().message());
  }
  // The record stays in this frame while the request is pending.
  const std::array<std::uint8_t, SessionOpenMetadata::size> record = *encoded;

  // Counted as running before the request exists, so that a close that waits for running
  // callbacks also sees every request they could add.
  if (!enter_callback()) co_return cancelled_denial();

  auto [sender, receiver] = runtime::async::make_one_shot<QorvServerPolicyDecision>();
  std::uint64_t id = 0;
  {
    RequestTable& table = request_table();
    std::lock_guard lock(table.mutex);
    do {
      id = take_request_id();
    } while (table.pending.contains(id));
    table.pending.emplace(id, PendingRequest{std::move(sender), this});
  }
  RequestGuard guard(id);

  // The host's code may take its time: the other worker serves everything else meanwhile.
  TransportRuntime::wake_other_worker();
  const std::int32_t begun = begin_(user_data_, id, record.data(), SessionOpenMetadata::size);
  leave_callback();
  if (begun != 0) {
    std::array<char, 16> digits{};
    auto end = std::to_chars(digits.data(), digits.data() + digits.size(),
                             static_cast<std::uint32_t>(begun))
                   .ptr;
    co_return denial(std::string(kPolicyCallbackFailedText) + std::string(digits.data(), end));
  }

  std::optional<QorvServerPolicyDecision> decision = co_await receiver.receive();
  if (!decision) co_return cancelled_denial();
  co_return std::move(*decision);
}

QorvFfiStatus complete_server_policy_request(const QorvServerPolicyCompleteRequest& request) {
  const QorvFfiStatus bad = argument_status(QORV_DETAIL_POLICY_REQUEST);
  if (request.reserved[0] != 0 || request.reserved[1] != 0 || request.reserved[2] != 0 ||
      request.accept > 1 || request.request_id == 0) {
    return bad;
  }
  if (request.reason_len != 0 && request.reason == nullptr) return bad;

  QorvServerPolicyDecision decision;
  if (request.accept == 1) {
    if (request.reject_code != 0) return bad;
    decision = QorvServerPolicyDecision{true, 0, std::nullopt};
  } else {
    if (request.reject_code == 0) return bad;
    // Replacing invalid UTF-8 never makes a text shorter, so a reason longer than the limit is
    // refused before it is read; a shorter one may still grow past the limit by the replacement
    // (up to three bytes for one). The limit keeps the rejected acknowledgement within every
    // connection's frame limit: a failed write of it would end the whole connection.
    if (std::uint64_t{request.reason_len} > kMaxPolicyReasonLen) return bad;
    std::string reason = request.reason_len == 0
                             ? std::string()
                             : runtime::utf8_lossy(std::span<const std::uint8_t>(
                                   request.reason, request.reason_len));
    if (static_cast<std::uint64_t>(reason.size()) > kMaxPolicyReasonLen) return bad;
    decision = QorvServerPolicyDecision{false, request.reject_code, std::move(reason)};
  }

  std::optional<PendingRequest> taken;
  {
    RequestTable& table = request_table();
    std::lock_guard lock(table.mutex);
    auto it = table.pending.find(request.request_id);
    if (it == table.pending.end()) return handle_conflict_status(QORV_DETAIL_POLICY_NOT_PENDING);
    taken.emplace(std::move(it->second));
    table.pending.erase(it);
  }
  if (!taken->sender.send(std::move(decision))) {
    return handle_conflict_status(QORV_DETAIL_POLICY_GONE);
  }
  return status_ok();
}

std::uint64_t peek_next_server_policy_request_id() noexcept {
  return g_next_request_id.load(std::memory_order_relaxed);
}

std::size_t pending_server_policy_requests() {
  RequestTable& table = request_table();
  std::lock_guard lock(table.mutex);
  return table.pending.size();
}

}  // namespace qorv::ffi
