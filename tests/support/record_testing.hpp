// Shared checks for the fixed-size wire records: rendering a parse or write outcome as text,
// running a table of parse cases, and the rules every record obeys (minimum length, trailing bytes
// ignored, an exact round trip) plus the length rule of the record-with-trailing-part forms.
// Header-only GoogleTest helpers, called from the test thread; nothing here is asynchronous.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/bytes.hpp"
#include "core/error.hpp"
#include "core/expected.hpp"
#include "support/byte_builder.hpp"

namespace qorv::test {

// Prefixes of the error messages the tables compare against.
inline const std::string kCombo = "invalid protocol combination: ";
inline const std::string kReserved = "reserved field is non-zero: ";

// "ok" for a value, otherwise the error's message: lets one table compare successes and failures.
template <class T>
std::string outcome(const expected<T, QorvError>& r) {
  return r ? std::string("ok") : r.error().message();
}

template <class R>
std::string parse_outcome(const Bytes& b) {
  return outcome(R::parse(b));
}

// One row of a parse table: the bytes given to `R::parse` and the outcome it must report.
struct Case {
  const char* name;
  Bytes bytes;
  std::string expected;
};

template <class R>
void run_parse_table(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(parse_outcome<R>(c.bytes), c.expected) << c.name;
}

// `record` followed by `tail_len` bytes that differ from each other and from zero.
inline Bytes with_tail(Bytes record, std::size_t tail_len) {
  for (std::size_t i = 0; i < tail_len; ++i) record.push_back(static_cast<std::uint8_t>(0xA0 + i));
  return record;
}

inline std::string too_short(std::size_t n) {
  return "source is too short: expected at least " + std::to_string(n) + " bytes, got " +
         std::to_string(n - 1);
}

inline std::string mismatch(const std::string& field, std::uint64_t declared,
                            std::uint64_t actual) {
  return "declared field length does not match actual length for " + field + ": declared " +
         std::to_string(declared) + ", actual " + std::to_string(actual);
}

// `valid` is exactly `R::size` bytes; one byte less (or none) is refused as too short, and
// trailing bytes beyond the record are ignored.
template <class R>
void expect_length_rules(const Bytes& valid) {
  ASSERT_EQ(valid.size(), R::size);
  Bytes short_by_one(valid.begin(), valid.end() - 1);
  auto r = R::parse(short_by_one);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), QorvError::source_too_short(R::size, R::size - 1));
  EXPECT_EQ(R::parse(Bytes{}).error(), QorvError::source_too_short(R::size, 0));

  Bytes longer = valid;
  longer.insert(longer.end(), 16, 0xEE);
  auto a = R::parse(valid);
  auto b = R::parse(longer);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(*a, *b);
}

// A parsed record writes back exactly the bytes it was parsed from, and those parse to an equal
// record.
template <class R>
void expect_round_trip(const Bytes& valid) {
  auto parsed = R::parse(valid);
  ASSERT_TRUE(parsed) << parsed.error().message();
  auto written = parsed->to_bytes();
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(Bytes(written->begin(), written->end()), valid);
  auto again = R::parse(Bytes(written->begin(), written->end()));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *parsed);
}

template <class R>
void expect_record_rules(const Bytes& valid) {
  expect_length_rules<R>(valid);
  expect_round_trip<R>(valid);
}

// A record followed by a part whose length it declares at `len_offset` (a u32): `part_len` bytes
// parse, one byte fewer or more does not, a maximal declared length must not wrap around to look
// like a match, and the record's own length error comes before the length rule.
template <class R, class F>
void check_combined_form(F parse_combined, Bytes record, std::size_t len_offset,
                         const std::string& field, std::uint32_t part_len) {
  store_u32(record, len_offset, part_len);
  const Bytes exact = with_tail(record, part_len);

  auto ok = parse_combined(std::span<const std::uint8_t>(exact));
  ASSERT_TRUE(ok) << field << ": " << ok.error().message();
  EXPECT_EQ(Bytes(ok->part.begin(), ok->part.end()), Bytes(exact.begin() + R::size, exact.end()));
  EXPECT_EQ(ok->record, *R::parse(exact)) << field;

  const Bytes short_by_one(exact.begin(), exact.end() - 1);
  EXPECT_EQ(outcome(parse_combined(std::span<const std::uint8_t>(short_by_one))),
            mismatch(field, part_len, part_len - 1));
  const Bytes long_by_one = with_tail(exact, 1);
  EXPECT_EQ(outcome(parse_combined(std::span<const std::uint8_t>(long_by_one))),
            mismatch(field, part_len, part_len + 1));

  Bytes huge = record;
  store_u32(huge, len_offset, 0xFFFFFFFFu);
  EXPECT_EQ(outcome(parse_combined(std::span<const std::uint8_t>(huge))),
            mismatch(field, 0xFFFFFFFFu, 0));

  const Bytes short_record(record.begin(), record.begin() + R::size - 1);
  EXPECT_EQ(outcome(parse_combined(std::span<const std::uint8_t>(short_record))),
            too_short(R::size));
}

}  // namespace qorv::test
