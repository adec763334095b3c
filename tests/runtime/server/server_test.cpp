// The server object: accepting connections and sessions, the listener rotation, a failed listener
// closing the set, the deadline form, and a connection completed in the same instant as a session.
#include "runtime/server/server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/client/client.hpp"
#include "server_test_support.hpp"

namespace qorv::test::server {
namespace {

using runtime::FramedTransport;
using runtime::QorvServer;
using runtime::QorvServerConfig;
using runtime::QorvServerOperation;
using runtime::Result;
using runtime::Task;

// A listener that hands out connections pushed by the test; an accept that is abandoned while
// `stubborn` is set still completes (as a listener whose handshake finished in that instant).
class PushListener final : public runtime::FramedListener {
 public:
  // Shared by every listener made from one `Pushed` and by the test thread; `mutex` guards both
  // fields, and `ready` is served front first, so a failure pushed after a connection is returned
  // only after that connection.
  struct State {
    std::mutex mutex;
    std::deque<Result<std::unique_ptr<FramedTransport>>> ready;
    bool stubborn = false;
  };
  explicit PushListener(std::shared_ptr<State> state) : state_(std::move(state)) {}
  runtime::RuntimeTransportKind transport_kind() const override {
    return runtime::RuntimeTransportKind::Quic;
  }
  Result<runtime::SocketAddress> local_addr() const override {
    return runtime::SocketAddress{boost::asio::ip::make_address("127.0.0.1"), 4433};
  }
  // Polls `ready` every millisecond on the coroutine's executor; an item already queued is
  // returned before cancellation is even looked at.
  Task<Result<std::unique_ptr<FramedTransport>>> accept() override {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    // Asio's automatic throw on cancellation is turned off so that the loop below decides for
    // itself whether a cancelled accept is abandoned (plain mode) or keeps polling until a
    // connection arrives (stubborn mode).
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->ready.empty()) {
          auto next = std::move(state_->ready.front());
          state_->ready.pop_front();
          co_return next;
        }
      }
      // A cancellation seen here ends the accept with operation_aborted unless `stubborn` is set,
      // in which case the loop goes on until an item is queued.
      const auto cancelled = (co_await boost::asio::this_coro::cancellation_state).cancelled();
      if (cancelled != boost::asio::cancellation_type::none) {
        std::lock_guard lock(state_->mutex);
        if (!state_->stubborn) {
          throw boost::system::system_error(boost::asio::error::operation_aborted);
        }
      }
      timer.expires_after(std::chrono::milliseconds(1));
      try {
        co_await timer.async_wait(boost::asio::use_awaitable);
      } catch (const boost::system::system_error&) {
        std::lock_guard lock(state_->mutex);
        if (!state_->stubborn) throw;
      }
    }
  }

 private:
  std::shared_ptr<State> state_;
};

// Test-side handle for one listener's state; `listener()` may be called more than once, and every
// listener it returns draws from the same queue.
struct Pushed {
  std::shared_ptr<PushListener::State> state = std::make_shared<PushListener::State>();
  std::unique_ptr<runtime::FramedListener> listener() {
    return std::make_unique<PushListener>(state);
  }
  // A new connection; returns the scripted client on its far end.
  std::unique_ptr<ScriptedPeer> connect(TwoThreadContext& ctx) {
    // The near end becomes the server's connection through the listener's queue, and the far end
    // is driven by the scripted client.
    auto [near, far] = MemoryTransport::make_pair();
    {
      std::lock_guard lock(state->mutex);
      state->ready.push_back(std::unique_ptr<FramedTransport>(std::move(near)));
    }
    return std::make_unique<ScriptedPeer>(ctx, std::move(far));
  }
  void fail(runtime::RuntimeError error) {
    std::lock_guard lock(state->mutex);
    state->ready.push_back(unexpected(std::move(error)));
  }
};

// Runs the accept on the context's other thread so that the test thread can act as the client
// while the accept waits. The server is captured by shared pointer so it stays alive for the
// accept. The default 0 is what these tests pass for an accept that waits until a session arrives.
std::future<Result<runtime::QorvServerSession>> start_accept(TwoThreadContext& ctx,
                                                             std::shared_ptr<QorvServer> server,
                                                             std::uint64_t deadline_ms = 0) {
  return ctx.spawn([server, deadline_ms] { return server->accept_with_options(deadline_ms); });
}

// Hello, hello ack, open and open ack in that order; the open ack is the answer returned.
OpenAnswer hello_and_open(ScriptedPeer& client, const SessionOpenMetadata& open = open_request()) {
  EXPECT_TRUE(client.send(hello_frame()).has_value());
  client.expect(MessageType::ServerHelloAck);
  EXPECT_TRUE(client.send(open_frame(open)).has_value());
  return read_open_ack(client);
}

TEST(QorvServerTest, AcceptsSessionsInOrderAndReturnsAQueuedOneAtOnce) {
  TwoThreadContext ctx;
  Pushed pushed;
  auto server = QorvServer::from_boxed_listener(pushed.listener(), QorvServerConfig{});
  ASSERT_TRUE(server->endpoints().contains(runtime::TransportId::Quic));
  EXPECT_EQ(server->local_addr()->port, 4433);

  // The accept starts before any connection is queued, so it has to wait for one.
  auto first = start_accept(ctx, server);
  auto client = pushed.connect(ctx);
  EXPECT_EQ(hello_and_open(*client).ack.session_id, 1u);
  // A second open on the same connection without a new hello; ids are handed out in order, 1 then
  // 2.
  ASSERT_TRUE(client->send(open_frame(open_request())).has_value());
  EXPECT_EQ(read_open_ack(*client).ack.session_id, 2u);
  // The ack goes out before the session is queued; the answer to a later probe shows that the
  // admission is complete.
  ASSERT_TRUE(client->send(probe_frame(1)).has_value());
  // Frames on the connection are handled in order, so the probe ack arriving means session 2's
  // admission has already finished.
  client->expect(MessageType::TransportProbeAck);
  auto one = TwoThreadContext::wait(std::move(first));
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->session_id(), 1u);
  // Session 2 was queued while nobody accepted: the next accept returns it at once, even with a
  // listener set that is already gone.
  pushed.fail(runtime::RuntimeError::internal("QUIC endpoint closed"));
  auto two = ctx.run(server->accept());
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->session_id(), 2u);
}

TEST(QorvServerTest, AFailedListenerClosesTheWholeSetForGood) {
  TwoThreadContext ctx;
  Pushed a;
  Pushed b;
  std::vector<runtime::BoundServerProvider> providers;
  providers.push_back(runtime::BoundServerProvider::from_listener(a.listener()));
  providers.push_back(runtime::BoundServerProvider::from_listener(b.listener()));
  auto server = QorvServer::from_bound_listeners(std::move(providers), QorvServerConfig{});
  EXPECT_FALSE(server->is_listener_set_closed());

  auto earlier = a.connect(ctx);
  // Listener a yields its connection first and the error second, so the accept that meets the
  // error has already taken `earlier`.
  a.fail(runtime::RuntimeError::internal("QUIC endpoint closed"));
  auto failed = ctx.run(server->accept());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), runtime::RuntimeError::internal("QUIC endpoint closed"));
  EXPECT_TRUE(server->is_listener_set_closed());
  // Once the set is closed, later accepts fail without touching either listener.
  auto next = ctx.run(server->accept());
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error().message(), "no server provider listener remains available");
  // The connection accepted before the failure keeps running.
  EXPECT_EQ(hello_and_open(*earlier).ack.session_status, 0u);
}

TEST(QorvServerTest, AnEmptyProviderListFailsTheFirstAccept) {
  TwoThreadContext ctx;
  // With no providers there is no local address and nothing to accept from, so the first accept
  // both fails and closes the set.
  auto server = QorvServer::from_bound_listeners({}, QorvServerConfig{});
  EXPECT_FALSE(server->local_addr().has_value());
  auto r = ctx.run(server->accept());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), runtime::RuntimeErrorKind::NoServerListener);
  EXPECT_TRUE(server->is_listener_set_closed());
}

TEST(QorvServerTest, DeadlineFormTimesOutWhileConnectionsKeepRunning) {
  TwoThreadContext ctx;
  Pushed pushed;
  auto server = QorvServer::from_boxed_listener(pushed.listener(), QorvServerConfig{});
  auto client = pushed.connect(ctx);
  // The client sends nothing during the 100 ms, so the accept takes the connection but no session
  // is admitted before the deadline.
  auto r = TwoThreadContext::wait(start_accept(ctx, server, 100));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "server accept timed out");
  // The connection taken during that accept is still served.
  EXPECT_EQ(hello_and_open(*client).ack.session_status, 0u);
  // `hello_and_open` above has now queued a session, so this accept returns it at once.
  auto queued = ctx.run(server->accept_with_options(0));
  ASSERT_TRUE(queued.has_value());
}

TEST(QorvServerTest, AcceptStablePrefersTheStartAndKeepsEveryCompletedAccept) {
  TwoThreadContext ctx;
  // A negative tag completes at once with an error; any other tag completes with one end of a
  // fresh memory pair.
  auto ready = [](int tag) -> Task<Result<std::unique_ptr<FramedTransport>>> {
    if (tag < 0) co_return unexpected(runtime::RuntimeError::internal("failed"));
    auto pair = MemoryTransport::make_pair();
    co_return std::unique_ptr<FramedTransport>(std::move(pair.first));
  };
  // Three tasks that are all complete at once, so only the start index decides which result comes
  // first.
  for (std::size_t start : {0u, 1u, 2u}) {
    SCOPED_TRACE(start);
    auto done = ctx.run(
        [&]()
            -> Task<std::vector<std::pair<std::size_t, Result<std::unique_ptr<FramedTransport>>>>> {
          std::vector<Task<Result<std::unique_ptr<FramedTransport>>>> accepts;
          accepts.push_back(ready(0));
          accepts.push_back(ready(1));
          accepts.push_back(ready(-1));
          co_return co_await runtime::accept_stable(std::move(accepts), start);
        }());
    ASSERT_FALSE(done.empty());
    // The first entry is the start index and each next one is the following index modulo 3; for
    // start 2 the order is 2, 0, 1.
    EXPECT_EQ(done.front().first, start);
    for (std::size_t i = 1; i < done.size(); ++i) {
      EXPECT_EQ(done[i].first, (done[i - 1].first + 1) % 3);
    }
  }
}

TEST(QorvServerTest, RotationCursorMovesPastTheWinningListener) {
  TwoThreadContext ctx;
  Pushed a;
  Pushed b;
  std::vector<runtime::BoundServerProvider> providers;
  providers.push_back(runtime::BoundServerProvider::from_listener(a.listener()));
  providers.push_back(runtime::BoundServerProvider::from_listener(b.listener()));
  auto server = QorvServer::from_bound_listeners(std::move(providers), QorvServerConfig{});
  // Both listeners report QUIC, so the endpoint map holds a single transport id.
  EXPECT_EQ(server->endpoints().size(), 1u);
  auto client_a = a.connect(ctx);
  auto accepting = start_accept(ctx, server);
  EXPECT_EQ(hello_and_open(*client_a).ack.session_status, 0u);
  ASSERT_TRUE(TwoThreadContext::wait(std::move(accepting)).has_value());
  // Listener 0 won, so the cursor moves to 1; after listener 1 wins below it wraps to 0 with two
  // listeners.
  EXPECT_EQ(server->accept_cursor(), 1u);
  auto client_b = b.connect(ctx);
  accepting = start_accept(ctx, server);
  EXPECT_EQ(hello_and_open(*client_b).ack.session_status, 0u);
  ASSERT_TRUE(TwoThreadContext::wait(std::move(accepting)).has_value());
  EXPECT_EQ(server->accept_cursor(), 0u);
}

// A connection whose accept completed in the same instant the accept took a session is served,
// not dropped: its hello is answered although no accept runs any more.
TEST(QorvServerTest, AConnectionCompletedWithTheWinningSessionIsServed) {
  TwoThreadContext ctx;
  Pushed pushed;
  auto server = QorvServer::from_boxed_listener(pushed.listener(), QorvServerConfig{});
  auto first = pushed.connect(ctx);
  auto accepting = start_accept(ctx, server);
  // The hello is answered before the flag is set, so the first connection was taken by an
  // ordinary, abandonable accept.
  ASSERT_TRUE(first->send(hello_frame()).has_value());
  first->expect(MessageType::ServerHelloAck);
  // From now on the listener's pending accept cannot be abandoned before it completes.
  {
    std::lock_guard lock(pushed.state->mutex);
    pushed.state->stubborn = true;
  }
  // Let the accept loop start its next listener accept, which is now stubborn.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(first->send(open_frame(open_request())).has_value());
  // The open admits session 1 and the server accept can finish, while the stubborn listener accept
  // is still pending.
  EXPECT_EQ(read_open_ack(*first).ack.session_status, 0u);
  // This connection completes that stubborn accept after the session has already won; its hello
  // being answered shows the server kept it.
  auto second = pushed.connect(ctx);
  auto session = TwoThreadContext::wait(std::move(accepting));
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->session_id(), 1u);
  ASSERT_TRUE(second->send(hello_frame()).has_value());
  second->expect(MessageType::ServerHelloAck);
}

// The real client against the server: open, submit, result, and a close the server acknowledges.
TEST(QorvServerTest, ServesTheRealClientFromOpenToClose) {
  TwoThreadContext ctx;
  Pushed pushed;
  auto server = QorvServer::from_boxed_listener(pushed.listener(), QorvServerConfig{});
  // Queued by hand rather than through `connect` because the far end goes to the real client, not
  // to a scripted peer.
  auto [near, far] = MemoryTransport::make_pair();
  {
    std::lock_guard lock(pushed.state->mutex);
    pushed.state->ready.push_back(std::unique_ptr<FramedTransport>(std::move(near)));
  }
  auto accepting = start_accept(ctx, server);
  auto client = runtime::QorvClient::from_boxed_transport(std::move(far));
  // The client's open runs on the test thread while the server's accept waits on the other thread;
  // both must succeed for the session to exist on each side.
  auto opened = ctx.run(client->open_session_with(runtime::QorvClientConfig{}));
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  auto accepted = TwoThreadContext::wait(std::move(accepting));
  ASSERT_TRUE(accepted.has_value());
  auto& server_session = *accepted;
  EXPECT_EQ(server_session.session_id(), 1u);

  FrameSubmitMetadata work;
  work.operation_id = 1;
  // Operation id 1 with body {5, 6}; the server must see that body as the operation's tail.
  ASSERT_TRUE(ctx.run(opened->submit(work, Bytes{5, 6}, 1, 0, 0, 0)).has_value());
  auto submitted = ctx.run(server_session.await_event());
  ASSERT_TRUE(submitted.has_value()) << submitted.error().message();
  // `std::get` throws if the event is not an operation, which fails the test.
  auto op = QorvServerOperation::from_event(
      std::get<runtime::QorvServerEvent::Operation>(std::move(submitted->value)));
  EXPECT_EQ(op->event().tail.first(), (Bytes{5, 6}));
  const Bytes answer{9};
  ASSERT_TRUE(ctx.run(op->send_result(server_session, ResultPushMetadata{}, answer)).has_value());
  auto result = ctx.run(opened->await_client_event_packet());
  ASSERT_TRUE(result.has_value()) << result.error().message();
  ASSERT_NE(result->runtime_event(), nullptr);
  EXPECT_EQ(result->runtime_event()->context.message_type, to_u8(MessageType::ResultPush));

  // The completion the result made comes first on the server's side.
  auto completed = ctx.run(server_session.await_event());
  ASSERT_TRUE(completed.has_value());
  ASSERT_TRUE(std::holds_alternative<runtime::QorvServerEvent::Lifecycle>(completed->value));

  // A raw pointer is enough because `opened` lives until the end of the test, after `closing` has
  // been waited on.
  auto* client_session = &*opened;
  auto closing =
      ctx.spawn([client_session]() -> Task<Result<void>> { return client_session->close_with(); });
  auto close_event = ctx.run(server_session.await_event());
  ASSERT_TRUE(close_event.has_value()) << close_event.error().message();
  // The close request is recorded on the session until `close_in_place` answers it.
  EXPECT_TRUE(server_session.pending_close().has_value());
  ASSERT_TRUE(ctx.run(server_session.close_in_place()).has_value());
  auto closed = TwoThreadContext::wait(std::move(closing));
  EXPECT_TRUE(closed.has_value()) << closed.error().message();
  // Answering the close takes the session out of the server's registry.
  EXPECT_EQ(server->registry()->size(), 0u);
}

}  // namespace
}  // namespace qorv::test::server
