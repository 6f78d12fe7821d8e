/*
 * Carries out whole-file changes in phases: Prepare logs and, where needed, checks; Execute backs
 * up an existing file before changing the disk; Finish passes the final status to backup_finish.
 * Parse must come first, since the later phases use the paths it stores. A skip decided in one
 * phase is kept in a member for the next.
 */
#include "actions.h"

#include "archivereader.h"
#include "common.h"
#include "fileutils.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

int AddFile::Parse(char *line) {
  char *path = next_target_argument(&line);
  if (!path)
    return kResultBadSyntax;
  mTargetPath = path;
  return kResultOk;
}

int AddFile::Prepare() {
  LogPrintf("PREPARE ADD %s\n", mTargetPath);
  return kResultOk;
}

int AddFile::Execute() {
  LogPrintf("EXECUTE ADD %s\n", mTargetPath);
  int present = file_exists(mTargetPath);
  if (present < 0)
    return kResultCannotRead;
  if (present) {
    // The backup comes before the removal, so a failed backup ends the action before ensure_remove
    // is reached.
    int rv = backup_create(mTargetPath, mBackups);
    if (rv != kResultOk)
      return rv;
    if (ensure_remove(mTargetPath) != 0)
      return kResultCannotWrite;
  } else {
    int rv = ensure_parent_dir(mTargetPath);
    if (rv != kResultOk)
      return rv;
  }
  return gArchiveReader.ExtractFile(mTargetPath, mTargetPath);
}

void AddFile::Finish(int status) {
  LogPrintf("FINISH ADD %s\n", mTargetPath);
  backup_finish(mTargetPath, status, mBackups);
}

int AddIfFile::Parse(char *line) {
  // Reading the guard moves line past it and its separator, so AddFile::Parse finds the target as
  // the next argument.
  char *guard = next_guard_argument(&line);
  if (!guard)
    return kResultBadSyntax;
  mGuardPath = guard;
  return AddFile::Parse(line);
}

int AddIfFile::Prepare() {
  int present = file_exists(mGuardPath);
  if (present < 0)
    return kResultCannotRead;
  if (present)
    return AddFile::Prepare();
  // Null doubles as the skip mark for Execute and Finish, so the guard is judged once and later
  // changes at that path don't matter.
  mGuardPath = nullptr;
  return kResultOk;
}

int AddIfFile::Execute() {
  if (!mGuardPath)
    return kResultOk;
  return AddFile::Execute();
}

void AddIfFile::Finish(int status) {
  if (mGuardPath)
    AddFile::Finish(status);
}

int RemoveFile::Parse(char *line) {
  char *path = next_target_argument(&line);
  if (!path)
    return kResultBadSyntax;
  mTargetPath = path;
  return kResultOk;
}

int RemoveFile::Prepare() {
  LogPrintf("PREPARE REMOVE %s\n", mTargetPath);
  int present = file_exists(mTargetPath);
  if (present < 0)
    return kResultCannotRead;
  if (!present) {
    LogPrintf("file cannot be removed because it does not exist; skipping\n");
    mAbsent = 1;
    return kResultOk;
  }
  // The directory that holds the file: the part before the last '/', or ".".
  char dir[kPathBufferSize];
  const char *slash = strrchr(mTargetPath, '/');
  // For lib/a.so the length is 3, giving lib; a.so has no slash, so the one character of "." is
  // taken.
  int len = slash ? static_cast<int>(slash - mTargetPath) : 1;
  if (compose_path(dir, sizeof(dir), "%.*s", len, slash ? mTargetPath : ".") != 0) {
    LogPrintf("access failed: %d\n", ENAMETOOLONG);
    return kResultCannotWrite;
  }
  // Deleting a name needs write permission on its directory, not on the file.
  if (access(dir, W_OK) != 0) {
    LogPrintf("access failed: %d\n", errno);
    return kResultCannotWrite;
  }
  return kResultOk;
}

int RemoveFile::Execute() {
  LogPrintf("EXECUTE REMOVE %s\n", mTargetPath);
  if (mAbsent)
    return kResultOk;
  // Looked up again because the file may have gone since Prepare, for instance through an earlier
  // action.
  int present = file_exists(mTargetPath);
  if (present < 0)
    return kResultCannotRead;
  if (!present) {
    LogPrintf("file cannot be removed because it does not exist; skipping\n");
    // Also keeps Finish from settling a backup that was never made.
    mAbsent = 1;
    return kResultOk;
  }
  int rv = backup_create(mTargetPath, mBackups);
  if (rv != kResultOk) {
    LogPrintf("backup_create failed: %d\n", rv);
    return rv;
  }
  return ensure_remove(mTargetPath) == 0 ? kResultOk : kResultCannotWrite;
}

void RemoveFile::Finish(int status) {
  LogPrintf("FINISH REMOVE %s\n", mTargetPath);
  if (!mAbsent)
    backup_finish(mTargetPath, status, mBackups);
}
