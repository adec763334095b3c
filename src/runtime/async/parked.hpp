// Parked: the suspended coroutine behind one waiting operation of the primitives in this folder
// (a queue receive, a lock, a race), and the one way such an operation is resumed.
//
// A parked operation is completed at most once, from any thread, by whoever removes it from its
// primitive's waiter list under that primitive's lock. Completion never runs the waiter inline: it
// is deferred to the waiter's executor, so a sender never executes a receiver's code and no lock is
// held while a coroutine resumes. Deferred, not posted: when the sender runs on a thread of the
// waiter's context, the waiter runs on that thread once the sender's handler returns instead of
// waking another thread for it (a hand-off between two threads costs far more than the work of a
// typical waiter; it also means a handler must not block after completing a waiter, which no
// handler of the run time does). The one exception is `complete_inline`, for a completer running on
// the strand the waiter resumes on, which may resume it in place as a dispatch would. While parked,
// the operation counts as outstanding work on the waiter's executor, as Asio's own operations do.
//
// Cancellation: each primitive installs its own handler in the waiter's cancellation slot; the
// handler and the normal completion race for the same lock, and only the first one completes.
// Requests must come from the waiter's executor (a strand when the context has several threads),
// the rule every Asio operation has.
//
// Shutdown: a parked operation is owned by the primitive it waits on, and the primitive is often
// owned by the very coroutines that wait on each other, so nothing outside such a cycle would ever
// free it once the run time stops. As Asio's own services do for their pending operations, a
// service of the waiter's execution context keeps a list of the live parked operations and
// destroys their handlers (and with them the waiting coroutines) when the context shuts down; a
// parked operation completed or destroyed later finds itself already dropped and does nothing.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace qorv::runtime::async::detail {

// What a parked operation holds until it completes: its handler and the executor it resumes on.
struct ParkedHeld {
  virtual ~ParkedHeld() = default;
};

struct ParkedLink {
  ParkedLink* prev = this;
  ParkedLink* next = this;
};

// The live parked operations of one execution context, in an intrusive list behind one mutex.
// Shared with every parked entry, so an entry that outlives its context can still unlink safely.
class ParkedRegistry;

// One parked operation's place in the registry. `held` is guarded by the registry's mutex while the
// entry is linked; whoever unlinks the entry takes `held` with it.
struct ParkedEntry : ParkedLink {
  std::shared_ptr<ParkedRegistry> registry;
  std::unique_ptr<ParkedHeld> held;
  bool linked = false;
};

class ParkedRegistry {
 public:
  void link(ParkedEntry& entry) {
    std::lock_guard lock(mutex_);
    entry.prev = head_.prev;
    entry.next = &head_;
    head_.prev->next = &entry;
    head_.prev = &entry;
    entry.linked = true;
  }

  // Unlinks `entry` and hands back what it held; empty when the context already dropped it.
  std::unique_ptr<ParkedHeld> unlink(ParkedEntry& entry) {
    std::lock_guard lock(mutex_);
    if (!entry.linked) return {};
    remove(entry);
    return std::move(entry.held);
  }

  // Destroys what every linked entry holds, one at a time outside the lock: destroying one waiter
  // may destroy others (which unlink themselves) or park new ones (which are dropped in turn).
  void drop_all() {
    for (;;) {
      std::unique_ptr<ParkedHeld> held;
      {
        std::lock_guard lock(mutex_);
        if (head_.next == &head_) return;
        auto& entry = static_cast<ParkedEntry&>(*head_.next);
        remove(entry);
        held = std::move(entry.held);
      }
    }
  }

 private:
  void remove(ParkedEntry& entry) {
    entry.prev->next = entry.next;
    entry.next->prev = entry.prev;
    entry.prev = entry.next = &entry;
    entry.linked = false;
  }

  std::mutex mutex_;
  ParkedLink head_;
};

// The execution context's service that owns the registry and drops it at shutdown.
class ParkedService : public boost::asio::execution_context::service {
 public:
  using key_type = ParkedService;
  static inline boost::asio::execution_context::id id;

  explicit ParkedService(boost::asio::execution_context& context)
      : boost::asio::execution_context::service(context),
        registry_(std::make_shared<ParkedRegistry>()) {}

  const std::shared_ptr<ParkedRegistry>& registry() const noexcept { return registry_; }

 private:
  void shutdown() override { registry_->drop_all(); }

  std::shared_ptr<ParkedRegistry> registry_;
};

template <class... Args>
class Parked {
 public:
  Parked() = default;
  // Everything is made before the handler is taken: when an allocation fails here, the handler is
  // still the caller's.
  template <class Handler>
  Parked(Handler&& handler, const boost::asio::any_io_executor& executor) {
    auto& context = boost::asio::query(
        executor, boost::asio::execution::context_as<boost::asio::execution_context&>);
    auto entry = std::make_unique<ParkedEntry>();
    entry->registry = boost::asio::use_service<ParkedService>(context).registry();
    auto held = std::make_unique<Held>(std::forward<Handler>(handler), executor);
    slot_ = held->handler.get_cancellation_slot();
    entry->held = std::move(held);
    entry_ = std::move(entry);
    entry_->registry->link(*entry_);
  }
  ~Parked() { release(); }

  Parked(Parked&& other) noexcept
      : entry_(std::move(other.entry_)), slot_(std::exchange(other.slot_, {})) {}
  Parked& operator=(Parked&& other) noexcept {
    if (this != &other) {
      release();
      entry_ = std::move(other.entry_);
      slot_ = std::exchange(other.slot_, {});
    }
    return *this;
  }
  Parked(const Parked&) = delete;
  Parked& operator=(const Parked&) = delete;

  explicit operator bool() const noexcept { return static_cast<bool>(entry_); }

  // Where a cancellation handler for this operation goes. The type-erased handler forwards the
  // waiter's own slot into this one, so nothing may be installed in the waiter's slot directly.
  boost::asio::cancellation_slot cancellation_slot() const noexcept { return slot_; }

  // Resumes the waiter with `values` on its executor. Call without holding any lock. Does nothing
  // when the waiter's context has already shut down and dropped it.
  template <class... Values>
  void complete(Values&&... values) {
    auto taken = take();
    if (!taken) return;
    defer_resume(std::move(taken), std::forward<Values>(values)...);
  }

  // Resumes the waiter with `values` in place, before this call returns. Only for the code that
  // parks the waiter, on the waiter's own thread, while it still holds the operation (a wait that
  // could not be set up resumes at once with its failure).
  template <class... Values>
  void complete_here(Values&&... values) {
    auto taken = take();
    if (!taken) return;
    resume_here(std::move(taken), std::forward<Values>(values)...);
  }

  // As `complete`, except that a waiter that resumes on a strand this thread is running in resumes
  // at once, before this call returns, as a dispatch to that strand would run it. For a caller on
  // that strand that is ready to have the waiter run in its midst (the waiter may call back into
  // whatever the caller exposes on the strand). Any other waiter is deferred as by `complete`.
  template <class... Values>
  void complete_inline(Values&&... values) {
    auto taken = take();
    if (!taken) return;
    const auto* strand = std::get_if<InlineStrand>(&static_cast<Held&>(*taken).executor);
    if (strand == nullptr || !strand->running_in_this_thread()) {
      defer_resume(std::move(taken), std::forward<Values>(values)...);
      return;
    }
    resume_here(std::move(taken), std::forward<Values>(values)...);
  }

 private:
  using InlineStrand = boost::asio::strand<boost::asio::any_io_executor>;

  // Resumes the taken waiter on this thread, its slot cleared first (as `defer_resume` does on
  // the waiter's executor).
  template <class... Values>
  static void resume_here(std::unique_ptr<ParkedHeld> taken, Values&&... values) {
    auto handler = std::move(static_cast<Held&>(*taken).handler);
    taken.reset();
    auto slot = handler.get_cancellation_slot();
    if (slot.is_connected()) slot.clear();
    std::move(handler)(std::forward<Values>(values)...);
  }

  template <class... Values>
  static void defer_resume(std::unique_ptr<ParkedHeld> taken, Values&&... values) {
    auto& held = static_cast<Held&>(*taken);
    auto resume = [handler = std::move(held.handler),
                   ... v = std::forward<Values>(values)]() mutable {
      // The slot belongs to the waiter; it is cleared on the waiter's executor before it
      // resumes, so a cancellation handler left behind cannot outlive the wait.
      auto slot = handler.get_cancellation_slot();
      if (slot.is_connected()) slot.clear();
      std::move(handler)(std::move(v)...);
    };
    std::visit([&](const auto& executor) { boost::asio::defer(executor, std::move(resume)); },
               held.executor);
  }

  struct Held final : ParkedHeld {
    // The executor is made first: the handler is taken last, by a move that cannot fail once its
    // own storage is allocated.
    template <class Handler>
    Held(Handler&& h, const boost::asio::any_io_executor& on)
        : executor(tracked(on)), handler(std::forward<Handler>(h)) {}

    // A waiter on a strand keeps the strand itself rather than the any_io_executor around it:
    // every property asked of the wrapper (the tracked work here; never blocking, continuation
    // and allocator on the way to the completion) copies the strand into a new wrapper on the
    // heap, several times per wait. On the strand itself each is a plain copy.
    using Executor = std::variant<InlineStrand, boost::asio::any_io_executor>;
    static Executor tracked(const boost::asio::any_io_executor& on) {
      constexpr auto work = boost::asio::execution::outstanding_work.tracked;
      if (const auto* strand = on.template target<InlineStrand>()) {
        return Executor(std::in_place_type<InlineStrand>, boost::asio::prefer(*strand, work));
      }
      return Executor(std::in_place_type<boost::asio::any_io_executor>,
                      boost::asio::prefer(on, work));
    }

    Executor executor;
    boost::asio::any_completion_handler<void(Args...)> handler;
  };

  std::unique_ptr<ParkedHeld> take() {
    if (!entry_) return {};
    auto entry = std::move(entry_);
    slot_ = {};
    return entry->registry->unlink(*entry);
  }
  // The waiter is destroyed unresumed (outside the registry's lock).
  void release() { take(); }

  std::unique_ptr<ParkedEntry> entry_;
  boost::asio::cancellation_slot slot_;
};

// What a waiter whose wait could not be set up for want of memory resumes with, as the first value
// of its completion: the error code no_memory, or the exception itself. Called inside the handler
// of the failure.
template <class First>
First parking_failure() {
  if constexpr (std::is_same_v<First, std::exception_ptr>) {
    return std::current_exception();
  } else {
    return boost::system::error_code(boost::asio::error::no_memory);
  }
}

template <class First, class... Rest>
struct Suspend {
  // Suspends the calling coroutine on an operation of signature void(First, Rest...); see
  // `suspend`.
  template <class Init>
  static auto on(const boost::asio::any_io_executor& executor, Init init) {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(First, Rest...)>(
        [executor, init = std::move(init)](auto handler) mutable {
          std::optional<Parked<First, Rest...>> parked;
          std::optional<First> failure;
          try {
            parked.emplace(std::move(handler), executor);
          } catch (...) {
            failure.emplace(parking_failure<First>());
          }
          if (failure) {
            std::move(handler)(std::move(*failure), Rest()...);
            return;
          }
          auto slot = parked->cancellation_slot();
          try {
            std::move(init)(*parked, slot);
          } catch (...) {
            // Thrown after the operation was handed on: nobody here can resume the waiter.
            if (!*parked) throw;
            failure.emplace(parking_failure<First>());
          }
          if (failure) parked->complete_here(std::move(*failure), Rest()...);
        },
        boost::asio::use_awaitable);
  }
};

// Suspends the calling coroutine on an operation of signature void(Args...). `init` is called once,
// on the coroutine's executor after it has suspended, with the Parked operation (which it moves
// from to complete it or to store it) and the coroutine's cancellation slot (possibly unconnected;
// it stays valid after the Parked has been moved).
//
// A wait that cannot be set up for want of memory (the Parked record, or whatever `init` allocates
// before it takes the Parked) resumes the coroutine at once with the failure, thrown at its
// co_await: an error code no_memory as a boost::system::system_error, or the exception itself when
// the first value is an exception_ptr. Thrown out of here instead, the exception would leave
// through whatever resumed the coroutine (an io_context's run), and the coroutine's frames, with
// any lock they hold, would only be unwound later through the executor.
template <class... Args, class Init>
auto suspend(const boost::asio::any_io_executor& executor, Init init) {
  return Suspend<Args...>::on(executor, std::move(init));
}

// True for the cancellation requests the primitives act on (any, as Asio's own operations do).
inline bool is_cancel_request(boost::asio::cancellation_type_t type) noexcept {
  return type != boost::asio::cancellation_type::none;
}

}  // namespace qorv::runtime::async::detail
