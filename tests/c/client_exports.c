/* The client exports as a host sees them, against a scripted server on the far end of a loopback
 * QUIC connection: the argument checks of every call, open and submit with what reaches the wire,
 * a duplicate operation id, a session handle key taken after the open, cancel and close, the
 * runtime-frame send table, and resumption with the outcome each acknowledgement gives. */
#define _POSIX_C_SOURCE 200809L

#include "check.h"
#include "scripted_peer.h"
#include "transport_support.h"

/* ---- argument checks: nothing reaches a handle or the wire ---- */

static void open_request_checks(void) {
  /* Handle {1, 999, 1} names no connection. A request that passes every field check therefore
     fails at connection lookup with detail 1. */
  const QorvHandle no_connection = handle_of(1, 999, 1);
  const uint32_t kinds[2] = {1, 10};
  QorvHandle out;
  struct {
    const char* name;
    QorvSessionOpenRequest r;
    QorvFfiStatus expected;
  } cases[12];
  int n = 0;
  /* Every case starts from the same valid request, so each change below applies only to the case
     about to be recorded. */
  for (int i = 0; i < 12; ++i) cases[i].r = open_request(no_connection, 7);
/* CASE expands to several statements, so it is only used at statement level. It records the label
   and the expected status, then advances n. */
#define CASE(label, c, f, v, d)                                                          \
  cases[n].name = label;                                                                 \
  cases[n].expected.code = c, cases[n].expected.family = f, cases[n].expected.value = v, \
  cases[n].expected.detail = d;                                                          \
  ++n
  cases[n].r.session_handle_id = 0;
  CASE("handle id 0", 1, 0, 0, 174);
  cases[n].r.session_handle_generation = 0;
  CASE("generation 0", 1, 0, 0, 174);
  cases[n].r.session_flags = 2;
  CASE("flags 2", 1, 0, 0, 174);
  cases[n].r.reserved = 1;
  CASE("reserved", 1, 0, 0, 174);
  cases[n].r.requested_in_flight_limit = 0;
  CASE("in-flight limit 0", 1, 0, 0, 174);
  cases[n].r.resume_token_capacity = 16;
  CASE("token capacity without resumption", 1, 0, 0, 174);
  cases[n].r.cache_object_kind_count = 1;
  CASE("kinds null", 1, 0, 0, 173);
  cases[n].r.session_priority_class = 3;
  CASE("priority class 3", 4, 4, 0, 0);
  cases[n].r.cache_object_kinds = kinds;
  cases[n].r.cache_object_kind_count = 2;
  /* The kinds array {1, 10} has two entries, and the second entry, 10, is refused as {4, 2, 0, 0}. */
  CASE("cache kind 10", 4, 2, 0, 0);
  cases[n].r.session_flags = 1;
  cases[n].r.resume_token_capacity = 16;
  /* Flags 1 with capacity 16 is a valid pair, so this case reaches the connection lookup. */
  CASE("no such connection", 2, 5, 0, 1);
#undef CASE
  /* Unlike CHECK_STATUS, this comparison ignores the value field. */
  for (int i = 0; i < n; ++i) {
    QorvFfiStatus s = qorv_client_open_session(cases[i].r, &out);
    if (s.code != cases[i].expected.code || s.family != cases[i].expected.family ||
        s.detail != cases[i].expected.detail) {
      fprintf(stderr, "open case '%s': {%u, %u, %u, %u}\n", cases[i].name, s.code, s.family,
              s.value, s.detail);
      ++check_failures;
    }
  }
  /* Both names report a null out pointer as detail 11. */
  CHECK_STATUS(qorv_client_open_session(cases[0].r, NULL), 1, 0, 0, 11);
  CHECK_STATUS(qorv_session_open(cases[0].r, NULL), 1, 0, 0, 11);
}

/* A QRTK ticket for session `session_id` with a 3-byte token. */
static uint32_t make_ticket(uint8_t* out, uint32_t session_id) {
  /* Lays out the magic, the value 1 at offset 4, the session id at 8, the token length at 12 and
     the 5000 window at 16. The three token bytes start at offset 28, giving 28 + 3 = 31 bytes. */
  memset(out, 0, 31);
  memcpy(out, "QRTK", 4);
  put_u16(out + 4, 1);
  put_u32(out + 8, session_id);
  put_u32(out + 12, 3);
  put_u32(out + 16, 5000);
  out[28] = 9;
  out[29] = 9;
  out[30] = 9;
  return 31;
}

static void resume_and_ticket_checks(void) {
  uint8_t ticket[31];
  QorvSessionResumeRequest r;
  QorvHandle out;
  QorvSessionRecoveryOutcome outcome;
  QorvBufferView view;
  memset(&r, 0, sizeof r);
  r.open = open_request(handle_of(1, 999, 1), 8);
  r.ticket = ticket;
  r.ticket_len = make_ticket(ticket, 4);
  /* A missing handle or outcome out pointer is detail 39. */
  CHECK_STATUS(qorv_client_resume_session(r, NULL, &outcome), 1, 0, 0, 39);
  CHECK_STATUS(qorv_client_resume_session(r, &out, NULL), 1, 0, 0, 39);
  r.ticket = NULL;
  /* A null ticket pointer is detail 1. */
  CHECK_STATUS(qorv_client_resume_session(r, &out, &outcome), 1, 0, 0, 1);
  r.ticket = ticket;
  /* A 27-byte ticket ends before the token offset 28 and is reported as detail 175. */
  r.ticket_len = 27;
  CHECK_STATUS(qorv_client_resume_session(r, &out, &outcome), 1, 0, 0, 175);
  r.ticket_len = 31;
  /* The embedded open request is still field-checked, so handle id 0 gives detail 174. */
  r.open.session_handle_id = 0;
  CHECK_STATUS(qorv_client_resume_session(r, &out, &outcome), 1, 0, 0, 174);
  r.open.session_handle_id = 8;
  /* Flags 0 with capacity 16 would fail in open_request_checks, but here the call reaches the
     connection lookup. */
  r.open.session_flags = 0; /* replaced: the capacity below is allowed */
  r.open.resume_token_capacity = 16;
  CHECK_STATUS(qorv_client_resume_session(r, &out, &outcome), 2, 5, 0, 1);

  /* A missing out pointer is detail 176. An unresolved session handle is detail 2. */
  CHECK_STATUS(qorv_client_session_recovery_ticket(handle_of(2, 1, 1), NULL, &view), 1, 0, 0, 176);
  CHECK_STATUS(qorv_client_session_recovery_ticket(handle_of(2, 1, 1), &out, NULL), 1, 0, 0, 176);
  CHECK_STATUS(qorv_client_session_recovery_ticket(handle_of(2, 1, 1), &out, &view), 2, 5, 0, 2);
}

static void submit_connect_cancel_checks(void) {
  static uint8_t frame[100];
  QorvSubmitRequest r;
  QorvHandle out;
  QorvClientConnectRequest c;
  memset(&r, 0, sizeof r);
  r.session = handle_of(2, 1, 1);
  r.operation_id = 5;
  r.frame_id = 1;
  r.frame = frame;
  /* The frame holds a 72-byte record with the operation id at offset 40, followed by 4 payload
     bytes, 76 bytes in all. */
  r.frame_len = submit_frame(frame, 5, 4, 0x11);

  /* A null out pointer, a zero operation id and a zero frame id all give detail 12, under both
     names. */
  CHECK_STATUS(qorv_client_submit(r, NULL), 1, 0, 0, 12);
  r.operation_id = 0;
  CHECK_STATUS(qorv_client_submit(r, &out), 1, 0, 0, 12);
  r.operation_id = 5;
  r.frame_id = 0;
  CHECK_STATUS(qorv_submit(r, &out), 1, 0, 0, 12);
  r.frame_id = 1;
  r.frame = NULL;
  CHECK_STATUS(qorv_client_submit(r, &out), 1, 0, 0, 1);
  r.frame = frame;
  r.frame_len = 71;
  /* 71 bytes is shorter than the 72-byte record, giving detail 144. */
  CHECK_STATUS(qorv_client_submit(r, &out), 1, 0, 0, 144);
  r.frame_len = 76;
  r.operation_id = 6;
  /* Operation id 6 differs from the 5 written into the frame's record, giving detail 150. */
  CHECK_STATUS(qorv_client_submit(r, &out), 1, 0, 0, 150);
  r.operation_id = 5;
  r.flags = 0x40;
  /* Flag 0x40 is refused, while 0x3F passes through to the session lookup. */
  CHECK_STATUS(qorv_client_submit(r, &out), 4, 4, 0, 0);
  r.flags = 0x3F;
  CHECK_STATUS(qorv_client_submit(r, &out), 2, 5, 0, 2);

  /* Frame id 0 is detail 16. Otherwise an unresolved session is detail 2, and that includes the
     kind-1 handle given to qorv_session_close. */
  CHECK_STATUS(qorv_client_cancel(handle_of(2, 1, 1), 0), 1, 0, 0, 16);
  CHECK_STATUS(qorv_client_cancel(handle_of(2, 1, 1), 3), 2, 5, 0, 2);
  CHECK_STATUS(qorv_client_close(handle_of(2, 1, 1)), 2, 5, 0, 2);
  CHECK_STATUS(qorv_session_close(handle_of(1, 1, 1)), 2, 5, 0, 2);

  memset(&c, 0, sizeof c);
  c.id = 1;
  c.generation = 1;
  /* A null out pointer, a nonzero reserved word and a zero generation all give detail 10. */
  CHECK_STATUS(qorv_client_connect(c, NULL), 1, 0, 0, 10);
  c.reserved = 1;
  CHECK_STATUS(qorv_client_connect(c, &out), 1, 0, 0, 10);
  c.reserved = 0;
  c.generation = 0;
  CHECK_STATUS(qorv_client_connect(c, &out), 1, 0, 0, 10);
}

/* ---- the runtime-frame send: payload checks come before any handle ---- */

static QorvRuntimeFrameSendRequest frame_send(QorvHandle h, uint32_t type, const uint8_t* payload,
                                              uint32_t len) {
  /* Every field other than handle, message type and payload is zero. */
  QorvRuntimeFrameSendRequest r;
  memset(&r, 0, sizeof r);
  r.handle = h;
  r.message_type = type;
  r.payload = payload;
  r.payload_len = len;
  return r;
}

static void runtime_frame_send_table(void) {
  uint8_t cancel[32], deadline[32], drop[32], pressure[32];
  memset(cancel, 0, sizeof cancel);
  put_u64(cancel, 7);
  memset(deadline, 0, sizeof deadline);
  put_u64(deadline, 7); /* deadline_unix_ms stays 0 */
  memset(drop, 0, sizeof drop);
  put_u16(drop + 16, 1); /* a reason, but operation id 0 */
  memset(pressure, 0, sizeof pressure);
  put_u16(pressure + 16, 4);
  /* Handle {2, 4242, 1} is a session-kind handle with an unused id. Payloads that pass every check
     therefore end at detail 2. */
  const QorvHandle stale_session = handle_of(2, 4242, 1);
  struct {
    const char* name;
    QorvRuntimeFrameSendRequest r;
    QorvFfiStatus expected;
  } cases[] = {
      {"null payload with a length", frame_send(stale_session, 48, NULL, 4), {1, 0, 0, 1}},
      {"type 256", frame_send(stale_session, 256, cancel, 32), {1, 0, 0, 140}},
      {"type 11", frame_send(stale_session, 11, cancel, 32), {4, 4, 0, 0}},
      {"FRAME_SUBMIT", frame_send(stale_session, 16, cancel, 32), {4, 5, 0, 0}},
      {"SESSION_OPEN", frame_send(stale_session, 7, cancel, 32), {4, 5, 0, 0}},
      {"short payload before a bad handle",
       frame_send(handle_of(1, 1, 1), 48, cancel, 10),
       {1, 0, 0, 0}},
      {"empty payload", frame_send(stale_session, 48, NULL, 0), {1, 0, 0, 0}},
      {"DEADLINE without a time", frame_send(stale_session, 51, deadline, 32), {4, 5, 0, 0}},
      {"drop reason without an operation", frame_send(stale_session, 64, drop, 32), {4, 5, 0, 0}},
      {"pressure level 4", frame_send(stale_session, 57, pressure, 32), {4, 7, 0, 0}},
      {"kind 1", frame_send(handle_of(1, 1, 1), 48, cancel, 32), {2, 5, 0, 1}},
      {"kind 0", frame_send(handle_of(0, 1, 1), 48, cancel, 32), {2, 5, 0, 0}},
      {"kind 5", frame_send(handle_of(5, 1, 1), 48, cancel, 32), {2, 5, 0, 5}},
      {"stale session", frame_send(stale_session, 48, cancel, 32), {2, 5, 0, 2}},
      {"stale operation", frame_send(handle_of(3, 4242, 1), 48, cancel, 32), {2, 5, 0, 3}},
  };
  /* Every field is compared, and the case name is printed on a mismatch. */
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    QorvFfiStatus s = qorv_runtime_frame_send(cases[i].r);
    if (s.code != cases[i].expected.code || s.family != cases[i].expected.family ||
        s.value != cases[i].expected.value || s.detail != cases[i].expected.detail) {
      fprintf(stderr, "frame send case '%s': {%u, %u, %u, %u}, expected {%u, %u, %u, %u}\n",
              cases[i].name, s.code, s.family, s.value, s.detail, cases[i].expected.code,
              cases[i].expected.family, cases[i].expected.value, cases[i].expected.detail);
      ++check_failures;
    }
  }
}

/* ---- over the wire ---- */

static void session_road(const TestPki* pki) {
  /* The pair and the frame record are allocated zeroed. Each PEER_EXPECT below refills f. */
  PeerPair* pp = (PeerPair*)calloc(1, sizeof(PeerPair));
  PeerFrame* f = (PeerFrame*)calloc(1, sizeof(PeerFrame));
  static uint8_t frame[200];
  /* Key 100 gives the client the connection handle {1, 100, 1}. */
  if (!peer_pair_open(pp, pki, 100)) return;
  CHECK(pp->client.kind == 1 && pp->client.id == 100 && pp->client.generation == 1);

  /* A connect whose key is in use leaves its transport connection in the store, usable. */
  char endpoint[128] = {0};
  QorvHandle buffer, spare, taken;
  QorvBufferView view;
  CHECK_OK(qorv_transport_listener_endpoint(pp->link.listener, &buffer, &view));
  /* The endpoint is copied only when it fits with room for the trailing zero; otherwise it stays
     empty. */
  if (view.len < sizeof endpoint) memcpy(endpoint, view.data, view.len);
  CHECK_OK(qorv_buffer_release(buffer));
  /* spare is a second transport connection to the same listener. */
  CHECK_OK(qorv_transport_connect(endpoint_request(endpoint, pp->link.client_cfg, 20000), &spare));
  QorvClientConnectRequest c;
  memset(&c, 0, sizeof c);
  c.id = 100;
  c.generation = 7;
  c.transport = spare;
  /* Id 100 is already held by pp->client, so the connect is refused as {3, 5, 0, 1}. */
  CHECK_STATUS(qorv_client_connect(c, &taken), 3, 5, 0, 1);
  static uint8_t probe[64];
  const uint8_t* frames[1] = {probe};
  uint32_t lens[1] = {make_frame(probe, 1, 4, 0x5A)};
  /* Writing a frame through spare shows that the refused connect left spare usable. */
  CHECK_OK(write_frames(spare, frames, lens, 1));
  CHECK_OK(qorv_transport_close(spare));

  /* The server-side session id 5 is the one the frames below carry. */
  QorvHandle session = peer_open_session(pp, 100, 5, 1);
  CHECK(session.kind == 2 && session.id == 100 && session.generation == 1);

  /* Submit: the header words, the record and the payload as the host gave them. */
  QorvSubmitRequest r;
  QorvHandle operation;
  memset(&r, 0, sizeof r);
  r.session = session;
  r.operation_id = 7;
  r.frame_id = 1;
  r.flags = 0x21;
  r.header_word = 0xBEEF;
  r.trace_id = 99;
  r.frame = frame;
  r.frame_len = submit_frame(frame, 7, 5, 'h');
  CHECK_OK(qorv_client_submit(r, &operation));
  CHECK(operation.kind == 3 && operation.id != 0 && operation.generation == 1 &&
        operation.check == 0);
  /* The record arrives as 72 metadata bytes with operation id 7 at offset 40. The five 'h' bytes
     arrive as the body. */
  if (PEER_EXPECT(pp, T_FRAME_SUBMIT, f)) {
    CHECK(f->session_id == 5 && f->frame_id == 1);
    CHECK(f->flags == 0x21 && f->header_word == 0xBEEF && f->trace_id == 99);
    CHECK(f->meta_len == 72 && get_u64(f->meta + 40) == 7);
    CHECK(f->body_len == 5 && memcmp(f->body, "hhhhh", 5) == 0);
  }

  /* The same operation id again on this handle: refused before anything is sent. */
  QorvHandle again;
  r.frame_id = 2;
  /* The refused submit is detail 145. peer_read returning false confirms that nothing reached the
     peer. */
  CHECK_STATUS(qorv_client_submit(r, &again), 1, 0, 0, 145);
  CHECK(!peer_read(pp, 200, f));

  /* A 72-byte frame sends an empty payload. */
  r.operation_id = 8;
  /* frame_id is still 2 from above, so operation 8 is sent as frame 2 with an empty body. */
  r.frame_len = submit_frame(frame, 8, 0, 0);
  CHECK_OK(qorv_client_submit(r, &again));
  CHECK(again.id != operation.id);
  if (PEER_EXPECT(pp, T_FRAME_SUBMIT, f)) CHECK(f->frame_id == 2 && f->body_len == 0);

  /* Runtime frames on a client session: RESULT_HINT goes the other way only; CANCEL goes out
   * for its operation's frame, also through the operation handle. */
  uint8_t hint[16], cancel[32];
  memset(hint, 0, sizeof hint);
  /* Type 24 on a client session is refused as {4, 5, 0, 0}. */
  CHECK_STATUS(qorv_runtime_frame_send(frame_send(session, 24, hint, 16)), 4, 5, 0, 0);
  memset(cancel, 0, sizeof cancel);
  put_u64(cancel, 8);
  /* The payload names operation 8 and is sent through that operation's handle. It reaches the peer
     as CANCEL for frame 2. */
  CHECK_OK(qorv_runtime_frame_send(frame_send(again, 48, cancel, 32)));
  if (PEER_EXPECT(pp, T_CANCEL, f)) CHECK(f->session_id == 5 && f->frame_id == 2);

  /* No resumption was negotiated: no ticket. */
  CHECK_STATUS(qorv_client_session_recovery_ticket(session, &buffer, &view), 1, 4, 0, 104);

  /* A session handle key already taken once the server granted the session: the new session is
   * closed with SESSION_CLOSE, so the server does not keep a session nobody owns. */
  AsyncCall call;
  OpenAck ack;
  memset(&call, 0, sizeof call);
  memset(&ack, 0, sizeof ack);
  call.kind = CALL_OPEN;
  call.open = open_request(pp->client, 100);
  /* run_async starts the open so that the test can answer as the server before join_async collects
     the status. Handle id 100 is already taken by session. */
  run_async(&call);
  if (PEER_EXPECT(pp, T_SESSION_OPEN, f)) {
    ack.session_id = 6;
    peer_send_open_ack(pp, ack);
  }
  if (PEER_EXPECT(pp, T_SESSION_CLOSE, f)) {
    CHECK(f->session_id == 6);
    peer_send_close_ack(pp, 6);
  }
  /* The server's session 6 is closed and acknowledged, and the open itself fails with {3, 5, 0,
     2}. */
  CHECK_STATUS(join_async(&call), 3, 5, 0, 2);

  /* Cancel by frame id; a frame no operation was submitted with is refused unsent. */
  CHECK_STATUS(qorv_client_cancel(session, 99), 3, 4, 0, 105);
  /* Frame 1 was submitted as operation 7, so its cancel goes out as FRAME_CANCEL. */
  CHECK_OK(qorv_client_cancel(session, 1));
  if (PEER_EXPECT(pp, T_FRAME_CANCEL, f)) CHECK(f->session_id == 5 && f->frame_id == 1);

  /* Close: the handle goes with its operations. */
  CHECK_OK(peer_close_session(pp, session, 5));
  CHECK_STATUS(qorv_client_close(session), 2, 5, 0, 2);
  CHECK_STATUS(qorv_runtime_frame_send(frame_send(operation, 48, cancel, 32)), 2, 5, 0, 3);
  r.operation_id = 9;
  r.frame_id = 3;
  r.frame_len = submit_frame(frame, 9, 0, 0);
  CHECK_STATUS(qorv_client_submit(r, &again), 2, 5, 0, 2);

  /* The pair is closed before the frame record and pair memory are freed. */
  peer_pair_close(pp);
  free(f);
  free(pp);
}

/* Makes a session with resumption and returns its ticket bytes (session 7, window 5000). */
static uint32_t resumable_session_ticket(const TestPki* pki, uint8_t* ticket, uint32_t capacity) {
  PeerPair* pp = (PeerPair*)calloc(1, sizeof(PeerPair));
  PeerFrame* f = (PeerFrame*)calloc(1, sizeof(PeerFrame));
  const uint8_t token[3] = {9, 9, 9};
  uint32_t len = 0;
  AsyncCall call;
  OpenAck ack;
  /* Returns 0 if the pair cannot be opened; resume_outcomes then skips its checks. */
  if (!peer_pair_open(pp, pki, 200)) return 0;
  memset(&call, 0, sizeof call);
  memset(&ack, 0, sizeof ack);
  call.kind = CALL_OPEN;
  call.open = open_request(pp->client, 200);
  /* Flag 1 requests resumption. The peer sees a CLIENT_HELLO first, then allow_resume set in byte
     7 of SESSION_OPEN. */
  call.open.session_flags = 1;
  run_async(&call);
  if (PEER_EXPECT(pp, T_CLIENT_HELLO, f)) peer_send_hello_ack(pp);
  if (PEER_EXPECT(pp, T_SESSION_OPEN, f)) {
    CHECK(f->meta[7] == 1); /* allow_resume */
    ack.session_id = 7;
    ack.resume_window_ms = 5000;
    ack.token = token;
    ack.token_len = 3;
    peer_send_open_ack(pp, ack);
  }
  CHECK_OK(join_async(&call));

  QorvHandle buffer;
  QorvBufferView view;
  /* The ticket comes back as a buffer of kind 5, the buffer kind. */
  CHECK_OK(qorv_client_session_recovery_ticket(call.session, &buffer, &view));
  CHECK(buffer.kind == 5);
  CHECK(view.len == 31 && view.len <= capacity && memcmp(view.data, "QRTK", 4) == 0);
  /* The ticket is copied only if it fits capacity; otherwise len stays 0. */
  if (view.len <= capacity) {
    memcpy(ticket, view.data, view.len);
    len = view.len;
  }
  /* Offsets 8 and 16 hold the session id 7 and the window 5000, the layout make_ticket writes. */
  CHECK(get_u32(ticket + 8) == 7 && get_u32(ticket + 16) == 5000);
  CHECK_OK(qorv_buffer_release(buffer));
  /* A clean close; the ticket still names the session. */
  CHECK_OK(peer_close_session(pp, call.session, 7));
  peer_pair_close(pp);
  free(f);
  free(pp);
  return len;
}

/* Resumes from `ticket` on a new connection; the server answers with `ack`. */
static QorvFfiStatus resume_against(const TestPki* pki, const uint8_t* ticket, uint32_t ticket_len,
                                    uint64_t handle_id, OpenAck ack,
                                    QorvSessionRecoveryOutcome* outcome) {
  PeerPair* pp = (PeerPair*)calloc(1, sizeof(PeerPair));
  PeerFrame* f = (PeerFrame*)calloc(1, sizeof(PeerFrame));
  AsyncCall call;
  /* Code 0xFFFF matches no expected status, so a pair that fails to open shows up as a failed
     check. */
  QorvFfiStatus s = {0xFFFF, 0, 0, 0};
  if (!peer_pair_open(pp, pki, handle_id)) return s;
  memset(&call, 0, sizeof call);
  call.kind = CALL_RESUME;
  call.resume.open = open_request(pp->client, handle_id);
  call.resume.open.requested_session_id = 77; /* replaced by the ticket's */
  call.resume.ticket = ticket;
  call.resume.ticket_len = ticket_len;
  /* The 0xAA fill makes any outcome the library leaves unwritten visible in the copy-back. */
  memset(&call.outcome, 0xAA, sizeof call.outcome);
  run_async(&call);
  if (PEER_EXPECT(pp, T_CLIENT_HELLO, f)) peer_send_hello_ack(pp);
  if (PEER_EXPECT(pp, T_SESSION_OPEN, f)) {
    /* The resume sends the ticket's session id 7 at offset 0, allow_resume in byte 7 and the token
       length 3 at offset 28. The token bytes 9 9 9 are the body. */
    CHECK(get_u32(f->meta) == 7 && f->meta[7] == 1 && get_u32(f->meta + 28) == 3);
    CHECK(f->body_len == 3 && f->body[0] == 9);
    peer_send_open_ack(pp, ack);
  }
  s = join_async(&call);
  *outcome = call.outcome;
  /* Only a successful resume leaves a session to close, and its handle id is handle_id. */
  if (s.code == 0) {
    CHECK(call.session.kind == 2 && call.session.id == handle_id);
    CHECK_OK(peer_close_session(pp, call.session, ack.session_id));
  }
  peer_pair_close(pp);
  free(f);
  free(pp);
  return s;
}

static void resume_outcomes(const TestPki* pki) {
  uint8_t ticket[64];
  const uint8_t fresh_token[2] = {4, 4};
  QorvSessionRecoveryOutcome outcome;
  OpenAck ack;
  /* Each resume runs on a fresh pair with its own handle id, 301 to 303. */
  const uint32_t len = resumable_session_ticket(pki, ticket, sizeof ticket);
  if (len == 0) return;

  /* Within the window: resumed, with the window the server acknowledged. */
  memset(&ack, 0, sizeof ack);
  ack.session_id = 7;
  /* Status 3 gives RESUMED. The reported window, 6000, is the acknowledged one, not the ticket's
     5000. */
  ack.status = 3;
  ack.resume_window_ms = 6000;
  ack.token = fresh_token;
  ack.token_len = 2;
  CHECK_OK(resume_against(pki, ticket, len, 301, ack, &outcome));
  CHECK(outcome.outcome == QORV_RECOVERY_RESUMED && outcome.resume_window_ms == 6000);

  /* The server made a new session instead (it did not know the token): resumption enabled on
   * the new session, not "resumed". */
  ack.session_id = 8;
  /* The ack still carries fresh_token; only the session id, status and window change here. */
  ack.status = 0;
  ack.resume_window_ms = 4000;
  CHECK_OK(resume_against(pki, ticket, len, 302, ack, &outcome));
  CHECK(outcome.outcome == QORV_RECOVERY_RESUME_ENABLED && outcome.resume_window_ms == 4000);

  /* After a clean close the server refuses the resumption. */
  memset(&ack, 0, sizeof ack);
  ack.session_id = 7;
  ack.status = 1;
  ack.error_code = 0x10006;
  /* The acknowledgement's error code becomes the status value, with detail 108. */
  CHECK_STATUS(resume_against(pki, ticket, len, 303, ack, &outcome), 4, 1, 0x10006, 108);
  CHECK(outcome.outcome == QORV_RECOVERY_RESUME_REJECTED && outcome.resume_window_ms == 0);
}

int main(int argc, char** argv) {
  /* Each transport test uses the PKI loaded from the command line. The runtime is shut down before
     the PKI is freed. */
  TestPki pki = load_pki(argc, argv);
  open_request_checks();
  resume_and_ticket_checks();
  submit_connect_cancel_checks();
  runtime_frame_send_table();
  session_road(&pki);
  resume_outcomes(&pki);
  CHECK_OK(qorv_transport_runtime_shutdown());
  free_pki(&pki);
  return check_result("client_exports");
}
