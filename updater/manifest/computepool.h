// The pool that runs the actions' Compute steps ahead of the Prepare steps that wait for them.
#ifndef PARVEK_UPDATER_COMPUTEPOOL_H
#define PARVEK_UPDATER_COMPUTEPOOL_H

#include "actionlist.h"
#include "workerthreads.h"

#include <condition_variable>
#include <mutex>
#include <vector>

// Runs the actions' Compute on threads sized to the cores (none on a single core), the most
// weighed work first as threads come free, ahead of the Prepare steps that wait for their
// action's turn: a large patch handed out last, or among the first of the list, would otherwise
// run on while the other threads have nothing left to do. A Prepare step whose action no thread
// has taken yet computes it itself. Stops handing out work when destroyed and waits for the
// threads.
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
  // Whether an action is left that no thread has taken.
  bool Untaken();
  // Computes action index (not yet taken) without the lock, and tells the waiters.
  void Compute(size_t index, std::unique_lock<std::mutex> *hold);

  MemoryBudget *mBudget;
  const std::vector<uint64_t> &mWork;
  std::vector<Action *> mActions;
  std::vector<size_t> mOrder; // the actions' indexes, the most weighed work first
  std::vector<char> mTaken;   // per action: handed to a thread or computed by a Prepare step
  std::vector<char> mDone;    // per action: computed
  size_t mNext;               // in mOrder, the first action that may still be untaken
  bool mStop;
  std::mutex mLock;
  std::condition_variable mDoneSignal;
  WorkerThreads mThreads;
};

#endif
