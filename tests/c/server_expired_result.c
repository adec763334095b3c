/* An operation gets exactly one terminal reply, as a client and a server host see it through the C
 * calls over loopback QUIC.
 * - A result for an operation whose EXPIRE_AT has passed fails with a status that says whether the
 *   library wrote its own RESULT_DROP_REASON. When it did, that drop is the terminal reply: the
 *   handle is freed with its lifecycle event and takes no further result or drop. When it did not,
 *   the handle stays and the host's own drop is the one the client sees.
 * - After a successful result whose lifecycle event is still undelivered, a drop through the
 *   handle writes nothing.
 * In every case the client sees one terminal frame for the operation and its session keeps
 * working. */
#include "check.h"
#include "session_pair.h"
#include "transport_support.h"

enum { kInFlight = 4, kMessageExpireAt = 52, kMessageResultDropReason = 64 };

static const uint16_t kProfiles[1] = {1};

/* A server and a client connection over loopback with one open session pair. */
static int open_pair(Pair* p, const TestPki* pki, uint64_t key) {
  return open_session_pairs(p, pki, key, kProfiles, 1, kInFlight, 1);
}

static void close_pair(Pair* p) { close_session_pairs(p); }

static QorvFfiStatus submit(const Pair* p, uint64_t id) {
  uint8_t frame[72 + 8];
  QorvSubmitRequest q;
  QorvHandle op;
  memset(frame, 0, sizeof frame);
  put_u64(frame + 40, id);
  memset(&q, 0, sizeof q);
  q.session = p->client_session[0];
  q.operation_id = id;
  q.frame_id = (uint32_t)id;
  q.frame = frame;
  q.frame_len = sizeof frame;
  return qorv_client_submit(q, &op);
}

/* One event of a session: 1 when it came (its payload released), 0 on a time-out; any other
 * status fails the check. */
static int await_one(int server, QorvHandle session, uint32_t timeout_ms, QorvEventRecord* e) {
  QorvAwaitEventsRequest r;
  uint32_t count = 0;
  QorvFfiStatus s;
  memset(&r, 0, sizeof r);
  r.session = session;
  r.max_events = 1;
  r.timeout_ms = timeout_ms;
  s = server ? qorv_server_await_events(r, e, 1, &count)
             : qorv_client_await_events(r, e, 1, &count);
  if (s.code == 5 && s.family == 4 && s.detail == 1) return 0;
  CHECK_OK(s);
  if (s.code != 0 || count != 1) return 0;
  if (e->payload.handle.kind != 0) CHECK_OK(qorv_buffer_release(e->payload.handle));
  return 1;
}

/* The server's next event, which must be of `kind` (and for a control event, of `message_type`). */
static int server_expects(const Pair* p, uint32_t kind, uint8_t message_type, QorvEventRecord* e) {
  if (!await_one(1, p->server_session[0], 10000, e)) {
    CHECK(!"the server got no event");
    return 0;
  }
  CHECK(e->event_kind == kind);
  if (kind == QORV_EVENT_CONTROL) CHECK(e->message_type == message_type);
  return e->event_kind == kind;
}

static QorvFfiStatus send_result(QorvHandle op) {
  uint8_t result[64 + 4];
  memset(result, 0, sizeof result);
  return qorv_server_send_result(op, result, sizeof result);
}

static QorvFfiStatus drop_stale(QorvHandle op, uint64_t operation_id) {
  QorvDropStaleResultRequest r;
  QorvAwaitEventResult out;
  memset(&r, 0, sizeof r);
  r.operation = op;
  r.operation_id = operation_id;
  r.drop_value_8 = 0x77;
  r.drop_reason_code = 9;
  r.runtime_role = 2;
  return qorv_server_drop_stale_result(r, &out);
}

/* A RESULT_DROP_REASON through the operation handle with the runtime-frame call. */
static QorvFfiStatus drop_through_frame_send(QorvHandle op, uint64_t operation_id) {
  uint8_t payload[32];
  QorvRuntimeFrameSendRequest r;
  memset(payload, 0, sizeof payload);
  put_u64(payload, operation_id);
  put_u16(payload + 16, 9);
  payload[18] = 2;
  memset(&r, 0, sizeof r);
  r.handle = op;
  r.message_type = kMessageResultDropReason;
  r.payload = payload;
  r.payload_len = sizeof payload;
  return qorv_runtime_frame_send(r);
}

/* Every further terminal reply through a handle that already has one writes nothing. */
static void check_no_second_reply(QorvHandle op, uint64_t operation_id) {
  CHECK_STATUS(drop_stale(op, operation_id), 2, 5, 0, 3);
  CHECK_STATUS(send_result(op), 2, 5, 0, 3);
  CHECK_STATUS(drop_through_frame_send(op, operation_id), 2, 5, 0, 3);
}

/* The client's EXPIRE_AT for operation `id`, already past, with `flags`. */
static QorvFfiStatus send_expire_at(const Pair* p, uint64_t id, uint32_t flags) {
  uint8_t payload[32];
  QorvRuntimeFrameSendRequest r;
  memset(payload, 0, sizeof payload);
  put_u64(payload, id);
  put_u64(payload + 8, 0x5151);
  put_u64(payload + 20, 1000); /* 1970: long gone, and not 0 (which never expires) */
  put_u32(payload + 28, flags);
  memset(&r, 0, sizeof r);
  r.handle = p->client_session[0];
  r.message_type = kMessageExpireAt;
  r.frame_id = (uint32_t)id;
  r.payload = payload;
  r.payload_len = sizeof payload;
  return qorv_runtime_frame_send(r);
}

/* The client side after the operation `id` ended: a next operation `id + 1` makes the round trip,
 * and until its RESULT_PUSH the client's waits succeed and bring exactly `drops` RESULT_DROP
 * records (for `id`) and `results` RESULT_PUSH records for `id`. */
static void client_sees(const Pair* p, uint64_t id, int drops, int results) {
  QorvEventRecord e;
  int seen_drops = 0, seen_results = 0, next_done = 0;
  CHECK_OK(submit(p, id + 1));
  if (!server_expects(p, QORV_EVENT_FRAME_SUBMIT, 0, &e)) return;
  CHECK(e.operation_id == id + 1);
  CHECK_OK(send_result(e.operation));
  for (int guard = 0; guard < 16 && !next_done; ++guard) {
    if (!await_one(0, p->client_session[0], 10000, &e)) break;
    if (e.event_kind == QORV_EVENT_RESULT_DROP) {
      CHECK(e.operation_id == id);
      ++seen_drops;
    } else if (e.event_kind == QORV_EVENT_RESULT_PUSH) {
      CHECK(e.operation_id == id || e.operation_id == id + 1);
      if (e.operation_id == id) ++seen_results;
      next_done = e.operation_id == id + 1;
    }
  }
  CHECK(next_done);
  CHECK(seen_drops == drops);
  CHECK(seen_results == results);
  /* The next operation's end frees its handle on the server side. */
  if (server_expects(p, QORV_EVENT_LIFECYCLE, 0, &e)) {
    CHECK(e.operation_id == id + 1 && e.operation.kind == 0);
  }
}

/* ---- a result for an expired operation, with and without the library's own drop ---- */

typedef struct {
  const char* name;
  uint32_t expire_flags;
  uint32_t detail; /* of the failed result's {4,5,0,detail} */
} ExpiryCase;

static const ExpiryCase kExpiryCases[] = {
    {"drop asked", 0x3, QORV_DETAIL_RESULT_EXPIRED_DROPPED},
    {"no drop asked", 0x1, QORV_DETAIL_RESULT_EXPIRED},
};

static void expired_result(const TestPki* pki, const ExpiryCase* c, uint64_t key) {
  Pair p;
  QorvEventRecord e;
  const uint64_t id = 1;
  const int dropped = (c->expire_flags & 0x2) != 0;
  QorvHandle op;
  fprintf(stderr, "expired result: %s\n", c->name);
  CHECK(open_pair(&p, pki, key));
  CHECK_OK(submit(&p, id));
  if (!server_expects(&p, QORV_EVENT_FRAME_SUBMIT, 0, &e)) return;
  op = e.operation;
  CHECK_OK(send_expire_at(&p, id, c->expire_flags));
  /* Delivered once the server session applied it. */
  if (!server_expects(&p, QORV_EVENT_CONTROL, kMessageExpireAt, &e)) return;
  CHECK(e.operation_id == id);

  CHECK_STATUS(send_result(op), 4, 5, 0, c->detail);
  if (dropped) {
    /* The library's drop is the terminal reply: nothing more goes out through the handle, before
     * and after its lifecycle event frees it. */
    check_no_second_reply(op, id);
    if (server_expects(&p, QORV_EVENT_LIFECYCLE, 0, &e)) {
      CHECK(e.operation_id == id && e.payload.len == 1);
      /* Freed by this delivery: the record names no handle. */
      CHECK(e.operation.kind == 0 && e.operation.id == 0);
    }
    check_no_second_reply(op, id);
  } else {
    /* No reply yet: the handle outlives its lifecycle event, and the host's own drop is the
     * operation's one terminal reply. */
    if (server_expects(&p, QORV_EVENT_LIFECYCLE, 0, &e)) {
      CHECK(e.operation_id == id);
      CHECK(memcmp(&e.operation, &op, sizeof op) == 0);
    }
    CHECK_STATUS(send_result(op), 4, 5, 0, 0);
    CHECK_OK(drop_stale(op, id));
    check_no_second_reply(op, id);
  }
  client_sees(&p, id, 1, 0);
  close_pair(&p);
}

/* ---- a drop after a result whose lifecycle event is not delivered yet ---- */

static void drop_after_result(const TestPki* pki, uint64_t key) {
  Pair p;
  QorvEventRecord e;
  const uint64_t id = 1;
  QorvHandle op;
  fprintf(stderr, "drop after a result\n");
  CHECK(open_pair(&p, pki, key));
  CHECK_OK(submit(&p, id));
  if (!server_expects(&p, QORV_EVENT_FRAME_SUBMIT, 0, &e)) return;
  op = e.operation;
  CHECK_OK(send_result(op));
  /* The handle still resolves (its lifecycle event waits) but is no live operation any more. */
  check_no_second_reply(op, id);
  if (server_expects(&p, QORV_EVENT_LIFECYCLE, 0, &e)) {
    CHECK(e.operation_id == id && e.operation.kind == 0);
  }
  check_no_second_reply(op, id);
  client_sees(&p, id, 0, 1);
  close_pair(&p);
}

int main(int argc, char** argv) {
  TestPki pki = load_pki(argc, argv);
  for (size_t i = 0; i < sizeof kExpiryCases / sizeof kExpiryCases[0]; ++i) {
    expired_result(&pki, &kExpiryCases[i], 1000 + 1000 * (uint64_t)i);
  }
  drop_after_result(&pki, 9000);
  free_pki(&pki);
  return check_result("server_expired_result");
}
