/* A server bound over loopback QUIC admits sessions that a client scripted over the bare transport
 * asks for: the bind's checks, the host's policy callback (allow, deny with a reason, a failing
 * callback, a callback that calls other exports) and the background accept (begin, wait, claim,
 * release) as a host sees them. */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <stdatomic.h>
#include <time.h>

#include "check.h"
#include "scripted_client.h"
#include "transport_support.h"

static double now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec * 1000.0 + (double)ts.tv_nsec / 1e6;
}

/* ---- the host's policy ---- */

static QorvServerAcceptWaitRequest wait_request(QorvHandle accept, uint32_t timeout);

enum PolicyMode { kTake, kFail, kAnswerInside };

typedef struct {
  enum PolicyMode mode;
  atomic_int calls;
  atomic_ullong last_id;
  QorvFfiStatus inside_accept;   /* what a blocking export returned inside the callback */
  QorvFfiStatus inside_complete; /* what completing from inside returned */
  QorvFfiStatus inside_wait;     /* what waiting on `accept` from inside returned */
  atomic_int inside_done;        /* set (release) once the three above are written */
  QorvHandle server;             /* the bound server, for the call made inside */
  QorvHandle accept;             /* a background accept to wait on inside (kind 0: none) */
} PolicyHost;

static int32_t policy_begin(void* user_data, uint64_t id, const uint8_t* record, uint32_t len) {
  PolicyHost* host = (PolicyHost*)user_data;
  CHECK(record != NULL && len == 48);
  CHECK(get_u16(record + 4) == 1); /* the profile the client asked for */
  atomic_store(&host->last_id, id);
  atomic_fetch_add(&host->calls, 1);
  if (host->mode == kFail) return -1;
  if (host->mode == kAnswerInside) {
    /* A blocking export on a worker thread is refused at once; completing is allowed. */
    QorvHandle out;
    QorvServerPolicyCompleteRequest c;
    host->inside_accept = qorv_server_accept(accept_request_within(host->server, 1, 5000), &out);
    /* The background accept waits for this very open: a wait here would hold the worker. */
    if (host->accept.kind != 0) {
      host->inside_wait = qorv_server_accept_wait(wait_request(host->accept, 5000));
    }
    memset(&c, 0, sizeof c);
    c.request_id = id;
    c.accept = 1;
    host->inside_complete = qorv_server_policy_complete(c);
    atomic_store_explicit(&host->inside_done, 1, memory_order_release);
  }
  return 0;
}

static QorvServerPolicyCompleteRequest decision(uint64_t id, int accept, uint32_t code,
                                                const char* reason, uint32_t reason_len) {
  QorvServerPolicyCompleteRequest c;
  memset(&c, 0, sizeof c);
  c.request_id = id;
  c.accept = (uint8_t)accept;
  c.reject_code = code;
  c.reason = (const uint8_t*)reason;
  c.reason_len = reason_len;
  return c;
}

static void wait_calls(PolicyHost* host, int n) {
  for (int i = 0; i < 10000 && atomic_load(&host->calls) < n; ++i) {
    struct timespec ts = {0, 1000000};
    nanosleep(&ts, NULL);
  }
  CHECK(atomic_load(&host->calls) >= n);
}

static QorvServerAcceptWaitRequest wait_request(QorvHandle accept, uint32_t timeout) {
  QorvServerAcceptWaitRequest r;
  memset(&r, 0, sizeof r);
  r.handle = accept;
  r.timeout_ms = timeout;
  return r;
}

/* ---- bind ---- */

/* What would fail every later hello or admission is refused at bind, and nothing is bound: the
 * listener handle stays usable for the bind that follows. */
static void bind_refuses_settings_no_hello_could_use(ScriptedLink* link) {
  static const uint16_t zero_profile[] = {1, 0};
  static const uint16_t wide_profile[] = {33};
  static const uint32_t bad_kind[] = {10};
  QorvHandle server;
  QorvServerBindRequest r;

  r = bind_request(link->listener, 50);
  r.profiles = zero_profile;
  CHECK_STATUS(qorv_server_bind(r, &server), 1, 0, 0, 175);
  r = bind_request(link->listener, 50);
  r.profiles = wide_profile;
  r.profile_count = 1;
  CHECK_STATUS(qorv_server_bind(r, &server), 1, 0, 0, 175);
  r = bind_request(link->listener, 50);
  r.resume_token_len = 4097;
  CHECK_STATUS(qorv_server_bind(r, &server), 1, 0, 0, 175);
  r = bind_request(link->listener, 50);
  r.max_in_flight = 4;
  r.open_ack_value_16 = 5;
  CHECK_STATUS(qorv_server_bind(r, &server), 1, 0, 0, 175);
  r = bind_request(link->listener, 50);
  r.profiles = NULL;
  CHECK_STATUS(qorv_server_bind(r, &server), 1, 0, 0, 172);
  r = bind_request(link->listener, 50);
  r.cache_object_kind_count = 1;
  CHECK_STATUS(qorv_server_bind(r, &server), 1, 0, 0, 173);
  r = bind_request(link->listener, 50);
  r.cache_object_kinds = bad_kind;
  r.cache_object_kind_count = 1;
  CHECK(qorv_server_bind(r, &server).code == 4);
  r = bind_request(link->listener, 50);
  r.schema_registry = handle_of(6, 999, 1);
  CHECK_STATUS(qorv_server_bind(r, &server), 2, 5, 0, 6);
  r = bind_request(link->listener, 50);
  CHECK_STATUS(qorv_server_bind(r, NULL), 1, 0, 0, 18);
}

/* ---- background accept and policy over one connection ---- */

static void shutdown_during_wait_test(int argc, char** argv);
static void no_callback_after_the_server_handle_closed(int argc, char** argv);

int main(int argc, char** argv) {
  ScriptedLink link;
  PolicyHost host;
  QorvHandle server, server2, accept, out;
  QorvServerBindRequest bind;
  QorvServerAcceptClaimResult claim;
  ScriptedFrame ack;
  uint8_t status;
  uint32_t code, session_id;
  double started;

  memset(&host, 0, sizeof host);
  link_open(&link, argc, argv);
  bind_refuses_settings_no_hello_could_use(&link);

  host.server = handle_of(1, 100, 1); /* set before any callback can run */
  bind = bind_request(link.listener, 100);
  bind.policy_begin = policy_begin;
  bind.policy_user_data = &host;
  CHECK_OK(qorv_server_bind(bind, &server));
  CHECK(server.kind == 1 && server.id == 100 && server.generation == 1 && server.check == 0);
  /* The listener was consumed. */
  CHECK_STATUS(qorv_server_bind(bind_request(link.listener, 101), &server2), 2, 5, 0, 11);
  CHECK_STATUS(qorv_server_bind(bind_request(link.listener, 100), &server2), 2, 5, 0, 11);

  /* Begin checks; begin twice on one connection handle. */
  CHECK_STATUS(qorv_server_accept_begin(accept_request_within(server, 0, 0), &accept), 1, 0, 0,
               163);
  CHECK_STATUS(qorv_server_accept_begin(accept_request_within(server, 7, 5), &accept), 1, 0, 0,
               163);
  CHECK_STATUS(
      qorv_server_accept_begin(accept_request_within(handle_of(1, 4242, 1), 7, 0), &accept), 2, 5,
      0, 1);
  CHECK_OK(qorv_server_accept_begin(accept_request_within(server, 7, 0), &accept));
  CHECK(accept.kind == 13 && accept.id == 7 && accept.generation == 1);
  CHECK_STATUS(qorv_server_accept_begin(accept_request_within(server, 8, 0), &out), 3, 5, 0, 163);

  /* No client yet: a 50 ms wait reports "still pending", a claim too. */
  started = now_ms();
  CHECK_STATUS(qorv_server_accept_wait(wait_request(accept, 50)), 5, 4, 0, 160);
  CHECK(now_ms() - started >= 45.0);
  {
    QorvServerAcceptWaitRequest w = wait_request(accept, 50);
    w.reserved = 1;
    CHECK_STATUS(qorv_server_accept_wait(w), 1, 0, 0, 164);
  }
  CHECK_STATUS(qorv_server_accept_claim(accept_request_within(accept, 20, 0), &claim), 5, 4, 0,
               160);
  CHECK_STATUS(qorv_server_accept_claim(accept_request_within(accept, 20, 0), NULL), 1, 0, 0, 165);

  /* Allow: the callback takes the request, the host answers later. */
  CHECK_OK(link_connect(&link));
  host.mode = kTake;
  hello_and_open(link.client);
  wait_calls(&host, 1);
  CHECK_STATUS(qorv_server_accept_wait(wait_request(accept, 50)), 5, 4, 0, 160);
  CHECK_OK(qorv_server_policy_complete(decision(atomic_load(&host.last_id), 1, 0, NULL, 0)));
  CHECK_STATUS(qorv_server_policy_complete(decision(atomic_load(&host.last_id), 1, 0, NULL, 0)), 3,
               5, 0, 176);
  read_open_ack(link.client, &status, &code, &session_id, &ack);
  CHECK(status == 0 && code == 0 && session_id != 0);
  CHECK_OK(qorv_server_accept_wait(wait_request(accept, 10000)));
  CHECK_OK(qorv_server_accept_claim(accept_request_within(accept, 20, 0), &claim));
  CHECK(claim.session.kind == 2 && claim.session.id == 20 && claim.session.generation == 1);
  CHECK(claim.transport_id == 1 && claim.reserved == 0);
  /* The accept handle is gone after the claim. */
  CHECK_STATUS(qorv_server_accept_claim(accept_request_within(accept, 21, 0), &claim), 2, 5, 0, 13);
  CHECK(claim.session.kind == 0 && claim.transport_id == 0);
  CHECK_STATUS(qorv_server_accept_wait(wait_request(accept, 10)), 2, 5, 0, 13);
  CHECK_STATUS(qorv_server_accept_release(accept), 2, 5, 0, 13);

  /* Deny with code 7 and a reason: the client's open is refused with both. */
  CHECK_OK(qorv_server_accept_begin(accept_request_within(server, 9, 0), &accept));
  {
    uint8_t open[128];
    uint32_t len = session_open_frame(open, 3);
    CHECK_OK(write_one_frame(link.client, open, len));
  }
  wait_calls(&host, 2);
  CHECK_OK(qorv_server_policy_complete(decision(atomic_load(&host.last_id), 0, 7, "nope", 4)));
  read_open_ack(link.client, &status, &code, &session_id, &ack);
  CHECK(status == 1 && code == 7);
  CHECK(frame_body_len(&ack) == 4 && memcmp(frame_body(&ack), "nope", 4) == 0);

  /* A reason of 4,097 bytes is refused and the request stays pending for a proper answer. */
  {
    uint8_t open[128];
    char* text = (char*)malloc(4097);
    uint32_t len = session_open_frame(open, 4);
    memset(text, 'r', 4097);
    CHECK_OK(write_one_frame(link.client, open, len));
    wait_calls(&host, 3);
    CHECK_STATUS(
        qorv_server_policy_complete(decision(atomic_load(&host.last_id), 0, 7, text, 4097)), 1, 0,
        0, 175);
    CHECK_OK(qorv_server_policy_complete(decision(atomic_load(&host.last_id), 0, 8, text, 4096)));
    read_open_ack(link.client, &status, &code, &session_id, &ack);
    CHECK(status == 1 && code == 8 && frame_body_len(&ack) == 4096);
    free(text);
  }

  /* A callback returning -1: refused with 0x10002 and the status as an unsigned number. */
  host.mode = kFail;
  {
    static const char expected[] = "server policy begin callback failed with status 4294967295";
    uint8_t open[128];
    uint32_t len = session_open_frame(open, 5);
    CHECK_OK(write_one_frame(link.client, open, len));
    read_open_ack(link.client, &status, &code, &session_id, &ack);
    CHECK(status == 1 && code == 0x10002);
    CHECK(frame_body_len(&ack) == sizeof expected - 1 &&
          memcmp(frame_body(&ack), expected, sizeof expected - 1) == 0);
    CHECK_STATUS(qorv_server_policy_complete(decision(atomic_load(&host.last_id), 1, 0, NULL, 0)),
                 3, 5, 0, 176);
  }

  /* A callback that calls other exports returns promptly; it may answer its own request. */
  host.mode = kAnswerInside;
  host.accept = accept;
  {
    uint8_t open[128];
    uint32_t len = session_open_frame(open, 6);
    started = now_ms();
    CHECK_OK(write_one_frame(link.client, open, len));
    read_open_ack(link.client, &status, &code, &session_id, &ack);
    CHECK(status == 0 && session_id != 0);
    CHECK(now_ms() - started < 60000.0); /* a callback stuck on the library would hang */
    CHECK(atomic_load_explicit(&host.inside_done, memory_order_acquire) == 1);
    CHECK_STATUS(host.inside_accept, 3, 4, 0, 107);
    CHECK_STATUS(host.inside_wait, 3, 4, 0, 107);
    CHECK_OK(host.inside_complete);
  }
  CHECK_OK(qorv_server_accept_wait(wait_request(accept, 10000)));
  /* Claim into a session key in use; then release discards the unclaimed session. */
  CHECK_STATUS(qorv_server_accept_claim(accept_request_within(accept, 20, 0), &claim), 3, 5, 0,
               165);
  CHECK_OK(qorv_server_accept_release(accept));
  CHECK_STATUS(qorv_server_accept_claim(accept_request_within(accept, 22, 0), &claim), 2, 5, 0, 13);
  CHECK_STATUS(qorv_server_accept_wait(wait_request(accept, 10)), 2, 5, 0, 13);
  /* After a release a new begin on the same connection handle succeeds. */
  CHECK_OK(qorv_server_accept_begin(accept_request_within(server, 9, 0), &accept));
  CHECK_OK(qorv_server_accept_release(accept));

  /* The blocking accept: its checks, a time-out with nothing admitted, then a session admitted on
   * the open connection; a key in use discards the admitted session. */
  CHECK_STATUS(qorv_server_accept(accept_request_within(server, 0, 100), &out), 1, 0, 0, 19);
  CHECK_STATUS(qorv_server_accept(accept_request_within(server, 23, 100), NULL), 1, 0, 0, 19);
  CHECK_STATUS(qorv_server_accept(accept_request_within(handle_of(1, 4242, 1), 23, 100), &out), 2, 5, 0,
               1);
  started = now_ms();
  CHECK_STATUS(qorv_server_accept(accept_request_within(server, 23, 100), &out), 5, 4, 0, 1);
  CHECK(now_ms() - started >= 90.0);
  for (int k = 0; k < 2; ++k) {
    uint8_t open[128];
    uint32_t len = session_open_frame(open, 7 + (uint32_t)k);
    CHECK_OK(write_one_frame(link.client, open, len));
    read_open_ack(link.client, &status, &code, &session_id, &ack);
    CHECK(status == 0);
  }
  CHECK_OK(qorv_server_accept(accept_request_within(server, 23, 5000), &out));
  CHECK(out.kind == 2 && out.id == 23 && out.generation == 1 && out.check == 0);
  CHECK_STATUS(qorv_server_accept(accept_request_within(server, 23, 5000), &out), 3, 5, 0, 2);

  /* The server's close of a session nobody asked to close: the handle goes. */
  CHECK_OK(qorv_server_close(out));
  CHECK_STATUS(qorv_server_close(out), 2, 5, 0, 2);
  CHECK_OK(qorv_server_close(handle_of(2, 20, 1)));
  CHECK_STATUS(qorv_server_close(handle_of(2, 20, 1)), 2, 5, 0, 2);

  link_close(&link);
  qorv_transport_runtime_shutdown();
  shutdown_during_wait_test(argc, argv);
  no_callback_after_the_server_handle_closed(argc, argv);
  return check_result("server_admission");
}

/* ---- no callback once the server handle is closed ---- */

/* The connection task of an open connection keeps the server's policy after the host closed the
 * server handle: a later SESSION_OPEN on it is denied as cancelled without calling the host. */
static void no_callback_after_the_server_handle_closed(int argc, char** argv) {
  static const char cancelled[] = "server policy request was cancelled before completion";
  ScriptedLink link;
  PolicyHost host;
  QorvHandle server, accept;
  QorvServerBindRequest bind;
  ScriptedFrame ack;
  uint8_t status, open[128];
  uint32_t code, session_id, len;

  memset(&host, 0, sizeof host);
  host.mode = kAnswerInside;
  host.server = handle_of(1, 400, 1);
  link_open(&link, argc, argv);
  bind = bind_request(link.listener, 400);
  bind.policy_begin = policy_begin;
  bind.policy_user_data = &host;
  CHECK_OK(qorv_server_bind(bind, &server));
  CHECK_OK(qorv_server_accept_begin(accept_request_within(server, 41, 0), &accept));
  CHECK_OK(link_connect(&link));
  hello_and_open(link.client);
  read_open_ack(link.client, &status, &code, &session_id, &ack);
  CHECK(status == 0 && atomic_load(&host.calls) == 1);

  CHECK_OK(qorv_client_close_connection(server));
  len = session_open_frame(open, 3);
  CHECK_OK(write_one_frame(link.client, open, len));
  read_open_ack(link.client, &status, &code, &session_id, &ack);
  CHECK(status == 1 && code == 0x10002);
  CHECK(frame_body_len(&ack) == sizeof cancelled - 1 &&
        memcmp(frame_body(&ack), cancelled, sizeof cancelled - 1) == 0);
  CHECK(atomic_load(&host.calls) == 1);
  link_close(&link);
  qorv_transport_runtime_shutdown();
}

/* ---- shutdown while a host thread waits on a background accept ---- */

typedef struct {
  QorvHandle accept;
  QorvFfiStatus status;
  double waited;
} Waiter;

static void* wait_thread(void* arg) {
  Waiter* w = (Waiter*)arg;
  double started = now_ms();
  w->status = qorv_server_accept_wait(wait_request(w->accept, 600000));
  w->waited = now_ms() - started;
  return NULL;
}

static void shutdown_during_wait_test(int argc, char** argv) {
  ScriptedLink link;
  QorvHandle server;
  Waiter w;
  pthread_t thread;
  link_open(&link, argc, argv);
  CHECK_OK(qorv_server_bind(bind_request(link.listener, 300), &server));
  memset(&w, 0, sizeof w);
  CHECK_OK(qorv_server_accept_begin(accept_request_within(server, 31, 0), &w.accept));
  pthread_create(&thread, NULL, wait_thread, &w);
  {
    struct timespec ts = {0, 100000000};
    nanosleep(&ts, NULL);
  }
  qorv_transport_runtime_shutdown();
  pthread_join(thread, NULL);
  /* Released by the shutdown: the waiter learns it at once, not at its ten-minute deadline
   * (half of it leaves room for any busy machine). */
  CHECK_STATUS(w.status, 3, 5, 0, 161);
  CHECK(w.waited < 300000.0);
  CHECK_STATUS(qorv_server_accept_wait(wait_request(w.accept, 10)), 2, 5, 0, 13);
  link_close(&link);
}
