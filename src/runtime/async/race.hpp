// race: runs two asynchronous operations at once and completes when the first one has finished and
// the other has been cancelled and has finished too. Results are never thrown away: when both
// operations complete (the loser finished before its cancellation could take effect), both results
// are returned, so the caller can act on each (a frame read in the same instant a command arrives
// must not be lost).
//
// Contract:
// - `race(preferred, other)` starts `preferred` first, then `other`, each as its own coroutine on
//   one strand of the caller's executor, so their bookkeeping and the cancellation of the loser are
//   serialised. Both are started from one handler on that strand, after the caller has suspended.
// - When either finishes (with a value or an exception), the other is cancelled (terminal
//   cancellation through its cancellation slot) unless it has already finished; one that has not
//   started yet is not started at all.
// - The result holds the value of each operation that completed with one. An operation ended by
//   operation_aborted leaves its slot empty; any other exception is rethrown by `race` once both
//   have finished.
// - Both operations must honour cancellation promptly (every cancel-safe operation here does).
// - Abandoning the race itself cancels both operations; the race still completes with whatever they
//   produced, so nothing is lost even then.
// - Memory: a race that cannot be set up for want of memory starts neither operation and throws
//   std::bad_alloc. An operation that cannot be started for want of memory counts as finished with
//   that failure: the other one is cancelled, and the race throws the failure once it has ended.
// Any thread; the caller's coroutine resumes on its own executor.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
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

// Runs one side to its end and hands its outcome to `report`, on the race's strand, as soon as it
// has ended: the race learns it from here rather than from the spawn's completion handler, which
// Asio delivers through one more handler that may find no memory. Never lets an exception or a
// late cancellation escape into the coroutine machinery that spawned it: Asio 1.81's spawn entry
// point rethrows (and so terminates) when the coroutine's cancellation state is still set after a
// result has been produced.
template <class T, class Report>
Task<void> run_side(std::shared_ptr<RaceSide> side, Task<T> operation, Report report) {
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
  report(std::move(outcome));
  co_await boost::asio::this_coro::reset_cancellation_state();
}

// The completion of a side's spawn. The side reports its outcome itself (see `run_side`), so this
// only carries the side's cancellation slot, and no executor: Asio then delivers a cancellation to
// the side in place, where through an executor it would need memory for a handler. It keeps the
// side, whose signal holds what the spawned coroutine's cancellation state points at, until the
// spawn is over.
struct SideSpawned {
  using cancellation_slot_type = boost::asio::cancellation_slot;

  cancellation_slot_type get_cancellation_slot() const noexcept { return side->cancel.slot(); }
  void operator()(std::exception_ptr) const noexcept {}

  std::shared_ptr<RaceSide> side;
};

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
  // A cancellation that fails for want of memory is left to the side's own wait to survive; the
  // other side is still cancelled, and the count of running sides is kept either way.
  void cancel_unfinished() noexcept {
    for (RaceSide* side : {first_side.get(), second_side.get()}) {
      try {
        side->request_cancel();
      } catch (...) {
      }
    }
  }
  // Counted before the other side is cancelled: a side cancelled in place may end (and report)
  // before the cancellation returns.
  void side_done() {
    const bool last = --running == 0;
    cancel_unfinished();
    if (last) parked.complete(failure, std::move(result));
  }
  // Called in the handler of the failure of a side's spawn: a side that has not finished never
  // reports, so it ends here with the failure (and is never cancelled, there being nothing left to
  // cancel).
  void side_refused(RaceSide& side) {
    if (side.finished) return;
    side.finished = true;
    note(std::current_exception());
    side_done();
  }
};

// Spawns one side on the race's strand; `keep` puts its value in the result. A spawn that throws
// has not left the side running unreported: Asio either fails before the coroutine starts, or
// destroys it with the exception; a side that reported before that (it ended at once) is finished
// already.
template <class A, class B, class T, class Keep>
void spawn_side(const std::shared_ptr<RaceState<A, B>>& state,
                const std::shared_ptr<RaceSide>& side, Task<T> operation, Keep keep) {
  try {
    boost::asio::co_spawn(state->strand,
                          run_side(side, std::move(operation),
                                   [state, keep](SideOutcome<T> outcome) {
                                     state->note(outcome.error);
                                     if (outcome.value) {
                                       keep(state->result, std::move(outcome.value));
                                     }
                                     state->side_done();
                                   }),
                          SideSpawned{side});
  } catch (...) {
    state->side_refused(*side);
  }
}

template <class A, class B>
void start_sides(const std::shared_ptr<RaceState<A, B>>& state, Task<A> first, Task<B> second) {
  spawn_side(
      state, state->first_side, std::move(first),
      [](RaceResult<A, B>& result, std::optional<A> value) { result.first = std::move(value); });
  spawn_side(
      state, state->second_side, std::move(second),
      [](RaceResult<A, B>& result, std::optional<B> value) { result.second = std::move(value); });
}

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
    if (slot.is_connected()) {
      slot.assign([state](boost::asio::cancellation_type_t type) {
        if (!detail::is_cancel_request(type)) return;
        boost::asio::dispatch(state->strand, [state] { state->cancel_unfinished(); });
      });
    }
    // The sides start from a handler on the strand, where a side that cannot be spawned can be
    // accounted for. Until that handler is queued nothing has started, and a refusal hands the
    // wait back to `suspend`, which resumes the caller with it.
    state->parked = std::move(parked);
    try {
      boost::asio::post(state->strand,
                        [state, first = std::move(first), second = std::move(second)]() mutable {
                          detail::start_sides(state, std::move(first), std::move(second));
                        });
    } catch (...) {
      parked = std::move(state->parked);
      throw;
    }
  };
  auto wait = detail::suspend<std::exception_ptr, RaceResult<A, B>>(executor, std::move(start));
  RaceResult<A, B> result = detail::resumed(co_await std::move(wait));
  co_return result;
}

}  // namespace qorv::runtime::async
