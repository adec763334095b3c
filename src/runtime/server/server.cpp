/*
 * Implements the server's accept path. Each accept first takes any session already queued.
 * Otherwise it races a wait on the session queue against one round of listener accepts, serves
 * every connection that round produced, and loops until a session or an error comes back. Listener
 * accepts go through accept_stable, which orders them from the rotation cursor and nests two-way
 * races so that every completion is kept in that order. Two async mutexes split the state:
 * session_mutex_ guards the receiver, and listener_mutex_ guards the listener set and its closing.
 * Each accepted connection becomes a detached task that shares the registry, the session sender
 * and the room.
 */
#include "runtime/server/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>

#include "runtime/async/race.hpp"

namespace qorv::runtime {
namespace {

using AcceptResult = Result<std::unique_ptr<FramedTransport>>;
using Completed = std::vector<std::pair<std::size_t, AcceptResult>>;

// Used when a race reports that neither side finished, which this code treats as cancellation of
// the awaiting coroutine.
[[noreturn]] void throw_aborted() {
  throw boost::system::system_error(boost::asio::error::operation_aborted);
}

// Races the accepts in the given order: the first one is preferred on a tie, and every one that
// completed is returned in that order.
Task<Completed> race_in_order(std::vector<std::pair<std::size_t, Task<AcceptResult>>> ordered) {
  Completed out;
  if (ordered.empty()) co_return out;
  auto [index, first] = std::move(ordered.front());
  ordered.erase(ordered.begin());
  // A single remaining accept has nothing to race against, so it is simply awaited.
  if (ordered.empty()) {
    out.emplace_back(index, co_await std::move(first));
    co_return out;
  }
  // The head races against the rest, raced recursively: for ordered accepts A, B, C this becomes
  // race(A, race(B, C)), so the head always holds the first slot.
  auto raced = co_await async::race(std::move(first), race_in_order(std::move(ordered)));
  // Both sides may be filled when they completed in the same instant; the head is pushed before
  // the rest, which keeps the rotation order in the result.
  if (raced.first) out.emplace_back(index, std::move(*raced.first));
  if (raced.second) {
    for (auto& done : *raced.second) out.push_back(std::move(done));
  }
  co_return out;
}

// Completes with true only when the timer fires; with use_awaitable a cancelled wait throws
// instead of returning.
Task<bool> wait_timer(boost::asio::steady_timer& timer) {
  co_await timer.async_wait(boost::asio::use_awaitable);
  co_return true;
}

}  // namespace

Task<Completed> accept_stable(std::vector<Task<AcceptResult>> accepts, std::size_t start) {
  const std::size_t n = accepts.size();
  std::vector<std::pair<std::size_t, Task<AcceptResult>>> ordered;
  ordered.reserve(n);
  // With no accepts the loop does not run, so the modulo never divides by zero. Example: n = 3 and
  // start = 2 give the order 2, 0, 1.
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t index = (start + i) % n;
    ordered.emplace_back(index, std::move(accepts[index]));
  }
  co_return co_await race_in_order(std::move(ordered));
}

QorvServer::QorvServer(std::vector<BoundServerProvider> providers, QorvServerConfig config)
    : config_(std::move(config)) {
  auto [sender, receiver] = async::Queue<QorvServerSession>::make();
  session_sender_ = std::move(sender);
  session_receiver_ = std::move(receiver);
  // The room shares the sender with every connection task, and connection tasks wait on it while
  // max_queued_sessions sessions are queued.
  session_room_ = AdmittedSessionRoom::bound(session_sender_, config_.max_queued_sessions);
  // Endpoints and local_addr_ are read from the providers before they move into listener_set_; the
  // first provider that has an address wins.
  endpoints_ = provider_endpoint_map(providers);
  for (const auto& provider : providers) {
    if (provider.local_addr) {
      local_addr_ = provider.local_addr;
      break;
    }
  }
  listener_set_ = std::move(providers);
}

QorvServer::~QorvServer() {
  // Connection tasks waiting for room learn that the queue is gone (their next admission then
  // fails and ends the connection) instead of waiting for ever.
  session_receiver_.reset();
  session_room_->wake_all();
}

std::shared_ptr<QorvServer> QorvServer::from_boxed_listener(
    std::unique_ptr<FramedListener> listener, QorvServerConfig config) {
  std::vector<BoundServerProvider> providers;
  providers.push_back(BoundServerProvider::from_listener(std::move(listener)));
  return from_bound_listeners(std::move(providers), std::move(config));
}

std::shared_ptr<QorvServer> QorvServer::from_bound_listeners(
    std::vector<BoundServerProvider> providers, QorvServerConfig config) {
  return std::make_shared<QorvServer>(std::move(providers), std::move(config));
}

Task<Result<QorvServerSession>> QorvServer::accept() { return accept_inner(); }

void QorvServer::return_session(QorvServerSession session) {
  // The sender lives as long as the server; a send fails only once the receiver is gone, and the
  // session then goes with it.
  session_sender_.send(std::move(session));
}

Task<Result<QorvServerSession>> QorvServer::accept_with_options(std::uint64_t deadline_ms) {
  // Holds a reference so the server outlives every suspension of this coroutine.
  auto self = shared_from_this();
  if (deadline_ms == 0) co_return co_await accept_inner();
  const auto now = std::chrono::steady_clock::now();
  // The number of milliseconds until steady_clock's largest time point; adding a deadline at or
  // beyond it would overflow the timer's expiry.
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::time_point::max() - now)
                        .count();
  // A deadline past the clock's range is a timer that never fires.
  if (deadline_ms >= static_cast<std::uint64_t>(room)) co_return co_await accept_inner();
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(
      executor, now + std::chrono::milliseconds(static_cast<std::int64_t>(deadline_ms)));
  // Whichever completes first decides: the accept's own result, which may be an error, or the
  // timer firing.
  auto raced = co_await async::race(accept_inner(), wait_timer(timer));
  if (raced.first) co_return std::move(*raced.first);
  if (!raced.second) throw_aborted();
  // Only the timer finished, so the deadline passed.
  co_return unexpected(RuntimeError::server_accept_timeout());
}

Task<Result<QorvServerSession>> QorvServer::accept_inner() {
  auto self = shared_from_this();
  auto executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    {
      // The lock is scoped to this block so that it is released before session_side takes it again
      // inside the race.
      auto guard = co_await session_mutex_.lock();
      auto ready = session_receiver_.try_receive();
      if (ready.status == async::ReceiveStatus::Item) co_return std::move(*ready.item);
      // An ended queue is reported as no listener rather than waited on.
      if (ready.status == async::ReceiveStatus::Ended) {
        co_return unexpected(RuntimeError::no_server_listener());
      }
    }
    auto raced = co_await async::race(session_side(), connection_side());
    // A connection accepted in the same instant a session arrived is served all the same.
    if (raced.second) serve(std::move(raced.second->accepted), executor);
    if (raced.first) co_return std::move(*raced.first);
    if (!raced.second) throw_aborted();
    // A listener failure ends this accept; a round that only yielded connections loops back to
    // check the queue again.
    if (raced.second->error) co_return unexpected(std::move(*raced.second->error));
  }
}

Task<Result<QorvServerSession>> QorvServer::session_side() {
  // The lock is held for the whole receive, so concurrent accepts take sessions one at a time.
  auto guard = co_await session_mutex_.lock();
  auto session = co_await session_receiver_.receive();
  if (!session) co_return unexpected(RuntimeError::no_server_listener());
  co_return std::move(*session);
}

// Caller holds listener_mutex_. The release store pairs with the acquire load in
// is_listener_set_closed.
void QorvServer::close_listener_set_locked() {
  listener_set_.reset();
  listener_set_closed_.store(true, std::memory_order_release);
}

Task<QorvServer::ConnectionAccept> QorvServer::connection_side() {
  auto guard = co_await listener_mutex_.lock();
  ConnectionAccept out;
  // A set that is already closed or empty closes again, so every later accept reports no listener.
  if (!listener_set_ || listener_set_->empty()) {
    close_listener_set_locked();
    out.error = RuntimeError::no_server_listener();
    co_return out;
  }
  auto& providers = *listener_set_;
  const std::size_t n = providers.size();
  std::vector<Task<AcceptResult>> accepts;
  accepts.reserve(n);
  // Every provider gets a fresh accept each round.
  for (auto& provider : providers) accepts.push_back(provider.listener->accept());
  auto done = co_await accept_stable(std::move(accepts),
                                     accept_cursor_.load(std::memory_order_relaxed) % n);
  if (done.empty()) throw_aborted();
  for (auto& [index, result] : done) {
    // Connections from every listener that succeeded are kept, even when the winner itself failed.
    if (result) out.accepted.push_back({std::move(*result), providers[index].transport_id});
  }
  auto& [winner, result] = done.front();
  if (result) {
    // The next round starts one past the winner: with n = 3 and winner 2 the cursor becomes 0.
    accept_cursor_.store(static_cast<std::uint32_t>((winner + 1) % n), std::memory_order_relaxed);
  } else {
    out.error = std::move(result).error();
    // A failure from the winning listener closes the whole set for good.
    close_listener_set_locked();
  }
  co_return out;
}

void QorvServer::serve(std::vector<AcceptedConnection> accepted,
                       const boost::asio::any_io_executor& executor) {
  for (auto& connection : accepted) {
    // Until its hello is done, a peer of the server role may send only the small frames that
    // can precede a hello.
    connection.transport->limit_frames_until_hello();
    // Taken before the driver owns the transport: the sessions' resumable records are kept per
    // peer address.
    std::optional<boost::asio::ip::address> source;
    if (auto peer = connection.transport->peer_addr()) source = peer->ip;
    auto multiplexed =
        MultiplexedConnection::start(std::move(connection.transport), ConnectionSide::Server);
    // The server neither awaits nor owns the task; the task holds its own copies of the config,
    // registry, sender and room.
    boost::asio::co_spawn(
        executor,
        serve_connection(connection.transport_id, std::move(multiplexed), config_, registry_,
                         session_sender_, session_room_, std::move(source)),
        boost::asio::detached);
  }
}

}  // namespace qorv::runtime
