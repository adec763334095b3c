// The QUIC transport: `QuicTransport` carries whole frames over the one bidirectional stream of a
// QUIC connection (ngtcp2 + GnuTLS, TLS 1.3), and `QuicFramedListener` accepts such connections on
// a bound UDP socket. `QuicClientEndpointConfig` and `QuicServerEndpointConfig` turn DER
// certificates and a PKCS#8 key into the TLS configurations the endpoints use.
//
// Threading: every endpoint (one per client connection, one per listener) runs all of its ngtcp2
// and GnuTLS work on one strand of the executor it was created with; the public operations may be
// awaited from any coroutine on any thread of that execution context. A transport or a listener is
// used by one task at a time (FramedTransport's contract).
//
// Cancellation: `read_packet` and `accept` may be abandoned through the awaiting coroutine's
// cancellation slot; they then throw system_error(operation_aborted) and lose nothing (received
// bytes stay buffered in the connection, established connections stay queued for the next
// accept). `write_packet`, `close` and `connect_with_limits` are not meant to be abandoned.
//
// Lifetime: a connection lives while its transport does; dropping the transport closes the QUIC
// connection (CONNECTION_CLOSE without error, then the closing period). Connections keep their
// endpoint alive; dropping the listener stops accepting and closes connections not yet accepted.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/handshake.hpp"
#include "quic/secret_bytes.hpp"
#include "runtime/transport.hpp"

namespace qorv::quic {

class ClientTls;
class ServerTls;

namespace detail {
class Connection;
class Endpoint;
}  // namespace detail

using runtime::Bytes;
using runtime::Result;
using runtime::SocketAddress;
using runtime::Task;

boost::asio::ip::udp::endpoint to_udp_endpoint(const SocketAddress& address);
SocketAddress to_socket_address(const boost::asio::ip::udp::endpoint& endpoint);

// Transport settings left to this implementation; the defaults suit production. Tests shorten the
// time-outs.
struct QuicTuning {
  // A connection that hears nothing from its peer for this long ends (both ends advertise it;
  // the smaller one holds). A quiet connection is kept up by PINGs sent after a third of it
  // without traffic, so only a vanished or unreachable peer reaches it.
  std::chrono::milliseconds idle_timeout{30'000};
  // A handshake not finished after this long fails.
  std::chrono::milliseconds handshake_timeout{10'000};
  // Receive window of the stream and of the connection: how far past the bytes the reader has
  // taken the peer may send. The reader tops it up as it consumes (always far enough for the
  // frame it is assembling), in steps of more than half of it. Fixed for the connection's life;
  // it bounds what one connection buffers and, per round trip, what it can receive.
  std::uint64_t receive_window = 8u << 20;
  // A write waits while more than this many bytes are queued and not yet acknowledged; below it, a
  // write of any size is queued whole and completes at once. As large as the default receive
  // window: the peer's credit bounds what is in flight, so a higher mark only holds more frames in
  // memory.
  std::uint64_t send_high_water = runtime::kDefaultSendHighWater;
  // Established connections waiting for `accept`; new handshakes are refused while it is full.
  std::size_t accept_backlog = 128;
  // Handshakes in progress are counted apart from the backlog. Above `retry_threshold` of them, or
  // when one address already has `max_handshakes_per_address` in progress, a new client is first
  // asked to prove its address with a Retry round trip (which costs the server no state); only an
  // Initial with a valid token then starts a handshake. Proven clients are limited only by
  // `max_handshakes`, so a flood from one address cannot lock out others behind the same address.
  std::size_t retry_threshold = 64;
  std::size_t max_handshakes_per_address = 16;
  std::size_t max_handshakes = 1024;
  // How long a Retry token stays valid.
  std::chrono::milliseconds retry_token_lifetime{10'000};

  // Listener limits (server endpoints only). Established connections held at once, overall and
  // per client address. A connection over either cap is refused with CONNECTION_CLOSE carrying
  // the transport error CONNECTION_REFUSED: at its first Initial when the cap is already full (the
  // client's connect fails), or when its handshake completes if the cap filled meanwhile.
  // Connections already established are never disturbed by a refusal.
  std::size_t max_connections = 4096;
  std::size_t max_connections_per_address = 256;
  // Memory the endpoint's connections reserve for frames they have not received whole (the
  // buffers holding a frame's received part, and stream bytes not yet cut into frames): what is
  // reserved, not only what arrived, since a body's buffer runs ahead of its bytes (by at most
  // what arrived and 1 MiB, see StreamPacketReader). A frame is granted receive credit for its
  // whole declared size, so without this bound peers that each stop short of the end of a large
  // frame could make the server hold their frames' sizes for as long as they like. Past the
  // budget the connection holding the most is closed (CONNECTION_CLOSE with INTERNAL_ERROR),
  // which frees it at once; every other connection carries on. An honest peer finishes its frames
  // and holds them only while they arrive, so it is closed only when it alone holds more than any
  // peer squatting on the budget.
  std::uint64_t unfinished_frame_budget = 256u << 20;
  // Accepted connections are held to the frame sizes that may precede the hello (see
  // QuicTransport::limit_frames_until_hello) from the start. The server role asks for it on every
  // connection it serves, so this is only for listeners whose connections go elsewhere; a
  // listener whose connections carry frames of a host's own (a bare transport) is left without it.
  bool limit_frames_until_hello = false;
};

// What a connection holds for frames it has not received whole.
struct QuicReceiveStats {
  // Bytes received and not yet cut into whole frames.
  std::uint64_t unfinished_bytes = 0;
  // Memory reserved for them (buffer capacities).
  std::uint64_t reserved_bytes = 0;
};

// A listener's established connections and the memory they reserve for unfinished frames.
struct QuicListenerStats {
  std::size_t established = 0;
  // Memory reserved for unfinished frames, as the budget counts it.
  std::uint64_t unfinished_bytes = 0;
};

struct QuicClientEndpointConfig {
  // Local address of the client's UDP socket. When its family differs from the remote's, the
  // wildcard address of the remote's family is used instead, so IPv6 servers stay reachable.
  SocketAddress bind_addr;
  // Sent as SNI (unless it is an IP literal) and verified against the server's certificate.
  std::string server_name;
  // Trusted roots, DER; nothing else is trusted.
  std::vector<Bytes> root_certificates;

  static QuicClientEndpointConfig with_root_certificate(SocketAddress bind_addr,
                                                        std::string server_name, Bytes root);
  // The TLS client configuration, or RuntimeError::Io when a root is unusable.
  Result<std::shared_ptr<const ClientTls>> client_config() const;
};

struct QuicServerEndpointConfig {
  SocketAddress bind_addr;
  // Leaf first, each DER.
  std::vector<Bytes> certificate_chain;
  // The leaf's private key, unencrypted PKCS#8 DER; wiped when freed.
  SecretBytes private_key;

  static QuicServerEndpointConfig with_single_certificate(SocketAddress bind_addr,
                                                          Bytes certificate,
                                                          SecretBytes private_key);
  // The TLS server configuration, or RuntimeError::Io when the chain or key is rejected.
  Result<std::shared_ptr<const ServerTls>> server_config() const;
};

// What the connection has learnt of its path so far.
struct QuicPathStats {
  std::chrono::nanoseconds smoothed_rtt{0};
  std::chrono::nanoseconds min_rtt{0};
  std::chrono::nanoseconds latest_rtt{0};
  // Whether any round trip has been measured yet. Until one has, the smoothed estimate is the
  // starting value QUIC assumes for a path of unknown length, and the other two are meaningless.
  bool measured = false;
};

class QuicTransport final : public runtime::FramedTransport {
 public:
  // Binds a UDP socket of its own (config.bind_addr, normally the wildcard address with port 0),
  // runs the QUIC and TLS handshakes with `remote` and returns the client side of the connection;
  // nothing is sent on the stream yet. Failures are RuntimeError::Io (bind, TLS configuration,
  // handshake refused or timed out).
  static Task<Result<std::unique_ptr<QuicTransport>>> connect_with_limits(
      boost::asio::any_io_executor executor, QuicClientEndpointConfig config, SocketAddress remote,
      std::uint32_t max_frame_len, QuicTuning tuning = {});

  QuicTransport(std::shared_ptr<detail::Connection> connection, bool is_client,
                std::uint32_t max_frame_len);
  ~QuicTransport() override;
  QuicTransport(const QuicTransport&) = delete;
  QuicTransport& operator=(const QuicTransport&) = delete;

  runtime::RuntimeTransportKind transport_kind() const override {
    return runtime::RuntimeTransportKind::Quic;
  }
  // The connection's strand (shared by every connection of a listener's endpoint).
  std::optional<runtime::WorkStrand> work_strand() const override;
  // On the connection's strand: a frame already received in whole, without a wait. Elsewhere
  // always "nothing ready" (the connection's state lives on its strand).
  Result<std::optional<runtime::RuntimePacket>> try_read_packet() override;
  Task<Result<runtime::RuntimePacket>> read_packet() override;
  bool try_write_packet(const runtime::RuntimePacket& packet) override;
  Task<Result<void>> write_packet(const runtime::RuntimePacket& packet) override;
  // Large bodies are queued in their own buffers, without a copy, until acknowledged.
  bool try_write_packet_owned(runtime::RuntimePacket& packet) override;
  Task<Result<void>> write_packet_owned(runtime::RuntimePacket packet) override;
  Task<Result<void>> close() override;
  // The tuning's send high-water mark.
  std::optional<std::uint64_t> send_high_water() const override;
  // The remote UDP address, as `remote_addr`.
  std::optional<SocketAddress> peer_addr() const override { return remote_addr(); }

  bool is_client() const noexcept { return is_client_; }
  std::uint32_t max_frame_len() const noexcept { return max_frame_len_; }
  // The stream limits the peer granted in the handshake (fixed for the connection's life).
  std::uint64_t peer_max_streams_bidi() const noexcept;
  std::uint64_t peer_max_streams_uni() const noexcept;
  // The connection's round-trip estimates, read on its strand (zeros once it has ended).
  Task<QuicPathStats> path_stats() const;
  // The local and remote UDP addresses of the connection.
  SocketAddress local_addr() const;
  SocketAddress remote_addr() const;
  // What the connection holds for frames not received whole, read on its strand.
  Task<QuicReceiveStats> receive_stats() const;

  // For an accepted connection that the session runtime's server role serves (it calls this on
  // every connection it takes): until this side has queued a SERVER_HELLO_ACK, the peer may send
  // only frames the size of those that can precede its hello: at most a CLIENT_HELLO's size (40 +
  // its 64-byte record), or for a TRANSPORT_PROBE the C interface's default probe size (40 + 16 +
  // 32,768 bytes); both also within `max_frame_len`. A larger frame fails the read with
  // RuntimeError::FrameTooLarge before its body is held. Must be called before the first read.
  // Any thread.
  void limit_frames_until_hello() override;
  static constexpr std::uint32_t kHelloFrameLen =
      CommonHeader::size + ClientHelloMetadata::size;  // no body
  static constexpr std::uint32_t kProbeFrameLenBeforeHello =
      CommonHeader::size + TransportProbeMetadata::size + 32768;

 private:
  bool try_write(runtime::RuntimePacket& packet, bool owned);
  Task<Result<void>> write(runtime::RuntimePacket& packet, bool owned);

  std::shared_ptr<detail::Connection> connection_;
  bool is_client_;
  std::uint32_t max_frame_len_;
};

class QuicFramedListener final : public runtime::FramedListener {
 public:
  // Builds the TLS server configuration and binds the UDP socket. Failures are RuntimeError::Io.
  static Result<std::unique_ptr<QuicFramedListener>> bind_with_limits(
      boost::asio::any_io_executor executor, const QuicServerEndpointConfig& config,
      std::uint32_t max_frame_len, QuicTuning tuning = {});

  QuicFramedListener(std::shared_ptr<detail::Endpoint> endpoint, std::uint32_t max_frame_len);
  ~QuicFramedListener() override;
  QuicFramedListener(const QuicFramedListener&) = delete;
  QuicFramedListener& operator=(const QuicFramedListener&) = delete;

  runtime::RuntimeTransportKind transport_kind() const override {
    return runtime::RuntimeTransportKind::Quic;
  }
  Result<SocketAddress> local_addr() const override;
  // The next established connection. Handshakes that fail never reach it. On an ended endpoint:
  // RuntimeError::Internal "QUIC endpoint closed".
  Task<Result<std::unique_ptr<runtime::FramedTransport>>> accept() override;

  // Ends the endpoint for accepting: a pending and every later accept fails with "QUIC endpoint
  // closed"; connections not yet accepted are closed. Accepted connections are not affected.
  void close();

  std::uint32_t max_frame_len() const noexcept { return max_frame_len_; }
  // Established connections and their bytes in unfinished frames, read on the endpoint's strand.
  Task<QuicListenerStats> stats() const;

 private:
  std::shared_ptr<detail::Endpoint> endpoint_;
  std::uint32_t max_frame_len_;
};

}  // namespace qorv::quic
