#include "actionlist.h"

#include "common.h"
#include "computepool.h"
#include "installpath.h"

ActionList::~ActionList() {
  Action *action = mHead;
  while (action) {
    Action *next = action->mNext;
    delete action;
    action = next;
  }
}

void ActionList::Append(Action *action) {
  if (mTail)
    mTail->mNext = action;
  else
    mHead = action;
  mTail = action;
  action->mTransaction = &mTransaction;
  mActionCount++;
}

int ActionList::Prepare() {
  if (mActionCount == 0) {
    LogPrintf("empty action list\n");
    return kResultBadData;
  }
  ComputePool pool(mHead, mActionCount, &mBudget);
  size_t i = 0;
  for (Action *action = mHead; action; action = action->mNext, i++) {
    pool.WaitFor(i);
    int rv = action->Prepare();
    if (rv != kResultOk)
      return rv;
  }
  // A link planted along a target's path must not carry a change outside the installation.
  for (Action *action = mHead; action; action = action->mNext) {
    const char *target = action->Target();
    if (target && !path_stays_inside(target)) {
      LogPrintf("refusing a path through a link out of the installation: %s\n", target);
      return kResultCannotWrite;
    }
  }
  Report(1.0f);
  return kResultOk;
}

int ActionList::Execute() {
  for (Action *action = mHead; action; action = action->mNext)
    if (const char *target = action->Target())
      mTransaction.Plan(target);
  int rv = mTransaction.Begin();
  if (rv != kResultOk) {
    LogPrintf("### execution failed\n");
    return rv;
  }
  float step = mActionCount / 98.0f;
  int i = 0;
  for (Action *action = mHead; action; action = action->mNext, i++) {
    Report(1.0f + i / step);
    int rv = action->Execute();
    if (rv != kResultOk) {
      LogPrintf("### execution failed\n");
      return rv;
    }
  }
  // The changed files must be on disk before Finish deletes the backups that protect them.
  return mTransaction.Commit();
}

void ActionList::Finish(int status) {
  mTransaction.StartSettling(status);
  for (Action *action = mHead; action; action = action->mNext)
    action->Finish(status);
  mTransaction.End(status);
  Report(100.0f);
}
