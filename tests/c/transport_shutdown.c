/* The run-time shutdown as a host sees it: a read blocked on another thread returns promptly,
 * every old handle is refused by kind, slots come back only with a new generation, a second
 * shutdown succeeds, and the next call builds a new run time that works. */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include "check.h"
#include "transport_support.h"

typedef struct {
  QorvHandle connection;
  QorvFfiStatus status;
  double seconds;
} BlockedRead;

static double now_seconds(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static void* blocked_read(void* arg) {
  BlockedRead* r = (BlockedRead*)arg;
  QorvTransportReadBatchResult out;
  r->status = read_frames(r->connection, 600000, &out);
  r->seconds = now_seconds();
  return NULL;
}

/* Listener, a connected pair and a buffer: one object of every transport kind and a buffer. */
typedef struct {
  QorvHandle scfg, ccfg, listener, client, server, buffer;
  char endpoint[128];
} Objects;

static void make_objects(const TestPki* pki, Objects* o) {
  QorvBufferView view;
  TestLink link;
  CHECK_OK(test_link_listen(&link, pki));
  CHECK_OK(test_link_pair(&link, 10000));
  o->scfg = link.server_cfg;
  o->ccfg = link.client_cfg;
  o->listener = link.listener;
  o->client = link.client;
  o->server = link.server;
  memcpy(o->endpoint, link.endpoint, sizeof o->endpoint);
  CHECK_OK(qorv_transport_listener_endpoint(o->listener, &o->buffer, &view));
}

int main(int argc, char** argv) {
  TestPki pki = load_pki(argc, argv);
  Objects o;
  alarm(290); /* watchdog, within the test run's limit per test */
  make_objects(&pki, &o);

  /* A read blocked on another thread. */
  BlockedRead br;
  pthread_t thread;
  memset(&br, 0, sizeof br);
  br.connection = o.server;
  CHECK(pthread_create(&thread, NULL, blocked_read, &br) == 0);
  struct timespec pause = {0, 200 * 1000 * 1000};
  nanosleep(&pause, NULL); /* let the read start waiting */
  const double shutdown_at = now_seconds();
  CHECK_OK(qorv_transport_runtime_shutdown());
  pthread_join(thread, NULL);
  CHECK_STATUS(br.status, 0xFFFF, 4, 0, 1);
  CHECK(br.seconds - shutdown_at < 60.0); /* not at its ten-minute deadline */

  /* Every old handle is refused with its kind. */
  QorvTransportReadBatchResult out;
  QorvTransportAcceptRequest a;
  QorvBufferView view;
  QorvHandle h;
  memset(&a, 0, sizeof a);
  a.listener = o.listener;
  a.timeout_ms = 100;
  CHECK_STATUS(read_frames(o.client, 100, &out), 2, 5, 0, 10);
  CHECK_STATUS(qorv_transport_close(o.server), 2, 5, 0, 10);
  CHECK_STATUS(qorv_transport_accept(a, &h), 2, 5, 0, 11);
  CHECK_STATUS(qorv_transport_listener_endpoint(o.listener, &h, &view), 2, 5, 0, 11);
  CHECK_STATUS(qorv_transport_close(o.ccfg), 2, 5, 0, 12);
  CHECK_STATUS(qorv_transport_connect(endpoint_request(o.endpoint, o.ccfg, 1000), &h), 1, 4, 0,
               104); /* a stale configuration: "QUIC client config is required" */
  CHECK_STATUS(qorv_buffer_view(o.buffer, &view), 2, 5, 0, 5);

  /* A second shutdown in a row succeeds. */
  CHECK_OK(qorv_transport_runtime_shutdown());

  /* The next calls build a new run time and work; a reused slot carries a new generation. */
  Objects n;
  make_objects(&pki, &n);
  /* Each kind takes back its freed ids, every one with the next generation. */
  CHECK((n.scfg.id == o.scfg.id || n.scfg.id == o.ccfg.id) && n.scfg.generation == 2);
  CHECK((n.ccfg.id == o.scfg.id || n.ccfg.id == o.ccfg.id) && n.ccfg.generation == 2);
  CHECK(n.listener.id == o.listener.id && n.listener.generation == 2);
  CHECK((n.client.id == o.client.id || n.client.id == o.server.id) && n.client.generation == 2);
  CHECK((n.server.id == o.client.id || n.server.id == o.server.id) && n.server.generation == 2);
  CHECK(n.buffer.id > o.buffer.id); /* buffer ids are never reused */
  CHECK_STATUS(qorv_transport_close(o.ccfg), 2, 5, 0, 12);
  static uint8_t frame[64];
  const uint8_t* frames[1] = {frame};
  uint32_t lens[1];
  lens[0] = make_frame(frame, 7, 3, 0x77);
  CHECK_OK(write_frames(n.client, frames, lens, 1));
  CHECK_OK(read_frames(n.server, 10000, &out));
  CHECK(out.packet_count == 1);
  qorv_buffer_release(out.buffer.handle);

  CHECK_OK(qorv_transport_runtime_shutdown());
  free_pki(&pki);
  return check_result("transport_shutdown");
}
