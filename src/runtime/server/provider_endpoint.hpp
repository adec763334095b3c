// Provider endpoints and bound providers: how a server names the listeners it takes connections
// from.
//
// `ProviderEndpoint::from_str` validates an endpoint text ("quic://127.0.0.1:4433",
// "unix:///run/x",
// ...) against the provider grammar and keeps the text exactly as given. The authority of the
// network schemes is parsed by hand: general URI parsers accept forms this grammar must refuse
// (a port with trailing letters, bytes after an IPv6 literal, an empty host, user information).
// IPv6 literals carry no zone.
//
// `BoundServerProvider` wraps one listener with its transport id, local address and endpoint;
// `provider_endpoint_map` turns a list of providers into the server's transport-to-endpoint map.
//
// Plain values and pure functions; any thread. Nothing here suspends or can be cancelled.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/expected.hpp"
#include "runtime/runtime_error.hpp"
#include "runtime/transport.hpp"

namespace qorv::runtime {

class ProviderEndpoint {
 public:
  // Checks, in order: "://" present (InvalidAbsoluteUri), a known scheme
  // (ProviderSchemeUnsupported), a non-empty locator (EmptyLocator), no "#" anywhere
  // (FragmentPresent), then the scheme's own rules (InvalidAbsoluteUri, or EmptyLocator for an
  // empty authority).
  static expected<ProviderEndpoint, RouteConfigurationError> from_str(std::string_view text);

  // The text exactly as it was parsed.
  const std::string& as_str() const noexcept { return text_; }
  std::string_view scheme() const noexcept {
    return std::string_view(text_).substr(0, scheme_len_);
  }
  std::size_t scheme_len() const noexcept { return scheme_len_; }
  // Everything after "://".
  std::string_view locator() const noexcept {
    return std::string_view(text_).substr(scheme_len_ + 3);
  }

  friend bool operator==(const ProviderEndpoint&, const ProviderEndpoint&) = default;

 private:
  ProviderEndpoint(std::string text, std::size_t scheme_len)
      : text_(std::move(text)), scheme_len_(scheme_len) {}

  std::string text_;
  std::size_t scheme_len_ = 0;
};

// The transport id a listener of `kind` speaks.
TransportId transport_id_for_kind(RuntimeTransportKind kind) noexcept;

struct BoundServerProvider {
  TransportId transport_id = TransportId::Unspecified;
  std::optional<ProviderEndpoint> endpoint;
  std::optional<SocketAddress> local_addr;
  std::unique_ptr<FramedListener> listener;

  // Never fails: a listener that cannot tell its address, or whose endpoint text fails the
  // grammar, still yields a provider with those parts absent. Only QUIC and TCP listeners get an
  // endpoint ("quic://" or "tcp://" and the address).
  static BoundServerProvider from_listener(std::unique_ptr<FramedListener> listener);
};

// (transport id, endpoint) for every provider that has an endpoint, in provider order.
std::vector<std::pair<TransportId, ProviderEndpoint>> provider_endpoint_list(
    std::span<const BoundServerProvider> providers);
// The same as a map ordered by transport id; of several providers with one transport id the last
// one in provider order wins.
std::map<TransportId, ProviderEndpoint> provider_endpoint_map(
    std::span<const BoundServerProvider> providers);

}  // namespace qorv::runtime
