#include "executepool.h"

#include "common.h"
#include "progressmeter.h"

namespace {
// Writing files is the kernel's work more than the threads': a few threads take most of what
// there is to gain, and more would only contend for the directories.
const int kExecuteThreads = 8;
} // namespace

int ExecutePool::Threads(int count) {
  int cores = core_count();
  if (cores < 2 || count < 2)
    return 0;
  return cores < kExecuteThreads ? cores : kExecuteThreads;
}

ExecutePool::~ExecutePool() {
  {
    std::lock_guard<std::mutex> hold(mLock);
    mStop = true;
  }
  mWork.notify_all();
  mWorkers.Join();
}

void ExecutePool::Hand(Action *action, uint64_t planned) {
  std::lock_guard<std::mutex> hold(mLock);
  mSteps.push_back({action, planned, std::string(), kResultOk, false});
}

bool ExecutePool::Failed() {
  std::lock_guard<std::mutex> hold(mLock);
  return mFailed;
}

bool ExecutePool::WriteInOrder(std::unique_lock<std::mutex> *hold) {
  size_t from = mWritten;
  size_t to = from;
  bool failed = false;
  while (to < mSteps.size() && mSteps[to].done && !failed)
    failed = mSteps[to++].rv != kResultOk;
  // What comes after a failed step is not told.
  mWritten = failed ? to - 1 : to;
  if (to == from)
    return !failed;
  // Written without the lock, which the threads need to take their next steps: a write to the
  // log may wait for the disk. Only this thread writes the log, and the steps written are done.
  hold->unlock();
  for (size_t i = from; i < to; i++) {
    LogText(mSteps[i].log);
    std::string().swap(mSteps[i].log);
  }
  hold->lock();
  return !failed;
}

int ExecutePool::Drain() {
  // The threads take the steps handed since the last Drain by themselves, one after another:
  // none waits for this thread to hand it the next, which a loaded machine may leave waiting
  // for a core.
  while (mStarted < mThreads && static_cast<size_t>(mStarted) < mSteps.size() &&
         mWorkers.Start(ThreadMain, this))
    mStarted++;
  mWork.notify_all();
  std::unique_lock<std::mutex> hold(mLock);
  int rv = kResultOk;
  for (;;) {
    if (!WriteInOrder(&hold)) {
      rv = mSteps[mWritten].rv;
      break;
    }
    if (mWritten == mSteps.size())
      break;
    // Steps that no thread took (none could be started) run here.
    if (mStarted == 0 && mTaken < mSteps.size()) {
      RunNext(&hold);
      continue;
    }
    // The log was written without the lock: the next step may have ended meanwhile.
    mDone.wait(hold, [this] { return mSteps[mWritten].done; });
  }
  // What was handed after a failed step is waited for, and its text dropped.
  while (mStarted == 0 && mTaken < mSteps.size())
    RunNext(&hold);
  mDone.wait(hold, [this] { return mDoneCount == mSteps.size(); });
  mSteps.clear();
  mTaken = 0;
  mWritten = 0;
  mDoneCount = 0;
  mFailed = false;
  return rv;
}

void ExecutePool::RunNext(std::unique_lock<std::mutex> *hold) {
  Step &step = mSteps[mTaken++];
  // Nothing after a failed step is begun: the list would have stopped there.
  bool skip = mFailed;
  hold->unlock();
  if (!skip) {
    LogHold held(&step.log);
    uint64_t before = thread_work_noted();
    step.rv = step.action->Execute();
    if (step.rv == kResultOk)
      note_rest_of_work(step.planned, before);
  }
  hold->lock();
  step.done = true;
  mDoneCount++;
  if (step.rv != kResultOk)
    mFailed = true;
  mDone.notify_all();
}

void *ExecutePool::ThreadMain(void *arg) {
  ExecutePool *pool = static_cast<ExecutePool *>(arg);
  std::unique_lock<std::mutex> hold(pool->mLock);
  for (;;) {
    pool->mWork.wait(hold, [pool] { return pool->mStop || pool->mTaken < pool->mSteps.size(); });
    if (pool->mTaken == pool->mSteps.size())
      return nullptr; // stopped with nothing left
    pool->RunNext(&hold);
  }
}
