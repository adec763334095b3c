#include "ffi/transport_calls.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <boost/system/system_error.hpp>
#include <charconv>
#include <cstring>
#include <limits>
#include <thread>

#include "core/bytes.hpp"
#include "core/handshake.hpp"
#include "ffi/handle_store.hpp"
#include "quic/quic.hpp"
#include "runtime/async/one_shot.hpp"

namespace qorv::ffi {

namespace {

namespace asio = boost::asio;
using runtime::Bytes;
using runtime::Result;
using runtime::RuntimeError;
using runtime::RuntimePacket;
using runtime::SocketAddress;
using runtime::Task;

// The only scheme accepted: `resolve_endpoint` strips it before parsing, and `listen_transport`
// puts it in front of the bound address so the text it reports can be passed back to a connect.
constexpr std::string_view kScheme = "quic://";

using TransportBox = std::unique_ptr<runtime::FramedTransport>;

// Errors from malformed address or port text use InvalidInput; resolver failures below use Other.
RuntimeError io_error(std::string text) {
  return RuntimeError::io(runtime::IoErrorKind::InvalidInput, std::move(text));
}

// The run time for a call that is about to wait; refused on a worker thread before anything is
// built or changed.
Mapped<RuntimeRef> runtime_for_wait() {
  if (TransportRuntime::on_worker_thread()) return unexpected(kStatusOnWorkerThread);
  return transport_runtime();
}

// getaddrinfo, blocking: the first address of the answer.
Result<SocketAddress> blocking_lookup(const std::string& host, std::uint16_t port) {
  // AF_UNSPEC asks for both IPv4 and IPv6 answers, and SOCK_DGRAM asks for UDP entries. No service
  // is passed, so the caller's port is set on the SocketAddress below rather than taken from the
  // answer.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* answer = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &answer);
  if (rc != 0) {
    return unexpected(RuntimeError::io(runtime::IoErrorKind::Other, ::gai_strerror(rc)));
  }
  std::optional<SocketAddress> first;
  for (addrinfo* a = answer; a != nullptr && !first; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      sockaddr_in sin;
      // The address is copied into a typed local rather than read through a cast pointer, so
      // nothing depends on the alignment of `ai_addr`; its address bytes are then copied as they
      // are.
      std::memcpy(&sin, a->ai_addr, sizeof sin);
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sin.sin_addr, 4);
      first = SocketAddress{asio::ip::address_v4(b), port};
    } else if (a->ai_family == AF_INET6) {
      sockaddr_in6 sin6;
      std::memcpy(&sin6, a->ai_addr, sizeof sin6);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6.sin6_addr, 16);
      // The scope id is kept, so a link-local IPv6 answer stays usable.
      first = SocketAddress{asio::ip::address_v6(b, sin6.sin6_scope_id), port};
    }
  }
  ::freeaddrinfo(answer);
  // An answer with no IPv4 or IPv6 entry is reported as an unsupported transport, not as an I/O
  // failure.
  if (!first) {
    return unexpected(RuntimeError::unsupported_transport("transport endpoint did not resolve"));
  }
  return *first;
}

// Loaded by each resolver thread when it starts its lookup, so a replacement stored through
// `set_name_lookup` applies to lookups begun afterwards.
std::atomic<NameLookup> g_name_lookup{&blocking_lookup};

}  // namespace

void set_name_lookup(NameLookup lookup) noexcept {
  // A null argument restores the blocking default, so the pointer never holds null and the
  // resolver thread can always call what it loads.
  g_name_lookup.store(lookup != nullptr ? lookup : &blocking_lookup);
}

// ---------------------------------------------------------------------------------------------
// Checks and asynchronous steps.

Mapped<EndpointRequest> check_endpoint_request(const QorvTransportEndpointRequest& request,
                                               bool out_missing, std::uint32_t out_missing_detail) {
  // The missing output is checked first, so it is reported with the caller's own detail even when
  // the request fields are also wrong; the order of these checks decides which detail a request
  // with several faults gets.
  if (out_missing) return unexpected(argument_status(out_missing_detail));
  if (request.reserved0 != 0 || request.reserved1 != 0) {
    return unexpected(argument_status(QORV_DETAIL_ENDPOINT_RESERVED));
  }
  if (request.transport_id != 1) return unexpected(argument_status(QORV_DETAIL_TRANSPORT_ID));
  // The endpoint text is copied out of the host's memory here; an empty text is refused on the
  // next line with the same detail.
  auto text = copied_utf8(request.endpoint_ptr, request.endpoint_len, QORV_DETAIL_ENDPOINT_TEXT);
  if (!text) return unexpected(text.error());
  if (text->empty()) return unexpected(argument_status(QORV_DETAIL_ENDPOINT_TEXT));
  // The request field is 64 bits wide but the limit must fit 32: 0x1'0000'0000 is refused, while 0
  // selects the default below.
  if ((request.max_frame_len >> 32) != 0) {
    return unexpected(argument_status(QORV_DETAIL_ABOVE_32_BITS));
  }
  EndpointRequest checked;
  checked.transport_id = request.transport_id;
  checked.endpoint = std::move(*text);
  checked.security_config = request.security_config;
  // The narrowing cast keeps the full value, since the upper 32 bits were just checked to be zero.
  checked.max_frame_len = request.max_frame_len == 0
                              ? kDefaultMaxFrameLen
                              : static_cast<std::uint32_t>(request.max_frame_len);
  checked.timeout_ms = request.timeout_ms == 0 ? kDefaultTimeoutMs : request.timeout_ms;
  return checked;
}

// Splits at the last colon, so "[::1]:443" gives host "[::1]" and port "443", and an unbracketed
// "::1:443" gives host "::1", which then parses as an IPv6 literal with port 443.
Task<Result<SocketAddress>> resolve_socket(std::string host_port) {
  const auto colon = host_port.rfind(':');
  if (colon == std::string::npos) co_return unexpected(io_error("invalid socket address"));
  std::string host = host_port.substr(0, colon);
  const std::string port_text = host_port.substr(colon + 1);
  std::uint16_t port = 0;
  const auto* first = port_text.data();
  const auto* last = first + port_text.size();
  // The port must be plain decimal digits fitting 16 bits: "70000" fails on range, "80x" leaves
  // `end` short of `last`, an empty text and a leading sign are refused; "0" is accepted.
  auto [end, ec] = std::from_chars(first, last, port);
  if (port_text.empty() || ec != std::errc() || end != last || port_text[0] == '+' ||
      port_text[0] == '-') {
    co_return unexpected(io_error("invalid port value"));
  }
  boost::system::error_code parse_error;
  // Bracketed text must be an IPv6 literal once the brackets are stripped; anything else is an
  // error and never reaches the name resolver.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto v6 = asio::ip::make_address_v6(host.substr(1, host.size() - 2), parse_error);
    if (parse_error) co_return unexpected(io_error("invalid socket address"));
    co_return SocketAddress{v6, port};
  }
  // An unbracketed IPv4 or IPv6 literal returns at once without a thread; only text that fails to
  // parse as one is treated as a name.
  auto literal = asio::ip::make_address(host, parse_error);
  if (!parse_error) co_return SocketAddress{literal, port};

  // A name: the system resolver may block for long, so it runs on a thread of its own and this
  // wait can be abandoned (the answer is then dropped when it comes).
  auto channel = runtime::async::make_one_shot<Result<SocketAddress>>();
  // The sender goes to the resolver thread and the receiver stays in this coroutine, so the thread
  // touches nothing in this frame.
  auto receiver = std::move(channel.second);
  try {
    // The thread copies `host` and owns the sender, so it can outlive this coroutine; it is
    // detached and nobody joins it. A failure to start it is caught and reported as the resolver
    // being unavailable.
    std::thread([host, port, sender = std::move(channel.first)]() mutable {
      sender.send(g_name_lookup.load()(host, port));
    }).detach();
  } catch (...) {
    co_return unexpected(RuntimeError::io(runtime::IoErrorKind::Other, "resolver unavailable"));
  }
  auto receive = receiver.receive();
  auto answer = co_await std::move(receive);
  // A receive that yields nothing is reported the same way as a thread that could not start.
  if (!answer) {
    co_return unexpected(RuntimeError::io(runtime::IoErrorKind::Other, "resolver unavailable"));
  }
  co_return std::move(*answer);
}

namespace {

// Steps 1 to 3 shared by connect and listen: transport, scheme, resolution.
Task<Result<SocketAddress>> resolve_endpoint(EndpointRequest request) {
  // Connect and listen both pass through here, so the transport and scheme checks apply to both
  // the same way.
  if (request.transport_id != 1) {
    co_return unexpected(RuntimeError::unsupported_transport(
        "transport implementation is not linked into this artifact"));
  }
  const std::string& text = request.endpoint;
  if (text.size() <= kScheme.size() || text.compare(0, kScheme.size(), kScheme) != 0) {
    co_return unexpected(
        RuntimeError::unsupported_transport("transport endpoint scheme does not match artifact"));
  }
  auto resolve = resolve_socket(text.substr(kScheme.size()));
  auto address = co_await std::move(resolve);
  co_return address;
}

// Port 0 lets the system pick the local port; the family follows the remote so the bound socket
// can reach it.
SocketAddress wildcard_for(const SocketAddress& remote) {
  if (remote.ip.is_v6()) return SocketAddress{asio::ip::address_v6::any(), 0};
  return SocketAddress{asio::ip::address_v4::any(), 0};
}

// Turns the QUIC transport result into a TransportBox, so callers hold the generic framed
// transport.
Task<Result<TransportBox>> quic_connect(asio::any_io_executor executor,
                                        quic::QuicClientEndpointConfig config, SocketAddress remote,
                                        std::uint32_t max_frame_len) {
  auto connect = quic::QuicTransport::connect_with_limits(std::move(executor), std::move(config),
                                                          remote, max_frame_len);
  auto transport = co_await std::move(connect);
  if (!transport) co_return unexpected(std::move(transport).error());
  co_return TransportBox(std::move(*transport));
}

}  // namespace

// Resolution happens before the security configuration is looked up, so a name lookup runs even
// when the configuration turns out wrong. The configuration must be a client form and must be
// marked QUIC.
Task<Result<TransportBox>> connect_transport(EndpointRequest request) {
  auto resolve = resolve_endpoint(request);
  auto remote = co_await std::move(resolve);
  if (!remote) co_return unexpected(std::move(remote).error());
  // Any failure to get the configuration is reported as a missing QUIC client configuration; the
  // status of the lookup itself is dropped.
  auto config = get_security_config(request.security_config);
  if (!config) {
    co_return unexpected(RuntimeError::unsupported_transport("QUIC client config is required"));
  }
  const auto* client = std::get_if<ClientSecurityConfig>(&config->form);
  if (client == nullptr) {
    co_return unexpected(
        RuntimeError::unsupported_transport("QUIC requires a client security config"));
  }
  if (config->transport_id != runtime::TransportId::Quic) {
    co_return unexpected(
        RuntimeError::unsupported_transport("security config transport does not match QUIC"));
  }
  // The client socket binds the wildcard of the remote's family, so IPv6 servers are reachable.
  auto endpoint_config = quic::QuicClientEndpointConfig::with_root_certificate(
      wildcard_for(*remote), client->server_name, client->trusted_root);
  // The connect is run on the executor this coroutine already runs on.
  auto executor = co_await asio::this_coro::executor;
  // The handshake cannot be interrupted: a time-out stops waiting for it and drops what it yields.
  auto connect = detach_on_cancel(
      quic_connect(executor, std::move(endpoint_config), *remote, request.max_frame_len));
  auto transport = co_await std::move(connect);
  co_return transport;
}

// Binds with the server form of the configuration and returns the listener together with the
// endpoint text of its actual local address, so a request for port 0 reports the port the system
// chose. Unlike connect, the bind is not wrapped in `detach_on_cancel`.
Task<Result<std::pair<std::unique_ptr<runtime::FramedListener>, std::string>>> listen_transport(
    EndpointRequest request) {
  auto resolve = resolve_endpoint(request);
  auto address = co_await std::move(resolve);
  if (!address) co_return unexpected(std::move(address).error());
  auto config = get_security_config(request.security_config);
  if (!config) {
    co_return unexpected(RuntimeError::unsupported_transport("QUIC server config is required"));
  }
  const auto* server = std::get_if<ServerSecurityConfig>(&config->form);
  if (server == nullptr) {
    co_return unexpected(
        RuntimeError::unsupported_transport("QUIC requires a server security config"));
  }
  if (config->transport_id != runtime::TransportId::Quic) {
    co_return unexpected(
        RuntimeError::unsupported_transport("security config transport does not match QUIC"));
  }
  auto endpoint_config = quic::QuicServerEndpointConfig::with_single_certificate(
      *address, server->certificate, server->private_key);
  auto executor = co_await asio::this_coro::executor;
  auto listener =
      quic::QuicFramedListener::bind_with_limits(executor, endpoint_config, request.max_frame_len);
  if (!listener) co_return unexpected(std::move(listener).error());
  auto local = (*listener)->local_addr();
  if (!local) co_return unexpected(std::move(local).error());
  std::string text = std::string(kScheme) + local->to_string();
  co_return std::pair<std::unique_ptr<runtime::FramedListener>, std::string>(std::move(*listener),
                                                                             std::move(text));
}

// Checks in a fixed order: shorter than a common header gives source_too_short, longer than
// `limit` gives frame_too_large, then the header must parse, and its declared packet length must
// equal the byte count exactly.
Result<RuntimePacket> packet_from_bytes(std::span<const std::uint8_t> bytes, std::uint32_t limit) {
  if (bytes.size() < CommonHeader::size) {
    return unexpected(
        RuntimeError::protocol(QorvError::source_too_short(CommonHeader::size, bytes.size())));
  }
  if (bytes.size() > limit) return unexpected(RuntimeError::frame_too_large(bytes.size(), limit));
  auto header = CommonHeader::parse(bytes);
  if (!header) return unexpected(RuntimeError::protocol(std::move(header).error()));
  auto declared = CommonHeader::packet_len(*header);
  if (!declared) return unexpected(RuntimeError::protocol(std::move(declared).error()));
  if (*declared != bytes.size()) {
    return unexpected(
        RuntimeError::protocol(QorvError::packet_length_mismatch(*declared, bytes.size())));
  }
  // Metadata is the `meta_len` bytes after the header and the body is everything after that; both
  // are copied, since `bytes` belongs to the caller.
  const auto meta = bytes.subspan(CommonHeader::size, header->meta_len);
  const auto body = bytes.subspan(CommonHeader::size + header->meta_len);
  auto packet = RuntimePacket::from_parts(*header, Bytes(meta.begin(), meta.end()),
                                          Bytes(body.begin(), body.end()));
  if (!packet) return unexpected(RuntimeError::protocol(std::move(packet).error()));
  return std::move(*packet);
}

// ---------------------------------------------------------------------------------------------
// Security configurations.

QorvFfiStatus transport_client_security_config_create(
    const QorvClientSecurityConfigRequest& request, QorvHandle* out_config) {
  // A missing output and a nonzero reserved field share one detail. Transport ids 2 to 4 get a
  // detail of their own, different from ids outside 1 to 4.
  if (out_config == nullptr || request.reserved != 0) {
    return argument_status(QORV_DETAIL_CLIENT_CONFIG_REQUEST);
  }
  if (request.transport_id < 1 || request.transport_id > 4) {
    return argument_status(QORV_DETAIL_TRANSPORT_ID);
  }
  if (request.transport_id != 1) return argument_status(QORV_DETAIL_CLIENT_CONFIG_TRANSPORT);
  auto name =
      copied_utf8(request.server_name_ptr, request.server_name_len, QORV_DETAIL_SERVER_NAME_UTF8);
  if (!name) return name.error();
  // A null pointer with length 0 passes here and is then refused as empty on the next line.
  if (request.trusted_root_ptr == nullptr && request.trusted_root_len > 0) {
    return argument_status(QORV_DETAIL_NULL_WITH_LENGTH);
  }
  // The root is refused when empty, the name only after the root has been copied; both cases share
  // QORV_DETAIL_CLIENT_CONFIG_EMPTY.
  if (request.trusted_root_len == 0) return argument_status(QORV_DETAIL_CLIENT_CONFIG_EMPTY);
  Bytes root(request.trusted_root_ptr, request.trusted_root_ptr + request.trusted_root_len);
  if (name->empty()) return argument_status(QORV_DETAIL_CLIENT_CONFIG_EMPTY);
  TransportSecurityConfig config{ClientSecurityConfig{std::move(*name), std::move(root)},
                                 runtime::TransportId::Quic};
  // `out_config` is written only after the insert succeeds, so every failure leaves it untouched.
  auto handle = insert_resource(kKindSecurityConfig, std::move(config));
  if (!handle) return handle.error();
  *out_config = *handle;
  return kStatusOk;
}

QorvFfiStatus transport_server_security_config_create(
    const QorvServerSecurityConfigRequest& request, QorvHandle* out_config) {
  // The same order of checks as the client form, with the server's own details.
  if (out_config == nullptr || request.reserved != 0) {
    return argument_status(QORV_DETAIL_SERVER_CONFIG_REQUEST);
  }
  if (request.transport_id < 1 || request.transport_id > 4) {
    return argument_status(QORV_DETAIL_TRANSPORT_ID);
  }
  if (request.transport_id != 1) return argument_status(QORV_DETAIL_SERVER_CONFIG_TRANSPORT);
  if (request.certificate_ptr == nullptr && request.certificate_len > 0) {
    return argument_status(QORV_DETAIL_NULL_WITH_LENGTH);
  }
  Bytes certificate;
  // A null certificate with length 0 leaves `certificate` empty; that case is refused only after
  // both key checks. The order is: certificate null-with-length, key null-with-length, key empty,
  // certificate empty.
  if (request.certificate_len > 0) {
    certificate.assign(request.certificate_ptr, request.certificate_ptr + request.certificate_len);
  }
  if (request.private_key_ptr == nullptr && request.private_key_len > 0) {
    return argument_status(QORV_DETAIL_NULL_WITH_LENGTH);
  }
  if (request.private_key_len == 0) return argument_status(QORV_DETAIL_SERVER_CONFIG_EMPTY);
  // The key goes straight into memory that is wiped when freed.
  quic::SecretBytes key(request.private_key_ptr, request.private_key_ptr + request.private_key_len);
  if (certificate.empty()) return argument_status(QORV_DETAIL_SERVER_CONFIG_EMPTY);
  TransportSecurityConfig config{ServerSecurityConfig{std::move(certificate), std::move(key)},
                                 runtime::TransportId::Quic};
  auto handle = insert_resource(kKindSecurityConfig, std::move(config));
  if (!handle) return handle.error();
  *out_config = *handle;
  return kStatusOk;
}

// ---------------------------------------------------------------------------------------------
// Connect, listen, accept, close, listener endpoint.

QorvFfiStatus transport_connect(const QorvTransportEndpointRequest& request, QorvHandle* out) {
  // A null `out` is reported through the endpoint check, with this call's own detail.
  auto checked = check_endpoint_request(request, out == nullptr, QORV_DETAIL_CONNECT_OUT);
  if (!checked) return checked.error();
  auto rt = runtime_for_wait();
  if (!rt) return rt.error();
  // The limit and time-out are copied out first because `checked` is moved into the task.
  const std::uint32_t max_frame_len = checked->max_frame_len;
  const std::uint32_t timeout_ms = checked->timeout_ms;
  auto transport = run_async_mapped(
      *rt, [request = std::move(*checked)] { return connect_transport(request); }, timeout_ms);
  if (!transport) return transport.error();
  // The connection is wrapped on the same run time the connect ran on, and its handle records that
  // run time's epoch.
  auto connection = wrap_connection(*rt, std::move(*transport), max_frame_len);
  auto handle = insert_resource(kKindTransportConnection, std::move(connection), (*rt)->epoch());
  if (!handle) return handle.error();
  *out = *handle;
  return kStatusOk;
}

QorvFfiStatus transport_listen(const QorvTransportEndpointRequest& request, QorvHandle* out) {
  auto checked = check_endpoint_request(request, out == nullptr, QORV_DETAIL_LISTEN_OUT);
  if (!checked) return checked.error();
  auto rt = runtime_for_wait();
  if (!rt) return rt.error();
  const std::uint32_t max_frame_len = checked->max_frame_len;
  const std::uint32_t timeout_ms = checked->timeout_ms;
  auto bound = run_async_mapped(
      *rt, [request = std::move(*checked)] { return listen_transport(request); }, timeout_ms);
  if (!bound) return bound.error();
  // The listener keeps its run time, its endpoint text and its frame limit; accept later uses all
  // three.
  auto listener = std::make_shared<StoredListener>(*rt, std::move(bound->second),
                                                   std::move(bound->first), max_frame_len);
  auto handle = insert_resource(kKindTransportListener, std::move(listener), (*rt)->epoch());
  if (!handle) return handle.error();
  *out = *handle;
  return kStatusOk;
}

QorvFfiStatus transport_accept(const QorvTransportAcceptRequest& request, QorvHandle* out) {
  if (out == nullptr || request.reserved != 0) {
    return argument_status(QORV_DETAIL_TRANSPORT_ACCEPT_REQUEST);
  }
  auto listener = get_listener(request.listener);
  if (!listener) return listener.error();
  // The accept runs on the run time the listener lives on (after a shutdown that one is stopped,
  // and the call reports its task lost).
  RuntimeRef rt = (*listener)->runtime();
  const std::uint32_t max_frame_len = (*listener)->max_frame_len();
  // The request's time-out is passed unchanged; unlike connect and listen, no default replaces 0
  // here.
  auto accepted = run_async_mapped(
      rt, [listener = *listener] { return accept_on(listener); }, request.timeout_ms);
  // Drops this call's own hold on the listener as soon as the accept has ended, whatever its
  // outcome.
  listener->reset();
  if (!accepted) return accepted.error();
  auto connection = wrap_connection(rt, std::move(*accepted), max_frame_len);
  auto handle = insert_resource(kKindTransportConnection, std::move(connection), rt->epoch());
  if (!handle) return handle.error();
  *out = *handle;
  return kStatusOk;
}

namespace {

// Takes the connection's mutex first, so a close waits for any batch read or write holding it and
// never runs underneath one.
Task<Result<void>> close_connection_body(SharedConnection connection) {
  auto lock = connection->mutex().lock();
  auto guard = co_await std::move(lock);
  auto close = connection->state().transport->close();
  auto result = co_await std::move(close);
  co_return result;
}

}  // namespace

QorvFfiStatus transport_close(const QorvHandle& handle) {
  // Only connections, listeners and security configurations can be closed; any other kind is
  // refused with that kind as detail.
  if (handle.kind != kKindTransportConnection && handle.kind != kKindTransportListener &&
      handle.kind != kKindSecurityConfig) {
    return handle_status(handle.kind);
  }
  // Closing a connection waits; on a worker thread it is refused before the handle is taken out.
  if (handle.kind == kKindTransportConnection && TransportRuntime::on_worker_thread()) {
    return kStatusOnWorkerThread;
  }
  // A removal that yields no object counts as success.
  auto taken = remove_resource(handle);
  if (!taken) return taken.error();
  if (!*taken) return kStatusOk;
  auto* connection = std::get_if<SharedConnection>(&**taken);
  if (connection == nullptr) return kStatusOk;  // configuration or listener: dropped here
  // The variant is reset after the move, so `shared` is this call's only reference.
  SharedConnection shared = std::move(*connection);
  taken->reset();
  RuntimeRef rt = shared->runtime();
  Mapped<void> closed;
  try {
    closed = run_async_mapped(
        rt,
        [shared] {
          // A close cannot be interrupted; past the time-out it finishes in the background.
          return detach_on_cancel(close_connection_body(shared));
        },
        kFixedTimeoutMs);
  } catch (...) {
    // The bridge fails only before its task is queued: the close never began, and the handle
    // goes back into the store as the host left it.
    restore_resource(handle, std::move(shared));
    // Rethrown after the restore, so the export's barrier still reports the fault.
    throw;
  }
  // On a time-out or a failed close the handle stays removed; only the catch above puts it back.
  if (!closed) return closed.error();
  return kStatusOk;
}

// Copies the listener's endpoint text into a store-owned buffer; the returned view points into
// that buffer, which the handle owns.
QorvFfiStatus transport_listener_endpoint(const QorvHandle& listener, QorvHandle* out_buffer,
                                          QorvBufferView* out_view) {
  if (out_buffer == nullptr || out_view == nullptr) {
    return argument_status(QORV_DETAIL_LISTENER_ENDPOINT_OUT);
  }
  auto stored = get_listener(listener);
  if (!stored) return stored.error();
  const std::string& text = (*stored)->endpoint_text();
  auto buffer = store_owned_buffer(Bytes(text.begin(), text.end()));
  if (!buffer) return buffer.error();
  *out_buffer = buffer->handle;
  *out_view = QorvBufferView{buffer->data, buffer->len};
  return kStatusOk;
}

// ---------------------------------------------------------------------------------------------
// Batches.

namespace {

// operation_aborted is the form in which the call's time-out reaches the follow-up reads below.
bool is_aborted(const boost::system::system_error& e) {
  return e.code() == asio::error::operation_aborted;
}

// Collects frames under the connection's lock. The first frame waits as long as the call allows;
// each further one at most 1 ms. Once a frame has been collected nothing is thrown away: a later
// read failure is kept for the next reader, and the call's time-out ends the collecting with
// success.
Task<Result<std::vector<Bytes>>> read_batch_body(SharedConnection connection,
                                                 std::uint32_t max_packets,
                                                 std::uint64_t max_bytes) {
  auto lock = connection->mutex().lock();
  auto guard = co_await std::move(lock);
  auto& state = connection->state();

  RuntimePacket first;
  // The first frame comes from packets a previous batch left pending, then from a recorded
  // failure, then from a fresh read with no 1 ms limit. A failure recorded behind collected frames
  // is therefore reported only once those frames have been read.
  if (!state.pending.empty()) {
    first = std::move(state.pending.front());
    state.pending.pop_front();
  } else if (state.deferred_failure) {
    RuntimeError failure = std::move(*state.deferred_failure);
    state.deferred_failure.reset();
    co_return unexpected(std::move(failure));
  } else {
    auto read = state.transport->read_packet();
    auto frame = co_await std::move(read);
    if (!frame) co_return unexpected(std::move(frame).error());
    first = std::move(*frame);
  }
  auto first_bytes = first.to_bytes();
  if (!first_bytes) co_return unexpected(RuntimeError::protocol(std::move(first_bytes).error()));
  // Each frame costs its 4-byte length prefix plus its bytes, matching the packing in
  // `transport_read_batch`: a 100-byte frame costs 104.
  const std::uint64_t first_cost = 4 + first_bytes->size();
  if (first_cost > max_bytes) {
    // The oversized first frame is put back in front, so a retry with a larger `max_bytes` still
    // gets it; with max_bytes 64 and a 100-byte frame the error names 104 and 64.
    state.pending.push_front(std::move(first));
    co_return unexpected(RuntimeError::frame_too_large(first_cost, max_bytes));
  }
  std::vector<Bytes> frames;
  frames.push_back(std::move(*first_bytes));
  std::uint64_t used = first_cost;

  bool timed_out = false;
  try {
    // Ends at `max_packets` frames or once the budget is reached; the 4-byte prefix means `used`
    // is never 0 here.
    while (frames.size() < max_packets && used < max_bytes) {
      RuntimePacket next;
      if (!state.pending.empty()) {
        next = std::move(state.pending.front());
        state.pending.pop_front();
      } else {
        if (state.deferred_failure) break;
        auto read = state.transport->read_packet();
        auto wait = runtime::async::run_with_timeout(std::move(read), kBatchFollowUpWait);
        auto raced = co_await std::move(wait);
        if (!raced) break;  // the 1 ms passed; the abandoned read lost nothing
        if (!*raced) {
          // The read error is kept for the next reader instead of being returned, because frames
          // have already been collected.
          state.deferred_failure = std::move(*raced).error();
          break;
        }
        next = std::move(**raced);
      }
      auto bytes = next.to_bytes();
      if (!bytes) {
        // A follow-up packet that cannot be turned into bytes is recorded as a protocol failure
        // for the next reader.
        state.deferred_failure = RuntimeError::protocol(std::move(bytes).error());
        break;
      }
      const std::uint64_t cost = 4 + bytes->size();
      // A frame that does not fit is put back: with max_bytes 200 and 104 used, a 100-byte frame
      // costing 104 would make 208, so it waits for the next call.
      if (used + cost > max_bytes) {
        state.pending.push_front(std::move(next));
        break;
      }
      frames.push_back(std::move(*bytes));
      used += cost;
    }
  } catch (const boost::system::system_error& e) {
    // The call's time-out fired between two follow-up reads: what was collected is the answer.
    if (!is_aborted(e)) throw;
    timed_out = true;
  }
  (void)timed_out;
  co_return frames;
}

// The zero-based index of the buffer whose check or write failed, carried so the status can name
// that frame.
struct IndexedFailure {
  RuntimeError error;
  std::uint32_t index;
};

// Checks and writes the buffers in order under the connection's mutex and stops at the first
// failure; every buffer before that index has already been written. Each buffer is checked against
// the connection's own frame limit.
Task<expected<void, IndexedFailure>> write_batch_body(SharedConnection connection,
                                                      std::vector<Bytes> buffers) {
  auto lock = connection->mutex().lock();
  auto guard = co_await std::move(lock);
  auto& state = connection->state();
  for (std::size_t i = 0; i < buffers.size(); ++i) {
    const auto index = static_cast<std::uint32_t>(i);
    auto packet = packet_from_bytes(buffers[i], state.max_frame_len);
    if (!packet) co_return unexpected(IndexedFailure{std::move(packet).error(), index});
    auto write = state.transport->write_packet(*packet);
    auto written = co_await std::move(write);
    if (!written) co_return unexpected(IndexedFailure{std::move(written).error(), index});
  }
  co_return expected<void, IndexedFailure>();
}

// detach_on_cancel for the write batch's own result type.
Task<expected<void, IndexedFailure>> detached_write_batch(SharedConnection connection,
                                                          std::vector<Bytes> buffers) {
  // Spawns the writes as a detached task that owns the connection, the buffers and the sender;
  // this coroutine only waits on the receiver, so abandoning the wait leaves the writes running.
  auto channel = runtime::async::make_one_shot<expected<void, IndexedFailure>>();
  auto sender = std::move(channel.first);
  auto receiver = std::move(channel.second);
  auto executor = co_await asio::this_coro::executor;
  auto body = [connection = std::move(connection), buffers = std::move(buffers),
               sender = std::move(sender)]() mutable -> Task<void> {
    auto op = write_batch_body(std::move(connection), std::move(buffers));
    auto result = co_await std::move(op);
    sender.send(std::move(result));
  };
  asio::co_spawn(executor, std::move(body), asio::detached);
  auto receive = receiver.receive();
  auto result = co_await std::move(receive);
  // A receive that yields nothing becomes an internal error with index 0.
  if (!result) {
    co_return unexpected(IndexedFailure{RuntimeError::internal("operation ended early"), 0});
  }
  co_return std::move(*result);
}

}  // namespace

QorvFfiStatus transport_read_batch(const QorvTransportReadBatchRequest& request,
                                   QorvTransportReadBatchResult* out) {
  if (out == nullptr) return argument_status(QORV_DETAIL_READ_BATCH_OUT);
  // Zeroed before any other check, so the host sees a zeroed record on every failure after this
  // point.
  std::memset(static_cast<void*>(out), 0, sizeof *out);
  auto connection = get_connection(request.connection);
  if (!connection) return connection.error();
  // The connection is resolved before `max_bytes` is checked, so a bad handle is reported first.
  if ((request.max_bytes >> 32) != 0) return argument_status(QORV_DETAIL_ABOVE_32_BITS);
  // Zero takes the defaults: `kDefaultMaxFrameLen` for the byte budget and 16 for the packet
  // count.
  const std::uint64_t max_bytes = request.max_bytes == 0 ? kDefaultMaxFrameLen : request.max_bytes;
  const std::uint32_t max_packets = request.max_packets == 0 ? 16 : request.max_packets;
  RuntimeRef rt = (*connection)->runtime();
  auto frames = run_async_mapped(
      rt,
      [connection = *connection, max_packets, max_bytes] {
        return read_batch_body(connection, max_packets, max_bytes);
      },
      request.timeout_ms);
  // Releases this call's hold on the connection once the batch has ended.
  connection->reset();
  if (!frames) return frames.error();
  std::size_t total = 0;
  for (const auto& f : *frames) total += 4 + f.size();
  Bytes packed;
  packed.reserve(total);
  for (const auto& f : *frames) {
    std::uint8_t len[4];
    // Each frame is packed as a 4-byte length followed by its bytes: frames of 10 and 3 bytes give
    // 21 bytes and a count of 2.
    store_u32(len, 0, static_cast<std::uint32_t>(f.size()));
    packed.insert(packed.end(), len, len + 4);
    packed.insert(packed.end(), f.begin(), f.end());
  }
  const std::uint64_t count = frames->size();
  auto buffer = store_owned_buffer(std::move(packed));
  if (!buffer) return buffer.error();
  // Written only after the buffer is stored; on any failure the record stays zeroed.
  out->buffer = *buffer;
  out->packet_count = count;
  return kStatusOk;
}

QorvFfiStatus transport_write_batch(const QorvTransportWriteBatchRequest& request) {
  // The refusal of the request as a whole carries a detail no frame index can take.
  if (request.reserved != 0 || request.buffer_count == 0 || request.buffers == nullptr) {
    return argument_status(QORV_DETAIL_WRITE_BATCH_REQUEST);
  }
  auto connection = get_connection(request.connection);
  if (!connection) return connection.error();
  std::vector<Bytes> buffers;
  buffers.reserve(request.buffer_count);
  for (std::uint32_t i = 0; i < request.buffer_count; ++i) {
    const std::uint8_t* data = request.buffers[i].data;
    const std::uint32_t len = request.buffers[i].len;
    // The detail is the index of the faulty buffer: buffers[2] with a null pointer and length 5
    // gives {1, 0, 0, 2}.
    if (data == nullptr && len > 0) return argument_status(i);
    // Each buffer is copied, because the writes can go on in the background after this call has
    // returned.
    buffers.emplace_back(data, data + len);
  }
  RuntimeRef rt = (*connection)->runtime();
  auto written = run_async_mapped(
      rt,
      [connection = *connection, buffers = std::move(buffers)]() mutable {
        // Writes cannot be interrupted; past the time-out the batch finishes in the background.
        return detached_write_batch(std::move(connection), std::move(buffers));
      },
      kFixedTimeoutMs,
      [](const IndexedFailure& failure) {
        // Keeps the code and family of the run-time error but puts the failing index into the
        // detail: a too-large third buffer gives detail 2.
        QorvFfiStatus status = status_from_runtime_error(failure.error);
        status.detail = failure.index;
        return status;
      });
  connection->reset();
  if (!written) return written.error();
  return kStatusOk;
}

// ---------------------------------------------------------------------------------------------
// The probe.

std::pair<std::uint64_t, std::uint64_t> probe_medians(std::vector<std::uint64_t> round_trips_us,
                                                      std::uint32_t payload_bytes) {
  // An empty sample list gives {0, 0} rather than indexing into an empty vector.
  if (round_trips_us.empty()) return {0, 0};
  std::vector<std::uint64_t> throughputs;
  throughputs.reserve(round_trips_us.size());
  for (auto& rtt : round_trips_us) {
    // Each round trip is clamped to at least 1 µs, so the division is never by zero. Throughput is
    // bytes per second: 32768 bytes in 2000 µs gives 16,384,000.
    rtt = std::max<std::uint64_t>(rtt, 1);
    throughputs.push_back(static_cast<std::uint64_t>(payload_bytes) * 1'000'000u / rtt);
  }
  // The two lists are sorted separately, so the median throughput need not come from the same
  // sample as the median round trip.
  std::sort(round_trips_us.begin(), round_trips_us.end());
  std::sort(throughputs.begin(), throughputs.end());
  // For an even count this picks the upper middle: with 4 samples, index 2.
  const std::size_t mid = round_trips_us.size() / 2;
  return {throughputs[mid], round_trips_us[mid]};
}

namespace {

// The metadata carries the sequence number as the probe id, the payload length and the wall-clock
// send time; the body is `payload_bytes` zero bytes.
Result<RuntimePacket> probe_frame(std::uint32_t sequence, std::uint32_t payload_bytes) {
  TransportProbeMetadata meta;
  meta.probe_id = sequence;
  meta.probe_payload_len = payload_bytes;
  meta.sent_unix_us = wall_clock_unix_us();
  auto meta_bytes = meta.to_bytes();
  if (!meta_bytes) return unexpected(RuntimeError::protocol(std::move(meta_bytes).error()));
  auto frame =
      RuntimePacket::make(CommonHeader::for_message(MessageType::TransportProbe),
                          Bytes(meta_bytes->begin(), meta_bytes->end()), Bytes(payload_bytes, 0));
  if (!frame) return unexpected(RuntimeError::protocol(std::move(frame).error()));
  return std::move(*frame);
}

// Opens a connection of its own, outside the handle store, then runs the samples one at a time:
// one write, then one read, per sample. The reply must be an acknowledgement carrying the same id,
// and any failure ends the whole probe.
Task<Result<QorvTransportProbeResult>> probe_body(EndpointRequest request, std::uint32_t samples,
                                                  std::uint32_t payload_bytes) {
  auto connect = connect_transport(std::move(request));
  auto transport = co_await std::move(connect);
  if (!transport) co_return unexpected(std::move(transport).error());
  std::vector<std::uint64_t> round_trips;
  round_trips.reserve(samples);
  for (std::uint32_t sequence = 1; sequence <= samples; ++sequence) {
    auto frame = probe_frame(sequence, payload_bytes);
    if (!frame) co_return unexpected(std::move(frame).error());
    // The round trip is timed with the steady clock; the wall-clock time goes only into the frame.
    const auto sent = std::chrono::steady_clock::now();
    auto write = (*transport)->write_packet(*frame);
    auto written = co_await std::move(write);
    if (!written) co_return unexpected(std::move(written).error());
    auto read = (*transport)->read_packet();
    auto reply = co_await std::move(read);
    if (!reply) co_return unexpected(std::move(reply).error());
    if (reply->header.message_type != MessageType::TransportProbeAck) {
      co_return unexpected(
          RuntimeError::unexpected_message("transport probe expected TRANSPORT_PROBE_ACK"));
    }
    auto ack = TransportProbeAckMetadata::parse(reply->metadata);
    if (!ack) co_return unexpected(RuntimeError::protocol(std::move(ack).error()));
    if (ack->probe_id != sequence) {
      co_return unexpected(
          RuntimeError::unexpected_message("transport probe acknowledgement id mismatch"));
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::steady_clock::now() - sent)
                             .count();
    round_trips.push_back(static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed, 1)));
  }
  const auto [throughput, rtt] = probe_medians(std::move(round_trips), payload_bytes);
  // The connection is dropped, not closed: it ends when its last holder lets go.
  co_return QorvTransportProbeResult{samples, samples, throughput, rtt};
}

}  // namespace

QorvFfiStatus transport_probe(const QorvTransportProbeRequest& request,
                              QorvTransportProbeResult* out) {
  // The probe's fields are copied into an endpoint request, so the same checks apply, reserved
  // fields included.
  QorvTransportEndpointRequest endpoint{};
  endpoint.transport_id = request.transport_id;
  endpoint.reserved0 = request.reserved0;
  endpoint.endpoint_ptr = request.endpoint_ptr;
  endpoint.endpoint_len = request.endpoint_len;
  endpoint.security_config = request.security_config;
  endpoint.max_frame_len = request.max_frame_len;
  endpoint.timeout_ms = request.timeout_ms;
  endpoint.reserved1 = request.reserved1;
  auto checked = check_endpoint_request(endpoint, out == nullptr, QORV_DETAIL_PROBE_OUT);
  if (!checked) return checked.error();
  // Zero samples means 3; more than 32 are refused.
  const std::uint32_t samples = request.samples == 0 ? 3 : request.samples;
  if (samples > 32) return argument_status(QORV_DETAIL_PROBE_SAMPLES);
  const std::uint32_t payload = request.payload_bytes == 0 ? 32'768 : request.payload_bytes;
  // The frame length is the payload plus 56 and must fit in 32 bits and within the checked frame
  // limit: the default payload of 32768 gives 32824, which is refused when max_frame_len is set to
  // 32768.
  const std::uint64_t frame_len = 56ull + payload;
  if (frame_len > std::numeric_limits<std::uint32_t>::max() || frame_len > checked->max_frame_len) {
    return argument_status(QORV_DETAIL_PROBE_PAYLOAD);
  }
  // The worker-thread refusal comes only after all argument checks have passed.
  auto rt = runtime_for_wait();
  if (!rt) return rt.error();
  const std::uint32_t timeout_ms = checked->timeout_ms;
  auto result = run_async_mapped(
      *rt,
      [request = std::move(*checked), samples, payload] {
        return probe_body(request, samples, payload);
      },
      timeout_ms);
  if (!result) return result.error();
  *out = *result;
  return kStatusOk;
}

}  // namespace qorv::ffi
