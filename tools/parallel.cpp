#include "parallel.h"

#include <algorithm>

bool run_ordered(size_t count, unsigned threads, size_t window,
                 const std::function<void(size_t)> &produce,
                 const std::function<bool(size_t)> &consume) {
  if (threads == 0)
    threads = 1;
  if (window < threads)
    window = threads;
  std::mutex lock;
  std::condition_variable changed;
  std::vector<char> done(count, 0);
  size_t next = 0;     // the next item to start
  size_t consumed = 0; // items before this one have been consumed
  bool stop = false;

  auto worker = [&]() {
    for (;;) {
      size_t item;
      {
        std::unique_lock<std::mutex> hold(lock);
        // Start an item only while the results waiting for the consumer stay within the window.
        changed.wait(hold, [&] { return stop || next >= count || next < consumed + window; });
        if (stop || next >= count)
          return;
        item = next++;
      }
      produce(item);
      {
        std::lock_guard<std::mutex> hold(lock);
        done[item] = 1;
      }
      changed.notify_all();
    }
  };

  std::vector<std::thread> pool;
  for (unsigned i = 0; i < threads; ++i)
    pool.emplace_back(worker);

  bool ok = true;
  for (size_t item = 0; item < count; ++item) {
    {
      std::unique_lock<std::mutex> hold(lock);
      changed.wait(hold, [&] { return done[item] != 0; });
    }
    ok = consume(item);
    {
      std::lock_guard<std::mutex> hold(lock);
      consumed = item + 1;
      if (!ok)
        stop = true;
    }
    changed.notify_all();
    if (!ok)
      break;
  }
  for (std::thread &t : pool)
    t.join();
  return ok;
}

unsigned default_thread_count() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

namespace {
// Set while a pool's thread (or a caller inside RunAll) runs a task, so that batches started from
// inside a task go to the front of the queue.
thread_local int tInsideTask = 0;
} // namespace

TaskPool::TaskPool(unsigned threads) : mThreads(threads == 0 ? 1 : threads) {
  for (unsigned i = 1; i < mThreads; ++i)
    mWorkers.emplace_back([this] { Work(); });
}

TaskPool::~TaskPool() {
  {
    std::lock_guard<std::mutex> hold(mLock);
    mStopping = true;
  }
  mChanged.notify_all();
  for (std::thread &t : mWorkers)
    t.join();
}

void TaskPool::RunOne(Batch *batch, std::unique_lock<std::mutex> *hold) {
  size_t index = batch->next++;
  ++batch->running;
  if (batch->next == batch->count)
    mQueue.erase(std::find(mQueue.begin(), mQueue.end(), batch));
  hold->unlock();
  ++tInsideTask;
  (*batch->task)(index);
  --tInsideTask;
  hold->lock();
  --batch->running;
  if (batch->next == batch->count && batch->running == 0)
    mChanged.notify_all();
}

void TaskPool::Work() {
  std::unique_lock<std::mutex> hold(mLock);
  for (;;) {
    mChanged.wait(hold, [&] { return mStopping || !mQueue.empty(); });
    if (mQueue.empty())
      return; // stopping, and nothing is left
    RunOne(mQueue.front(), &hold);
  }
}

void TaskPool::RunAll(size_t count, const std::function<void(size_t)> &task) {
  if (count == 0)
    return;
  Batch batch;
  batch.task = &task;
  batch.count = count;
  std::unique_lock<std::mutex> hold(mLock);
  if (tInsideTask > 0)
    mQueue.push_front(&batch);
  else
    mQueue.push_back(&batch);
  mChanged.notify_all();
  // The caller works on its own batch only: another batch's task could hold it long after its
  // own batch is done.
  while (batch.next < batch.count)
    RunOne(&batch, &hold);
  mChanged.wait(hold, [&] { return batch.running == 0; });
}
