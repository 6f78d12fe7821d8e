#include "recovery.h"

#include "appliedrecord.h"
#include "common.h"
#include "fileutils.h"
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

// Undoes the journal's unfinished update. Gives 0, or 7 when something could not be put back.
int roll_back(const JournalPlan &plan, std::set<std::string> *dirs) {
  int rv = kResultOk;
  for (const JournalTarget &target : plan.targets) {
    const char *path = target.path.c_str();
    char backup[kPathBufferSize];
    if (!backup_name(target.path.c_str(), backup, sizeof(backup)))
      continue; // no backup can have been made under a name that does not fit
    if (target.existed && entry_exists(backup)) {
      // What the run left at the target goes; the whole original comes back.
      if (entry_exists(path) && unlink(path) != 0) {
        LogPrintf("recovery: cannot remove %s: %d\n", path, errno);
        rv = kResultCannotWrite;
        continue;
      }
      if (rename(backup, path) != 0) {
        LogPrintf("recovery: cannot restore %s: %d\n", path, errno);
        rv = kResultCannotWrite;
        continue;
      }
      LogPrintf("recovery: restored %s\n", path);
    } else if (!target.existed && entry_exists(path)) {
      if (unlink(path) != 0) {
        LogPrintf("recovery: cannot remove %s: %d\n", path, errno);
        rv = kResultCannotWrite;
        continue;
      }
      LogPrintf("recovery: removed %s\n", path);
    } else {
      continue;
    }
    const char *slash = strrchr(path, '/');
    dirs->insert(slash ? target.path.substr(0, static_cast<size_t>(slash - path)) : ".");
  }
  // The directories the run created, innermost first, once nothing of the old tree is in them.
  for (size_t i = plan.dirs.size(); i-- > 0;) {
    if (rmdir(plan.dirs[i].c_str()) == 0) {
      const std::string &dir = plan.dirs[i];
      size_t slash = dir.rfind('/');
      dirs->insert(slash == std::string::npos ? "." : dir.substr(0, slash));
    }
  }
  return rv;
}

// Deletes the backups of a committed update.
void drop_backups(const JournalPlan &plan, std::set<std::string> *dirs) {
  for (const JournalTarget &target : plan.targets) {
    char backup[kPathBufferSize];
    if (!target.existed || !backup_name(target.path.c_str(), backup, sizeof(backup)))
      continue;
    if (unlink(backup) == 0) {
      size_t slash = target.path.rfind('/');
      dirs->insert(slash == std::string::npos ? "." : target.path.substr(0, slash));
    }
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
  if (!read_small_file(kJournalPath, &text)) {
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
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT)
      continue; // a directory the run had created, removed since: its parent is flushed
    if (fd < 0 || fsync(fd) != 0) {
      LogPrintf("recovery: cannot flush %s: %d\n", dir.c_str(), errno);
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
