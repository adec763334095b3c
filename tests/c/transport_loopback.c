/* The bare transport over loopback QUIC as a host uses it: listen, connect, accept, batch writes
 * and reads both ways, a probe against a served listener, every wait running into its time-out,
 * and close. */
#define _POSIX_C_SOURCE 200809L

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include "check.h"
#include "transport_support.h"

typedef struct {
  QorvHandle listener;
  QorvFfiStatus accept_status;
  QorvFfiStatus read_status;
} ProbeServer;

/* Accepts the probe's connection and reads on it: the reads answer the probes by themselves and
 * run into their time-out once the probe has gone. */
static void* serve_probe(void* arg) {
  ProbeServer* server = (ProbeServer*)arg;
  QorvTransportAcceptRequest a;
  QorvHandle connection;
  QorvTransportReadBatchResult out;
  memset(&a, 0, sizeof a);
  a.listener = server->listener;
  a.timeout_ms = 20000;
  server->accept_status = qorv_transport_accept(a, &connection);
  if (server->accept_status.code != 0) return NULL;
  server->read_status = read_frames(connection, 3000, &out);
  qorv_transport_close(connection);
  return NULL;
}

static QorvTransportProbeRequest probe_request(const char* endpoint, QorvHandle config,
                                               uint32_t timeout_ms) {
  QorvTransportEndpointRequest e = endpoint_request(endpoint, config, timeout_ms);
  QorvTransportProbeRequest p;
  memset(&p, 0, sizeof p);
  p.transport_id = e.transport_id;
  p.endpoint_ptr = e.endpoint_ptr;
  p.endpoint_len = e.endpoint_len;
  p.security_config = e.security_config;
  p.max_frame_len = e.max_frame_len;
  p.timeout_ms = timeout_ms;
  return p;
}

static void round_trip(const TestPki* pki) {
  TestLink link;
  CHECK_OK(test_link_listen(&link, pki));
  const char* endpoint = link.endpoint;
  CHECK(strncmp(endpoint, "quic://127.0.0.1:", 17) == 0);
  CHECK(strcmp(endpoint, "quic://127.0.0.1:0") != 0);

  CHECK_OK(test_link_connect(&link, 10000));
  CHECK(link.client.kind == 10);
  CHECK_OK(test_link_accept(&link, 10000));
  CHECK(link.server.kind == 10);
  const QorvHandle scfg = link.server_cfg, ccfg = link.client_cfg, listener = link.listener;
  const QorvHandle client = link.client, server = link.server;

  /* Client to server: two frames in one batch. */
  static uint8_t f1[64], f2[300];
  const uint8_t* frames[2] = {f1, f2};
  uint32_t lens[2];
  lens[0] = make_frame(f1, 1, 10, 0x11);
  lens[1] = make_frame(f2, 2, 200, 0x22);
  CHECK_OK(write_frames(client, frames, lens, 2));
  QorvTransportReadBatchResult out;
  uint64_t got = 0;
  uint32_t offset = 0;
  uint8_t seen[512];
  /* Both frames, in one batch or in two. */
  while (got < 2) {
    QorvFfiStatus s = read_frames(server, 10000, &out);
    CHECK_OK(s);
    if (s.code != 0) break;
    CHECK(offset + out.buffer.len <= sizeof seen);
    memcpy(seen + offset, out.buffer.data, out.buffer.len);
    offset += out.buffer.len;
    got += out.packet_count;
    CHECK_OK(qorv_buffer_release(out.buffer.handle));
  }
  CHECK(got == 2);
  CHECK(offset == 8 + lens[0] + lens[1]);
  CHECK(seen[0] == lens[0] && seen[1] == 0);
  CHECK(memcmp(seen + 4, f1, lens[0]) == 0);
  CHECK(memcmp(seen + 8 + lens[0], f2, lens[1]) == 0);

  /* Server to client. */
  const uint8_t* back[1] = {f1};
  lens[0] = make_frame(f1, 3, 5, 0x33);
  CHECK_OK(write_frames(server, back, lens, 1));
  CHECK_OK(read_frames(client, 10000, &out));
  CHECK(out.packet_count == 1);
  CHECK(out.buffer.len == 4 + lens[0] && memcmp(out.buffer.data + 4, f1, lens[0]) == 0);
  qorv_buffer_release(out.buffer.handle);

  /* A probe against the live listener, answered by the stored connection it is accepted into. */
  ProbeServer ps;
  pthread_t thread;
  memset(&ps, 0, sizeof ps);
  ps.listener = listener;
  CHECK(pthread_create(&thread, NULL, serve_probe, &ps) == 0);
  QorvTransportProbeResult result;
  QorvTransportProbeRequest p = probe_request(endpoint, ccfg, 20000);
  p.samples = 0;          /* 3 */
  p.payload_bytes = 1000; /* 1,056-byte frames */
  CHECK_OK(qorv_transport_probe(p, &result));
  CHECK(result.samples_requested == 3 && result.samples_completed == 3);
  CHECK(result.median_rtt_us >= 1 && result.median_throughput > 0);
  pthread_join(thread, NULL);
  CHECK_OK(ps.accept_status);
  /* No frame ever reached the reader: it ends when the probe drops its connection (or times out).
   */
  CHECK(ps.read_status.code == 0xFFFF || ps.read_status.code == 5);

  /* Probe request checks. */
  p.samples = 33;
  CHECK_STATUS(qorv_transport_probe(p, &result), 1, 0, 0, 132);
  p.samples = 32;
  p.max_frame_len = 1000;
  p.payload_bytes = 945;
  CHECK_STATUS(qorv_transport_probe(p, &result), 1, 0, 0, 133);
  p.payload_bytes = 4294967240u;
  p.max_frame_len = 0;
  CHECK_STATUS(qorv_transport_probe(p, &result), 1, 0, 0, 133);
  CHECK_STATUS(qorv_transport_probe(p, NULL), 1, 0, 0, 131);

  /* Connect checks: scheme, a stale or server configuration. */
  QorvHandle h;
  CHECK_STATUS(qorv_transport_connect(endpoint_request("quic://", ccfg, 1000), &h), 1, 4, 0, 104);
  CHECK_STATUS(qorv_transport_connect(endpoint_request("QUIC://127.0.0.1:1", ccfg, 1000), &h), 1, 4,
               0, 104);
  CHECK_STATUS(qorv_transport_connect(endpoint_request(endpoint, scfg, 1000), &h), 1, 4, 0, 104);
  CHECK_STATUS(qorv_transport_connect(endpoint_request(endpoint, ccfg, 1000), NULL), 1, 0, 0, 125);

  /* Close everything; a second close of a connection succeeds while its id is not reused. */
  CHECK_OK(qorv_transport_close(client));
  CHECK_OK(qorv_transport_close(client));
  CHECK_OK(qorv_transport_close(server));
  CHECK_OK(qorv_transport_close(listener));
  CHECK_OK(qorv_transport_close(ccfg)); /* the connect used it; it stays until closed */
  CHECK_OK(qorv_transport_close(scfg));
  CHECK_STATUS(read_frames(client, 100, &out), 2, 5, 0, 10);
}

/* Every wait of the bare transport runs into its time-out: {5, 4, 0, 1}. */
static void time_outs(const TestPki* pki) {
  TestLink link;
  QorvHandle h;
  CHECK_OK(test_link_listen(&link, pki));
  const char* endpoint = link.endpoint;
  const QorvHandle ccfg = link.client_cfg, listener = link.listener;

  /* A UDP port that never answers. */
  int silent = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in addr;
  socklen_t addr_len = sizeof addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  CHECK(bind(silent, (struct sockaddr*)&addr, sizeof addr) == 0);
  CHECK(getsockname(silent, (struct sockaddr*)&addr, &addr_len) == 0);
  char silent_endpoint[64];
  snprintf(silent_endpoint, sizeof silent_endpoint, "quic://127.0.0.1:%u",
           (unsigned)ntohs(addr.sin_port));

  QorvTransportAcceptRequest a;
  memset(&a, 0, sizeof a);
  a.listener = listener;
  a.timeout_ms = 200;

  struct {
    const char* what;
    QorvFfiStatus status;
  } cases[4];
  cases[0].what = "connect to a silent port";
  cases[0].status = qorv_transport_connect(endpoint_request(silent_endpoint, ccfg, 300), &h);
  cases[1].what = "accept with no client";
  cases[1].status = qorv_transport_accept(a, &h);

  CHECK_OK(test_link_pair(&link, 10000));
  QorvTransportReadBatchResult out;
  cases[2].what = "read with nothing arriving";
  cases[2].status = read_frames(link.server, 200, &out);

  /* A listener that nobody accepts on: the handshake completes, nobody answers the probes. */
  QorvTransportProbeRequest p = probe_request(endpoint, ccfg, 500);
  p.payload_bytes = 100;
  QorvTransportProbeResult result;
  cases[3].what = "probe a listener nobody serves";
  cases[3].status = qorv_transport_probe(p, &result);

  for (int i = 0; i < 4; ++i) {
    QorvFfiStatus s = cases[i].status;
    if (s.code != 5 || s.family != 4 || s.value != 0 || s.detail != 1) {
      fprintf(stderr, "%s: {%u, %u, %u, %u}, expected {5, 4, 0, 1}\n", cases[i].what, s.code,
              s.family, s.value, s.detail);
      ++check_failures;
    }
  }
  close(silent);
  test_link_close(&link);
}

/* An IPv6 endpoint: the client socket binds the wildcard of the remote's family. */
static void ipv6(const TestPki* pki) {
  QorvHandle scfg = server_config(pki), ccfg = client_config(pki);
  QorvHandle listener, client, server, buffer;
  QorvBufferView view;
  QorvFfiStatus s =
      qorv_transport_listen(endpoint_request("quic://[::1]:0", scfg, 10000), &listener);
  if (s.code != 0) {
    fprintf(stderr, "no IPv6 loopback here; IPv6 case skipped\n");
    qorv_transport_close(ccfg);
    qorv_transport_close(scfg);
    return;
  }
  char endpoint[128] = {0};
  CHECK_OK(qorv_transport_listener_endpoint(listener, &buffer, &view));
  CHECK(view.len < sizeof endpoint);
  memcpy(endpoint, view.data, view.len);
  CHECK(strncmp(endpoint, "quic://[::1]:", 13) == 0);
  CHECK_OK(qorv_transport_connect(endpoint_request(endpoint, ccfg, 10000), &client));
  QorvTransportAcceptRequest a;
  memset(&a, 0, sizeof a);
  a.listener = listener;
  a.timeout_ms = 10000;
  CHECK_OK(qorv_transport_accept(a, &server));
  static uint8_t frame[64];
  const uint8_t* frames[1] = {frame};
  uint32_t lens[1];
  lens[0] = make_frame(frame, 6, 6, 0x66);
  CHECK_OK(write_frames(client, frames, lens, 1));
  QorvTransportReadBatchResult out;
  CHECK_OK(read_frames(server, 10000, &out));
  CHECK(out.packet_count == 1);
  qorv_buffer_release(out.buffer.handle);
  qorv_buffer_release(buffer);
  qorv_transport_close(client);
  qorv_transport_close(server);
  qorv_transport_close(listener);
  qorv_transport_close(ccfg);
  qorv_transport_close(scfg);
}

int main(int argc, char** argv) {
  TestPki pki = load_pki(argc, argv);
  alarm(290); /* a hang ends the program instead of the test run */
  round_trip(&pki);
  time_outs(&pki);
  ipv6(&pki);
  CHECK_OK(qorv_transport_runtime_shutdown());
  free_pki(&pki);
  return check_result("transport_loopback");
}
