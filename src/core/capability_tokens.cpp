/*
 * Decodes and checks the length-prefixed token lists carried in capability bodies.
 * decode_capability_tokens walks the body one entry at a time, checking the framing, UTF-8
 * well-formedness, the token character set and strictly ascending order, and returns views into
 * the caller's body. validate_registered_capability_tokens then matches each token against
 * kRegisteredCapabilityTokens or the caller's extras. decode_registered_capability_tokens runs the
 * two in that order and returns the first error. None of the functions keep state between calls.
 */
#include "core/capability_tokens.hpp"

#include <algorithm>
#include <string>

#include "core/bytes.hpp"

namespace qorv {
namespace {

// No copy is made: the view aliases the span, so it is valid only while the caller's body lives.
std::string_view as_text(std::span<const std::uint8_t> bytes) noexcept {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool all_token_bytes(std::string_view token) noexcept {
  return std::all_of(token.begin(), token.end(),
                     [](char c) { return is_capability_token_byte(static_cast<std::uint8_t>(c)); });
}

QorvError body_error(std::string_view reason) {
  return QorvError::invalid_capability_token_body(reason);
}

}  // namespace

// The lead byte chooses the trail count and its payload bits, and each trail byte adds 6 more
// bits. E2 82 AC gives 0x2, then 0x82, then 0x20AC, which is at least 0x800 and is accepted. C0 80
// decodes to 0, below 0x80, and is rejected as overlong.
bool is_strict_utf8(std::span<const std::uint8_t> bytes) noexcept {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t lead = bytes[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t trail = 0;
    std::uint32_t cp = 0;
    std::uint32_t min_cp = 0;
    if ((lead & 0xE0) == 0xC0) {
      trail = 1;
      cp = lead & 0x1Fu;
      min_cp = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      trail = 2;
      cp = lead & 0x0Fu;
      min_cp = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      trail = 3;
      cp = lead & 0x07u;
      min_cp = 0x10000;
    } else {
      return false;  // a continuation byte where a sequence should start, or 0xF8..0xFF
    }
    // Here i < size, so the subtraction cannot wrap. A sequence cut off by the end of the span is
    // rejected before any trail byte is read.
    if (bytes.size() - i - 1 < trail) return false;
    for (std::size_t k = 1; k <= trail; ++k) {
      const std::uint8_t c = bytes[i + k];
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3Fu);
    }
    // Overlong encodings and UTF-16 surrogate halves are not UTF-8, whatever lax decoders accept.
    if (cp < min_cp || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += trail + 1;
  }
  return true;
}

expected<CapabilityTokenList, QorvError> decode_capability_tokens(
    std::span<const std::uint8_t> body, std::uint16_t capability_count) {
  // A zero count with an empty body is the only input that yields an empty list.
  if (capability_count == 0) {
    if (!body.empty())
      return unexpected(body_error("zero capability count requires an empty body"));
    return CapabilityTokenList{};
  }
  if (body.empty()) {
    return unexpected(body_error("non-zero capability count requires a non-empty body"));
  }

  CapabilityTokenList tokens;
  // Every entry takes at least three bytes, so a short body cannot make us reserve for a large
  // declared count.
  tokens.reserve(std::min<std::size_t>(capability_count, body.size() / 3));
  // Counts every well-formed entry, including those past capability_count, so the final comparison
  // sees the real number.
  std::uint64_t read = 0;
  std::string_view previous;
  std::size_t offset = 0;
  while (offset < body.size()) {
    if (body.size() - offset < 2) {
      return unexpected(body_error("capability entry is missing its token length"));
    }
    // The two-byte length prefix allows up to 65535; for example, bytes 03 00 give n = 3.
    const std::size_t n = load_u16(body, offset);
    offset += 2;
    if (n == 0) return unexpected(body_error("capability token length must be non-zero"));
    if (body.size() - offset < n) {
      return unexpected(body_error("capability token exceeds the declared body"));
    }
    const auto raw = body.subspan(offset, n);
    offset += n;
    // Malformed UTF-8 fails as a body error. Well-formed bytes outside the token set reach the
    // next check and fail as InvalidCapabilityToken with the token text.
    if (!is_strict_utf8(raw)) return unexpected(body_error("capability token must be ASCII"));
    const std::string_view token = as_text(raw);
    if (!all_token_bytes(token)) {
      return unexpected(QorvError::invalid_capability_token(std::string(token)));
    }
    if (read > 0) {
      // By this point every byte is in the ASCII token set, so compare gives plain byte order.
      // "a.b" followed by "a.c" passes, a repeat fails as a duplicate, and a descent fails as an
      // order error.
      const int order = previous.compare(token);
      if (order > 0) {
        return unexpected(body_error("capability tokens must use canonical byte order"));
      }
      if (order == 0) return unexpected(body_error("capability tokens must be unique"));
    }
    previous = token;
    // Entries beyond the declared count are checked but not kept: the count mismatch below fails
    // the list anyway, and keeping them would let a long body grow the list without bound.
    if (read < capability_count) tokens.push_back(token);
    ++read;
  }
  // This runs only after the whole body has parsed, so any framing or token error reported earlier
  // takes precedence over a count mismatch.
  if (read != capability_count) {
    return unexpected(QorvError::field_length_mismatch("capability_count", capability_count, read));
  }
  return tokens;
}

expected<void, QorvError> validate_capability_token(std::string_view token) {
  if (token.empty() || !all_token_bytes(token)) {
    return unexpected(QorvError::invalid_capability_token(std::string(token)));
  }
  return {};
}

bool is_preview4_capability_token(std::string_view token) noexcept {
  return std::find(kRegisteredCapabilityTokens.begin(), kRegisteredCapabilityTokens.end(), token) !=
         kRegisteredCapabilityTokens.end();
}

expected<void, QorvError> validate_registered_capability_tokens(
    std::span<const std::string_view> tokens, std::span<const std::string_view> extras) {
  for (const auto extra : extras) {
    // Extras are all validated before any token is looked up, so a bad extra fails the call even
    // when no token would need it.
    if (auto r = validate_capability_token(extra); !r) return unexpected(std::move(r).error());
  }
  for (const auto token : tokens) {
    // The registered list is searched first, and extras only matter for tokens outside it. An
    // empty tokens span succeeds once the extras pass.
    if (is_preview4_capability_token(token)) continue;
    if (std::find(extras.begin(), extras.end(), token) != extras.end()) continue;
    return unexpected(QorvError::unknown_capability_token(std::string(token)));
  }
  return {};
}

expected<CapabilityTokenList, QorvError> decode_registered_capability_tokens(
    std::span<const std::uint8_t> body, std::uint16_t capability_count,
    std::span<const std::string_view> extras) {
  auto tokens = decode_capability_tokens(body, capability_count);
  // A decode error is returned unchanged, and no registry check runs.
  if (!tokens) return tokens;
  if (auto r = validate_registered_capability_tokens(*tokens, extras); !r) {
    return unexpected(std::move(r).error());
  }
  return tokens;
}

}  // namespace qorv
