/* Schema and typed-payload descriptors, schema registries and the one-shot binding check. */
#include "check.h"

/* The standard token delta schema as bytes: (4097, 3), mode 2, flags 0, values 1 and 1,
 * value_20 131072, hash "qorvtok3" read big-endian. */
static const uint8_t kTokenDeltaBytes[32] = {
    0x01, 0x10, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, '3',  'k',  'o',  't',  'v',  'r',  'o',  'q'};

/* Builds a header with only id, version, mode and hash set, flags and reserved0 zero, so only
   those four fields decide how install and write treat it. */
static QorvSchemaDescriptorHeader schema(uint32_t id, uint32_t version, uint16_t mode,
                                         uint64_t hash) {
  QorvSchemaDescriptorHeader d;
  memset(&d, 0, sizeof d);
  d.schema_id = id;
  d.schema_version = version;
  d.schema_mode = mode;
  d.schema_hash = hash;
  return d;
}

/* Builds a binding to schema (id, version) under mode; payload_kind 0x04 is a value that parse,
   write and validation accept, and every other field is zero. */
static QorvTypedPayloadDescriptor binding(uint16_t mode, uint32_t id, uint32_t version) {
  QorvTypedPayloadDescriptor b;
  memset(&b, 0, sizeof b);
  b.schema_mode = mode;
  b.payload_kind = 0x04;
  b.schema_id = id;
  b.schema_version = version;
  return b;
}

static void token_delta_descriptor_has_its_exact_bytes(void) {
  QorvSchemaDescriptorHeader d;
  CHECK_OK(qorv_token_delta_schema_descriptor(&d));
  /* The struct's bytes equal the stored table and writing reproduces them, so on this build the
     struct layout matches the 32-byte wire form. */
  CHECK(memcmp(&d, kTokenDeltaBytes, 32) == 0);
  uint8_t written[32];
  CHECK_OK(qorv_schema_descriptor_write(d, written, 32));
  CHECK(memcmp(written, kTokenDeltaBytes, 32) == 0);
  /* A null output gives detail 34. */
  CHECK_STATUS(qorv_token_delta_schema_descriptor(NULL), 1, 0, 0, 34);
}

static void schema_descriptor_parse_and_write(void) {
  uint8_t bytes[40];
  memcpy(bytes, kTokenDeltaBytes, 32);
  memset(bytes + 32, 0xEE, 8);
  QorvSchemaDescriptorHeader d;
  CHECK_OK(qorv_schema_descriptor_parse(bytes, 40, &d)); /* the tail is ignored */
  CHECK(memcmp(&d, kTokenDeltaBytes, 32) == 0);

  FILL(d);
  /* Thirty-one bytes give detail 0; with enough length a null input gives 1, and a null output is
     reported before it as 33. */
  CHECK_STATUS(qorv_schema_descriptor_parse(bytes, 31, &d), 1, 0, 0, 0);
  CHECK_STATUS(qorv_schema_descriptor_parse(NULL, 32, &d), 1, 0, 0, 1);
  CHECK_STATUS(qorv_schema_descriptor_parse(NULL, 32, NULL), 1, 0, 0, 33);
  bytes[14] = 1; /* reserved0 */
  CHECK_STATUS(qorv_schema_descriptor_parse(bytes, 32, &d), 4, 4, 0, 0);
  bytes[14] = 0;
  bytes[10] = 0x10; /* flags */
  /* A flags byte of 0x10 is refused as (4, 4, 0, 0), while 0x0F is written without complaint
     further down. */
  CHECK_STATUS(qorv_schema_descriptor_parse(bytes, 32, &d), 4, 4, 0, 0);
  CHECK(UNTOUCHED(d));

  uint8_t out[40];
  memset(out, 0xAA, sizeof out);
  QorvSchemaDescriptorHeader s = schema(7, 1, 1, 42);
  /* A 31-byte buffer or a null zero-length one gives detail 0 and null with 32 gives 2; a nonzero
     reserved0 is reported as (4, 4, 0, 0) even with the 31-byte buffer, so the fields are checked
     before the length. */
  CHECK_STATUS(qorv_schema_descriptor_write(s, out, 31), 1, 0, 0, 0);
  CHECK_STATUS(qorv_schema_descriptor_write(s, NULL, 0), 1, 0, 0, 0);
  CHECK_STATUS(qorv_schema_descriptor_write(s, NULL, 32), 1, 0, 0, 2);
  s.reserved0 = 1;
  CHECK_STATUS(qorv_schema_descriptor_write(s, out, 31), 4, 4, 0, 0);
  s.reserved0 = 0;
  s.schema_flags = 0x10;
  CHECK_STATUS(qorv_schema_descriptor_write(s, out, 32), 4, 4, 0, 0);
  /* The 0xAA pattern is intact, so no refused write touched out. */
  CHECK(untouched(out, sizeof out));
  s.schema_flags = 0x0F;
  CHECK_OK(qorv_schema_descriptor_write(s, out, 40));
  CHECK(out[32] == 0xAA); /* exactly 32 bytes written */
}

static void typed_payload_descriptor_parse_and_write(void) {
  QorvTypedPayloadDescriptor b = binding(2, 4097, 3);
  b.payload_flags = 0x0F;
  b.typed_value_12 = 0x1234;
  b.typed_value_16 = 0x0102030405060708u;
  uint8_t bytes[25];
  memset(bytes, 0xAA, sizeof bytes);
  CHECK_OK(qorv_typed_payload_descriptor_write(b, bytes, 25));
  /* The write fills exactly 24 bytes, equal to the struct's first 24, and leaves byte 24 at 0xAA. */
  CHECK(memcmp(bytes, &b, 24) == 0 && bytes[24] == 0xAA);
  QorvTypedPayloadDescriptor parsed;
  CHECK_OK(qorv_typed_payload_descriptor_parse(bytes, 24, &parsed));
  CHECK(memcmp(&parsed, &b, sizeof b) == 0);

  FILL(parsed);
  CHECK_STATUS(qorv_typed_payload_descriptor_parse(bytes, 23, &parsed), 1, 0, 0, 0);
  /* A null pointer with length 1 reports 1 rather than the short length, so parse checks the
     pointer first; a null output reports 35. */
  CHECK_STATUS(qorv_typed_payload_descriptor_parse(NULL, 1, &parsed), 1, 0, 0, 1);
  CHECK_STATUS(qorv_typed_payload_descriptor_parse(bytes, 24, NULL), 1, 0, 0, 35);
  bytes[2] = 0x03; /* two kinds at once */
  CHECK_STATUS(qorv_typed_payload_descriptor_parse(bytes, 24, &parsed), 4, 4, 0, 0);
  CHECK(UNTOUCHED(parsed));

  uint8_t out[24];
  memset(out, 0xAA, sizeof out);
  b.payload_flags = 0x10;
  /* payload_flags 0x10, payload_kind 0x80 and a nonzero reserved0 are each refused as (4, 4, 0,
     0). */
  CHECK_STATUS(qorv_typed_payload_descriptor_write(b, out, 24), 4, 4, 0, 0);
  b.payload_flags = 0;
  b.payload_kind = 0x80;
  CHECK_STATUS(qorv_typed_payload_descriptor_write(b, out, 24), 4, 4, 0, 0);
  b.payload_kind = 0x01;
  b.reserved0 = 1;
  CHECK_STATUS(qorv_typed_payload_descriptor_write(b, out, 24), 4, 4, 0, 0);
  b.reserved0 = 0;
  /* With a valid descriptor, a 23-byte buffer gives detail 0 and a null one gives 2. */
  CHECK_STATUS(qorv_typed_payload_descriptor_write(b, out, 23), 1, 0, 0, 0);
  CHECK_STATUS(qorv_typed_payload_descriptor_write(b, NULL, 24), 1, 0, 0, 2);
  CHECK(untouched(out, sizeof out));
}

static void registry_lifecycle(void) {
  QorvHandle registry;
  CHECK_OK(qorv_schema_registry_create(&registry));
  CHECK(registry.kind == QORV_HANDLE_SCHEMA_REGISTRY && registry.generation == 1);
  /* A null output gives detail 40. */
  CHECK_STATUS(qorv_schema_registry_create(NULL), 1, 0, 0, 40);

  QorvSchemaDescriptorHeader found;
  /* A new registry already holds the standard token delta schema, which lookup of (4097, 3)
     returns byte for byte. */
  CHECK_OK(qorv_schema_registry_lookup(registry, 4097, 3, &found));
  CHECK(memcmp(&found, kTokenDeltaBytes, 32) == 0);

  uint32_t outcome = 0xAAAAAAAA;
  QorvSchemaDescriptorHeader token;
  qorv_token_delta_schema_descriptor(&token);
  /* Installing the identical descriptor gives ALREADY_INSTALLED, version 4 of id 4097 gives
     UPGRADED, and the new id 9 gives INSTALLED. */
  CHECK_OK(qorv_schema_registry_install(registry, token, &outcome));
  CHECK(outcome == QORV_SCHEMA_ALREADY_INSTALLED);
  CHECK_OK(qorv_schema_registry_install(registry, schema(4097, 4, 2, 1), &outcome));
  CHECK(outcome == QORV_SCHEMA_UPGRADED);
  CHECK_OK(qorv_schema_registry_install(registry, schema(9, 1, 0, 1), &outcome));
  CHECK(outcome == QORV_SCHEMA_INSTALLED);

  outcome = 0xAAAAAAAA;
  /* The installed id and version with hash 99 are refused with value 0x40003, and mode 3 with
     0x40006; outcome keeps its fill value through both. */
  CHECK_STATUS(qorv_schema_registry_install(registry, schema(4097, 3, 2, 99), &outcome), 4, 3,
               0x40003, 0);
  CHECK_STATUS(qorv_schema_registry_install(registry, schema(10, 1, 3, 1), &outcome), 4, 3, 0x40006,
               0);
  CHECK(outcome == 0xAAAAAAAA);

  /* Bindings: payload_flags is not looked at; a bad descriptor is reported before the handle. */
  QorvTypedPayloadDescriptor b = binding(2, 4097, 3);
  b.payload_flags = 0x10;
  /* Binding to version 3 still passes after the upgrade to version 4, so the upgrade kept the
     older entry. */
  CHECK_OK(qorv_schema_registry_validate_binding(registry, b));
  /* Mode 1 against the stored mode 2 gives 0x40004, version 5 gives 0x40002, and id 5000, never
     installed, gives 0x40001. */
  CHECK_STATUS(qorv_schema_registry_validate_binding(registry, binding(1, 4097, 3)), 4, 3, 0x40004,
               0);
  CHECK_STATUS(qorv_schema_registry_validate_binding(registry, binding(2, 4097, 5)), 4, 3, 0x40002,
               0);
  CHECK_STATUS(qorv_schema_registry_validate_binding(registry, binding(2, 5000, 1)), 4, 3, 0x40001,
               0);

  /* Invalidating (4097, 3) removes it: a second invalidate and a lookup then both report 0x40002
     and write neither outcome nor found. */
  CHECK_OK(qorv_schema_registry_invalidate(registry, 4097, 3, &outcome));
  CHECK(outcome == QORV_SCHEMA_INVALIDATED);
  outcome = 0xAAAAAAAA;
  CHECK_STATUS(qorv_schema_registry_invalidate(registry, 4097, 3, &outcome), 4, 3, 0x40002, 0);
  FILL(found);
  CHECK_STATUS(qorv_schema_registry_lookup(registry, 4097, 3, &found), 4, 3, 0x40002, 0);
  CHECK(outcome == 0xAAAAAAAA && UNTOUCHED(found));

  /* With a live registry, null outputs give details 41, 42 and 43. */
  CHECK_STATUS(qorv_schema_registry_install(registry, token, NULL), 1, 0, 0, 41);
  CHECK_STATUS(qorv_schema_registry_lookup(registry, 1, 1, NULL), 1, 0, 0, 42);
  CHECK_STATUS(qorv_schema_registry_invalidate(registry, 1, 1, NULL), 1, 0, 0, 43);

  CHECK_OK(qorv_schema_registry_release(registry));
  /* After release every registry call, a second release included, reports (2, 5, 0, 6). */
  CHECK_STATUS(qorv_schema_registry_release(registry), 2, 5, 0, 6);
  CHECK_STATUS(qorv_schema_registry_install(registry, token, &outcome), 2, 5, 0, 6);
  CHECK_STATUS(qorv_schema_registry_lookup(registry, 4097, 3, &found), 2, 5, 0, 6);
  CHECK_STATUS(qorv_schema_registry_invalidate(registry, 4097, 3, &outcome), 2, 5, 0, 6);
  CHECK_STATUS(qorv_schema_registry_validate_binding(registry, binding(2, 4097, 3)), 2, 5, 0, 6);
  /* Descriptor checks come before the (stale) handle. */
  QorvSchemaDescriptorHeader bad = token;
  bad.reserved0 = 1;
  CHECK_STATUS(qorv_schema_registry_install(registry, bad, &outcome), 4, 4, 0, 0);
  b = binding(2, 4097, 3);
  /* payload_kind 0 is refused with the same status as 0x03 and 0x80. */
  b.payload_kind = 0;
  CHECK_STATUS(qorv_schema_registry_validate_binding(registry, b), 4, 4, 0, 0);
}

static void one_shot_binding_check(void) {
  /* Checks a binding against the caller's array instead of a registry: with an empty list a
     binding to 4097 gives 0x40001, yet a mode-0 binding to id 0 passes. */
  CHECK_STATUS(qorv_typed_payload_validate_binding(NULL, 0, binding(2, 4097, 3)), 4, 3, 0x40001, 0);
  QorvSchemaDescriptorHeader schemas[2];
  qorv_token_delta_schema_descriptor(&schemas[0]);
  schemas[1] = schema(20, 1, 1, 5);
  /* Both entries are matched: (4097, 3) under mode 2 and (20, 1) under mode 1. */
  CHECK_OK(qorv_typed_payload_validate_binding(schemas, 2, binding(2, 4097, 3)));
  CHECK_OK(qorv_typed_payload_validate_binding(schemas, 2, binding(1, 20, 1)));
  CHECK_OK(qorv_typed_payload_validate_binding(NULL, 0, binding(0, 0, 0)));
  /* A null array with a nonzero count gives detail 36. */
  CHECK_STATUS(qorv_typed_payload_validate_binding(NULL, 1, binding(2, 4097, 3)), 1, 0, 0, 36);
  schemas[1].reserved0 = 1;
  /* A bad entry is refused as (4, 4, 0, 0) even though the binding's match is the other, valid
     entry. */
  CHECK_STATUS(qorv_typed_payload_validate_binding(schemas, 2, binding(2, 4097, 3)), 4, 4, 0, 0);
  schemas[1] = schemas[0];
  schemas[1].schema_hash = 1;
  /* Two entries with the same id and version but different hashes are refused with 0x40003, even
     though the first is the standard schema. */
  CHECK_STATUS(qorv_typed_payload_validate_binding(schemas, 2, binding(2, 4097, 3)), 4, 3, 0x40003,
               0);
  QorvTypedPayloadDescriptor b = binding(2, 4097, 3);
  b.reserved0 = 1;
  /* With only the valid first entry in the list, the bad binding itself is what gets refused. */
  CHECK_STATUS(qorv_typed_payload_validate_binding(schemas, 1, b), 4, 4, 0, 0);
}

int main(void) {
  token_delta_descriptor_has_its_exact_bytes();
  schema_descriptor_parse_and_write();
  typed_payload_descriptor_parse_and_write();
  registry_lifecycle();
  one_shot_binding_check();
  return check_result("schema");
}
