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
// Memory: completing a waiter needs no allocation of its own (the waiter's record, made when it
// parked, holds the values it resumes with), and a resumption Asio cannot queue for want of memory
// is never dropped: the waiter stays parked with its values, and its resumption is queued again at
// the next wait or completion on the same context, or when a loop that runs the context asks for it
// (`retry_stalled_wakes`). A waiter resumed with an error gets it as a value and throws it in its
// own coroutine (see `resumed`), so that building the exception cannot fail outside it.
//
// Shutdown: a parked operation is owned by the primitive it waits on, and the primitive is often
// owned by the very coroutines that wait on each other, so nothing outside such a cycle would ever
// free it once the run time stops. As Asio's own services do for their pending operations, a
// service of the waiter's execution context keeps a list of the live parked operations and
// destroys their handlers (and with them the waiting coroutines) when the context shuts down; a
// parked operation completed or destroyed later finds itself already dropped and does nothing.
#pragma once

#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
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
#include <boost/system/system_error.hpp>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace qorv::runtime::async::detail {

struct ParkedEntry;

// What a parked operation holds until it completes: its handler and the executor it resumes on,
// and, once it is completed, the values it resumes with.
struct ParkedHeld {
  virtual ~ParkedHeld() = default;
  // Queues the resumption of the waiter, whose values are stored, on its executor. Throws when
  // that is refused for want of memory; the waiter is then still held here.
  virtual void post_wake(ParkedEntry& entry) = 0;
  // Resumes the waiter on this thread with its stored values, destroying this first.
  static void resume(std::unique_ptr<ParkedHeld> held) { held->resume_and_destroy(held); }

 private:
  virtual void resume_and_destroy(std::unique_ptr<ParkedHeld>& self) = 0;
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
//
// Until it is completed the entry belongs to its Parked. A completion that queues the waiter's
// resumption hands the entry to the registry (`waking`): it stays linked, so that a context shut
// down before the resumption runs still drops the waiter, and the resumption, which carries only
// the entry's address, unlinks it when it runs. A resumption Asio could not queue for want of
// memory leaves the entry on the registry's stalled list, to be queued again (see
// `ParkedRegistry::retry_stalled`).
struct ParkedEntry : ParkedLink {
  std::shared_ptr<ParkedRegistry> registry;
  std::unique_ptr<ParkedHeld> held;
  bool linked = false;
  bool waking = false;
  ParkedEntry* next_stalled = nullptr;
};

// The resumption queued on a waiter's executor. It owns nothing: when Asio destroys it unrun (its
// context shutting down, or a queueing refused half-way) the entry is still the registry's, which
// drops or retries it.
struct ParkedWake {
  ParkedEntry* entry;
  void operator()() const;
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

  // Stores a completed entry's values (`store(held)`) and hands the entry to the registry; false
  // when the context already dropped it (the caller keeps the entry, and the waiter is gone).
  // When `store` throws, nothing changes.
  template <class Store>
  bool begin_wake(ParkedEntry& entry, Store&& store) {
    std::lock_guard lock(mutex_);
    if (!entry.linked) return false;
    store(*entry.held);
    entry.waking = true;
    return true;
  }

  // Queues the resumption of an entry the registry owns; when Asio refuses it for want of memory,
  // keeps the entry for `retry_stalled`. Lets nothing out.
  void wake(ParkedEntry& entry) noexcept {
    try {
      entry.held->post_wake(entry);
    } catch (...) {
      std::lock_guard lock(mutex_);
      entry.next_stalled = stalled_;
      stalled_ = &entry;
      stalled_count_.fetch_add(1, std::memory_order_release);
    }
  }

  // Queues again the resumptions that were refused, oldest last, until one is refused again.
  // Cheap when there is none: every completion and every new wait of the context calls it, and so
  // do the run loops that drive it, so that a waiter whose resumption was refused resumes once
  // memory is back.
  void retry_stalled() noexcept {
    while (stalled_count_.load(std::memory_order_acquire) != 0) {
      ParkedEntry* entry = nullptr;
      {
        std::lock_guard lock(mutex_);
        if (stalled_ == nullptr) return;
        entry = stalled_;
        stalled_ = entry->next_stalled;
        entry->next_stalled = nullptr;
        stalled_count_.fetch_sub(1, std::memory_order_release);
      }
      try {
        entry->held->post_wake(*entry);
      } catch (...) {
        std::lock_guard lock(mutex_);
        entry->next_stalled = stalled_;
        stalled_ = entry;
        stalled_count_.fetch_add(1, std::memory_order_release);
        return;
      }
    }
  }

  // How many resumptions wait to be queued again (a snapshot, for tests).
  std::size_t stalled() const noexcept { return stalled_count_.load(std::memory_order_acquire); }

  // Runs a queued resumption: unlinks the entry, frees it, and resumes its waiter.
  static void run_wake(ParkedEntry* entry) {
    std::unique_ptr<ParkedEntry> owned(entry);
    const std::shared_ptr<ParkedRegistry> registry = entry->registry;
    std::unique_ptr<ParkedHeld> held = registry->unlink(*entry);
    owned.reset();
    if (held) ParkedHeld::resume(std::move(held));
  }

  // Destroys what every linked entry holds, one at a time outside the lock: destroying one waiter
  // may destroy others (which unlink themselves) or park new ones (which are dropped in turn).
  // Entries handed to the registry go with what they hold.
  void drop_all() {
    for (;;) {
      std::unique_ptr<ParkedHeld> held;
      std::unique_ptr<ParkedEntry> owned;
      {
        std::lock_guard lock(mutex_);
        stalled_ = nullptr;
        stalled_count_.store(0, std::memory_order_release);
        if (head_.next == &head_) return;
        auto& entry = static_cast<ParkedEntry&>(*head_.next);
        remove(entry);
        held = std::move(entry.held);
        if (entry.waking) owned.reset(&entry);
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
  ParkedEntry* stalled_ = nullptr;
  std::atomic<std::size_t> stalled_count_{0};
};

inline void ParkedWake::operator()() const { ParkedRegistry::run_wake(entry); }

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
    entry->registry->retry_stalled();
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
  // when the waiter's context has already shut down and dropped it. Never loses the waiter: when
  // Asio cannot queue its resumption for want of memory, the resumption is queued again at the
  // next completion or wait on the same context, or when a run loop of the context asks for it
  // (`retry_stalled_wakes`). Throws only when a value cannot be stored (a copy that allocates);
  // the operation is then still parked.
  template <class... Values>
  void complete(Values&&... values) {
    if (!entry_) return;
    defer_resume(std::forward<Values>(values)...);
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
    if (!entry_) return;
    const auto* held = static_cast<const Held*>(entry_->held.get());
    const auto* strand = held == nullptr ? nullptr : std::get_if<InlineStrand>(&held->executor);
    if (strand == nullptr || !strand->running_in_this_thread()) {
      defer_resume(std::forward<Values>(values)...);
      return;
    }
    auto taken = take();
    if (!taken) return;
    resume_here(std::move(taken), std::forward<Values>(values)...);
  }

 private:
  using InlineStrand = boost::asio::strand<boost::asio::any_io_executor>;

  // Resumes the taken waiter on this thread, its slot cleared first (as a queued resumption does
  // on the waiter's executor).
  template <class... Values>
  static void resume_here(std::unique_ptr<ParkedHeld> taken, Values&&... values) {
    auto handler = std::move(static_cast<Held&>(*taken).handler);
    taken.reset();
    auto slot = handler.get_cancellation_slot();
    if (slot.is_connected()) slot.clear();
    std::move(handler)(std::forward<Values>(values)...);
  }

  // Stores the values in the waiter's record and hands the record to the registry, which queues
  // the resumption on the waiter's executor (or keeps it until it can).
  template <class... Values>
  void defer_resume(Values&&... values) {
    const std::shared_ptr<ParkedRegistry> registry = entry_->registry;
    // Waiters refused before go first.
    registry->retry_stalled();
    // Dropped by a context that shut down: the waiter is already gone.
    const bool live = registry->begin_wake(*entry_, [&](ParkedHeld& held) {
      static_cast<Held&>(held).values.emplace(std::forward<Values>(values)...);
    });
    std::unique_ptr<ParkedEntry> entry = std::move(entry_);
    slot_ = {};
    if (live) registry->wake(*entry.release());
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

    void post_wake(ParkedEntry& entry) override {
      // A copy: once queued, the resumption may run on another thread and free this record
      // before `defer` returns.
      Executor on = executor;
      std::visit([&](const auto& e) { boost::asio::defer(e, ParkedWake{&entry}); }, on);
    }

    void resume_and_destroy(std::unique_ptr<ParkedHeld>& self) override {
      auto h = std::move(handler);
      auto v = std::move(*values);
      self.reset();
      // The slot belongs to the waiter; it is cleared on the waiter's executor before it
      // resumes, so a cancellation handler left behind cannot outlive the wait.
      auto slot = h.get_cancellation_slot();
      if (slot.is_connected()) slot.clear();
      std::apply([&](auto&&... a) { std::move(h)(std::move(a)...); }, std::move(v));
    }

    Executor executor;
    boost::asio::any_completion_handler<void(Args...)> handler;
    std::optional<std::tuple<Args...>> values;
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
    // The values come back as one tuple, and the error in it is thrown by `resumed`, in the
    // coroutine: completed with an error code, Asio's own handler would build the system_error
    // (and its message) on the resuming thread, outside the coroutine, where a refused
    // allocation destroys the coroutine without resuming it.
    return boost::asio::async_initiate<
        const boost::asio::as_tuple_t<boost::asio::use_awaitable_t<>>&, void(First, Rest...)>(
        [executor, init = std::move(init)](auto handler) mutable {
          // Assigned rather than held in an optional: g++ 12 at -O2 then takes the optional's
          // destruction for a read of memory never set.
          Parked<First, Rest...> parked;
          std::optional<First> failure;
          try {
            parked = Parked<First, Rest...>(std::move(handler), executor);
          } catch (...) {
            failure.emplace(parking_failure<First>());
          }
          if (failure) {
            std::move(handler)(std::move(*failure), Rest()...);
            return;
          }
          auto slot = parked.cancellation_slot();
          try {
            std::move(init)(parked, slot);
          } catch (...) {
            // Thrown after the operation was handed on: nobody here can resume the waiter.
            if (!parked) throw;
            failure.emplace(parking_failure<First>());
          }
          if (failure) parked.complete_here(std::move(*failure), Rest()...);
        },
        boost::asio::as_tuple(boost::asio::use_awaitable));
  }
};

// The value a suspended coroutine resumed with (see `suspend`), or its failure thrown here, in the
// coroutine: an error code as a boost::system::system_error, an exception_ptr rethrown.
template <class First, class Value>
Value resumed(std::tuple<First, Value>&& values) {
  auto& [first, value] = values;
  if constexpr (std::is_same_v<First, std::exception_ptr>) {
    if (first) std::rethrow_exception(first);
  } else {
    if (first) throw boost::system::system_error(first);
  }
  return std::move(value);
}

// Suspends the calling coroutine on an operation of signature void(Args...); `co_await` gives the
// values as a tuple, for `resumed` to unpack. `init` is called once,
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

// True when `error` is a refused allocation as it reaches a waiter: std::bad_alloc, or the error
// code no_memory of a wait that could not be set up (see `parking_failure`).
inline bool is_refused_allocation(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::bad_alloc&) {
    return true;
  } catch (const boost::system::system_error& e) {
    return e.code() == boost::asio::error::no_memory;
  } catch (...) {
    return false;
  }
}

// True for the cancellation requests the primitives act on (any, as Asio's own operations do).
inline bool is_cancel_request(boost::asio::cancellation_type_t type) noexcept {
  return type != boost::asio::cancellation_type::none;
}

}  // namespace qorv::runtime::async::detail

namespace qorv::runtime::async {

// Queues again the resumptions of waiters on `context` that Asio could not queue for want of
// memory (see `Parked::complete`); cheap when there is none. For the loops that run a context, so
// that such a waiter resumes once memory is back even when nothing else completes or waits there.
inline void retry_stalled_wakes(boost::asio::execution_context& context) noexcept {
  if (!boost::asio::has_service<detail::ParkedService>(context)) return;
  boost::asio::use_service<detail::ParkedService>(context).registry()->retry_stalled();
}

}  // namespace qorv::runtime::async
