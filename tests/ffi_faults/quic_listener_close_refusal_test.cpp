// Refused allocations around a QUIC listener's close. The close's promise is that a pending accept,
// and every later one, fails with "QUIC endpoint closed". Every allocation of the step, up to the
// accept's resumption on its host, is refused in turn, one per run: the accept must end all the
// same (with that error, or with the refusal itself thrown to the host by the accept), and no
// exception may leave a run loop.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "ffi_faults/failing_allocator.hpp"
#include "quic/connection.hpp"
#include "quic/quic.hpp"

namespace qorv::quic {
namespace {

namespace asio = boost::asio;
using runtime::Task;
using test::FailingAllocations;

// Polls `context` until it has nothing ready, noting what its run loop let out; the handlers run.
// A context that ran out of work stops, and is restarted for work queued since.
std::size_t poll_all(asio::io_context& context, std::vector<std::string>& escaped) {
  std::size_t ran = 0;
  for (;;) {
    if (context.stopped()) context.restart();
    try {
      ran += context.poll();
      return ran;
    } catch (const std::exception& e) {
      ++ran;
      escaped.emplace_back(e.what());
    }
  }
}

Task<std::string> accept_once(QuicFramedListener& listener) {
  auto accepted = co_await listener.accept();
  co_return accepted ? std::string("a connection") : accepted.error().message();
}

struct Row {
  const char* name;
  // The accept is started before the close (and waits when it comes; the refused step is the
  // close), or after it (the refused step is the accept's start on the endpoint).
  bool accept_first;
};

const Row kRows[] = {
    {"AcceptWaitingWhenTheListenerCloses", true},
    {"AcceptStartedOnAClosedListener", false},
};

TEST(QuicListenerCloseRefusal, TheAcceptEndsWhateverIsRefused) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    std::size_t refusals = 0;
    for (std::size_t allowed = 0;; ++allowed) {
      ASSERT_LT(allowed, 300u) << "no run got through";
      SCOPED_TRACE("allocation " + std::to_string(allowed));
      auto host_context = std::make_unique<asio::io_context>();
      auto server_context = std::make_unique<asio::io_context>();
      asio::io_context& host = *host_context;
      asio::io_context& server = *server_context;
      std::vector<std::string> escaped;
      auto endpoint = *detail::Endpoint::open(
          server.get_executor(), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
          true, QuicTuning{}, nullptr);
      asio::post(endpoint->strand(), [endpoint] { endpoint->start_receiving(); });
      auto listener = std::make_unique<QuicFramedListener>(endpoint, 1u << 20);
      std::future<std::string> accepted;
      if (row.accept_first) {
        accepted = asio::co_spawn(host, accept_once(*listener), asio::use_future);
        poll_all(host, escaped);
        poll_all(server, escaped);
        ASSERT_EQ(accepted.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
            << "the accept did not wait";
      } else {
        listener->close();
        poll_all(server, escaped);
        // The accept's start waits on the endpoint's strand.
        accepted = asio::co_spawn(host, accept_once(*listener), asio::use_future);
        poll_all(host, escaped);
      }

      bool refused = false;
      {
        FailingAllocations armed(allowed);
        if (row.accept_first) listener->close();
        poll_all(host, escaped);
        poll_all(server, escaped);
        poll_all(host, escaped);
        refused = armed.refused();
      }
      // No timer is involved: once neither context has anything ready, the accept has ended or
      // never will.
      while (poll_all(server, escaped) + poll_all(host, escaped) > 0) {
      }
      EXPECT_TRUE(escaped.empty()) << "an exception left a run loop: " << escaped.front();
      const bool ended = accepted.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
      EXPECT_TRUE(ended) << "the accept never ended";
      if (ended) {
        try {
          const std::string error = accepted.get();
          EXPECT_NE(error.find("QUIC endpoint closed"), std::string::npos) << error;
        } catch (const std::bad_alloc&) {
          // The refusal reached the host through the accept.
        }
      } else {
        // Let go of the accept's handler, so that each context's work ends before it goes.
        endpoint->abandon();
      }
      listener.reset();
      endpoint.reset();
      while (poll_all(server, escaped) + poll_all(host, escaped) > 0) {
      }
      if (!ended) {
        // What is left of the accept may hold either context: they are left allocated rather
        // than freed under each other (the test has failed already).
        (void)host_context.release();
        (void)server_context.release();
      }
      if (HasFailure() || !refused) break;
      ++refusals;
    }
    EXPECT_GT(refusals, 0u);
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace qorv::quic
