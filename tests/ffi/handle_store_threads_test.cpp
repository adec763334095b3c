// The process-wide store under several threads at once, through the exported buffer calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "ffi/ffi_test_support.hpp"
#include "qorv/qorv.h"

namespace qorv::ffi {
namespace {

TEST(HandleStoreThreadsTest, ConcurrentBuffersGetDistinctIdsAndKeepTheirBytes) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  std::vector<std::vector<std::uint64_t>> ids(kThreads);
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
        if (i % 2 == 0 && qorv_buffer_release(handle).code != 0) ++failures[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::vector<std::uint64_t> all;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[t], 0);
    all.insert(all.end(), ids[t].begin(), ids[t].end());
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

}  // namespace
}  // namespace qorv::ffi
