// Drives the C interface's calls that need no network with records and lengths cut from the
// input: buffers, descriptors, schema registries, cache queries, the recovery and migration
// validators. Properties: no crash or leak; every status has a known code; a failing call leaves
// its out record as it was (the cache calls' documented records aside); every handle made is
// released again, so the store does not grow across inputs.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "fuzz_support.hpp"
#include "qorv/qorv.h"

using qorv::fuzz::check;

namespace {

// Reads records and lengths from the input; past its end everything reads as zero.
class Input {
 public:
  // The span is only a view, so the fuzzer's buffer has to outlive this reader; the offset starts
  // at the front and only moves forward.
  explicit Input(std::span<const std::uint8_t> data) : data_(data) {}

  bool empty() const { return offset_ >= data_.size(); }

  // Past the end this returns 0 without moving the offset, so a short input ends in a run of zero
  // choices rather than a read out of bounds.
  std::uint8_t byte() { return offset_ < data_.size() ? data_[offset_++] : 0; }

  template <class T>
  T record() {
    // The record is zeroed first, so a short tail fills only its leading bytes: with 3 bytes left
    // and an 8-byte record, bytes 0 to 2 come from the input, 3 to 7 stay zero, and the offset
    // lands on the end.
    T value;
    std::memset(&value, 0, sizeof value);
    // The inner min keeps the subtraction from wrapping if the offset ever sat past the end.
    const std::size_t n = std::min(sizeof value, data_.size() - std::min(offset_, data_.size()));
    if (n != 0) std::memcpy(&value, data_.data() + offset_, n);
    offset_ += n;
    return value;
  }

  // A byte range of the input with a length up to its remaining size; sometimes null with 0 or
  // null with a non-zero length (which every call must refuse before reading).
  std::span<const std::uint8_t> bytes(const std::uint8_t** pointer, std::uint32_t* len) {
    // Two bytes pick the shape: `mode` selects a null pointer one time in eight, and `wanted` caps
    // the length at 255.
    const std::uint8_t mode = byte();
    const std::uint8_t wanted = byte();
    const std::size_t remaining = data_.size() - std::min(offset_, data_.size());
    const std::size_t n = std::min<std::size_t>(remaining, wanted);
    // In the null case nothing is consumed; among null cases a mode of 0 mod 16 gives length 0,
    // any other gives n + 1, so it is non-zero even at the end of input, e.g. mode 8, wanted 10, 4
    // bytes left gives null with length 5.
    if (mode % 8 == 0) {
      *pointer = nullptr;
      *len = mode % 16 == 0 ? 0 : static_cast<std::uint32_t>(n + 1);
      return {};
    }
    *pointer = data_.data() + offset_;
    *len = static_cast<std::uint32_t>(n);
    offset_ += n;
    return {*pointer, n};
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t offset_ = 0;
};

// A status counts as known if its code is one of 0 to 6 or the internal code; anything else fails
// the run.
bool known_code(const QorvFfiStatus& s) { return s.code <= 6 || s.code == QORV_STATUS_INTERNAL; }

template <class T>
T dirty() {
  // Every out record starts filled with 0xAA, so any byte a call writes shows up as a difference.
  T value;
  std::memset(&value, 0xAA, sizeof value);
  return value;
}

template <class T>
bool clean(const T& value) {
  // The comparison is bytewise over the whole record, padding included, which works because both
  // sides were filled by the same memset.
  const T expected = dirty<T>();
  return std::memcmp(&value, &expected, sizeof value) == 0;
}

// Checks the status and, on failure, that `out` was not written.
template <class T>
void expect(const QorvFfiStatus& s, const T& out) {
  check(known_code(s));
  if (s.code != 0) check(clean(out));
}

// Handles from successful creations, one list per kind, so later steps can reuse them and the end
// of the input can release them all; entries are never removed, so a handle may be released more
// than once.
struct Made {
  std::vector<QorvHandle> buffers;
  std::vector<QorvHandle> objects;
  std::vector<QorvHandle> references;
  std::vector<QorvHandle> registries;
};

QorvHandle pick(Input& in, const std::vector<QorvHandle>& made) {
  // With something made, an even byte picks one of the made handles, possibly one already
  // released; otherwise a handle record is read raw from the input. With nothing made, no byte is
  // spent on the choice.
  if (!made.empty() && in.byte() % 2 == 0) return made[in.byte() % made.size()];
  return in.record<QorvHandle>();
}

void step(Input& in, Made& made) {
  const std::uint8_t* pointer = nullptr;
  std::uint32_t len = 0;
  // Fifteen of the sixteen selector values map to a numbered case; 15 falls to the release case.
  switch (in.byte() % 16) {
    case 0: {
      in.bytes(&pointer, &len);
      auto h = dirty<QorvHandle>();
      auto v = dirty<QorvBufferView>();
      const auto s = qorv_buffer_acquire_copy(pointer, len, &h, &v);
      expect(s, h);
      if (s.code == 0) {
        // A copied buffer must have the requested length and the same bytes; a length of 0 is
        // accepted with any pointer.
        check(v.len == len && (len == 0 || std::memcmp(v.data, pointer, len) == 0));
        made.buffers.push_back(h);
      }
      break;
    }
    case 1: {
      auto v = dirty<QorvBufferView>();
      expect(qorv_buffer_view(pick(in, made.buffers), &v), v);
      break;
    }
    case 2: {
      auto d = in.record<QorvRuntimeObjectDescriptor>();
      in.bytes(&pointer, &len);
      // Half the time the descriptor's own metadata length is made to match the range passed, so
      // consistent descriptors get past the length check; otherwise it keeps whatever the input
      // gave.
      if (in.byte() % 2 == 0) d.metadata_len = len;
      auto h = dirty<QorvHandle>();
      const auto s = qorv_object_descriptor_create(d, pointer, len, &h);
      expect(s, h);
      if (s.code == 0) made.objects.push_back(h);
      break;
    }
    case 3: {
      auto d = dirty<QorvRuntimeObjectDescriptor>();
      auto v = dirty<QorvBufferView>();
      const auto s = qorv_object_descriptor_view(pick(in, made.objects), &d, &v);
      expect(s, v);
      auto h = dirty<QorvHandle>();
      // The snapshot returns a buffer handle, which goes on the buffer list so it is later viewed
      // and released like any other.
      const auto snap = qorv_object_descriptor_metadata_snapshot(pick(in, made.objects), &h, &v);
      expect(snap, h);
      if (snap.code == 0) made.buffers.push_back(h);
      break;
    }
    case 4: {
      auto d = in.record<QorvCacheReferenceDescriptor>();
      in.bytes(&pointer, &len);
      if (in.byte() % 2 == 0) d.metadata_len = len;
      auto h = dirty<QorvHandle>();
      const auto s = qorv_cache_reference_descriptor_create(d, pointer, len, &h);
      expect(s, h);
      if (s.code == 0) made.references.push_back(h);
      break;
    }
    case 5: {
      auto d = dirty<QorvCacheReferenceDescriptor>();
      auto v = dirty<QorvBufferView>();
      expect(qorv_cache_reference_descriptor_view(pick(in, made.references), &d, &v), v);
      break;
    }
    case 6: {
      in.bytes(&pointer, &len);
      auto out = dirty<QorvSchemaDescriptorHeader>();
      // The same bytes go to both descriptor parsers; each that succeeds must write back the exact
      // bytes it read, 32 for the schema header and 24 for the typed payload descriptor.
      const auto s = qorv_schema_descriptor_parse(pointer, len, &out);
      expect(s, out);
      if (s.code == 0) {
        std::uint8_t written[32];
        check(qorv_schema_descriptor_write(out, written, 32).code == 0);
        check(std::memcmp(written, pointer, 32) == 0);
      }
      auto typed = dirty<QorvTypedPayloadDescriptor>();
      const auto t = qorv_typed_payload_descriptor_parse(pointer, len, &typed);
      expect(t, typed);
      if (t.code == 0) {
        std::uint8_t written[24];
        check(qorv_typed_payload_descriptor_write(typed, written, 24).code == 0);
        check(std::memcmp(written, pointer, 24) == 0);
      }
      break;
    }
    case 7: {
      std::uint8_t out[40];
      std::memset(out, 0xAA, sizeof out);
      // The output length runs from 0 to 40, never more than the 40-byte buffer, so a write that
      // honours it stays in bounds.
      const std::uint32_t out_len = in.byte() % 41;
      const auto s =
          qorv_schema_descriptor_write(in.record<QorvSchemaDescriptorHeader>(), out, out_len);
      check(known_code(s));
      // A failed schema header write must leave every byte of the buffer at 0xAA.
      if (s.code != 0) {
        for (std::uint8_t b : out) check(b == 0xAA);
      }
      check(known_code(qorv_typed_payload_descriptor_write(in.record<QorvTypedPayloadDescriptor>(),
                                                           out, out_len)));
      break;
    }
    case 8: {
      auto h = dirty<QorvHandle>();
      const auto s = qorv_schema_registry_create(&h);
      expect(s, h);
      if (s.code == 0) made.registries.push_back(h);
      break;
    }
    case 9: {
      // The registry may be a made one or an arbitrary handle; the install outcome, lookup result
      // and invalidate outcome must each stay at their fill value on failure.
      const QorvHandle registry = pick(in, made.registries);
      std::uint32_t outcome = 0xAAAAAAAA;
      const auto s =
          qorv_schema_registry_install(registry, in.record<QorvSchemaDescriptorHeader>(), &outcome);
      expect(s, outcome);
      auto found = dirty<QorvSchemaDescriptorHeader>();
      // The id and version are read once so the invalidate, run one time in four, targets the same
      // key the lookup asked for.
      const auto id = in.record<std::uint32_t>();
      const auto version = in.record<std::uint32_t>();
      expect(qorv_schema_registry_lookup(registry, id, version, &found), found);
      check(known_code(qorv_schema_registry_validate_binding(
          registry, in.record<QorvTypedPayloadDescriptor>())));
      if (in.byte() % 4 == 0) {
        outcome = 0xAAAAAAAA;
        expect(qorv_schema_registry_invalidate(registry, id, version, &outcome), outcome);
      }
      break;
    }
    case 10: {
      QorvSchemaDescriptorHeader schemas[4];
      // The count runs from 0 to 4, matching the array, and with a count of 0 a null array is
      // sometimes passed instead.
      const std::uint32_t count = in.byte() % 5;
      for (std::uint32_t i = 0; i < count; ++i)
        schemas[i] = in.record<QorvSchemaDescriptorHeader>();
      check(known_code(
          qorv_typed_payload_validate_binding(count == 0 && in.byte() % 2 ? nullptr : schemas,
                                              count, in.record<QorvTypedPayloadDescriptor>())));
      break;
    }
    case 11: {
      // No connection, session or operation exists here, so no cache entry can be made.
      QorvCacheQueryRequest request = in.record<QorvCacheQueryRequest>();
      QorvCacheEntryRecord out;
      const auto s =
          in.byte() % 2 ? qorv_cache_query(request, &out) : qorv_cache_touch(request, &out);
      check(known_code(s) && s.code != 0);
      QorvCacheItem items[3];
      for (auto& item : items) item = in.record<QorvCacheItem>();
      QorvCacheEntryRecord results[3];
      // Up to three items are prefetched, within both the three items and the three result slots.
      check(known_code(qorv_cache_prefetch(request.owner, items, in.byte() % 4, request.now_ms,
                                           request.ttl_ms, results)));
      auto released = dirty<QorvCacheEntryRecord>();
      expect(qorv_cache_release(in.record<QorvHandle>(), &released), released);
      break;
    }
    case 12: {
      in.bytes(&pointer, &len);
      check(known_code(qorv_session_recovery_request_validate(pointer, len)));
      const std::uint8_t* ack = nullptr;
      std::uint32_t ack_len = 0;
      in.bytes(&ack, &ack_len);
      auto outcome = dirty<QorvSessionRecoveryOutcome>();
      const auto s = qorv_session_recovery_ack_validate(pointer, len, ack, ack_len, &outcome);
      expect(s, outcome);
      // A successful acknowledgement check must report an outcome in 0 to 3.
      if (s.code == 0) check(outcome.outcome <= 3);
      break;
    }
    case 13: {
      in.bytes(&pointer, &len);
      const std::uint8_t* ack = nullptr;
      std::uint32_t ack_len = 0;
      in.bytes(&ack, &ack_len);
      check(known_code(qorv_migration_recovery_validate(pointer, len, ack, ack_len)));
      std::uint8_t replay = 0xAA;
      const auto s =
          qorv_migration_should_replay_frame(ack, ack_len, in.record<std::uint64_t>(), &replay);
      expect(s, replay);
      // The replay answer must be a flag, 0 or 1.
      if (s.code == 0) check(replay <= 1);
      break;
    }
    case 14: {
      auto out = dirty<QorvAwaitEventResult>();
      // Polling with nothing to poll must give status 5 and no event, and must leave the padding
      // as it was, so only the flag is written.
      const auto s = qorv_poll_empty(&out);
      check(s.code == 5 && out.has_event == 0 && out.padding[0] == 0xAA);
      // These calls take no input; the checks hold them to fixed answers.
      const auto v = qorv_current_protocol_version();
      check(v.version == 1);
      check(qorv_runtime_capabilities().capability_value_28 == 0x001E3FFF);
      break;
    }
    default: {
      // Releases in any order, with the handle given back possibly altered.
      QorvHandle h = pick(in, made.buffers);
      // Each release picks its handle on its own, so a stale, repeated or arbitrary handle is
      // likely, and the call must still answer with a known code.
      check(known_code(qorv_buffer_release(h)));
      check(known_code(qorv_object_descriptor_release(pick(in, made.objects))));
      check(known_code(qorv_cache_reference_descriptor_release(pick(in, made.references))));
      check(known_code(qorv_schema_registry_release(pick(in, made.registries))));
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in({data, size});
  Made made;
  // At most 64 steps run per input, fewer if the input runs out first.
  for (int steps = 0; steps < 64 && !in.empty(); ++steps) step(in, made);
  // Give back everything this input made; a handle already released reports a bad handle.
  for (const auto& h : made.buffers) qorv_buffer_release(h);
  // Statuses are ignored here, because handles freed during the steps report a bad handle now.
  for (const auto& h : made.objects) qorv_object_descriptor_release(h);
  for (const auto& h : made.references) qorv_cache_reference_descriptor_release(h);
  for (const auto& h : made.registries) qorv_schema_registry_release(h);
  return 0;
}
