#include "recovery.h"

#include "appliedrecord.h"
#include "backup.h"
#include "common.h"
#include "fileutils.h"
#include "installpath.h"
#include "journal.h"
#include "statedir.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool entry_exists(const char *path) {
  struct stat st;
  return lstat(path, &st) == 0;
}

// A journal target reached through its directory's descriptor, never through a link that
// leads outside the installation; its last component is never followed either.
class Place {
public:
  explicit Place(const std::string &path) : mPath(path) {
    size_t slash = path.rfind('/');
    mDir = slash == std::string::npos ? "." : path.substr(0, slash);
    mLeaf = slash == std::string::npos ? path : path.substr(slash + 1);
    mFd = open_dir_inside(mDir);
    mError = mFd < 0 ? errno : 0;
  }
  ~Place() {
    if (mFd >= 0)
      close(mFd);
  }
  Place(const Place &) = delete;
  Place &operator=(const Place &) = delete;

  // False, logged when a link leads outside, when the directory cannot be reached: then
  // nothing there is touched.
  bool Reached() const {
    if (mFd < 0 && mError == EXDEV)
      LogPrintf("recovery: not following a link out of the installation: %s\n", mPath.c_str());
    return mFd >= 0;
  }
  // Not reached for another reason than a missing directory or a link out: what lies there is
  // not known. Logged; errno is the reason.
  bool Unknown() const {
    if (mFd >= 0 || mError == EXDEV || mError == ENOENT || mError == ENOTDIR)
      return false;
    LogErrnoPrintf(mError, "recovery: cannot examine %s: %d\n", mPath.c_str(), mError);
    errno = mError;
    return true;
  }
  enum Presence { kAbsent, kPresent, kUnknown };
  // Whether leaf is there; kUnknown (logged) when that cannot be told.
  Presence Look(const std::string &leaf) const {
    struct stat st;
    if (fstatat(mFd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
      return kPresent;
    int err = errno;
    if (err == ENOENT)
      return kAbsent;
    LogErrnoPrintf(err, "recovery: cannot examine %s: %d\n", mPath.c_str(), err);
    return kUnknown;
  }
  const std::string &Dir() const { return mDir; }
  const std::string &Leaf() const { return mLeaf; }
  std::string Backup() const { return backup_name(mLeaf); }
  int Fd() const { return mFd; }

private:
  std::string mPath, mDir, mLeaf;
  int mFd;
  int mError;
};

// Undoes the journal's unfinished update. Gives 0, or 7 when something could not be put back.
int roll_back(const JournalPlan &plan, std::set<std::string> *dirs) {
  int rv = kResultOk;
  for (const JournalTarget &target : plan.targets) {
    const char *path = target.path.c_str();
    char backup[kPathBufferSize];
    if (!backup_name(target.path.c_str(), backup, sizeof(backup)))
      continue; // no backup can have been made under a name that does not fit
    Place place(target.path);
    if (!place.Reached()) {
      // What cannot be looked at may be half changed: the journal stays for the next start.
      if (place.Unknown())
        rv = kResultCannotWrite;
      continue;
    }
    const char *leaf = place.Leaf().c_str();
    Place::Presence backupThere = target.existed ? place.Look(place.Backup()) : Place::kAbsent;
    Place::Presence leafThere =
        target.existed && backupThere != Place::kPresent ? Place::kAbsent : place.Look(leaf);
    if (backupThere == Place::kUnknown || leafThere == Place::kUnknown) {
      rv = kResultCannotWrite;
      continue;
    }
    if (target.existed && backupThere == Place::kPresent) {
      // What the run left at the target goes; the whole original comes back.
      if (leafThere == Place::kPresent && unlinkat(place.Fd(), leaf, 0) != 0) {
        int err = errno;
        LogErrnoPrintf(err, "recovery: cannot remove %s: %d\n", path, err);
        rv = kResultCannotWrite;
        continue;
      }
      RestoreOutcome restored =
          restore_backup(place.Fd(), place.Backup().c_str(), leaf, path, true);
      if (restored == kRestoreFailed) {
        int err = errno;
        LogErrnoPrintf(err, "recovery: cannot restore %s: %d\n", path, err);
        rv = kResultCannotWrite;
        continue;
      }
      if (restored == kRestoreRenamed)
        LogPrintf("recovery: restored %s\n", path);
    } else if (!target.existed && leafThere == Place::kPresent) {
      if (unlinkat(place.Fd(), leaf, 0) != 0) {
        int err = errno;
        LogErrnoPrintf(err, "recovery: cannot remove %s: %d\n", path, err);
        rv = kResultCannotWrite;
        continue;
      }
      LogPrintf("recovery: removed %s\n", path);
    } else {
      continue;
    }
    dirs->insert(place.Dir());
  }
  // The directories the run created, innermost first, once nothing of the old tree is in them.
  for (size_t i = plan.dirs.size(); i-- > 0;) {
    Place place(plan.dirs[i]);
    if (place.Reached() && unlinkat(place.Fd(), place.Leaf().c_str(), AT_REMOVEDIR) == 0)
      dirs->insert(place.Dir());
  }
  return rv;
}

// Deletes the backups of a committed update.
void drop_backups(const JournalPlan &plan, std::set<std::string> *dirs) {
  for (const JournalTarget &target : plan.targets) {
    char backup[kPathBufferSize];
    if (!target.existed || !backup_name(target.path.c_str(), backup, sizeof(backup)))
      continue;
    Place place(target.path);
    if (place.Reached() && unlinkat(place.Fd(), place.Backup().c_str(), 0) == 0)
      dirs->insert(place.Dir());
  }
}

} // namespace

int recover_installation(RecoveryOutcome *outcome) {
  *outcome = kRecoveryNone;
  struct stat st;
  if (lstat(kStateDir, &st) != 0)
    return kResultOk;
  if (!S_ISDIR(st.st_mode)) {
    // Not made by this updater (a link may lead anywhere): no journal is read through it.
    LogPrintf("recovery: ignoring %s: not a directory\n", kStateDir);
    return kResultOk;
  }
  if (lstat(kJournalPath, &st) == 0 && !S_ISREG(st.st_mode)) {
    // A journal is a file this updater wrote; a link or anything else in its place is not.
    LogPrintf("recovery: ignoring a damaged journal\n");
    return journal_remove();
  }
  std::string text;
  if (!read_state_file(kJournalPath, &text)) {
    if (errno == ENOENT || !entry_exists(kJournalPath)) {
      // A first journal cut short before it was renamed in place: nothing had changed.
      return entry_exists(kJournalTempPath) ? journal_remove() : kResultOk;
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
    rv = roll_back(journal.plan, &dirs);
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
