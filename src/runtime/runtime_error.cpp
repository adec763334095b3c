/*
 * Builds and prints the runtime's error values. Three name functions turn each transport and
 * rejection enumeration into its enumerator's name, with a fallback for values that match no
 * enumerator. Each RuntimeError factory starts from an empty error of one kind and stores its
 * arguments in shared slots: a_ and b_ for numbers, owned_ or static_text_ for text, and one
 * optional per structured payload. message() reads those same slots back for the same kind, so a
 * factory and its case in message() must agree on which slot holds what.
 */
#include "runtime/runtime_error.hpp"

#include "core/text.hpp"

namespace qorv::runtime {

// The "Unknown" after the switch is reached only when the value matches no enumerator. That
// happens when message() casts a stored integer outside 0 to 4 back to TransportId.
std::string_view transport_id_name(TransportId id) noexcept {
  switch (id) {
    case TransportId::Unspecified:
      return "Unspecified";
    case TransportId::Quic:
      return "Quic";
    case TransportId::Tcp:
      return "Tcp";
    case TransportId::Ipc:
      return "Ipc";
    case TransportId::WebSocket:
      return "WebSocket";
  }
  return "Unknown";
}

std::optional<TransportId> transport_id_from_u32(std::uint32_t value) noexcept {
  // Accepts exactly TransportId's numbering. So 0 yields Unspecified and 3 yields Ipc, while 5 or
  // any larger value yields nullopt rather than an enumerator with no name.
  if (value > 4) return std::nullopt;
  return static_cast<TransportId>(value);
}

// The numbering here differs from TransportId's: Tcp is 0 here and 2 there. Casting one enum into
// the other would print the wrong transport.
std::string_view runtime_transport_kind_name(RuntimeTransportKind kind) noexcept {
  switch (kind) {
    case RuntimeTransportKind::Tcp:
      return "Tcp";
    case RuntimeTransportKind::Quic:
      return "Quic";
    case RuntimeTransportKind::Ipc:
      return "Ipc";
    case RuntimeTransportKind::WebSocket:
      return "WebSocket";
  }
  return "Unknown";
}

// A reason cast from a stored integer above 7 prints "Unknown".
std::string_view transport_rejection_reason_name(TransportRejectionReason reason) noexcept {
  switch (reason) {
    case TransportRejectionReason::PolicyDisallowed:
      return "PolicyDisallowed";
    case TransportRejectionReason::LocalUnavailable:
      return "LocalUnavailable";
    case TransportRejectionReason::PeerUnsupported:
      return "PeerUnsupported";
    case TransportRejectionReason::LimitExceeded:
      return "LimitExceeded";
    case TransportRejectionReason::RouteUnresolved:
      return "RouteUnresolved";
    case TransportRejectionReason::SecurityUnsatisfied:
      return "SecurityUnsatisfied";
    case TransportRejectionReason::ProbeMissing:
      return "ProbeMissing";
    case TransportRejectionReason::ProbeFailed:
      return "ProbeFailed";
  }
  return "Unknown";
}

// Each kind reads only its own field: InvalidEvidence appends detail_, ForcedTransportUnavailable
// prints transport_ by name, and NoViableProvider carries no data.
std::string TransportSelectionError::message() const {
  switch (kind_) {
    case Kind::InvalidEvidence:
      return "invalid transport selection evidence: " + detail_;
    case Kind::ForcedTransportUnavailable:
      return "forced transport is not available: " + std::string(transport_id_name(transport_));
    case Kind::NoViableProvider:
      return "no viable transport provider after applying policy and remote support";
  }
  return {};
}

// Only ApplicationSchemeUnsupported appends scheme_. A scheme passed with any other kind is kept
// and compared, but never printed.
std::string RouteConfigurationError::message() const {
  switch (kind_) {
    case Kind::InvalidAbsoluteUri:
      return "endpoint is not a valid absolute URI";
    case Kind::ApplicationSchemeUnsupported:
      return "application endpoint must use qorv:// or qorvs://, not " + scheme_;
    case Kind::ApplicationCredentialsPresent:
      return "application endpoint credentials are not allowed";
    case Kind::FragmentPresent:
      return "endpoint fragments are not allowed";
    case Kind::ProviderSchemeUnsupported:
      return "provider endpoint must use tcp://, quic://, unix://, npipe://, ws://, or wss://";
    case Kind::EmptyLocator:
      return "provider endpoint locator is empty";
    case Kind::EmptyServerName:
      return "client transport security server_name must not be empty";
    case Kind::EmptyTrustedCertificate:
      return "client transport security trusted_certificate_der must not be empty";
    case Kind::EmptyCertificate:
      return "server transport security certificate_der must not be empty";
    case Kind::EmptyPrivateKey:
      return "server transport security private_key_pkcs8_der must not be empty";
  }
  return {};
}

using K = RuntimeErrorKind;

// Packs kind and text into an IoError and defers to the overload below, so both paths fill io_ the
// same way.
RuntimeError RuntimeError::io(IoErrorKind kind, std::string text) {
  return io(IoError{kind, std::move(text)});
}
RuntimeError RuntimeError::io(IoError error) {
  // Each factory starts from the private constructor, which leaves every payload slot at its
  // default. It then fills only the slots its case in message() reads.
  RuntimeError e(K::Io);
  e.io_ = std::move(error);
  return e;
}
RuntimeError RuntimeError::protocol(QorvError error) {
  RuntimeError e(K::Protocol);
  e.protocol_ = std::move(error);
  return e;
}
RuntimeError RuntimeError::route_configuration(RouteConfigurationError error) {
  RuntimeError e(K::RouteConfiguration);
  e.route_ = std::move(error);
  return e;
}
RuntimeError RuntimeError::transport_selection(TransportSelectionError error) {
  RuntimeError e(K::TransportSelection);
  e.selection_ = std::move(error);
  return e;
}
// The id is widened into the numeric slot a_, and message() casts it back, so every TransportId
// round-trips.
RuntimeError RuntimeError::duplicate_client_provider_transport(TransportId id) {
  RuntimeError e(K::DuplicateClientProviderTransport);
  e.a_ = static_cast<std::uint64_t>(id);
  return e;
}
RuntimeError RuntimeError::duplicate_server_provider_transport(TransportId id) {
  RuntimeError e(K::DuplicateServerProviderTransport);
  e.a_ = static_cast<std::uint64_t>(id);
  return e;
}
RuntimeError RuntimeError::duplicate_client_provider_id(std::string id) {
  RuntimeError e(K::DuplicateClientProviderId);
  e.owned_ = std::move(id);
  return e;
}
RuntimeError RuntimeError::duplicate_server_provider_id(std::string id) {
  RuntimeError e(K::DuplicateServerProviderId);
  e.owned_ = std::move(id);
  return e;
}
// a_ takes the transport id, b_ the reason and owned_ the detail. For Tcp (2), ProbeFailed (7) and
// detail "x", message() prints "server route Tcp was rejected as ProbeFailed: x".
RuntimeError RuntimeError::server_route_rejected(TransportId id, TransportRejectionReason reason,
                                                 std::string detail) {
  RuntimeError e(K::ServerRouteRejected);
  e.a_ = static_cast<std::uint64_t>(id);
  e.b_ = static_cast<std::uint64_t>(reason);
  e.owned_ = std::move(detail);
  return e;
}
RuntimeError RuntimeError::no_server_listener() { return RuntimeError(K::NoServerListener); }
RuntimeError RuntimeError::server_accept_timeout() { return RuntimeError(K::ServerAcceptTimeout); }
RuntimeError RuntimeError::client_provider_unavailable(std::string detail) {
  RuntimeError e(K::ClientProviderUnavailable);
  e.owned_ = std::move(detail);
  return e;
}
// static_text_ is a string_view, so only the view is stored. The text it points at must outlive
// this error and every copy of it.
RuntimeError RuntimeError::unsupported_transport(std::string_view reason) {
  RuntimeError e(K::UnsupportedTransport);
  e.static_text_ = reason;
  return e;
}
RuntimeError RuntimeError::frame_id_overflow() { return RuntimeError(K::FrameIdOverflow); }
RuntimeError RuntimeError::frame_too_large(std::uint64_t declared, std::uint64_t max) {
  RuntimeError e(K::FrameTooLarge);
  e.a_ = declared;
  e.b_ = max;
  return e;
}
RuntimeError RuntimeError::transport_closed(RuntimeTransportKind kind, std::string message) {
  RuntimeError e(K::TransportClosed);
  e.transport_kind_ = kind;
  e.owned_ = std::move(message);
  return e;
}
RuntimeError RuntimeError::unexpected_message(std::string_view reason) {
  RuntimeError e(K::UnexpectedMessage);
  e.static_text_ = reason;
  return e;
}
RuntimeError RuntimeError::invalid_recovery_ticket(std::string_view reason) {
  RuntimeError e(K::InvalidRecoveryTicket);
  e.static_text_ = reason;
  return e;
}
// The 32-bit code widens into a_ without loss.
RuntimeError RuntimeError::session_open_rejected(std::uint32_t code, std::string reason) {
  RuntimeError e(K::SessionOpenRejected);
  e.a_ = code;
  e.owned_ = std::move(reason);
  return e;
}
RuntimeError RuntimeError::internal(std::string_view reason) {
  RuntimeError e(K::Internal);
  e.static_text_ = reason;
  return e;
}

// t is built once from text(), which prefers owned_ over static_text_. The fallback after the
// switch is only for a kind_ outside the enumerators.
std::string RuntimeError::message() const {
  const std::string t(text());
  switch (kind_) {
    case K::Io:
      return "transport I/O failed: " + io_.text;
    case K::Protocol:
      // protocol_ is dereferenced unchecked: only protocol() creates kind Protocol, and it always
      // fills protocol_. route_ and selection_ below rely on the same pairing.
      return "protocol validation failed: " + protocol_->message();
    case K::RouteConfiguration:
      return "route configuration failed: " + route_->message();
    case K::TransportSelection:
      return "transport selection failed: " + selection_->message();
    case K::DuplicateClientProviderTransport:
      return "more than one client provider uses transport " +
             std::string(transport_id_name(static_cast<TransportId>(a_)));
    case K::DuplicateServerProviderTransport:
      return "more than one server provider uses transport " +
             std::string(transport_id_name(static_cast<TransportId>(a_)));
    case K::DuplicateClientProviderId:
      return "more than one client provider uses id " + t;
    case K::DuplicateServerProviderId:
      return "more than one server provider uses id " + t;
    case K::ServerRouteRejected:
      return "server route " + std::string(transport_id_name(static_cast<TransportId>(a_))) +
             " was rejected as " +
             std::string(
                 transport_rejection_reason_name(static_cast<TransportRejectionReason>(b_))) +
             ": " + t;
    case K::NoServerListener:
      return "no server provider listener remains available";
    case K::ServerAcceptTimeout:
      return "server accept timed out";
    case K::ClientProviderUnavailable:
      return "selected client provider is unavailable: " + t;
    case K::UnsupportedTransport:
      return "unsupported transport: " + t;
    case K::FrameIdOverflow:
      return "frame id overflowed";
    case K::FrameTooLarge:
      // a_ holds the declared length and b_ the limit, in the order frame_too_large received them.
      return "runtime frame too large: declared " + dec(a_) + " bytes exceeds max " + dec(b_) +
             " bytes";
    case K::TransportClosed:
      return "runtime transport " + std::string(runtime_transport_kind_name(transport_kind_)) +
             " closed: " + t;
    case K::UnexpectedMessage:
      return "unexpected runtime message: " + t;
    case K::InvalidRecoveryTicket:
      return "invalid session recovery ticket: " + t;
    case K::SessionOpenRejected:
      return "session open rejected with code " + dec(a_) + ": " + t;
    case K::Internal:
      return "runtime internal error: " + t;
  }
  return "runtime error";
}

}  // namespace qorv::runtime
