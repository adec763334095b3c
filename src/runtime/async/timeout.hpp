// Time-outs and detachment for coroutines: `run_with_timeout` runs an operation under a time-out,
// `detach_on_cancel` lets its awaiter walk away from an operation that cannot be interrupted.
//
// Contract:
// - `run_with_timeout(op, timeout)` runs `op` on a strand of the caller's executor with a timer
//   beside it. When the timer fires first, `op` is cancelled (terminal cancellation through its
//   slot) and the wait completes once `op` has ended: empty, or with the value `op` produced as
//   the time-out fired (a result is never thrown away). Abandoning the wait itself cancels `op`
//   the same way. Exceptions of `op` other than operation_aborted are rethrown.
// - `detach_on_cancel(op)` runs `op` as a task of its own on the caller's executor and awaits its
//   result in a way that can be abandoned: a cancelled awaiter stops waiting at once
//   (operation_aborted) while `op` runs to its end and its result is dropped. A result that
//   arrived in the same instant is delivered. Empty when `op` was destroyed unfinished (its
//   context shut down).
// Any thread; the caller's coroutine resumes on its own executor.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "runtime/async/one_shot.hpp"
#include "runtime/async/task.hpp"

namespace qorv::runtime::async {

namespace detail {

template <class T>
struct TimeoutState {
  using Handler = boost::asio::any_completion_handler<void(std::exception_ptr, std::optional<T>)>;
  // any_completion_handler's move assignment recurses forever in this Asio release: the handler is
  // only ever move-constructed.
  TimeoutState(boost::asio::strand<boost::asio::any_io_executor> s, Handler h)
      : strand(s), timer(s), handler(std::move(h)) {}
  // Touched only on `strand`.
  boost::asio::strand<boost::asio::any_io_executor> strand;
  boost::asio::steady_timer timer;
  boost::asio::cancellation_signal cancel_op;
  bool op_done = false;
  Handler handler;
};

}  // namespace detail

// Runs `op` for at most `timeout`: its value, or nothing when the time-out fired and the dropped
// operation ended without one. A value the operation produced as the time-out fired (before its
// cancellation took effect) is returned, never lost; other exceptions of the operation are
// rethrown. The operation must honour cancellation promptly.
//
// Nothing of this wait is owned by the awaiting coroutine: the operation and the timer own it, so
// a run time that stops and destroys its pending work also destroys the waiting coroutine.
template <class T>
Task<std::optional<T>> run_with_timeout(Task<T> op, std::chrono::milliseconds timeout) {
  using State = detail::TimeoutState<T>;
  auto executor = co_await boost::asio::this_coro::executor;
  auto initiate = [executor, timeout, op = std::move(op)](auto handler) mutable {
    typename State::Handler erased(std::move(handler));
    // The erased handler forwards the waiter's slot into its own: install there, never directly.
    auto slot = erased.get_cancellation_slot();
    auto state = std::make_shared<State>(boost::asio::make_strand(executor), std::move(erased));
    if (slot.is_connected()) {
      // The awaiting coroutine abandoned: drop the operation as for a time-out.
      std::weak_ptr<State> weak = state;
      slot.assign([weak](boost::asio::cancellation_type_t type) {
        if (type == boost::asio::cancellation_type::none) return;
        if (auto s = weak.lock()) {
          boost::asio::dispatch(s->strand, [s] {
            if (!s->op_done) s->cancel_op.emit(boost::asio::cancellation_type::terminal);
          });
        }
      });
    }
    boost::asio::dispatch(state->strand, [state, executor, timeout, op = std::move(op)]() mutable {
      state->timer.expires_after(timeout);
      state->timer.async_wait(
          boost::asio::bind_executor(state->strand, [state](boost::system::error_code ec) {
            if (ec || state->op_done) return;
            state->cancel_op.emit(boost::asio::cancellation_type::terminal);
          }));
      boost::asio::co_spawn(
          state->strand, std::move(op),
          boost::asio::bind_cancellation_slot(
              state->cancel_op.slot(),
              boost::asio::bind_executor(
                  state->strand, [state, executor](std::exception_ptr error, T value) mutable {
                    state->op_done = true;
                    state->timer.cancel();
                    auto waiter = std::move(state->handler);
                    std::optional<T> result;
                    if (!error) {
                      result.emplace(std::move(value));
                    } else {
                      try {
                        std::rethrow_exception(error);
                      } catch (const boost::system::system_error& e) {
                        if (e.code() == boost::asio::error::operation_aborted) error = nullptr;
                      } catch (...) {
                      }
                    }
                    // The waiter resumes on its own executor, never inside this handler. Its
                    // slot is cleared there too, where cancellation requests come from.
                    boost::asio::post(executor, [waiter = std::move(waiter), error,
                                                 result = std::move(result)]() mutable {
                      auto waiter_slot = waiter.get_cancellation_slot();
                      if (waiter_slot.is_connected()) waiter_slot.clear();
                      std::move(waiter)(error, std::move(result));
                    });
                  })));
    });
  };
  auto wait = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                          void(std::exception_ptr, std::optional<T>)>(
      std::move(initiate), boost::asio::use_awaitable);
  std::optional<T> result = co_await std::move(wait);
  co_return result;
}

template <class T>
Task<std::optional<T>> detach_on_cancel(Task<T> op) {
  auto channel = make_one_shot<T>();
  auto sender = std::move(channel.first);
  auto receiver = std::move(channel.second);
  auto executor = co_await boost::asio::this_coro::executor;
  auto body = [op = std::move(op), sender = std::move(sender)]() mutable -> Task<void> {
    auto result = co_await std::move(op);
    sender.send(std::move(result));
  };
  boost::asio::co_spawn(executor, std::move(body), boost::asio::detached);
  auto receive = receiver.receive();
  std::optional<T> result = co_await std::move(receive);
  co_return result;
}

}  // namespace qorv::runtime::async
