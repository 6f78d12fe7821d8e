#include "journal.h"

#include "common.h"
#include "fileutils.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

const char kStateDir[] = ".qor-update";
const char kJournalPath[] = ".qor-update/journal";
// A journal is written whole under this name and renamed in place, so that a journal rewritten
// while another is in force never exists cut short.
const char kJournalTempPath[] = ".qor-update/journal.new";

namespace {

const char kJournalHeader[] = "qor-update journal 1";
// A journal names every target of one update; anything larger is not one of ours (nor is an
// applied digest).
const off_t kMaxJournalSize = 64 << 20;

// Writes text to path (created or truncated), flushed to disk. Gives 0, or 7 (logged).
int write_durable(const char *path, const std::string &text, int flags) {
  int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | flags, 0644);
  if (fd < 0) {
    LogPrintf("journal: cannot open %s: %d\n", path, errno);
    return kResultCannotWrite;
  }
  bool ok = write_all(fd, text.data(), text.size()) && fsync(fd) == 0;
  int err = errno;
  if (close(fd) != 0)
    ok = false;
  if (!ok) {
    LogPrintf("journal: cannot write %s: %d\n", path, err);
    return kResultCannotWrite;
  }
  return kResultOk;
}

// The whole file at path, or false when it cannot be read or is implausibly large.
bool read_small_file(const char *path, std::string *text) {
  // A pipe at its place must not make the updater wait, with the lock held, for ever.
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxJournalSize;
  if (ok) {
    text->resize(static_cast<size_t>(st.st_size));
    size_t have = 0;
    while (ok && have < text->size()) {
      ssize_t n = read(fd, &(*text)[have], text->size() - have);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        ok = false;
      else
        have += static_cast<size_t>(n);
    }
  }
  close(fd);
  return ok;
}

struct ReadJournal {
  JournalPlan plan;
  bool complete = false;  // the plan's "end" line is there
  bool committed = false; // and the "committed" line after it
};

// A path the updater could have planned: relative, without a ".." component, not empty.
bool plausible_path(const std::string &path) {
  if (path.empty() || path[0] == '/')
    return false;
  for (size_t at = 0; at <= path.size();) {
    size_t end = path.find('/', at);
    if (end == std::string::npos)
      end = path.size();
    if (path.compare(at, end - at, "..") == 0)
      return false;
    at = end + 1;
  }
  return true;
}

// Parses the journal text. Gives false for a text that is not a journal, or that names a path
// outside the installation.
bool parse_journal(const std::string &text, ReadJournal *journal) {
  size_t pos = 0;
  bool first = true;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos)
      break; // a line cut short by the interruption
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (first) {
      if (line != kJournalHeader)
        return false;
      first = false;
    } else if (journal->complete) {
      if (line == "committed")
        journal->committed = true;
    } else if (line == "end") {
      journal->complete = true;
    } else if (line.compare(0, 7, "digest ") == 0) {
      journal->plan.digest = line.substr(7);
    } else if (line.compare(0, 4, "dir ") == 0) {
      if (!plausible_path(line.substr(4)))
        return false;
      journal->plan.dirs.push_back(line.substr(4));
    } else if (line.compare(0, 4, "old ") == 0 || line.compare(0, 4, "new ") == 0) {
      if (!plausible_path(line.substr(4)))
        return false;
      journal->plan.targets.push_back({line.substr(4), line[0] == 'o'});
    } else {
      return false;
    }
  }
  return !first;
}

// The backup name of path, or false when it would not fit a path buffer.
bool backup_name(const std::string &path, char *buf, size_t size) {
  return compose_path(buf, size, "%s.qor-backup", path.c_str()) == 0;
}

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
    if (!backup_name(target.path, backup, sizeof(backup)))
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
    if (!target.existed || !backup_name(target.path, backup, sizeof(backup)))
      continue;
    if (unlink(backup) == 0) {
      size_t slash = target.path.rfind('/');
      dirs->insert(slash == std::string::npos ? "." : target.path.substr(0, slash));
    }
  }
}

} // namespace

int make_state_dir() {
  struct stat st;
  bool present = lstat(kStateDir, &st) == 0;
  if (present && S_ISDIR(st.st_mode))
    return kResultOk;
  // A link by the state directory's name is never ours, and the journal is never written
  // through one (it would land outside the installation): the link itself goes.
  if (present && S_ISLNK(st.st_mode) && unlink(kStateDir) != 0)
    return kResultCannotWrite;
  if (mkdir(kStateDir, 0755) != 0 && errno != EEXIST)
    return kResultCannotWrite;
  if (keeps_owners() && stat(".", &st) == 0 && lchown(kStateDir, st.st_uid, st.st_gid) != 0)
    return kResultCannotWrite;
  return sync_parent_dir(kStateDir) == 0 ? kResultOk : kResultCannotWrite;
}

int journal_write(const JournalPlan &plan) {
  if (make_state_dir() != kResultOk) {
    LogPrintf("journal: cannot make %s: %d\n", kStateDir, errno);
    return kResultCannotWrite;
  }
  std::string text = std::string(kJournalHeader) + "\n";
  text += "digest " + plan.digest + "\n";
  for (const std::string &dir : plan.dirs)
    text += "dir " + dir + "\n";
  for (const JournalTarget &target : plan.targets)
    text += (target.existed ? "old " : "new ") + target.path + "\n";
  text += "end\n";
  int rv = write_durable(kJournalTempPath, text, O_TRUNC);
  if (rv == kResultOk && rename(kJournalTempPath, kJournalPath) != 0) {
    LogPrintf("journal: cannot write %s: %d\n", kJournalPath, errno);
    unlink(kJournalTempPath);
    rv = kResultCannotWrite;
  }
  if (rv == kResultOk && sync_dir(kStateDir) != 0) {
    LogPrintf("journal: cannot flush %s: %d\n", kStateDir, errno);
    rv = kResultCannotWrite;
  }
  return rv;
}

int journal_commit() { return write_durable(kJournalPath, "committed\n", O_APPEND); }

int journal_remove() {
  // A journal being written when the run was cut short; the one in force is the other.
  unlink(kJournalTempPath);
  if (unlink(kJournalPath) != 0 && errno != ENOENT) {
    LogPrintf("journal: cannot remove %s: %d\n", kJournalPath, errno);
    return kResultCannotWrite;
  }
  // The installation is left as the update made it, without the updater's own directory.
  if (rmdir(kStateDir) == 0)
    sync_parent_dir(kStateDir);
  return kResultOk;
}

int write_applied_digest(const std::string &digest) {
  char path[kPathBufferSize];
  char temp[kPathBufferSize];
  if (!gSourcePath)
    return kResultOk;
  if (compose_path(path, sizeof(path), "%s/update.applied", gSourcePath) != 0 ||
      compose_path(temp, sizeof(temp), "%s/update.applied.new", gSourcePath) != 0) {
    LogPrintf("journal: cannot record the applied update: %d\n", ENAMETOOLONG);
    return kResultCannotWrite;
  }
  int rv = write_durable(temp, digest + "\n", O_TRUNC);
  if (rv != kResultOk)
    return rv;
  if (rename(temp, path) != 0 || sync_parent_dir(path) != 0) {
    LogPrintf("journal: cannot record the applied update: %d\n", errno);
    return kResultCannotWrite;
  }
  return kResultOk;
}

std::string read_applied_digest() {
  char path[kPathBufferSize];
  std::string text;
  if (!gSourcePath || compose_path(path, sizeof(path), "%s/update.applied", gSourcePath) != 0)
    return std::string();
  if (!read_small_file(path, &text) || text.empty() || text.back() != '\n')
    return std::string();
  text.pop_back();
  return text;
}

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
