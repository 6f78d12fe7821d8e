// The backups of one run: each original moved aside under its backup name (statedir.h) before
// its place takes a new file, and settled by the update's result.
#ifndef PARVEK_UPDATER_BACKUP_H
#define PARVEK_UPDATER_BACKUP_H

#include <set>
#include <string>

// The paths whose backup one run has made and not yet settled. A second action on the same file
// keeps the first backup: copying again would save the first action's result in place of the
// original, and a rollback would then restore that instead of the file as it was.
class BackupSet {
public:
  bool Contains(const char *path) const { return mPaths.count(path) != 0; }
  void Insert(const char *path) { mPaths.insert(path); }
  void Erase(const char *path) { mPaths.erase(path); }

private:
  std::set<std::string> mPaths;
};

// Moves path aside to "<path>.qor-backup" by renaming it (a symbolic link is moved as the link
// itself), replacing whatever had that name. A rename is complete or absent: no partial backup
// can exist. Gives 0; 7 when the backup name does not fit a path buffer or the rename fails
// (logged). When the run's set `made` (null for none) already holds path, the backup made
// first is the file as it was before the update: it is kept and 0 is given.
int backup_create(const char *path, BackupSet *made = nullptr);
// The rename of path to its backup's name, through the directories the run holds. Gives false,
// errno set, when it fails.
bool move_aside(const char *path, const char *backup);
// The log line of a backup whose rename failed with err.
void log_backup_not_made(const char *path, int err);

// How restore_backup put a backup back.
enum RestoreOutcome {
  kRestoreRenamed, // the backup is the file again
  kRestoreCopied,  // the rename failed; a copy of the backup is in place, the backup still there
  kRestoreFailed,  // neither worked: the backup stays; errno is the rename's error
};

// The one way a backup goes back in its place, for a failed run and for the recovery alike.
// backup is renamed over leaf (both names in the directory open at dirFd; AT_FDCWD: relative to
// the working directory), which replaces what the update left there in one step. Where the
// rename fails, a copy may still succeed: it takes the backup's bytes and mode, and the backup
// stays for the caller to remove once the copy and its directory entry are on disk.
RestoreOutcome restore_backup(int dirFd, const char *backup, const char *leaf);

#endif
