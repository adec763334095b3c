// RuntimeError: the error value of the session runtime, and the small enumerations it carries
// (transport kinds, rejection reasons, selection and route-configuration errors).
//
// Every variant renders one fixed message text (`message()`); enumerations print by their names.
// `RuntimeError::Protocol` wraps a `QorvError`. Plain value types; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/expected.hpp"

namespace qorv::runtime {

// How a transport is named in provider and route vocabulary.
enum class TransportId : std::uint32_t {
  // These numbers are fixed by the code that uses them. transport_id_from_u32 accepts exactly 0 to
  // 4, and RuntimeError stores an id as its integer in a_ and casts it back to print it.
  Unspecified = 0,
  Quic = 1,
  Tcp = 2,
  Ipc = 3,
  WebSocket = 4,
};

// What a live transport reports (note the numbering differs from TransportId).
enum class RuntimeTransportKind : std::uint8_t {
  // Stored as it is in RuntimeError::transport_kind_, which only transport_closed sets.
  Tcp = 0,
  Quic = 1,
  Ipc = 2,
  WebSocket = 3,
};

// Kept as its integer in RuntimeError's b_ for ServerRouteRejected, and cast back to print its
// name.
enum class TransportRejectionReason : std::uint8_t {
  PolicyDisallowed = 0,
  LocalUnavailable = 1,
  PeerUnsupported = 2,
  LimitExceeded = 3,
  RouteUnresolved = 4,
  SecurityUnsatisfied = 5,
  ProbeMissing = 6,
  ProbeFailed = 7,
};

std::string_view transport_id_name(TransportId id) noexcept;
std::string_view runtime_transport_kind_name(RuntimeTransportKind kind) noexcept;
std::string_view transport_rejection_reason_name(TransportRejectionReason reason) noexcept;
std::optional<TransportId> transport_id_from_u32(std::uint32_t value) noexcept;

// The constructor is private, so the three factories are the only way to build one. Each sets the
// fields its kind prints and leaves the rest empty or Unspecified.
class TransportSelectionError {
 public:
  enum class Kind : std::uint8_t { InvalidEvidence, ForcedTransportUnavailable, NoViableProvider };

  static TransportSelectionError invalid_evidence(std::string detail) {
    return {Kind::InvalidEvidence, std::move(detail), TransportId::Unspecified};
  }
  static TransportSelectionError forced_transport_unavailable(TransportId id) {
    return {Kind::ForcedTransportUnavailable, {}, id};
  }
  static TransportSelectionError no_viable_provider() {
    return {Kind::NoViableProvider, {}, TransportId::Unspecified};
  }

  Kind kind() const noexcept { return kind_; }
  std::string message() const;
  // Compares kind, detail and transport. Two errors built by the same factory with equal arguments
  // are therefore equal.
  friend bool operator==(const TransportSelectionError&, const TransportSelectionError&) = default;

 private:
  TransportSelectionError(Kind k, std::string d, TransportId id)
      : kind_(k), detail_(std::move(d)), transport_(id) {}
  Kind kind_;
  std::string detail_;
  TransportId transport_;
};

class RouteConfigurationError {
 public:
  enum class Kind : std::uint8_t {
    InvalidAbsoluteUri = 0,
    ApplicationSchemeUnsupported = 1,
    ApplicationCredentialsPresent = 2,
    FragmentPresent = 3,
    ProviderSchemeUnsupported = 4,
    EmptyLocator = 5,
    EmptyServerName = 6,
    EmptyTrustedCertificate = 7,
    EmptyCertificate = 8,
    EmptyPrivateKey = 9,
  };

  // Public, unlike TransportSelectionError's constructor: any kind may be built directly, and the
  // scheme defaults to empty.
  explicit RouteConfigurationError(Kind k, std::string scheme = {})
      : kind_(k), scheme_(std::move(scheme)) {}

  Kind kind() const noexcept { return kind_; }
  std::string message() const;
  friend bool operator==(const RouteConfigurationError&, const RouteConfigurationError&) = default;

 private:
  Kind kind_;
  std::string scheme_;  // only ApplicationSchemeUnsupported carries it
};

// The I/O failure carried by RuntimeError::Io: a coarse kind and the text that is printed.
enum class IoErrorKind : std::uint8_t {
  Other,
  NotFound,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  BrokenPipe,
  InvalidInput,
  InvalidData,
  TimedOut,
  UnexpectedEof,
  PermissionDenied,
};

// Defaults to kind Other with empty text; equality compares both fields.
struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string text;
  friend bool operator==(const IoError&, const IoError&) = default;
};

// Each enumerator has exactly one RuntimeError factory, except Io, which has two overloads.
enum class RuntimeErrorKind : std::uint8_t {
  Io = 0,
  Protocol = 1,
  RouteConfiguration = 2,
  TransportSelection = 3,
  DuplicateClientProviderTransport = 4,
  DuplicateServerProviderTransport = 5,
  DuplicateClientProviderId = 6,
  DuplicateServerProviderId = 7,
  ServerRouteRejected = 8,
  NoServerListener = 9,
  ServerAcceptTimeout = 10,
  ClientProviderUnavailable = 11,
  UnsupportedTransport = 12,
  FrameIdOverflow = 13,
  FrameTooLarge = 14,
  TransportClosed = 15,
  UnexpectedMessage = 16,
  InvalidRecoveryTicket = 17,
  SessionOpenRejected = 18,
  Internal = 19,
};

// Rather than a variant, one object carries every payload slot, and each kind uses only some of
// them. The private constructor forces construction through the factories, which keep kind and
// slots matched.
class RuntimeError {
 public:
  static RuntimeError io(IoErrorKind kind, std::string text);
  static RuntimeError io(IoError error);
  static RuntimeError protocol(QorvError error);
  static RuntimeError route_configuration(RouteConfigurationError error);
  static RuntimeError transport_selection(TransportSelectionError error);
  static RuntimeError duplicate_client_provider_transport(TransportId id);
  static RuntimeError duplicate_server_provider_transport(TransportId id);
  static RuntimeError duplicate_client_provider_id(std::string id);
  static RuntimeError duplicate_server_provider_id(std::string id);
  static RuntimeError server_route_rejected(TransportId id, TransportRejectionReason reason,
                                            std::string detail);
  static RuntimeError no_server_listener();
  static RuntimeError server_accept_timeout();
  static RuntimeError client_provider_unavailable(std::string detail);
  static RuntimeError unsupported_transport(std::string_view reason);
  static RuntimeError frame_id_overflow();
  static RuntimeError frame_too_large(std::uint64_t declared, std::uint64_t max);
  static RuntimeError transport_closed(RuntimeTransportKind kind, std::string message);
  static RuntimeError unexpected_message(std::string_view reason);
  static RuntimeError invalid_recovery_ticket(std::string_view reason);
  static RuntimeError session_open_rejected(std::uint32_t code, std::string reason);
  static RuntimeError internal(std::string_view reason);

  RuntimeErrorKind kind() const noexcept { return kind_; }
  std::string message() const;

  // Payload accessors, meaningful only for the variants that carry them.
  const QorvError* protocol_error() const noexcept { return protocol_ ? &*protocol_ : nullptr; }
  const IoError& io_error() const noexcept { return io_; }
  // A non-empty owned string wins; otherwise the static view is returned. An empty owned payload
  // therefore reads as the static text, which those factories leave empty.
  std::string_view text() const noexcept { return owned_.empty() ? static_text_ : owned_; }
  std::uint64_t first() const noexcept { return a_; }   // declared length, reject code, id
  std::uint64_t second() const noexcept { return b_; }  // maximum, reason
  RuntimeTransportKind transport_kind() const noexcept { return transport_kind_; }

  // Compares text() rather than owned_ and static_text_ separately, so equality looks at the
  // readable text, not where it is stored. Unused slots compare equal because every factory leaves
  // them at their defaults.
  friend bool operator==(const RuntimeError& x, const RuntimeError& y) noexcept {
    return x.kind_ == y.kind_ && x.protocol_ == y.protocol_ && x.io_ == y.io_ &&
           x.route_ == y.route_ && x.selection_ == y.selection_ && x.a_ == y.a_ && x.b_ == y.b_ &&
           x.transport_kind_ == y.transport_kind_ && x.text() == y.text();
  }

 private:
  // Sets only kind_; every other member keeps its default.
  explicit RuntimeError(RuntimeErrorKind kind) : kind_(kind) {}

  RuntimeErrorKind kind_;
  // Set only for Protocol, just as route_ and selection_ are set only for their own kinds. A null
  // from protocol_error() therefore means another kind.
  std::optional<QorvError> protocol_;
  IoError io_;
  std::optional<RouteConfigurationError> route_;
  std::optional<TransportSelectionError> selection_;
  // Generic numeric slots whose meaning depends on kind_, as the factories assign them.
  std::uint64_t a_ = 0;
  std::uint64_t b_ = 0;
  // Stays Quic for every kind but TransportClosed, since only transport_closed writes it.
  RuntimeTransportKind transport_kind_ = RuntimeTransportKind::Quic;
  // Only a view, filled by unsupported_transport, unexpected_message, invalid_recovery_ticket or
  // internal. The text it refers to must outlive the error.
  std::string_view static_text_;
  // Holds the ids, details, reasons and messages passed as std::string; stays empty for kinds that
  // carry none.
  std::string owned_;
};

}  // namespace qorv::runtime
