// Hello and session open: one CLIENT_HELLO per connection, each open its own acknowledgement, every
// acknowledgement check with its text, resume from a ticket, and answers owed to abandoned
// requests never taken by a later one.
#include <gtest/gtest.h>

#include "client_fixture.hpp"
#include "core/bytes.hpp"
#include "support/client_session_access.hpp"

namespace qorv::test {
namespace {

using Access = runtime::QorvClientSessionTestAccess;

using runtime::QorvSessionRecoveryTicket;
using ClientOpenTest = ClientFixture;

// Each case pairs raw bytes with the exact string expected. A lead byte followed by continuation
// bytes it accepts, then cut short, counts as one invalid prefix. A byte that cannot follow its
// lead ends the prefix there, and the bytes after it are judged again on their own.
TEST(ClientTextTest, ReplacesInvalidUtf8SequencesOneForEachMaximalPrefix) {
  // The three bytes that replace one invalid prefix. Cases repeat it once for each replacement
  // they expect, so a wrong count shows up as a string of the wrong length.
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    Bytes in;
    std::string out;
  } cases[] = {
      {{'n', 'o'}, "no"},
      {{0xC3, 0xA9}, "\xC3\xA9"},
      {{0xFF, 'a'}, fffd + "a"},
      {{0xE2, 0x82, 'x'}, fffd + "x"},           // truncated three-byte sequence, one replacement
      {{0xED, 0xA0, 0x80}, fffd + fffd + fffd},  // surrogate: the lead alone is its prefix
      {{0xF0, 0x9F, 0x98}, fffd},                // cut at the end
      {{0xC0, 0xAF}, fffd + fffd},               // overlong
  };
  // The first two cases show valid input, one and two bytes wide, coming back byte for byte.
  for (const auto& c : cases) EXPECT_EQ(runtime::utf8_lossy(c.in), c.out);
}

TEST(ClientCacheBitmapTest, KindKSetsBitKMinusOne) {
  auto kinds = *CacheObjectKind::try_from_u32_list(std::vector<std::uint32_t>{1, 3, 9});
  // Each kind k sets bit k - 1, so kinds 1, 3 and 9 set bits 0, 2 and 8: 0x001 + 0x004 + 0x100 =
  // 0x0105.
  EXPECT_EQ(*runtime::cache_object_bitmap(kinds), 0x0105);
}

TEST_F(ClientOpenTest, ConstructionSendsNothing) {
  // Creating the client starts no handshake. The peer sees nothing for 50 ms and the client end
  // counts no written frames, so the CLIENT_HELLO waits for the first open.
  EXPECT_TRUE(peer->nothing_within(std::chrono::milliseconds(50)));
  EXPECT_EQ(client_end->frames_written(), 0u);
}

TEST_F(ClientOpenTest, ConcurrentOpensSendOneHelloAndEachGetsItsOwnAcknowledgement) {
  // The peer answers every hello and open by itself. The ids checked below, 10 through 15, show
  // that it grants one id per open, starting from the number given.
  serve_opens(10);
  std::vector<std::future<Result<QorvClientSession>>> opens;
  // All six opens are spawned before any is waited on, so they contend at the same moment for the
  // hello that has not yet gone out and for the open exchange.
  for (int i = 0; i < 6; ++i) opens.push_back(ctx.spawn(client->open_session_with({})));
  std::set<std::uint32_t> ids;
  for (auto& f : opens) {
    // The futures are waited on in spawn order, and a failed open reports its message through the
    // assertion that follows.
    auto session = TwoThreadContext::wait(std::move(f));
    ASSERT_TRUE(session.has_value()) << session.error().message();
    ids.insert(session->session_id());
    // Each session is registered under its own granted id and its lifecycle copy knows it.
    ASSERT_NE(session->lifecycle().session(session->session_id()), nullptr);
  }
  // A set drops duplicates, so six distinct ids mean no acknowledgement was handed to two opens
  // and none was lost.
  EXPECT_EQ(ids, (std::set<std::uint32_t>{10, 11, 12, 13, 14, 15}));
  // One CLIENT_HELLO served all six opens, and the hello stays established afterwards.
  EXPECT_EQ(hellos_seen(), 1u);
  EXPECT_TRUE(ctx.run(client->hello_established()));
}

TEST_F(ClientOpenTest, SendsTheHelloAndOpenRecordsWithTheirDefaults) {
  // Without serve_opens the test answers each request itself, so it can inspect every outbound
  // record before the next step happens.
  auto session_future = ctx.spawn(client->open_session_with({}));
  const auto hello_frame = peer->expect(MessageType::ClientHello);
  // The hello goes out before any session exists, under session id 0.
  EXPECT_EQ(hello_frame.header.session_id, 0u);
  const auto hello = *ClientHelloMetadata::parse(hello_frame.metadata);
  // The decoded hello fields are compared with the values an empty configuration produces.
  EXPECT_EQ(hello.supported_profile_bitmap, 3u);
  EXPECT_EQ(hello.supported_payload_kind_bitmap, 0x73u);
  EXPECT_EQ(hello.client_hello_value_34, 1u);
  EXPECT_EQ(hello.client_hello_value_46, 500u);
  // The SESSION_OPEN is expected only after this acknowledgement, and peer->expect waits for it.
  ASSERT_TRUE(peer->send(hello_ack_frame()).has_value());
  const auto open_frame = peer->expect(MessageType::SessionOpen);
  // The whole 48-byte record is compared, so a record of another size, or any field the client
  // sets beyond these stores, fails the test. The stores place each expected value at its offset
  // in a zeroed record.
  Bytes expected(48, 0);
  store_u16(expected, 4, 2);
  store_u8(expected, 6, 1);
  store_u32(expected, 8, 0x1001);
  store_u32(expected, 12, 3);
  store_u32(expected, 16, 500);
  store_u16(expected, 20, 4);
  store_u32(expected, 24, 30000);
  EXPECT_EQ(open_frame.metadata, expected);
  // A plain open sends no resume token, so the frame carries no body.
  EXPECT_TRUE(open_frame.body.empty());
  // accepted_ack(3) grants session 3, which is the id the session must then report.
  ASSERT_TRUE(peer->send(open_ack_frame(accepted_ack(3))).has_value());
  auto session = TwoThreadContext::wait(std::move(session_future));
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->session_id(), 3u);
  // This acknowledgement carries no resume flag, window or token, so no ticket is kept.
  EXPECT_FALSE(session->recovery_ticket().has_value());
  // min(requested 4, acknowledged 4)
  EXPECT_EQ(Access::pre_submit_deadlines(*session).limit(), 4u);
}

// Every acknowledgement check in its order, with its text; each case on a fresh connection.
TEST(ClientOpenAckTest, EveryCheckFailsWithItsOwnError) {
  // Each case supplies the answer to the open, the configuration for that open, and the error kind
  // and text the open must end with. An empty text pins only the kind.
  struct Case {
    const char* name;
    std::function<RuntimePacket()> answer;
    QorvClientConfig config;
    RuntimeErrorKind kind;
    std::string text;  // the full message
  };
  // Builds a valid accepting acknowledgement for session 5 and lets the case change its fields and
  // body before framing. Each case therefore departs from a good answer in the one way it tests.
  const auto with = [](auto change) {
    auto ack = accepted_ack(5);
    Bytes body;
    change(ack, body);
    return open_ack_frame(ack, body);
  };
  QorvClientConfig small_capacity;
  // A capacity of 16 lies below the 24-byte token of the capacity case, which otherwise passes
  // every earlier check.
  small_capacity.resume_token_capacity = 16;
  const std::vector<Case> cases = {
      {"another type",
       [] { return close_ack_frame(0, 2); },
       {},
       RuntimeErrorKind::UnexpectedMessage,
       "unexpected runtime message: client expected SESSION_OPEN_ACK"},
      {"unparsable",
       [] { return make_frame(MessageType::SessionOpenAck, Bytes(10, 0)); },
       {},
       RuntimeErrorKind::Protocol,
       ""},
      {"recovery rule",
       [&] {
         return with([](auto& a, Bytes& b) {
           a.session_ack_flags = 1;  // resume enabled without window or token
           (void)b;
         });
       },
       {},
       RuntimeErrorKind::Protocol,
       ""},
      {"length overflow",
       [&] {
         return with([](auto& a, Bytes&) {
           // 4'294'967'280 + 32 = 4'294'967'312, which is beyond the 32-bit maximum of
           // 4'294'967'295. The summed token and extension lengths therefore overflow, and the
           // client reports that before comparing them with the body.
           a.resume_token_len = 4'294'967'280u;
           a.extension_len = 32;
         });
       },
       {},
       RuntimeErrorKind::UnexpectedMessage,
       "unexpected runtime message: SESSION_OPEN_ACK body length overflows"},
      {"length mismatch",
       [&] { return with([](auto& a, Bytes& b) { a.resume_token_len = 4, b = Bytes(3, 1); }); },
       {},
       RuntimeErrorKind::UnexpectedMessage,
       "unexpected runtime message: SESSION_OPEN_ACK body length does not match token and "
       "extension lengths"},
      {"rejected",
       [&] {
         return with([](auto& a, Bytes& b) {
           // A refusal arrives as status 1 with session id 0. Its extension body becomes the text
           // after the colon, and the code 0x10002 prints in decimal as 65538.
           a.session_id = 0;
           a.session_status = 1;
           a.session_error_code = 0x10002;
           a.extension_len = 2;
           b = Bytes{'n', 'o'};
         });
       },
       {},
       RuntimeErrorKind::SessionOpenRejected,
       "session open rejected with code 65538: no"},
      {"extension on accept",
       [&] { return with([](auto& a, Bytes& b) { a.extension_len = 2, b = Bytes(2, 0); }); },
       {},
       RuntimeErrorKind::UnexpectedMessage,
       "unexpected runtime message: accepted SESSION_OPEN_ACK has an unsupported extension body"},
      {"token above capacity",
       [&] {
         return with([](auto& a, Bytes& b) {
           // Flag 1 together with a window and a token length meets the recovery rule, so the
           // failure falls on the capacity check alone.
           a.session_ack_flags = 1;
           a.resume_window_ms = 1000;
           a.resume_token_len = 24;
           b = Bytes(24, 7);
         });
       },
       small_capacity, RuntimeErrorKind::UnexpectedMessage,
       "unexpected runtime message: SESSION_OPEN_ACK resume token exceeds client capacity"},
      {"lifecycle refuses id 0",
       [&] { return with([](auto& a, Bytes&) { a.session_id = 0; }); },
       {},
       RuntimeErrorKind::Protocol,
       ""},
  };
  // Every case builds its own context, transport pair, peer and client, so a failed handshake
  // cannot leave state behind for the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TwoThreadContext ctx;
    auto [near, far] = MemoryTransport::make_pair();
    ScriptedPeer peer(ctx, std::move(far));
    // The answer frame is built once, outside the responder, and the responder captures it by
    // copy.
    auto answer = c.answer();
    // CLIENT_HELLO always gets a good acknowledgement, so only the open's answer is under test.
    // Any other type gets no reply.
    peer.set_responder(
        [answer](const RuntimePacket& f) -> std::optional<std::vector<RuntimePacket>> {
          if (f.header.message_type == MessageType::ClientHello)
            return std::vector{hello_ack_frame()};
          if (f.header.message_type == MessageType::SessionOpen) return std::vector{answer};
          return std::nullopt;
        });
    auto client = QorvClient::from_boxed_transport(std::move(near));
    auto result = ctx.run(client->open_session_with(c.config));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), c.kind) << result.error().message();
    // Cases whose text is empty fix only the kind of the error.
    if (!c.text.empty()) {
      EXPECT_EQ(result.error().message(), c.text);
    }
    // A failed open leaves no session on the client's record.
    EXPECT_TRUE(ctx.run(client->lifecycle_snapshot()).sessions().empty());
    client.reset();
  }
}

TEST(ClientHelloAckTest, EveryCheckFailsWithItsOwnErrorAndLeavesTheHelloUnestablished) {
  auto outside = good_hello_ack();
  // Bit 0x4 lies outside the offered profile bitmap 3, which has only bits 0 and 1 set.
  outside.accepted_profile_bitmap = 0x4;
  // The cases are: a frame of another type; a valid record followed by a body although no
  // extension is declared; a 12-byte record; and an acknowledgement that picks a profile the hello
  // did not offer.
  const std::vector<std::pair<RuntimePacket, std::string>> cases = {
      {open_ack_frame(accepted_ack(1)),
       "unexpected runtime message: client expected SERVER_HELLO_ACK"},
      {make_frame(MessageType::ServerHelloAck, vec(*good_hello_ack().to_bytes()), {1}),
       "unexpected runtime message: SERVER_HELLO_ACK body must be empty without extensions"},
      {make_frame(MessageType::ServerHelloAck, Bytes(12, 0)), ""},
      {hello_ack_frame(outside), ""},
  };
  for (const auto& [answer, text] : cases) {
    SCOPED_TRACE(text);
    TwoThreadContext ctx;
    auto [near, far] = MemoryTransport::make_pair();
    ScriptedPeer peer(ctx, std::move(far));
    auto client = QorvClient::from_boxed_transport(std::move(near));
    auto opening = ctx.spawn(client->open_session_with({}));
    // No responder is set, so the test sends the answer under check itself once the hello has gone
    // out.
    peer.expect(MessageType::ClientHello);
    ASSERT_TRUE(peer.send(answer).has_value());
    auto failed = TwoThreadContext::wait(std::move(opening));
    ASSERT_FALSE(failed.has_value());
    if (text.empty()) {
      EXPECT_EQ(failed.error().kind(), RuntimeErrorKind::Protocol) << failed.error().message();
    } else {
      EXPECT_EQ(failed.error().message(), text);
    }
    EXPECT_FALSE(ctx.run(client->hello_established()));
    // After a failed hello the open goes no further, so no SESSION_OPEN follows it.
    EXPECT_TRUE(peer.nothing_within(std::chrono::milliseconds(20)));
    client.reset();
  }
}

TEST_F(ClientOpenTest, AcceptedTokenBecomesTheSessionTicket) {
  serve_opens();
  auto ack = accepted_ack(4);
  ack.session_ack_flags = 1;
  ack.resume_window_ms = 9000;
  ack.resume_token_len = 24;
  const Bytes token(24, 0x5A);
  // This responder replaces the one serve_opens set and answers every non-hello frame with the
  // token-bearing acknowledgement. It captures ack and token by reference, and both outlive the
  // open.
  peer->set_responder([&](const RuntimePacket& f) -> std::optional<std::vector<RuntimePacket>> {
    if (f.header.message_type == MessageType::ClientHello) return std::vector{hello_ack_frame()};
    return std::vector{open_ack_frame(ack, token)};
  });
  auto session = open();
  const auto ticket = session.recovery_ticket();
  ASSERT_TRUE(ticket.has_value());
  EXPECT_EQ(ticket->session_id, 4u);
  EXPECT_EQ(ticket->resume_window_ms, 9000u);
  EXPECT_EQ(ticket->resume_token, token);
  // No operation has been submitted on this session yet, so the ticket carries no highest
  // operation id.
  EXPECT_FALSE(ticket->highest_operation_id.has_value());
}

TEST_F(ClientOpenTest, FailedHelloIsSentAgainByTheNextOpen) {
  auto bad = good_hello_ack();
  bad.accepted_profile_bitmap = 0x4;  // a profile the hello did not offer
  auto first = ctx.spawn(client->open_session_with({}));
  peer->expect(MessageType::ClientHello);
  ASSERT_TRUE(peer->send(hello_ack_frame(bad)).has_value());
  auto failed = TwoThreadContext::wait(std::move(first));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), RuntimeErrorKind::Protocol);
  // The failed hello leaves nothing established, so the next open has to start the handshake over.
  EXPECT_FALSE(ctx.run(client->hello_established()));
  EXPECT_TRUE(peer->nothing_within(std::chrono::milliseconds(20)));  // no SESSION_OPEN went out

  // serve_opens now answers both requests of the next open.
  serve_opens();
  auto session = open();
  EXPECT_EQ(hellos_seen(), 1u);  // the second open's own CLIENT_HELLO
}

TEST_F(ClientOpenTest, LaterOpenMayNotWidenTheEstablishedCacheKinds) {
  serve_opens();
  QorvClientConfig kind1;
  kind1.cache_object_kinds = *CacheObjectKind::try_from_u32_list(std::vector<std::uint32_t>{1});
  auto first = open(kind1);
  QorvClientConfig kind12;
  kind12.cache_object_kinds = *CacheObjectKind::try_from_u32_list(std::vector<std::uint32_t>{1, 2});
  // Frames written so far; the refused open must leave this count unchanged.
  const auto written = client_end->frames_written();
  // kind12 adds kind 2, which the hello sent for kind1 did not offer, so the client refuses before
  // writing anything.
  auto refused = ctx.run(client->open_session_with(kind12));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "unexpected runtime message: session cache hints exceed the established CLIENT_HELLO "
            "capability");
  EXPECT_EQ(client_end->frames_written(), written);  // nothing sent
  // A set equal to the established one and an empty set are both accepted, and neither sends a
  // second hello.
  auto again = open(kind1);
  auto none = open({});
  EXPECT_EQ(hellos_seen(), 1u);
}

TEST_F(ClientOpenTest, ResumeSendsTheTicketWhateverTheConfigurationSays) {
  QorvSessionRecoveryTicket ticket;
  ticket.session_id = 9;
  ticket.resume_token = Bytes{1, 2, 3, 4, 5};
  ticket.resume_window_ms = 500;
  ticket.highest_operation_id = 5;
  QorvClientConfig config;
  // Both the requested id 77 and the cleared flags are overridden by the ticket, as the checks on
  // the hello and open records show.
  config.requested_session_id = 77;
  config.session_flags = 0;

  auto resumed = ctx.spawn(client->resume_session_with(ticket, config));
  const auto hello = *ClientHelloMetadata::parse(peer->expect(MessageType::ClientHello).metadata);
  // The hello already carries the ticket's session id 9.
  EXPECT_EQ(hello.client_hello_value_52, 9u);
  ASSERT_TRUE(peer->send(hello_ack_frame()).has_value());
  const auto open_frame = peer->expect(MessageType::SessionOpen);
  const auto open = *SessionOpenMetadata::parse(open_frame.metadata);
  EXPECT_EQ(open.requested_session_id, 9u);
  EXPECT_EQ(open.open_value_40, 9u);
  // Flag 1 is set even though the configuration cleared every flag, and the token length matches
  // the 5 token bytes sent as the body.
  EXPECT_EQ(open.session_flags, 1u);
  EXPECT_EQ(open.resume_token_len, 5u);
  EXPECT_EQ(open_frame.body, ticket.resume_token);

  auto ack = accepted_ack(9);
  // Status 3 marks the session as resumed; the lifecycle records it as OpenResumed below.
  ack.session_status = 3;
  ack.session_ack_flags = 1;
  ack.resume_window_ms = 700;
  ack.resume_token_len = 3;
  ASSERT_TRUE(peer->send(open_ack_frame(ack, Bytes{7, 7, 7})).has_value());
  auto session = TwoThreadContext::wait(std::move(resumed));
  ASSERT_TRUE(session.has_value()) << session.error().message();
  const auto fresh = session->recovery_ticket();
  ASSERT_TRUE(fresh.has_value());
  // The highest operation id 5 carries over from the old ticket, while the token and window come
  // from the new acknowledgement.
  EXPECT_EQ(fresh->highest_operation_id, std::optional<std::uint64_t>(5));
  EXPECT_EQ(fresh->resume_token, (Bytes{7, 7, 7}));
  EXPECT_EQ(session->lifecycle().session(9)->state, SessionLifecycleState::OpenResumed);
}

// ---- answers owed to abandoned requests ----

// The session an abandoned open was granted has no owner: the client closes it rather than hold
// the server's frames for it until the connection ends.
void expect_unowned_session_closed(ScriptedPeer& peer, std::uint32_t session_id) {
  // The close goes out on the unowned session's own id, and that id is repeated in close_value_20
  // beside a fixed close reason.
  const auto close_frame = peer.expect(MessageType::SessionClose);
  EXPECT_EQ(close_frame.header.session_id, session_id);
  const auto close = SessionCloseMetadata::parse(close_frame.metadata);
  ASSERT_TRUE(close.has_value());
  EXPECT_EQ(close->close_reason, 1u);
  EXPECT_EQ(close->close_value_20, session_id);
}

TEST_F(ClientOpenTest, AbandonedOpenAnswerIsSettledByTheNextOpenWhichClosesItsSession) {
  serve_opens();
  auto first = open();
  // Clearing the responder leaves the abandoned open's answer to be sent by hand.
  peer->set_responder(nullptr);
  auto abandoned = start_abandonable<Result<QorvClientSession>>(
      ctx, [c = client] { return c->open_session_with({}); });
  peer->expect(MessageType::SessionOpen);
  // The open is cancelled after its SESSION_OPEN went out, so an acknowledgement is still owed on
  // the wire.
  abandoned.cancel();
  EXPECT_FALSE(abandoned.result().has_value());
  // The abandoned open's answer arrives after its caller gave up, with a frame for its session
  // that the driver holds until the session is settled.
  ASSERT_TRUE(peer->send(open_ack_frame(accepted_ack(50))).has_value());
  ASSERT_TRUE(peer->send(close_ack_frame(50, 0)).has_value());

  // The next open first takes the acknowledgement owed for 50 and closes that session. Only then
  // does it send its own SESSION_OPEN, so its request is not answered by the abandoned open's
  // reply.
  auto next = ctx.spawn(client->open_session_with({}));
  expect_unowned_session_closed(*peer, 50);
  // Its acknowledgement arrives for a session this side has let go: dropped quietly.
  ASSERT_TRUE(peer->send(close_ack_frame(50, 2)).has_value());
  peer->expect(MessageType::SessionOpen);
  ASSERT_TRUE(peer->send(open_ack_frame(accepted_ack(51))).has_value());
  // The open resolves with 51, its own grant, and not with the 50 the abandoned open was owed.
  auto session = TwoThreadContext::wait(std::move(next));
  ASSERT_TRUE(session.has_value()) << session.error().message();
  EXPECT_EQ(session->session_id(), 51u);
}

TEST_F(ClientOpenTest, AbandonedHelloIsSettledByItsLateAnswerNeverSentTwice) {
  auto abandoned = start_abandonable<Result<QorvClientSession>>(
      ctx, [c = client] { return c->open_session_with({}); });
  // The CLIENT_HELLO is out before the cancel, so its acknowledgement is still owed.
  peer->expect(MessageType::ClientHello);
  abandoned.cancel();
  EXPECT_FALSE(abandoned.result().has_value());

  // This open must wait for the abandoned hello's answer rather than send a hello of its own.
  auto next = ctx.spawn(client->open_session_with({}));
  // A connection-scope FLOW_UPDATE is not an answer.
  FlowUpdateMetadata flow;
  ASSERT_TRUE(peer->send(make_frame(MessageType::FlowUpdate, vec(*flow.to_bytes()))).has_value());
  EXPECT_TRUE(peer->nothing_within(std::chrono::milliseconds(30)));  // no second CLIENT_HELLO
  // The late hello acknowledgement settles the abandoned hello and establishes the hello for this
  // open.
  ASSERT_TRUE(peer->send(hello_ack_frame()).has_value());
  peer->expect(MessageType::SessionOpen);
  ASSERT_TRUE(peer->send(open_ack_frame(accepted_ack(2))).has_value());
  auto session = TwoThreadContext::wait(std::move(next));
  ASSERT_TRUE(session.has_value()) << session.error().message();
  EXPECT_TRUE(ctx.run(client->hello_established()));
}

// A frame taken as a request's answer settles that request whatever its type: after a hello or an
// open answered with a frame of another type, the next open sends its own request (CLIENT_HELLO
// again for a failed hello) and takes the next frame as its answer.
TEST_F(ClientOpenTest, AnswerOfAnotherTypeSettlesItsRequest) {
  // Each case names the request that gets a wrong answer, the frame sent in its place, and the
  // text the failing open must report.
  struct Case {
    const char* name;
    MessageType asked;
    RuntimePacket wrong;
    std::string text;
  } cases[] = {
      {"hello answered by an open acknowledgement", MessageType::ClientHello,
       make_frame(MessageType::SessionOpenAck, vec(*accepted_ack(40).to_bytes())),
       "unexpected runtime message: client expected SERVER_HELLO_ACK"},
      {"open answered by a hello acknowledgement", MessageType::SessionOpen, hello_ack_frame(),
       "unexpected runtime message: client expected SESSION_OPEN_ACK"},
  };
  // Ids granted to the recovering opens: 60 for the first case and 61 for the second.
  std::uint32_t granted = 60;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer->set_responder(nullptr);
    // The first case's last open leaves the hello established for the second.
    auto failing = ctx.spawn(client->open_session_with({}));
    peer->expect(c.asked);
    ASSERT_TRUE(peer->send(c.wrong).has_value());
    auto failed = TwoThreadContext::wait(std::move(failing));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), c.text);

    // A hello answered wrongly leaves the hello unestablished. An open answered wrongly leaves the
    // hello that was established earlier in place.
    EXPECT_EQ(ctx.run(client->hello_established()), c.asked == MessageType::SessionOpen);

    auto next = ctx.spawn(client->open_session_with({}));
    if (c.asked == MessageType::ClientHello) {
      peer->expect(MessageType::ClientHello);  // sent again
      ASSERT_TRUE(peer->send(hello_ack_frame()).has_value());
    }
    peer->expect(MessageType::SessionOpen);
    ASSERT_TRUE(peer->send(open_ack_frame(accepted_ack(granted))).has_value());
    auto session = TwoThreadContext::wait(std::move(next));
    ASSERT_TRUE(session.has_value()) << session.error().message();
    EXPECT_EQ(session->session_id(), granted++);
    // Nothing is left outstanding: the wrong frame settled its own request, and each recovering
    // open took its own answer.
    EXPECT_TRUE(peer->nothing_within(std::chrono::milliseconds(20)));
  }
}

TEST_F(ClientOpenTest, OpenAbandonedWhileWaitingForTheOpenLockChangesNothing) {
  serve_opens();
  auto first = open();
  peer->set_responder(nullptr);
  auto holder = ctx.spawn(client->open_session_with({}));
  peer->expect(MessageType::SessionOpen);  // the first open holds the open lock
  // This open queues behind the open lock held by the first, so it sends nothing before it is
  // cancelled.
  auto waiting = start_abandonable<Result<QorvClientSession>>(
      ctx, [c = client] { return c->open_session_with({}); });
  EXPECT_TRUE(peer->nothing_within(std::chrono::milliseconds(20)));
  waiting.cancel();
  EXPECT_FALSE(waiting.result().has_value());
  // The acknowledgement for 70 goes to the open holding the lock. The cancelled waiter is owed
  // nothing because it never sent a request.
  ASSERT_TRUE(peer->send(open_ack_frame(accepted_ack(70))).has_value());
  auto held = TwoThreadContext::wait(std::move(holder));
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->session_id(), 70u);
  // After the cancellation the next open runs its own exchange as usual and gets 71.
  serve_opens(71);
  EXPECT_EQ(open().session_id(), 71u);
}

// The session carries what its acknowledgement said about resumption, so a resume learns whether
// it resumed or the server made a new session (it did not know the token) and with which window.
TEST(ClientRecoveryOutcomeTest, SessionCarriesTheOutcomeItsAcknowledgementGave) {
  using runtime::QorvSessionRecoveryTicket;
  QorvSessionRecoveryTicket ticket;
  ticket.session_id = 9;
  ticket.resume_token = Bytes{1, 2, 3};
  ticket.resume_window_ms = 500;
  struct Case {
    const char* name;
    bool resume;
    std::uint8_t status;
    std::uint32_t window;  // with a token when not 0
    SessionRecoveryOutcome expected;
  };
  const std::vector<Case> cases = {
      {"plain open", false, 0, 0, {SessionRecoveryOutcome::NotResumable, 0}},
      {"open with resumption", false, 0, 4000, {SessionRecoveryOutcome::ResumeEnabled, 4000}},
      {"resumed", true, 3, 700, {SessionRecoveryOutcome::Resumed, 700}},
      {"token ignored, new session", true, 0, 900, {SessionRecoveryOutcome::ResumeEnabled, 900}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TwoThreadContext ctx;
    auto [near, far] = MemoryTransport::make_pair();
    ScriptedPeer peer(ctx, std::move(far));
    auto client = QorvClient::from_boxed_transport(std::move(near));
    // A resume is answered on the ticket's id 9, and a plain open is granted 12.
    auto ack = accepted_ack(c.resume ? 9 : 12);
    ack.session_status = c.status;
    Bytes token;
    // A window of 0 stands for no resumption: the acknowledgement then carries no flag, window or
    // token.
    if (c.window != 0) {
      ack.session_ack_flags = kSessionAckFlagResumeEnabled;
      ack.resume_window_ms = c.window;
      ack.resume_token_len = 2;
      token = Bytes{4, 4};
    }
    peer.set_responder([&](const RuntimePacket& f) -> std::optional<std::vector<RuntimePacket>> {
      if (f.header.message_type == MessageType::ClientHello) return std::vector{hello_ack_frame()};
      return std::vector{open_ack_frame(ack, token)};
    });
    QorvClientConfig config;
    // The configuration asks for resumption only when the case's acknowledgement grants it.
    config.session_flags = c.window != 0 ? kSessionFlagAllowResume : 0;
    auto session = c.resume ? ctx.run(client->resume_session_with(ticket, config))
                            : ctx.run(client->open_session_with(config));
    ASSERT_TRUE(session.has_value()) << session.error().message();
    // The outcome pairs a kind with a window. The window is 0 for a plain open and the
    // acknowledgement's window otherwise. A resume answered with status 0 is a new session with
    // resumption enabled.
    EXPECT_EQ(session->recovery_outcome(), c.expected);
    *session = QorvClientSession();
    client.reset();
  }
}

}  // namespace
}  // namespace qorv::test
