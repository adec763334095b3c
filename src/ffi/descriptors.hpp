// Descriptor records of the C interface and their conversions to the core records.
//
// Owns the checks that turn the C forms of object descriptors and typed-payload descriptors into
// core records, and the completeness check of an OBJECT_PATCH / OBJECT_DELTA payload that the
// runtime-frame send applies before it sends. The exports that keep descriptors and schema
// registries under handles live in descriptors.cpp. Pure functions; any thread; nothing blocks.
#pragma once

#include <cstdint>
#include <span>

#include "core/expected.hpp"
#include "core/object_cache.hpp"
#include "core/schema.hpp"
#include "ffi/status.hpp"
#include "qorv/qorv.h"

namespace qorv::ffi {

// The five enumerations in field order, each {4, 8, 0, 0} when out of range.
expected<ObjectDescriptorMetadata, QorvFfiStatus> object_descriptor_to_core(
    const QorvRuntimeObjectDescriptor& descriptor) noexcept;

// `reserved0`, then `payload_kind`; `payload_flags` is not looked at.
expected<TypedPayloadDescriptor, QorvFfiStatus> typed_payload_to_core(
    const QorvTypedPayloadDescriptor& descriptor) noexcept;

SchemaDescriptorHeader schema_descriptor_to_core(const QorvSchemaDescriptorHeader& d) noexcept;
QorvSchemaDescriptorHeader schema_descriptor_to_c(const SchemaDescriptorHeader& d) noexcept;
QorvTypedPayloadDescriptor typed_payload_to_c(const TypedPayloadDescriptor& d) noexcept;

// {4, 3, 0x40001..0x40006, 0} for a registry refusal.
QorvFfiStatus schema_registry_status(SchemaRegistryFailure failure) noexcept;

// The 40-byte ObjectDeltaMetadata record followed by exactly its metadata and payload parts.
QorvFfiStatus validate_object_delta_payload(std::span<const std::uint8_t> payload) noexcept;

}  // namespace qorv::ffi
