// race: runs two asynchronous operations at once and completes when the first one has finished and
// the other has been cancelled and has finished too. Results are never thrown away: when both
// operations complete (the loser finished before its cancellation could take effect), both results
// are returned, so the caller can act on each (a frame read in the same instant a command arrives
// must not be lost).
//
// Contract:
// - `race(preferred, other)` starts `preferred` first, then `other`, both on one strand of the
//   caller's executor, so their bookkeeping and the cancellation of the loser are serialised.
// - When either finishes (with a value or an exception), the other is cancelled (terminal
//   cancellation through its cancellation slot) unless it has already finished.
// - The result holds the value of each operation that completed with one. An operation ended by
//   operation_aborted leaves its slot empty; any other exception is rethrown by `race` once both
//   have finished.
// - Both operations must honour cancellation promptly (every cancel-safe operation here does).
// - Abandoning the race itself cancels both operations; the race still completes with whatever they
//   produced, so nothing is lost even then.
// Any thread; the caller's coroutine resumes on its own executor.
#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "runtime/async/parked.hpp"
#include "runtime/transport.hpp"

namespace qorv::runtime::async {

template <class A, class B>
struct RaceResult {
  std::optional<A> first;   // the preferred operation's value, when it completed with one
  std::optional<B> second;  // the other operation's value, when it completed with one
};

namespace detail {

template <class T>
Task<std::optional<T>> capture_value(Task<T> operation) {
  co_return std::optional<T>(co_await std::move(operation));
}

inline bool is_abort(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

template <class A, class B>
struct RaceState {
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;

  explicit RaceState(Strand s) : strand(std::move(s)) {}

  // All members below are touched only on `strand`, except `parked`, which is set before either
  // operation starts.
  Strand strand;
  boost::asio::cancellation_signal cancel_first;
  boost::asio::cancellation_signal cancel_second;
  bool first_done = false;
  bool second_done = false;
  RaceResult<A, B> result;
  std::exception_ptr failure;
  Parked<std::exception_ptr, RaceResult<A, B>> parked;

  void note(const std::exception_ptr& error) {
    if (error && !failure && !is_abort(error)) failure = error;
  }
  void cancel_unfinished() {
    if (!first_done) cancel_first.emit(boost::asio::cancellation_type::terminal);
    if (!second_done) cancel_second.emit(boost::asio::cancellation_type::terminal);
  }
  void finish_if_done() {
    if (first_done && second_done) parked.complete(failure, std::move(result));
  }
};

}  // namespace detail

template <class A, class B>
Task<RaceResult<A, B>> race(Task<A> preferred, Task<B> other) {
  using State = detail::RaceState<A, B>;
  auto executor = co_await boost::asio::this_coro::executor;
  auto state = std::make_shared<State>(boost::asio::make_strand(executor));
  co_return co_await detail::suspend<std::exception_ptr, RaceResult<A, B>>(
      executor, [state, first = std::move(preferred), second = std::move(other)](
                    detail::Parked<std::exception_ptr, RaceResult<A, B>> parked,
                    boost::asio::cancellation_slot slot) mutable {
        state->parked = std::move(parked);
        if (slot.is_connected()) {
          slot.assign([state](boost::asio::cancellation_type_t type) {
            if (!detail::is_cancel_request(type)) return;
            boost::asio::dispatch(state->strand, [state] { state->cancel_unfinished(); });
          });
        }
        boost::asio::co_spawn(
            state->strand, detail::capture_value(std::move(first)),
            boost::asio::bind_cancellation_slot(
                state->cancel_first.slot(),
                boost::asio::bind_executor(
                    state->strand, [state](std::exception_ptr error, std::optional<A> value) {
                      state->first_done = true;
                      if (value) state->result.first = std::move(value);
                      state->note(error);
                      state->cancel_unfinished();
                      state->finish_if_done();
                    })));
        boost::asio::co_spawn(
            state->strand, detail::capture_value(std::move(second)),
            boost::asio::bind_cancellation_slot(
                state->cancel_second.slot(),
                boost::asio::bind_executor(
                    state->strand, [state](std::exception_ptr error, std::optional<B> value) {
                      state->second_done = true;
                      if (value) state->result.second = std::move(value);
                      state->note(error);
                      state->cancel_unfinished();
                      state->finish_if_done();
                    })));
      });
}

}  // namespace qorv::runtime::async
