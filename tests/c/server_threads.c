/* Eight host threads drive one bound server at once, round after round: four wait for events in
 * 10 ms slices, two close sessions, two close the server connection handle, and the run time is
 * shut down between some rounds. Every call returns a status a race explains; nothing crashes,
 * nothing hangs (watchdog). Built for the ThreadSanitizer run too. */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <time.h>
#include <unistd.h>

#include "check.h"
#include "scripted_client.h"
#include "transport_support.h"

enum { kThreads = 8, kRounds = 200, kSessions = 4, kShutdownEvery = 25 };

static int g_argc;
static char** g_argv;
static pthread_barrier_t g_start, g_done;
static QorvHandle g_server;
static QorvHandle g_sessions[kSessions];
static atomic_int g_unexplained;
static atomic_int g_events;

/* What a call racing closes and shutdowns may return. */
static int explained(QorvFfiStatus s) {
  if (s.code == 0) return 1;
  if (s.code == 2 && s.family == 5) return 1;                  /* handle gone */
  if (s.code == 5 && s.family == 4 && s.detail == 1) return 1; /* time-out */
  if (s.code == 0xFFFF && s.family == 4) return 1;             /* task lost, I/O */
  if (s.code == 3 && s.family == 4) return 1;                  /* transport closed */
  if (s.code == 4) return 1;                                   /* session ended under a wait */
  return 0;
}

static void step(QorvFfiStatus s, const char* what, int thread) {
  if (!explained(s)) {
    fprintf(stderr, "thread %d: %s: unexplained status {%u, %u, %u, %u}\n", thread, what, s.code,
            s.family, s.value, s.detail);
    atomic_fetch_add(&g_unexplained, 1);
  }
}

static void* worker(void* arg) {
  const int t = (int)(intptr_t)arg;
  for (int round = 0; round < kRounds; ++round) {
    pthread_barrier_wait(&g_start);
    if (t < 4) {
      for (int i = 0; i < 5; ++i) {
        QorvAwaitEventsRequest r;
        QorvEventRecord events[4];
        uint32_t count = 0;
        QorvFfiStatus s;
        memset(&r, 0, sizeof r);
        r.session = g_sessions[t];
        r.timeout_ms = 10;
        s = qorv_server_await_events(r, events, 4, &count);
        step(s, "await events", t);
        for (uint32_t k = 0; k < count; ++k) {
          atomic_fetch_add(&g_events, 1);
          if (events[k].event_kind != 14 && events[k].payload.handle.kind != 0) {
            qorv_buffer_release(events[k].payload.handle);
          }
        }
      }
    } else if (t < 6) {
      step(qorv_server_close(g_sessions[(t - 4) * 2]), "server close", t);
      step(qorv_server_close(g_sessions[(t - 4) * 2 + 1]), "server close", t);
    } else {
      {
        struct timespec ts = {0, 2000000};
        nanosleep(&ts, NULL);
      }
      step(qorv_client_close_connection(g_server), "close connection", t);
    }
    pthread_barrier_wait(&g_done);
  }
  return NULL;
}

/* A fresh server with kSessions sessions on one scripted connection, each sent one submit. */
static void set_up_round(ScriptedLink* link, int round) {
  QorvHandle accept;
  ScriptedFrame ack;
  uint8_t status, frame[256];
  uint32_t code, sid, len;
  int first = 1;

  link_open(link, g_argc, g_argv);
  CHECK_OK(qorv_server_bind(bind_request(link->listener, 1000 + (uint64_t)round), &g_server));
  CHECK_OK(link_connect(link));
  for (int k = 0; k < kSessions; ++k) {
    CHECK_OK(qorv_server_accept_begin(accept_request(g_server, 50), &accept));
    if (first) {
      hello_and_open(link->client);
      first = 0;
    } else {
      len = session_open_frame(frame, 2 + (uint32_t)k);
      CHECK_OK(write_one_frame(link->client, frame, len));
    }
    read_open_ack(link->client, &status, &code, &sid, &ack);
    g_sessions[k] = wait_and_claim_session(accept, 100 + (uint64_t)k);
    len = submit_frame(frame, sid, 10, 1, (const uint8_t*)"work", 4);
    CHECK_OK(write_one_frame(link->client, frame, len));
  }
}

int main(int argc, char** argv) {
  pthread_t threads[kThreads];
  ScriptedLink link;
  g_argc = argc;
  g_argv = argv;
  alarm(600); /* watchdog: a hang ends the program */
  pthread_barrier_init(&g_start, NULL, kThreads + 1);
  pthread_barrier_init(&g_done, NULL, kThreads + 1);
  for (int t = 0; t < kThreads; ++t) {
    pthread_create(&threads[t], NULL, worker, (void*)(intptr_t)t);
  }
  for (int round = 0; round < kRounds; ++round) {
    set_up_round(&link, round);
    pthread_barrier_wait(&g_start);
    pthread_barrier_wait(&g_done);
    if (round % kShutdownEvery == kShutdownEvery - 1) {
      qorv_transport_runtime_shutdown();
    } else {
      qorv_client_close_connection(g_server);
    }
    link_close(&link);
  }
  for (int t = 0; t < kThreads; ++t) pthread_join(threads[t], NULL);
  qorv_transport_runtime_shutdown();
  CHECK(atomic_load(&g_unexplained) == 0);
  CHECK(atomic_load(&g_events) > 0);
  return check_result("server_threads");
}
