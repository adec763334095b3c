// Ring<T>: the first-in-first-out store behind Queue<T>.
//
// Items sit in one ring of slots that doubles when full. An empty ring holds no memory, so a queue
// that never carries an item (a reply channel whose sender is dropped) allocates nothing, and one
// that carries a single reply allocates once; swapping two rings allocates nothing. (std::deque
// allocates on construction, and again for the moved-from side of every move.) A ring that stays
// short reuses its slots for good.
//
// Contract: `push_back` and `pop_front` keep first-in-first-out order; `front` and `operator[]`
// (0 is the front) require a non-empty ring and an index below `size()`; references to items are
// invalidated by `push_back`. Items still held are destroyed with the ring, front first. A move
// leaves the source empty. Not thread-safe: the queue guards it with its lock.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace qorv::runtime::async::detail {

template <class T>
class Ring {
 public:
  Ring() noexcept = default;
  Ring(Ring&& other) noexcept
      : slots_(std::exchange(other.slots_, nullptr)),
        capacity_(std::exchange(other.capacity_, 0)),
        head_(std::exchange(other.head_, 0)),
        size_(std::exchange(other.size_, 0)) {}
  Ring& operator=(Ring&& other) noexcept {
    Ring(std::move(other)).swap(*this);
    return *this;
  }
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;
  ~Ring() {
    while (size_ > 0) pop_front();
    release(slots_, capacity_);
  }

  bool empty() const noexcept { return size_ == 0; }
  std::size_t size() const noexcept { return size_; }

  T& front() noexcept { return slots_[head_]; }
  const T& operator[](std::size_t i) const noexcept {
    return slots_[(head_ + i) & (capacity_ - 1)];
  }

  void push_back(T&& item) {
    if (size_ == capacity_) grow();
    ::new (static_cast<void*>(slots_ + ((head_ + size_) & (capacity_ - 1)))) T(std::move(item));
    ++size_;
  }

  // Makes room for the first item now, so that pushing it cannot fail.
  void reserve_first() {
    if (capacity_ == 0) grow();
  }

  void pop_front() noexcept {
    std::destroy_at(slots_ + head_);
    head_ = (head_ + 1) & (capacity_ - 1);
    --size_;
  }

  void swap(Ring& other) noexcept {
    std::swap(slots_, other.slots_);
    std::swap(capacity_, other.capacity_);
    std::swap(head_, other.head_);
    std::swap(size_, other.size_);
  }

 private:
  static void release(T* slots, std::size_t capacity) noexcept {
    if (slots != nullptr) std::allocator<T>().deallocate(slots, capacity);
  }

  // Moves the items, front first, to the start of a ring twice as large (one slot at first: most
  // queues made per call carry a single reply). The capacity stays a power of two, so positions
  // wrap with a mask.
  void grow() {
    const std::size_t capacity = capacity_ == 0 ? 1 : capacity_ * 2;
    T* const slots = std::allocator<T>().allocate(capacity);
    std::size_t moved = 0;
    try {
      for (; moved < size_; ++moved) {
        ::new (static_cast<void*>(slots + moved))
            T(std::move(slots_[(head_ + moved) & (capacity_ - 1)]));
      }
    } catch (...) {
      std::destroy(slots, slots + moved);
      release(slots, capacity);
      throw;
    }
    for (std::size_t i = 0; i < size_; ++i)
      std::destroy_at(slots_ + ((head_ + i) & (capacity_ - 1)));
    release(slots_, capacity_);
    slots_ = slots;
    capacity_ = capacity;
    head_ = 0;
  }

  T* slots_ = nullptr;
  std::size_t capacity_ = 0;  // 0 or a power of two
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace qorv::runtime::async::detail
