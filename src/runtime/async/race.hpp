// race: runs two asynchronous operations at once and completes when the first one has finished and
// the other has been cancelled and has finished too. Results are never thrown away: when both
// operations complete (the loser finished before its cancellation could take effect), both results
// are returned, so the caller can act on each (a frame read in the same instant a command arrives
// must not be lost).
//
// Contract:
// - `race(preferred, other)` starts `preferred` first, then `other`, each as its own coroutine on
// one
//   strand of the caller's executor, so their bookkeeping and the cancellation of the loser are
//   serialised.
// - When either finishes (with a value or an exception), the other is cancelled (terminal
//   cancellation through its cancellation slot) unless it has already finished; one that has not
//   started yet is not started at all.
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
#include <boost/asio/detached.hpp>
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
#include "runtime/async/task.hpp"

namespace qorv::runtime::async {

template <class A, class B>
struct RaceResult {
  std::optional<A> first;   // the preferred operation's value, when it completed with one
  std::optional<B> second;  // the other operation's value, when it completed with one
};

namespace detail {

inline bool is_abort(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

// One side of a race. Touched only on the race's strand.
struct RaceSide {
  boost::asio::cancellation_signal cancel;
  bool started = false;
  bool finished = false;
  bool cancel_requested = false;

  void request_cancel() {
    if (!started) {
      cancel_requested = true;  // it will not start
    } else if (!finished) {
      cancel.emit(boost::asio::cancellation_type::terminal);
    }
  }
};

template <class T>
struct SideOutcome {
  std::optional<T> value;
  std::exception_ptr error;
};

// Runs one side to its end and never lets an exception or a late cancellation escape into the
// coroutine machinery that spawned it: Asio 1.81's spawn entry point rethrows (and so terminates)
// when the coroutine's cancellation state is still set after a result has been produced.
template <class T>
Task<SideOutcome<T>> run_side(std::shared_ptr<RaceSide> side, Task<T> operation) {
  SideOutcome<T> outcome;
  side->started = true;
  if (!side->cancel_requested) {
    try {
      outcome.value.emplace(co_await std::move(operation));
    } catch (...) {
      outcome.error = std::current_exception();
    }
  }
  side->finished = true;
  co_await boost::asio::this_coro::reset_cancellation_state();
  co_return outcome;
}

template <class A, class B>
struct RaceState {
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;

  explicit RaceState(Strand s) : strand(std::move(s)) {}

  // Touched only on `strand`, except `parked`, which is set before either side starts.
  Strand strand;
  std::shared_ptr<RaceSide> first_side = std::make_shared<RaceSide>();
  std::shared_ptr<RaceSide> second_side = std::make_shared<RaceSide>();
  int running = 2;
  RaceResult<A, B> result;
  std::exception_ptr failure;
  Parked<std::exception_ptr, RaceResult<A, B>> parked;

  void note(const std::exception_ptr& error) {
    if (error && !failure && !is_abort(error)) failure = error;
  }
  void cancel_unfinished() {
    first_side->request_cancel();
    second_side->request_cancel();
  }
  void side_done() {
    cancel_unfinished();
    if (--running == 0) parked.complete(failure, std::move(result));
  }
};

}  // namespace detail

template <class A, class B>
Task<RaceResult<A, B>> race(Task<A> preferred, Task<B> other) {
  using State = detail::RaceState<A, B>;
  auto executor = co_await boost::asio::this_coro::executor;
  auto state = std::make_shared<State>(boost::asio::make_strand(executor));
  // Built as named objects: g++ 12 destroys lambda temporaries inside a co_await expression twice.
  auto start = [state, first = std::move(preferred), second = std::move(other)](
                   detail::Parked<std::exception_ptr, RaceResult<A, B>>& parked,
                   boost::asio::cancellation_slot slot) mutable {
    state->parked = std::move(parked);
    if (slot.is_connected()) {
      slot.assign([state](boost::asio::cancellation_type_t type) {
        if (!detail::is_cancel_request(type)) return;
        boost::asio::dispatch(state->strand, [state] { state->cancel_unfinished(); });
      });
    }
    boost::asio::co_spawn(
        state->strand, detail::run_side(state->first_side, std::move(first)),
        boost::asio::bind_cancellation_slot(
            state->first_side->cancel.slot(),
            boost::asio::bind_executor(
                state->strand, [state](std::exception_ptr error, detail::SideOutcome<A> outcome) {
                  state->note(error);
                  state->note(outcome.error);
                  if (outcome.value) state->result.first = std::move(outcome.value);
                  state->side_done();
                })));
    boost::asio::co_spawn(
        state->strand, detail::run_side(state->second_side, std::move(second)),
        boost::asio::bind_cancellation_slot(
            state->second_side->cancel.slot(),
            boost::asio::bind_executor(
                state->strand, [state](std::exception_ptr error, detail::SideOutcome<B> outcome) {
                  state->note(error);
                  state->note(outcome.error);
                  if (outcome.value) state->result.second = std::move(outcome.value);
                  state->side_done();
                })));
  };
  auto wait = detail::suspend<std::exception_ptr, RaceResult<A, B>>(executor, std::move(start));
  RaceResult<A, B> result = detail::resumed(co_await std::move(wait));
  co_return result;
}

}  // namespace qorv::runtime::async
