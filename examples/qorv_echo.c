/*
 * qorv_echo: one request over loopback QUIC, server and client in one process, through the C
 * interface only.
 *
 *   qorv_echo <pki folder>
 *
 * The folder holds ca.der (the root the client trusts), leaf.der (a certificate for "localhost")
 * and leaf.key (its PKCS#8 key), all DER. The server binds 127.0.0.1 on a free port with a policy
 * callback and accepts in the background; the client probes the server, connects and opens a
 * session; the server claims it; the client submits "hello" and the server answers "HELLO"; the
 * client closes its session, the server answers the close; both connections close and the run
 * time shuts down. Each step prints one line; the program exits 0 only if every call succeeded.
 */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qorv/qorv.h"

static int failures = 0;

/* Prints one step and its status; counts a failure. Returns 1 on success. */
static int step(const char* what, QorvFfiStatus s) {
  if (s.code == 0) {
    printf("ok    %s\n", what);
    return 1;
  }
  printf("FAIL  %s: status {%u, %u, %u, %u}\n", what, s.code, s.family, s.value, s.detail);
  ++failures;
  return 0;
}

typedef struct {
  uint8_t* data;
  uint32_t len;
} Bytes;

static Bytes read_file(const char* dir, const char* name) {
  char path[4096];
  Bytes b = {NULL, 0};
  snprintf(path, sizeof path, "%s/%s", dir, name);
  FILE* f = fopen(path, "rb");
  if (f == NULL) {
    fprintf(stderr, "qorv_echo: cannot open %s\n", path);
    exit(2);
  }
  b.data = (uint8_t*)malloc(1 << 16);
  b.len = (uint32_t)fread(b.data, 1, 1 << 16, f);
  fclose(f);
  return b;
}

/* The name of an operation state code, as a lifecycle event's one-byte payload carries it. */
static const char* operation_state_name(uint8_t state) {
  static const char* const names[] = {"Accepted",   "Running",   "Partial", "WaitingTool",
                                      "Superseded", "Cancelled", "Failed",  "Completed"};
  return state < sizeof names / sizeof names[0] ? names[state] : "unknown";
}

static void put_u64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = (uint8_t)(v >> (8 * i));
}

/* The session-open policy: admit every session. The answer may come later from any thread; this
 * host decides at once, from inside the callback. */
static int32_t admit_all(void* user_data, uint64_t request_id, const uint8_t* session_open,
                         uint32_t len) {
  QorvServerPolicyCompleteRequest r;
  (void)session_open;
  (void)len;
  memset(&r, 0, sizeof r);
  r.request_id = request_id;
  r.accept = 1;
  atomic_fetch_add((atomic_int*)user_data, 1);
  return qorv_server_policy_complete(r).code == 0 ? 0 : -1;
}

typedef struct {
  QorvHandle session;
  QorvFfiStatus status;
} ClientClose;

/* The client's close waits for the server's answer, so it runs on a thread of its own. */
static void* close_client_session(void* arg) {
  ClientClose* c = (ClientClose*)arg;
  c->status = qorv_client_close(c->session);
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <pki folder>\n", argv[0]);
    return 2;
  }
  Bytes ca = read_file(argv[1], "ca.der");
  Bytes leaf = read_file(argv[1], "leaf.der");
  Bytes key = read_file(argv[1], "leaf.key");
  atomic_int policy_calls = 0;

  /* Server: security configuration, listener, bound server, background accept. */
  QorvServerSecurityConfigRequest scr;
  memset(&scr, 0, sizeof scr);
  scr.transport_id = 1;
  scr.certificate_ptr = leaf.data;
  scr.certificate_len = leaf.len;
  scr.private_key_ptr = key.data;
  scr.private_key_len = key.len;
  QorvHandle server_config;
  step("server security configuration",
       qorv_transport_server_security_config_create(scr, &server_config));

  QorvTransportEndpointRequest listen;
  memset(&listen, 0, sizeof listen);
  listen.transport_id = 1;
  listen.endpoint_ptr = (const uint8_t*)"quic://127.0.0.1:0";
  listen.endpoint_len = (uint32_t)strlen("quic://127.0.0.1:0");
  listen.security_config = server_config;
  listen.max_frame_len = 1 << 20;
  listen.timeout_ms = 10000;
  QorvHandle listener, endpoint_buffer;
  QorvBufferView endpoint_view;
  char endpoint[256] = {0};
  step("listen on 127.0.0.1, port 0", qorv_transport_listen(listen, &listener));
  if (step("listener endpoint",
           qorv_transport_listener_endpoint(listener, &endpoint_buffer, &endpoint_view)) &&
      endpoint_view.len < sizeof endpoint) {
    memcpy(endpoint, endpoint_view.data, endpoint_view.len);
    qorv_buffer_release(endpoint_buffer);
  }
  printf("      server endpoint %s\n", endpoint);

  static const uint16_t profiles[] = {2};
  QorvServerBindRequest bind;
  memset(&bind, 0, sizeof bind);
  bind.id = 1;
  bind.generation = 1;
  bind.listener = listener;
  bind.profiles = profiles;
  bind.profile_count = 1;
  bind.resume_token_len = 24;
  bind.max_in_flight = 4;
  bind.open_ack_value_16 = 2;
  bind.open_ack_value_20 = 30000;
  bind.resume_window_ms = 120000;
  bind.policy_user_data = &policy_calls;
  bind.policy_begin = admit_all;
  QorvHandle server;
  step("bind the server with a policy callback", qorv_server_bind(bind, &server));

  QorvServerAcceptRequest begin;
  memset(&begin, 0, sizeof begin);
  begin.handle = server;
  begin.new_id = 1;
  begin.new_generation = 1;
  QorvHandle accept;
  step("begin a background accept", qorv_server_accept_begin(begin, &accept));

  /* Client: security configuration, a probe of the server, a connection and a session. */
  QorvClientSecurityConfigRequest ccr;
  memset(&ccr, 0, sizeof ccr);
  ccr.transport_id = 1;
  ccr.server_name_ptr = (const uint8_t*)"localhost";
  ccr.server_name_len = 9;
  ccr.trusted_root_ptr = ca.data;
  ccr.trusted_root_len = ca.len;
  QorvHandle client_config;
  step("client security configuration",
       qorv_transport_client_security_config_create(ccr, &client_config));

  QorvTransportProbeRequest probe;
  memset(&probe, 0, sizeof probe);
  probe.transport_id = 1;
  probe.endpoint_ptr = (const uint8_t*)endpoint;
  probe.endpoint_len = (uint32_t)strlen(endpoint);
  probe.security_config = client_config;
  probe.max_frame_len = 1 << 20;
  probe.timeout_ms = 10000;
  probe.samples = 3;
  probe.payload_bytes = 1024;
  QorvTransportProbeResult probed;
  memset(&probed, 0, sizeof probed);
  if (step("probe the server", qorv_transport_probe(probe, &probed))) {
    printf("      %u of %u probes, median round trip %llu us\n", probed.samples_completed,
           probed.samples_requested, (unsigned long long)probed.median_rtt_us);
  }

  QorvTransportEndpointRequest connect = listen;
  connect.endpoint_ptr = (const uint8_t*)endpoint;
  connect.endpoint_len = (uint32_t)strlen(endpoint);
  connect.security_config = client_config;
  QorvHandle transport;
  step("connect over QUIC", qorv_transport_connect(connect, &transport));

  QorvClientConnectRequest cc;
  memset(&cc, 0, sizeof cc);
  cc.id = 2;
  cc.generation = 1;
  cc.transport = transport;
  QorvHandle client;
  step("make the client connection", qorv_client_connect(cc, &client));

  QorvSessionOpenRequest open;
  memset(&open, 0, sizeof open);
  open.connection = client;
  open.session_handle_id = 1;
  open.session_handle_generation = 1;
  open.profile_id = 2;
  open.session_priority_class = 1;
  open.schema_id = 0x1001;
  open.schema_version = 3;
  open.open_value_16 = 500;
  open.requested_in_flight_limit = 4;
  open.open_value_24 = 30000;
  QorvHandle client_session;
  step("open a session", qorv_client_open_session(open, &client_session));

  /* Server: the background accept has the admitted session; claim it. */
  QorvServerAcceptWaitRequest wait;
  memset(&wait, 0, sizeof wait);
  wait.handle = accept;
  wait.timeout_ms = 10000;
  step("wait for the accepted session", qorv_server_accept_wait(wait));
  QorvServerAcceptRequest claim;
  memset(&claim, 0, sizeof claim);
  claim.handle = accept;
  claim.new_id = 2;
  claim.new_generation = 1;
  QorvServerAcceptClaimResult claimed;
  memset(&claimed, 0, sizeof claimed);
  step("claim the session", qorv_server_accept_claim(claim, &claimed));
  QorvHandle server_session = claimed.session;

  uint32_t client_sid = 0, server_sid = 0;
  step("client session id", qorv_session_id(client_session, &client_sid));
  step("server session id", qorv_session_id(server_session, &server_sid));
  const int asked = atomic_load(&policy_calls);
  printf("      client session %u, server session %u (policy asked %d time%s)\n", client_sid,
         server_sid, asked, asked == 1 ? "" : "s");
  if (client_sid != server_sid || client_sid == 0) ++failures;

  /* Client: submit "hello" (a 72-byte FRAME_SUBMIT record, then the payload). */
  const uint64_t operation_id = 1;
  uint8_t frame[72 + 5];
  memset(frame, 0, sizeof frame);
  put_u64(frame + 40, operation_id);
  memcpy(frame + 72, "hello", 5);
  QorvSubmitRequest submit;
  memset(&submit, 0, sizeof submit);
  submit.session = client_session;
  submit.operation_id = operation_id;
  submit.frame_id = 1;
  submit.trace_id = 0x7ace;
  submit.frame = frame;
  submit.frame_len = sizeof frame;
  QorvHandle client_operation;
  step("submit \"hello\"", qorv_client_submit(submit, &client_operation));

  /* Server: the submit arrives as an event with a new operation handle; answer "HELLO". */
  QorvAwaitEventsRequest server_wait;
  memset(&server_wait, 0, sizeof server_wait);
  server_wait.session = server_session;
  server_wait.max_events = 1;
  server_wait.timeout_ms = 10000;
  QorvEventRecord event;
  uint32_t count = 0;
  step("server waits for the submit", qorv_server_await_events(server_wait, &event, 1, &count));
  if (count == 1 && event.event_kind == QORV_EVENT_FRAME_SUBMIT && event.payload.len == 77) {
    printf("      submit: operation %llu, trace id 0x%llx, payload \"%.5s\"\n",
           (unsigned long long)event.operation_id, (unsigned long long)event.trace_id,
           (const char*)event.payload.data + 72);
    qorv_buffer_release(event.payload.handle);
    uint8_t result[64 + 5];
    memset(result, 0, sizeof result);
    memcpy(result + 64, "HELLO", 5);
    step("server sends the result \"HELLO\"",
         qorv_server_send_result(event.operation, result, sizeof result));
  } else {
    printf("FAIL  server waits for the submit: %u event(s), kind %u\n", count,
           count ? event.event_kind : 0);
    ++failures;
  }

  /* Client: the result arrives for the submitted operation. */
  QorvAwaitEventResult got;
  memset(&got, 0, sizeof got);
  step("client waits for the result", qorv_client_await_event(client_session, &got));
  if (got.has_event && got.event.event_kind == QORV_EVENT_RESULT_PUSH &&
      got.event.payload.len == 69) {
    printf("      result: operation %llu, payload \"%.5s\"\n",
           (unsigned long long)got.event.operation_id, (const char*)got.event.payload.data + 64);
    qorv_buffer_release(got.event.payload.handle);
  } else {
    printf("FAIL  client waits for the result\n");
    ++failures;
  }

  /* The client closes its session; the server sees the operation's end and the close, and
   * answers it. */
  ClientClose close_request = {client_session, {0, 0, 0, 0}};
  pthread_t closer;
  pthread_create(&closer, NULL, close_client_session, &close_request);
  int saw_close = 0, saw_lifecycle = 0;
  for (int round = 0; round < 10 && !saw_close; ++round) {
    QorvEventRecord events[4];
    count = 0;
    QorvFfiStatus s = qorv_server_await_events(server_wait, events, 4, &count);
    for (uint32_t i = 0; i < count; ++i) {
      if (events[i].event_kind == QORV_EVENT_LIFECYCLE) {
        printf("      server event: operation %llu is now %s\n",
               (unsigned long long)events[i].operation_id,
               operation_state_name(events[i].payload.data[0]));
        saw_lifecycle = 1;
      } else if (events[i].event_kind == QORV_EVENT_SESSION_CLOSE) {
        printf("      server event: SESSION_CLOSE\n");
        saw_close = 1;
      }
      if (events[i].payload.len != 0) qorv_buffer_release(events[i].payload.handle);
    }
    if (s.code != 0) break;
  }
  step("server sees the lifecycle record and the close",
       (QorvFfiStatus){saw_close && saw_lifecycle ? 0u : 5u, 0, 0, 0});
  step("server answers the close", qorv_server_close(server_session));
  pthread_join(closer, NULL);
  step("client closes its session", close_request.status);

  /* Both connections, then the run time. */
  step("close the client connection", qorv_client_close_connection(client));
  step("close the server connection", qorv_client_close_connection(server));
  step("close the security configurations", qorv_transport_close(client_config));
  qorv_transport_close(server_config);
  step("shut the run time down", qorv_transport_runtime_shutdown());

  free(ca.data);
  free(leaf.data);
  free(key.data);
  printf("%s\n", failures == 0 ? "qorv_echo: every step succeeded" : "qorv_echo: FAILED");
  return failures == 0 ? 0 : 1;
}
