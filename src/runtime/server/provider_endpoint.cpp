/*
 * Validates provider endpoint texts and builds bound-provider records from listeners. `from_str`
 * splits the scheme at "://", checks it against the known schemes, then checks for an empty
 * locator and for a fragment, then applies one rule set per scheme. Unix and npipe locators get
 * light checks. Network locators go through `check_network_locator`, which splits the authority
 * from the path and query, parses host and port by hand, and checks the remaining characters with
 * percent escapes allowed. `from_listener` formats a QUIC or TCP listener's local address into
 * endpoint text and runs it back through `from_str`; the list and map functions gather the
 * endpoints that resulted.
 */
#include "runtime/server/provider_endpoint.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

namespace qorv::runtime {
namespace {

using Kind = RouteConfigurationError::Kind;

constexpr std::array<std::string_view, 6> kSchemes = {"tcp", "quic", "unix", "npipe", "ws", "wss"};

unexpected<RouteConfigurationError> fail(Kind kind) {
  return unexpected(RouteConfigurationError(kind));
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_unreserved(char c) {
  return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool is_sub_delim(char c) {
  return c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' ||
         c == '+' || c == ',' || c == ';' || c == '=';
}

// True when every byte of `s` is allowed by `allowed` or starts a complete "%XX" escape.
template <class Allowed>
bool all_chars(std::string_view s, Allowed allowed) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // A '%' needs two hex digits after it: in "a%2F" the index jumps from 1 to 3 and the text
      // passes, while "a%2" fails because i+2 equals the size.
      if (i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2])) return false;
      i += 2;
      continue;
    }
    if (!allowed(c)) return false;
  }
  return true;
}

bool is_pchar(char c) { return is_unreserved(c) || is_sub_delim(c) || c == ':' || c == '@'; }

// host = IP-literal / reg-name (IPv4 dotted forms are reg-names too); must be non-empty.
bool valid_host(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    // Needs at least one byte between the brackets, so "[]" is refused before any parsing.
    if (host.size() < 3 || host.back() != ']') return false;
    const std::string literal(host.substr(1, host.size() - 2));
    // Only IPv6 literals, without a zone; the C library's strict parser decides the rest.
    if (literal.find('%') != std::string::npos) return false;
    for (char c : literal) {
      if (!is_hex(c) && c != ':' && c != '.') return false;
    }
    std::array<unsigned char, 16> out{};
    return ::inet_pton(AF_INET6, literal.c_str(), out.data()) == 1;
  }
  // A reg-name may contain percent escapes but no ':' or '@'; an empty host was already refused
  // above.
  return all_chars(host, [](char c) { return is_unreserved(c) || is_sub_delim(c); });
}

// port = 1*5DIGIT no greater than 65535 (an empty port after ":" is refused).
bool valid_port(std::string_view port) {
  // Capping the port at five digits keeps the value at or below 99999, so the 32-bit parse cannot
  // overflow; "65536" is then refused by the comparison, and leading zeros ("00080") pass.
  if (port.empty() || port.size() > 5) return false;
  if (!std::all_of(port.begin(), port.end(), is_digit)) return false;
  std::uint32_t value = 0;
  std::from_chars(port.data(), port.data() + port.size(), value);
  return value <= 65535;
}

// The network schemes: authority, then an optional path-abempty and query.
expected<void, RouteConfigurationError> check_network_locator(std::string_view locator) {
  // The authority ends at the first '/' or '?': for "h:80/p?q" the authority is "h:80" and the
  // rest is "/p?q".
  const std::size_t end = locator.find_first_of("/?");
  const std::string_view authority = locator.substr(0, end);
  const std::string_view rest = end == std::string_view::npos ? "" : locator.substr(end);
  if (authority.empty()) return fail(Kind::EmptyLocator);
  // User information (credentials) is never accepted.
  if (authority.find('@') != std::string_view::npos) return fail(Kind::InvalidAbsoluteUri);

  std::string_view host = authority;
  std::optional<std::string_view> port;
  // For a bracketed host the port may only follow ']': "[::1]:443" yields host "[::1]" and port
  // "443", while "[::1]x" is refused.
  if (authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail(Kind::InvalidAbsoluteUri);
    host = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail(Kind::InvalidAbsoluteUri);
      port = after.substr(1);
    }
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (!valid_host(host)) return fail(Kind::InvalidAbsoluteUri);
  if (port && !valid_port(*port)) return fail(Kind::InvalidAbsoluteUri);

  // The query starts at the first '?' of the rest and may itself contain '?' and '/'; the path may
  // be empty.
  const std::size_t q = rest.find('?');
  const std::string_view path = rest.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? "" : rest.substr(q + 1);
  if (!all_chars(path, [](char c) { return is_pchar(c) || c == '/'; })) {
    return fail(Kind::InvalidAbsoluteUri);
  }
  if (!all_chars(query, [](char c) { return is_pchar(c) || c == '/' || c == '?'; })) {
    return fail(Kind::InvalidAbsoluteUri);
  }
  return {};
}

}  // namespace

expected<ProviderEndpoint, RouteConfigurationError> ProviderEndpoint::from_str(
    std::string_view text) {
  const std::size_t sep = text.find("://");
  if (sep == std::string_view::npos) return fail(Kind::InvalidAbsoluteUri);
  const std::string_view scheme = text.substr(0, sep);
  if (std::find(kSchemes.begin(), kSchemes.end(), scheme) == kSchemes.end()) {
    return fail(Kind::ProviderSchemeUnsupported);
  }
  const std::string_view locator = text.substr(sep + 3);
  if (locator.empty()) return fail(Kind::EmptyLocator);
  // The fragment check looks at the whole text but only runs after the scheme and empty-locator
  // checks, so those errors are reported first.
  if (text.find('#') != std::string_view::npos) return fail(Kind::FragmentPresent);

  if (scheme == "unix") {
    if (locator.front() != '/' || locator.size() < 2 ||
        locator.find('?') != std::string_view::npos) {
      return fail(Kind::InvalidAbsoluteUri);
    }
  } else if (scheme == "npipe") {
    if (locator.find_first_of("?@") != std::string_view::npos) {
      return fail(Kind::InvalidAbsoluteUri);
    }
  } else {
    if (auto checked = check_network_locator(locator); !checked) {
      return unexpected(std::move(checked).error());
    }
  }
  // Only the scheme length is stored; the accessors slice the scheme and the locator out of the
  // kept text.
  return ProviderEndpoint(std::string(text), scheme.size());
}

TransportId transport_id_for_kind(RuntimeTransportKind kind) noexcept {
  switch (kind) {
    case RuntimeTransportKind::Tcp:
      return TransportId::Tcp;
    case RuntimeTransportKind::Quic:
      return TransportId::Quic;
    case RuntimeTransportKind::Ipc:
      return TransportId::Ipc;
    case RuntimeTransportKind::WebSocket:
      return TransportId::WebSocket;
  }
  // This is reached only for a value outside the listed enumerators.
  return TransportId::Quic;
}

BoundServerProvider BoundServerProvider::from_listener(std::unique_ptr<FramedListener> listener) {
  BoundServerProvider provider;
  provider.transport_id = transport_id_for_kind(listener->transport_kind());
  if (auto addr = listener->local_addr(); addr) {
    provider.local_addr = *addr;
    std::string_view scheme;
    // Any other transport leaves the scheme empty, so no endpoint is made; an address whose text
    // fails the grammar also leaves the endpoint absent.
    if (provider.transport_id == TransportId::Quic) scheme = "quic";
    if (provider.transport_id == TransportId::Tcp) scheme = "tcp";
    if (!scheme.empty()) {
      const std::string text = std::string(scheme) + "://" + addr->to_string();
      if (auto endpoint = ProviderEndpoint::from_str(text); endpoint) {
        provider.endpoint = std::move(*endpoint);
      }
    }
  }
  // The listener is moved only after its calls above.
  provider.listener = std::move(listener);
  return provider;
}

std::vector<std::pair<TransportId, ProviderEndpoint>> provider_endpoint_list(
    std::span<const BoundServerProvider> providers) {
  std::vector<std::pair<TransportId, ProviderEndpoint>> out;
  for (const auto& provider : providers) {
    // Providers without an endpoint are skipped, so the output can be shorter than the input.
    if (provider.endpoint) out.emplace_back(provider.transport_id, *provider.endpoint);
  }
  return out;
}

std::map<TransportId, ProviderEndpoint> provider_endpoint_map(
    std::span<const BoundServerProvider> providers) {
  std::map<TransportId, ProviderEndpoint> out;
  // Walking in provider order and overwriting keeps the last provider of each transport.
  for (auto& [id, endpoint] : provider_endpoint_list(providers)) {
    out.insert_or_assign(id, std::move(endpoint));
  }
  return out;
}

}  // namespace qorv::runtime
