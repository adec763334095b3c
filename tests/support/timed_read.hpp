// Timed reads for transport tests: a coroutine sleep and a frame read that gives up after a
// while, for tests that must tell "nothing arrived" from "arrived late" without hanging.
//
// Threading: both run on the executor of the coroutine that awaits them; `read_within` races the
// read against its timer on a strand of its own. Cancellation: an abandoned `read_within` cancels
// its read, which a transport's read must survive without losing a frame.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>

#include "runtime/transport.hpp"

namespace qorv::test {

inline runtime::Task<void> sleep_for(std::chrono::milliseconds d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

namespace detail {

// The race of read_within, on the executor that both racing operations complete on. A read that
// completed in the same instant as the time-out keeps its frame (unlike the `||` operator, which
// drops it).
inline runtime::Task<std::optional<runtime::Result<runtime::RuntimePacket>>> race_read(
    runtime::FramedTransport& t, std::chrono::milliseconds d) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  auto read = asio::co_spawn(ex, t.read_packet(), asio::deferred);
  auto timeout = asio::co_spawn(ex, sleep_for(d), asio::deferred);
  auto group = asio::experimental::make_parallel_group(std::move(read), std::move(timeout));
  auto [order, read_error, result, timer_error] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  (void)timer_error;
  if (read_error) co_return std::nullopt;
  co_return std::move(result);
}

}  // namespace detail

// Reads, but gives up after `d`; nullopt when the read was abandoned. The race runs on a strand
// of its own: a parallel group must not see one operation complete on another thread while it
// is still starting the other.
inline runtime::Task<std::optional<runtime::Result<runtime::RuntimePacket>>> read_within(
    runtime::FramedTransport& t, std::chrono::milliseconds d) {
  auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  co_return co_await boost::asio::co_spawn(strand, detail::race_read(t, d),
                                           boost::asio::use_awaitable);
}

}  // namespace qorv::test
