// Arbitrary bytes to every object and cache record parser, its combined form, and the cache
// object kind list conversion.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/bytes.hpp"
#include "core/object_cache.hpp"
#include "record_fuzz_support.hpp"

using namespace qorv;
using qorv::fuzz::check_combined;
using qorv::fuzz::check_plain;
using qorv::fuzz::Input;
using qorv::fuzz::require;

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
    require(kinds.has_value() && kinds->size() == values.size());
    for (std::size_t i = 0; i < values.size(); ++i) require((*kinds)[i].value() == values[i]);
  } else {
    require(!kinds.has_value());
    require(kinds.error() == QorvError::unknown_enum_value("cache_object_kind", values[first_bad]));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Input in(data, size);

  check_plain<CachePutMetadata>(in);
  check_plain<CacheAckMetadata>(in);
  check_plain<CacheInvalidateMetadata>(in);
  check_plain<ObjectDescriptorMetadata>(in);
  check_plain<ObjectReferenceMetadata>(in);
  check_plain<ObjectReleaseMetadata>(in);
  check_plain<ObjectDeltaMetadata>(in);
  check_plain<CacheReferenceMetadata>(in);
  check_plain<CacheMissMetadata>(in);

  check_combined<ObjectDescriptorMetadata>(
      in, [](Input b) { return ObjectDescriptorMetadata::parse_with_extension(b); });
  check_combined<ObjectReferenceMetadata>(
      in, [](Input b) { return ObjectReferenceMetadata::parse_with_extension(b); });
  check_combined<ObjectDeltaMetadata>(
      in, [](Input b) { return ObjectDeltaMetadata::parse_with_extension(b); });
  check_combined<CacheReferenceMetadata>(
      in, [](Input b) { return CacheReferenceMetadata::parse_with_extension(b); });
  check_combined<ObjectReleaseMetadata>(
      in, [](Input b) { return ObjectReleaseMetadata::parse_with_diagnostics(b); });
  check_combined<CacheMissMetadata>(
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
      require(back.has_value() && *back == m);
    }
  }

  check_kind_list(in);
  return 0;
}
