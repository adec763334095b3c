// The transport store: transport connections (kind 10), listeners (kind 11) and security
// configurations (kind 12) that the host names by handle, with their slots, generations, free ids
// and the process's check word; and the adapters through which stored objects are used:
// `ProbeAwareTransport` (answers TRANSPORT_PROBE frames inside reads), `RoleTransport` and
// `RoleListener` (lend a stored connection or listener to the session runtime).
//
// Threads: every function may be called from any thread. The store sits behind one process-wide
// blocking mutex held only for table work; entries taken out are destroyed after it is released.
// The only nesting is handle store, then transport store (a role consuming its handle), and
// transport store, then run-time slot (the shutdown); nothing takes them the other way round.
// Each stored connection has an asynchronous mutex: a read, a write or a close holds it for its
// whole duration, except a role's read, which holds it only to take the frames a batch read put
// back (the role's driver reads and writes at once, and its handle has left the store).
//
// Cancellation: reads of the adapters may be abandoned (the connection mutex wait and the read
// lose nothing); a probe answer, once begun, is written whole, and one that could not start is
// written at the start of the next read. Writes and closes are not meant to be abandoned.
//
// Faults: every store edit allocates before it changes a slot, so an exception (a failed
// allocation) leaves the store as it was; a resource it was handed is then dropped with no lock
// held.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ffi/status.hpp"
#include "ffi/transport_runtime.hpp"
#include "qorv/qorv.h"
#include "quic/secret_bytes.hpp"
#include "runtime/async/async_mutex.hpp"
#include "runtime/packet.hpp"
#include "runtime/runtime_error.hpp"
#include "runtime/transport.hpp"

namespace qorv::ffi {

inline constexpr std::uint32_t kKindTransportConnection = 10;
inline constexpr std::uint32_t kKindTransportListener = 11;
inline constexpr std::uint32_t kKindSecurityConfig = 12;
inline constexpr std::uint32_t kRetiredGeneration = 0xFFFF'FFFF;

struct ClientSecurityConfig {
  std::string server_name;      // non-empty UTF-8
  runtime::Bytes trusted_root;  // one DER root certificate
};

struct ServerSecurityConfig {
  runtime::Bytes certificate;     // one DER certificate
  quic::SecretBytes private_key;  // PKCS#8 DER; wiped when freed
};

struct TransportSecurityConfig {
  std::variant<ClientSecurityConfig, ServerSecurityConfig> form;
  runtime::TransportId transport_id = runtime::TransportId::Quic;
};

// What the connection mutex guards.
struct TransportConnectionState {
  std::unique_ptr<runtime::FramedTransport> transport;  // a ProbeAwareTransport
  // Frames read but not yet handed out (a batch read put them back); every reader takes them first.
  std::deque<runtime::RuntimePacket> pending;
  // A read failure met after a batch had already collected frames: the batch returned its frames
  // and the next reader receives this failure (after `pending`).
  std::optional<runtime::RuntimeError> deferred_failure;
  std::uint32_t max_frame_len = 0;
  runtime::RuntimeTransportKind transport_kind = runtime::RuntimeTransportKind::Quic;
};

// A stored connection, shared by its slot, role objects and calls in progress.
class TransportConnection {
 public:
  TransportConnection(RuntimeRef rt, TransportConnectionState state)
      : runtime_(std::move(rt)), state_(std::move(state)) {}
  ~TransportConnection() {
    // The transport's I/O objects go before the run time they live on.
    state_.transport.reset();
  }

  const RuntimeRef& runtime() const noexcept { return runtime_; }
  runtime::async::AsyncMutex& mutex() noexcept { return mutex_; }
  // Only while holding `mutex()`.
  TransportConnectionState& state() noexcept { return state_; }

 private:
  RuntimeRef runtime_;
  runtime::async::AsyncMutex mutex_;
  TransportConnectionState state_;
};
using SharedConnection = std::shared_ptr<TransportConnection>;

// A stored listener, shared by its slot, role objects and accepts in progress.
class StoredListener {
 public:
  StoredListener(RuntimeRef rt, std::string endpoint_text,
                 std::unique_ptr<runtime::FramedListener> listener, std::uint32_t max_frame_len)
      : runtime_(std::move(rt)),
        endpoint_text_(std::move(endpoint_text)),
        listener_(std::move(listener)),
        max_frame_len_(max_frame_len) {}
  ~StoredListener() { listener_.reset(); }

  const RuntimeRef& runtime() const noexcept { return runtime_; }
  const std::string& endpoint_text() const noexcept { return endpoint_text_; }
  std::uint32_t max_frame_len() const noexcept { return max_frame_len_; }
  runtime::FramedListener& listener() noexcept { return *listener_; }
  // A listener serves one accept at a time; concurrent accepts queue here.
  runtime::async::AsyncMutex& accept_mutex() noexcept { return accept_mutex_; }

 private:
  RuntimeRef runtime_;
  std::string endpoint_text_;
  std::unique_ptr<runtime::FramedListener> listener_;
  std::uint32_t max_frame_len_;
  runtime::async::AsyncMutex accept_mutex_;
};
using SharedListener = std::shared_ptr<StoredListener>;

using TransportResource = std::variant<TransportSecurityConfig, SharedConnection, SharedListener>;

struct TransportSlot {
  std::optional<TransportResource> resource;
  std::uint32_t generation = 1;
  bool closed = false;
};

// The check word every transport handle of this process carries; never 0.
std::uint32_t transport_check_word() noexcept;

// Stores `resource` under `kind` and returns its handle. A resource made on a run time that has
// since been shut down (`runtime_epoch` no longer current) is refused with {0xFFFF, 4, 0, 1} and
// dropped; pass no epoch for resources that hold no I/O objects.
Mapped<QorvHandle> insert_resource(std::uint32_t kind, TransportResource resource,
                                   std::optional<std::uint64_t> runtime_epoch = std::nullopt);

// Removes the handle's resource (`TransportStore::close`): the resource, nothing when the slot was
// already empty, or {2, 5, 0, handle kind}.
Mapped<std::optional<TransportResource>> remove_resource(const QorvHandle& handle);

// Puts back what `remove_resource` took under `handle`, for a call that failed before it used it;
// dropped instead when the slot has been reused or the store emptied since.
void restore_resource(const QorvHandle& handle, TransportResource resource);

Mapped<SharedConnection> get_connection(const QorvHandle& handle);
Mapped<SharedListener> get_listener(const QorvHandle& handle);
Mapped<TransportSecurityConfig> get_security_config(const QorvHandle& handle);

// The run-time shutdown's part: under the store lock, every resource taken out and every slot
// marked closed, and the run time taken out of its slot. The caller drops both without a lock.
struct ShutdownTake {
  std::vector<TransportResource> resources;
  RuntimeRef runtime;
};
ShutdownTake empty_transport_store_for_shutdown();

// A stored connection around `transport` (wrapped in ProbeAwareTransport).
SharedConnection wrap_connection(RuntimeRef rt, std::unique_ptr<runtime::FramedTransport> transport,
                                 std::uint32_t max_frame_len);

// Answers TRANSPORT_PROBE frames by itself; every other frame is handed to the reader.
class ProbeAwareTransport final : public runtime::FramedTransport {
 public:
  explicit ProbeAwareTransport(std::unique_ptr<runtime::FramedTransport> inner)
      : inner_(std::move(inner)) {}

  runtime::RuntimeTransportKind transport_kind() const override { return inner_->transport_kind(); }
  runtime::Result<std::optional<runtime::RuntimePacket>> try_read_packet() override {
    return std::optional<runtime::RuntimePacket>();
  }
  runtime::Task<runtime::Result<runtime::RuntimePacket>> read_packet() override;
  runtime::Task<runtime::Result<void>> write_packet(const runtime::RuntimePacket& packet) override {
    return inner_->write_packet(packet);
  }
  // A write taken at once, unless a probe's answer is still owed (it goes first).
  bool try_write_packet(const runtime::RuntimePacket& packet) override {
    return !owed_answer_ && inner_->try_write_packet(packet);
  }
  bool try_write_packet_owned(runtime::RuntimePacket& packet) override {
    return !owed_answer_ && inner_->try_write_packet_owned(packet);
  }
  std::optional<runtime::WorkStrand> work_strand() const override { return inner_->work_strand(); }
  runtime::Task<runtime::Result<void>> close() override { return inner_->close(); }

 private:
  std::unique_ptr<runtime::FramedTransport> inner_;
  // An answer whose write was refused before it began (the read was being abandoned).
  std::optional<runtime::RuntimePacket> owed_answer_;
};

// The answer to one probe frame, or the read failure it causes.
runtime::Result<runtime::RuntimePacket> probe_answer(const runtime::RuntimePacket& probe);
// Microseconds since 1970 on the wall clock: 0 before 1970, saturating.
std::uint64_t wall_clock_unix_us() noexcept;

// A stored connection lent to the session runtime.
class RoleTransport final : public runtime::FramedTransport {
 public:
  RoleTransport(SharedConnection connection, runtime::RuntimeTransportKind kind)
      : connection_(std::move(connection)), kind_(kind) {}

  runtime::RuntimeTransportKind transport_kind() const override { return kind_; }
  runtime::Result<std::optional<runtime::RuntimePacket>> try_read_packet() override {
    return std::optional<runtime::RuntimePacket>();
  }
  runtime::Task<runtime::Result<runtime::RuntimePacket>> read_packet() override;
  runtime::Task<runtime::Result<void>> write_packet(const runtime::RuntimePacket& packet) override;
  // The connection's own strand and its writes taken at once, so that a session driver placed
  // there hands frames over without a hop to another strand. Both look at the connection only
  // when its mutex is free (nothing is then in the middle of using it); otherwise they decline.
  bool try_write_packet(const runtime::RuntimePacket& packet) override;
  bool try_write_packet_owned(runtime::RuntimePacket& packet) override;
  std::optional<runtime::WorkStrand> work_strand() const override;
  runtime::Task<runtime::Result<void>> close() override;

  const SharedConnection& connection() const noexcept { return connection_; }

 private:
  SharedConnection connection_;
  runtime::RuntimeTransportKind kind_;
};

// A stored listener lent to the session runtime; accepted connections are returned bare.
class RoleListener final : public runtime::FramedListener {
 public:
  explicit RoleListener(SharedListener listener) : listener_(std::move(listener)) {}

  runtime::RuntimeTransportKind transport_kind() const override {
    return listener_->listener().transport_kind();
  }
  runtime::Result<runtime::SocketAddress> local_addr() const override {
    return listener_->listener().local_addr();
  }
  runtime::Task<runtime::Result<std::unique_ptr<runtime::FramedTransport>>> accept() override;

  const SharedListener& listener() const noexcept { return listener_; }

 private:
  SharedListener listener_;
};

// Accepts the next connection of a stored listener, one accept at a time.
runtime::Task<runtime::Result<std::unique_ptr<runtime::FramedTransport>>> accept_on(
    SharedListener listener);

// A role object over the stored connection; {3, 4, 0, 137} (QORV_DETAIL_TRANSPORT_BUSY) while
// another call holds it.
Mapped<std::unique_ptr<RoleTransport>> role_transport(const QorvHandle& handle);
Mapped<std::unique_ptr<RoleListener>> role_listener(const QorvHandle& handle);
// Takes the handle out of the store once the runtime object has been built on the role object.
Mapped<void> consume_role_transport(const QorvHandle& handle);
Mapped<void> consume_role_listener(const QorvHandle& handle);

// Copies a caller's (pointer, length) text: null with a length: detail 1; not UTF-8:
// `invalid_detail`.
Mapped<std::string> copied_utf8(const std::uint8_t* ptr, std::uint32_t len,
                                std::uint32_t invalid_detail);

}  // namespace qorv::ffi
