/* The whole road of one operation through the server exports, with a client scripted over the
 * bare transport: the FRAME_SUBMIT event record compared byte for byte, a partial result, a
 * result and a stale-result drop reaching the client exactly, the lifecycle records that follow,
 * the operation handles freed after both their end and a terminal reply, and the session close. */
#include "check.h"
#include "scripted_client.h"
#include "transport_support.h"

static QorvFfiStatus await_one(QorvHandle session, QorvEventRecord* event) {
  QorvAwaitEventsRequest r;
  uint32_t count = 0;
  QorvFfiStatus s;
  memset(&r, 0, sizeof r);
  r.session = session;
  r.max_events = 1;
  r.timeout_ms = 10000;
  s = qorv_server_await_events(r, event, 1, &count);
  if (s.code == 0) CHECK(count == 1);
  return s;
}

/* The lifecycle record of `operation_id` carrying `state`, as the host must see it. */
static void check_lifecycle(const QorvEventRecord* e, QorvHandle connection, QorvHandle session,
                            uint32_t sid, uint64_t operation_id, uint32_t frame_id, uint8_t state) {
  QorvEventRecord expected;
  memset(&expected, 0, sizeof expected);
  expected.event_kind = 14;
  expected.connection = connection;
  expected.session = session;
  /* The state travels as a one-byte library buffer. */
  CHECK(e->payload.handle.kind == 5 && e->payload.len == 1 && e->payload.data != NULL &&
        e->payload.data[0] == state);
  expected.payload = e->payload;
  expected.connection_id = e->connection_id;
  expected.session_id = sid;
  expected.operation_id = operation_id;
  expected.frame_id = frame_id;
  /* The handle was freed by this delivery (its reply went first): all zero. */
  CHECK(memcmp(e, &expected, sizeof expected) == 0);
  qorv_buffer_release(e->payload.handle);
}

int main(int argc, char** argv) {
  ScriptedLink link;
  QorvHandle server, accept, session, out;
  QorvEventRecord event, expected;
  ScriptedFrame ack, got;
  uint8_t status, submit[256], body[64];
  uint32_t code, sid, len;
  QorvHandle op;

  link_open(&link, argc, argv);
  CHECK_OK(qorv_server_bind(bind_request(link.listener, 1), &server));
  CHECK_OK(qorv_server_accept_begin(accept_request(server, 2), &accept));
  CHECK_OK(link_connect(&link));
  hello_and_open(link.client);
  read_open_ack(link.client, &status, &code, &sid, &ack);
  CHECK(status == 0 && sid != 0);
  session = wait_and_claim_session(accept, 3);

  /* FRAME_SUBMIT with header flags, header word and trace id set. */
  for (int i = 0; i < 64; ++i) body[i] = (uint8_t)(i * 3);
  len = submit_frame(submit, sid, 5, 11, body, 64);
  put_u32(submit + 8, 0x21);
  put_u32(submit + 28, 0xCAFEF00D);
  put_u64(submit + 32, 0x0102030405060708ull);
  CHECK_OK(write_one_frame(link.client, submit, len));
  CHECK_OK(await_one(session, &event));
  op = event.operation;
  CHECK(op.kind == 3 && op.id != 0 && op.generation == session.generation && op.check == 0);
  {
    QorvBufferView view;
    CHECK_OK(qorv_buffer_view(event.payload.handle, &view));
    CHECK(view.data == event.payload.data && view.len == event.payload.len);
    CHECK(event.payload.len >= 72 + 64);
    CHECK(memcmp(event.payload.data, submit + 40, 72) == 0);
    CHECK(memcmp(event.payload.data + event.payload.len - 64, body, 64) == 0);
  }
  memset(&expected, 0, sizeof expected);
  expected.event_kind = 5;
  expected.has_header = 1;
  expected.version = 1;
  expected.wire_format = 0;
  expected.message_type = 16;
  expected.flags = 0x21;
  expected.header_session_id = sid;
  expected.header_frame_id = 5;
  expected.header_word = 0xCAFEF00D;
  expected.trace_id = 0x0102030405060708ull;
  expected.connection = server;
  expected.session = session;
  expected.operation = op;
  expected.payload = event.payload;
  expected.connection_id = 1; /* the first connection this process served */
  expected.session_id = sid;
  expected.operation_id = 11;
  expected.frame_id = 5;
  CHECK(memcmp(&event, &expected, sizeof expected) == 0);
  CHECK_OK(qorv_buffer_release(event.payload.handle));

  /* A partial result. */
  {
    QorvPartialResultRequest r;
    QorvAwaitEventResult result;
    static const uint8_t part[] = {1, 2, 3};
    memset(&r, 0, sizeof r);
    r.operation = op;
    put_u64(r.metadata, 11);
    put_u32(r.metadata + 32, 3);
    r.body = part;
    r.body_len = 3;
    CHECK_OK(qorv_server_send_partial_result(r, &result));
    CHECK_OK(read_one_frame(link.client, 10000, &got));
    CHECK(frame_type(&got) == kMsgPartialResult && get_u32(got.bytes + 20) == sid &&
          get_u32(got.bytes + 24) == 5);
    CHECK(frame_meta_len(&got) == 40 && memcmp(frame_meta(&got), r.metadata, 40) == 0);
    CHECK(frame_body_len(&got) == 3 && memcmp(frame_body(&got), part, 3) == 0);
  }

  /* The result, then its lifecycle record; the handle is gone after both. */
  {
    uint8_t data[64 + 4];
    memset(data, 0, sizeof data);
    memcpy(data + 64, "pong", 4);
    CHECK_OK(qorv_server_send_result(op, data, sizeof data));
    CHECK_OK(read_one_frame(link.client, 10000, &got));
    CHECK(frame_type(&got) == kMsgResultPush && get_u32(got.bytes + 24) == 5);
    CHECK(frame_meta_len(&got) == 64 && memcmp(frame_meta(&got), data, 64) == 0);
    CHECK(frame_body_len(&got) == 4 && memcmp(frame_body(&got), "pong", 4) == 0);
    CHECK_OK(await_one(session, &event));
    check_lifecycle(&event, server, session, sid, 11, 5, 7);
    CHECK_STATUS(qorv_server_send_result(op, data, sizeof data), 2, 5, 0, 3);
  }

  /* A second operation dropped as stale: the drop reaches the client and frees the handle. */
  len = submit_frame(submit, sid, 6, 12, body, 8);
  CHECK_OK(write_one_frame(link.client, submit, len));
  CHECK_OK(await_one(session, &event));
  op = event.operation;
  CHECK(event.event_kind == 5 && event.operation_id == 12 && op.kind == 3);
  qorv_buffer_release(event.payload.handle);
  {
    QorvDropStaleResultRequest r;
    QorvAwaitEventResult result;
    memset(&r, 0, sizeof r);
    r.operation = op;
    r.operation_id = 12;
    r.drop_value_8 = 99;
    r.drop_reason_code = 4;
    r.runtime_role = 2;
    r.drop_flags = 1;
    r.diagnostic_len = 2;
    r.diagnostics = (const uint8_t*)"no";
    r.diagnostics_len = 2;
    CHECK_OK(qorv_server_drop_stale_result(r, &result));
    CHECK_OK(read_one_frame(link.client, 10000, &got));
    CHECK(frame_type(&got) == kMsgResultDropReason && get_u32(got.bytes + 24) == 6);
    CHECK(frame_meta_len(&got) == 32);
    CHECK(get_u64(frame_meta(&got)) == 12 && get_u64(frame_meta(&got) + 8) == 99);
    CHECK(get_u16(frame_meta(&got) + 16) == 4 && frame_meta(&got)[18] == 2 &&
          frame_meta(&got)[19] == 1 && get_u32(frame_meta(&got) + 20) == 2);
    CHECK(get_u64(frame_meta(&got) + 24) == 0);
    CHECK(frame_body_len(&got) == 2 && memcmp(frame_body(&got), "no", 2) == 0);
    CHECK_OK(await_one(session, &event));
    check_lifecycle(&event, server, session, sid, 12, 6, 4);
    CHECK_STATUS(qorv_server_drop_stale_result(r, &result), 2, 5, 0, 3);
  }

  /* The client closes; the server answers and its handle goes. */
  {
    uint8_t close_meta[24], frame[128];
    memset(close_meta, 0, sizeof close_meta);
    len = scripted_frame(frame, kMsgSessionClose, sid, 7, close_meta, 24, NULL, 0);
    CHECK_OK(write_one_frame(link.client, frame, len));
    CHECK_OK(await_one(session, &event));
    CHECK(event.event_kind == 4);
    if (event.payload.handle.kind != 0) qorv_buffer_release(event.payload.handle);
    CHECK_OK(qorv_server_close(session));
    CHECK_OK(read_one_frame(link.client, 10000, &got));
    CHECK(frame_type(&got) == kMsgSessionCloseAck);
    CHECK_STATUS(qorv_server_close(session), 2, 5, 0, 2);
  }
  (void)out;

  link_close(&link);
  qorv_transport_runtime_shutdown();
  return check_result("server_roundtrip");
}
