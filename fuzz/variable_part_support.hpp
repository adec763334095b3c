// Fuzz properties of the records that carry a variable part (the combined `parse_with_*` forms and
// the `to_vec_with_*` writers), on top of the round-trip property of fuzz_support.hpp:
// - a combined form fails exactly like `parse` when `parse` fails, and otherwise succeeds only
//   with the same record and a part that is precisely the input after the fixed record;
// - writing a record together with the part it was parsed with reproduces the input.
// Any violation aborts so the fuzzer reports the input.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

#include "fuzz_support.hpp"

namespace qorv::fuzz {

template <class R, class Combined>
void combined_form_matches_parse(std::span<const std::uint8_t> data, Combined combined) {
  auto plain = R::parse(data);
  auto with_part = combined(data);
  if (!plain) {
    check(!with_part.has_value() && with_part.error() == plain.error());
    return;
  }
  if (!with_part) return;
  check(with_part->record == *plain);
  check(with_part->part.data() == data.data() + R::size);
  check(with_part->part.size() == data.size() - R::size);
}

template <class Combined, class Writer>
void round_trip_with_part(std::span<const std::uint8_t> data, Combined combined, Writer write) {
  auto with_part = combined(data);
  if (!with_part) return;
  auto out = write(with_part->record, with_part->part);
  check(out.has_value());
  check(out->size() == data.size() && std::equal(out->begin(), out->end(), data.begin()));
}

}  // namespace qorv::fuzz
