// File operations every change of the installation goes through: permissions, removal, parent
// directories, copies and backups. Paths are relative to the working directory.
#ifndef PARVEK_UPDATER_FILEUTILS_H
#define PARVEK_UPDATER_FILEUTILS_H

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

// Adds the owner-write bit to the file at path when it is missing. A path that cannot be
// examined is left alone; a failing chmod is ignored.
void ensure_write_permissions(const char *path);

// Whether something exists at path (access with F_OK): 1 when it does, 0 when it does not (no
// such entry, or a component that is not a directory), -1 when that cannot be told, for
// instance after an I/O error (logged as "file_exists: failed to examine: %s,%d\n"). Callers
// fail on -1 rather than take the file for missing, which would skip its backup or a guarded
// action and still report success.
int file_exists(const char *path);

// ensure_write_permissions, then open(path, flags, mode). Gives the descriptor or -1.
int ensure_open(const char *path, int flags, unsigned int mode);

// ensure_write_permissions, then remove (a file or an empty directory). Gives 0, or -1 after
// logging "remove failed: %d,%d (%s)\n".
int ensure_remove(const char *path);

// Creates every missing directory that leads to the last component of path (mode 0755 less the
// umask); the last component itself is never created. Gives 0, or 7 when a directory cannot be
// created or path does not fit a path buffer (logged). An existing entry of a directory's name
// is accepted whatever it is.
int ensure_parent_dir(const char *path);

// Copies the bytes of src to dest, creating dest's parent directories; a new dest gets src's
// permission bits less the umask, an existing one keeps its mode (with owner write added) and
// is truncated. dest is flushed to disk before it is closed. Gives 0; 6 when src cannot be
// opened, examined or read; 7 when a directory or dest cannot be created, or a write or the
// flush fails. A dest that was partly written stays as it is.
int copy_file(const char *src, const char *dest);

// Copies path to "<path>.qor-backup" and flushes the copy and its directory to disk, so the
// backup is durable before the caller removes the original. Gives the result of the copy, or
// 7 when the backup name does not fit a path buffer (logged). A backup whose copy failed after
// it was opened is removed again at once, so it can never be restored over an intact file.
// When the run's set `made` (null for none) already holds path and that backup is still there,
// it is kept as it is and 0 is given: the backup holds the file as it was before the update.
int backup_create(const char *path, BackupSet *made = nullptr);

// Settles the backup of path by the update's result: status 0 removes the backup; any other
// status copies the backup over path (re-creating its directories), gives path the backup's
// permission bits, flushes the file and its directory to disk, and then removes the backup. A
// missing backup only costs one log line. path leaves the run's set `made` (null for none).
void backup_finish(const char *path, int status, BackupSet *made = nullptr);

// Flushes the file system holding the working directory (the installation) to disk. Gives 0,
// or 7 after logging "sync failed: %d\n".
int sync_installation(void);

#endif
