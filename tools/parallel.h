// Work spread over threads: items whose results are taken up in order, so that what is written
// from them does not depend on which thread finished first, and a pool that runs batches of
// tasks, also batches started from inside a task.
#ifndef PARVEK_TOOLS_PARALLEL_H
#define PARVEK_TOOLS_PARALLEL_H

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// Calls produce(i) for every i in [0, count) on `threads` worker threads, and consume(i) on the
// calling thread in the order of i, each once its produce(i) has returned. At most `window`
// produced items wait to be consumed, which bounds the memory their results hold. When consume
// gives false, no further items are started or consumed, and the function gives false after the
// workers have stopped; otherwise it gives true.
bool run_ordered(size_t count, unsigned threads, size_t window,
                 const std::function<void(size_t)> &produce,
                 const std::function<bool(size_t)> &consume);

// The number of threads to use by default: one per core.
unsigned default_thread_count();

// A fixed set of threads that runs batches of tasks. A task may run a batch of its own (a large
// file's pieces, say): the pool's threads take up the pieces of such inner batches before the
// tasks of the outer ones, and whoever waits for a batch runs its pieces meanwhile, so that
// nesting cannot deadlock and the threads stay busy.
class TaskPool {
public:
  // `threads` counts the caller of RunAll, which works too: threads - 1 are started.
  explicit TaskPool(unsigned threads);
  ~TaskPool();
  TaskPool(const TaskPool &) = delete;
  TaskPool &operator=(const TaskPool &) = delete;

  // Calls task(i) once for every i in [0, count), in the order of i as threads come free, and
  // returns when all have returned. May be called from inside a task.
  void RunAll(size_t count, const std::function<void(size_t)> &task);
  unsigned Threads() const { return mThreads; }

private:
  struct Batch {
    const std::function<void(size_t)> *task;
    size_t count;
    size_t next = 0;    // the next index to hand out
    size_t running = 0; // indices handed out and not yet done
  };
  // Runs one index of `batch`; called and returns with mLock held.
  void RunOne(Batch *batch, std::unique_lock<std::mutex> *hold);
  void Work();

  unsigned mThreads;
  std::mutex mLock;
  std::condition_variable mChanged;
  std::deque<Batch *> mQueue; // batches with indices left; inner batches at the front
  bool mStopping = false;
  std::vector<std::thread> mWorkers;
};

#endif
