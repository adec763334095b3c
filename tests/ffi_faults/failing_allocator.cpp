#include "ffi_faults/failing_allocator.hpp"

#include <boost/asio/strand.hpp>
#include <cstdlib>
#include <new>

namespace qorv::test {
namespace {

struct Countdown {
  bool armed = false;
  bool refused = false;
  std::size_t left = 0;
  int strand_step = 0;  // 1: a strand_impl was just made; 2: and then its control block
};

// Plain thread-local data, set up without allocating.
constinit thread_local Countdown t_countdown;

// Boost 1.81 makes a strand with `implementation_type new_impl(new strand_impl)` and sets the
// impl's service pointer only after two more allocations: the shared_ptr's control block and, the
// first time a bucket of the service is used, that bucket's mutex. When either is refused, the
// strand_impl that goes reads a service pointer never set, and the process crashes inside Asio.
// No caller can survive those refusals, so the countdown passes over them: the allocation right
// after one of a strand_impl's size, and the one after that when it has a mutex's size.
constexpr std::size_t kStrandImplSize =
    sizeof(boost::asio::detail::strand_executor_service::strand_impl);
constexpr std::size_t kStrandMutexSize = sizeof(boost::asio::detail::mutex);

void take_one(std::size_t size) {
  Countdown& c = t_countdown;
  if (!c.armed) return;
  const int step = c.strand_step;
  c.strand_step = size == kStrandImplSize ? 1 : step == 1 ? 2 : 0;
  if (step == 1 || (step == 2 && size == kStrandMutexSize)) return;
  if (c.left == 0) {
    c.armed = false;
    c.refused = true;
    throw std::bad_alloc();
  }
  --c.left;
}

void* allocate(std::size_t size) {
  take_one(size);
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* allocate(std::size_t size, std::align_val_t align) {
  take_one(size);
  const auto alignment = static_cast<std::size_t>(align);
  // aligned_alloc wants a size that is a multiple of the alignment.
  const std::size_t rounded = (size + alignment - 1) / alignment * alignment;
  void* p = std::aligned_alloc(alignment, rounded == 0 ? alignment : rounded);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

FailingAllocations::FailingAllocations(std::size_t allowed) noexcept {
  t_countdown = Countdown{true, false, allowed, 0};
}

FailingAllocations::~FailingAllocations() { t_countdown.armed = false; }

bool FailingAllocations::refused() const noexcept { return t_countdown.refused; }

std::size_t FailingAllocations::left() const noexcept {
  return t_countdown.armed ? t_countdown.left : 0;
}

}  // namespace qorv::test

using qorv::test::allocate;

// The replaceable forms. Every one allocates through malloc (aligned_alloc) and frees through free,
// so the sanitizers still see each block and its release; the nothrow forms report a refusal as
// null.
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t align) { return allocate(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return allocate(size, align); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  try {
    return allocate(size, align);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  try {
    return allocate(size, align);
  } catch (...) {
    return nullptr;
  }
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
