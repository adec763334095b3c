// Fuzzes the schema descriptor and typed-payload records (a record that parses writes back to the
// bytes it came from) and drives a registry with descriptors cut from the input: a failed install
// changes nothing, a successful one makes the descriptor's key findable.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/schema.hpp"
#include "fuzz_support.hpp"

using namespace qorv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  fuzz::round_trip_write<SchemaDescriptorHeader>(in);
  fuzz::round_trip_write<TypedPayloadDescriptor>(in);

  auto registry = SchemaRegistry::standard();
  std::size_t offset = 0;
  while (size - offset >= SchemaDescriptorHeader::size + 1) {
    const std::uint8_t op = in[offset++];
    const auto chunk = in.subspan(offset, SchemaDescriptorHeader::size);
    offset += SchemaDescriptorHeader::size;
    auto d = SchemaDescriptorHeader::parse(chunk);
    if (!d) continue;
    switch (op % 3) {
      case 0: {
        const auto before = registry.entries();
        auto outcome = registry.install(*d);
        if (!outcome) {
          fuzz::check(registry.entries() == before);
        } else {
          fuzz::check(registry.lookup(d->schema_id, d->schema_version).has_value());
        }
        break;
      }
      case 1: {
        const auto had = registry.lookup(d->schema_id, d->schema_version).has_value();
        fuzz::check(registry.invalidate(d->schema_id, d->schema_version).has_value() == had);
        break;
      }
      default: {
        auto binding = TypedPayloadDescriptor::parse(chunk);
        if (binding) (void)registry.validate_binding(*binding);
        break;
      }
    }
  }
  return 0;
}
