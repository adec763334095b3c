// A client over the in-memory transport pair, with a scripted server at the far end, on two
// threads; and builders for the server's answers.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/handshake.hpp"
#include "runtime/client/client.hpp"
#include "support/memory_transport.hpp"
#include "support/scripted_peer.hpp"

namespace qorv::test {

using runtime::Bytes;
using runtime::QorvClient;
using runtime::QorvClientConfig;
using runtime::QorvClientSession;
using runtime::Result;
using runtime::RuntimeError;
using runtime::RuntimeErrorKind;
using runtime::RuntimePacket;
using runtime::Task;

// Copies an encoded metadata array into `Bytes` so it can be passed to `make_frame`.
template <std::size_t N>
inline Bytes vec(const std::array<std::uint8_t, N>& a) {
  return Bytes(a.begin(), a.end());
}

// The answer `serve_opens` sends to every CLIENT_HELLO; `hello_ack_frame` uses it as its default
// argument, so a test can pass a changed copy instead.
inline ServerHelloAckMetadata good_hello_ack() {
  ServerHelloAckMetadata ack;
  ack.selected_version = 1;
  ack.selected_wire_format = 0;
  ack.accepted_profile_bitmap = 3;
  ack.max_in_flight = 8;
  return ack;
}

inline RuntimePacket hello_ack_frame(const ServerHelloAckMetadata& ack = good_hello_ack()) {
  return make_frame(MessageType::ServerHelloAck, vec(*ack.to_bytes()));
}

// The SESSION_OPEN answer `serve_opens` sends; only `session_id` changes between sessions, and
// every other field has the same fixed value.
inline SessionOpenAckMetadata accepted_ack(std::uint32_t session_id) {
  SessionOpenAckMetadata ack;
  ack.session_id = session_id;
  ack.profile_id = 2;
  ack.session_priority_class = 1;
  ack.session_status = 0;
  ack.schema_id = 0x1001;
  ack.schema_version = 3;
  ack.max_in_flight = 4;
  return ack;
}

// The acknowledgement travels with the granted id in its header, as a server sends it.
inline RuntimePacket open_ack_frame(const SessionOpenAckMetadata& ack, Bytes body = {}) {
  return make_frame(MessageType::SessionOpenAck, vec(*ack.to_bytes()), std::move(body),
                    ack.session_id);
}

// The close acknowledgement for `session_id` carries `status` unchanged, and the frame header
// carries that id too.
inline RuntimePacket close_ack_frame(std::uint32_t session_id, std::uint8_t status) {
  SessionCloseAckMetadata ack;
  ack.close_status = status;
  return make_frame(MessageType::SessionCloseAck, vec(*ack.to_bytes()), {}, session_id);
}

// Runs `task` on `strand` with a cancellation slot the test can emit on (from the same strand).
template <class T>
struct Abandonable {
  runtime::WorkStrand strand;
  std::shared_ptr<boost::asio::cancellation_signal> signal;
  std::future<std::optional<T>> done;

  // The handler holds its own `shared_ptr` copy of the signal, so the signal outlives this
  // `Abandonable`; posting to the strand makes `emit` run on the task's own strand.
  void cancel() {
    auto s = signal;
    boost::asio::post(strand, [s] { s->emit(boost::asio::cancellation_type::terminal); });
  }
  // The task's value, or nothing when it was abandoned.
  std::optional<T> result() { return TwoThreadContext::wait(std::move(done)); }
};

template <class T, class F>
Abandonable<T> start_abandonable(TwoThreadContext& ctx, F make) {
  // The signal is created before `co_spawn`, because its slot has to be bound when the task is
  // spawned.
  Abandonable<T> a{boost::asio::make_strand(ctx.executor()), {}, {}};
  a.signal = std::make_shared<boost::asio::cancellation_signal>();
  a.done = boost::asio::co_spawn(
      a.strand,
      [make = std::move(make)]() mutable -> Task<std::optional<T>> {
        // A `system_error`, which is how a cancelled wait ends, becomes `std::nullopt`; any other
        // exception reaches the test through the future.
        try {
          co_return co_await make();
        } catch (const boost::system::system_error&) {
          co_return std::nullopt;
        }
      },
      boost::asio::bind_cancellation_slot(a.signal->slot(), boost::asio::use_future));
  return a;
}

class ClientFixture : public ::testing::Test {
 protected:
  // Both ends are kept before the transports move into the peer and the client, so tests can still
  // reach them; the peer runs on `ctx`.
  ClientFixture() {
    auto [near, far] = MemoryTransport::make_pair();
    client_end = near->end();
    server_end = far->end();
    peer = std::make_unique<ScriptedPeer>(ctx, std::move(far));
    client = QorvClient::from_boxed_transport(std::move(near));
  }
  // The client is reset before the peer, and both go while `ctx`, the first member declared and
  // the last destroyed, is still running.
  ~ClientFixture() override {
    client.reset();
    peer.reset();
  }

  // Answers every CLIENT_HELLO and grants every SESSION_OPEN the next id from `first_id`.
  void serve_opens(std::uint32_t first_id = 1) {
    // The counter is shared so the responder stored in the peer keeps counting after this call
    // returns; `fetch_add` returns the old value, so with `first_id` 1 the first open gets id 1
    // and the second gets id 2.
    auto next = std::make_shared<std::atomic<std::uint32_t>>(first_id);
    // Captures a copy of the pointer, not `this`, so the responder keeps no reference to the
    // fixture.
    auto hellos = hellos_;
    peer->set_responder(
        [next, hellos](const RuntimePacket& f) -> std::optional<std::vector<RuntimePacket>> {
          if (f.header.message_type == MessageType::ClientHello) {
            hellos->fetch_add(1);
            return std::vector{hello_ack_frame()};
          }
          if (f.header.message_type == MessageType::SessionOpen) {
            return std::vector{open_ack_frame(accepted_ack(next->fetch_add(1)))};
          }
          return std::nullopt;
        });
  }

  QorvClientSession open(QorvClientConfig config = {}) {
    // Blocks until the open finishes; a failure is recorded with its message and then the process
    // is aborted, because callers need a real session.
    auto session = ctx.run(client->open_session_with(std::move(config)));
    if (!session) {
      ADD_FAILURE() << "open failed: " << session.error().message();
      std::abort();
    }
    return std::move(*session);
  }

  std::size_t hellos_seen() const { return hellos_->load(); }

  TwoThreadContext ctx;
  std::shared_ptr<MemoryEnd> client_end;
  std::shared_ptr<MemoryEnd> server_end;
  std::unique_ptr<ScriptedPeer> peer;
  std::shared_ptr<QorvClient> client;

 private:
  // The count is atomic because the responder increments it on the peer's side while the test
  // reads it through `hellos_seen`.
  std::shared_ptr<std::atomic<std::size_t>> hellos_ = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace qorv::test
