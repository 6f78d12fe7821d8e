#include "backup.h"

#include "common.h"
#include "fileutils.h"
#include "statedir.h"

#include <cerrno>
#include <cstdio>

int backup_create(const char *path, BackupSet *made) {
  char backup[kPathBufferSize];
  if (!backup_name(path, backup, sizeof(backup))) {
    LogPrintf("backup_create: name too long: %s\n", path);
    return kResultCannotWrite;
  }
  if (made && made->Contains(path))
    return kResultOk;
  if (rename(path, backup) != 0) {
    int err = errno;
    LogErrnoPrintf(err, "backup_create: failed to rename: %s,%d\n", path, err);
    return kResultCannotWrite;
  }
  if (made)
    made->Insert(path);
  return kResultOk;
}

void backup_finish(const char *path, int status, BackupSet *made) {
  char backup[kPathBufferSize];
  if (!backup_name(path, backup, sizeof(backup))) {
    LogPrintf("backup_finish: name too long: %s\n", path);
    return;
  }
  bool ours = made && made->Contains(path);
  if (made)
    made->Erase(path);
  if (!ours)
    return;
  if (status == kResultOk) {
    ensure_remove(backup);
    return;
  }
  // The rename replaces what the update put at path in one step.
  if (rename(backup, path) == 0)
    return;
  // Where the rename fails, a copy may still succeed; the backup stays until the copy is whole.
  int err = errno;
  if (copy_file_with_mode(backup, path) == kResultOk) {
    if (sync_parent_dir(path) != 0) {
      int syncErr = errno;
      LogErrnoPrintf(syncErr, "backup_finish: failed to sync: %d\n", syncErr);
    }
    ensure_remove(backup);
    LogPrintf("backup_finish: restored %s by copying its backup\n", path);
    return;
  }
  LogErrnoPrintf(err, "backup_finish: failed to restore: %s,%d\n", path, err);
}
