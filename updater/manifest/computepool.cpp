#include "computepool.h"

ComputePool::ComputePool(Action *head, int count, MemoryBudget *budget)
    : mBudget(budget), mDone(static_cast<size_t>(count), 0), mNext(0), mStop(false) {
  for (Action *action = head; action; action = action->mNext)
    mActions.push_back(action);
  // On one core the Prepare steps compute each action in its turn, and no thread runs beside.
  int threads = core_count() > 1 ? core_count() : 0;
  if (threads > count)
    threads = count;
  for (int i = 0; i < threads; i++) {
    if (!mThreads.Start(ThreadMain, this))
      break; // fewer threads; the caller computes what none takes
  }
}

ComputePool::~ComputePool() {
  {
    std::lock_guard<std::mutex> hold(mLock);
    mStop = true;
  }
  mThreads.Join();
}

void ComputePool::WaitFor(size_t index) {
  std::unique_lock<std::mutex> hold(mLock);
  while (!mDone[index]) {
    if (mNext <= index) {
      ComputeNext(&hold);
      continue;
    }
    mDoneSignal.wait(hold);
  }
}

void *ComputePool::ThreadMain(void *arg) {
  ComputePool *pool = static_cast<ComputePool *>(arg);
  std::unique_lock<std::mutex> hold(pool->mLock);
  while (!pool->mStop && pool->mNext < pool->mActions.size())
    pool->ComputeNext(&hold);
  return nullptr;
}

void ComputePool::ComputeNext(std::unique_lock<std::mutex> *hold) {
  size_t index = mNext++;
  hold->unlock();
  mBudget->BeginWork();
  mActions[index]->Compute(mBudget);
  mBudget->EndWork();
  hold->lock();
  mDone[index] = 1;
  mDoneSignal.notify_all();
}
