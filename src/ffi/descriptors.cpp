// Object and cache-reference descriptors kept under handles, schema and typed-payload descriptors
// parsed and written, schema registries, and the one-shot binding check.
#include "ffi/descriptors.hpp"

#include <cstring>
#include <vector>

#include "ffi/handle_store.hpp"

namespace qorv::ffi {

// Checks every enumerated field against its ceiling in ObjectDescriptorMetadata before copying
// anything, so a caller gets either a fully copied core record or the first refusal, never a
// half-filled one.
expected<ObjectDescriptorMetadata, QorvFfiStatus> object_descriptor_to_core(
    const QorvRuntimeObjectDescriptor& d) noexcept {
  // Each refusal wraps a core unknown_enum_value error, naming the field and the offending value,
  // in an FFI status through from_core_error.
  auto refuse = [](const char* field, std::uint64_t value) {
    return unexpected(from_core_error(QorvError::unknown_enum_value(field, value)));
  };
  // The order of these checks decides which field is reported when several are out of range: kind
  // first, then the two roles, then the two hints.
  if (d.runtime_object_kind > ObjectDescriptorMetadata::runtime_object_kind_max) {
    return refuse("runtime_object_kind", d.runtime_object_kind);
  }
  if (d.runtime_role > ObjectDescriptorMetadata::runtime_role_max) {
    return refuse("runtime_role", d.runtime_role);
  }
  if (d.second_runtime_role > ObjectDescriptorMetadata::runtime_role_max) {
    return refuse("runtime_role", d.second_runtime_role);
  }
  if (d.memory_location_hint > ObjectDescriptorMetadata::hint_max) {
    return refuse("memory_location_hint", d.memory_location_hint);
  }
  if (d.ownership_hint > ObjectDescriptorMetadata::hint_max) {
    return refuse("ownership_hint", d.ownership_hint);
  }
  // Reached only when all five enumerations are in range.
  ObjectDescriptorMetadata core;
  core.object_value_0 = d.object_value_0;
  core.runtime_object_kind = d.runtime_object_kind;
  core.runtime_role = d.runtime_role;
  core.second_runtime_role = d.second_runtime_role;
  // Copies exactly core.object_key.size() bytes, so the C descriptor's key array must be at least
  // that long.
  std::memcpy(core.object_key.data(), d.object_key, core.object_key.size());
  core.memory_location_hint = d.memory_location_hint;
  core.ownership_hint = d.ownership_hint;
  core.object_value_32 = d.object_value_32;
  // The length is copied as given and is not compared with any buffer here;
  // qorv_object_descriptor_create checks it against the metadata length it receives before
  // calling.
  core.metadata_len = d.metadata_len;
  return core;
}

// reserved0 is tested before payload_kind, so a descriptor with both wrong is refused for the
// reserved field.
expected<TypedPayloadDescriptor, QorvFfiStatus> typed_payload_to_core(
    const QorvTypedPayloadDescriptor& d) noexcept {
  if (d.reserved0 != 0) {
    return unexpected(
        from_core_error(QorvError::reserved_field_non_zero("typed_payload_descriptor.reserved0")));
  }
  // is_single_payload_kind must accept the kind; any other value is refused with
  // unknown_enum_value and the value itself.
  if (!is_single_payload_kind(d.payload_kind)) {
    return unexpected(
        from_core_error(QorvError::unknown_enum_value("payload_kind", d.payload_kind)));
  }
  TypedPayloadDescriptor core;
  core.schema_mode = d.schema_mode;
  core.payload_kind = d.payload_kind;
  core.payload_flags = d.payload_flags;
  core.schema_id = d.schema_id;
  core.schema_version = d.schema_version;
  core.typed_value_12 = d.typed_value_12;
  core.typed_value_16 = d.typed_value_16;
  return core;
}

// Copies field by field with no checks, and reserved0 is not carried over; callers that accept a C
// header test reserved0 themselves before converting.
SchemaDescriptorHeader schema_descriptor_to_core(const QorvSchemaDescriptorHeader& d) noexcept {
  SchemaDescriptorHeader core;
  core.schema_id = d.schema_id;
  core.schema_version = d.schema_version;
  core.schema_mode = d.schema_mode;
  core.schema_flags = d.schema_flags;
  core.schema_value_12 = d.schema_value_12;
  core.schema_value_13 = d.schema_value_13;
  core.schema_value_16 = d.schema_value_16;
  core.schema_value_20 = d.schema_value_20;
  core.schema_hash = d.schema_hash;
  return core;
}

// Value-initialising the C struct zeroes every byte the copies below leave alone, and reserved0 is
// set to 0 explicitly, so parse and lookup results always hand the host a zero reserved field.
QorvSchemaDescriptorHeader schema_descriptor_to_c(const SchemaDescriptorHeader& d) noexcept {
  QorvSchemaDescriptorHeader c{};
  c.schema_id = d.schema_id;
  c.schema_version = d.schema_version;
  c.schema_mode = d.schema_mode;
  c.schema_flags = d.schema_flags;
  c.schema_value_12 = d.schema_value_12;
  c.schema_value_13 = d.schema_value_13;
  c.reserved0 = 0;
  c.schema_value_16 = d.schema_value_16;
  c.schema_value_20 = d.schema_value_20;
  c.schema_hash = d.schema_hash;
  return c;
}

// As with schema headers, reserved0 is always written as 0, so a descriptor that went through
// parse can be written back without being refused by typed_payload_to_core.
QorvTypedPayloadDescriptor typed_payload_to_c(const TypedPayloadDescriptor& d) noexcept {
  QorvTypedPayloadDescriptor c{};
  c.schema_mode = d.schema_mode;
  c.payload_kind = d.payload_kind;
  c.payload_flags = d.payload_flags;
  c.schema_id = d.schema_id;
  c.schema_version = d.schema_version;
  c.typed_value_12 = d.typed_value_12;
  c.reserved0 = 0;
  c.typed_value_16 = d.typed_value_16;
  return c;
}

// Turns a registry refusal into a REJECTED status of the schema-registry family, with the failure
// as the detail value.
QorvFfiStatus schema_registry_status(SchemaRegistryFailure failure) noexcept {
  std::uint32_t value = 0;
  // The switch covers the five failure values; any other value leaves the detail at 0.
  switch (failure) {
    case SchemaRegistryFailure::Unknown:
      value = QORV_SCHEMA_UNKNOWN;
      break;
    case SchemaRegistryFailure::VersionUnknown:
      value = QORV_SCHEMA_VERSION_UNKNOWN;
      break;
    case SchemaRegistryFailure::HashConflict:
      value = QORV_SCHEMA_HASH_CONFLICT;
      break;
    case SchemaRegistryFailure::Incompatible:
      value = QORV_SCHEMA_INCOMPATIBLE;
      break;
    case SchemaRegistryFailure::UpdateRejected:
      value = QORV_SCHEMA_UPDATE_REJECTED;
      break;
  }
  return make_status(QORV_STATUS_REJECTED, QORV_FAMILY_SCHEMA_REGISTRY, value, 0);
}

// Example: with a 40-byte record, metadata_len 8 and payload_len 100 give with_metadata 48 and
// total 148. The payload must then be exactly 148 bytes, and its first 48 bytes are parsed again
// with the extension.
QorvFfiStatus validate_object_delta_payload(std::span<const std::uint8_t> payload) noexcept {
  auto record = ObjectDeltaMetadata::parse(payload);
  if (!record) return from_core_error(record.error());
  // The metadata length is widened to 64 bits before the additions, so the sum is not cut short
  // before it is compared with UINT32_MAX.
  const std::uint64_t with_metadata =
      ObjectDeltaMetadata::size + std::uint64_t{record->metadata_len};
  const std::uint64_t total = with_metadata + record->payload_len;
  // A total above UINT32_MAX is refused as a length overflow before the size comparison, even when
  // the span is that long.
  if (total > UINT32_MAX) return from_core_error(QorvError::message_length_overflow());
  // Both a short and a long payload are refused, and the error carries the expected total and the
  // actual size.
  if (payload.size() != total) {
    return from_core_error(
        QorvError::field_length_mismatch("object_delta.payload_bytes", total, payload.size()));
  }
  // Only the record and its metadata are passed, never the payload bytes, and only after the total
  // length has been checked.
  auto extended = ObjectDeltaMetadata::parse_with_extension(payload.first(with_metadata));
  if (!extended) return from_core_error(extended.error());
  return status_ok();
}

}  // namespace qorv::ffi

using namespace qorv;
using namespace qorv::ffi;

namespace {

// A null pointer gives an empty span whatever len is; each caller refuses null with a non-zero
// length beforehand.
std::span<const std::uint8_t> bytes_of(const std::uint8_t* data, std::uint32_t len) noexcept {
  return data == nullptr ? std::span<const std::uint8_t>{} : std::span(data, len);
}

// Stores a descriptor with its own copy of the metadata under a new handle of `kind`.
template <class Resource>
QorvFfiStatus store_descriptor(std::uint32_t kind, Resource resource, QorvHandle* out_handle) {
  // Each new entry gets the next id for its kind, with generation 1.
  auto store = handle_store();
  const QorvHandle handle = make_handle(kind, store->next_handle_id(kind), 1);
  const QorvFfiStatus inserted = store->insert(handle, std::move(resource));
  // On a failed insert, out_handle is left as the caller passed it; it is written only once the
  // entry is in the store.
  if (!is_ok(inserted)) return inserted;
  *out_handle = handle;
  return status_ok();
}

// Copies the stored descriptor out and builds the view from the entry's own metadata vector;
// unlike snapshot_descriptor, no copy of the metadata is made.
template <class Resource, class Descriptor>
QorvFfiStatus view_descriptor(QorvHandle handle, std::uint32_t kind, Descriptor* out_descriptor,
                              QorvBufferView* out_view) {
  auto store = handle_store();
  auto entry = store->get<Resource>(handle, kind);
  if (!entry) return entry.error();
  *out_descriptor = (*entry)->descriptor;
  *out_view = QorvBufferView{buffer_address((*entry)->metadata),
                             static_cast<std::uint32_t>((*entry)->metadata.size())};
  return status_ok();
}

// Copies the entry's metadata into a new owned buffer in the store and returns that buffer's
// handle and view, so the bytes the host gets are separate from the descriptor's.
template <class Resource>
QorvFfiStatus snapshot_descriptor(QorvHandle handle, std::uint32_t kind, QorvHandle* out_handle,
                                  QorvBufferView* out_view) {
  auto store = handle_store();
  auto entry = store->get<Resource>(handle, kind);
  if (!entry) return entry.error();
  auto buffer = store->insert_owned_buffer((*entry)->metadata);
  if (!buffer) return buffer.error();
  *out_handle = buffer->handle;
  *out_view = QorvBufferView{buffer->data, buffer->len};
  return status_ok();
}

// A handle of the wrong kind or one that is no longer present gets handle_status for the expected
// kind before remove is called.
template <class Resource>
QorvFfiStatus release_entry(QorvHandle handle, std::uint32_t kind) {
  auto store = handle_store();
  if (!store->get<Resource>(handle, kind)) return handle_status(kind);
  return store->remove(handle, kind);
}

}  // namespace

extern "C" {

// ---- object descriptors ----------------------------------------------------------------------

QORV_API QorvFfiStatus qorv_object_descriptor_create(QorvRuntimeObjectDescriptor descriptor,
                                                     const uint8_t* metadata, uint32_t metadata_len,
                                                     QorvHandle* out_handle) noexcept try {
  // Checks run in this order: output pointer, agreement of the two lengths, null metadata with a
  // length, then the enumerations. The first failure is what the host sees.
  if (out_handle == nullptr) return argument_status(QORV_DETAIL_OBJECT_DESCRIPTOR_OUT);
  if (descriptor.metadata_len != metadata_len) {
    return argument_status(QORV_DETAIL_OBJECT_METADATA_LEN);
  }
  if (metadata == nullptr && metadata_len != 0) {
    return argument_status(QORV_DETAIL_NULL_WITH_LENGTH);
  }
  // The converted record is used only as a check; the C descriptor itself is what gets stored.
  if (auto core = object_descriptor_to_core(descriptor); !core) return core.error();
  // The metadata is copied into the resource's own vector, so the caller may free its buffer as
  // soon as the call returns.
  auto bytes = bytes_of(metadata, metadata_len);
  return store_descriptor(
      QORV_HANDLE_OBJECT_DESCRIPTOR,
      ObjectDescriptorResource{descriptor, std::vector<std::uint8_t>(bytes.begin(), bytes.end())},
      out_handle);
} catch (...) {
  // Any exception that escapes the body, for example from a vector allocation or an insert,
  // becomes fault_status instead of crossing the C boundary.
  return qorv::ffi::fault_status();
}

QORV_API QorvFfiStatus qorv_object_descriptor_view(QorvHandle handle,
                                                   QorvRuntimeObjectDescriptor* out_descriptor,
                                                   QorvBufferView* out_view) noexcept try {
  if (out_descriptor == nullptr || out_view == nullptr) {
    return argument_status(QORV_DETAIL_OBJECT_VIEW_OUT);
  }
  return view_descriptor<ObjectDescriptorResource>(handle, QORV_HANDLE_OBJECT_DESCRIPTOR,
                                                   out_descriptor, out_view);
} catch (...) {
  return qorv::ffi::fault_status();
}

QORV_API QorvFfiStatus qorv_object_descriptor_metadata_snapshot(QorvHandle handle,
                                                                QorvHandle* out_handle,
                                                                QorvBufferView* out_view) noexcept
    try {
  if (out_handle == nullptr || out_view == nullptr) {
    return argument_status(QORV_DETAIL_OBJECT_SNAPSHOT_OUT);
  }
  return snapshot_descriptor<ObjectDescriptorResource>(handle, QORV_HANDLE_OBJECT_DESCRIPTOR,
                                                       out_handle, out_view);
} catch (...) {
  return qorv::ffi::fault_status();
}

QORV_API QorvFfiStatus qorv_object_descriptor_release(QorvHandle handle) noexcept try {
  return release_entry<ObjectDescriptorResource>(handle, QORV_HANDLE_OBJECT_DESCRIPTOR);
} catch (...) {
  return qorv::ffi::fault_status();
}

// ---- cache-reference descriptors -------------------------------------------------------------

QORV_API QorvFfiStatus qorv_cache_reference_descriptor_create(
    QorvCacheReferenceDescriptor descriptor, const uint8_t* metadata, uint32_t metadata_len,
    QorvHandle* out_handle) noexcept try {
  if (out_handle == nullptr) return argument_status(QORV_DETAIL_CACHE_REFERENCE_OUT);
  if (descriptor.metadata_len != metadata_len) {
    return argument_status(QORV_DETAIL_CACHE_REFERENCE_METADATA_LEN);
  }
  if (metadata == nullptr && metadata_len != 0) {
    return argument_status(QORV_DETAIL_NULL_WITH_LENGTH);
  }
  // cache_reuse_scope accepts 0 through 5; larger values are refused as unknown_enum_value, and
  // unlike object descriptors no other field is range-checked.
  if (descriptor.cache_reuse_scope > 5) {
    return from_core_error(
        QorvError::unknown_enum_value("cache_reuse_scope", descriptor.cache_reuse_scope));
  }
  auto bytes = bytes_of(metadata, metadata_len);
  return store_descriptor(QORV_HANDLE_CACHE_REFERENCE_DESCRIPTOR,
                          CacheReferenceDescriptorResource{
                              descriptor, std::vector<std::uint8_t>(bytes.begin(), bytes.end())},
                          out_handle);
} catch (...) {
  return qorv::ffi::fault_status();
}

QORV_API QorvFfiStatus qorv_cache_reference_descriptor_view(
    QorvHandle handle, QorvCacheReferenceDescriptor* out_descriptor,
    QorvBufferView* out_view) noexcept try {
  if (out_descriptor == nullptr || out_view == nullptr) {
    return argument_status(QORV_DETAIL_CACHE_REFERENCE_VIEW_OUT);
  }
  return view_descriptor<CacheReferenceDescriptorResource>(
      handle, QORV_HANDLE_CACHE_REFERENCE_DESCRIPTOR, out_descriptor, out_view);
} catch (...) {
  return qorv::ffi::fault_status();
}

QORV_API QorvFfiStatus qorv_cache_reference_descriptor_metadata_snapshot(
    QorvHandle handle, QorvHandle* out_handle, QorvBufferView* out_view) noexcept try {
  if (out_handle == nullptr || out_view == nullptr) {
    return argument_status(QORV_DETAIL_CACHE_REFERENCE_SNAPSHOT_OUT);
  }
  return snapshot_descriptor<CacheReferenceDescriptorResource>(
      handle, QORV_HANDLE_CACHE_REFERENCE_DESCRIPTOR, out_handle, out_view);
} catch (...) {
  return qorv::ffi::fault_status();
}

QORV_API QorvFfiStatus qorv_cache_reference_descriptor_release(QorvHandle handle) noexcept try {
  return release_entry<CacheReferenceDescriptorResource>(handle,
                                                         QORV_HANDLE_CACHE_REFERENCE_DESCRIPTOR);
} catch (...) {
  return qorv::ffi::fault_status();
}

// ---- schema and typed-payload descriptors ----------------------------------------------------

QORV_API QorvFfiStatus qorv_schema_descriptor_parse(const uint8_t* data, uint32_t len,
                                                    QorvSchemaDescriptorHeader* out) noexcept try {
  if (out == nullptr) return argument_status(QORV_DETAIL_SCHEMA_PARSE_OUT);
  // A null pointer with len 0 is allowed and is parsed as an empty span; whether that succeeds is
  // up to SchemaDescriptorHeader::parse.
  if (data == nullptr && len != 0) return argument_status(QORV_DETAIL_NULL_WITH_LENGTH);
  auto parsed = SchemaDescriptorHeader::parse(bytes_of(data, len));
  if (!parsed) return from_core_error(parsed.error());
  *out = schema_descriptor_to_c(*parsed);
  return status_ok();
} catch (...) {
  return qorv::ffi::fault_status();
}

QORV_API QorvFfiStatus qorv_schema_descriptor_write(QorvSchemaDescriptorHeader descriptor,
                                                    uint8_t* out, uint32_t out_len) noexcept try {
  // A null output is allowed only with out_len 0, and then an empty destination span is passed to
  // write.
  if (out == nullptr && out_len != 0) return argument_status(QORV_DETAIL_OUTPUT_NULL_WITH_LENGTH);
  // reserved0 is checked on the C header because schema_descriptor_to_core drops it without
  // looking at it.
  if (descriptor.reserved0 != 0) {
    return from_core_error(QorvError::reserved_field_non_zero("schema_descriptor.reserved0"));
  }
  std::span<std::uint8_t> destination;
  if (out != nullptr) destination = std::span(out, out_len);
  // Only success or failure comes back; the host learns of a too-small buffer only through the
  // returned error.
  auto written = schema_descriptor_to_core(descriptor).write(destination);
  if (!written) return from_core_error(written.error());
  return status_ok();
} catch (...) {
  return qorv::ffi::fault_status();
}

QORV_API QorvFfiStatus qorv_token_delta_schema_descriptor(QorvSchemaDescriptorHeader* out) noexcept
    try {
  // Fills out with the standard token-delta schema header, converted so that reserved0 is 0.
  if (out == nullptr) return argument_status(QORV_DETAIL_TOKEN_DELTA_SCHEMA_OUT);
  *out = schema_descriptor_to_c(standard_token_delta_schema());
  return status_ok();
} catch (...) {
  return qorv::ffi::fault_status();
}

QORV_API QorvFfiStatus qorv_typed_payload_descriptor_parse(const uint8_t* data, uint32_t len,
                                                           QorvTypedPayloadDescriptor* out) noexcept
    try {
  if (out == nullptr) return argument_status(QORV_DETAIL_TYPED_PAYLOAD_PARSE_OUT);
  if (data == nullptr && len != 0) return argument_status(QORV_DETAIL_NULL_WITH_LENGTH);
  auto parsed = TypedPayloadDescriptor::parse(bytes_of(data, len));
  if (!parsed) return from_core_error(parsed.error());
  *out = typed_payload_to_c(*parsed);
  return status_ok();
} catch (...) {
  return qorv::ffi::fault_status();
}

QORV_API QorvFfiStatus qorv_typed_payload_descriptor_write(QorvTypedPayloadDescriptor descriptor,
                                                           uint8_t* out, uint32_t out_len) noexcept
    try {
  if (out == nullptr && out_len != 0) return argument_status(QORV_DETAIL_OUTPUT_NULL_WITH_LENGTH);
  // The same checks as for incoming descriptors (reserved0, then payload_kind) run before anything
  // is written, so a bad descriptor never reaches the output buffer.
  auto core = typed_payload_to_core(descriptor);
  if (!core) return core.error();
  std::span<std::uint8_t> destination;
  if (out != nullptr) destination = std::span(out, out_len);
  auto written = core->write(destination);
  if (!written) return from_core_error(written.error());
  return status_ok();
} catch (...) {
  return qorv::ffi::fault_status();
}

// ---- schema registries -----------------------------------------------------------------------

QORV_API QorvFfiStatus qorv_schema_registry_create(QorvHandle* out_handle) noexcept try {
  if (out_handle == nullptr) return argument_status(QORV_DETAIL_REGISTRY_CREATE_OUT);
  // A new registry starts from SchemaRegistry::standard() and is kept under its own handle like a
  // descriptor, through the same store_descriptor path.
  return store_descriptor(QORV_HANDLE_SCHEMA_REGISTRY,
                          SchemaRegistryResource{SchemaRegistry::standard()}, out_handle);
} catch (...) {
  return qorv::ffi::fault_status();
}

QORV_API QorvFfiStatus qorv_schema_registry_install(QorvHandle registry,
                                                    QorvSchemaDescriptorHeader descriptor,
                                                    uint32_t* out_outcome) noexcept try {
  if (out_outcome == nullptr) return argument_status(QORV_DETAIL_REGISTRY_INSTALL_OUT);
  // Checked before the store is touched, so a non-zero reserved field is reported even when the
  // registry handle is bad.
  if (descriptor.reserved0 != 0) {
    return from_core_error(QorvError::reserved_field_non_zero("schema_descriptor.reserved0"));
  }
  auto store = handle_store();
  auto entry = store->get<SchemaRegistryResource>(registry, QORV_HANDLE_SCHEMA_REGISTRY);
  if (!entry) return entry.error();
  // The install runs on the entry obtained from the store; its outcome enumerator is handed to the
  // host as a plain uint32.
  auto outcome = (*entry)->registry.install(schema_descriptor_to_core(descriptor));
  if (!outcome) return schema_registry_status(outcome.error());
  *out_outcome = static_cast<std::uint32_t>(*outcome);
  return status_ok();
} catch (...) {
  return qorv::ffi::fault_status();
}

QORV_API QorvFfiStatus qorv_schema_registry_lookup(QorvHandle registry, uint32_t schema_id,
                                                   uint32_t schema_version,
                                                   QorvSchemaDescriptorHeader* out) noexcept try {
  if (out == nullptr) return argument_status(QORV_DETAIL_REGISTRY_LOOKUP_OUT);
  auto store = handle_store();
  auto entry = store->get<SchemaRegistryResource>(registry, QORV_HANDLE_SCHEMA_REGISTRY);
  if (!entry) return entry.error();
  auto found = (*entry)->registry.lookup(schema_id, schema_version);
  // Every lookup miss is reported as VersionUnknown, including an id that was never installed.
  if (!found) return schema_registry_status(SchemaRegistryFailure::VersionUnknown);
  *out = schema_descriptor_to_c(*found);
  return status_ok();
} catch (...) {
  return qorv::ffi::fault_status();
}

QORV_API QorvFfiStatus qorv_schema_registry_invalidate(QorvHandle registry, uint32_t schema_id,
                                                       uint32_t schema_version,
                                                       uint32_t* out_outcome) noexcept try {
  if (out_outcome == nullptr) return argument_status(QORV_DETAIL_REGISTRY_INVALIDATE_OUT);
  auto store = handle_store();
  auto entry = store->get<SchemaRegistryResource>(registry, QORV_HANDLE_SCHEMA_REGISTRY);
  if (!entry) return entry.error();
  auto removed = (*entry)->registry.invalidate(schema_id, schema_version);
  if (!removed) return schema_registry_status(removed.error());
  *out_outcome = QORV_SCHEMA_INVALIDATED;
  return status_ok();
} catch (...) {
  return qorv::ffi::fault_status();
}

QORV_API QorvFfiStatus qorv_schema_registry_validate_binding(
    QorvHandle registry, QorvTypedPayloadDescriptor binding) noexcept try {
  // The binding is converted before the store is consulted, so a malformed binding is refused even
  // when the registry handle is bad.
  auto core = typed_payload_to_core(binding);
  if (!core) return core.error();
  auto store = handle_store();
  auto entry = store->get<SchemaRegistryResource>(registry, QORV_HANDLE_SCHEMA_REGISTRY);
  if (!entry) return entry.error();
  auto valid = (*entry)->registry.validate_binding(*core);
  if (!valid) return schema_registry_status(valid.error());
  return status_ok();
} catch (...) {
  return qorv::ffi::fault_status();
}

QORV_API QorvFfiStatus qorv_schema_registry_release(QorvHandle registry) noexcept try {
  return release_entry<SchemaRegistryResource>(registry, QORV_HANDLE_SCHEMA_REGISTRY);
} catch (...) {
  return qorv::ffi::fault_status();
}

QORV_API QorvFfiStatus qorv_typed_payload_validate_binding(
    const QorvSchemaDescriptorHeader* schemas, uint32_t schema_count,
    QorvTypedPayloadDescriptor binding) noexcept try {
  // With schema_count 0, schemas may be null; the binding is then validated against a registry
  // with nothing installed.
  if (schemas == nullptr && schema_count != 0) return argument_status(QORV_DETAIL_BINDING_SCHEMAS);
  SchemaRegistry registry;  // empty: the standard schema is not added
  for (std::uint32_t i = 0; i < schema_count; ++i) {
    // Headers are taken in array order, and the first one with a non-zero reserved field or a
    // refused install ends the call before the binding is looked at.
    const QorvSchemaDescriptorHeader schema = schemas[i];
    if (schema.reserved0 != 0) {
      return from_core_error(QorvError::reserved_field_non_zero("schema_descriptor.reserved0"));
    }
    auto installed = registry.install(schema_descriptor_to_core(schema));
    if (!installed) return schema_registry_status(installed.error());
  }
  // The binding is checked only after every schema is installed, so a bad schema is reported ahead
  // of a bad binding. The temporary registry is discarded when the call returns.
  auto core = typed_payload_to_core(binding);
  if (!core) return core.error();
  auto valid = registry.validate_binding(*core);
  if (!valid) return schema_registry_status(valid.error());
  return status_ok();
} catch (...) {
  return qorv::ffi::fault_status();
}

}  // extern "C"
