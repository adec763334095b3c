/* A server session whose client sends CACHE_PUT, a message the server role keeps for its own use:
 * the wait that reads it fails, and every later wait returns the status of a session whose events
 * have ended for good, at once, so that a host retrying its wait learns to stop (instead of
 * failing millions of times a second). */
#include "check.h"
#include "scripted_client.h"
#include "transport_support.h"

static QorvFfiStatus await_one(QorvHandle session, uint32_t timeout_ms) {
  QorvAwaitEventsRequest r;
  QorvEventRecord event;
  uint32_t count = 0;
  memset(&r, 0, sizeof r);
  r.session = session;
  r.max_events = 4;
  r.timeout_ms = timeout_ms;
  return qorv_server_await_events(r, &event, 1, &count);
}

int main(int argc, char** argv) {
  ScriptedLink link;
  QorvHandle server, accept, session;
  ScriptedFrame ack;
  uint8_t status, meta[40], frame[128];
  uint32_t code, sid, len;

  link_open(&link, argc, argv);
  CHECK_OK(qorv_server_bind(bind_request(link.listener, 1), &server));
  CHECK_OK(qorv_server_accept_begin(accept_request(server, 2), &accept));
  CHECK_OK(link_connect(&link));
  hello_and_open(link.client);
  read_open_ack(link.client, &status, &code, &sid, &ack);
  CHECK(status == 0 && sid != 0);
  session = wait_and_claim_session(accept, 3);

  /* Nothing yet: a plain time-out, which a host may retry. */
  CHECK_STATUS(await_one(session, 50), 5, 4, 0, 1);

  memset(meta, 0, sizeof meta);
  len = scripted_frame(frame, 20 /* CACHE_PUT */, sid, 0, meta, sizeof meta, NULL, 0);
  CHECK_OK(write_one_frame(link.client, frame, len));
  CHECK_STATUS(await_one(session, 10000), 3, 4, 0, 105);
  /* From now on the session yields nothing ever again, and every wait says so at once. */
  for (int i = 0; i < 3; ++i) CHECK_STATUS(await_one(session, 60000), 3, 4, 0, 147);

  link_close(&link);
  qorv_transport_runtime_shutdown();
  return check_result("server_blocked_events");
}
