// QorvServer: the server role's root object. It owns the bound listeners, the settings, the
// session registry shared with every connection task, and the queue on which connection tasks
// deliver admitted sessions.
//
// `accept` is the only place connections are taken from the listeners: while it waits for the next
// admitted session it also accepts connections, and gives each a `MultiplexedConnection` and a
// detached connection task (connection_task.hpp). A session and a connection that complete in the
// same instant are both kept: the connection is served and the session returned. Of several
// listeners ready at once the rotation cursor decides; a listener whose accept fails closes the
// whole listener set for good.
//
// Once `max_queued_sessions` admitted sessions wait for an accept, connection tasks read no further
// control frames until an accept takes one; a task may still deliver the admission it had begun, so
// the queue exceeds the bound by at most one session per connection.
//
// Threading: shared by reference count (`std::shared_ptr`); any thread. Several accepts may run
// at once: they take sessions one at a time (FIFO). An accept may be abandoned through its
// coroutine's cancellation slot; a connection it had already accepted is still served, and no
// queued session is lost (a session completed in the same instant is still returned).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "runtime/async/async_mutex.hpp"
#include "runtime/async/queue.hpp"
#include "runtime/server/connection_task.hpp"
#include "runtime/server/provider_endpoint.hpp"
#include "runtime/server/server_config.hpp"
#include "runtime/server/server_session.hpp"
#include "runtime/server/session_registry.hpp"

namespace qorv::runtime {

// One connection a listener gave, with the listener's transport id.
struct AcceptedConnection {
  std::unique_ptr<FramedTransport> transport;
  TransportId transport_id = TransportId::Unspecified;
};

// Waits for the first of `accepts` (one per listener) to complete, preferring the one at `start`
// and then the following ones in rotation. Returns every accept that completed, as
// (index, result), the winner first and the rest in rotation order, so a connection that a losing
// listener completed in the same instant is not lost.
Task<std::vector<std::pair<std::size_t, Result<std::unique_ptr<FramedTransport>>>>> accept_stable(
    std::vector<Task<Result<std::unique_ptr<FramedTransport>>>> accepts, std::size_t start);

class QorvServer : public std::enable_shared_from_this<QorvServer> {
 public:
  static std::shared_ptr<QorvServer> from_boxed_listener(std::unique_ptr<FramedListener> listener,
                                                         QorvServerConfig config);
  static std::shared_ptr<QorvServer> from_bound_listeners(
      std::vector<BoundServerProvider> providers, QorvServerConfig config);

  // The next admitted session; no deadline.
  Task<Result<QorvServerSession>> accept();
  // `accept` under a deadline in milliseconds (0: none); ServerAcceptTimeout when it passes.
  Task<Result<QorvServerSession>> accept_with_options(std::uint64_t deadline_ms);
  // Queues an admitted session again (behind those already queued), for a session an accept
  // took but its caller could not receive any more. Any thread.
  void return_session(QorvServerSession session);
  bool is_listener_set_closed() const noexcept {
    return listener_set_closed_.load(std::memory_order_acquire);
  }

  const QorvServerConfig& config() const noexcept { return config_; }
  const std::optional<SocketAddress>& local_addr() const noexcept { return local_addr_; }
  const std::map<TransportId, ProviderEndpoint>& endpoints() const noexcept { return endpoints_; }
  const std::shared_ptr<SessionRegistry>& registry() const noexcept { return registry_; }
  std::uint32_t accept_cursor() const noexcept {
    return accept_cursor_.load(std::memory_order_relaxed);
  }

  // Use the factories.
  QorvServer(std::vector<BoundServerProvider> providers, QorvServerConfig config);
  ~QorvServer();
  QorvServer(const QorvServer&) = delete;
  QorvServer& operator=(const QorvServer&) = delete;

 private:
  struct ConnectionAccept {
    std::vector<AcceptedConnection> accepted;
    std::optional<RuntimeError> error;
  };

  Task<Result<QorvServerSession>> accept_inner();
  Task<Result<QorvServerSession>> session_side();
  Task<ConnectionAccept> connection_side();
  void serve(std::vector<AcceptedConnection> accepted, const boost::asio::any_io_executor& ex);
  void close_listener_set_locked();

  QorvServerConfig config_;
  std::optional<SocketAddress> local_addr_;
  std::shared_ptr<SessionRegistry> registry_ = std::make_shared<SessionRegistry>();
  async::AsyncMutex listener_mutex_;
  std::optional<std::vector<BoundServerProvider>> listener_set_;  // under listener_mutex_
  std::atomic<std::uint32_t> accept_cursor_{0};
  std::map<TransportId, ProviderEndpoint> endpoints_;
  async::AsyncMutex session_mutex_;
  async::QueueReceiver<QorvServerSession> session_receiver_;  // under session_mutex_
  async::QueueSender<QorvServerSession> session_sender_;
  // Bounds the queue above at `max_queued_sessions`; connection tasks wait here while it is full.
  std::shared_ptr<AdmittedSessionRoom> session_room_;
  std::atomic<bool> listener_set_closed_{false};
};

}  // namespace qorv::runtime
