/* An open whose answer never comes in time (the server's admission never completes) returns the
 * time-out after the fixed 30,000 ms. Its late answer then belongs to nobody: the next open on the
 * connection closes the session it granted with SESSION_CLOSE and gets its own answer, not the
 * stale one. */
#define _POSIX_C_SOURCE 200809L

#include "check.h"
#include "scripted_peer.h"
#include "transport_support.h"

int main(int argc, char** argv) {
  TestPki pki = load_pki(argc, argv);
  PeerPair* pp = (PeerPair*)calloc(1, sizeof(PeerPair));
  PeerFrame* f = (PeerFrame*)calloc(1, sizeof(PeerFrame));
  const uint8_t token[4] = {1, 2, 3, 4};
  AsyncCall call;
  OpenAck ack;
  if (!peer_pair_open(pp, &pki, 400)) return check_result("client_open_abandoned");

  memset(&call, 0, sizeof call);
  call.kind = CALL_OPEN;
  call.open = open_request(pp->client, 401);
  run_async(&call);
  if (PEER_EXPECT(pp, T_CLIENT_HELLO, f)) peer_send_hello_ack(pp);
  PEER_EXPECT(pp, T_SESSION_OPEN, f);
  CHECK_STATUS(join_async(&call), 5, 4, 0, 1);

  /* The late answer: a session without resumption. */
  memset(&ack, 0, sizeof ack);
  ack.session_id = 3;
  peer_send_open_ack(pp, ack);

  memset(&call, 0, sizeof call);
  call.kind = CALL_OPEN;
  call.open = open_request(pp->client, 402);
  call.open.session_flags = 1;
  run_async(&call);
  if (PEER_EXPECT(pp, T_SESSION_CLOSE, f)) {
    CHECK(f->session_id == 3 && get_u32(f->meta + 20) == 3);
    peer_send_close_ack(pp, 3); /* dropped quietly: the client let that session go */
  }
  if (PEER_EXPECT(pp, T_SESSION_OPEN, f)) {
    CHECK(f->meta[7] == 1);
    ack.session_id = 4;
    ack.resume_window_ms = 3000;
    ack.token = token;
    ack.token_len = 4;
    peer_send_open_ack(pp, ack);
  }
  CHECK_OK(join_async(&call));
  CHECK(call.session.kind == 2 && call.session.id == 402);

  /* The session is the one this open was granted: its ticket names session 4 (the stale answer
   * carried no token at all). */
  QorvHandle buffer;
  QorvBufferView view;
  CHECK_OK(qorv_client_session_recovery_ticket(call.session, &buffer, &view));
  CHECK(view.len == 32 && get_u32(view.data + 8) == 4 && get_u32(view.data + 16) == 3000);
  CHECK_OK(qorv_buffer_release(buffer));
  CHECK_OK(peer_close_session(pp, call.session, 4));
  /* The handle of the abandoned open was never made. */
  CHECK_STATUS(qorv_client_close(handle_of(2, 401, 1)), 2, 5, 0, 2);

  peer_pair_close(pp);
  free(f);
  free(pp);
  CHECK_OK(qorv_transport_runtime_shutdown());
  free_pki(&pki);
  return check_result("client_open_abandoned");
}
