/* A client scripted over the bare transport, for the server tests: frames built by hand
 * (CLIENT_HELLO, SESSION_OPEN, FRAME_SUBMIT, SESSION_CLOSE), written and read in batches, and a
 * server bound on loopback QUIC with a policy callback of the test's choosing. Include after
 * check.h and transport_support.h. */
#ifndef QORV_TESTS_C_SCRIPTED_CLIENT_H
#define QORV_TESTS_C_SCRIPTED_CLIENT_H

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "check.h"
#include "qorv/qorv.h"
#include "transport_support.h"

enum {
  kMsgClientHello = 1,
  kMsgServerHelloAck = 2,
  kMsgSessionOpen = 7,
  kMsgSessionOpenAck = 8,
  kMsgSessionClose = 9,
  kMsgSessionCloseAck = 10,
  kMsgFrameSubmit = 16,
  kMsgResultPush = 18,
  kMsgPartialResult = 56,
  kMsgResultDropReason = 64
};

/* The standard registry's schema, which every default-bound server knows. */
enum { kStdSchemaId = 4097, kStdSchemaVersion = 3 };

/* A whole frame: the 40-byte header, then `meta`, then `body`. Returns its length. */
static inline uint32_t scripted_frame(uint8_t* out, uint8_t type, uint32_t session_id,
                                      uint32_t frame_id, const uint8_t* meta, uint32_t meta_len,
                                      const uint8_t* body, uint32_t body_len) {
  return frame_with(out, type, session_id, frame_id, meta, meta_len, body, body_len);
}

/* CLIENT_HELLO offering version 1, wire format 0, profiles 1 and 2, payload kind 1. */
static inline uint32_t client_hello_frame(uint8_t* out) {
  uint8_t meta[64];
  memset(meta, 0, sizeof meta);
  meta[0] = 1;
  meta[1] = 1;
  put_u16(meta + 2, 1);
  put_u32(meta + 4, 0x3);
  put_u32(meta + 8, 0x1);
  return scripted_frame(out, kMsgClientHello, 0, 1, meta, sizeof meta, NULL, 0);
}

/* SESSION_OPEN for profile 1 and the standard schema, one operation in flight. */
static inline uint32_t session_open_frame(uint8_t* out, uint32_t frame_id) {
  uint8_t meta[48];
  memset(meta, 0, sizeof meta);
  put_u16(meta + 4, 1);
  put_u32(meta + 8, kStdSchemaId);
  put_u32(meta + 12, kStdSchemaVersion);
  put_u16(meta + 20, 1);
  return scripted_frame(out, kMsgSessionOpen, 0, frame_id, meta, sizeof meta, NULL, 0);
}

/* FRAME_SUBMIT for `operation_id` with `body_len` payload bytes of `fill`. */
static inline uint32_t submit_frame(uint8_t* out, uint32_t session_id, uint32_t frame_id,
                                    uint64_t operation_id, const uint8_t* body, uint32_t body_len) {
  uint8_t meta[72];
  memset(meta, 0, sizeof meta);
  put_u64(meta + 40, operation_id);
  return scripted_frame(out, kMsgFrameSubmit, session_id, frame_id, meta, sizeof meta, body,
                        body_len);
}

/* One frame read from the client connection, copied out of its batch. */
typedef struct {
  uint8_t bytes[8192];
  uint32_t len;
} ScriptedFrame;

static inline uint8_t frame_type(const ScriptedFrame* f) { return f->bytes[6]; }
static inline const uint8_t* frame_meta(const ScriptedFrame* f) { return f->bytes + 40; }
static inline uint32_t frame_meta_len(const ScriptedFrame* f) { return get_u32(f->bytes + 12); }
static inline const uint8_t* frame_body(const ScriptedFrame* f) {
  return f->bytes + 40 + frame_meta_len(f);
}
static inline uint32_t frame_body_len(const ScriptedFrame* f) { return get_u32(f->bytes + 16); }

/* Reads exactly one frame (max_packets 1); a status other than success is returned as is. */
static inline QorvFfiStatus read_one_frame(QorvHandle connection, uint32_t timeout_ms,
                                           ScriptedFrame* out) {
  QorvTransportReadBatchRequest r;
  QorvTransportReadBatchResult result;
  QorvFfiStatus s;
  memset(&r, 0, sizeof r);
  r.connection = connection;
  r.max_packets = 1;
  r.timeout_ms = timeout_ms;
  s = qorv_transport_read_batch(r, &result);
  out->len = 0;
  if (s.code != 0) return s;
  if (result.packet_count == 1 && result.buffer.len >= 4) {
    uint32_t len = get_u32(result.buffer.data);
    if (len <= sizeof out->bytes) {
      memcpy(out->bytes, result.buffer.data + 4, len);
      out->len = len;
    }
  }
  qorv_buffer_release(result.buffer.handle);
  return s;
}

static inline QorvFfiStatus write_one_frame(QorvHandle connection, const uint8_t* frame,
                                            uint32_t len) {
  return write_frames(connection, &frame, &len, 1);
}

/* A loopback server listener and a client transport connected to it (`server` stays unused: the
 * server role takes the connection itself). */
typedef TestLink ScriptedLink;

/* Listens and connects. The QUIC handshake completes in the background before any accept. */
static inline void link_open(ScriptedLink* link, int argc, char** argv) {
  CHECK_OK(test_link_load(link, argc, argv));
}

static inline QorvFfiStatus link_connect(ScriptedLink* link) {
  return test_link_connect(link, 10000);
}

static inline void link_close(ScriptedLink* link) { test_link_close(link); }

static const uint16_t kScriptedProfiles[2] = {1, 2};

/* A bind request over `listener` with workable settings and no policy callback. */
static inline QorvServerBindRequest bind_request(QorvHandle listener, uint64_t id) {
  QorvServerBindRequest r;
  memset(&r, 0, sizeof r);
  r.id = id;
  r.generation = 1;
  r.listener = listener;
  r.profiles = kScriptedProfiles;
  r.profile_count = 2;
  r.resume_token_len = 24;
  r.max_in_flight = 4;
  r.open_ack_value_16 = 2;
  r.open_ack_value_20 = 30000;
  r.resume_window_ms = 120000;
  return r;
}

/* Says hello and asks for a session: writes CLIENT_HELLO and SESSION_OPEN, reads
 * SERVER_HELLO_ACK. The SESSION_OPEN_ACK is left to the caller. */
static inline void hello_and_open(QorvHandle client) {
  uint8_t hello[128], open[128];
  const uint8_t* frames[2];
  uint32_t lens[2];
  ScriptedFrame ack;
  lens[0] = client_hello_frame(hello);
  lens[1] = session_open_frame(open, 2);
  frames[0] = hello;
  frames[1] = open;
  CHECK_OK(write_frames(client, frames, lens, 2));
  CHECK_OK(read_one_frame(client, 10000, &ack));
  CHECK(ack.len >= 40 && frame_type(&ack) == kMsgServerHelloAck);
}

/* Reads the SESSION_OPEN_ACK; writes its status, error code and granted session id. */
static inline void read_open_ack(QorvHandle client, uint8_t* status, uint32_t* error_code,
                                 uint32_t* session_id, ScriptedFrame* ack) {
  CHECK_OK(read_one_frame(client, 10000, ack));
  CHECK(ack->len >= 96 && frame_type(ack) == kMsgSessionOpenAck);
  *session_id = get_u32(frame_meta(ack));
  *status = frame_meta(ack)[7];
  *error_code = get_u32(frame_meta(ack) + 48);
}

#endif
