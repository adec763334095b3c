// OneShot<T>: a channel for exactly one reply, from one task to one waiting coroutine.
//
// Contract:
// - `make_one_shot<T>()` gives a move-only `OneShotSender<T>` and a move-only `OneShotReceiver<T>`.
// - `send` consumes the sender; it reports false (and destroys the value) when the receiver is
//   already gone. A sender destroyed unsent makes the receiver see "dropped": `receive` gives
//   std::nullopt.
// - `receive` may be abandoned through the awaiting coroutine's cancellation slot (it throws
//   operation_aborted); the sender is not disturbed and a value sent meanwhile stays for the next
//   `receive` or `try_receive`. If the receiver goes, a value sent to it is destroyed outside any
//   lock.
// Thread safety: the two ends may be used from different threads (one task per end at a time).
#pragma once

#include <optional>
#include <utility>

#include "runtime/async/queue.hpp"

namespace qorv::runtime::async {

template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(QueueSender<T> sender) : sender_(std::move(sender)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&&) noexcept = default;
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;

  // Delivers the reply; false when the receiver is gone or a reply was already sent.
  bool send(T value) {
    QueueSender<T> sender = std::move(sender_);
    return sender.send(std::move(value)) == SendStatus::Sent;
  }

  // True while a reply can still be sent and someone may read it.
  bool is_open() const { return sender_ && !sender_.is_closed(); }

 private:
  QueueSender<T> sender_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  explicit OneShotReceiver(QueueReceiver<T> receiver) : receiver_(std::move(receiver)) {}

  // The reply, or std::nullopt when the sender was dropped without sending.
  Task<std::optional<T>> receive() { return receiver_.receive(); }

  // Never waits: Item, Empty (not sent yet) or Ended (dropped, or the reply was already taken).
  TryReceived<T> try_receive() { return receiver_.try_receive(); }

 private:
  QueueReceiver<T> receiver_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_one_shot() {
  auto [sender, receiver] = Queue<T>::make(1);
  return {OneShotSender<T>(std::move(sender)), OneShotReceiver<T>(std::move(receiver))};
}

}  // namespace qorv::runtime::async
