// Parked: the suspended coroutine behind one waiting operation of the primitives in this folder
// (a queue receive, a lock, a race), and the one way such an operation is resumed.
//
// A parked operation is completed at most once, from any thread, by whoever removes it from its
// primitive's waiter list under that primitive's lock. Completion never runs the waiter inline: it
// is posted to the waiter's executor, so a sender never executes a receiver's code and no lock is
// held while a coroutine resumes. While parked, the operation counts as outstanding work on the
// waiter's executor, as Asio's own operations do.
//
// Cancellation: each primitive installs its own handler in the waiter's cancellation slot; the
// handler and the normal completion race for the same lock, and only the first one completes.
// Requests must come from the waiter's executor (a strand when the context has several threads),
// the rule every Asio operation has.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

namespace qorv::runtime::async::detail {

template <class... Args>
class Parked {
 public:
  Parked() = default;
  template <class Handler>
  Parked(Handler&& handler, const boost::asio::any_io_executor& executor)
      : handler_(std::forward<Handler>(handler)),
        executor_(boost::asio::prefer(executor, boost::asio::execution::outstanding_work.tracked)) {
  }

  Parked(Parked&&) noexcept = default;
  // any_completion_handler's own move assignment recurses forever in this Asio release (it
  // constructs from an lvalue), so assignment goes through move construction and swap.
  Parked& operator=(Parked&& other) noexcept {
    Parked taken(std::move(other));
    handler_.swap(taken.handler_);
    std::swap(executor_, taken.executor_);
    return *this;
  }

  explicit operator bool() const noexcept { return static_cast<bool>(handler_); }

  // Where a cancellation handler for this operation goes. The type-erased handler forwards the
  // waiter's own slot into this one, so nothing may be installed in the waiter's slot directly.
  boost::asio::cancellation_slot cancellation_slot() const noexcept {
    return handler_.get_cancellation_slot();
  }

  // Resumes the waiter with `values` on its executor. Call without holding any lock.
  template <class... Values>
  void complete(Values&&... values) {
    auto executor = std::move(executor_);
    boost::asio::post(
        executor, [handler = std::move(handler_), ... v = std::forward<Values>(values)]() mutable {
          // The slot belongs to the waiter; it is cleared on the waiter's executor before it
          // resumes, so a cancellation handler left behind cannot outlive the wait.
          auto slot = handler.get_cancellation_slot();
          if (slot.is_connected()) slot.clear();
          std::move(handler)(std::move(v)...);
        });
  }

 private:
  boost::asio::any_completion_handler<void(Args...)> handler_;
  boost::asio::any_io_executor executor_;
};

// Suspends the calling coroutine on an operation of signature void(Args...). `init` is called once,
// on the coroutine's executor after it has suspended, with the Parked operation and the coroutine's
// cancellation slot (possibly unconnected; it stays valid after the Parked has been moved); it
// either completes the operation or stores it.
template <class... Args, class Init>
auto suspend(const boost::asio::any_io_executor& executor, Init init) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Args...)>(
      [executor, init = std::move(init)](auto handler) mutable {
        Parked<Args...> parked(std::move(handler), executor);
        auto slot = parked.cancellation_slot();
        std::move(init)(std::move(parked), slot);
      },
      boost::asio::use_awaitable);
}

// True for the cancellation requests the primitives act on (any, as Asio's own operations do).
inline bool is_cancel_request(boost::asio::cancellation_type_t type) noexcept {
  return type != boost::asio::cancellation_type::none;
}

}  // namespace qorv::runtime::async::detail
