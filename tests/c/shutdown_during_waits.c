/* Event waits of both roles and blocking server accepts cut short by a run-time shutdown: each
 * gives up with the lost task's status, and the sessions and the server that the calls held go
 * after the run time they ran on has stopped, but never after it was destroyed (a call may hold
 * the run time's last reference when the shutdown lets go of it). Several rounds, since which
 * thread lets go last varies; the first ones hold only waits, which makes the last reference
 * more often a wait's. */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <time.h>

#include "check.h"
#include "transport_support.h"

enum { kSessions = 8, kRounds = 6, kWaitOnlyRounds = 4 };

static const uint16_t kProfiles[2] = {1, 2};

typedef struct {
  QorvHandle session; /* the server connection for an accept */
  int server; /* 0 client wait, 1 server wait, 2 blocking server accept, 3 submit behind a wait */
  QorvFfiStatus status;
  pthread_t thread;
} Wait;

static void* wait_main(void* arg) {
  Wait* w = (Wait*)arg;
  QorvEventRecord events[2];
  QorvAwaitEventsRequest r;
  uint32_t count = 0;
  if (w->server == 3) {
    uint8_t frame[72];
    QorvSubmitRequest q;
    QorvHandle op;
    memset(frame, 0, sizeof frame);
    frame[40] = 9; /* operation id 9 */
    memset(&q, 0, sizeof q);
    q.session = w->session;
    q.operation_id = 9;
    q.frame_id = 1;
    q.frame = frame;
    q.frame_len = sizeof frame;
    w->status = qorv_client_submit(q, &op);
    return NULL;
  }
  if (w->server == 2) {
    QorvHandle out;
    w->status = qorv_server_accept(accept_request_within(w->session, 77, 20000), &out);
    return NULL;
  }
  memset(&r, 0, sizeof r);
  r.session = w->session;
  r.max_events = 2;
  r.timeout_ms = 20000;
  w->status = w->server ? qorv_server_await_events(r, events, 2, &count)
                        : qorv_client_await_events(r, events, 2, &count);
  return NULL;
}

static void one_round(const TestPki* pki, uint64_t key, int others) {
  TestLink link;
  QorvHandle server, client;
  QorvServerBindRequest bind;
  QorvClientConnectRequest connect;
  Wait waits[3 * kSessions + 2];
  int n = 0;

  CHECK_OK(test_link_listen(&link, pki));
  memset(&bind, 0, sizeof bind);
  bind.id = key;
  bind.generation = 1;
  bind.listener = link.listener;
  bind.profiles = kProfiles;
  bind.profile_count = 2;
  bind.max_in_flight = 4;
  bind.open_ack_value_16 = 2;
  CHECK_OK(qorv_server_bind(bind, &server));
  CHECK_OK(test_link_connect(&link, 10000));
  memset(&connect, 0, sizeof connect);
  connect.id = key + 1;
  connect.generation = 1;
  connect.transport = link.client;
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
  /* Submits queued behind the client waits on their sessions' locks; two blocking accepts with
   * no client coming, which hold the server itself. */
  for (int i = 0; others && i < 2 * kSessions; i += 2) {
    waits[n].session = waits[i].session;
    waits[n++].server = 3;
  }
  for (int i = 0; others && i < 2; ++i) {
    waits[n].session = server;
    waits[n++].server = 2;
  }

  struct timespec pause = {0, 200 * 1000 * 1000};
  for (int i = 0; i < 2 * kSessions; ++i) {
    pthread_create(&waits[i].thread, NULL, wait_main, &waits[i]);
  }
  nanosleep(&pause, NULL); /* every wait holds its session's lock now, with nothing to read */
  for (int i = 2 * kSessions; i < n; ++i) {
    pthread_create(&waits[i].thread, NULL, wait_main, &waits[i]);
  }
  nanosleep(&pause, NULL);
  CHECK_OK(qorv_transport_runtime_shutdown());
  for (int i = 0; i < n; ++i) {
    pthread_join(waits[i].thread, NULL);
    /* The lost task, or a session already swept when its wait started late. */
    const QorvFfiStatus s = waits[i].status;
    CHECK((s.code == 0xFFFF && s.family == 4 && s.value == 0 && s.detail == 1) ||
          (s.code == 2 && s.family == 5 && s.value == 0 &&
           s.detail == (waits[i].server == 2 ? 1u : 2u)));
  }
}

int main(int argc, char** argv) {
  TestPki pki = load_pki(argc, argv);
  for (int round = 0; round < kRounds; ++round)
    one_round(&pki, 1000 * (uint64_t)(round + 1), round >= kWaitOnlyRounds);
  free_pki(&pki);
  return check_result("shutdown_during_waits");
}
