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
  {
    std::lock_guard<std::mutex> hold(mLock);
    mSteps.push_back({action, planned, std::string(), kResultOk, false});
  }
  // A thread more while there are steps waiting for one; where none starts, those started (or
  // Drain, on the caller's thread) run them.
  if (mStarted < mThreads && mWorkers.Start(ThreadMain, this))
    mStarted++;
  mWork.notify_one();
}

bool ExecutePool::Failed() {
  std::lock_guard<std::mutex> hold(mLock);
  return mFailed;
}

void ExecutePool::WriteDone() {
  std::lock_guard<std::mutex> hold(mLock);
  WriteInOrder();
}

bool ExecutePool::WriteInOrder() {
  while (mWritten < mSteps.size() && mSteps[mWritten].done) {
    Step &step = mSteps[mWritten];
    LogText(step.log);
    step.log.clear();
    if (step.rv != kResultOk)
      return false; // what comes after it is not told
    mWritten++;
  }
  return true;
}

int ExecutePool::Drain() {
  std::unique_lock<std::mutex> hold(mLock);
  int rv = kResultOk;
  for (;;) {
    if (!WriteInOrder()) {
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
    mDone.wait(hold);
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
    uint64_t noted = thread_work_noted() - before;
    if (step.rv == kResultOk && noted < step.planned)
      note_work(step.planned - noted);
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
