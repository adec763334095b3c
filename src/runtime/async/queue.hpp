// Queue<T>: an unbounded (or optionally bounded) multi-producer, single-receiver queue for
// coroutines, with sender counting.
//
// Contract:
// - `Queue<T>::make()` gives one `QueueSender<T>` (copyable; every copy counts as a sender) and one
//   `QueueReceiver<T>` (move-only). Items arrive in the order their `send` calls took the queue's
//   lock; a send never waits.
// - The receiver sees "ended" (`receive` gives std::nullopt, `try_receive` gives Ended) only once
//   every sender is gone AND every queued item has been taken.
// - When the receiver goes, items still queued are destroyed (outside the lock), so a waiter on a
//   reply channel inside one learns that it was dropped; later sends fail with Closed.
// - `receive` may be abandoned through the awaiting coroutine's cancellation slot: it then throws
//   boost::system::system_error(operation_aborted) and takes nothing. An item handed to a receive
//   at the same instant it is cancelled is delivered, never lost. One receive at a time per
//   receiver: a receive that would wait while another one already waits is refused (it throws
//   boost::system::system_error(already_started) and takes nothing); the waiting one is not
//   disturbed.
// - `send_inline` is `send` for a sender on the strand the receive waits on: the receiver then
//   resumes in place, before the send returns.
// - With a limit, a send that finds `limit` items queued fails with Full and keeps nothing. A send
//   that cannot make room for its item for want of memory throws std::bad_alloc, its item
//   destroyed, and queues and counts nothing (metering included).
// - Metering, for a sender that must not outrun its receiver: `QueueSender::meter` gives the queue
//   a weight per item and limits on the items and the weight it may hold; sends are never refused
//   for it. The queue reports to a shared `QueueGauge` when it goes over either limit and when its
//   receiver has drained it back within both (or gone), and `load()` tells what it holds. An item
//   handed straight to a waiting receive is never counted.
// - Watching, for a receiver that waits on several things at once without a coroutine per wait:
//   `set_watcher(f)` installs a callback for good; `arm_watch(token)` asks for one call `f(token)`
//   when an item is queued or the last sender goes, and refuses (arming nothing) when one of the
//   two is already the case; `disarm_watch()` withdraws an armed watch. The callback takes nothing
//   from the queue; it runs on the thread that made the queue ready, outside the lock, and must not
//   block. A watch and a pending `receive` are never used at the same time. A send whose watcher
//   fails for want of memory keeps its item queued and the watch armed, and throws
//   QueuedUnannounced; `announce` calls the watch again.
// Thread safety: senders and the receiver may be used from any thread; the state sits behind one
// std::mutex that is never held while a coroutine runs or an item is destroyed.
#pragma once

#include <atomic>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

#include "runtime/async/parked.hpp"
#include "runtime/async/ring.hpp"
#include "runtime/async/task.hpp"

namespace qorv::runtime::async {

enum class SendStatus { Sent, Closed, Full };

// Thrown by a send whose item was queued but whose armed watch could not be called for want of
// memory: the watch stays armed for `announce` to call again. The item stays queued.
class QueuedUnannounced : public std::bad_alloc {
 public:
  const char* what() const noexcept override { return "queued item left unannounced"; }
};

// What a queue holds: items and their total weight (0 unless metered).
struct QueueLoad {
  std::size_t items = 0;
  std::size_t weight = 0;
};

// Counts the queues that are over their metered limits; shared by those queues and whoever stops
// feeding them while any is over. `on_clear` runs when the last such queue comes back within its
// limits, on the thread that drained it, outside every queue lock; it must not block.
class QueueGauge {
 public:
  explicit QueueGauge(std::function<void()> on_clear) : on_clear_(std::move(on_clear)) {}

  bool any_over() const noexcept { return over_.load(std::memory_order_acquire) > 0; }

  void went_over() noexcept { over_.fetch_add(1, std::memory_order_acq_rel); }
  // True when no queue is over any more: the caller then calls `clear()` outside its lock.
  bool came_back() noexcept { return over_.fetch_sub(1, std::memory_order_acq_rel) == 1; }
  void clear() const {
    if (on_clear_) on_clear_();
  }

 private:
  std::atomic<std::size_t> over_{0};
  std::function<void()> on_clear_;
};

template <class T>
struct QueueMeter {
  std::size_t max_items = 0;
  std::size_t max_weight = 0;
  std::size_t (*weigh)(const T&) = nullptr;
  std::shared_ptr<QueueGauge> gauge;
};
enum class ReceiveStatus { Item, Empty, Ended };

template <class T>
struct TryReceived {
  ReceiveStatus status = ReceiveStatus::Empty;
  std::optional<T> item;  // set exactly when status is Item
};

namespace detail {

template <class T>
struct QueueState {
  using Waiter = Parked<boost::system::error_code, std::optional<T>>;

  std::mutex mutex;
  Ring<T> items;
  std::size_t senders = 1;
  bool receiver_alive = true;
  std::size_t limit = std::numeric_limits<std::size_t>::max();
  // The pending receive, if any; identity is the shared node so a late cancellation can tell that
  // the receive it was installed for has already been completed.
  std::shared_ptr<Waiter> waiter;
  // The receiver's watcher, and the token of the armed watch (empty when none is armed).
  std::shared_ptr<const std::function<void(std::uint64_t)>> watcher;
  std::optional<std::uint64_t> armed;
  // Metering (see the contract): the limits, the weight of `items`, and whether the queue is over.
  std::optional<QueueMeter<T>> meter;
  std::size_t weight = 0;
  bool over = false;

  // Under the lock, after `items` or `weight` changed: reports a crossing of the limits; true when
  // the gauge is to be cleared once the lock is released.
  bool update_meter() {
    if (!meter) return false;
    const bool now_over = items.size() > meter->max_items || weight > meter->max_weight;
    if (now_over == over) return false;
    over = now_over;
    if (now_over) {
      meter->gauge->went_over();
      return false;
    }
    return meter->gauge->came_back();
  }
  // Under the lock: appends `item`, counting its weight once it is kept (a ring that cannot grow
  // for want of memory keeps nothing and counts nothing).
  void push(T item) {
    const std::size_t added = meter ? meter->weigh(item) : 0;
    items.push_back(std::move(item));
    weight += added;
    update_meter();
  }
  // Under the lock: takes the first item; `clear` is set when the gauge is to be cleared.
  T pop(bool& clear) {
    if (meter) weight -= meter->weigh(items.front());
    T item(std::move(items.front()));
    items.pop_front();
    clear = update_meter();
    return item;
  }
  // Outside the lock.
  void clear_gauge(bool clear) const {
    if (clear) meter->gauge->clear();
  }

  // What an armed watch calls once the lock is released.
  struct Notify {
    std::shared_ptr<const std::function<void(std::uint64_t)>> watcher;
    std::uint64_t token = 0;
    void operator()() const {
      if (watcher) (*watcher)(token);
    }
  };

  // Under the lock: disarms the watch and hands back what to call outside it.
  Notify take_watch() {
    if (!armed) return {};
    Notify notify{watcher, *armed};
    armed.reset();
    return notify;
  }
};

}  // namespace detail

template <class T>
class QueueReceiver;

template <class T>
class QueueSender {
 public:
  QueueSender() = default;
  QueueSender(const QueueSender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  QueueSender(QueueSender&& other) noexcept : state_(std::move(other.state_)) {}
  QueueSender& operator=(QueueSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~QueueSender() { reset(); }

  // Queues `item`, or hands it straight to a waiting receive. On Closed or Full the item is
  // destroyed after the lock is released.
  SendStatus send(T item) const { return send_item(std::move(item), false); }

  // As `send`, except that a receive waiting on a strand this thread is running in resumes with the
  // item before this call returns (see `Parked::complete_inline`); the caller must be ready to have
  // the receiver's code run in its midst.
  SendStatus send_inline(T item) const { return send_item(std::move(item), true); }

 private:
  SendStatus send_item(T item, bool in_place) const {
    if (!state_) return SendStatus::Closed;
    std::shared_ptr<Waiter> waiter;
    {
      std::unique_lock lock(state_->mutex);
      if (!state_->receiver_alive) return SendStatus::Closed;
      if (state_->items.size() >= state_->limit) return SendStatus::Full;
      if (!state_->waiter) {
        state_->push(std::move(item));
        if (!state_->armed) return SendStatus::Sent;
        auto notify = state_->take_watch();
        lock.unlock();
        call_watch(notify);
        return SendStatus::Sent;
      }
      waiter = std::move(state_->waiter);
    }
    if (in_place) {
      waiter->complete_inline(boost::system::error_code{}, std::optional<T>(std::move(item)));
    } else {
      waiter->complete(boost::system::error_code{}, std::optional<T>(std::move(item)));
    }
    return SendStatus::Sent;
  }

 public:
  // Calls the armed watch, if any, again: for a sender whose send threw QueuedUnannounced. Throws
  // QueuedUnannounced again when the call fails once more.
  void announce() const {
    if (!state_) return;
    typename detail::QueueState<T>::Notify notify;
    {
      std::lock_guard lock(state_->mutex);
      notify = state_->take_watch();
    }
    call_watch(notify);
  }

  // Meters the queue from now on (see the contract); items already queued are counted.
  void meter(QueueMeter<T> meter) const {
    if (!state_) return;
    std::shared_ptr<QueueGauge> previous;
    bool clear = false;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return;
      if (state_->meter && state_->over) {
        clear = state_->meter->gauge->came_back();
        previous = state_->meter->gauge;
      }
      state_->over = false;
      state_->weight = 0;
      for (std::size_t i = 0; i < state_->items.size(); ++i) {
        state_->weight += meter.weigh(state_->items[i]);
      }
      state_->meter = std::move(meter);
      state_->update_meter();
    }
    if (clear) previous->clear();
  }

  // What the queue holds now (a snapshot).
  QueueLoad load() const {
    if (!state_) return {};
    std::lock_guard lock(state_->mutex);
    return {state_->items.size(), state_->weight};
  }

  // True once the receiver is gone (or this sender is empty).
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

  explicit operator bool() const noexcept { return static_cast<bool>(state_); }

  // Gives up this sender now; the receiver sees "ended" once the last one is gone and it drained.
  // Never throws: a watch the last sender cannot call for want of memory stays armed.
  void reset() {
    if (!state_) return;
    std::shared_ptr<Waiter> waiter;
    typename detail::QueueState<T>::Notify notify;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) {
        waiter = std::move(state_->waiter);
        notify = state_->take_watch();
      }
    }
    if (waiter) waiter->complete(boost::system::error_code{}, std::optional<T>());
    try {
      notify();
    } catch (const std::bad_alloc&) {
      // No sender is left to announce the end again, and this runs in destructors: the watch
      // stays armed, and the receiver finds the end at its next look.
      std::lock_guard lock(state_->mutex);
      if (!state_->armed && state_->receiver_alive) state_->armed = notify.token;
    }
    state_.reset();
  }

 private:
  using Waiter = typename detail::QueueState<T>::Waiter;
  template <class>
  friend struct Queue;
  explicit QueueSender(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}

  // Calls a watch taken from the state. A watcher that fails for want of memory leaves the watch
  // armed again (unless the receiver armed a new one meanwhile; a call with an old token is one
  // its receiver ignores) and the failure reported as QueuedUnannounced.
  void call_watch(const typename detail::QueueState<T>::Notify& notify) const {
    try {
      notify();
    } catch (const std::bad_alloc&) {
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->armed && state_->receiver_alive) state_->armed = notify.token;
      }
      throw QueuedUnannounced();
    }
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
class QueueReceiver {
 public:
  QueueReceiver() = default;
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  QueueReceiver(const QueueReceiver&) = delete;
  QueueReceiver& operator=(const QueueReceiver&) = delete;
  ~QueueReceiver() { reset(); }

  // The next item; std::nullopt once every sender is gone and the queue is drained.
  // A receive that has to wait resumes on `resume_on` when given (say, the strand of the task that
  // sends with `send_inline`), else on the awaiting coroutine's executor.
  Task<std::optional<T>> receive(std::optional<boost::asio::any_io_executor> resume_on = {}) {
    auto state = state_;
    if (!state) co_return std::nullopt;
    {
      auto ready = take_ready(*state);
      if (ready.status == ReceiveStatus::Item) co_return std::move(ready.item);
      if (ready.status == ReceiveStatus::Ended) co_return std::nullopt;
    }
    // Not a conditional expression around the co_await: g++ 12 miscompiles that.
    boost::asio::any_io_executor executor;
    if (resume_on) {
      executor = std::move(*resume_on);
    } else {
      executor = co_await boost::asio::this_coro::executor;
    }
    // Built as named objects: g++ 12 destroys lambda temporaries inside a co_await expression
    // twice.
    auto park = [state](Waiter& parked, boost::asio::cancellation_slot slot) {
      auto node = std::make_shared<Waiter>();
      // Installed before the waiter is published, so no sender can complete it first.
      if (slot.is_connected()) {
        slot.assign([state, node](boost::asio::cancellation_type_t type) {
          if (!detail::is_cancel_request(type)) return;
          {
            std::lock_guard lock(state->mutex);
            if (state->waiter != node) return;  // already completed
            state->waiter.reset();
          }
          node->complete(boost::system::error_code(boost::asio::error::operation_aborted),
                         std::optional<T>());
        });
      }
      // The completions below run inside the wait's set-up, on the waiter's own thread: the waiter
      // resumes in place.
      std::unique_lock lock(state->mutex);
      bool clear = false;
      if (state->waiter) {
        // Overlapping receives: the one already waiting keeps its place.
        lock.unlock();
        parked.complete_here(boost::system::error_code(boost::asio::error::already_started),
                             std::optional<T>());
        return;
      }
      if (!state->items.empty()) {
        std::optional<T> item(state->pop(clear));
        lock.unlock();
        state->clear_gauge(clear);
        parked.complete_here(boost::system::error_code{}, std::move(item));
        return;
      }
      if (state->senders == 0 || !state->receiver_alive) {
        lock.unlock();
        parked.complete_here(boost::system::error_code{}, std::optional<T>());
        return;
      }
      *node = std::move(parked);
      state->waiter = std::move(node);
    };
    auto wait =
        detail::suspend<boost::system::error_code, std::optional<T>>(executor, std::move(park));
    std::optional<T> item = detail::resumed(co_await std::move(wait));
    co_return item;
  }

  // Never waits: an item, Empty while senders remain, or Ended once none remain and it drained.
  TryReceived<T> try_receive() {
    if (!state_) return {ReceiveStatus::Ended, std::nullopt};
    return take_ready(*state_);
  }

  std::size_t size() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }

  // What the queue holds now (a snapshot).
  QueueLoad load() const {
    if (!state_) return {};
    std::lock_guard lock(state_->mutex);
    return {state_->items.size(), state_->weight};
  }

  // Installs the callback that armed watches call (see the contract at the top).
  void set_watcher(std::function<void(std::uint64_t)> watcher) {
    if (!state_) return;
    auto installed = std::make_shared<const std::function<void(std::uint64_t)>>(std::move(watcher));
    std::lock_guard lock(state_->mutex);
    installed.swap(state_->watcher);
    // The previous watcher, if any, is destroyed outside the lock.
  }

  // Arms a watch with `token`; false (nothing armed) when an item or the end is already there.
  bool arm_watch(std::uint64_t token) {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    if (!state_->items.empty() || state_->senders == 0) return false;
    state_->armed = token;
    return true;
  }

  // Withdraws the armed watch, if it has not fired yet.
  void disarm_watch() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->armed.reset();
  }

  // Whether a `receive` is parked waiting for an item (a snapshot, for tests and diagnostics).
  bool receive_pending() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return static_cast<bool>(state_->waiter);
  }

  explicit operator bool() const noexcept { return static_cast<bool>(state_); }

  // Gives up the receiver now: queued items are destroyed and later sends fail with Closed.
  void reset() {
    if (!state_) return;
    detail::Ring<T> dropped;
    std::shared_ptr<Waiter> waiter;
    std::shared_ptr<const std::function<void(std::uint64_t)>> watcher;
    bool clear = false;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->items);
      state_->weight = 0;
      clear = state_->update_meter();
      waiter = std::move(state_->waiter);
      watcher = std::move(state_->watcher);
      state_->armed.reset();
    }
    state_->clear_gauge(clear);
    if (waiter) waiter->complete(boost::system::error_code{}, std::optional<T>());
    state_.reset();
    // `dropped` and the watcher are destroyed here, outside the lock.
  }

 private:
  using Waiter = typename detail::QueueState<T>::Waiter;
  template <class>
  friend struct Queue;
  explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}

  static TryReceived<T> take_ready(detail::QueueState<T>& state) {
    std::unique_lock lock(state.mutex);
    if (!state.items.empty()) {
      bool clear = false;
      TryReceived<T> out{ReceiveStatus::Item, std::optional<T>(state.pop(clear))};
      lock.unlock();
      state.clear_gauge(clear);
      return out;
    }
    if (state.senders == 0) return {ReceiveStatus::Ended, std::nullopt};
    return {ReceiveStatus::Empty, std::nullopt};
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
struct Queue {
  using Sender = QueueSender<T>;
  using Receiver = QueueReceiver<T>;

  // A new queue with one sender and its receiver; `limit` caps the number of queued items.
  static std::pair<Sender, Receiver> make(std::optional<std::size_t> limit = std::nullopt) {
    auto state = std::make_shared<detail::QueueState<T>>();
    if (limit) state->limit = *limit;
    // A queue of one item (a reply channel) takes its slot now: sending the reply then needs no
    // memory, so work already done (a frame handed to the connection) is never reported as failed
    // for want of room to say it was done.
    if (limit == 1) state->items.reserve_first();
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace qorv::runtime::async
