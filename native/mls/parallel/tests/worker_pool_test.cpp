/*
 * Runs each worker-pool test with one, two and eight threads, restoring the previous thread count
 * afterwards. The tests check that every item runs exactly once, that the reported error is that
 * of the lowest failing index, that nested batches finish all their items, and which batches add
 * to the shared-time counter.
 */
#include "mls/parallel/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace mls::parallel {
namespace {

class WorkerPoolTest : public ::testing::TestWithParam<unsigned> {
 protected:
  void SetUp() override {
    saved_ = thread_count();
    set_thread_count(GetParam());
  }
  void TearDown() override { set_thread_count(saved_); }
  unsigned saved_ = 1;
};

TEST_P(WorkerPoolTest, RunsEveryItemOnceIntoItsOwnSlot) {
  // 0 runs nothing, 1 and 3 fall below the four-item minimum and run serially, 4 is the smallest
  // batch that can be shared, and 1000 gives every thread work.
  for (std::size_t count : {0u, 1u, 3u, 4u, 1000u}) {
    std::vector<std::atomic<int>> runs(count);
    ASSERT_TRUE(for_each_index(count, [&](std::size_t i) -> Status {
      runs[i].fetch_add(1);
      return {};
    }));
    for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(runs[i].load(), 1) << "item " << i << " of " << count;
  }
}

TEST_P(WorkerPoolTest, ReportsTheLowestFailureAsASerialLoopWould) {
  // Repeated because scheduling varies: item 137 must win on every run, even when 138 or 400 fail
  // first on another thread.
  for (int round = 0; round < 20; ++round) {
    auto status = for_each_index(500, [](std::size_t i) -> Status {
      if (i == 137 || i == 138 || i == 400) return Error{"item " + std::to_string(i)};
      return {};
    });
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message, "item 137");
  }
}

TEST_P(WorkerPoolTest, ABatchStartedFromAnItemRunsOnItsCaller) {
  std::atomic<int> inner{0};
  // The outer batch holds the batch lock, so each inner call falls back to a serial loop on
  // whichever thread runs the item; all 8 × 8 items still run.
  ASSERT_TRUE(for_each_index(8, [&](std::size_t) -> Status {
    return for_each_index(8, [&](std::size_t) -> Status {
      inner.fetch_add(1);
      return {};
    });
  }));
  EXPECT_EQ(inner.load(), 64);
}

TEST_P(WorkerPoolTest, CountsTheTimeOfSharedBatchesOnly) {
  const auto before = time_in_shared_batches();
  auto sleep_items = [](std::size_t count) {
    return for_each_index(count, [](std::size_t) -> Status {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      return {};
    });
  };
  ASSERT_TRUE(sleep_items(3));  // too small to share: runs on the caller
  EXPECT_EQ(time_in_shared_batches(), before);
  ASSERT_TRUE(sleep_items(8));
  // With one thread no batch is ever shared, so the counter does not move.
  if (GetParam() == 1) {
    EXPECT_EQ(time_in_shared_batches(), before);
  } else {  // at least the longest item's 2 ms
    EXPECT_GE(time_in_shared_batches() - before, std::chrono::milliseconds(2));
  }
}

INSTANTIATE_TEST_SUITE_P(Threads, WorkerPoolTest, ::testing::Values(1u, 2u, 8u));

}  // namespace
}  // namespace mls::parallel
