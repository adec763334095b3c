/* A scripted server for the C programs that drive the client role: a loopback QUIC pair whose
 * client end becomes a client connection (qorv_client_connect) and whose server end stays a bare
 * transport connection, read and written frame by frame with hand-built QORV/1 frames.
 * Blocking client calls run on a helper thread (run_async / join_async) while the main thread
 * plays the server. Include after check.h and transport_support.h. */
#ifndef QORV_TESTS_C_SCRIPTED_PEER_H
#define QORV_TESTS_C_SCRIPTED_PEER_H

#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "check.h"
#include "qorv/qorv.h"
#include "transport_support.h"

/* Message types the scripts use. */
enum {
  T_CLIENT_HELLO = 1,
  T_SERVER_HELLO_ACK = 2,
  T_SESSION_OPEN = 7,
  T_SESSION_OPEN_ACK = 8,
  T_SESSION_CLOSE = 9,
  T_SESSION_CLOSE_ACK = 10,
  T_FRAME_SUBMIT = 16,
  T_FRAME_CANCEL = 17,
  T_RESULT_PUSH = 18,
  T_CANCEL = 48
};

/* One frame as the peer read it; `meta` and `body` point into `bytes`. */
typedef struct {
  uint8_t type;
  uint32_t flags, session_id, frame_id, header_word;
  uint64_t trace_id;
  const uint8_t* meta;
  uint32_t meta_len;
  const uint8_t* body;
  uint32_t body_len;
  uint8_t bytes[4096];
} PeerFrame;

typedef struct {
  TestLink link;     /* link.server is the peer: the server end, a bare transport connection */
  QorvHandle client; /* the client connection {1, id, 1}, made over link.client */
  /* Frames of the last batch read not handed out yet. */
  uint8_t pending[1 << 16];
  uint32_t pending_len, pending_off;
} PeerPair;

/* Listens, connects, accepts and makes the client connection {1, client_id, 1}. */
static inline int peer_pair_open(PeerPair* pp, const TestPki* pki, uint64_t client_id) {
  QorvClientConnectRequest c;
  QorvFfiStatus s;
  memset(pp, 0, sizeof *pp);
  s = test_link_listen(&pp->link, pki);
  CHECK_OK(s);
  if (s.code != 0) return 0;
  s = test_link_connect(&pp->link, 20000);
  CHECK_OK(s);
  if (s.code != 0) return 0;
  s = test_link_accept(&pp->link, 20000);
  CHECK_OK(s);
  if (s.code != 0) return 0;
  memset(&c, 0, sizeof c);
  c.id = client_id;
  c.generation = 1;
  c.transport = pp->link.client;
  s = qorv_client_connect(c, &pp->client);
  CHECK_OK(s);
  return s.code == 0;
}

static inline void peer_pair_close(PeerPair* pp) { test_link_close(&pp->link); }

/* The next frame the client sent, waiting up to timeout_ms: 1, or 0 when none came. */
static inline int peer_read(PeerPair* pp, uint32_t timeout_ms, PeerFrame* out) {
  if (pp->pending_off >= pp->pending_len) {
    QorvTransportReadBatchResult r;
    QorvFfiStatus s = read_frames(pp->link.server, timeout_ms, &r);
    if (s.code != 0) return 0;
    if (r.buffer.len > sizeof pp->pending) {
      CHECK(!"batch too large for the scripted peer");
      qorv_buffer_release(r.buffer.handle);
      return 0;
    }
    memcpy(pp->pending, r.buffer.data, r.buffer.len);
    pp->pending_len = r.buffer.len;
    pp->pending_off = 0;
    qorv_buffer_release(r.buffer.handle);
  }
  {
    const uint8_t* p = pp->pending + pp->pending_off;
    uint32_t len = get_u32(p);
    if (len > sizeof out->bytes || len < 40) {
      CHECK(!"frame too large for the scripted peer");
      return 0;
    }
    memcpy(out->bytes, p + 4, len);
    pp->pending_off += 4 + len;
  }
  out->type = out->bytes[6];
  out->flags = get_u32(out->bytes + 8);
  out->meta_len = get_u32(out->bytes + 12);
  out->body_len = get_u32(out->bytes + 16);
  out->session_id = get_u32(out->bytes + 20);
  out->frame_id = get_u32(out->bytes + 24);
  out->header_word = get_u32(out->bytes + 28);
  out->trace_id = get_u64(out->bytes + 32);
  out->meta = out->bytes + 40;
  out->body = out->bytes + 40 + out->meta_len;
  return 1;
}

/* Reads the next frame and checks its type; 1 when it came and matched. */
static inline int peer_expect_at(PeerPair* pp, uint8_t type, PeerFrame* f, const char* file,
                                 int line) {
  if (!peer_read(pp, 20000, f)) {
    fprintf(stderr, "%s:%d: the peer got no frame, expected type %u\n", file, line, type);
    ++check_failures;
    return 0;
  }
  if (f->type != type) {
    fprintf(stderr, "%s:%d: the peer got type %u, expected %u\n", file, line, f->type, type);
    ++check_failures;
    return 0;
  }
  return 1;
}
#define PEER_EXPECT(pp, type, f) peer_expect_at((pp), (type), (f), __FILE__, __LINE__)

/* Writes one frame: the 40-byte header, then `meta`, then `body`. */
static inline QorvFfiStatus peer_send(PeerPair* pp, uint8_t type, uint32_t session_id,
                                      uint32_t frame_id, const uint8_t* meta, uint32_t meta_len,
                                      const uint8_t* body, uint32_t body_len) {
  static uint8_t frame[8192];
  const uint8_t* frames[1];
  uint32_t lens[1];
  frames[0] = frame;
  lens[0] = frame_with(frame, type, session_id, frame_id, meta, meta_len, body, body_len);
  return write_frames(pp->link.server, frames, lens, 1);
}

/* SERVER_HELLO_ACK accepting version 1, wire format 0 and profiles 1-2, with 8 in flight. */
static inline void peer_send_hello_ack(PeerPair* pp) {
  uint8_t m[80];
  memset(m, 0, sizeof m);
  m[0] = 1;
  put_u32(m + 8, 3);
  put_u16(m + 50, 8);
  CHECK_OK(peer_send(pp, T_SERVER_HELLO_ACK, 0, 0, m, sizeof m, NULL, 0));
}

/* The fields of a SESSION_OPEN_ACK the scripts vary. */
typedef struct {
  uint32_t session_id;
  uint8_t status; /* 0 accepted, 1 rejected, 3 resumed */
  uint32_t error_code;
  uint32_t resume_window_ms; /* with a token: resumption enabled */
  const uint8_t* token;
  uint32_t token_len;
} OpenAck;

static inline void peer_send_open_ack(PeerPair* pp, OpenAck ack) {
  uint8_t m[56];
  memset(m, 0, sizeof m);
  put_u32(m + 0, ack.session_id);
  put_u16(m + 4, 2);
  m[6] = 1;
  m[7] = ack.status;
  put_u32(m + 8, 0x1001);
  put_u32(m + 12, 3);
  put_u16(m + 18, 4);
  put_u32(m + 24, ack.token_len != 0 ? ack.resume_window_ms : 0);
  put_u32(m + 28, ack.token_len);
  put_u32(m + 48, ack.error_code);
  put_u32(m + 52, ack.token_len != 0 ? 1u : 0u);
  CHECK_OK(
      peer_send(pp, T_SESSION_OPEN_ACK, ack.session_id, 0, m, sizeof m, ack.token, ack.token_len));
}

/* SESSION_CLOSE_ACK with the final status. */
static inline void peer_send_close_ack(PeerPair* pp, uint32_t session_id) {
  uint8_t m[16];
  memset(m, 0, sizeof m);
  m[0] = 2;
  CHECK_OK(peer_send(pp, T_SESSION_CLOSE_ACK, session_id, 0, m, sizeof m, NULL, 0));
}

/* A session open request with the library's usual values. */
static inline QorvSessionOpenRequest open_request(QorvHandle connection, uint64_t handle_id) {
  QorvSessionOpenRequest r;
  memset(&r, 0, sizeof r);
  r.connection = connection;
  r.session_handle_id = handle_id;
  r.session_handle_generation = 1;
  r.profile_id = 2;
  r.session_priority_class = 1;
  r.schema_id = 0x1001;
  r.schema_version = 3;
  r.open_value_16 = 500;
  r.requested_in_flight_limit = 4;
  r.open_value_24 = 30000;
  return r;
}

/* A 72-byte FRAME_SUBMIT record for `operation_id` followed by `payload_len` bytes of `fill`. */
static inline uint32_t submit_frame(uint8_t* out, uint64_t operation_id, uint32_t payload_len,
                                    uint8_t fill) {
  memset(out, 0, 72);
  put_u64(out + 40, operation_id);
  memset(out + 72, fill, payload_len);
  return 72 + payload_len;
}

/* One blocking client call on a helper thread. */
typedef enum { CALL_OPEN, CALL_RESUME, CALL_CLOSE, CALL_SUBMIT } CallKind;
typedef struct {
  CallKind kind;
  QorvSessionOpenRequest open;
  QorvSessionResumeRequest resume;
  QorvSubmitRequest submit;
  QorvHandle session; /* CALL_CLOSE's argument; the session or operation made */
  QorvSessionRecoveryOutcome outcome;
  QorvFfiStatus status;
  pthread_t thread;
} AsyncCall;

static void* async_call_main(void* arg) {
  AsyncCall* c = (AsyncCall*)arg;
  switch (c->kind) {
    case CALL_OPEN:
      c->status = qorv_client_open_session(c->open, &c->session);
      break;
    case CALL_RESUME:
      c->status = qorv_client_resume_session(c->resume, &c->session, &c->outcome);
      break;
    case CALL_CLOSE:
      c->status = qorv_client_close(c->session);
      break;
    case CALL_SUBMIT:
      c->status = qorv_client_submit(c->submit, &c->session);
      break;
  }
  return NULL;
}

static inline void run_async(AsyncCall* c) {
  CHECK(pthread_create(&c->thread, NULL, async_call_main, c) == 0);
}
static inline QorvFfiStatus join_async(AsyncCall* c) {
  pthread_join(c->thread, NULL);
  return c->status;
}

/* Opens a session {2, handle_id, 1} granted as `session_id`; answers the hello when `hello`. */
static inline QorvHandle peer_open_session(PeerPair* pp, uint64_t handle_id, uint32_t session_id,
                                           int hello) {
  AsyncCall call;
  PeerFrame f;
  OpenAck ack;
  memset(&call, 0, sizeof call);
  memset(&ack, 0, sizeof ack);
  call.kind = CALL_OPEN;
  call.open = open_request(pp->client, handle_id);
  run_async(&call);
  if (hello && PEER_EXPECT(pp, T_CLIENT_HELLO, &f)) peer_send_hello_ack(pp);
  if (PEER_EXPECT(pp, T_SESSION_OPEN, &f)) {
    ack.session_id = session_id;
    peer_send_open_ack(pp, ack);
  }
  CHECK_OK(join_async(&call));
  return call.session;
}

/* Closes a session through the client, answering its SESSION_CLOSE. */
static inline QorvFfiStatus peer_close_session(PeerPair* pp, QorvHandle session,
                                               uint32_t session_id) {
  AsyncCall call;
  PeerFrame f;
  memset(&call, 0, sizeof call);
  call.kind = CALL_CLOSE;
  call.session = session;
  run_async(&call);
  if (PEER_EXPECT(pp, T_SESSION_CLOSE, &f)) {
    CHECK(f.session_id == session_id);
    peer_send_close_ack(pp, session_id);
  }
  return join_async(&call);
}

#endif
