/* The calls that need no connection: constants, dispatch, the empty await record and the
 * recovery and migration validators. */
#include "check.h"

/* The constants are compared as raw bytes, so a change of field order, width or padding fails here
   as well as a change of value. */
static void protocol_constants_have_their_exact_bytes(void) {
  QorvProtocolVersion version = qorv_current_protocol_version();
  const uint8_t version_bytes[2] = {0x01, 0x00};
  /* Only the first two bytes of the version struct are compared. */
  CHECK(memcmp(&version, version_bytes, 2) == 0);

  QorvRuntimeCapabilities caps;
  FILL(caps);
  caps = qorv_runtime_capabilities();
  const uint8_t expected[36] = {4,  0, 4, 0, 0, 0, 0, 0, 1, 0, 1,    0,    0,    0,    0, 0, 4, 0,
                                26, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0xFF, 0x3F, 0x1E, 0x00, 0, 0, 0, 0};
  /* Only the first 36 bytes of the returned capabilities are compared. */
  CHECK(memcmp(&caps, expected, sizeof expected) == 0);
}

/* Records how often the callback ran and which event pointer it received, and supplies the value
   the callback returns. */
typedef struct {
  int calls;
  const QorvEventRecord* seen;
  int32_t answer;
} DispatchProbe;

/* The callback handed to qorv_dispatch_event; user_data carries the probe through the library and
   back to the test. */
static int32_t record_dispatch(void* user_data, const QorvEventRecord* event) {
  DispatchProbe* probe = (DispatchProbe*)user_data;
  ++probe->calls;
  probe->seen = event;
  return probe->answer;
}

static void dispatch_calls_the_host_once_and_reports_its_answer(void) {
  QorvEventRecord event;
  FILL(event);
  DispatchProbe probe = {0, NULL, 0};
  QorvEventCallback callback = {&probe, record_dispatch};
  CHECK_OK(qorv_dispatch_event(callback, &event));
  /* The callback received the caller's own event pointer and the FILL pattern is intact, so
     dispatch did not write the record. */
  CHECK(probe.calls == 1 && probe.seen == &event && UNTOUCHED(event));

  probe.answer = 7;
  /* A nonzero answer becomes status (6, 0, 0, answer); the answer -1 appears as 0xFFFFFFFF, its
     bits read unsigned. */
  CHECK_STATUS(qorv_dispatch_event(callback, &event), 6, 0, 0, 7);
  probe.answer = -1;
  CHECK_STATUS(qorv_dispatch_event(callback, &event), 6, 0, 0, 0xFFFFFFFFu);
  CHECK(probe.calls == 3);

  /* The event is checked before the function; user data may be null. */
  QorvEventCallback no_function = {NULL, NULL};
  CHECK_STATUS(qorv_dispatch_event(no_function, NULL), 1, 0, 0, 14);
  CHECK_STATUS(qorv_dispatch_event(no_function, &event), 1, 0, 0, 15);
  /* The count is still 3: neither refused call reached the probe. */
  CHECK(probe.calls == 3);
}

static void poll_empty_fills_everything_but_the_padding(void) {
  QorvAwaitEventResult result;
  FILL(result);
  /* The returned status and the one stored in the record are the same (5, 0, 0, 0). */
  CHECK_STATUS(qorv_poll_empty(&result), 5, 0, 0, 0);
  CHECK(result.status.code == 5 && result.status.family == 0 && result.status.value == 0 &&
        result.status.detail == 0);
  CHECK(result.has_event == 0);
  /* The padding keeps the 0xAA bytes FILL wrote, while every byte of event is zeroed. */
  CHECK(result.padding[0] == 0xAA && result.padding[1] == 0xAA && result.padding[2] == 0xAA);
  const uint8_t* event = (const uint8_t*)&result.event;
  int all_zero = 1;
  for (size_t i = 0; i < sizeof result.event; ++i) all_zero &= event[i] == 0;
  CHECK(all_zero);
  /* A null result pointer is refused with detail 13. */
  CHECK_STATUS(qorv_poll_empty(NULL), 1, 0, 0, 13);
}

/* A SESSION_OPEN record: session flags, requested session id and resume token length. */
static void session_open(uint8_t* r, uint8_t flags, uint32_t session_id, uint32_t token_len) {
  memset(r, 0, 48);
  put_u32(r + 0, session_id);
  put_u16(r + 4, 2);
  r[6] = 1;
  r[7] = flags;
  /* The fixed values 2 at offset 4, 1 at offset 6 and 4 at offset 20 are the same in every record,
     so the tests vary only the three parameters and, by hand, byte 22. */
  put_u16(r + 20, 4);
  put_u32(r + 28, token_len);
}

/* Flags 0 with id 0 and no token passes, as does flags 1 with id 9 and a 16-byte token; flags 0
   with id 9 and a token, and flags 1 with a token but id 0, both give (4, 5, 0, 0). */
static void recovery_request_rules(void) {
  uint8_t open[48];
  session_open(open, 0, 0, 0);
  CHECK_OK(qorv_session_recovery_request_validate(open, 48));
  session_open(open, 1, 9, 16);
  CHECK_OK(qorv_session_recovery_request_validate(open, 48));
  session_open(open, 0, 9, 16);
  CHECK_STATUS(qorv_session_recovery_request_validate(open, 48), 4, 5, 0, 0);
  session_open(open, 1, 0, 16);
  CHECK_STATUS(qorv_session_recovery_request_validate(open, 48), 4, 5, 0, 0);

  /* Length is reported first: 47 bytes of valid data give detail 0, and null with length 0 also
     gives 0, while null with the full 48 gives 1. */
  CHECK_STATUS(qorv_session_recovery_request_validate(open, 47), 1, 0, 0, 0);
  CHECK_STATUS(qorv_session_recovery_request_validate(NULL, 48), 1, 0, 0, 1);
  CHECK_STATUS(qorv_session_recovery_request_validate(NULL, 0), 1, 0, 0, 0);
  session_open(open, 0, 0, 0);
  /* A nonzero reserved byte gives a different status, (4, 4, 0, 0). */
  open[22] = 1; /* reserved0 */
  CHECK_STATUS(qorv_session_recovery_request_validate(open, 48), 4, 4, 0, 0);
}

/* A SESSION_OPEN_ACK record. */
static void session_open_ack(uint8_t* r, uint8_t status, uint32_t window, uint32_t token_len,
                             uint32_t error_code, uint32_t flags) {
  /* Fills a 56-byte acknowledgement for session 5: status at byte 7, resume window at 24, token
     length at 28, error code at 48 and flags at 52, the rest fixed values or zero. */
  memset(r, 0, 56);
  put_u32(r + 0, 5);
  put_u16(r + 4, 2);
  r[6] = 1;
  r[7] = status;
  put_u16(r + 18, 4);
  put_u32(r + 24, window);
  put_u32(r + 28, token_len);
  put_u32(r + 48, error_code);
  put_u32(r + 52, flags);
}

static void recovery_ack_outcomes(void) {
  uint8_t open[48];
  uint8_t ack[56];
  QorvSessionRecoveryOutcome out;

  session_open(open, 1, 0, 0);
  /* A request with flags 1, no requested id and no token, answered with status 0, window 60000 and
     flags 1, gives RESUME_ENABLED carrying the window. */
  session_open_ack(ack, 0, 60000, 16, 0, 1);
  CHECK_OK(qorv_session_recovery_ack_validate(open, 48, ack, 56, &out));
  CHECK(out.outcome == QORV_RECOVERY_RESUME_ENABLED && out.resume_window_ms == 60000);

  /* Status 0 with window and flags zero gives NOT_RESUMABLE with window 0. */
  session_open_ack(ack, 0, 0, 0, 0, 0);
  CHECK_OK(qorv_session_recovery_ack_validate(open, 48, ack, 56, &out));
  CHECK(out.outcome == QORV_RECOVERY_NOT_RESUMABLE && out.resume_window_ms == 0);

  session_open(open, 1, 5, 16);
  /* Requesting session 5 with a 16-byte token, answered with status 3 and flags 1, gives RESUMED. */
  session_open_ack(ack, 3, 60000, 16, 0, 1);
  CHECK_OK(qorv_session_recovery_ack_validate(open, 48, ack, 56, &out));
  CHECK(out.outcome == QORV_RECOVERY_RESUMED && out.resume_window_ms == 60000);

  /* Status 1 with a nonzero error code gives RESUME_REJECTED, and the window is reported as 0. */
  session_open_ack(ack, 1, 0, 0, 0x10006, 0);
  CHECK_OK(qorv_session_recovery_ack_validate(open, 48, ack, 56, &out));
  CHECK(out.outcome == QORV_RECOVERY_RESUME_REJECTED && out.resume_window_ms == 0);

  /* A resumed acknowledgement with resume_enabled cleared contradicts itself. */
  FILL(out);
  session_open_ack(ack, 3, 60000, 16, 0, 0);
  CHECK_STATUS(qorv_session_recovery_ack_validate(open, 48, ack, 56, &out), 4, 5, 0, 0);
  /* Resumed without a token in the request. */
  session_open(open, 1, 5, 0);
  session_open_ack(ack, 3, 60000, 16, 0, 1);
  CHECK_STATUS(qorv_session_recovery_ack_validate(open, 48, ack, 56, &out), 4, 5, 0, 0);
  /* Neither refused acknowledgement wrote out. */
  CHECK(UNTOUCHED(out));

  /* Argument checks, in order; then the request is parsed before the acknowledgement. */
  CHECK_STATUS(qorv_session_recovery_ack_validate(NULL, 1, NULL, 1, NULL), 1, 0, 0, 37);
  /* The null outcome was reported first as 37 even with every pointer null; after it, a null
     request gives 1, and a null acknowledgement with a valid request also gives 1. */
  CHECK_STATUS(qorv_session_recovery_ack_validate(NULL, 1, ack, 56, &out), 1, 0, 0, 1);
  CHECK_STATUS(qorv_session_recovery_ack_validate(open, 48, NULL, 1, &out), 1, 0, 0, 1);
  /* A short request and a short acknowledgement together give (1, 0, 0, 0); with the request the
     right length but its reserved byte set, its (4, 4, 0, 0) wins over the 55-byte
     acknowledgement, and once the request is valid the short acknowledgement gives (1, 0, 0, 0). */
  CHECK_STATUS(qorv_session_recovery_ack_validate(open, 47, ack, 55, &out), 1, 0, 0, 0);
  open[22] = 1;
  CHECK_STATUS(qorv_session_recovery_ack_validate(open, 48, ack, 55, &out), 4, 4, 0, 0);
  session_open(open, 1, 5, 16);
  CHECK_STATUS(qorv_session_recovery_ack_validate(open, 48, ack, 55, &out), 1, 0, 0, 0);
  CHECK(UNTOUCHED(out));
}

/* Fills a 24-byte migration record: old id at 0, new id at 4, last frame at 8, the rest zero. */
static void migration(uint8_t* m, uint32_t old_id, uint32_t new_id, uint64_t last_frame) {
  memset(m, 0, 24);
  put_u32(m + 0, old_id);
  put_u32(m + 4, new_id);
  put_u64(m + 8, last_frame);
}

/* A 24-byte acknowledgement holding only a u64 cursor, at offset 4 rather than 8. */
static void migration_ack(uint8_t* a, uint64_t cursor) {
  memset(a, 0, 24);
  put_u64(a + 4, cursor);
}

/* Cursor 100 against last frame 100 passes and cursor 99 gives (4, 5, 0, 0); the records with ids
   2, 2 and 1, 5 give (4, 5, 0, 0) and (4, 4, 0, 0); a null migration, a null acknowledgement and a
   23-byte one give details 0, 1 and 0. */
static void migration_validators(void) {
  uint8_t m[24];
  uint8_t a[24];
  migration(m, 1, 2, 100);
  migration_ack(a, 100);
  CHECK_OK(qorv_migration_recovery_validate(m, 24, a, 24));
  migration_ack(a, 99);
  CHECK_STATUS(qorv_migration_recovery_validate(m, 24, a, 24), 4, 5, 0, 0);
  migration(m, 2, 2, 0);
  CHECK_STATUS(qorv_migration_recovery_validate(m, 24, a, 24), 4, 5, 0, 0);
  migration(m, 1, 5, 0);
  CHECK_STATUS(qorv_migration_recovery_validate(m, 24, a, 24), 4, 4, 0, 0);
  CHECK_STATUS(qorv_migration_recovery_validate(NULL, 0, a, 24), 1, 0, 0, 0);
  CHECK_STATUS(qorv_migration_recovery_validate(m, 24, NULL, 1), 1, 0, 0, 1);
  migration(m, 1, 2, 0);
  CHECK_STATUS(qorv_migration_recovery_validate(m, 24, a, 23), 1, 0, 0, 0);

  uint8_t replay = 0xAA;
  migration_ack(a, 50);
  /* A frame equal to the cursor (50) is replayed, and the one below it (49) is not. */
  CHECK_OK(qorv_migration_should_replay_frame(a, 24, 50, &replay));
  CHECK(replay == 1);
  CHECK_OK(qorv_migration_should_replay_frame(a, 24, 49, &replay));
  CHECK(replay == 0);
  /* replay is reset to 0xAA so the last check shows the refused calls left it alone; a null replay
     output is reported first, as 38. */
  replay = 0xAA;
  CHECK_STATUS(qorv_migration_should_replay_frame(NULL, 1, 0, NULL), 1, 0, 0, 38);
  CHECK_STATUS(qorv_migration_should_replay_frame(NULL, 1, 0, &replay), 1, 0, 0, 1);
  CHECK_STATUS(qorv_migration_should_replay_frame(a, 23, 0, &replay), 1, 0, 0, 0);
  CHECK(replay == 0xAA);
}

int main(void) {
  protocol_constants_have_their_exact_bytes();
  dispatch_calls_the_host_once_and_reports_its_answer();
  poll_empty_fills_everything_but_the_padding();
  recovery_request_rules();
  recovery_ack_outcomes();
  migration_validators();
  return check_result("offline");
}
