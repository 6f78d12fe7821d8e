// Work spread over threads is taken up in order, within its window, and stops when asked; the
// task pool runs every task of nested batches once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "parallel.h"

namespace {

TEST(RunOrdered, ConsumesInOrderWithinTheWindow) {
  const size_t count = 200;
  const size_t window = 6;
  std::vector<int> produced(count, 0);
  std::vector<size_t> order;
  std::atomic<size_t> started{0};
  std::atomic<size_t> consumedSoFar{0};
  std::atomic<bool> windowKept{true};
  bool ok = run_ordered(
      count, 4, window,
      [&](size_t i) {
        // No item starts before the items more than a window ahead of it are consumed.
        if (i >= consumedSoFar.load() + window)
          windowKept = false;
        ++started;
        // Later items finish first now and then, so that the order must be restored.
        if (i % 7 == 0)
          for (volatile int spin = 0; spin < 20000; ++spin) {
          }
        produced[i] = int(i) * 3;
      },
      [&](size_t i) {
        EXPECT_EQ(produced[i], int(i) * 3);
        order.push_back(i);
        consumedSoFar = i + 1;
        return true;
      });
  EXPECT_TRUE(ok);
  EXPECT_TRUE(windowKept);
  ASSERT_EQ(order.size(), count);
  for (size_t i = 0; i < count; ++i)
    EXPECT_EQ(order[i], i);
}

TEST(RunOrdered, StopsWhenConsumeRefuses) {
  std::atomic<size_t> started{0};
  size_t consumed = 0;
  bool ok = run_ordered(
      1000, 3, 3, [&](size_t) { ++started; },
      [&](size_t i) {
        ++consumed;
        return i < 10;
      });
  EXPECT_FALSE(ok);
  EXPECT_EQ(consumed, 11u);
  // Only the items within the window of the refused one were started.
  EXPECT_LE(started.load(), 11u + 3u);
}

TEST(RunOrdered, NoItems) {
  bool called = false;
  EXPECT_TRUE(run_ordered(
      0, 2, 2, [&](size_t) { called = true; },
      [&](size_t) {
        called = true;
        return true;
      }));
  EXPECT_FALSE(called);
}

// Every task of a batch runs once, also when tasks run batches of their own (two levels deep,
// more batches than threads), and RunAll returns only when its batch is done.
TEST(TaskPool, NestedBatchesRunEveryTaskOnce) {
  for (unsigned threads : {1u, 2u, 4u}) {
    SCOPED_TRACE(threads);
    TaskPool pool(threads);
    const size_t outer = 20;
    const size_t inner = 7;
    std::vector<std::atomic<int>> runs(outer * inner * inner);
    std::vector<int> innerDone(outer, 0);
    pool.RunAll(outer, [&](size_t i) {
      pool.RunAll(inner, [&](size_t j) {
        pool.RunAll(inner, [&](size_t k) { ++runs[(i * inner + j) * inner + k]; });
      });
      // The inner batches are over before their RunAll returns.
      int sum = 0;
      for (size_t n = 0; n < inner * inner; ++n)
        sum += runs[i * inner * inner + n].load();
      innerDone[i] = sum;
    });
    for (size_t n = 0; n < runs.size(); ++n)
      EXPECT_EQ(runs[n].load(), 1) << n;
    for (size_t i = 0; i < outer; ++i)
      EXPECT_EQ(innerDone[i], int(inner * inner)) << i;
    pool.RunAll(0, [&](size_t) { ADD_FAILURE() << "a task of an empty batch ran"; });
  }
}

// The work is spread: with four threads, tasks that wait for one another to start all run at
// the same time.
TEST(TaskPool, RunsTasksAtTheSameTime) {
  TaskPool pool(4);
  std::atomic<int> arrived{0};
  std::atomic<bool> allMet{true};
  pool.RunAll(4, [&](size_t) {
    ++arrived;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (arrived.load() < 4 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    if (arrived.load() < 4)
      allMet = false;
  });
  EXPECT_TRUE(allMet);
}

} // namespace
