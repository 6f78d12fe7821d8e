#include "recovery.h"

#include "appliedrecord.h"
#include "backup.h"
#include "common.h"
#include "fileutils.h"
#include "installpath.h"
#include "journal.h"
#include "statedir.h"
#include "undo.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Whether path, a name of the state directory, is there in dir.
bool entry_exists(int dir, const char *path) {
  struct stat st;
  return fstatat(dir, state_name(path), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The recovery's way of undoing: each journal target reached through its directory's
// descriptor, never through a link that leads outside the installation, and its last component
// never followed either. Nothing is trusted but the journal and what is found: a backup is
// looked for, what lies at a target is removed before its backup is renamed back, and each
// change is said in the log; the directories changed are flushed before the journal goes.
class RecoveryUndo : public UndoWay {
public:
  explicit RecoveryUndo(std::set<std::string> *dirs) : mDirs(dirs) {}

  Presence Reach(const std::string &path, UndoPlace *place) override {
    size_t slash = path.rfind('/');
    place->dir = slash == std::string::npos ? "." : path.substr(0, slash);
    place->leaf = slash == std::string::npos ? path : path.substr(slash + 1);
    place->dirFd = open_dir_inside(place->dir);
    if (place->dirFd >= 0)
      return kPresent;
    int err = errno;
    if (err == EXDEV)
      LogPrintf("recovery: not following a link out of the installation: %s\n", path.c_str());
    if (err == EXDEV || err == ENOENT || err == ENOTDIR)
      return kAbsent;
    errno = err;
    return kUnknown;
  }
  void CannotExamine(const std::string &path, int err) override {
    LogErrnoPrintf(err, "recovery: cannot examine %s: %d\n", path.c_str(), err);
  }
  Presence Backup(const UndoPlace &place) override {
    return presence_at(place.dirFd, place.backup.c_str(), nullptr);
  }
  Presence Look(const UndoPlace &place, bool *directory) override {
    return presence_at(place.dirFd, place.leaf.c_str(), directory);
  }
  bool RenameReplaces() const override { return false; }
  bool Remove(const std::string &path, const UndoPlace &place) override {
    if (unlinkat(place.dirFd, place.leaf.c_str(), 0) == 0)
      return true;
    int err = errno;
    LogErrnoPrintf(err, "recovery: cannot remove %s: %d\n", path.c_str(), err);
    return false;
  }
  bool Restored(const std::string &path, const UndoPlace &place, RestoreOutcome outcome) override {
    if (outcome == kRestoreCopied) {
      // The copy's entry goes to disk before the backup, the only other copy, goes.
      if (fsync(place.dirFd) != 0) {
        int syncErr = errno;
        LogErrnoPrintf(syncErr, "recovery: cannot flush %s: %d\n", path.c_str(), syncErr);
      }
      if (unlinkat(place.dirFd, place.backup.c_str(), 0) != 0) {
        int removeErr = errno;
        LogErrnoPrintf(removeErr, "recovery: cannot remove %s: %d\n", place.backup.c_str(),
                       removeErr);
      }
      LogPrintf("recovery: restored %s by copying its backup\n", path.c_str());
      return false;
    }
    if (outcome == kRestoreFailed) {
      int err = errno;
      LogErrnoPrintf(err, "recovery: cannot restore %s: %d\n", path.c_str(), err);
      return true;
    }
    if (outcome == kRestoreRenamed)
      LogPrintf("recovery: restored %s\n", path.c_str());
    return false;
  }
  void Removed(const std::string &path) override {
    LogPrintf("recovery: removed %s\n", path.c_str());
  }
  void Changed(const UndoPlace &place) override { mDirs->insert(place.dir); }
  bool RemoveDir(const UndoPlace &place) override {
    return unlinkat(place.dirFd, place.leaf.c_str(), AT_REMOVEDIR) == 0;
  }

private:
  std::set<std::string> *mDirs; // the directories to flush
};

// Deletes the backups of a committed update.
void drop_backups(const JournalPlan &plan, std::set<std::string> *dirs) {
  RecoveryUndo way(dirs);
  for (const JournalTarget &target : plan.targets) {
    char backup[kPathBufferSize];
    if (!target.existed || !backup_name(target.path.c_str(), backup, sizeof(backup)))
      continue;
    UndoPlace place;
    if (way.Reach(target.path, &place) == kPresent &&
        unlinkat(place.dirFd, backup_name(place.leaf).c_str(), 0) == 0)
      way.Changed(place);
  }
}

} // namespace

int recover_installation(RecoveryOutcome *outcome) {
  *outcome = kRecoveryNone;
  // Held from here on for the run: whatever is put at its name later is never the journal's.
  StateDir state;
  if (state.Open() != 0) {
    struct stat st;
    if (errno == ENOTDIR && fstatat(AT_FDCWD, kStateDir, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      // Not made by this updater (a link may lead anywhere): no journal is read through it.
      LogPrintf("recovery: ignoring %s: not a directory\n", kStateDir);
    }
    return kResultOk;
  }
  int dir = state.Fd();
  struct stat st;
  if (fstatat(dir, state_name(kJournalPath), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      !S_ISREG(st.st_mode)) {
    // A journal is a file this updater wrote; a link or anything else in its place is not.
    LogPrintf("recovery: ignoring a damaged journal\n");
    return journal_remove();
  }
  std::string text;
  if (!read_state_file(dir, kJournalPath, &text)) {
    if (errno == ENOENT || !entry_exists(dir, kJournalPath)) {
      // A first journal cut short before it was renamed in place: nothing had changed.
      return entry_exists(dir, kJournalTempPath) ? journal_remove() : kResultOk;
    }
    LogPrintf("recovery: cannot read %s\n", kJournalPath);
    return kResultCannotWrite;
  }
  ReadJournal journal;
  if (!parse_journal(text, &journal)) {
    // Not written by this updater: nothing in it can be trusted to restore from.
    LogPrintf("recovery: ignoring a damaged journal\n");
    return journal_remove();
  }
  if (!journal.complete) {
    // The plan was cut short before it was flushed, and so before the first change.
    LogPrintf("recovery: the interrupted update had changed nothing\n");
    return journal_remove();
  }
  std::set<std::string> dirs;
  int rv;
  if (journal.committed) {
    LogPrintf("recovery: completing the interrupted update\n");
    drop_backups(journal.plan, &dirs);
    rv = journal.plan.digest.empty() ? kResultOk : write_applied_digest(journal.plan.digest);
    *outcome = kRecoveryCompleted;
  } else {
    LogPrintf("recovery: undoing the interrupted update\n");
    RecoveryUndo way(&dirs);
    rv = undo_plan(&way, journal.plan) == kUndone ? kResultOk : kResultCannotWrite;
    *outcome = kRecoveryRolledBack;
  }
  // The restored entries must be on disk before the journal that could restore them goes.
  for (const std::string &dir : dirs) {
    int fd = open_dir_inside(dir);
    if (fd < 0 && errno == ENOENT)
      continue; // a directory the run had created, removed since: its parent is flushed
    if (fd < 0 || fsync(fd) != 0) {
      int err = errno;
      LogErrnoPrintf(err, "recovery: cannot flush %s: %d\n", dir.c_str(), err);
      rv = kResultCannotWrite;
    }
    if (fd >= 0)
      close(fd);
  }
  if (rv != kResultOk)
    return rv;
  rv = journal_remove();
  if (rv == kResultOk)
    LogPrintf(*outcome == kRecoveryCompleted ? "recovery: the new installation is complete\n"
                                             : "recovery: the old installation is back\n");
  return rv;
}
