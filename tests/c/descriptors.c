/* Object and cache-reference descriptors kept in library storage. */
#include "check.h"

/* Returns a descriptor that create accepts as it is, zeroed first so its padding compares equal;
   tests break one field at a time, and metadata_len must equal the length passed to create. */
static QorvRuntimeObjectDescriptor object_descriptor(uint32_t metadata_len) {
  QorvRuntimeObjectDescriptor d;
  memset(&d, 0, sizeof d);
  d.object_value_0 = 0x1122334455667788u;
  d.runtime_object_kind = 12;
  d.runtime_role = 7;
  d.second_runtime_role = 3;
  for (int i = 0; i < 16; ++i) d.object_key[i] = (uint8_t)(0xF0 + i);
  d.memory_location_hint = 6;
  d.ownership_hint = 6;
  d.object_value_32 = 0xCAFEBABE;
  d.metadata_len = metadata_len;
  return d;
}

/* Create, view, snapshot and release in turn: the view returns the stored descriptor and metadata
   byte for byte, while the snapshot is a separate buffer handle over its own bytes. */
static void object_descriptor_round_trip(void) {
  const uint8_t metadata[4] = {9, 8, 7, 6};
  QorvRuntimeObjectDescriptor d = object_descriptor(4);
  QorvHandle handle;
  CHECK_OK(qorv_object_descriptor_create(d, metadata, 4, &handle));
  CHECK(handle.kind == QORV_HANDLE_OBJECT_DESCRIPTOR && handle.generation == 1 &&
        handle.check == 0);

  QorvRuntimeObjectDescriptor seen;
  QorvBufferView view;
  CHECK_OK(qorv_object_descriptor_view(handle, &seen, &view));
  CHECK(memcmp(&seen, &d, sizeof d) == 0);
  CHECK(view.len == 4 && memcmp(view.data, metadata, 4) == 0);

  QorvHandle snapshot;
  QorvBufferView snapshot_view;
  CHECK_OK(qorv_object_descriptor_metadata_snapshot(handle, &snapshot, &snapshot_view));
  CHECK(snapshot.kind == QORV_HANDLE_BUFFER && snapshot_view.data != view.data);
  CHECK_OK(qorv_object_descriptor_release(handle));

  /* The snapshot outlives its descriptor. */
  QorvBufferView again;
  CHECK_OK(qorv_buffer_view(snapshot, &again));
  CHECK(again.len == 4 && memcmp(again.data, metadata, 4) == 0);
  CHECK_OK(qorv_buffer_release(snapshot));

  /* FILL marks the outputs so the check below can show that the calls on the released handle wrote
     nothing; each of them reports (2, 5, 0, 8). */
  FILL(seen);
  FILL(view);
  CHECK_STATUS(qorv_object_descriptor_view(handle, &seen, &view), 2, 5, 0, 8);
  CHECK_STATUS(qorv_object_descriptor_metadata_snapshot(handle, &snapshot, &view), 2, 5, 0, 8);
  CHECK_STATUS(qorv_object_descriptor_release(handle), 2, 5, 0, 8);
  CHECK(UNTOUCHED(seen) && UNTOUCHED(view));

  /* No metadata at all. */
  CHECK_OK(qorv_object_descriptor_create(object_descriptor(0), NULL, 0, &handle));
  CHECK_OK(qorv_object_descriptor_view(handle, &seen, &view));
  /* Zero-length metadata still gives a non-null data pointer. */
  CHECK(view.len == 0 && view.data != NULL);
  CHECK_OK(qorv_object_descriptor_release(handle));
}

/* Every create here carries the bad runtime_object_kind 13 plus at most one argument problem, so
   the statuses show the argument checks run first: null out (50), metadata_len unequal to the
   passed length (51), null metadata (1); only the last call reports the field, as (4, 8, 0, 0). */
static void object_descriptor_checks_in_order(void) {
  const uint8_t metadata[5] = {0};
  QorvHandle out;
  FILL(out);
  QorvRuntimeObjectDescriptor d = object_descriptor(5);
  d.runtime_object_kind = 13;
  CHECK_STATUS(qorv_object_descriptor_create(d, metadata, 5, NULL), 1, 0, 0, 50);
  CHECK_STATUS(qorv_object_descriptor_create(d, metadata, 4, &out), 1, 0, 0, 51);
  CHECK_STATUS(qorv_object_descriptor_create(d, NULL, 5, &out), 1, 0, 0, 1);
  CHECK_STATUS(qorv_object_descriptor_create(d, metadata, 5, &out), 4, 8, 0, 0);

  /* Each block restores a valid descriptor and sets one field to a value create refuses, all with
     the same status (4, 8, 0, 0). */
  d = object_descriptor(5);
  d.runtime_role = 8;
  CHECK_STATUS(qorv_object_descriptor_create(d, metadata, 5, &out), 4, 8, 0, 0);
  d = object_descriptor(5);
  d.second_runtime_role = 8;
  CHECK_STATUS(qorv_object_descriptor_create(d, metadata, 5, &out), 4, 8, 0, 0);
  d = object_descriptor(5);
  d.memory_location_hint = 7;
  CHECK_STATUS(qorv_object_descriptor_create(d, metadata, 5, &out), 4, 8, 0, 0);
  d = object_descriptor(5);
  d.ownership_hint = 7;
  CHECK_STATUS(qorv_object_descriptor_create(d, metadata, 5, &out), 4, 8, 0, 0);
  /* out was filled before the first create, so no failed create in this function wrote it. */
  CHECK(UNTOUCHED(out));

  QorvRuntimeObjectDescriptor seen;
  QorvBufferView view;
  /* The null-output statuses (52 for view, 56 for snapshot) come back for this made-up handle, so
     they are checked before any lookup. */
  const QorvHandle any = handle_of(QORV_HANDLE_OBJECT_DESCRIPTOR, 1, 1);
  CHECK_STATUS(qorv_object_descriptor_view(any, NULL, &view), 1, 0, 0, 52);
  CHECK_STATUS(qorv_object_descriptor_view(any, &seen, NULL), 1, 0, 0, 52);
  CHECK_STATUS(qorv_object_descriptor_metadata_snapshot(any, NULL, &view), 1, 0, 0, 56);
  CHECK_STATUS(qorv_object_descriptor_metadata_snapshot(any, &out, NULL), 1, 0, 0, 56);
}

/* Cache-reference counterpart of object_descriptor, accepted by create as it is; cache_reuse_scope
   5 is accepted and 6 is refused below. */
static QorvCacheReferenceDescriptor reference_descriptor(uint32_t metadata_len) {
  QorvCacheReferenceDescriptor d;
  memset(&d, 0, sizeof d);
  d.cache_ref_value_0 = 0x01020304;
  d.cache_ref_value_4 = 0xBEEF;
  d.cache_reuse_scope = 5;
  for (int i = 0; i < 32; ++i) d.cache_ref_value_8[i] = (uint8_t)i;
  d.cache_ref_value_40 = 0xFFFFFFFF;
  d.metadata_len = metadata_len;
  d.cache_ref_flags = 0xFFFFFFFF; /* kept as given: no mask applied */
  return d;
}

static void cache_reference_descriptor_round_trip_and_checks(void) {
  const uint8_t metadata[3] = {1, 2, 3};
  QorvCacheReferenceDescriptor d = reference_descriptor(3);
  QorvHandle handle;
  CHECK_OK(qorv_cache_reference_descriptor_create(d, metadata, 3, &handle));
  CHECK(handle.kind == QORV_HANDLE_CACHE_REFERENCE_DESCRIPTOR);
  QorvCacheReferenceDescriptor seen;
  QorvBufferView view;
  CHECK_OK(qorv_cache_reference_descriptor_view(handle, &seen, &view));
  CHECK(memcmp(&seen, &d, sizeof d) == 0 && view.len == 3 && memcmp(view.data, metadata, 3) == 0);
  QorvHandle snapshot;
  CHECK_OK(qorv_cache_reference_descriptor_metadata_snapshot(handle, &snapshot, &view));
  CHECK_OK(qorv_buffer_release(snapshot));

  /* An object-descriptor call does not take a cache-reference handle, nor the other way. */
  CHECK_STATUS(qorv_object_descriptor_release(handle), 2, 5, 0, 8);
  /* The object-descriptor release refused this handle with detail 8 and left it alive, so this
     release succeeds; afterwards every cache call on it reports detail 9. */
  CHECK_OK(qorv_cache_reference_descriptor_release(handle));
  CHECK_STATUS(qorv_cache_reference_descriptor_release(handle), 2, 5, 0, 9);
  CHECK_STATUS(qorv_cache_reference_descriptor_view(handle, &seen, &view), 2, 5, 0, 9);
  CHECK_STATUS(qorv_cache_reference_descriptor_metadata_snapshot(handle, &snapshot, &view), 2, 5, 0,
               9);

  QorvHandle out;
  FILL(out);
  d = reference_descriptor(5);
  d.cache_reuse_scope = 6;
  /* Same order as the object create: null out (53), length mismatch (54), null metadata (1), and
     only then the bad cache_reuse_scope. */
  CHECK_STATUS(qorv_cache_reference_descriptor_create(d, metadata, 5, NULL), 1, 0, 0, 53);
  CHECK_STATUS(qorv_cache_reference_descriptor_create(d, metadata, 4, &out), 1, 0, 0, 54);
  CHECK_STATUS(qorv_cache_reference_descriptor_create(d, NULL, 5, &out), 1, 0, 0, 1);
  CHECK_STATUS(qorv_cache_reference_descriptor_create(d, metadata, 5, &out), 4, 8, 0, 0);
  CHECK(UNTOUCHED(out));
  /* The handle is already released here, yet the null outputs give 55 and 57, so these checks come
     before the handle lookup. */
  CHECK_STATUS(qorv_cache_reference_descriptor_view(handle, NULL, &view), 1, 0, 0, 55);
  CHECK_STATUS(qorv_cache_reference_descriptor_metadata_snapshot(handle, &out, NULL), 1, 0, 0, 57);
}

int main(void) {
  object_descriptor_round_trip();
  object_descriptor_checks_in_order();
  cache_reference_descriptor_round_trip_and_checks();
  return check_result("descriptors");
}
