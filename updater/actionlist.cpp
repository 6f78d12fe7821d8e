#include "actionlist.h"

#include "common.h"
#include "fileutils.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

const char kNL[] = "\r\n";
const char kWhitespace[] = " \t";
const char kQuote[] = "\"";

char *mstrtok(const char *delims, char **cursor) {
  char *p = *cursor;
  if (!p || !*p)
    return nullptr;
  p += strspn(p, delims);
  if (!*p) {
    *cursor = p;
    return nullptr;
  }
  char *token = p;
  p += strcspn(p, delims);
  if (*p) {
    *p = '\0';
    *cursor = p + 1;
  } else {
    *cursor = nullptr;
  }
  return token;
}

namespace {

// What the results of Prepare may hold in memory: 256 MiB, or a quarter of the physical memory
// where that is less.
} // namespace

size_t prepare_budget() {
  const size_t kBudget = size_t(256) << 20;
  long pages = sysconf(_SC_PHYS_PAGES);
  long pageSize = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0)
    return kBudget;
  uint64_t quarter = static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize) / 4;
  return quarter < kBudget ? static_cast<size_t>(quarter) : kBudget;
}

namespace {

// Runs the actions' Compute on threads sized to the cores, in list order as threads come free,
// ahead of the Prepare steps that wait for their action's turn. Stops handing out work when
// destroyed and waits for the threads.
class ComputePool {
public:
  // work: each action's weighed work, which its Compute is counted as having done at its end.
  ComputePool(Action *head, int count, MemoryBudget *budget, const std::vector<uint64_t> &work)
      : mBudget(budget), mWork(work), mDone(static_cast<size_t>(count), 0), mNext(0), mStop(false) {
    for (Action *action = head; action; action = action->mNext)
      mActions.push_back(action);
    int threads = Threads(count);
    for (int i = 0; i < threads; i++) {
      pthread_t thread;
      if (pthread_create(&thread, nullptr, ThreadMain, this) != 0)
        break; // fewer threads; the caller computes what none takes
      mThreads.push_back(thread);
    }
  }
  ~ComputePool() {
    {
      std::lock_guard<std::mutex> hold(mLock);
      mStop = true;
    }
    for (pthread_t thread : mThreads)
      pthread_join(thread, nullptr);
  }
  ComputePool(const ComputePool &) = delete;
  ComputePool &operator=(const ComputePool &) = delete;

  // The threads a pool for count actions starts: one per core, no more than actions.
  static int Threads(int count) {
    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    int threads = cores > 1 ? static_cast<int>(cores) : 1;
    return threads > count ? count : threads;
  }

  // Returns once action index has been computed, computing it here when no thread has.
  void WaitFor(size_t index) {
    std::unique_lock<std::mutex> hold(mLock);
    while (!mDone[index]) {
      if (mNext <= index) {
        ComputeNext(&hold);
        continue;
      }
      mDoneSignal.wait(hold);
    }
  }

private:
  static void *ThreadMain(void *arg) {
    ComputePool *pool = static_cast<ComputePool *>(arg);
    std::unique_lock<std::mutex> hold(pool->mLock);
    while (!pool->mStop && pool->mNext < pool->mActions.size())
      pool->ComputeNext(&hold);
    return nullptr;
  }

  // Takes the next action, computes it without the lock, and tells the waiters.
  void ComputeNext(std::unique_lock<std::mutex> *hold) {
    size_t index = mNext++;
    hold->unlock();
    uint64_t before = thread_work_noted();
    mActions[index]->Compute(mBudget);
    // What the action's reading and decompressing did not count, its end does.
    uint64_t noted = thread_work_noted() - before;
    if (noted < mWork[index])
      note_work(mWork[index] - noted);
    hold->lock();
    mDone[index] = 1;
    mDoneSignal.notify_all();
  }

  MemoryBudget *mBudget;
  const std::vector<uint64_t> &mWork;
  std::vector<Action *> mActions;
  std::vector<char> mDone; // per action: computed
  size_t mNext;            // the next action to hand out
  bool mStop;
  std::mutex mLock;
  std::condition_variable mDoneSignal;
  std::vector<pthread_t> mThreads;
};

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
  size_t i = 0;
  for (Action *action = mHead; action; action = action->mNext, i++) {
    uint64_t before = thread_work_noted();
    int rv = action->Execute();
    if (rv != kResultOk) {
      LogPrintf("### execution failed\n");
      return rv;
    }
    uint64_t noted = thread_work_noted() - before;
    if (noted < planned[i])
      note_work(planned[i] - noted);
  }
  // The changed files must be on disk before Finish deletes the backups that protect them.
  rv = mTransaction.Commit();
  note_work(bytes * kCostSyncByte + kCostFlush);
  return rv;
}

void ActionList::Finish(int status) {
  mTransaction.StartSettling(status);
  // Each target is settled here, and its backup removed at the end of the transaction.
  for (Action *action = mHead; action; action = action->mNext) {
    action->Finish(status);
    if (action->Target())
      note_work(kCostSettle);
  }
  mTransaction.End(status);
  mMeter.End();
}

int check_target_path(const char *path) {
  bool refused = path[0] == '/';
  // A ".." component anywhere: at the start or after a '/', and followed by '/' or the end.
  for (const char *p = path; !refused && *p; p++) {
    if ((p == path || p[-1] == '/') && p[0] == '.' && p[1] == '.' && (p[2] == '/' || !p[2]))
      refused = true;
  }
  if (refused) {
    LogPrintf("refusing path outside the installation: %s\n", path);
    return kResultBadSyntax;
  }
  if (is_reserved_path(path)) {
    LogPrintf("refusing path reserved for the updater: %s\n", path);
    return kResultBadSyntax;
  }
  return kResultOk;
}

bool is_reserved_path(const char *path) {
  // The first component that is not "." names the top-level entry; the last ends the path.
  const char *first = path;
  while (first[0] == '/' || (first[0] == '.' && (first[1] == '/' || !first[1])))
    first++;
  static const char kStateName[] = ".qor-update";
  size_t stateLength = sizeof(kStateName) - 1;
  if (strncmp(first, kStateName, stateLength) == 0 &&
      (first[stateLength] == '/' || !first[stateLength]))
    return true;
  size_t suffixLength = kBackupSuffixLength;
  size_t length = strlen(path);
  return length >= suffixLength && strcmp(path + length - suffixLength, kBackupSuffix) == 0;
}

char *next_argument(char **cursor) { return mstrtok(kQuote, cursor); }

char *next_target_argument(char **cursor) {
  char *path = next_argument(cursor);
  if (!path || check_target_path(path) != kResultOk)
    return nullptr;
  return path;
}

char *next_guard_argument(char **cursor) {
  // The guard is only tested for existence, so it may lie anywhere.
  char *guard = next_argument(cursor);
  if (!guard || !next_argument(cursor))
    return nullptr;
  return guard;
}

int parse_manifest(char *text, ActionList *list) {
  char *cursor = text;
  char *line;
  while ((line = mstrtok(kNL, &cursor)) != nullptr) {
    if (line[0] == '#')
      continue;
    char *rest = line;
    char *keyword = mstrtok(kWhitespace, &rest);
    if (!keyword) {
      LogPrintf("manifest: a line holds no keyword\n");
      return kResultBadSyntax;
    }
    const KeywordRow *row = nullptr;
    for (size_t i = 0; i < kKeywordCount; i++) {
      if (strcmp(kKeywordTable[i].keyword, keyword) == 0) {
        row = &kKeywordTable[i];
        break;
      }
    }
    if (!row) {
      LogPrintf("manifest: unknown keyword: %s\n", keyword);
      return kResultBadSyntax;
    }
    Action *action = row->create();
    if (!action)
      return kResultNoMemory;
    if (action->Parse(rest) != kResultOk) {
      LogPrintf("manifest: a %s line lacks an argument, or one is refused\n", keyword);
      delete action;
      return kResultBadSyntax;
    }
    list->Append(action);
  }
  return kResultOk;
}
