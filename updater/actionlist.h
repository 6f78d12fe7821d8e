// The manifest: its tokenizer and parser, the Action base class and the list that runs the
// Prepare, Execute and Finish phases over the parsed actions.
#ifndef PARVEK_UPDATER_ACTIONLIST_H
#define PARVEK_UPDATER_ACTIONLIST_H

#include "archivereader.h"
#include "progressmeter.h"
#include "transaction.h"
#include "updatelimits.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

extern const char kNL[];         // "\r\n": any run of these separates manifest lines
extern const char kWhitespace[]; // " \t": ends a keyword
extern const char kQuote[];      // "\"": the only delimiter of the argument text

// Gives the next token of the writable text at *cursor, or null. Skips delimiters, ends the
// token at the next delimiter (overwritten with a zero byte; the cursor moves past it) or at the
// end of the text (the cursor becomes null). Runs of delimiters never give empty tokens.
char *mstrtok(const char *delims, char **cursor);

// The memory that the results of Prepare may hold at once; beyond it, actions leave their work
// to Execute and stream it as they go. Shared by the threads of Prepare.
class MemoryBudget : public MemoryGrant {
public:
  explicit MemoryBudget(size_t limit) : mLimit(limit), mUsed(0) {}
  // Takes size bytes of the budget. Gives false, taking nothing, when they do not fit.
  bool Reserve(size_t size) override {
    size_t used = mUsed.load();
    do {
      if (size > mLimit || used > mLimit - size)
        return false;
    } while (!mUsed.compare_exchange_weak(used, used + size));
    return true;
  }
  void Release(size_t size) override { mUsed.fetch_sub(size); }
  size_t Limit() const { return mLimit; }

private:
  const size_t mLimit;
  std::atomic<size_t> mUsed;
};

// The memory budget of one update's Prepare: 256 MiB, or a quarter of physical memory if less.
size_t prepare_budget();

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
  // Keeps (status 0) or undoes the change; status is the result of the Execute phase.
  virtual void Finish(int status) = 0;

  Action *mNext;             // next action of the list, null for the last
  Transaction *mTransaction; // the run's changes, set by the list; null outside a list
};

// Owns its actions and deletes them, head first, when destroyed.
class ActionList {
public:
  // progress (null for none) receives the phases' progress.
  explicit ActionList(ProgressCallback progress = nullptr)
      : mHead(nullptr), mTail(nullptr), mActionCount(0), mMeter(progress),
        mBudget(prepare_budget()) {}
  ~ActionList();
  ActionList(const ActionList &) = delete;
  ActionList &operator=(const ActionList &) = delete;

  // Links action (whose mNext is null) at the end and hands it the run's transaction.
  void Append(Action *action);

  // 8 after logging "empty action list\n" for an empty list; else the first non-zero result
  // of an action's Prepare, or 0. The actions' Compute runs first, on a pool of threads, ahead
  // of the Prepare steps, which run in list order. The progress rises with the work the
  // threads do, to the share of the bar that Prepare's weighed work has of the whole.
  int Prepare();

  // Begins the transaction over the actions' targets (journal, backups), then runs each
  // action. The first failure is logged as "### execution failed\n" and given. After the last
  // action every file system written to is flushed and the transaction committed, so the new
  // files are durable before Finish deletes the backups; a failed flush gives 7. The progress
  // rises with the actions and the bytes they write, and with the flush, to 99.
  int Execute();

  // Finish(status) on every action in list order, which settles its target, then the end of
  // the transaction, then progress 100.
  void Finish(int status);

  // The run's transaction, for the driver's part in it.
  Transaction &Changes() { return mTransaction; }

  Action *Head() const { return mHead; }
  int Count() const { return mActionCount; }

private:
  Action *mHead;
  Action *mTail;
  int mActionCount;
  ProgressMeter mMeter;
  Transaction mTransaction;
  MemoryBudget mBudget; // what the actions' results of Prepare hold, until they are written
};

// Parses the whole manifest text (writable, zero-terminated; the actions keep pointers into
// it, so it must outlive list) into list. Gives 0, or 5 for a line without a keyword, with an
// unknown keyword or a missing or refused argument; list then holds the actions of the lines
// before it.
int parse_manifest(char *text, ActionList *list);

// A target path that would leave the installation: absolute, or with a ".." component. Gives
// 0, or 5 after logging "refusing path outside the installation: %s\n"; also 5, after logging
// "refusing path reserved for the updater: %s\n", for a path that is_reserved_path names.
int check_target_path(const char *path);

// Whether path names the updater's own state (the top-level ".qor-update" or anything in it) or
// a backup's name (ending in ".qor-backup"): an update that wrote there would destroy the
// journal or a backup it relies on.
bool is_reserved_path(const char *path);

// The argument readers of the actions' Parse. Each gives the next quoted argument at *cursor
// and moves the cursor, or gives null when it is missing. next_target_argument also gives null
// for a path that check_target_path refuses; next_guard_argument also consumes the separator
// token after the guard and gives null when that is missing.
char *next_argument(char **cursor);
char *next_target_argument(char **cursor);
char *next_guard_argument(char **cursor);

// The keyword table: each manifest keyword with the function that makes a new action of its
// class in its initial state. Keywords are compared whole and byte for byte.
typedef Action *(*ActionFactory)();
struct KeywordRow {
  const char *keyword;
  ActionFactory create;
};
extern const KeywordRow kKeywordTable[];
extern const size_t kKeywordCount;

#endif
