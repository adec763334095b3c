/* A server and a client connection over loopback QUIC with open session pairs, for the C programs
 * that drive both roles through the exported calls. */
#ifndef QORV_TESTS_C_SESSION_PAIR_H
#define QORV_TESTS_C_SESSION_PAIR_H

#include <stdint.h>
#include <string.h>

#include "check.h"
#include "qorv/qorv.h"
#include "transport_support.h"

enum { kPairMostSessions = 2 };

typedef struct {
  TestLink link;
  QorvHandle server, client;
  QorvHandle client_session[kPairMostSessions];
  QorvHandle server_session[kPairMostSessions];
} Pair;

/* Binds a server offering `profiles`, connects a client and opens `sessions` session pairs (at most
 * kPairMostSessions) on profile 1, each asking for `in_flight` operations at once. Handle ids are
 * drawn from `key` upwards. 1 on success. */
static inline int open_session_pairs(Pair* p, const TestPki* pki, uint64_t key,
                                     const uint16_t* profiles, uint32_t profile_count,
                                     uint16_t in_flight, int sessions) {
  QorvServerBindRequest bind;
  QorvClientConnectRequest connect;
  memset(p, 0, sizeof *p);
  if (sessions > kPairMostSessions) return 0;
  if (test_link_listen(&p->link, pki).code != 0) return 0;
  memset(&bind, 0, sizeof bind);
  bind.id = key;
  bind.generation = 1;
  bind.listener = p->link.listener;
  bind.profiles = profiles;
  bind.profile_count = profile_count;
  bind.max_in_flight = in_flight;
  bind.open_ack_value_16 = 2;
  if (qorv_server_bind(bind, &p->server).code != 0) return 0;
  if (test_link_connect(&p->link, 10000).code != 0) return 0;
  memset(&connect, 0, sizeof connect);
  connect.id = key + 1;
  connect.generation = 1;
  connect.transport = p->link.client;
  if (qorv_client_connect(connect, &p->client).code != 0) return 0;
  for (int i = 0; i < sessions; ++i) {
    QorvSessionOpenRequest open;
    QorvServerAcceptRequest accept;
    QorvServerAcceptWaitRequest wait;
    QorvServerAcceptClaimResult claim;
    QorvHandle pending;
    memset(&accept, 0, sizeof accept);
    accept.handle = p->server;
    accept.new_id = key + 100 + (uint64_t)i;
    accept.new_generation = 1;
    if (qorv_server_accept_begin(accept, &pending).code != 0) return 0;
    memset(&open, 0, sizeof open);
    open.connection = p->client;
    open.session_handle_id = key + 10 + (uint64_t)i;
    open.session_handle_generation = 1;
    open.profile_id = 1;
    open.schema_id = 0x1001;
    open.schema_version = 3;
    open.requested_in_flight_limit = in_flight;
    if (qorv_client_open_session(open, &p->client_session[i]).code != 0) return 0;
    memset(&wait, 0, sizeof wait);
    wait.handle = pending;
    wait.timeout_ms = 10000;
    if (qorv_server_accept_wait(wait).code != 0) return 0;
    accept.handle = pending;
    accept.new_id = key + 200 + (uint64_t)i;
    if (qorv_server_accept_claim(accept, &claim).code != 0) return 0;
    p->server_session[i] = claim.session;
  }
  return 1;
}

static inline void close_session_pairs(Pair* p) {
  (void)qorv_client_close_connection(p->client);
  (void)qorv_client_close_connection(p->server);
  test_link_close(&p->link);
}

#endif
