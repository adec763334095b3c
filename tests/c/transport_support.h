/* Helpers of the C programs that use the bare transport: the test PKI written by make_test_pki,
 * security configurations, endpoint requests, frames and batch calls. Include after check.h. */
#ifndef QORV_TESTS_C_TRANSPORT_SUPPORT_H
#define QORV_TESTS_C_TRANSPORT_SUPPORT_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "check.h"
#include "qorv/qorv.h"

typedef struct {
  uint8_t* data;
  uint32_t len;
} TestBytes;

static inline TestBytes read_file(const char* dir, const char* name) {
  char path[1024];
  TestBytes b = {NULL, 0};
  snprintf(path, sizeof path, "%s/%s", dir, name);
  FILE* f = fopen(path, "rb");
  if (f == NULL) {
    fprintf(stderr, "cannot open %s\n", path);
    exit(1);
  }
  b.data = (uint8_t*)malloc(1 << 16);
  b.len = (uint32_t)fread(b.data, 1, 1 << 16, f);
  fclose(f);
  return b;
}

typedef struct {
  TestBytes ca, leaf, key;
} TestPki;

static inline TestPki load_pki(int argc, char** argv) {
  TestPki pki;
  if (argc < 2) {
    fprintf(stderr, "usage: %s <test pki folder>\n", argv[0]);
    exit(2);
  }
  pki.ca = read_file(argv[1], "ca.der");
  pki.leaf = read_file(argv[1], "leaf.der");
  pki.key = read_file(argv[1], "leaf.key");
  return pki;
}

static inline void free_pki(TestPki* pki) {
  free(pki->ca.data);
  free(pki->leaf.data);
  free(pki->key.data);
}

static inline QorvHandle client_config(const TestPki* pki) {
  QorvClientSecurityConfigRequest r;
  QorvHandle h;
  memset(&r, 0, sizeof r);
  memset(&h, 0, sizeof h);
  r.transport_id = 1;
  r.server_name_ptr = (const uint8_t*)"localhost";
  r.server_name_len = 9;
  r.trusted_root_ptr = pki->ca.data;
  r.trusted_root_len = pki->ca.len;
  CHECK_OK(qorv_transport_client_security_config_create(r, &h));
  return h;
}

static inline QorvHandle server_config(const TestPki* pki) {
  QorvServerSecurityConfigRequest r;
  QorvHandle h;
  memset(&r, 0, sizeof r);
  memset(&h, 0, sizeof h);
  r.transport_id = 1;
  r.certificate_ptr = pki->leaf.data;
  r.certificate_len = pki->leaf.len;
  r.private_key_ptr = pki->key.data;
  r.private_key_len = pki->key.len;
  CHECK_OK(qorv_transport_server_security_config_create(r, &h));
  return h;
}

static inline QorvTransportEndpointRequest endpoint_request(const char* text, QorvHandle config,
                                                            uint32_t timeout_ms) {
  QorvTransportEndpointRequest r;
  memset(&r, 0, sizeof r);
  r.transport_id = 1;
  r.endpoint_ptr = (const uint8_t*)text;
  r.endpoint_len = (uint32_t)strlen(text);
  r.security_config = config;
  r.max_frame_len = 1 << 20;
  r.timeout_ms = timeout_ms;
  return r;
}

/* Listens on 127.0.0.1 with a free port; writes the endpoint text (NUL-terminated) to `text`. */
static inline QorvFfiStatus listen_loopback(QorvHandle server_cfg, QorvHandle* listener, char* text,
                                            size_t text_size) {
  QorvHandle buffer;
  QorvBufferView view;
  QorvFfiStatus s =
      qorv_transport_listen(endpoint_request("quic://127.0.0.1:0", server_cfg, 10000), listener);
  if (s.code != 0) return s;
  s = qorv_transport_listener_endpoint(*listener, &buffer, &view);
  if (s.code != 0) return s;
  if (view.len + 1 <= text_size) {
    memcpy(text, view.data, view.len);
    text[view.len] = '\0';
  }
  qorv_buffer_release(buffer);
  return s;
}

/* The transport objects most programs start from: both security configurations, a listener on
 * 127.0.0.1 with a free port, and a bare connection pair over it (`client` made by the connect,
 * `server` by the accept). Handles not made yet are all zero. `pki` is filled only by
 * test_link_load(). */
typedef struct {
  TestPki pki;
  QorvHandle client_cfg, server_cfg, listener;
  QorvHandle client, server;
  char endpoint[128];
} TestLink;

/* Makes both configurations from `pki` and listens; the first failing step's status. */
static inline QorvFfiStatus test_link_listen(TestLink* link, const TestPki* pki) {
  memset(link, 0, sizeof *link);
  link->client_cfg = client_config(pki);
  link->server_cfg = server_config(pki);
  return listen_loopback(link->server_cfg, &link->listener, link->endpoint, sizeof link->endpoint);
}

/* Loads the PKI named on the command line into the link, then as test_link_listen(). */
static inline QorvFfiStatus test_link_load(TestLink* link, int argc, char** argv) {
  const TestPki pki = load_pki(argc, argv);
  const QorvFfiStatus s = test_link_listen(link, &pki);
  link->pki = pki;
  return s;
}

/* Connects `client` to the listener. */
static inline QorvFfiStatus test_link_connect(TestLink* link, uint32_t timeout_ms) {
  return qorv_transport_connect(endpoint_request(link->endpoint, link->client_cfg, timeout_ms),
                                &link->client);
}

/* Accepts `server` on the listener. */
static inline QorvFfiStatus test_link_accept(TestLink* link, uint32_t timeout_ms) {
  QorvTransportAcceptRequest a;
  memset(&a, 0, sizeof a);
  a.listener = link->listener;
  a.timeout_ms = timeout_ms;
  return qorv_transport_accept(a, &link->server);
}

/* Connects and accepts, each within timeout_ms; the first failing step's status. */
static inline QorvFfiStatus test_link_pair(TestLink* link, uint32_t timeout_ms) {
  QorvFfiStatus s = test_link_connect(link, timeout_ms);
  if (s.code != 0) return s;
  return test_link_accept(link, timeout_ms);
}

/* Closes every transport object of the link (closing one already gone is harmless) and frees a
 * PKI that test_link_load() read. */
static inline void test_link_close(TestLink* link) {
  qorv_transport_close(link->client);
  qorv_transport_close(link->server);
  qorv_transport_close(link->listener);
  qorv_transport_close(link->client_cfg);
  qorv_transport_close(link->server_cfg);
  if (link->pki.ca.data != NULL) free_pki(&link->pki);
}

/* A whole frame: the 40-byte header (version 1, wire format 0, flags, word and trace id 0), then
 * `meta`, then `body`. Returns its length. */
static inline uint32_t frame_with(uint8_t* out, uint8_t type, uint32_t session_id,
                                  uint32_t frame_id, const uint8_t* meta, uint32_t meta_len,
                                  const uint8_t* body, uint32_t body_len) {
  memset(out, 0, 40);
  out[0] = 'Q';
  out[1] = 'O';
  out[2] = 'R';
  out[3] = 'V';
  out[4] = 1; /* version */
  out[5] = 0; /* wire format */
  out[6] = type;
  out[7] = 40; /* header length */
  put_u32(out + 12, meta_len);
  put_u32(out + 16, body_len);
  put_u32(out + 20, session_id);
  put_u32(out + 24, frame_id);
  if (meta_len != 0) memcpy(out + 40, meta, meta_len);
  if (body_len != 0) memcpy(out + 40 + meta_len, body, body_len);
  return 40 + meta_len + body_len;
}

/* A whole frame (FRAME_SUBMIT, session 1) with `body_len` body bytes of value `fill`. */
static inline uint32_t make_frame(uint8_t* out, uint32_t frame_id, uint32_t body_len,
                                  uint8_t fill) {
  uint32_t len = frame_with(out, 16, 1, frame_id, NULL, 0, NULL, 0);
  put_u32(out + 16, body_len);
  memset(out + 40, fill, body_len);
  return len + body_len;
}

/* A server accept, background-accept begin or claim request for handle key {id, 1}. */
static inline QorvServerAcceptRequest accept_request_within(QorvHandle handle, uint64_t id,
                                                            uint32_t timeout_ms) {
  QorvServerAcceptRequest r;
  memset(&r, 0, sizeof r);
  r.handle = handle;
  r.new_id = id;
  r.new_generation = 1;
  r.timeout_ms = timeout_ms;
  return r;
}
static inline QorvServerAcceptRequest accept_request(QorvHandle handle, uint64_t id) {
  return accept_request_within(handle, id, 0);
}

/* Waits (up to 10 s) for the background accept `accept` to admit a session, then claims it under
 * handle key {id, 1}; fails the program when either step fails. */
static inline QorvHandle wait_and_claim_session(QorvHandle accept, uint64_t id) {
  QorvServerAcceptWaitRequest wait;
  QorvServerAcceptClaimResult claim;
  memset(&wait, 0, sizeof wait);
  wait.handle = accept;
  wait.timeout_ms = 10000;
  CHECK_OK(qorv_server_accept_wait(wait));
  CHECK_OK(qorv_server_accept_claim(accept_request(accept, id), &claim));
  return claim.session;
}

static inline QorvFfiStatus write_frames(QorvHandle connection, const uint8_t* const* frames,
                                         const uint32_t* lens, uint32_t count) {
  QorvBufferView views[16];
  QorvTransportWriteBatchRequest r;
  for (uint32_t i = 0; i < count; ++i) {
    views[i].data = frames[i];
    views[i].len = lens[i];
  }
  memset(&r, 0, sizeof r);
  r.connection = connection;
  r.buffers = views;
  r.buffer_count = count;
  return qorv_transport_write_batch(r);
}

static inline QorvFfiStatus read_frames(QorvHandle connection, uint32_t timeout_ms,
                                        QorvTransportReadBatchResult* out) {
  QorvTransportReadBatchRequest r;
  memset(&r, 0, sizeof r);
  r.connection = connection;
  r.timeout_ms = timeout_ms;
  return qorv_transport_read_batch(r, out);
}

#endif
