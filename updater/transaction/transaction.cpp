#include "transaction.h"
#include "progressmeter.h"
#include "updatelimits.h"

#include "common.h"
#include "helddirs.h"
#include "statedir.h"
#include "undo.h"
#include "workerthreads.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The directory part of path: the text before its last '/', or ".".
std::string parent_of(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// Removes a "PATH.qor-backup" that lies beside the original of path before this run made one,
// adding its directory to dirs. Gives 0, or 7 (logged) when it cannot go.
int clear_stale_backup(const std::string &path, std::set<std::string> *dirs) {
  char backup[kPathBufferSize];
  if (!backup_name(path.c_str(), backup, sizeof(backup))) {
    LogPrintf("backup_create: name too long: %s\n", path.c_str());
    return kResultCannotWrite;
  }
  struct stat st;
  AtPath at = at_path(backup);
  if (fstatat(at.dir, at.leaf, &st, AT_SYMLINK_NOFOLLOW) != 0)
    return kResultOk;
  if (S_ISDIR(st.st_mode)) {
    LogPrintf("backup_create: a directory is in the way: %s\n", backup);
    return kResultCannotWrite;
  }
  if (unlinkat(at.dir, at.leaf, 0) != 0) {
    int err = errno;
    LogErrnoPrintf(err, "remove failed: %d,%d (%s)\n", -1, err, backup);
    return kResultCannotWrite;
  }
  dirs->insert(parent_of(path));
  return kResultOk;
}

// Below this many files one thread moves or deletes them; above, a few share the work.
const size_t kParallelFiles = 64;
const int kFileThreads = 8;

// What is done to each path of a share: the backup made (moved aside), or deleted.
enum PathWork { kMoveAside, kDelete };

struct PathShare {
  const std::vector<std::string> *paths;
  const std::vector<std::string> *backups; // for kMoveAside: each path's backup name
  PathWork work;
  std::vector<int> *errors; // errno per path, 0 when it was done
  size_t first, step;
};

void *do_share(void *arg) {
  PathShare *d = static_cast<PathShare *>(arg);
  for (size_t i = d->first; i < d->paths->size(); i += d->step) {
    const char *path = (*d->paths)[i].c_str();
    bool done =
        d->work == kMoveAside ? move_aside(path, (*d->backups)[i].c_str()) : remove_path(path) == 0;
    (*d->errors)[i] = done ? 0 : errno;
    note_work(d->work == kMoveAside ? kCostBackup : kCostSettleBackup);
  }
  return nullptr;
}

// Does work to every path, on a few threads when there are many. Gives each path's errno (0:
// done), in the order of paths.
std::vector<int> on_every_path(PathWork work, const std::vector<std::string> &paths,
                               const std::vector<std::string> *backups = nullptr) {
  std::vector<int> errors(paths.size(), 0);
  int cores = core_count();
  size_t threads = paths.size() < kParallelFiles || cores < 2
                       ? 1
                       : static_cast<size_t>(cores < kFileThreads ? cores : kFileThreads);
  std::vector<PathShare> parts(threads);
  WorkerThreads started;
  for (size_t t = 0; t < threads; t++) {
    parts[t] = {&paths, backups, work, &errors, t, threads};
    if (t + 1 == threads || !started.Start(do_share, &parts[t]))
      do_share(&parts[t]); // the last part, or one no thread took, runs here
  }
  started.Join();
  return errors;
}

// Removes every file of paths; logs each that could not be removed, in order.
void remove_all(const std::vector<std::string> &paths) {
  std::vector<int> errors = on_every_path(kDelete, paths);
  for (size_t i = 0; i < paths.size(); i++)
    if (errors[i] != 0)
      LogErrnoPrintf(errors[i], "remove failed: %d,%d (%s)\n", -1, errors[i], paths[i].c_str());
}

} // namespace

Transaction::~Transaction() { CloseDeviceDirs(); }

void Transaction::CloseDeviceDirs() {
  for (auto &entry : mDeviceDirs)
    close(entry.second);
  mDeviceDirs.clear();
  // The installation is reached by name again, once the run is over.
  if (held_installation() == &mDirs)
    hold_installation(nullptr);
  mDirs.Release();
}

void Transaction::Plan(const char *path) {
  if (mPlanned.insert(path).second)
    mPlan.targets.push_back({path, false});
}

bool Transaction::Original(const char *path, struct stat *st) const {
  auto it = mOriginals.find(path);
  if (it == mOriginals.end())
    return false;
  *st = it->second;
  return true;
}

int Transaction::Begin() {
  if (mPlan.targets.empty())
    return kResultOk;
  std::set<std::string> dirs;
  std::set<std::string> backupDirs;
  std::set<std::string> staleDirs;
  // From here on every path of the installation is reached through the directories held now,
  // those Prepare found inside it.
  hold_installation(&mDirs);
  for (JournalTarget &target : mPlan.targets) {
    if (in_state_dir(target.path)) {
      LogPrintf("refusing the updater's own state: %s\n", target.path.c_str());
      return kResultCannotWrite;
    }
    int held = hold_for(&mDirs, parent_of(target.path), target.path.c_str());
    if (held != kResultOk) {
      // Nothing has changed, and nothing will be reached: the descriptors go at once, which
      // matters when they ran out.
      CloseDeviceDirs();
      return held;
    }
    struct stat st;
    AtPath at = at_path(target.path.c_str());
    if (fstatat(at.dir, at.leaf, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      // A directory cannot be replaced by a file, nor moved aside and back as a file.
      if (S_ISDIR(st.st_mode)) {
        LogPrintf("backup_create: a directory is in the way: %s\n", target.path.c_str());
        return kResultCannotRead;
      }
      // Its backup's name must be one the file system takes.
      size_t name = file_name_length(target.path.c_str());
      if (name > kMaxBackedUpNameLength) {
        LogPrintf("backup_create: %s: its name is %zu bytes, beyond the limit of %s: %zu\n",
                  target.path.c_str(), name, kUpdateLimits[kLimitNameLength].what,
                  kMaxBackedUpNameLength);
        return kResultCannotWrite;
      }
      target.existed = true;
      mOriginals[target.path] = st;
      backupDirs.insert(parent_of(target.path));
      // Once the journal is on disk, a backup beside an original counts as this run's: one
      // left by someone else must be gone before then, or a recovery would put it over the
      // original.
      int rv = clear_stale_backup(target.path, &staleDirs);
      if (rv != kResultOk)
        return rv;
    } else if (errno != ENOENT && errno != ENOTDIR) {
      int err = errno;
      LogErrnoPrintf(err, "file_exists: failed to examine: %s,%d\n", target.path.c_str(), err);
      return kResultCannotRead;
    }
    // The directories missing on the way, outermost first; the first one found lies on the
    // file system that will hold the new file.
    std::vector<std::string> missing;
    std::string dir = parent_of(target.path);
    struct stat dst;
    while (dir != "." && stat_dir(dir.c_str(), &dst) != 0) {
      missing.insert(missing.begin(), dir);
      dir = parent_of(dir);
    }
    if (dir == "." && stat_dir(".", &dst) != 0)
      continue;
    for (const std::string &m : missing)
      if (dirs.insert(m).second)
        mPlan.dirs.push_back(m);
    if (!mDeviceDirs.count(dst.st_dev)) {
      int fd = open_dir_for_reading(dir.c_str());
      if (fd >= 0)
        mDeviceDirs[dst.st_dev] = fd;
      else
        mSyncAll = true; // a directory without read access, or no descriptor left
    }
  }

  for (const std::string &dir : staleDirs) {
    if (sync_dir(dir.c_str()) != 0) {
      int err = errno;
      LogErrnoPrintf(err, "sync failed: %d\n", err);
      return kResultCannotWrite;
    }
  }

  int rv = journal_write(mPlan);
  if (rv != kResultOk) {
    // Nothing has changed yet; a journal cut short must not outlive the run.
    journal_remove();
    return rv;
  }
  mBegun = true;
  rv = MakeBackups();
  if (rv != kResultOk)
    return rv;
  // The backups must be on disk before any original's place takes a new file.
  return backupDirs.empty() ? kResultOk : FlushDevices();
}

int Transaction::MakeBackups() {
  // Every original's backup name was found to fit when its stale backup was looked for.
  std::vector<std::string> paths;
  std::vector<std::string> backups;
  for (const JournalTarget &target : mPlan.targets) {
    if (!target.existed)
      continue;
    paths.push_back(target.path);
    backups.push_back(backup_name(target.path));
  }
  // Each original is moved aside on its own: a rename is whole or not done, whichever thread
  // makes it. Every backup made is the run's, also those made after one that failed, so that
  // the settling puts them all back; the first failure in the list is the one told.
  std::vector<int> errors = on_every_path(kMoveAside, paths, &backups);
  bool failed = false;
  for (size_t i = 0; i < paths.size(); i++) {
    if (errors[i] == 0) {
      mBackups.Insert(paths[i].c_str());
    } else if (!failed) {
      failed = true;
      log_backup_not_made(paths[i].c_str(), errors[i]);
    }
  }
  return failed ? kResultCannotWrite : kResultOk;
}

int Transaction::FlushDevices() {
  int rv = kResultOk;
  // sync() tells of no failure, but it reaches the file systems that syncfs could not name.
  if (mSyncAll)
    sync();
  for (auto &entry : mDeviceDirs) {
    if (syncfs(entry.second) != 0) {
      int err = errno;
      LogErrnoPrintf(err, "sync failed: %d\n", err);
      rv = kResultCannotWrite;
    }
  }
  return rv;
}

int Transaction::Commit() {
  if (!mBegun)
    return kResultOk;
  int rv = FlushDevices();
  if (rv != kResultOk)
    return rv;
  mCommitTried = true;
  return journal_commit();
}

void Transaction::Settle(const char *path, int status) {
  if (!mSettled.insert(path).second)
    return;
  if (!mOriginals.count(path)) {
    // Created by this update where nothing was: a failed update takes it away again.
    if (status != kResultOk) {
      RunUndo way(&mBackups, &mBegun);
      undo_target(&way, {path, false});
    }
    return;
  }
  if (status == kResultOk && mBackups.Contains(path)) {
    // Deleted together in End, by several threads when there are many.
    mBackups.Erase(path);
    mDoomed.push_back(backup_name(std::string(path)));
    return;
  }
  // A backup of this run that could not be put back must stay protected by the journal, for
  // the recovery at the next start to try again. Anything else by that name is not a backup of
  // this run, and the journal must not make it one.
  if (backup_finish(path, status, &mBackups))
    mRestoreFailed = true;
}

void Transaction::End(int status) {
  if (!mBegun) {
    CloseDeviceDirs(); // they serve nothing after this
    return;
  }
  remove_all(mDoomed);
  mDoomed.clear();
  if (status != kResultOk) {
    RunUndo way(&mBackups, &mBegun);
    undo_dirs(&way, mPlan.dirs);
  }
  // The settled tree should be on disk before the journal that could restore it goes. When a
  // flush or the record of the digest fails, the journal goes all the same, as after any
  // rollback: the tree is whole as it stands, and the log tells.
  FlushDevices();
  // The installation is settled: the state directory's records are the updater's own.
  CloseDeviceDirs();
  if (status == kResultOk && !mPlan.digest.empty())
    write_applied_digest(mPlan.digest);
  if (mRestoreFailed) {
    LogPrintf("journal: kept for the recovery at the next start\n");
    return;
  }
  if (mKeepJournal) {
    mJournalKept = true;
    return;
  }
  journal_remove();
}

void Transaction::RemoveKeptJournal() {
  if (mJournalKept)
    journal_remove();
  mJournalKept = false;
}

void Transaction::StartSettling(int status) {
  // A "committed" line that reached the disk would make a later recovery keep the new tree.
  if (status != kResultOk && mCommitTried && journal_write(mPlan) != kResultOk)
    LogPrintf("journal: the rollback is not protected\n");
}
