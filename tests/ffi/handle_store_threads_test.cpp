// The process-wide store under several threads at once, through the exported buffer calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "ffi/ffi_test_support.hpp"
#include "qorv/qorv.h"
#include "support/time_scale.hpp"

namespace qorv::ffi {
namespace {

// Four threads each acquire 200 three-byte copies, 800 in all. Each buffer's bytes encode its
// thread and iteration, so the memcmp catches a view returning another buffer's data.
TEST(HandleStoreThreadsTest, ConcurrentBuffersGetDistinctIdsAndKeepTheirBytes) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  std::vector<std::vector<std::uint64_t>> ids(kThreads);
  // Each thread writes only its own ids[t] and failures[t] slot, so no lock is needed while the
  // threads run.
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &ids, &failures] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::uint8_t bytes[3] = {static_cast<std::uint8_t>(t), static_cast<std::uint8_t>(i),
                                       7};
        QorvHandle handle;
        QorvBufferView view;
        if (qorv_buffer_acquire_copy(bytes, 3, &handle, &view).code != 0) ++failures[t];
        ids[t].push_back(testing::val(handle.id));
        QorvBufferView again;
        if (qorv_buffer_view(handle, &again).code != 0 || again.len != 3 ||
            std::memcmp(again.data, bytes, 3) != 0) {
          ++failures[t];
        }
        // Only even iterations release, so 100 handles per thread stay live while the other
        // threads keep acquiring. The distinct-id check covers live and released handles alike.
        if (i % 2 == 0 && qorv_buffer_release(handle).code != 0) ++failures[t];
      }
    });
  }
  // Joining first makes every thread's writes to ids and failures visible before they are read.
  for (auto& thread : threads) thread.join();
  std::vector<std::uint64_t> all;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[t], 0);
    all.insert(all.end(), ids[t].begin(), ids[t].end());
  }
  // Sorting brings equal ids next to each other, so adjacent_find reaching the end means no id was
  // handed out twice.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

// The buffer calls reach their table without the store lock: they go on while another thread
// holds that lock for as long as it likes.
TEST(HandleStoreThreadsTest, BufferCallsNeverWaitForTheStoreLock) {
  // This thread holds the store lock until held.reset().
  std::optional<LockedHandleStore> held(handle_store());
  std::promise<int> done;
  std::thread caller([&done] {
    const std::uint8_t bytes[2] = {4, 2};
    QorvHandle handle;
    QorvBufferView view;
    int failures = qorv_buffer_acquire_copy(bytes, 2, &handle, &view).code != 0;
    QorvBufferView again;
    failures += qorv_buffer_view(handle, &again).code != 0 || again.len != 2;
    failures += qorv_buffer_release(handle).code != 0;
    // A second release of the same handle must report an invalid handle, so the first release
    // really freed it.
    failures += qorv_buffer_release(handle).code != QORV_STATUS_INVALID_HANDLE;
    done.set_value(failures);
  });
  auto result = done.get_future();
  // If a buffer call blocked on the held lock, the bounded wait times out instead of hanging.
  const bool finished =
      result.wait_for(test::scaled(std::chrono::seconds(5))) == std::future_status::ready;
  // The lock is dropped before the join, so a caller stuck on it can finish and the join cannot
  // hang.
  held.reset();
  caller.join();
  ASSERT_TRUE(finished) << "a buffer call waited for the store lock";
  EXPECT_EQ(result.get(), 0);
}

}  // namespace
}  // namespace qorv::ffi
