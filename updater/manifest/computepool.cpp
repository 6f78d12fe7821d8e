#include "computepool.h"

#include <algorithm>

int ComputePool::Threads(int count) {
  // On one core the Prepare steps compute each action in its turn, and no thread runs beside.
  int threads = core_count() > 1 ? core_count() : 0;
  return threads > count ? count : threads;
}

ComputePool::ComputePool(Action *head, int count, MemoryBudget *budget,
                         const std::vector<uint64_t> &work)
    : mBudget(budget), mWork(work), mTaken(static_cast<size_t>(count), 0),
      mDone(static_cast<size_t>(count), 0), mNext(0), mStop(false) {
  for (Action *action = head; action; action = action->mNext) {
    mOrder.push_back(mActions.size());
    mActions.push_back(action);
  }
  // Actions of equal work stay in list order.
  std::stable_sort(mOrder.begin(), mOrder.end(),
                   [&work](size_t a, size_t b) { return work[a] > work[b]; });
  int threads = Threads(count);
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
    if (!mTaken[index]) {
      Compute(index, &hold);
      continue;
    }
    mDoneSignal.wait(hold);
  }
}

bool ComputePool::Untaken() {
  while (mNext < mOrder.size() && mTaken[mOrder[mNext]])
    mNext++;
  return mNext < mOrder.size();
}

void *ComputePool::ThreadMain(void *arg) {
  ComputePool *pool = static_cast<ComputePool *>(arg);
  std::unique_lock<std::mutex> hold(pool->mLock);
  while (!pool->mStop && pool->Untaken())
    pool->Compute(pool->mOrder[pool->mNext], &hold);
  return nullptr;
}

void ComputePool::Compute(size_t index, std::unique_lock<std::mutex> *hold) {
  mTaken[index] = 1;
  hold->unlock();
  mBudget->BeginWork();
  uint64_t before = thread_work_noted();
  mActions[index]->Compute(mBudget);
  // What the action's reading and decompressing did not count, its end does.
  note_rest_of_work(mWork[index], before);
  mBudget->EndWork();
  hold->lock();
  mDone[index] = 1;
  mDoneSignal.notify_all();
}
