// One update's changes as a whole: the plan of its targets, the journal, the backups made by
// renaming the originals, the flushes, the commit, and the settling of every target.
//
// Before anything changes, every target's directory is opened and held (HeldDirs) to the end of
// the run: from then on each path is reached through those, never through a link put there
// later. The order that makes an update all or nothing, whatever interrupts it:
//   1. the journal with the whole plan is on disk (file and directory);
//   2. every original is renamed to its backup, and those renames are flushed;
//   3. the actions write their new files, in manifest order;
//   4. every file system written to is flushed, then the journal says "committed";
//   5. the backups are deleted (success) or renamed back and the new files removed (failure);
//   6. the journal goes.
// Until 4, every old file is whole at its place or as its backup, and the recovery at the next
// start undoes the run; after 4 it finishes it.
#ifndef UPDATER_TRANSACTION_H
#define UPDATER_TRANSACTION_H

#include "appliedrecord.h"
#include "backup.h"
#include "fileutils.h"
#include "helddirs.h"
#include "journal.h"

#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

class Transaction {
public:
  Transaction()
      : mBegun(false), mCommitTried(false), mRestoreFailed(false), mKeepJournal(false),
        mJournalKept(false), mSyncAll(false) {}
  ~Transaction();
  Transaction(const Transaction &) = delete;
  Transaction &operator=(const Transaction &) = delete;

  // The digest of the archive, recorded as applied when the update is done.
  void SetDigest(const std::string &digest) { mPlan.digest = digest; }
  const std::string &Digest() const { return mPlan.digest; }

  // Adds a target that an action will change; a path given again is planned once.
  void Plan(const char *path);

  // Steps 1 and 2 for every planned target. Gives 0; 6 for a target that is a directory; 7 when
  // the journal, a backup or the flush fails (logged). Nothing is planned: gives 0 at once.
  int Begin();

  // Whether the original of path was there when the update began; *st then holds its lstat.
  bool Original(const char *path, struct stat *st) const;

  // Step 4. Gives 0, or 7 (logged) when a flush or the journal fails.
  int Commit();

  // Before the targets are settled: a failed update whose commit was tried rewrites the journal
  // without its "committed" line first, so that an interruption of the rollback is undone.
  void StartSettling(int status);

  // Step 5 for path, the first time it is asked; status is the update's result. The backups of
  // a successful update are deleted together in End.
  void Settle(const char *path, int status);

  // After every action's Settle: on failure the created directories go once empty; on success
  // the archive's digest is recorded. Then step 6, unless the journal is to be kept.
  void End(int status);

  // Keeps the settled journal after End, for the caller to remove (journal_remove) once it has
  // recorded the outcome: a run interrupted before that is settled again at the next start,
  // which then knows the outcome.
  void KeepJournal() { mKeepJournal = true; }
  // Whether End kept the journal for the caller.
  bool JournalKept() const { return mJournalKept; }
  // Removes the journal that End kept, once the caller has recorded the outcome.
  void RemoveKeptJournal();

private:
  // Step 2's renames, on a few threads when there are many. Gives 0, or 7 (logged).
  int MakeBackups();
  // The flush of every file system the update touches. Gives 0, or 7 (logged).
  int FlushDevices();
  void CloseDeviceDirs();

  JournalPlan mPlan;
  std::set<std::string> mPlanned;
  std::map<std::string, struct stat> mOriginals; // targets whose original existed
  BackupSet mBackups;                            // the backups this run has made
  std::set<std::string> mSettled;
  std::vector<std::string> mDoomed; // backups of a successful update, deleted in End
  std::map<dev_t, int> mDeviceDirs; // one open directory per file system touched
  HeldDirs mDirs;                   // the installation's directories, from Begin to End
  bool mBegun;
  bool mCommitTried;
  bool mRestoreFailed; // a backup could not be put back: the journal stays
  bool mKeepJournal;
  bool mJournalKept;
  bool mSyncAll; // a file system touched has no open directory here: everything is flushed
};

#endif
