#include "ffi/transport_store.hpp"

#include <atomic>
#include <chrono>
#include <limits>
#include <map>
#include <mutex>
#include <utility>

#include "core/handshake.hpp"
#include "quic/quic.hpp"

namespace qorv::ffi {

namespace {

using runtime::Result;
using runtime::RuntimeError;
using runtime::RuntimePacket;
using runtime::Task;

// Its address, mixed with two tags, gives the check word.
const unsigned char kTransportInstanceMarker = 0;
constexpr std::uint64_t kCheckTagA = 0x7172'6f76'7472'6e73ull;
constexpr std::uint64_t kCheckTagB = 0x9e37'79b9'7f4a'7c15ull;

struct TransportStore {
  std::mutex mutex;
  // Every id ever handed out, by (kind, id).
  std::map<std::pair<std::uint32_t, std::uint64_t>, TransportSlot> slots;
  // Ids whose slot is empty, per kind; the last pushed is taken first.
  std::map<std::uint32_t, std::vector<std::uint64_t>> free_ids;
};

// Never destroyed: late callers may still use it while the process exits.
TransportStore& transport_store() {
  static auto* store = new TransportStore;
  return *store;
}

std::atomic<std::uint64_t> g_next_transport_handle{1};

// Handle fields are read by value: the record is packed and its 64-bit id may be misaligned.
std::pair<std::uint32_t, std::uint64_t> slot_key(const QorvHandle& handle) noexcept {
  const std::uint32_t kind = handle.kind;
  const std::uint64_t id = handle.id;
  return {kind, id};
}

bool has_resource_kind(const TransportResource& resource, std::uint32_t kind) noexcept {
  switch (kind) {
    case kKindTransportConnection:
      return std::holds_alternative<SharedConnection>(resource);
    case kKindTransportListener:
      return std::holds_alternative<SharedListener>(resource);
    case kKindSecurityConfig:
      return std::holds_alternative<TransportSecurityConfig>(resource);
    default:
      return false;
  }
}

// `TransportStore::close` with the store locked.
Mapped<std::optional<TransportResource>> close_locked(TransportStore& store,
                                                      const QorvHandle& handle) {
  if (handle.check != transport_check_word()) return unexpected(handle_status(handle.kind));
  auto it = store.slots.find(slot_key(handle));
  if (it == store.slots.end()) return unexpected(handle_status(handle.kind));
  TransportSlot& slot = it->second;
  if (slot.generation != handle.generation || slot.closed) {
    return unexpected(handle_status(handle.kind));
  }
  // The id is listed as free before the slot is emptied: a failed allocation leaves both as they
  // were.
  if (slot.resource && slot.generation < kRetiredGeneration) {
    store.free_ids[handle.kind].push_back(std::uint64_t{handle.id});
  }
  std::optional<TransportResource> taken = std::move(slot.resource);
  slot.resource.reset();
  return taken;
}

// The lookup shared by the three getters: a copy of the resource (shared references for
// connections and listeners).
Mapped<TransportResource> lookup(const QorvHandle& handle, std::uint32_t kind) {
  if (handle.kind != kind || handle.id == 0 || handle.generation == 0) {
    return unexpected(handle_status(kind));
  }
  auto& store = transport_store();
  std::lock_guard lock(store.mutex);
  if (handle.check != transport_check_word()) return unexpected(handle_status(kind));
  auto it = store.slots.find(slot_key(handle));
  if (it == store.slots.end() || it->second.generation != handle.generation ||
      !it->second.resource || !has_resource_kind(*it->second.resource, kind)) {
    return unexpected(handle_status(kind));
  }
  return *it->second.resource;
}

bool valid_utf8(const std::uint8_t* p, std::size_t n) noexcept {
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c == 0xE0) {
      len = 3, lo = 0xA0;
    } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
      len = 3;
    } else if (c == 0xED) {
      len = 3, hi = 0x9F;  // no surrogates
    } else if (c == 0xF0) {
      len = 4, lo = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3) {
      len = 4;
    } else if (c == 0xF4) {
      len = 4, hi = 0x8F;  // nothing above U+10FFFF
    } else {
      return false;
    }
    if (n - i < len) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if (p[i + k] < 0x80 || p[i + k] > 0xBF) return false;
    }
    i += len;
  }
  return true;
}

}  // namespace

std::uint32_t transport_check_word() noexcept {
  static const std::uint32_t word = [] {
    std::uint64_t x = reinterpret_cast<std::uintptr_t>(&kTransportInstanceMarker) ^ kCheckTagA;
    // splitmix64's finaliser spreads the address bits over the whole word.
    x += kCheckTagB;
    x = (x ^ (x >> 30)) * 0xbf58'476d'1ce4'e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d0'49bb'1331'11ebull;
    x ^= x >> 31;
    const auto folded = static_cast<std::uint32_t>(x ^ (x >> 32));
    return folded == 0 ? 1u : folded;
  }();
  return word;
}

Mapped<QorvHandle> insert_resource(std::uint32_t kind, TransportResource resource,
                                   std::optional<std::uint64_t> runtime_epoch) {
  auto& store = transport_store();
  std::optional<TransportResource> refused;  // dropped after the lock is released
  QorvHandle handle{kind, 0, 0, transport_check_word()};
  {
    std::lock_guard lock(store.mutex);
    if (runtime_epoch && *runtime_epoch != current_runtime_epoch()) {
      // Made on a run time that a shutdown has stopped: its I/O would never run again.
      refused.emplace(std::move(resource));
    } else {
      auto free = store.free_ids.find(kind);
      if (free != store.free_ids.end() && !free->second.empty()) {
        const std::uint64_t id = free->second.back();
        free->second.pop_back();
        TransportSlot& slot = store.slots.at({kind, id});
        slot.generation += 1;
        slot.resource.emplace(std::move(resource));
        slot.closed = false;
        handle.id = id;
        handle.generation = slot.generation;
      } else {
        const std::uint64_t id = g_next_transport_handle.fetch_add(1, std::memory_order_relaxed);
        // The slot is made before the resource moves in: when that allocation fails, the resource
        // is still the caller's and goes after the lock is released.
        TransportSlot& slot = store.slots[{kind, id}];
        slot.resource.emplace(std::move(resource));
        slot.generation = 1;
        slot.closed = false;
        handle.id = id;
        handle.generation = 1;
      }
    }
  }
  if (refused) return unexpected(kStatusTaskLost);
  return handle;
}

Mapped<std::optional<TransportResource>> remove_resource(const QorvHandle& handle) {
  auto& store = transport_store();
  std::lock_guard lock(store.mutex);
  return close_locked(store, handle);
}

void restore_resource(const QorvHandle& handle, TransportResource resource) {
  auto& store = transport_store();
  std::lock_guard lock(store.mutex);
  auto it = store.slots.find(slot_key(handle));
  if (it == store.slots.end()) return;
  TransportSlot& slot = it->second;
  if (slot.generation != handle.generation || slot.closed || slot.resource) return;
  auto free = store.free_ids.find(handle.kind);
  if (free != store.free_ids.end()) {
    // The id was listed as free when its resource was taken: it is in use again.
    std::erase(free->second, std::uint64_t{handle.id});
  }
  slot.resource.emplace(std::move(resource));
}

Mapped<SharedConnection> get_connection(const QorvHandle& handle) {
  auto r = lookup(handle, kKindTransportConnection);
  if (!r) return unexpected(r.error());
  return std::get<SharedConnection>(std::move(*r));
}

Mapped<SharedListener> get_listener(const QorvHandle& handle) {
  auto r = lookup(handle, kKindTransportListener);
  if (!r) return unexpected(r.error());
  return std::get<SharedListener>(std::move(*r));
}

Mapped<TransportSecurityConfig> get_security_config(const QorvHandle& handle) {
  auto r = lookup(handle, kKindSecurityConfig);
  if (!r) return unexpected(r.error());
  return std::get<TransportSecurityConfig>(std::move(*r));
}

ShutdownTake empty_transport_store_for_shutdown() {
  ShutdownTake take;
  auto& store = transport_store();
  std::lock_guard lock(store.mutex);
  // Room for everything taken and every id freed is made before the first slot is emptied: past
  // this point nothing allocates.
  std::map<std::uint32_t, std::size_t> freed;
  std::size_t held = 0;
  for (const auto& [key, slot] : store.slots) {
    if (!slot.resource) continue;
    ++held;
    if (slot.generation < kRetiredGeneration) ++freed[key.first];
  }
  take.resources.reserve(held);
  for (const auto& [kind, count] : freed) {
    auto& ids = store.free_ids[kind];
    ids.reserve(ids.size() + count);
  }
  for (auto& [key, slot] : store.slots) {
    if (slot.resource) {
      take.resources.push_back(std::move(*slot.resource));
      slot.resource.reset();
      if (slot.generation < kRetiredGeneration) store.free_ids[key.first].push_back(key.second);
    }
    slot.closed = true;
  }
  // Taken under the store lock, so that an object made on the old run time can no longer enter
  // the store once it has been emptied.
  take.runtime = take_runtime_for_shutdown();
  return take;
}

Mapped<std::string> copied_utf8(const std::uint8_t* ptr, std::uint32_t len,
                                std::uint32_t invalid_detail) {
  if (len == 0) return std::string();
  if (ptr == nullptr) return unexpected(argument_status(QORV_DETAIL_NULL_WITH_LENGTH));
  if (!valid_utf8(ptr, len)) return unexpected(argument_status(invalid_detail));
  return std::string(reinterpret_cast<const char*>(ptr), len);
}

// ---------------------------------------------------------------------------------------------
// Connections and the probe answer.

SharedConnection wrap_connection(RuntimeRef rt, std::unique_ptr<runtime::FramedTransport> transport,
                                 std::uint32_t max_frame_len) {
  TransportConnectionState state;
  state.transport_kind = transport->transport_kind();
  state.transport = std::make_unique<ProbeAwareTransport>(std::move(transport));
  state.max_frame_len = max_frame_len;
  return std::make_shared<TransportConnection>(std::move(rt), std::move(state));
}

std::uint64_t wall_clock_unix_us() noexcept {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
  if (us < 0) return 0;
  return static_cast<std::uint64_t>(us);
}

Result<RuntimePacket> probe_answer(const RuntimePacket& probe) {
  auto meta = TransportProbeMetadata::parse(probe.metadata);
  if (!meta) return unexpected(RuntimeError::protocol(std::move(meta).error()));
  if (meta->probe_payload_len != probe.body.size()) {
    return unexpected(RuntimeError::protocol(QorvError::field_length_mismatch(
        "transport_probe.probe_payload_bytes", meta->probe_payload_len, probe.body.size())));
  }
  TransportProbeAckMetadata ack;
  ack.probe_id = meta->probe_id;
  ack.responded_unix_us = wall_clock_unix_us();
  auto ack_bytes = ack.to_bytes();
  if (!ack_bytes) return unexpected(RuntimeError::protocol(std::move(ack_bytes).error()));
  auto answer = RuntimePacket::make(CommonHeader::for_message(MessageType::TransportProbeAck),
                                    runtime::Bytes(ack_bytes->begin(), ack_bytes->end()), {});
  if (!answer) return unexpected(RuntimeError::protocol(std::move(answer).error()));
  return std::move(*answer);
}

Task<Result<RuntimePacket>> ProbeAwareTransport::read_packet() {
  for (;;) {
    if (owed_answer_) {
      const RuntimePacket answer = *owed_answer_;
      // Throws before anything is written when this read is being abandoned; the answer then stays
      // owed. Once started, a write always queues the whole frame.
      auto write = inner_->write_packet(answer);
      auto written = co_await std::move(write);
      owed_answer_.reset();
      if (!written) co_return unexpected(std::move(written).error());
    }
    auto read = inner_->read_packet();
    auto frame = co_await std::move(read);
    if (!frame) co_return frame;
    if (frame->header.message_type != MessageType::TransportProbe) co_return frame;
    auto answer = probe_answer(*frame);
    if (!answer) co_return unexpected(std::move(answer).error());
    owed_answer_ = std::move(*answer);
  }
}

// ---------------------------------------------------------------------------------------------
// Role adapters.

Task<Result<RuntimePacket>> RoleTransport::read_packet() {
  auto connection = connection_;
  auto lock = connection->mutex().lock();
  auto guard = co_await std::move(lock);
  auto& state = connection->state();
  if (!state.pending.empty()) {
    RuntimePacket frame = std::move(state.pending.front());
    state.pending.pop_front();
    co_return frame;
  }
  if (state.deferred_failure) {
    RuntimeError failure = std::move(*state.deferred_failure);
    state.deferred_failure.reset();
    co_return unexpected(std::move(failure));
  }
  // The wait for the next frame runs without the mutex: the connection driver keeps a read
  // pending while it writes, and a write waiting for a read that holds the mutex would wait for
  // ever (no request goes out, so no answer comes in). The handle has left the store by the time
  // the role reads, so no bare-transport call can use the connection meanwhile.
  runtime::FramedTransport& transport = *state.transport;
  guard.unlock();
  auto read = transport.read_packet();
  auto frame = co_await std::move(read);
  co_return frame;
}

Task<Result<void>> RoleTransport::write_packet(const RuntimePacket& packet) {
  auto connection = connection_;
  auto lock = connection->mutex().lock();
  auto guard = co_await std::move(lock);
  auto write = connection->state().transport->write_packet(packet);
  auto result = co_await std::move(write);
  co_return result;
}

bool RoleTransport::try_write_packet(const RuntimePacket& packet) {
  auto guard = connection_->mutex().try_lock();
  return guard && connection_->state().transport->try_write_packet(packet);
}

bool RoleTransport::try_write_packet_owned(RuntimePacket& packet) {
  auto guard = connection_->mutex().try_lock();
  return guard && connection_->state().transport->try_write_packet_owned(packet);
}

std::optional<runtime::WorkStrand> RoleTransport::work_strand() const {
  auto guard = connection_->mutex().try_lock();
  if (!guard) return std::nullopt;
  return connection_->state().transport->work_strand();
}

Task<Result<void>> RoleTransport::close() {
  auto connection = connection_;
  auto lock = connection->mutex().lock();
  auto guard = co_await std::move(lock);
  auto op = connection->state().transport->close();
  auto result = co_await std::move(op);
  co_return result;
}

Task<Result<std::unique_ptr<runtime::FramedTransport>>> accept_on(SharedListener listener) {
  auto lock = listener->accept_mutex().lock();
  auto guard = co_await std::move(lock);
  auto accept = listener->listener().accept();
  auto result = co_await std::move(accept);
  co_return result;
}

Task<Result<std::unique_ptr<runtime::FramedTransport>>> RoleListener::accept() {
  // The server role that takes the connection holds it to hello-sized frames until its hello.
  auto accept = accept_on(listener_);
  auto result = co_await std::move(accept);
  co_return result;
}

Mapped<std::unique_ptr<RoleTransport>> role_transport(const QorvHandle& handle) {
  auto connection = get_connection(handle);
  if (!connection) return unexpected(connection.error());
  auto guard = (*connection)->mutex().try_lock();
  if (!guard) {
    return unexpected(runtime_status(QORV_STATUS_STATE_CONFLICT, QORV_DETAIL_TRANSPORT_BUSY));
  }
  const auto kind = (*connection)->state().transport_kind;
  guard->unlock();
  return std::make_unique<RoleTransport>(std::move(*connection), kind);
}

Mapped<std::unique_ptr<RoleListener>> role_listener(const QorvHandle& handle) {
  auto listener = get_listener(handle);
  if (!listener) return unexpected(listener.error());
  return std::make_unique<RoleListener>(std::move(*listener));
}

namespace {

Mapped<void> consume(const QorvHandle& handle, std::uint32_t kind) {
  if (handle.kind != kind) return unexpected(handle_status(kind));
  auto taken = remove_resource(handle);
  if (!taken) return unexpected(taken.error());
  if (!*taken || !has_resource_kind(**taken, kind)) return unexpected(handle_status(kind));
  return {};
}

}  // namespace

Mapped<void> consume_role_transport(const QorvHandle& handle) {
  return consume(handle, kKindTransportConnection);
}

Mapped<void> consume_role_listener(const QorvHandle& handle) {
  return consume(handle, kKindTransportListener);
}

}  // namespace qorv::ffi
