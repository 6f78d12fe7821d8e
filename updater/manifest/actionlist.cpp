#include "actionlist.h"

#include "common.h"
#include "computepool.h"
#include "executepool.h"
#include "installpath.h"

#include <cstring>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// Whether the directory that holds path is there, as a directory; those found are kept in dirs.
bool dir_present(const char *path, std::set<std::string> *dirs) {
  const char *slash = strrchr(path, '/');
  std::string dir = slash ? std::string(path, static_cast<size_t>(slash - path)) : ".";
  if (dirs->count(dir))
    return true;
  struct stat st;
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return false;
  dirs->insert(dir);
  return true;
}

} // namespace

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
  // The bar's share of Prepare: its weighed work, spread over the threads, against an
  // estimate of Execute's.
  std::vector<uint64_t> work;
  uint64_t prepareWork = 0;
  uint64_t executeWork = 0;
  for (Action *action = mHead; action; action = action->mNext) {
    uint64_t prepare = 0;
    uint64_t execute = 0;
    action->Weigh(&prepare, &execute);
    work.push_back(kCostPrepareAction + prepare);
    prepareWork += work.back();
    executeWork += kCostExecuteAction + execute;
  }
  mMeter.BeginPrepare(prepareWork, static_cast<unsigned>(ComputePool::Threads(mActionCount)),
                      executeWork);
  ComputePool pool(mHead, mActionCount, &mBudget, work);
  size_t i = 0;
  for (Action *action = mHead; action; action = action->mNext, i++) {
    pool.WaitFor(i);
    int rv = action->Prepare();
    if (rv != kResultOk)
      return rv;
  }
  // A link planted along a target's path must not carry a change outside the installation.
  PathsInside inside;
  for (Action *action = mHead; action; action = action->mNext) {
    const char *target = action->Target();
    if (target && !inside.Stays(target)) {
      LogPrintf("refusing a path through a link out of the installation: %s\n", target);
      return kResultCannotWrite;
    }
  }
  return kResultOk;
}

int ActionList::Execute() {
  // The rest of the bar: the backups, each action's work and its file's bytes written, the
  // flush of everything written, and the settling of every target in Finish.
  std::vector<uint64_t> planned;
  uint64_t bytes = 0;
  uint64_t work = 0;
  uint64_t settling = 0;
  int backups = 0;
  for (Action *action = mHead; action; action = action->mNext) {
    uint64_t written = 0;
    uint64_t other = 0;
    action->ExecuteWeight(&written, &other);
    planned.push_back(kCostExecuteAction + other + written * kCostWrittenByte);
    bytes += written;
    work += planned.back();
    if (const char *target = action->Target()) {
      mTransaction.Plan(target);
      struct stat st;
      bool backedUp = lstat(target, &st) == 0;
      backups += backedUp ? 1 : 0;
      settling += kCostSettle + (backedUp ? kCostSettleBackup : 0);
    }
  }
  // Three flushes: the journal with the backups, the new files, the settled tree.
  mMeter.BeginExecute(work + bytes * kCostSyncByte + static_cast<uint64_t>(backups) * kCostBackup +
                      3 * kCostFlush + settling);
  int rv = mTransaction.Begin();
  if (rv != kResultOk) {
    LogPrintf("### execution failed\n");
    return rv;
  }
  note_work(kCostFlush);
  // Steps that only write what Prepare holds to a target of their own, in a directory that is
  // there, run on threads beside this one; every other step runs here in its turn, once those
  // before it are done.
  ExecutePool beside(ExecutePool::Threads(mActionCount));
  std::set<std::string> repeated;
  if (beside.Running()) {
    std::set<std::string> seen;
    for (Action *action = mHead; action; action = action->mNext)
      if (const char *target = action->Target())
        if (!seen.insert(target).second)
          repeated.insert(target);
  }
  std::set<std::string> dirs; // known to be there
  size_t i = 0;
  for (Action *action = mHead; action && !beside.Failed(); action = action->mNext, i++) {
    const char *target = action->Target();
    if (beside.Running() && target && action->RunsBeside() && !repeated.count(target) &&
        dir_present(target, &dirs)) {
      beside.Hand(action, planned[i]);
      continue;
    }
    rv = beside.Drain();
    if (rv != kResultOk)
      break;
    // A step run here may remove what it finds, a directory too.
    dirs.clear();
    uint64_t before = thread_work_noted();
    rv = action->Execute();
    if (rv != kResultOk)
      break;
    note_rest_of_work(planned[i], before);
  }
  if (rv == kResultOk)
    rv = beside.Drain();
  if (rv != kResultOk) {
    LogPrintf("### execution failed\n");
    return rv;
  }
  // The changed files must be on disk before Finish deletes the backups that protect them.
  rv = mTransaction.Commit();
  note_work(bytes * kCostSyncByte + kCostFlush);
  return rv;
}

void ActionList::Finish(int status) {
  mTransaction.StartSettling(status);
  // Each target is settled here, once, after its action's Finish (so that no action can forget
  // it), and its backup removed at the end of the transaction.
  for (Action *action = mHead; action; action = action->mNext) {
    action->Finish(status);
    if (const char *target = action->Target()) {
      mTransaction.Settle(target, status);
      note_work(kCostSettle);
    }
  }
  mTransaction.End(status);
  mMeter.End();
}
