// Caller turns: a thread that does not run an execution context (a host thread blocked in a call)
// may run one piece of work of a strand of that context itself, when the strand is idle, instead
// of handing it to the context's threads and waiting for one of them to wake up.
//
// Owns: `TurnExecutor`, the executor a strand must be built over for this (it forwards everything
// to the io_context executor it wraps), and `CallerTurn`, the permission for one such turn.
//
// How a turn runs: with a `CallerTurn` alive, `dispatch` to a strand built over a `TurnExecutor`
// runs the function at once on the calling thread when the strand is idle; Asio's strand then
// holds the strand for it, so nothing else of the strand runs meanwhile, and work the function
// starts on the strand (posts, deferred completions, coroutines it completes) runs afterwards on
// the context's own threads, never on the caller's. When the strand is busy, the function is
// queued as a dispatch always is and runs later on a thread of the context: a function meant
// for the caller only asks `in_caller_turn()` and does nothing when it is false. A thread that
// runs the wrapped context already gets Asio's own inline dispatch; the permission does nothing
// there.
//
// Threads: `CallerTurn` and `in_caller_turn` are per thread; a permission is used at most once
// (by the first dispatch it reaches) and ends with its scope.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <type_traits>
#include <utility>

namespace qorv::runtime::async {

namespace detail {

struct CallerTurnState {
  bool permitted = false;  // a CallerTurn is alive and unused
  bool running = false;    // a strand's work runs on this thread on a caller's behalf
};

inline CallerTurnState& caller_turn_state() noexcept {
  thread_local CallerTurnState state;
  return state;
}

}  // namespace detail

// True while this thread runs a strand's work in a caller turn.
inline bool in_caller_turn() noexcept { return detail::caller_turn_state().running; }

// Permission for the next idle-strand dispatch on this thread to run here (see above).
class CallerTurn {
 public:
  CallerTurn() noexcept { detail::caller_turn_state().permitted = true; }
  ~CallerTurn() { detail::caller_turn_state().permitted = false; }
  CallerTurn(const CallerTurn&) = delete;
  CallerTurn& operator=(const CallerTurn&) = delete;
};

// Wraps an io_context executor (`Inner`): everything is the inner executor's, except that a
// possibly-blocking `execute` from a thread holding an unused `CallerTurn`, outside the context's
// own threads, runs the function at once.
template <class Inner>
class TurnExecutor {
 public:
  explicit TurnExecutor(Inner inner) noexcept : inner_(std::move(inner)) {}

  const Inner& inner() const noexcept { return inner_; }

  template <class Property>
  auto require(const Property& p) const -> TurnExecutor<
      std::decay_t<decltype(boost::asio::require(std::declval<const Inner&>(), p))>> {
    using Next = std::decay_t<decltype(boost::asio::require(inner_, p))>;
    return TurnExecutor<Next>(boost::asio::require(inner_, p));
  }

  template <class Property>
  auto query(const Property& p) const
      -> decltype(boost::asio::query(std::declval<const Inner&>(), p)) {
    return boost::asio::query(inner_, p);
  }

  template <class F>
  void execute(F&& f) const {
    auto& state = detail::caller_turn_state();
    if (state.permitted && !state.running &&
        boost::asio::query(inner_, boost::asio::execution::blocking) !=
            boost::asio::execution::blocking.never &&
        !inner_.running_in_this_thread()) {
      state.permitted = false;
      struct Running {
        detail::CallerTurnState& state;
        explicit Running(detail::CallerTurnState& s) noexcept : state(s) { state.running = true; }
        ~Running() { state.running = false; }
        Running(const Running&) = delete;
        Running& operator=(const Running&) = delete;
      } running(state);
      std::decay_t<F> fn(std::forward<F>(f));
      fn();
      return;
    }
    inner_.execute(std::forward<F>(f));
  }

  friend bool operator==(const TurnExecutor& a, const TurnExecutor& b) noexcept {
    return a.inner_ == b.inner_;
  }
  friend bool operator!=(const TurnExecutor& a, const TurnExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  Inner inner_;
};

// The wrapper strands are built over when they run on an io_context.
using IoTurnExecutor = TurnExecutor<boost::asio::io_context::executor_type>;

// Whether a caller turn could run work of a strand whose inner executor is `inner` on this thread:
// it is built over an `IoTurnExecutor` and this thread does not run its context.
inline bool may_take_turn(const boost::asio::any_io_executor& inner) noexcept {
  const auto* turn = inner.target<IoTurnExecutor>();
  return turn != nullptr && !turn->inner().running_in_this_thread();
}

}  // namespace qorv::runtime::async
