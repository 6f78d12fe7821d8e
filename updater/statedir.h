// The updater's own names in the installation: the state directory, which holds the journal of
// an update under way and the seq record, and the backup name of a file an update replaces.
#ifndef PARVEK_UPDATER_STATEDIR_H
#define PARVEK_UPDATER_STATEDIR_H

#include <cstddef>
#include <string>

extern const char kStateDir[];     // ".qor-update", at the top of the installation
extern const char kBackupSuffix[]; // ".qor-backup", appended to the path of the original

// Whether path lies in the state directory (the path itself or anything below it).
bool in_state_dir(const std::string &path);

// The backup name of path into buf. Gives false when it would not fit size bytes.
bool backup_name(const char *path, char *buf, size_t size);
// The same as a string, for a path whose backup name has been made before.
std::string backup_name(const std::string &path);

// The state directory reached through a descriptor, found or made at the top of the
// installation (the working directory, which stays the installation for a run) and never
// through a link by its name. While a run holds it (StateDirHold), the directory found or made
// first is the one every later use gets: the journal, the records and their temporaries are
// written, renamed and removed in it by the *at calls, and the name swapped for a link or another
// directory meanwhile is never followed. Outside a run each use opens it for itself.
class StateDir {
public:
  StateDir() = default;
  ~StateDir();
  StateDir(const StateDir &) = delete;
  StateDir &operator=(const StateDir &) = delete;

  // Opens the directory at the state directory's name. Gives 0, or -1 with errno: ENOENT when
  // there is none, ENOTDIR for a link or something else by its name.
  int Open();
  // Opens it, made first when it is missing: a link by its name is never ours, and the journal
  // is never written through one (it would land outside the installation), so the link itself
  // goes; a new directory takes the installation's owner and its entry is flushed. Gives 0, or
  // 7 with errno set. Something else by its name is left: Fd is then -1, and the files that
  // would be written there fail as in a file's place (write_state_file).
  int Make();
  // The directory's descriptor (a path only: the base of the *at calls), or -1.
  int Fd() const { return mFd; }
  // Flushes the directory's entries. Gives 0, or -1 with errno set.
  int Flush() const;
  // Renames, or removes, a file of the state directory named by its path (".qor-update/journal")
  // within the directory held. Give the call's result, or -1 with ENOTDIR without a directory.
  int Rename(const char *from, const char *to) const;
  int Unlink(const char *path) const;
  // Removes the directory when it is empty and still the one at its name, and flushes the top;
  // when it was put elsewhere during the run, the name is left alone (logged).
  void Remove();

private:
  int mFd = -1;
  bool mOwn = false; // opened for this use alone (no hold in force), and closed with it
};

// Holds the state directory for its lifetime (a run's): the first StateDir opened or made
// meanwhile is kept, and given to every later one, until the directory is removed. The newest
// hold is the one in force; the one before it is again when it ends.
class StateDirHold {
public:
  StateDirHold();
  ~StateDirHold();
  StateDirHold(const StateDirHold &) = delete;
  StateDirHold &operator=(const StateDirHold &) = delete;

private:
  friend class StateDir;
  void Release();

  int mFd = -1; // the state directory, once found or made
  StateDirHold *mOuter;
};

// The name of a path of the state directory (".qor-update/journal") within it ("journal").
const char *state_name(const char *path);

// Writes text to path, a name of the updater's own in the state directory dir (Fd), and flushes
// it; flags adds O_TRUNC (whatever file lies at path goes first) or O_APPEND. Nothing but a
// regular file is written: the owner of the installation can plant a FIFO, and an open for
// writing would wait on it for ever, the lock held. Gives 0, or the errno value of the step
// that failed (EINVAL for something other than a regular file; ENOTDIR without a directory);
// *opened tells whether the file had been opened, so that a later failure is a failed write.
int write_state_file(int dir, const char *path, const std::string &text, int flags, bool *opened);

#endif
