/*
 * Tests the capability token decoder and its validators. decode_capability_tokens reads a body of
 * length-prefixed entries against a declared count, and the tables pin which error wins when a
 * body has several faults: the count against an empty body, then entry framing, then UTF-8, the
 * character set, canonical order and uniqueness, and the count mismatch last. Other tests show
 * that decoded tokens are views into the body and that entries past the count are still walked and
 * counted. They also cover the 16-bit length limit, single-token validation, and the
 * registered-token checks with an extras list, which is validated before any token.
 */
#include "core/capability_tokens.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/byte_builder.hpp"

namespace qorv {
namespace {

using test::Bytes;

// A token list body: each entry a 16-bit little-endian length and the token's bytes.
Bytes entries(const std::vector<std::string>& tokens) {
  // Each length is written low byte first, so "cache.reference" (15 bytes) becomes 0x0F, 0x00 and
  // then its 15 bytes.
  Bytes out;
  for (const auto& t : tokens) {
    out.push_back(static_cast<std::uint8_t>(t.size()));
    out.push_back(static_cast<std::uint8_t>(t.size() >> 8));
    out.insert(out.end(), t.begin(), t.end());
  }
  return out;
}

Bytes raw_entry(std::initializer_list<std::uint8_t> token) {
  // Sized once: GCC 12 reports a false -Warray-bounds on a vector::insert after a fixed-size
  // construction in the optimised ThreadSanitizer build.
  Bytes out(2 + token.size(), 0);
  // Only the low length byte is set and the high byte stays zero from the construction, which is
  // enough for the short byte sequences these cases use.
  out[0] = static_cast<std::uint8_t>(token.size());
  std::copy(token.begin(), token.end(), out.begin() + 2);
  return out;
}

// Collapses a result into one comparable string: the error message on failure, otherwise "ok:"
// with each token after a space. An empty list gives exactly "ok:", and {"a", "ab"} gives "ok: a
// ab".
std::string decode_outcome(const Bytes& body, std::uint16_t count) {
  auto r = decode_capability_tokens(body, count);
  if (!r) return r.error().message();
  std::string out = "ok:";
  for (auto t : *r) out += " " + std::string(t);
  return out;
}

struct DecodeCase {
  const char* name;
  Bytes body;
  std::uint16_t count;
  std::string expected;
};

TEST(CapabilityTokensTest, DecoderLadderReportsFirstFailure) {
  // entries({"a"}) is three whole bytes, so the extra 0x01 leaves a single byte where a two-byte
  // length must start.
  Bytes a_then_stray = entries({"a"});
  a_then_stray.push_back(0x01);
  // The entry still declares three token bytes, but pop_back leaves only two in the body.
  Bytes truncated = entries({"abc"});
  truncated.pop_back();
  const std::string body_err = "invalid capability token body: ";
  const std::vector<DecodeCase> cases = {
      {"zero count empty body", {}, 0, "ok:"},
      {"zero count one byte", {0x00}, 0, body_err + "zero capability count requires an empty body"},
      {"count one empty body",
       {},
       1,
       body_err + "non-zero capability count requires a non-empty body"},
      {"single token", {0x01, 0x00, 'a'}, 1, "ok: a"},
      {"stray trailing byte", a_then_stray, 1,
       body_err + "capability entry is missing its token length"},
      {"zero length entry",
       {0x00, 0x00, 'a'},
       1,
       body_err + "capability token length must be non-zero"},
      {"token past end", truncated, 1, body_err + "capability token exceeds the declared body"},
      {"upper case", entries({"Object.cost"}), 1, "invalid capability token: Object.cost"},
      {"space", entries({"a b"}), 1, "invalid capability token: a b"},
      {"descending", entries({"object.cost", "cache.reference"}), 2,
       body_err + "capability tokens must use canonical byte order"},
      {"duplicate", entries({"object.cost", "object.cost"}), 2,
       body_err + "capability tokens must be unique"},
      {"prefix sorts first", entries({"a", "ab"}), 2, "ok: a ab"},
      {"longer before prefix", entries({"ab", "a"}), 2,
       body_err + "capability tokens must use canonical byte order"},
      {"too many entries", entries({"a", "b"}), 1,
       "declared field length does not match actual length for capability_count: declared 1, "
       "actual 2"},
      {"too few entries", entries({"a", "b"}), 3,
       "declared field length does not match actual length for capability_count: declared 3, "
       "actual 2"},
      // Entries past the count are still checked, so their own faults win over the count.
      {"extra entry checked before count", entries({"b", "a"}), 1,
       body_err + "capability tokens must use canonical byte order"},
      {"charset before order", entries({"b", "A"}), 2, "invalid capability token: A"},
      {"all allowed bytes", entries({"-.0123456789_abcdefghijklmnopqrstuvwxyz"}), 1,
       "ok: -.0123456789_abcdefghijklmnopqrstuvwxyz"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_outcome(c.body, c.count), c.expected) << c.name;
}

// Ill-formed UTF-8 is a body error with no token text, while well-formed non-ASCII text reaches
// the character-set check and is reported as a token error that carries its bytes. Encoding is
// therefore checked first.
TEST(CapabilityTokensTest, RefusesMalformedUtf8BeforeTheCharacterSet) {
  const std::string not_ascii = "invalid capability token body: capability token must be ASCII";
  struct Case {
    const char* name;
    Bytes body;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"overlong dot", raw_entry({0xC0, 0xAE}), not_ascii},
      {"overlong three byte", raw_entry({0xE0, 0x80, 0xAF}), not_ascii},
      {"overlong four byte", raw_entry({0xF0, 0x80, 0x80, 0xAF}), not_ascii},
      {"surrogate high", raw_entry({0xED, 0xA0, 0x80}), not_ascii},
      {"surrogate low", raw_entry({0xED, 0xBF, 0xBF}), not_ascii},
      {"above U+10FFFF", raw_entry({0xF4, 0x90, 0x80, 0x80}), not_ascii},
      {"lone continuation", raw_entry({0x80}), not_ascii},
      {"truncated sequence", raw_entry({'a', 0xC3}), not_ascii},
      {"bad continuation", raw_entry({0xC3, 0x28}), not_ascii},
      {"five byte lead", raw_entry({0xF8, 0x88, 0x80, 0x80, 0x80}), not_ascii},
      // Well-formed UTF-8 that is not in the set is a token error carrying the text.
      {"two byte letter", raw_entry({0xC3, 0xA9}), "invalid capability token: \xC3\xA9"},
      {"highest code point", raw_entry({0xF4, 0x8F, 0xBF, 0xBF}),
       "invalid capability token: \xF4\x8F\xBF\xBF"},
      {"nul byte", raw_entry({0x00}), std::string("invalid capability token: ") + '\0'},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_outcome(c.body, 1), c.expected) << c.name;
}

// Each token starts right after its two-byte length: the first at offset 2, the second at 2 + 15 +
// 2 = 19.
TEST(CapabilityTokensTest, TokensAreViewsIntoTheBody) {
  const Bytes body = entries({"cache.reference", "object.cost"});
  auto r = decode_capability_tokens(body, 2);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ(reinterpret_cast<const std::uint8_t*>((*r)[0].data()), body.data() + 2);
  EXPECT_EQ(reinterpret_cast<const std::uint8_t*>((*r)[1].data()), body.data() + 19);
}

TEST(CapabilityTokensTest, LongBodyWithSmallCountCountsEveryEntry) {
  // Thousands of well-formed ascending entries under a declared count of 1: all are checked
  // and counted, and the failure reports the true number.
  std::vector<std::string> many;
  // Every value from 100000 to 104999 has six digits, so byte order matches numeric order and the
  // entries stay canonical and unique.
  for (int i = 0; i < 5000; ++i) {
    std::string t = std::to_string(100000 + i);
    many.push_back(t);
  }
  auto r = decode_capability_tokens(entries(many), 1);
  ASSERT_FALSE(r);
  // The count mismatch reports 5000 actual entries, not a figure capped at the declared count.
  EXPECT_EQ(r.error(), QorvError::field_length_mismatch("capability_count", 1, 5000));
}

TEST(CapabilityTokensTest, MaximumTokenLengthDecodes) {
  // 0xFFFF is the largest value the 16-bit length field can hold, so the body is 2 + 65535 bytes.
  const std::string big(0xFFFF, 'a');
  auto r = decode_capability_tokens(entries({big}), 1);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0].size(), 0xFFFFu);
}

TEST(CapabilityTokensTest, ValidatesSingleTokens) {
  EXPECT_TRUE(validate_capability_token("control.cancel_abort"));
  // The empty token fails with the same error as a character-set violation, and the message
  // carries the empty text.
  EXPECT_EQ(validate_capability_token("").error(), QorvError::invalid_capability_token(""));
  EXPECT_EQ(validate_capability_token("Bad").error(), QorvError::invalid_capability_token("Bad"));
  EXPECT_EQ(validate_capability_token("a/b").error(), QorvError::invalid_capability_token("a/b"));
}

TEST(CapabilityTokensTest, RecognisesExactlyTheEighteenRegisteredTokens) {
  EXPECT_EQ(kRegisteredCapabilityTokens.size(), 18u);
  for (auto t : kRegisteredCapabilityTokens) {
    EXPECT_TRUE(is_preview4_capability_token(t)) << t;
    EXPECT_TRUE(validate_capability_token(t)) << t;
  }
  // Near misses are refused: a prefix, an extension, a case change and the empty string.
  EXPECT_FALSE(is_preview4_capability_token("object.cos"));
  EXPECT_FALSE(is_preview4_capability_token("object.costs"));
  EXPECT_FALSE(is_preview4_capability_token("Object.cost"));
  EXPECT_FALSE(is_preview4_capability_token(""));
}

TEST(CapabilityTokensTest, RegisteredDecodeAcceptsExtrasOnlyWhenListed) {
  const Bytes body = entries({"cache.reference", "object.cost", "object.other"});
  const std::vector<std::string_view> none;
  auto r = decode_registered_capability_tokens(body, 3, none);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), QorvError::unknown_capability_token("object.other"));
  EXPECT_EQ(r.error().message(), "unknown capability token: object.other");

  const std::vector<std::string_view> extras = {"object.other"};
  auto ok = decode_registered_capability_tokens(body, 3, extras);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 3u);

  // A malformed body fails with the decoder's error, before registration is looked at.
  auto bad = decode_registered_capability_tokens(entries({"zzz.unknown", "a"}), 2, none);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), QorvErrorKind::InvalidCapabilityTokenBody);
}

TEST(CapabilityTokensTest, ExtrasAreValidatedBeforeAnyToken) {
  const std::vector<std::string_view> tokens = {"unknown.token"};
  const std::vector<std::string_view> bad_extras = {"ok.extra", "Bad"};
  // "Bad" in the extras is reported even though the token list also holds an unregistered token.
  EXPECT_EQ(validate_registered_capability_tokens(tokens, bad_extras).error(),
            QorvError::invalid_capability_token("Bad"));
  const std::vector<std::string_view> empty_extra = {""};
  const std::vector<std::string_view> no_tokens;
  // An empty extra is refused even when there are no tokens to check.
  EXPECT_EQ(validate_registered_capability_tokens(no_tokens, empty_extra).error(),
            QorvError::invalid_capability_token(""));
  // The first unregistered token in order is the one reported.
  const std::vector<std::string_view> two_unknown = {"object.cost", "x.first", "x.second"};
  const std::vector<std::string_view> none;
  EXPECT_EQ(validate_registered_capability_tokens(two_unknown, none).error(),
            QorvError::unknown_capability_token("x.first"));
}

}  // namespace
}  // namespace qorv
