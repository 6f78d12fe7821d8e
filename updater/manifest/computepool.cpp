#include "computepool.h"

int ComputePool::Threads(int count) {
  // On one core the Prepare steps compute each action in its turn, and no thread runs beside.
  int threads = core_count() > 1 ? core_count() : 0;
  return threads > count ? count : threads;
}

ComputePool::ComputePool(Action *head, int count, MemoryBudget *budget,
                         const std::vector<uint64_t> &work)
    : mBudget(budget), mWork(work), mDone(static_cast<size_t>(count), 0), mNext(0), mStop(false) {
  for (Action *action = head; action; action = action->mNext)
    mActions.push_back(action);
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
  uint64_t before = thread_work_noted();
  mActions[index]->Compute(mBudget);
  // What the action's reading and decompressing did not count, its end does.
  uint64_t noted = thread_work_noted() - before;
  if (noted < mWork[index])
    note_work(mWork[index] - noted);
  mBudget->EndWork();
  hold->lock();
  mDone[index] = 1;
  mDoneSignal.notify_all();
}
