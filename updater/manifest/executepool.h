// The threads that run Execute steps beside the one that runs the phases: steps that only write
// a result Prepare holds to a target of their own. The log keeps list order.
#ifndef PARVEK_UPDATER_EXECUTEPOOL_H
#define PARVEK_UPDATER_EXECUTEPOOL_H

#include "actionlist.h"
#include "workerthreads.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

// Runs the actions handed to it, in the order handed as threads come free, each one's log text
// held until every action handed before it has written its own. After a failure it takes no
// more: what was handed after the failed action still runs (the settling of the targets undoes
// it), but its log text is dropped, so that the log reads as if the list had stopped there.
// Its threads start at the first Drain with actions; it waits for them when destroyed.
class ExecutePool {
public:
  // threads: how many run the actions (0: none; Hand must not be called then).
  explicit ExecutePool(int threads)
      : mThreads(threads), mStarted(0), mTaken(0), mWritten(0), mDoneCount(0), mFailed(false),
        mStop(false) {}
  ~ExecutePool();
  ExecutePool(const ExecutePool &) = delete;
  ExecutePool &operator=(const ExecutePool &) = delete;

  // The threads a pool for count actions runs: a few, where there is more than one core and
  // more than one action; else none.
  static int Threads(int count);

  // Whether actions can be handed to it.
  bool Running() const { return mThreads > 0; }

  // Hands action over, for the threads to run at the next Drain; planned is the work its
  // Execute is counted as at its end, as on the list's own thread.
  void Hand(Action *action, uint64_t planned);

  // Whether an action handed has failed.
  bool Failed();

  // Runs every action handed on the threads and waits for them, writes their log text as they
  // end, in order, up to the first that failed, and forgets them. Gives 0, or the result of the
  // first action in list order that failed.
  int Drain();

private:
  struct Step {
    Action *action;
    uint64_t planned;
    std::string log;
    int rv;
    bool done;
  };
  static void *ThreadMain(void *arg);
  // Runs the next step not taken, without the lock, and tells the waiters.
  void RunNext(std::unique_lock<std::mutex> *hold);
  // Writes the log text of the done steps from mWritten on; the lock is held when it is called
  // and when it returns. Gives false once it reached a step that failed.
  bool WriteInOrder(std::unique_lock<std::mutex> *hold);

  const int mThreads;
  int mStarted;
  std::deque<Step> mSteps; // handed since the last Drain; references stay valid as it grows
  size_t mTaken;           // steps handed to a thread
  size_t mWritten;         // steps whose log text is written (or dropped)
  size_t mDoneCount;       // steps done
  bool mFailed;
  bool mStop;
  std::mutex mLock;
  std::condition_variable mWork; // a step handed, or the end
  std::condition_variable mDone; // a step done
  WorkerThreads mWorkers;
};

#endif
