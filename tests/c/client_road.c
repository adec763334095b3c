/* The road of requests through the client calls as a host sees it, over loopback QUIC against a
 * scripted server: open, two submits, their results answered out of order and matched to their
 * operations by frame id, each event record checked byte by byte, the operation handles freed as
 * their results are delivered, and the close. */
#define _POSIX_C_SOURCE 200809L

#include "check.h"
#include "scripted_peer.h"
#include "transport_support.h"

/* A RESULT_PUSH for `frame_id` with `body`. */
static void send_result(PeerPair* pp, uint32_t session_id, uint32_t frame_id, const char* body) {
  uint8_t meta[64];
  memset(meta, 0, sizeof meta);
  CHECK_OK(peer_send(pp, T_RESULT_PUSH, session_id, frame_id, meta, sizeof meta,
                     (const uint8_t*)body, (uint32_t)strlen(body)));
}

static QorvHandle submit_text(QorvHandle session, uint64_t operation_id, uint32_t frame_id,
                              uint64_t trace_id, const char* text) {
  static uint8_t frame[256];
  QorvSubmitRequest r;
  QorvHandle operation;
  uint32_t len = (uint32_t)strlen(text);
  memset(&r, 0, sizeof r);
  memset(&operation, 0, sizeof operation);
  r.session = session;
  r.operation_id = operation_id;
  r.frame_id = frame_id;
  r.trace_id = trace_id;
  r.frame = frame;
  r.frame_len = submit_frame(frame, operation_id, len, 0);
  memcpy(frame + 72, text, len);
  CHECK_OK(qorv_client_submit(r, &operation));
  return operation;
}

static int same_handle(QorvHandle a, QorvHandle b) {
  return a.kind == b.kind && a.id == b.id && a.generation == b.generation && a.check == b.check;
}

/* Checks one delivered RESULT_PUSH record against what the server sent. */
static void check_result_event(const QorvAwaitEventResult* got, QorvHandle connection,
                               QorvHandle session, QorvHandle operation, uint64_t operation_id,
                               uint32_t frame_id, const char* body) {
  const QorvEventRecord* e = &got->event;
  const uint32_t body_len = (uint32_t)strlen(body);
  CHECK_OK(got->status);
  CHECK(got->has_event == 1);
  CHECK(e->event_kind == QORV_EVENT_RESULT_PUSH);
  CHECK(e->has_header == 1 && e->version == 1 && e->wire_format == 0 && e->message_type == 18);
  CHECK(e->flags == 0 && e->header_session_id == 5 && e->header_frame_id == frame_id);
  CHECK(e->header_word == 0 && e->trace_id == 0);
  CHECK(same_handle(e->connection, connection));
  CHECK(same_handle(e->session, session));
  CHECK(same_handle(e->operation, operation));
  CHECK(e->payload.handle.kind == 5);
  /* The payload: the 64-byte RESULT_PUSH record, then the body section ending in the body. */
  CHECK(e->payload.len >= 64 + body_len);
  if (e->payload.len >= 64 + body_len) {
    CHECK(memcmp(e->payload.data + e->payload.len - body_len, body, body_len) == 0);
  }
  for (int i = 0; i < 16; ++i) CHECK(e->reserved[i] == 0);
  CHECK(e->connection_id == connection.id);
  CHECK(e->session_id == 5);
  CHECK(e->operation_id == operation_id);
  CHECK(e->frame_id == frame_id);
  CHECK_OK(qorv_buffer_release(e->payload.handle));
}

int main(int argc, char** argv) {
  TestPki pki = load_pki(argc, argv);
  PeerPair* pp = (PeerPair*)calloc(1, sizeof(PeerPair));
  PeerFrame* f = (PeerFrame*)calloc(1, sizeof(PeerFrame));
  uint8_t cancel[32];
  QorvAwaitEventResult got;
  if (!peer_pair_open(pp, &pki, 500)) return check_result("client_road");

  QorvHandle session = peer_open_session(pp, 501, 5, 1);
  QorvHandle first = submit_text(session, 7, 1, 99, "hello");
  QorvHandle second = submit_text(session, 8, 2, 0, "world");
  if (PEER_EXPECT(pp, T_FRAME_SUBMIT, f)) {
    CHECK(f->frame_id == 1 && f->trace_id == 99 && f->body_len == 5);
    CHECK(memcmp(f->body, "hello", 5) == 0);
  }
  if (PEER_EXPECT(pp, T_FRAME_SUBMIT, f)) CHECK(f->frame_id == 2);

  /* Answered out of order: each result finds its operation by its frame id. */
  send_result(pp, 5, 2, "WORLD");
  send_result(pp, 5, 1, "HELLO");
  memset(&got, 0xAA, sizeof got);
  CHECK_OK(qorv_client_await_event(session, &got));
  check_result_event(&got, pp->client, session, second, 8, 2, "WORLD");
  memset(&got, 0xAA, sizeof got);
  CHECK_OK(qorv_client_await_event(session, &got));
  check_result_event(&got, pp->client, session, first, 7, 1, "HELLO");

  /* Delivered results freed their operation handles. */
  memset(cancel, 0, sizeof cancel);
  put_u64(cancel, 7);
  QorvRuntimeFrameSendRequest r;
  memset(&r, 0, sizeof r);
  r.handle = first;
  r.message_type = 48;
  r.payload = cancel;
  r.payload_len = sizeof cancel;
  CHECK_STATUS(qorv_runtime_frame_send(r), 2, 5, 0, 3);
  r.handle = second;
  CHECK_STATUS(qorv_runtime_frame_send(r), 2, 5, 0, 3);

  CHECK_OK(peer_close_session(pp, session, 5));
  peer_pair_close(pp);
  free(f);
  free(pp);
  CHECK_OK(qorv_transport_runtime_shutdown());
  free_pki(&pki);
  return check_result("client_road");
}
