/*
 * Carries whole frames over QUIC by handing connection and endpoint work to their strands and
 * awaiting the result there. An operation that must wait goes through `on_strand`. It passes a
 * start function a `Handler` and an operation id, and can route cancellation of the awaiting
 * coroutine to a cancel function that receives the same id. Stats are read by `co_spawn` onto the
 * strand, and short actions are simply dispatched. A transport shares its `Connection` and asks
 * for its release when dropped or when it cannot be built, while the listener owns the `Endpoint`
 * and stops it accepting when destroyed. Writes try to reserve send room first and wait on the
 * strand only when the reservation fails.
 */
#include "quic/quic.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quic/connection.hpp"
#include "quic/tls.hpp"

namespace qorv::quic {

namespace asio = boost::asio;
using detail::Connection;
using detail::Endpoint;
using detail::Handler;
using runtime::IoErrorKind;
using runtime::RuntimeError;
using runtime::RuntimePacket;

namespace {

// Runs `start(handler, id)` on `strand` and awaits its completion. When `cancel` is given, the
// awaiting coroutine's cancellation slot reaches `cancel(id)` on the strand; the operation then
// completes with operation_aborted, which the awaitable turns into an exception.
template <class T, class Start, class Cancel>
Task<Result<T>> on_strand(const detail::Strand& strand, Start start, Cancel cancel) {
  // The completion signature keeps two kinds of failure apart: the error_code carries aborts from
  // cancellation, and `Result<T>` carries the operation's own failure, which the awaiting
  // coroutine receives as a value.
  return asio::async_initiate<const asio::use_awaitable_t<>&,
                              void(boost::system::error_code, Result<T>)>(
      [strand, start = std::move(start), cancel = std::move(cancel)](auto handler) mutable {
        // The same id goes to `start` and to `cancel`, so the strand side can match a cancellation
        // to the operation it started and ignore one aimed at an operation that has already
        // finished.
        const std::uint64_t id = detail::next_op_id();
        // Writes, `close` and `connect_with_limits` pass nullptr here, so no cancellation handler
        // is installed for them and a cancellation signal has no effect on them.
        if constexpr (!std::is_same_v<Cancel, std::nullptr_t>) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          if (slot.is_connected()) {
            // The slot handler may be invoked on whatever thread emits the signal, so it only
            // posts `cancel(id)` to the strand, where the connection or endpoint state may be
            // touched.
            slot.assign([strand, cancel, id](asio::cancellation_type) {
              asio::post(strand, [cancel, id] { cancel(id); });
            });
          }
        }
        // The handler's own associated executor comes first, with the strand as the fallback, so
        // the awaiting coroutine resumes on its own executor rather than staying on the strand.
        asio::any_io_executor ex = asio::get_associated_executor(handler, strand);
        Handler<T> h{std::move(ex), std::move(handler)};
        // `dispatch` runs `start` inline when the caller is already on the strand; otherwise it
        // queues `start` there.
        asio::dispatch(strand, [start = std::move(start), h = std::move(h), id]() mutable {
          start(std::move(h), id);
        });
      },
      asio::use_awaitable);
}

// The transport of a connection just made or accepted. Without memory for it, the connection is
// released rather than left open with nobody to close it.
std::unique_ptr<QuicTransport> adopt(std::shared_ptr<Connection> conn, bool is_client,
                                     std::uint32_t max_frame_len) {
  try {
    return std::make_unique<QuicTransport>(conn, is_client, max_frame_len);
  } catch (...) {
    conn->request_release();
    throw;
  }
}

}  // namespace

asio::ip::udp::endpoint to_udp_endpoint(const SocketAddress& address) {
  return asio::ip::udp::endpoint(address.ip, address.port);
}

SocketAddress to_socket_address(const asio::ip::udp::endpoint& endpoint) {
  return SocketAddress{endpoint.address(), endpoint.port()};
}

// ---------------------------------------------------------------------------------------------
// Configurations.

QuicClientEndpointConfig QuicClientEndpointConfig::with_root_certificate(SocketAddress bind_addr,
                                                                         std::string server_name,
                                                                         Bytes root) {
  QuicClientEndpointConfig config;
  config.bind_addr = std::move(bind_addr);
  config.server_name = std::move(server_name);
  // The single root given here becomes the only trusted root.
  config.root_certificates.push_back(std::move(root));
  return config;
}

// Each call runs `ClientTls::make` again over the current roots and server name; an unusable root
// comes back as an error, not an exception.
Result<std::shared_ptr<const ClientTls>> QuicClientEndpointConfig::client_config() const {
  return ClientTls::make(root_certificates, server_name);
}

QuicServerEndpointConfig QuicServerEndpointConfig::with_single_certificate(
    SocketAddress bind_addr, Bytes certificate, SecretBytes private_key) {
  QuicServerEndpointConfig config;
  config.bind_addr = std::move(bind_addr);
  config.certificate_chain.push_back(std::move(certificate));
  config.private_key = std::move(private_key);
  return config;
}

Result<std::shared_ptr<const ServerTls>> QuicServerEndpointConfig::server_config() const {
  return ServerTls::make(certificate_chain, private_key);
}

// ---------------------------------------------------------------------------------------------
// QuicTransport.

Task<Result<std::unique_ptr<QuicTransport>>> QuicTransport::connect_with_limits(
    asio::any_io_executor executor, QuicClientEndpointConfig config, SocketAddress remote,
    std::uint32_t max_frame_len, QuicTuning tuning) {
  // The TLS configuration is built first, so a bad root fails before any socket is bound.
  auto tls = config.client_config();
  if (!tls) co_return unexpected(std::move(tls).error());

  asio::ip::udp::endpoint bind = to_udp_endpoint(config.bind_addr);
  if (bind.address().is_v4() != remote.ip.is_v4()) {
    bind = remote.ip.is_v4() ? asio::ip::udp::endpoint(asio::ip::udp::v4(), 0)
                             : asio::ip::udp::endpoint(asio::ip::udp::v6(), 0);
  }
  // Each client connection gets an endpoint of its own, opened in the client role without server
  // TLS.
  auto endpoint = Endpoint::open(executor, bind, false, tuning, nullptr);
  if (!endpoint) co_return unexpected(std::move(endpoint).error());

  auto conn = std::make_shared<Connection>(*endpoint, false);
  const detail::SockAddr remote_sa = detail::SockAddr::from(to_udp_endpoint(remote));
  auto start = [conn, remote_sa, tls = std::move(*tls), ep = *endpoint](Handler<void> h,
                                                                        std::uint64_t id) mutable {
    // The connection is registered with the endpoint before it is initialised. When initialisation
    // fails, it is discarded and the handler is resumed at once with that error, and the endpoint
    // then runs its deferred work.
    ep->add_connection(conn);
    if (auto r = conn->init_client(remote_sa, std::move(tls)); !r) {
      conn->discard();
      detail::resume(std::move(h), true, boost::system::error_code(), std::move(r));
      ep->run_deferred(true);
      return;
    }
    // On success the handler stays pending until `start_handshake` completes it with the
    // handshake's outcome.
    conn->start_handshake(std::move(h), id);
  };
  // Operations are built into locals before they are awaited: g++ 12 mishandles non-trivial
  // temporaries inside co_await expressions.
  auto op = on_strand<void>((*endpoint)->strand(), std::move(start), nullptr);
  auto result = co_await std::move(op);
  if (!result) {
    // The failed connection is already closing on its strand; let it go there.
    conn->request_release();
    co_return unexpected(std::move(result).error());
  }
  // From here the transport owns the connection; should building it throw, `adopt` still releases
  // the connection.
  co_return adopt(std::move(conn), true, max_frame_len);
}

QuicTransport::QuicTransport(std::shared_ptr<Connection> connection, bool is_client,
                             std::uint32_t max_frame_len)
    : connection_(std::move(connection)), is_client_(is_client), max_frame_len_(max_frame_len) {}

// A transport without a connection has nothing to release. Otherwise it asks the connection to
// release itself instead of destroying it, since the endpoint also holds it.
QuicTransport::~QuicTransport() {
  if (!connection_) return;
  connection_->request_release();
}

// Read directly, without going to the strand; both stream limits are set during the handshake and
// stay fixed after it.
std::uint64_t QuicTransport::peer_max_streams_bidi() const noexcept {
  return connection_->peer_max_streams_bidi;
}

std::uint64_t QuicTransport::peer_max_streams_uni() const noexcept {
  return connection_->peer_max_streams_uni;
}

Task<QuicPathStats> QuicTransport::path_stats() const {
  // Run on the connection's strand, where ngtcp2 may be touched; the caller resumes on its own.
  // The operation is built into a local before it is awaited: g++ 12 destroys a non-trivial
  // temporary inside a co_await expression twice, which here released the connection once too
  // often and freed it under its transport.
  auto conn = connection_;
  auto read = [conn]() -> Task<QuicPathStats> { co_return conn->path_stats(); };
  auto op = asio::co_spawn(conn->strand(), std::move(read), asio::use_awaitable);
  co_return co_await std::move(op);
}

Task<QuicReceiveStats> QuicTransport::receive_stats() const {
  auto conn = connection_;
  // Same pattern as `path_stats`: the read runs on the strand, and the operation is held in a
  // local before it is awaited.
  auto read = [conn]() -> Task<QuicReceiveStats> { co_return conn->receive_stats(); };
  auto op = asio::co_spawn(conn->strand(), std::move(read), asio::use_awaitable);
  co_return co_await std::move(op);
}

void QuicTransport::limit_frames_until_hello() {
  // Dispatched like the reads, so it reaches the strand before a read started after this call.
  auto conn = connection_;
  asio::dispatch(conn->strand(), [conn] { conn->limit_frames_until_hello(); });
}

SocketAddress QuicTransport::local_addr() const {
  return to_socket_address(connection_->local_endpoint);
}

SocketAddress QuicTransport::remote_addr() const {
  return to_socket_address(connection_->remote_endpoint);
}

std::optional<runtime::WorkStrand> QuicTransport::work_strand() const {
  return connection_->strand();
}

std::optional<std::uint64_t> QuicTransport::send_high_water() const {
  return connection_->tuning().send_high_water;
}

Result<std::optional<RuntimePacket>> QuicTransport::try_read_packet() {
  // Off the strand this returns an empty optional, not an error, so callers fall back to
  // `read_packet`.
  if (!connection_->strand().running_in_this_thread()) return std::optional<RuntimePacket>();
  return connection_->try_take(max_frame_len_);
}

Task<Result<RuntimePacket>> QuicTransport::read_packet() {
  auto conn = connection_;
  const std::uint32_t max = max_frame_len_;
  // The cancel function holds only a weak pointer, so a connected cancellation slot does not keep
  // the connection alive; if the connection is already gone, there is nothing to cancel.
  std::weak_ptr<Connection> weak = conn;
  auto start = [conn, max](Handler<RuntimePacket> h, std::uint64_t id) mutable {
    conn->start_read(std::move(h), id, max);
  };
  auto cancel = [weak](std::uint64_t id) {
    if (auto c = weak.lock()) c->cancel_read(id);
  };
  auto op = on_strand<RuntimePacket>(conn->strand(), std::move(start), std::move(cancel));
  auto result = co_await std::move(op);
  co_return result;
}

bool QuicTransport::try_write_packet(const RuntimePacket& packet) {
  // Borrowed: nothing is taken from it.
  return try_write(const_cast<RuntimePacket&>(packet), false);
}

bool QuicTransport::try_write_packet_owned(RuntimePacket& packet) {
  return try_write(packet, true);
}

bool QuicTransport::try_write(RuntimePacket& packet, bool owned) {
  // Refusals are left to write_packet, which reports them.
  auto len = CommonHeader::packet_len(packet.header);
  // A header whose length cannot be read and a frame over the limit both give false. For example,
  // with max_frame_len_ 1000, a packet_len of 1200 returns false before any room is reserved.
  if (!len || *len > max_frame_len_) return false;
  // Room is reserved before the frame is built, so a refused write leaves the packet untouched and
  // nothing queued.
  if (!connection_->try_reserve_write(static_cast<std::size_t>(*len))) return false;
  auto frame = detail::OutFrame::from_packet(packet, owned);
  // The length was checked above, so building the frame cannot fail.
  connection_->enqueue(std::move(*frame), true);
  return true;
}

Task<Result<void>> QuicTransport::write_packet(const RuntimePacket& packet) {
  // Borrowed: `write` copies what it keeps.
  auto op = write(const_cast<RuntimePacket&>(packet), false);
  co_return co_await std::move(op);
}

Task<Result<void>> QuicTransport::write_packet_owned(RuntimePacket packet) {
  auto op = write(packet, true);
  co_return co_await std::move(op);
}

Task<Result<void>> QuicTransport::write(RuntimePacket& packet, bool owned) {
  // The same checks as `try_write`, but every refusal is reported: an unreadable header or a
  // failed frame build as a protocol error, an oversized frame as FrameTooLarge.
  auto len = CommonHeader::packet_len(packet.header);
  if (!len) co_return unexpected(RuntimeError::protocol(std::move(len).error()));
  if (*len > max_frame_len_)
    co_return unexpected(RuntimeError::frame_too_large(*len, max_frame_len_));
  auto frame = detail::OutFrame::from_packet(packet, owned);
  if (!frame) co_return unexpected(RuntimeError::protocol(std::move(frame).error()));
  const std::size_t size = frame->size();
  auto conn = connection_;
  // When the reservation succeeds, the write finishes without waiting for the strand to act on it.
  if (conn->try_reserve_write(size)) {
    // Queued without waiting: hand the frame to the strand (inline when it is idle) and finish.
    // A writer already on the strand may be one of several writing in this instant.
    const bool batch = conn->strand().running_in_this_thread();
    asio::dispatch(conn->strand(), [conn, frame = std::move(*frame), batch]() mutable {
      conn->enqueue(std::move(frame), batch);
    });
    co_return Result<void>();
  }
  // With no room left, `start_write` keeps the handler pending on the strand until the frame can
  // be queued; no cancel function is passed.
  auto start = [conn, frame = std::move(*frame)](Handler<void> h, std::uint64_t id) mutable {
    conn->start_write(std::move(h), id, std::move(frame));
  };
  auto op = on_strand<void>(conn->strand(), std::move(start), nullptr);
  auto result = co_await std::move(op);
  co_return result;
}

Task<Result<void>> QuicTransport::close() {
  auto conn = connection_;
  auto start = [conn](Handler<void> h, std::uint64_t id) mutable {
    conn->start_close(std::move(h), id);
  };
  auto op = on_strand<void>(conn->strand(), std::move(start), nullptr);
  auto r = co_await std::move(op);
  (void)r;  // whatever the wait ended with, close succeeds
  co_return Result<void>();
}

// ---------------------------------------------------------------------------------------------
// QuicFramedListener.

Result<std::unique_ptr<QuicFramedListener>> QuicFramedListener::bind_with_limits(
    asio::any_io_executor executor, const QuicServerEndpointConfig& config,
    std::uint32_t max_frame_len, QuicTuning tuning) {
  // The TLS configuration is built first, so a rejected chain or key fails before the socket is
  // bound.
  auto tls = config.server_config();
  if (!tls) return unexpected(std::move(tls).error());
  auto endpoint =
      Endpoint::open(std::move(executor), to_udp_endpoint(config.bind_addr), true, tuning, *tls);
  if (!endpoint) return unexpected(std::move(endpoint).error());
  auto ep = *endpoint;
  // Posted rather than dispatched, so receiving starts on the strand after this function returns,
  // never inline in the caller.
  asio::post(ep->strand(), [ep] { ep->start_receiving(); });
  return std::make_unique<QuicFramedListener>(std::move(ep), max_frame_len);
}

QuicFramedListener::QuicFramedListener(std::shared_ptr<Endpoint> endpoint,
                                       std::uint32_t max_frame_len)
    : endpoint_(std::move(endpoint)), max_frame_len_(max_frame_len) {}

// Dropping the listener stops it accepting through the same path as an explicit `close`.
QuicFramedListener::~QuicFramedListener() { close(); }

void QuicFramedListener::close() {
  // A listener without an endpoint has nothing to close.
  if (!endpoint_) return;
  endpoint_->request_close_listener();
}

Task<QuicListenerStats> QuicFramedListener::stats() const {
  auto ep = endpoint_;
  auto read = [ep]() -> Task<QuicListenerStats> { co_return ep->stats(); };
  auto op = asio::co_spawn(ep->strand(), std::move(read), asio::use_awaitable);
  co_return co_await std::move(op);
}

Result<SocketAddress> QuicFramedListener::local_addr() const {
  return to_socket_address(endpoint_->local_endpoint());
}

Task<Result<std::unique_ptr<runtime::FramedTransport>>> QuicFramedListener::accept() {
  auto ep = endpoint_;
  // As in `read_packet`, the cancel function keeps only a weak pointer, so a waiting accept does
  // not keep the endpoint alive through its cancellation slot.
  std::weak_ptr<Endpoint> weak = ep;
  auto start = [ep](Handler<std::shared_ptr<Connection>> h, std::uint64_t id) mutable {
    ep->start_accept(std::move(h), id);
  };
  auto cancel = [weak](std::uint64_t id) {
    if (auto e = weak.lock()) e->cancel_accept(id);
  };
  auto op =
      on_strand<std::shared_ptr<Connection>>(ep->strand(), std::move(start), std::move(cancel));
  auto conn = co_await std::move(op);
  if (!conn) co_return unexpected(std::move(conn).error());
  // Accepted connections are wrapped in the server role (is_client false) and returned as the base
  // transport type.
  co_return std::unique_ptr<runtime::FramedTransport>(
      adopt(std::move(*conn), false, max_frame_len_));
}

}  // namespace qorv::quic
