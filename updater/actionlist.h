// The manifest: its tokenizer and parser, the Action base class and the list that runs the
// Prepare, Execute and Finish phases over the parsed actions.
#ifndef PARVEK_UPDATER_ACTIONLIST_H
#define PARVEK_UPDATER_ACTIONLIST_H

#include <cstddef>

class BackupSet;

// Receives the update's progress in percent, 0 to 100; the program hands the list its window's.
typedef void (*ProgressCallback)(float percent);

extern const char kNL[];         // "\r\n": any run of these separates manifest lines
extern const char kWhitespace[]; // " \t": ends a keyword
extern const char kQuote[];      // "\"": the only delimiter of the argument text

// Gives the next token of the writable text at *cursor, or null. Skips delimiters, ends the
// token at the next delimiter (overwritten with a zero byte; the cursor moves past it) or at the
// end of the text (the cursor becomes null). Runs of delimiters never give empty tokens.
char *mstrtok(const char *delims, char **cursor);

class Action {
public:
  Action() : mNext(nullptr), mBackups(nullptr) {}
  virtual ~Action() {}

  // Reads the arguments from the rest of the manifest line (null when the keyword ended the
  // line); keeps pointers into that text. Gives 0 or 5.
  virtual int Parse(char *line) = 0;
  // Checks what the action needs without changing the installation. Gives a result code.
  virtual int Prepare() = 0;
  // Makes the change, after a backup. Gives a result code.
  virtual int Execute() = 0;
  // Keeps (status 0) or undoes the change; status is the result of the Execute phase.
  virtual void Finish(int status) = 0;

  Action *mNext;       // next action of the list, null for the last
  BackupSet *mBackups; // the run's backups, set by the list; null outside a run
};

// Owns its actions and deletes them, head first, when destroyed.
class ActionList {
public:
  // progress (null for none) receives the phases' progress; backups (null for none) is the
  // run's record of the backups its actions make.
  explicit ActionList(ProgressCallback progress = nullptr, BackupSet *backups = nullptr)
      : mHead(nullptr), mTail(nullptr), mActionCount(0), mProgress(progress), mBackups(backups) {}
  ~ActionList();
  ActionList(const ActionList &) = delete;
  ActionList &operator=(const ActionList &) = delete;

  // Links action (whose mNext is null) at the end and hands it the run's backups.
  void Append(Action *action);

  // 8 after logging "empty action list\n" for an empty list; else the first non-zero result
  // of an action's Prepare, or 0 after reporting progress 1.
  int Prepare();

  // Reports progress 1 + 98 * i / count before action i and runs it. The first failure is
  // logged as "### execution failed\n" and given. After the last action the installation is
  // flushed to disk, so the new files are durable before Finish deletes the backups; a failed
  // flush gives 7.
  int Execute();

  // Finish(status) on every action in list order, then progress 100.
  void Finish(int status);

  Action *Head() const { return mHead; }
  int Count() const { return mActionCount; }

private:
  void Report(float percent) {
    if (mProgress)
      mProgress(percent);
  }

  Action *mHead;
  Action *mTail;
  int mActionCount;
  ProgressCallback mProgress;
  BackupSet *mBackups;
};

// Parses the whole manifest text (writable, zero-terminated; the actions keep pointers into
// it, so it must outlive list) into list. Gives 0, or 5 for a line without a keyword, with an
// unknown keyword or a missing or refused argument; list then holds the actions of the lines
// before it.
int parse_manifest(char *text, ActionList *list);

// A target path that would leave the installation: absolute, or with a ".." component. Gives
// 0, or 5 after logging "refusing path outside the installation: %s\n".
int check_target_path(const char *path);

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
