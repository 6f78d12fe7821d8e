#include "undo.h"

#include "common.h"
#include "fileutils.h"
#include "helddirs.h"
#include "statedir.h"

#include <cerrno>
#include <cstdio>
#include <sys/stat.h>

UndoResult undo_target(UndoWay *way, const JournalTarget &target) {
  const std::string &path = target.path;
  char backup[kPathBufferSize];
  if (target.existed && !backup_name(path.c_str(), backup, sizeof(backup))) {
    way->NameTooLong(path);
    return kUndone; // no backup can have been made under a name that does not fit
  }
  UndoPlace place;
  Presence reached = way->Reach(path, &place);
  Presence left = kAbsent;
  bool directory = false;
  if (reached == kPresent && target.existed) {
    // The original comes back where its backup is there; the backup is the only copy of it.
    place.backup = backup_name(place.leaf);
    Presence saved = way->Backup(place);
    if (saved == kAbsent)
      return kUndone; // the original is in its place, or was never moved
    if (saved == kPresent && !way->RenameReplaces())
      left = way->Look(place, &directory);
    if (saved == kUnknown || left == kUnknown) {
      way->CannotExamine(path, errno);
      return kUndoOriginalAside;
    }
    // What the run left at the target goes, by the rename itself or before it.
    if (left == kPresent && !way->Remove(path, place))
      return kUndoOriginalAside;
    RestoreOutcome outcome = restore_backup(place.dirFd, place.backup.c_str(), place.leaf.c_str());
    bool aside = way->Restored(path, place, outcome);
    if (outcome != kRestoreFailed)
      way->Changed(place);
    return aside ? kUndoOriginalAside : kUndone;
  }
  if (reached == kPresent)
    left = way->Look(place, &directory);
  if (reached == kUnknown || left == kUnknown) {
    // What cannot be looked at may be half changed: it is left as it is.
    way->CannotExamine(path, errno);
    return target.existed ? kUndoOriginalAside : kUndoNewLeft;
  }
  // Where nothing was, what the run created goes; a directory there is not the run's.
  if (left != kPresent || directory)
    return kUndone;
  if (!way->Remove(path, place))
    return kUndoNewLeft;
  way->Removed(path);
  way->Changed(place);
  return kUndone;
}

void undo_dirs(UndoWay *way, const std::vector<std::string> &dirs) {
  for (size_t i = dirs.size(); i-- > 0;) {
    UndoPlace place;
    if (way->Reach(dirs[i], &place) == kPresent && way->RemoveDir(place))
      way->Changed(place);
  }
}

UndoResult undo_plan(UndoWay *way, const JournalPlan &plan) {
  UndoResult worst = kUndone;
  for (const JournalTarget &target : plan.targets) {
    UndoResult result = undo_target(way, target);
    if (result > worst)
      worst = result;
  }
  // The directories the run created, once nothing of the old tree is in them.
  undo_dirs(way, plan.dirs);
  return worst;
}

Presence presence_at(int dir, const char *name, bool *directory) {
  struct stat st;
  if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (directory)
      *directory = S_ISDIR(st.st_mode);
    return kPresent;
  }
  return errno == ENOENT ? kAbsent : kUnknown;
}

namespace {

// Whether something lies at path, reached through the held directories, as presence_at tells; a
// path that runs through something that is not a directory leads to nothing either.
Presence presence(const std::string &path, bool *directory) {
  AtPath at = at_path(path.c_str());
  Presence found = presence_at(at.dir, at.leaf, directory);
  return found == kUnknown && errno == ENOTDIR ? kAbsent : found;
}

} // namespace

void RunUndo::NameTooLong(const std::string &path) {
  LogPrintf("backup_finish: name too long: %s\n", path.c_str());
}

Presence RunUndo::Reach(const std::string &path, UndoPlace *place) {
  // A run that never began changed nothing.
  if (mBegun && !*mBegun)
    return kAbsent;
  // By its path, as the run made its changes: the calls reach it through the held directories.
  place->dirFd = AT_FDCWD;
  place->leaf = path;
  return kPresent;
}

Presence RunUndo::Backup(const UndoPlace &place) {
  // Only a backup this run made is put over a file: one of unknown origin never is. It is
  // settled from here on, whatever follows.
  bool ours = mMade && mMade->Contains(place.leaf.c_str());
  if (mMade)
    mMade->Erase(place.leaf.c_str());
  return ours ? kPresent : kAbsent;
}

Presence RunUndo::Look(const UndoPlace &place, bool *directory) {
  return presence(place.leaf, directory);
}

bool RunUndo::Remove(const std::string &path, const UndoPlace &place) {
  (void)path;
  return ensure_remove(place.leaf.c_str()) == 0;
}

bool RunUndo::Restored(const std::string &path, const UndoPlace &place, RestoreOutcome outcome) {
  if (outcome == kRestoreCopied) {
    if (sync_parent_dir(place.leaf.c_str()) != 0) {
      int syncErr = errno;
      LogErrnoPrintf(syncErr, "backup_finish: failed to sync: %d\n", syncErr);
    }
    ensure_remove(place.backup.c_str());
    LogPrintf("backup_finish: restored %s by copying its backup\n", path.c_str());
  }
  if (outcome == kRestoreFailed) {
    int err = errno;
    LogErrnoPrintf(err, "backup_finish: failed to restore: %s,%d\n", path.c_str(), err);
  }
  // A backup still there, not put back or not removed after its copy, stays protected by the
  // journal for the recovery at the next start to try again.
  return presence(place.backup, nullptr) == kPresent;
}

bool RunUndo::RemoveDir(const UndoPlace &place) {
  AtPath at = at_path(place.leaf.c_str());
  return unlinkat(at.dir, at.leaf, AT_REMOVEDIR) == 0;
}

bool backup_finish(const char *path, int status, BackupSet *made) {
  if (status != kResultOk) {
    RunUndo way(made, nullptr);
    return undo_target(&way, {path, true}) == kUndoOriginalAside;
  }
  char backup[kPathBufferSize];
  if (!backup_name(path, backup, sizeof(backup))) {
    LogPrintf("backup_finish: name too long: %s\n", path);
    return false;
  }
  bool ours = made && made->Contains(path);
  if (made)
    made->Erase(path);
  if (ours)
    ensure_remove(backup);
  return false;
}
