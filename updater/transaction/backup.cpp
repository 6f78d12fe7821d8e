#include "backup.h"

#include "common.h"
#include "fileutils.h"
#include "helddirs.h"
#include "statedir.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>

int backup_create(const char *path, BackupSet *made) {
  char backup[kPathBufferSize];
  if (!backup_name(path, backup, sizeof(backup))) {
    LogPrintf("backup_create: name too long: %s\n", path);
    return kResultCannotWrite;
  }
  if (made && made->Contains(path))
    return kResultOk;
  if (!move_aside(path, backup)) {
    log_backup_not_made(path, errno);
    return kResultCannotWrite;
  }
  if (made)
    made->Insert(path);
  return kResultOk;
}

bool move_aside(const char *path, const char *backup) {
  AtPath from = at_path(path);
  AtPath to = at_path(backup);
  return renameat(from.dir, from.leaf, to.dir, to.leaf) == 0;
}

void log_backup_not_made(const char *path, int err) {
  LogErrnoPrintf(err, "backup_create: failed to rename: %s,%d\n", path, err);
}

RestoreOutcome restore_backup(int dirFd, const char *backup, const char *leaf) {
  bool at = dirFd != AT_FDCWD;
  // The rename replaces what the update put at the target in one step. A failed run names
  // both by their paths, reached through the directories it holds.
  AtPath from = at ? AtPath{dirFd, backup} : at_path(backup);
  AtPath to = at ? AtPath{dirFd, leaf} : at_path(leaf);
  if (renameat(from.dir, from.leaf, to.dir, to.leaf) == 0)
    return kRestoreRenamed;
  // Where the rename fails, a copy may still succeed; the backup stays until the copy is whole.
  int err = errno;
  if ((at ? copy_file_with_mode_at(dirFd, backup, leaf) : copy_file_with_mode(backup, leaf)) !=
      kResultOk) {
    errno = err;
    return kRestoreFailed;
  }
  return kRestoreCopied;
}
