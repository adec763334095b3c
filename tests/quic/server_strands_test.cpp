// A listener's connections are served in parallel, each on a strand of its own: many connections
// at once each get their own answers, and one that ends leaves the others undisturbed.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <string>
#include <vector>

#include "quic_fixture.hpp"
#include "runtime/async/queue.hpp"

namespace qorv::quic::testing {
namespace {

using runtime::async::Queue;

// What a connection's task reports when it ends: its index and whether all went as expected.
struct Outcome {
  std::size_t index = 0;
  bool ok = false;
};

// The frame connection `index` sends as its `round`th request; every connection's differ.
RuntimePacket request(std::size_t index, std::uint32_t round) {
  return make_frame(16 + index % 7, 64 + index, static_cast<std::uint32_t>(index * 1000 + round));
}

// Answers every frame read on `server` with the same frame, until the stream ends or fails.
Task<void> echo(runtime::FramedTransport* server) {
  for (;;) {
    auto got = co_await server->read_packet();
    if (!got) co_return;
    auto written = co_await server->write_packet(*got);
    if (!written) co_return;
  }
}

// `rounds` requests from `client`, one at a time, each answered with its own frame.
Task<bool> round_trips(QuicTransport* client, std::size_t index, std::uint32_t rounds) {
  for (std::uint32_t round = 1; round <= rounds; ++round) {
    const RuntimePacket sent = request(index, round);
    auto w = co_await client->write_packet(sent);
    if (!w) {
      ADD_FAILURE() << "connection " << index << ": write failed: " << w.error().message();
      co_return false;
    }
    auto got = co_await client->read_packet();
    if (!got) {
      ADD_FAILURE() << "connection " << index << ": read failed: " << got.error().message();
      co_return false;
    }
    if (!(*got == sent)) {
      ADD_FAILURE() << "connection " << index << " got another frame in round " << round;
      co_return false;
    }
  }
  co_return true;
}


class ServerStrands : public QuicFixture {
 protected:
  // Connects `n` clients and accepts each (in whatever order the listener hands them out).
  Task<std::optional<std::vector<Pair>>> connect_all(QuicFramedListener& listener, std::size_t n) {
    std::vector<Pair> pairs;
    for (std::size_t i = 0; i < n; ++i) {
      auto pair = co_await connect_and_accept(listener);
      if (!pair) co_return std::nullopt;
      pairs.push_back(std::move(*pair));
    }
    co_return pairs;
  }

  // Starts `task` on the io_context; its outcome goes to `done`.
  void start(Task<bool> task, std::size_t index, const Queue<Outcome>::Sender& done) {
    asio::co_spawn(ex(), std::move(task), [done, index](std::exception_ptr e, bool ok) {
      (void)done.send(Outcome{index, !e && ok});
    });
  }
};

TEST_F(ServerStrands, ManyConnectionsServedAtOnceEachGetTheirOwnAnswers) {
  constexpr std::size_t kConnections = 24;
  constexpr std::uint32_t kRounds = 20;
  run([&]() -> Task<void> {
    auto listener = listen();
    QUIC_CO_ASSERT(listener);
    auto pairs = co_await connect_all(*listener, kConnections);
    QUIC_CO_ASSERT(pairs);

    // Every accepted connection does its work on a strand of its own, apart from the others'.
    std::vector<runtime::WorkStrand> strands;
    for (auto& p : *pairs) {
      auto strand = p.server->work_strand();
      QUIC_CO_ASSERT(strand.has_value());
      for (const auto& other : strands) EXPECT_NE(*strand, other);
      strands.push_back(*strand);
    }

    auto queue = Queue<Outcome>::make();
    {
      const auto done = std::move(queue.first);
      for (auto& p : *pairs) {
        asio::co_spawn(*p.server->work_strand(), echo(p.server.get()), asio::detached);
      }
      for (std::size_t i = 0; i < pairs->size(); ++i) {
        start(round_trips((*pairs)[i].client.get(), i, kRounds), i, done);
      }
    }
    std::size_t finished = 0;
    while (auto outcome = co_await queue.second.receive()) {
      EXPECT_TRUE(outcome->ok) << "connection " << outcome->index;
      ++finished;
    }
    EXPECT_EQ(finished, kConnections);
    for (auto& p : *pairs) (void)co_await p.client->close();
  });
}

TEST_F(ServerStrands, ConnectionsEndedWhileOthersRunLeaveTheOthersIntact) {
  // Each case ends connection 0 its own way halfway through the others' work.
  enum class End { ClientCloses, ClientDropped, ServerDropped };
  struct Case {
    const char* name;
    End end;
  };
  const Case cases[] = {
      {"the client closes", End::ClientCloses},
      {"the client lets go", End::ClientDropped},
      {"the server lets go", End::ServerDropped},
  };
  constexpr std::size_t kConnections = 8;
  constexpr std::uint32_t kRounds = 30;
  run([&]() -> Task<void> {
    for (const Case& c : cases) {
      auto listener = listen();
      CASE_CO_ASSERT(listener, c.name);
      auto pairs = co_await connect_all(*listener, kConnections);
      CASE_CO_ASSERT(pairs, c.name);
      // The first connection answers one request, then ends.
      auto& first = (*pairs)[0];
      const RuntimePacket hello = request(0, 1);
      CASE_CO_ASSERT((co_await first.client->write_packet(hello)).has_value(), c.name);
      auto got = co_await first.server->read_packet();
      CASE_CO_ASSERT(got.has_value(), c.name);

      auto queue = Queue<Outcome>::make();
      {
        const auto done = std::move(queue.first);
        for (std::size_t i = 1; i < pairs->size(); ++i) {
          auto& p = (*pairs)[i];
          asio::co_spawn(*p.server->work_strand(), echo(p.server.get()), asio::detached);
          start(round_trips(p.client.get(), i, kRounds), i, done);
        }
      }
      std::unique_ptr<runtime::FramedTransport> survivor;
      switch (c.end) {
        case End::ClientCloses:
          (void)co_await first.client->close();
          break;
        case End::ClientDropped:
          first.client.reset();
          break;
        case End::ServerDropped:
          first.server.reset();
          break;
      }
      // The other side of the ended connection learns of it (a clean end, or an error).
      if (c.end == End::ServerDropped) {
        auto after = co_await first.client->read_packet();
        EXPECT_FALSE(after.has_value()) << c.name;
      } else {
        auto after = co_await first.server->read_packet();
        EXPECT_FALSE(after.has_value()) << c.name;
      }
      std::size_t finished = 0;
      while (auto outcome = co_await queue.second.receive()) {
        EXPECT_TRUE(outcome->ok) << c.name << ": connection " << outcome->index;
        ++finished;
      }
      EXPECT_EQ(finished, kConnections - 1) << c.name;
      for (std::size_t i = 1; i < pairs->size(); ++i) (void)co_await (*pairs)[i].client->close();
    }
  });
}

}  // namespace
}  // namespace qorv::quic::testing
