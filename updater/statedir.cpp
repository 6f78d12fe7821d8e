#include "statedir.h"

#include "updatelimits.h"

#include "common.h"
#include "fileutils.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

const char kStateDir[] = ".qor-update";
const char kBackupSuffix[] = ".qor-backup";
static_assert(sizeof(kBackupSuffix) - 1 == kBackupSuffixLength,
              "the limits of names count the backup suffix");

namespace {

// The state directory is held as a path only, like the installation's directories: it serves
// as the base of the *at calls and of fstat; a flush opens it for reading through it.
const int kHoldFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The hold in force, or null.
StateDirHold *sHold = nullptr;

bool same_file(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace

bool in_state_dir(const std::string &path) {
  size_t len = strlen(kStateDir);
  return path.compare(0, len, kStateDir) == 0 && (path.size() == len || path[len] == '/');
}

bool backup_name(const char *path, char *buf, size_t size) {
  return compose_path(buf, size, "%s%s", path, kBackupSuffix) == 0;
}

std::string backup_name(const std::string &path) { return path + kBackupSuffix; }

const char *state_name(const char *path) {
  size_t len = strlen(kStateDir);
  return strncmp(path, kStateDir, len) == 0 && path[len] == '/' ? path + len + 1 : path;
}

StateDirHold::StateDirHold() : mOuter(sHold) { sHold = this; }

StateDirHold::~StateDirHold() {
  Release();
  sHold = mOuter;
}

void StateDirHold::Release() {
  if (mFd >= 0)
    close(mFd);
  mFd = -1;
}

StateDir::~StateDir() {
  if (mOwn)
    close(mFd);
}

int StateDir::Open() {
  if (mFd >= 0)
    return 0;
  if (sHold && sHold->mFd >= 0) {
    mFd = sHold->mFd;
    return 0;
  }
  mFd = openat(AT_FDCWD, kStateDir, kHoldFlags);
  if (mFd < 0)
    return -1;
  if (sHold)
    sHold->mFd = mFd;
  else
    mOwn = true;
  return 0;
}

int StateDir::Make() {
  if (Open() == 0)
    return kResultOk;
  if (errno != ENOENT && errno != ENOTDIR)
    return kResultCannotWrite;
  struct stat st;
  bool present = lstat(kStateDir, &st) == 0;
  if (present && !S_ISLNK(st.st_mode) && !S_ISDIR(st.st_mode))
    return kResultOk; // the files fail in its place
  if (present && S_ISLNK(st.st_mode) && unlink(kStateDir) != 0)
    return kResultCannotWrite;
  if (mkdir(kStateDir, 0755) != 0 && errno != EEXIST)
    return kResultCannotWrite;
  // Whatever has the name now must be a directory: a link planted again meanwhile is not.
  if (Open() != 0)
    return kResultCannotWrite;
  if (keeps_owners() && stat(".", &st) == 0 &&
      fchownat(mFd, "", st.st_uid, st.st_gid, AT_EMPTY_PATH) != 0)
    return kResultCannotWrite;
  return sync_parent_dir(kStateDir) == 0 ? kResultOk : kResultCannotWrite;
}

int StateDir::Flush() const {
  if (mFd < 0) {
    errno = ENOTDIR;
    return -1;
  }
  return sync_and_close(openat(mFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

int StateDir::Rename(const char *from, const char *to) const {
  if (mFd < 0) {
    errno = ENOTDIR;
    return -1;
  }
  return renameat(mFd, state_name(from), mFd, state_name(to));
}

int StateDir::Unlink(const char *path) const {
  if (mFd < 0) {
    errno = ENOTDIR;
    return -1;
  }
  return unlinkat(mFd, state_name(path), 0);
}

void StateDir::Remove() {
  if (mFd < 0)
    return;
  struct stat ours, named;
  if (fstat(mFd, &ours) != 0)
    return;
  if (lstat(kStateDir, &named) != 0 || !same_file(ours, named)) {
    // Renamed away inside the installation: the directory the run held keeps the records it
    // has, and whatever holds the name now is not the updater's.
    LogPrintf("journal: %s is no longer the state directory of this run: left alone\n", kStateDir);
    return;
  }
  // Not empty while the records are there. A directory put in its place since the look above
  // is at most an empty one of the installation's; a link is never removed this way.
  if (rmdir(kStateDir) != 0)
    return;
  sync_parent_dir(kStateDir);
  // A later record makes the directory anew.
  if (mOwn)
    close(mFd);
  else if (sHold && sHold->mFd == mFd)
    sHold->Release();
  mFd = -1;
  mOwn = false;
}

int write_state_file(int dir, const char *path, const std::string &text, int flags, bool *opened) {
  *opened = false;
  // Something other than a directory by the state directory's name: no file can be there.
  if (dir < 0)
    return ENOTDIR;
  const char *name = state_name(path);
  if (flags & O_TRUNC)
    unlinkat(dir, name, 0);
  int fd =
      openat(dir, name, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | flags, 0644);
  if (fd < 0)
    return errno;
  struct stat st;
  bool examined = fstat(fd, &st) == 0;
  if (!examined || !S_ISREG(st.st_mode)) {
    int err = examined ? EINVAL : errno;
    close(fd);
    return err;
  }
  *opened = true;
  bool ok = write_all(fd, text.data(), text.size()) && fsync(fd) == 0;
  int err = ok ? 0 : errno;
  // A write the file system could only refuse at close is a failed write, with close's reason.
  if (close(fd) != 0 && ok)
    err = errno;
  return err;
}
