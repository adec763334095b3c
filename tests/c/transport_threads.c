/* Eight host threads use the bare transport at once (configurations, listen, connect, accept,
 * batch write and read, close) while one of them shuts the run time down between its rounds.
 * Calls overlapping a shutdown may fail, but only with the statuses a shutdown explains; a round
 * that succeeds carries its frame intact; nothing hangs (watchdog) and nothing crashes. Built for
 * the ThreadSanitizer run too. */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <stdatomic.h>
#include <unistd.h>

#include "check.h"
#include "transport_support.h"

enum { kThreads = 8, kRounds = 4 };

static TestPki g_pki;
static atomic_int g_unexpected;
static atomic_int g_rounds_ok;

/* What a call overlapping a shutdown may return: a stale handle, a lost task, a time-out, a
 * failed or closed connection, or a configuration that vanished before the connect looked it up. */
static int explained(QorvFfiStatus s) {
  if (s.code == 0) return 1;
  if (s.code == 2 && s.family == 5) return 1;
  if (s.code == 5 && s.family == 4 && s.detail == 1) return 1;
  if (s.code == 0xFFFF && s.family == 4 && (s.detail == 1 || s.detail == 106)) return 1;
  if (s.code == 3 && s.family == 4 && s.detail == 105) return 1;
  if (s.code == 1 && s.family == 4 && s.detail == 104) return 1;
  return 0;
}

static int step(QorvFfiStatus s, const char* what, int thread) {
  if (!explained(s)) {
    fprintf(stderr, "thread %d: %s: unexplained status {%u, %u, %u, %u}\n", thread, what, s.code,
            s.family, s.value, s.detail);
    atomic_fetch_add(&g_unexpected, 1);
  }
  return s.code == 0;
}

/* One round; returns 1 when every call succeeded. */
static int round_trip(int thread, int round) {
  QorvClientSecurityConfigRequest cr;
  QorvServerSecurityConfigRequest sr;
  QorvHandle ccfg, scfg, listener, client, server, buffer;
  QorvBufferView view;
  char endpoint[128];
  int ok = 1;
  memset(&cr, 0, sizeof cr);
  cr.transport_id = 1;
  cr.server_name_ptr = (const uint8_t*)"localhost";
  cr.server_name_len = 9;
  cr.trusted_root_ptr = g_pki.ca.data;
  cr.trusted_root_len = g_pki.ca.len;
  memset(&sr, 0, sizeof sr);
  sr.transport_id = 1;
  sr.certificate_ptr = g_pki.leaf.data;
  sr.certificate_len = g_pki.leaf.len;
  sr.private_key_ptr = g_pki.key.data;
  sr.private_key_len = g_pki.key.len;
  ok &= step(qorv_transport_client_security_config_create(cr, &ccfg), "client config", thread);
  ok &= step(qorv_transport_server_security_config_create(sr, &scfg), "server config", thread);
  if (!ok) return 0;
  if (!step(qorv_transport_listen(endpoint_request("quic://127.0.0.1:0", scfg, 10000), &listener),
            "listen", thread)) {
    return 0;
  }
  if (step(qorv_transport_listener_endpoint(listener, &buffer, &view), "endpoint", thread)) {
    const uint32_t n = view.len < sizeof endpoint - 1 ? view.len : (uint32_t)sizeof endpoint - 1;
    memcpy(endpoint, view.data, n);
    endpoint[n] = '\0';
    step(qorv_buffer_release(buffer), "buffer release", thread);
  } else {
    return 0;
  }
  if (!step(qorv_transport_connect(endpoint_request(endpoint, ccfg, 10000), &client), "connect",
            thread)) {
    step(qorv_transport_close(listener), "close listener", thread);
    return 0;
  }
  QorvTransportAcceptRequest a;
  memset(&a, 0, sizeof a);
  a.listener = listener;
  a.timeout_ms = 10000;
  ok &= step(qorv_transport_accept(a, &server), "accept", thread);
  uint8_t frame[128];
  const uint8_t* frames[1] = {frame};
  uint32_t lens[1];
  lens[0] = make_frame(frame, (uint32_t)(thread * 100 + round + 1), 60, (uint8_t)thread);
  if (ok) ok &= step(write_frames(client, frames, lens, 1), "write", thread);
  if (ok) {
    QorvTransportReadBatchResult out;
    ok &= step(read_frames(server, 10000, &out), "read", thread);
    if (ok) {
      if (out.packet_count != 1 || out.buffer.len != 4 + lens[0] ||
          memcmp(out.buffer.data + 4, frame, lens[0]) != 0) {
        fprintf(stderr, "thread %d: frame damaged\n", thread);
        atomic_fetch_add(&g_unexpected, 1);
      }
      step(qorv_buffer_release(out.buffer.handle), "release batch", thread);
    }
    step(qorv_transport_close(server), "close server", thread);
  }
  step(qorv_transport_close(client), "close client", thread);
  step(qorv_transport_close(listener), "close listener", thread);
  step(qorv_transport_close(ccfg), "close client config", thread);
  step(qorv_transport_close(scfg), "close server config", thread);
  return ok;
}

static void* run_thread(void* arg) {
  const int thread = (int)(intptr_t)arg;
  for (int round = 0; round < kRounds; ++round) {
    if (round_trip(thread, round)) atomic_fetch_add(&g_rounds_ok, 1);
    if (thread == 0) qorv_transport_runtime_shutdown();
  }
  return NULL;
}

int main(int argc, char** argv) {
  g_pki = load_pki(argc, argv);
  alarm(290); /* watchdog: a hang ends the program instead of the test run */
  pthread_t threads[kThreads];
  for (int i = 0; i < kThreads; ++i) {
    CHECK(pthread_create(&threads[i], NULL, run_thread, (void*)(intptr_t)i) == 0);
  }
  for (int i = 0; i < kThreads; ++i) pthread_join(threads[i], NULL);
  CHECK(atomic_load(&g_unexpected) == 0);
  fprintf(stderr, "%d of %d rounds completed\n", atomic_load(&g_rounds_ok), kThreads * kRounds);
  /* After the storm the library works: one quiet round succeeds. */
  CHECK_OK(qorv_transport_runtime_shutdown());
  CHECK(round_trip(99, 0) == 1);
  CHECK(atomic_load(&g_unexpected) == 0);
  CHECK_OK(qorv_transport_runtime_shutdown());
  free_pki(&g_pki);
  return check_result("transport_threads");
}
