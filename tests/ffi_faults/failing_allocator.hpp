// Allocation failure on cue, for the tests of this executable only: it replaces the global
// operator new and delete (every form) with ones over malloc and free that consult a per-thread
// countdown. Unarmed, they only allocate; armed on a thread, the one allocation past the allowed
// number throws std::bad_alloc on that thread, and the ones after it go through again, as they
// would once memory is freed (the code that cleans up after a failure may allocate too). The
// library is built as always: the replacement lives in the executables that link this source
// (these tests, and the role fuzz targets, which refuse one allocation of a step an input picks).
#pragma once

#include <cstddef>

namespace qorv::test {

class FailingAllocations {
 public:
  // Lets `allowed` more allocations of the calling thread through, then refuses the next one.
  explicit FailingAllocations(std::size_t allowed) noexcept;
  ~FailingAllocations();
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;

  // Whether an allocation of this thread was refused since the guard was made.
  bool refused() const noexcept;
  // How many more allocations of this thread go through before the refusal (0 once it happened):
  // a caller that lets some allocations go uncounted arms a new guard with it later.
  std::size_t left() const noexcept;
};

}  // namespace qorv::test
