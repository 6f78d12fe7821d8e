// The pool that runs the actions' Compute steps ahead of the Prepare steps that wait for them.
#ifndef PARVEK_UPDATER_COMPUTEPOOL_H
#define PARVEK_UPDATER_COMPUTEPOOL_H

#include "actionlist.h"
#include "workerthreads.h"

#include <condition_variable>
#include <mutex>
#include <vector>

// Runs the actions' Compute on threads sized to the cores (none on a single core), in list order as
// threads come free, ahead of the Prepare steps that wait for their action's turn. Stops handing
// out work when destroyed and waits for the threads.
class ComputePool {
public:
  // work: each action's weighed work, which its Compute is counted as having done at its end.
  ComputePool(Action *head, int count, MemoryBudget *budget, const std::vector<uint64_t> &work);
  ~ComputePool();
  ComputePool(const ComputePool &) = delete;
  ComputePool &operator=(const ComputePool &) = delete;

  // The threads a pool for count actions starts beside the caller's: one per core (none on a
  // single core), no more than actions.
  static int Threads(int count);

  // Returns once action index has been computed, computing it here when no thread has.
  void WaitFor(size_t index);

private:
  static void *ThreadMain(void *arg);
  // Takes the next action, computes it without the lock, and tells the waiters.
  void ComputeNext(std::unique_lock<std::mutex> *hold);

  MemoryBudget *mBudget;
  const std::vector<uint64_t> &mWork;
  std::vector<Action *> mActions;
  std::vector<char> mDone; // per action: computed
  size_t mNext;            // the next action to hand out
  bool mStop;
  std::mutex mLock;
  std::condition_variable mDoneSignal;
  WorkerThreads mThreads;
};

#endif
