/* Session calls as host threads see them when they meet on one session: waits that time out take
 * nothing, callers queued behind the session's lock are served in arrival order, eight threads
 * per session pair mixing waits, submits and results lose no event and no result, and a shutdown
 * wakes parked waits and the sends queued behind them within about a second. Built for the
 * ThreadSanitizer run too. */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <stdatomic.h>
#include <time.h>

#include "check.h"
#include "session_pair.h"
#include "transport_support.h"

enum { kInFlight = 4 };

static const uint16_t kProfiles[2] = {1, 2};

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

static void sleep_ms(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000 * 1000};
  nanosleep(&t, NULL);
}

static int is_timeout(QorvFfiStatus s) {
  return s.code == 5 && s.family == 4 && s.value == 0 && s.detail == 1;
}

/* A server and a client connection over loopback with `sessions` open session pairs. */
static int open_pair(Pair* p, const TestPki* pki, uint64_t key, int sessions) {
  return open_session_pairs(p, pki, key, kProfiles, 2, kInFlight, sessions);
}

static void close_pair(Pair* p) { close_session_pairs(p); }

static QorvFfiStatus submit(QorvHandle session, uint64_t operation_id, uint32_t frame_id) {
  uint8_t frame[72 + 8];
  QorvSubmitRequest q;
  QorvHandle op;
  memset(frame, 0, sizeof frame);
  put_u64(frame + 40, operation_id);
  memset(&q, 0, sizeof q);
  q.session = session;
  q.operation_id = operation_id;
  q.frame_id = frame_id;
  q.frame = frame;
  q.frame_len = sizeof frame;
  return qorv_client_submit(q, &op);
}

static void release_payload(const QorvEventRecord* e) {
  if (e->payload.handle.kind != 0) CHECK_OK(qorv_buffer_release(e->payload.handle));
}

static QorvFfiStatus await_events(int server, QorvHandle session, uint32_t timeout_ms,
                                  QorvEventRecord* events, uint32_t capacity, uint32_t* count) {
  QorvAwaitEventsRequest r;
  memset(&r, 0, sizeof r);
  r.session = session;
  r.max_events = capacity;
  r.timeout_ms = timeout_ms;
  return server ? qorv_server_await_events(r, events, capacity, count)
                : qorv_client_await_events(r, events, capacity, count);
}

static QorvFfiStatus send_result(const QorvEventRecord* submit_event) {
  uint8_t result[64 + 4];
  memset(result, 0, sizeof result);
  return qorv_server_send_result(submit_event->operation, result, sizeof result);
}

/* ---- a wait that times out takes nothing ---- */

/* Server waits that time out while submits arrive, again and again, with a 1 ms limit: some time
 * out just as a frame is delivered. Every submit still reaches exactly one wait. */
static void time_out_takes_nothing(const TestPki* pki) {
  enum { kSubmits = 200 };
  Pair p;
  QorvEventRecord events[2];
  uint32_t count = 0;
  CHECK(open_pair(&p, pki, 5000, 1));

  /* A parked wait with nothing to read: the time-out, no event; the next wait gets the event. */
  const double start = now_ms();
  CHECK(is_timeout(await_events(1, p.server_session[0], 50, events, 2, &count)));
  CHECK(count == 0);
  CHECK(now_ms() - start >= 45);
  CHECK_OK(submit(p.client_session[0], 1, 1));
  CHECK_OK(await_events(1, p.server_session[0], 10000, events, 1, &count));
  CHECK(count == 1 && events[0].event_kind == QORV_EVENT_FRAME_SUBMIT &&
        events[0].operation_id == 1);
  release_payload(&events[0]);
  CHECK_OK(send_result(&events[0]));
  CHECK_OK(await_events(0, p.client_session[0], 10000, events, 1, &count));
  CHECK(count == 1 && events[0].event_kind == QORV_EVENT_RESULT_PUSH);
  release_payload(&events[0]);

  int submits_seen = 1;
  uint64_t next = 2;
  const double give_up = now_ms() + 60000;
  while (submits_seen < kSubmits && now_ms() < give_up) {
    /* Keep up to the in-flight limit on the wire; each result frees a place. */
    if (next <= (uint64_t)kSubmits && next - (uint64_t)submits_seen <= 1) {
      CHECK_OK(submit(p.client_session[0], next, (uint32_t)next));
      ++next;
    }
    const QorvFfiStatus s = await_events(1, p.server_session[0], 1, events, 2, &count);
    if (is_timeout(s)) {
      CHECK(count == 0);
      continue;
    }
    CHECK_OK(s);
    for (uint32_t i = 0; i < count; ++i) {
      if (events[i].event_kind == QORV_EVENT_FRAME_SUBMIT) {
        CHECK(events[i].operation_id == (uint64_t)submits_seen + 1);
        ++submits_seen;
        CHECK_OK(send_result(&events[i]));
        /* The client takes the result, which frees its place in flight. */
        QorvEventRecord result;
        uint32_t got = 0;
        CHECK_OK(await_events(0, p.client_session[0], 10000, &result, 1, &got));
        CHECK(got == 1 && result.event_kind == QORV_EVENT_RESULT_PUSH &&
              result.operation_id == events[i].operation_id);
        if (got == 1) release_payload(&result);
      }
      release_payload(&events[i]);
    }
    if (check_failures != 0) break;
  }
  CHECK(submits_seen == kSubmits);
  close_pair(&p);
}

/* ---- first come, first served ---- */

typedef struct {
  Pair* p;
  int kind; /* 0: a client wait of 1,500 ms; 1, 2: submits with frame ids 1, 2 */
  QorvFfiStatus status;
  double started_ms;
  double returned_ms;
  pthread_t thread;
} Caller;

enum { kHeldWaitMs = 1500 };

static void* caller_main(void* arg) {
  Caller* c = (Caller*)arg;
  QorvEventRecord events[1];
  uint32_t count = 0;
  c->started_ms = now_ms();
  if (c->kind == 0) {
    c->status = await_events(0, c->p->client_session[0], kHeldWaitMs, events, 1, &count);
  } else {
    c->status = submit(c->p->client_session[0], (uint64_t)c->kind, (uint32_t)c->kind);
  }
  c->returned_ms = now_ms();
  return NULL;
}

/* A wait holds the session's lock with nothing to read; two submits queue behind it, frame id 1
 * first. Each is served in turn: the wait times out first, then submit 1 and submit 2 (out of turn,
 * submit 2 would succeed and submit 1 would be refused for moving the frame id backward). Once the
 * lock passes on, the callers run side by side, so the order in which they return says nothing:
 * the service order shows in the statuses, and in the submits ending only after the wait's
 * time-out. */
static void callers_served_in_turn(const TestPki* pki) {
  Pair p;
  Caller callers[3];
  CHECK(open_pair(&p, pki, 6000, 1));
  for (int i = 0; i < 3; ++i) {
    callers[i].p = &p;
    callers[i].kind = i;
    pthread_create(&callers[i].thread, NULL, caller_main, &callers[i]);
    /* Long enough for a thread on a loaded machine under a sanitizer to reach the lock's queue
     * before the next one starts; the wait outlasts all three. */
    sleep_ms(300);
  }
  for (int i = 0; i < 3; ++i) pthread_join(callers[i].thread, NULL);
  CHECK(is_timeout(callers[0].status));
  CHECK_OK(callers[1].status);
  CHECK_OK(callers[2].status);
  /* The wait's time-out counts from its start (less a millisecond of clock rounding). */
  for (int i = 1; i < 3; ++i) {
    CHECK(callers[i].returned_ms >= callers[0].started_ms + kHeldWaitMs - 1);
  }
  close_pair(&p);
}

/* ---- eight host threads per session pair ---- */

enum { kPerSession = 400, kThreadsPerSide = 4 };

typedef struct {
  Pair* p;
  int session;
  int server;
  int index;
} Worker;

typedef struct {
  pthread_mutex_t submit_lock;
  uint64_t next_id; /* under submit_lock */
  atomic_int in_flight;
  atomic_int results; /* RESULT_PUSH records the client received */
  atomic_int submits; /* FRAME_SUBMIT records the server received */
  atomic_int lifecycles;
  atomic_int unexplained;
  atomic_uchar seen_result[kPerSession + 1];
  atomic_uchar seen_submit[kPerSession + 1];
} SessionCounts;

static SessionCounts g_counts[2];

static void* side_main(void* arg) {
  Worker* w = (Worker*)arg;
  SessionCounts* c = &g_counts[w->session];
  QorvEventRecord events[4];
  const double give_up = now_ms() + 60000;
  while (now_ms() < give_up) {
    if (w->server ? atomic_load(&c->submits) >= kPerSession
                  : atomic_load(&c->results) >= kPerSession) {
      break;
    }
    if (!w->server && (w->index % 2) == 0) {
      /* Half the client threads submit while there is room; every client thread waits too. */
      pthread_mutex_lock(&c->submit_lock);
      if (c->next_id <= kPerSession && atomic_load(&c->in_flight) < kInFlight) {
        const uint64_t id = c->next_id;
        const QorvFfiStatus s = submit(w->p->client_session[w->session], id, (uint32_t)id);
        if (s.code == 0) {
          ++c->next_id;
          atomic_fetch_add(&c->in_flight, 1);
        } else {
          fprintf(stderr, "submit %llu: {%u, %u, %u, %u}\n", (unsigned long long)id, s.code,
                  s.family, s.value, s.detail);
          atomic_fetch_add(&c->unexplained, 1);
        }
      }
      pthread_mutex_unlock(&c->submit_lock);
    }
    uint32_t count = 0;
    const QorvHandle session =
        w->server ? w->p->server_session[w->session] : w->p->client_session[w->session];
    const QorvFfiStatus s = await_events(w->server, session, 5, events, 4, &count);
    if (!is_timeout(s) && s.code != 0) {
      fprintf(stderr, "await: {%u, %u, %u, %u}\n", s.code, s.family, s.value, s.detail);
      atomic_fetch_add(&c->unexplained, 1);
      break;
    }
    for (uint32_t i = 0; i < count; ++i) {
      const QorvEventRecord* e = &events[i];
      const uint64_t id = e->operation_id;
      if (w->server && e->event_kind == QORV_EVENT_FRAME_SUBMIT) {
        if (id == 0 || id > kPerSession || atomic_exchange(&c->seen_submit[id], 1) != 0) {
          atomic_fetch_add(&c->unexplained, 1);
        }
        const QorvFfiStatus sent = send_result(e);
        if (sent.code != 0) atomic_fetch_add(&c->unexplained, 1);
        atomic_fetch_add(&c->submits, 1);
      } else if (!w->server && e->event_kind == QORV_EVENT_RESULT_PUSH) {
        if (id == 0 || id > kPerSession || atomic_exchange(&c->seen_result[id], 1) != 0) {
          atomic_fetch_add(&c->unexplained, 1);
        }
        atomic_fetch_sub(&c->in_flight, 1);
        atomic_fetch_add(&c->results, 1);
      } else if (e->event_kind == QORV_EVENT_LIFECYCLE) {
        atomic_fetch_add(&c->lifecycles, 1);
      }
      release_payload(e);
    }
  }
  return NULL;
}

static void threads_lose_nothing(const TestPki* pki) {
  Pair p;
  Worker workers[2][2 * kThreadsPerSide];
  pthread_t threads[2][2 * kThreadsPerSide];
  CHECK(open_pair(&p, pki, 7000, 2));
  for (int s = 0; s < 2; ++s) {
    memset(&g_counts[s], 0, sizeof g_counts[s]);
    pthread_mutex_init(&g_counts[s].submit_lock, NULL);
    g_counts[s].next_id = 1;
    for (int i = 0; i < 2 * kThreadsPerSide; ++i) {
      workers[s][i].p = &p;
      workers[s][i].session = s;
      workers[s][i].server = i >= kThreadsPerSide;
      workers[s][i].index = i;
      pthread_create(&threads[s][i], NULL, side_main, &workers[s][i]);
    }
  }
  for (int s = 0; s < 2; ++s) {
    for (int i = 0; i < 2 * kThreadsPerSide; ++i) pthread_join(threads[s][i], NULL);
    CHECK(atomic_load(&g_counts[s].unexplained) == 0);
    CHECK(atomic_load(&g_counts[s].submits) == kPerSession);
    CHECK(atomic_load(&g_counts[s].results) == kPerSession);
    /* Each result sent completes its operation on the server: one lifecycle record each. */
    CHECK(atomic_load(&g_counts[s].lifecycles) == kPerSession);
    pthread_mutex_destroy(&g_counts[s].submit_lock);
  }
  close_pair(&p);
}

/* ---- a shutdown wakes parked callers ---- */

typedef struct {
  QorvHandle session;
  int kind; /* 0 client wait, 1 server wait, 2 submit queued behind the client wait */
  QorvFfiStatus status;
  double returned_ms;
  pthread_t thread;
} Parked;

static void* parked_main(void* arg) {
  Parked* w = (Parked*)arg;
  QorvEventRecord events[2];
  uint32_t count = 0;
  if (w->kind == 2) {
    w->status = submit(w->session, 1, 1);
  } else {
    w->status = await_events(w->kind, w->session, 20000, events, 2, &count);
  }
  w->returned_ms = now_ms();
  return NULL;
}

static void shutdown_wakes_parked_callers(const TestPki* pki) {
  Pair p;
  Parked parked[3];
  CHECK(open_pair(&p, pki, 8000, 1));
  parked[0].session = p.client_session[0];
  parked[0].kind = 0;
  parked[1].session = p.server_session[0];
  parked[1].kind = 1;
  parked[2].session = p.client_session[0];
  parked[2].kind = 2;
  for (int i = 0; i < 3; ++i) {
    pthread_create(&parked[i].thread, NULL, parked_main, &parked[i]);
    sleep_ms(150);
  }
  const double shutdown_at = now_ms();
  CHECK_OK(qorv_transport_runtime_shutdown());
  for (int i = 0; i < 3; ++i) {
    pthread_join(parked[i].thread, NULL);
    CHECK_STATUS(parked[i].status, 0xFFFF, 4, 0, 1);
    /* About a second at most; the slack is for a loaded machine under a sanitizer. */
    CHECK(parked[i].returned_ms - shutdown_at < 2500);
  }
  test_link_close(&p.link);
}

int main(int argc, char** argv) {
  TestPki pki = load_pki(argc, argv);
  time_out_takes_nothing(&pki);
  callers_served_in_turn(&pki);
  threads_lose_nothing(&pki);
  shutdown_wakes_parked_callers(&pki);
  free_pki(&pki);
  return check_result("session_calls");
}
