/* A server bound over loopback QUIC holds a peer that has not said hello to the frames that may
 * precede a hello: a probe of the default size is answered, a larger frame ends the connection
 * before the server holds it; after the hello, frames of the configured limit pass. A bare
 * listener (no server bound on it) keeps carrying frames of any size. */
#include "check.h"
#include "scripted_client.h"
#include "transport_support.h"

enum { kMsgTransportProbe = 25, kMsgTransportProbeAck = 26 };

/* TRANSPORT_PROBE with `payload` zero bytes. */
static uint32_t probe_frame(uint8_t* out, uint32_t probe_id, uint32_t payload) {
  uint8_t meta[16];
  memset(meta, 0, sizeof meta);
  put_u32(meta, probe_id);
  put_u32(meta + 4, payload);
  (void)scripted_frame(out, kMsgTransportProbe, 0, probe_id, meta, sizeof meta, NULL, 0);
  put_u32(out + 16, payload);
  memset(out + 40 + sizeof meta, 0, payload);
  return 40 + (uint32_t)sizeof meta + payload;
}

static uint8_t big[70000];

int main(int argc, char** argv) {
  ScriptedLink link;
  QorvHandle server, accept;
  ScriptedFrame answer;
  uint32_t len;

  link_open(&link, argc, argv);
  CHECK_OK(qorv_server_bind(bind_request(link.listener, 500), &server));
  CHECK_OK(qorv_server_accept_begin(accept_request_within(server, 51, 0), &accept));

  /* Before the hello: the default-sized probe is answered, a larger one closes the connection. */
  CHECK_OK(link_connect(&link));
  len = probe_frame(big, 1, 32768);
  CHECK_OK(write_one_frame(link.client, big, len));
  CHECK_OK(read_one_frame(link.client, 10000, &answer));
  CHECK(answer.len >= 40 && frame_type(&answer) == kMsgTransportProbeAck);
  len = probe_frame(big, 2, 40000);
  CHECK_OK(write_one_frame(link.client, big, len));
  {
    QorvFfiStatus s = read_one_frame(link.client, 10000, &answer);
    CHECK(s.code != 0);
    if (s.code == 0) fprintf(stderr, "answered with message type %u\n", frame_type(&answer));
  }
  qorv_transport_close(link.client);

  /* After the hello, a large probe on a fresh connection is answered. */
  CHECK_OK(link_connect(&link));
  hello_and_open(link.client);
  CHECK_OK(read_one_frame(link.client, 10000, &answer));
  CHECK(answer.len >= 40 && frame_type(&answer) == 8 /* SESSION_OPEN_ACK */);
  len = probe_frame(big, 3, 40000);
  CHECK_OK(write_one_frame(link.client, big, len));
  CHECK_OK(read_one_frame(link.client, 10000, &answer));
  CHECK(answer.len >= 40 && frame_type(&answer) == kMsgTransportProbeAck);

  CHECK_OK(qorv_server_accept_release(accept));
  CHECK_OK(qorv_client_close_connection(server));
  link_close(&link);
  qorv_transport_runtime_shutdown();
  return check_result("server_hello_limits");
}
