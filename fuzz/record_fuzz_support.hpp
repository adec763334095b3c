// Properties every metadata record must keep on arbitrary input, shared by the record fuzz targets.
//
// - A record that parses writes back exactly the bytes it was parsed from (reserved fields are
//   zero on any input that parses, so no masking is needed).
// - A combined form succeeds only when the plain parser does, then hands back exactly the bytes
//   after the fixed record; when the plain parser fails, the combined form fails the same way.
// Any violation aborts, which libFuzzer reports as a crash with the input.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

namespace qorv::fuzz {

using Input = std::span<const std::uint8_t>;

inline void require(bool ok) {
  if (!ok) std::abort();
}

template <class R>
void check_plain(Input data) {
  auto parsed = R::parse(data);
  if (data.size() < R::size) require(!parsed.has_value());
  if (!parsed) return;
  auto written = parsed->to_bytes();
  require(written.has_value());
  require(std::equal(written->begin(), written->end(), data.begin()));
  auto again = R::parse(*written);
  require(again.has_value() && *again == *parsed);
}

template <class R, class Combined>
void check_combined(Input data, Combined combined) {
  auto plain = R::parse(data);
  auto with_part = combined(data);
  if (!plain) {
    require(!with_part.has_value() && with_part.error() == plain.error());
    return;
  }
  if (!with_part) return;
  require(with_part->record == *plain);
  require(with_part->part.data() == data.data() + R::size);
  require(with_part->part.size() == data.size() - R::size);
}

// For the writers that append the variable part: writing the record with the part it was parsed
// with reproduces the input byte for byte.
template <class R, class Combined, class Writer>
void check_vec_writer(Input data, Combined combined, Writer write) {
  auto with_part = combined(data);
  if (!with_part) return;
  auto out = write(with_part->record, with_part->part);
  require(out.has_value());
  require(out->size() == data.size() && std::equal(out->begin(), out->end(), data.begin()));
}

}  // namespace qorv::fuzz
