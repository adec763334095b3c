/* Event waits of both roles cut short by a run-time shutdown: each wait gives up with the lost
 * task's status, and the sessions the waits held go after the run time they ran on has stopped,
 * but never after it was destroyed (a wait may hold the run time's last reference when the
 * shutdown lets go of it). Several rounds, since which thread lets go last varies. */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <time.h>

#include "check.h"
#include "transport_support.h"

enum { kSessions = 8, kRounds = 4 };

static const uint16_t kProfiles[2] = {1, 2};

typedef struct {
  QorvHandle session;
  int server;
  QorvFfiStatus status;
  pthread_t thread;
} Wait;

static void* wait_main(void* arg) {
  Wait* w = (Wait*)arg;
  QorvEventRecord events[2];
  QorvAwaitEventsRequest r;
  uint32_t count = 0;
  memset(&r, 0, sizeof r);
  r.session = w->session;
  r.max_events = 2;
  r.timeout_ms = 20000;
  w->status = w->server ? qorv_server_await_events(r, events, 2, &count)
                        : qorv_client_await_events(r, events, 2, &count);
  return NULL;
}

static void one_round(const TestPki* pki, uint64_t key) {
  QorvHandle ccfg = client_config(pki), scfg = server_config(pki);
  QorvHandle listener, server, transport, client;
  QorvServerBindRequest bind;
  QorvClientConnectRequest connect;
  Wait waits[2 * kSessions];
  char endpoint[128];
  int n = 0;

  CHECK_OK(listen_loopback(scfg, &listener, endpoint, sizeof endpoint));
  memset(&bind, 0, sizeof bind);
  bind.id = key;
  bind.generation = 1;
  bind.listener = listener;
  bind.profiles = kProfiles;
  bind.profile_count = 2;
  bind.max_in_flight = 4;
  bind.open_ack_value_16 = 2;
  CHECK_OK(qorv_server_bind(bind, &server));
  CHECK_OK(qorv_transport_connect(endpoint_request(endpoint, ccfg, 10000), &transport));
  memset(&connect, 0, sizeof connect);
  connect.id = key + 1;
  connect.generation = 1;
  connect.transport = transport;
  CHECK_OK(qorv_client_connect(connect, &client));

  for (int i = 0; i < kSessions; ++i) {
    /* A background accept runs while the client opens: the server takes the connection and
     * admits the session only while an accept runs. */
    QorvSessionOpenRequest open;
    QorvServerAcceptRequest accept;
    QorvServerAcceptWaitRequest wait;
    QorvServerAcceptClaimResult claim;
    QorvHandle cs, pending;
    memset(&accept, 0, sizeof accept);
    accept.handle = server;
    accept.new_id = key + 100 + (uint64_t)i;
    accept.new_generation = 1;
    if (qorv_server_accept_begin(accept, &pending).code != 0) break;
    memset(&open, 0, sizeof open);
    open.connection = client;
    open.session_handle_id = key + 10 + (uint64_t)i;
    open.session_handle_generation = 1;
    open.profile_id = 1;
    open.schema_id = 0x1001;
    open.schema_version = 3;
    open.requested_in_flight_limit = 4;
    if (qorv_client_open_session(open, &cs).code != 0) break;
    memset(&wait, 0, sizeof wait);
    wait.handle = pending;
    wait.timeout_ms = 10000;
    if (qorv_server_accept_wait(wait).code != 0) break;
    accept.handle = pending;
    accept.new_id = key + 200 + (uint64_t)i;
    if (qorv_server_accept_claim(accept, &claim).code != 0) break;
    waits[n].session = cs;
    waits[n++].server = 0;
    waits[n].session = claim.session;
    waits[n++].server = 1;
  }
  CHECK(n == 2 * kSessions);

  for (int i = 0; i < n; ++i) pthread_create(&waits[i].thread, NULL, wait_main, &waits[i]);
  struct timespec pause = {0, 200 * 1000 * 1000};
  nanosleep(&pause, NULL); /* every wait is on the run time now, with nothing to read */
  CHECK_OK(qorv_transport_runtime_shutdown());
  for (int i = 0; i < n; ++i) {
    pthread_join(waits[i].thread, NULL);
    /* The lost task, or a session already swept when its wait started late. */
    const QorvFfiStatus s = waits[i].status;
    CHECK((s.code == 0xFFFF && s.family == 4 && s.value == 0 && s.detail == 1) ||
          (s.code == 2 && s.family == 5 && s.value == 0 && s.detail == 2));
  }
}

int main(int argc, char** argv) {
  TestPki pki = load_pki(argc, argv);
  for (int round = 0; round < kRounds; ++round) one_round(&pki, 1000 * (uint64_t)(round + 1));
  free_pki(&pki);
  return check_result("shutdown_during_waits");
}
