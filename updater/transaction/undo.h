// The undo of an update that did not complete: each target of its plan back as it was before the
// run, then the directories the run created taken away again. One walk decides for a failed run,
// as it settles each target, and for the recovery at the next start; how each of them reaches and
// changes the installation is its UndoWay.
//
// For each target:
//   - it had an original and its backup is there: what the run left at the target goes and the
//     original comes back (restore_backup);
//   - it had no original: what the run created there goes (a directory is never the run's);
//   - what lies there cannot be told (an error other than a missing entry): nothing is touched.
// An original that may still be aside keeps the journal for the next start; so does, in the
// recovery, a created file that stays, where a failed run, its originals all back, lets it go.
#ifndef PARVEK_UPDATER_UNDO_H
#define PARVEK_UPDATER_UNDO_H

#include "backup.h"
#include "journal.h"

#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

// What is known of an entry. kUnknown: it could not be examined for another reason than its
// absence (not ENOENT or ENOTDIR), so it may be there.
enum Presence { kAbsent, kPresent, kUnknown };

// Whether name lies in dir (its last component not followed); *directory (when asked) then says
// it is a directory. Only a missing entry (ENOENT) counts as absent; kUnknown leaves errno set.
Presence presence_at(int dir, const char *name, bool *directory);

// A target's place as a way reaches it: the directory it lies in, and its names there.
struct UndoPlace {
  UndoPlace() = default;
  ~UndoPlace() {
    if (dirFd >= 0)
      close(dirFd);
  }
  UndoPlace(const UndoPlace &) = delete;
  UndoPlace &operator=(const UndoPlace &) = delete;

  int dirFd = AT_FDCWD; // the directory, open; AT_FDCWD: the names below are whole paths
  std::string dir;      // the directory's path in the installation
  std::string leaf;     // the target's name in dirFd
  std::string backup;   // its backup's name in dirFd
};

// How one undo reaches the installation, what it trusts, and where it says what it did. An
// operation that gives kUnknown leaves errno set to why.
class UndoWay {
public:
  virtual ~UndoWay() {}

  // The backup name of path does not fit a path buffer: no backup can have been made.
  virtual void NameTooLong(const std::string &path) { (void)path; }
  // Reaches the directory of path into *place. kAbsent: there is nothing to undo there (logged
  // when that is a link out of the installation); kUnknown: it cannot be told.
  virtual Presence Reach(const std::string &path, UndoPlace *place) = 0;
  // The entry of a target at path could not be examined; err says why.
  virtual void CannotExamine(const std::string &path, int err) = 0;
  // Whether the backup at place is there to put back.
  virtual Presence Backup(const UndoPlace &place) = 0;
  // Whether something lies at the target's place; *directory then says it is a directory.
  virtual Presence Look(const UndoPlace &place, bool *directory) = 0;
  // Whether renaming the backup replaces what lies at the target; else that is removed first.
  virtual bool RenameReplaces() const = 0;
  // Removes what lies at the target's place. Gives false (logged) when it stays.
  virtual bool Remove(const std::string &path, const UndoPlace &place) = 0;
  // Settles how restore_backup put the backup of path back (errno is its error when it failed):
  // after a copy, the copy's directory goes to disk and then the backup goes. Gives whether the
  // backup is still aside afterwards.
  virtual bool Restored(const std::string &path, const UndoPlace &place,
                        RestoreOutcome outcome) = 0;
  // What the run created at path was removed.
  virtual void Removed(const std::string &path) { (void)path; }
  // Something at place was removed or put back: its directory changed.
  virtual void Changed(const UndoPlace &place) { (void)place; }
  // Removes the directory at place if it is empty. Gives whether it went.
  virtual bool RemoveDir(const UndoPlace &place) = 0;
};

// How the undo of one target ended.
enum UndoResult {
  kUndone,            // the target is as it was before the run (or was never touched)
  kUndoNewLeft,       // something the run created may still be there; every original is back
  kUndoOriginalAside, // its original may still be aside as its backup: the journal must stay
};

// Undoes target as way reaches it.
UndoResult undo_target(UndoWay *way, const JournalTarget &target);

// Takes away the directories the run created (outermost first in dirs), innermost first, each
// once it is empty.
void undo_dirs(UndoWay *way, const std::vector<std::string> &dirs);

// Undoes the whole plan: every target, then its directories. Gives the worst result.
UndoResult undo_plan(UndoWay *way, const JournalPlan &plan);

// The failed run's way, by the paths of the installation, each reached through the directories
// the run holds (at_path): only the backups in made count (each leaves it as it is settled), a
// backup is renamed over what the run left, and a created file is removed where a run that began
// left one.
class RunUndo : public UndoWay {
public:
  RunUndo(BackupSet *made, const bool *begun) : mMade(made), mBegun(begun) {}

  void NameTooLong(const std::string &path) override;
  Presence Reach(const std::string &path, UndoPlace *place) override;
  void CannotExamine(const std::string &, int) override {}
  Presence Backup(const UndoPlace &place) override;
  Presence Look(const UndoPlace &place, bool *directory) override;
  bool RenameReplaces() const override { return true; }
  bool Remove(const std::string &path, const UndoPlace &place) override;
  bool Restored(const std::string &path, const UndoPlace &place, RestoreOutcome outcome) override;
  bool RemoveDir(const UndoPlace &place) override;

private:
  BackupSet *mMade;   // the backups this run made and has not settled; null: none
  const bool *mBegun; // whether the run has begun to change anything; null: it has
};

// Settles the backup of path by the update's result. Status 0 removes the backup. Any other
// status undoes the target by its path, as above: the backup is renamed back over what the update
// left there, but only when this run made it (path is in `made`): a backup of unknown origin is
// never put over a file. path leaves the set. Gives true when the backup is still aside afterwards,
// for the journal to keep protecting it.
bool backup_finish(const char *path, int status, BackupSet *made = nullptr);

#endif
