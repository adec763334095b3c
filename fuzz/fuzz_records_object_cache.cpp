// Arbitrary bytes to every object and cache record parser, its combined form, and the cache
// object kind list conversion.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/bytes.hpp"
#include "core/object_cache.hpp"
#include "variable_part_support.hpp"

using namespace qorv;
using Input = std::span<const std::uint8_t>;

namespace {

// The input read as little-endian 32-bit values: the list converts exactly when every value is a
// kind, and otherwise reports the first value that is not.
void check_kind_list(Input in) {
  std::vector<std::uint32_t> values;
  for (std::size_t off = 0; off + 4 <= in.size(); off += 4) values.push_back(load_u32(in, off));
  auto kinds = CacheObjectKind::try_from_u32_list(values);
  std::size_t first_bad = values.size();
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i] < CacheObjectKind::min || values[i] > CacheObjectKind::max) {
      first_bad = i;
      break;
    }
  }
  if (first_bad == values.size()) {
    fuzz::check(kinds.has_value() && kinds->size() == values.size());
    for (std::size_t i = 0; i < values.size(); ++i) fuzz::check((*kinds)[i].value() == values[i]);
  } else {
    fuzz::check(!kinds.has_value());
    fuzz::check(kinds.error() ==
                QorvError::unknown_enum_value("cache_object_kind", values[first_bad]));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Input in(data, size);

  fuzz::round_trip_to_bytes<CachePutMetadata>(in);
  fuzz::round_trip_to_bytes<CacheAckMetadata>(in);
  fuzz::round_trip_to_bytes<CacheInvalidateMetadata>(in);
  fuzz::round_trip_to_bytes<ObjectDescriptorMetadata>(in);
  fuzz::round_trip_to_bytes<ObjectReferenceMetadata>(in);
  fuzz::round_trip_to_bytes<ObjectReleaseMetadata>(in);
  fuzz::round_trip_to_bytes<ObjectDeltaMetadata>(in);
  fuzz::round_trip_to_bytes<CacheReferenceMetadata>(in);
  fuzz::round_trip_to_bytes<CacheMissMetadata>(in);

  fuzz::combined_form_matches_parse<ObjectDescriptorMetadata>(
      in, [](Input b) { return ObjectDescriptorMetadata::parse_with_extension(b); });
  fuzz::combined_form_matches_parse<ObjectReferenceMetadata>(
      in, [](Input b) { return ObjectReferenceMetadata::parse_with_extension(b); });
  fuzz::combined_form_matches_parse<ObjectDeltaMetadata>(
      in, [](Input b) { return ObjectDeltaMetadata::parse_with_extension(b); });
  fuzz::combined_form_matches_parse<CacheReferenceMetadata>(
      in, [](Input b) { return CacheReferenceMetadata::parse_with_extension(b); });
  fuzz::combined_form_matches_parse<ObjectReleaseMetadata>(
      in, [](Input b) { return ObjectReleaseMetadata::parse_with_diagnostics(b); });
  fuzz::combined_form_matches_parse<CacheMissMetadata>(
      in, [](Input b) { return CacheMissMetadata::parse_with_diagnostics(b); });

  // A CACHE_INVALIDATE that the writer accepts parses back to itself (the input decides the fields,
  // whatever its reserved word holds).
  if (in.size() >= CacheInvalidateMetadata::size) {
    CacheInvalidateMetadata m;
    m.cache_invalidate_scope = load_u32(in, 0);
    m.identity_4 = load_u32(in, 4);
    m.identity_8 = load_u32(in, 8);
    m.identity_12 = load_u32(in, 12);
    m.identity_16 = load_u64(in, 16);
    m.invalidate_value_24 = load_u32(in, 24);
    auto out = m.to_bytes();
    if (out) {
      auto back = CacheInvalidateMetadata::parse(*out);
      fuzz::check(back.has_value() && *back == m);
    }
  }

  check_kind_list(in);
  return 0;
}
