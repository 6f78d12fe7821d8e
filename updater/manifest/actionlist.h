// The Action base class and the list that runs the Prepare, Execute and Finish phases over the
// parsed actions.
#ifndef PARVEK_UPDATER_ACTIONLIST_H
#define PARVEK_UPDATER_ACTIONLIST_H

#include "archivereader.h"
#include "memorybudget.h"
#include "progressmeter.h"
#include "transaction.h"
#include "updatelimits.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

class Action {
public:
  Action() : mNext(nullptr), mTransaction(nullptr) {}
  virtual ~Action() {}

  // Reads the arguments from the rest of the manifest line (null when the keyword ended the
  // line); keeps pointers into that text. Gives 0 or 5.
  virtual int Parse(char *line) = 0;
  // The costly part of Prepare, run before it, perhaps on another thread and at the same time
  // as other actions' Compute: reads the archive and the installation and works in memory
  // within budget, but never logs and never changes a file. Its outcome is told by Prepare
  // or, for what the update only meets in Execute, by Execute.
  virtual void Compute(MemoryBudget * /* budget */) {}
  // The work of its Compute and an estimate of its Execute's, in the units of progressmeter.h,
  // as far as the archive's index and the installation tell before Prepare; asked once, before
  // Compute, on the thread that runs the phases.
  virtual void Weigh(uint64_t * /* prepare */, uint64_t * /* execute */) const {}
  // What its Execute does, as Prepare found it: the bytes it writes to a new file, and other
  // work (in units) such as decompressing what did not fit the budget; asked after Prepare.
  virtual void ExecuteWeight(uint64_t * /* bytes */, uint64_t * /* work */) const {}
  // Checks what the action needs without changing the installation. Gives a result code.
  virtual int Prepare() = 0;
  // The file that Execute will change, or null when it changes none. Asked after Prepare.
  virtual const char *Target() const { return nullptr; }
  // Makes the change; the original has already been moved to its backup. Gives a result code.
  virtual int Execute() = 0;
  // Whether its Execute only writes a result that Prepare holds in memory to its Target (what
  // is at its place removed, no directory made when the target's is there), so that it may run
  // on another thread beside other such steps. Asked after Prepare.
  virtual bool RunsBeside() const { return false; }
  // The end of the action; status is the result of the Execute phase. The list then keeps
  // (status 0) or undoes the change of its target through the transaction.
  virtual void Finish(int status) = 0;

  Action *mNext;             // next action of the list, null for the last
  Transaction *mTransaction; // the run's changes, set by the list; null outside a list
};

// Owns its actions and deletes them, head first, when destroyed.
class ActionList {
public:
  // progress (null for none) receives the phases' progress; changes (null: one of the list's
  // own) is the transaction the phases carry the run's changes through.
  explicit ActionList(ProgressCallback progress = nullptr, Transaction *changes = nullptr)
      : mHead(nullptr), mTail(nullptr), mActionCount(0), mMeter(progress),
        mTransaction(changes ? *changes : mOwnTransaction),
        mBudget(prepare_budget(), kStreamingRoom) {}
  ~ActionList();
  ActionList(const ActionList &) = delete;
  ActionList &operator=(const ActionList &) = delete;

  // Links action (whose mNext is null) at the end and hands it the run's transaction.
  void Append(Action *action);

  // 8 after logging "empty action list\n" for an empty list; else the first non-zero result
  // of an action's Prepare; 7 after logging "refusing a path through a link out of the
  // installation: %s\n" for a target whose directories lead outside through a link; or 0.
  // The actions' Compute runs first, on a pool of threads, ahead of the Prepare steps, which run
  // in list order. The progress rises with the work the threads do, to the share of the bar
  // that Prepare's weighed work has of the whole.
  int Prepare();

  // Begins the transaction over the actions' targets (journal, backups), then runs each
  // action: those that RunsBeside, of a target no other action has and whose directory is
  // there, on a few threads (their log text in list order), the others on this thread once
  // every action before them is done. The first failure in list order is logged as
  // "### execution failed\n" and given; the log then ends with that action's text. After the last
  // action every file system written to is flushed and the transaction committed, so the new
  // files are durable before Finish deletes the backups; a failed flush gives 7. The progress
  // rises with the actions and the bytes they write, and with the flush, to 99.
  int Execute();

  // Finish(status) on every action in list order, each followed by the settling of its target,
  // then the end of the transaction, then progress 100.
  void Finish(int status);

  Action *Head() const { return mHead; }
  int Count() const { return mActionCount; }

private:
  Action *mHead;
  Action *mTail;
  int mActionCount;
  ProgressMeter mMeter;
  Transaction mOwnTransaction; // unused when the list was given the run's
  Transaction &mTransaction;
  MemoryBudget mBudget; // what the actions' results of Prepare hold, until they are written
};

#endif
