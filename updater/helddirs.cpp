/*
 * Keeps a map from directory paths to open descriptors and uses it to turn a path into a
 * descriptor and a remainder for the *at calls. Hold fills the map downwards from the nearest held
 * ancestor, and at_path looks paths up in the HeldDirs that hold_installation published. Hold, Fd
 * and Nearest lock mLock once and then call the Locked methods, since a std::mutex must not be
 * locked twice by one thread.
 */
#include "helddirs.h"

#include "common.h"
#include "installpath.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Borrowed, not owned: it must be set back to null before the HeldDirs it points to is destroyed,
// or at_path would use a dead object.
std::atomic<HeldDirs *> sHeld{nullptr};

// A directory is held as a path only: it serves as the base of the *at calls (and fstat), and
// needs no read permission. A flush opens it for reading through it.
const int kHoldFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

} // namespace

int HeldDirs::FdLocked(const std::string &dir) const {
  auto it = mFds.find(dir);
  return it == mFds.end() ? -1 : it->second;
}

int HeldDirs::Fd(const std::string &dir) const {
  std::lock_guard<std::mutex> lock(mLock);
  return FdLocked(dir);
}

int HeldDirs::Nearest(const char *path, size_t *length) const {
  std::lock_guard<std::mutex> lock(mLock);
  return NearestLocked(path, length);
}

// Cuts components off the end and never looks up path itself: a/b/c tries a/b, then a, then ".".
int HeldDirs::NearestLocked(const std::string &path, size_t *length) const {
  std::string dir(path);
  for (;;) {
    size_t slash = dir.rfind('/');
    if (slash == std::string::npos)
      break;
    dir.resize(slash);
    int fd = FdLocked(dir);
    if (fd >= 0) {
      *length = dir.size();
      return fd;
    }
  }
  *length = 0;
  return FdLocked(".");
}

int HeldDirs::Hold(const std::string &dir) {
  std::lock_guard<std::mutex> lock(mLock);
  if (FdLocked(dir) >= 0)
    return 0;
  int cur = FdLocked(".");
  if (cur < 0) {
    cur = openat(AT_FDCWD, ".", kHoldFlags);
    if (cur < 0)
      return -1;
    mFds["."] = cur;
    mRoot = path_of(cur);
  }
  if (dir == ".")
    return 0;
  // From the nearest held directory on.
  size_t length = 0;
  cur = NearestLocked(dir, &length);
  // With a held and dir a/b/c, length is 1 and at starts at 2, so b is opened next and stored as
  // a/b.
  size_t at = length ? length + 1 : 0;
  while (at <= dir.size()) {
    size_t end = dir.find('/', at);
    if (end == std::string::npos)
      end = dir.size();
    std::string part = dir.substr(at, end - at);
    std::string sofar = dir.substr(0, end);
    at = end + 1;
    int next = open_part_inside(cur, part.c_str(), mRoot, kHoldFlags);
    if (next < 0)
      return -1;
    // Stored at once, so that Release closes it even when a later component fails.
    mFds[sofar] = next;
    cur = next;
  }
  return 0;
}

void HeldDirs::Release() {
  std::lock_guard<std::mutex> lock(mLock);
  for (auto &entry : mFds)
    close(entry.second);
  mFds.clear();
  mRoot.clear();
}

int hold_for(HeldDirs *dirs, const std::string &dir, const char *path) {
  if (dirs->Hold(dir) == 0)
    return kResultOk;
  int err = errno;
  // Such a path is reached through the nearest held directory, and its calls fail there.
  if (err == ENOENT || err == ENOTDIR || err == EACCES || err == ELOOP || err == ENAMETOOLONG)
    return kResultOk;
  if (err == EXDEV)
    LogPrintf("refusing a path through a link out of the installation: %s\n", path);
  else
    LogErrnoPrintf(err, "cannot hold the directory %s: %d\n", dir.c_str(), err);
  return kResultCannotWrite;
}

AtPath at_path(const char *path) {
  HeldDirs *held = sHeld.load();
  size_t length = 0;
  int fd = held ? held->Nearest(path, &length) : -1;
  if (fd < 0)
    return {AT_FDCWD, path};
  // The 1 skips the slash: with a/b held, a/b/f gives the leaf f.
  return {fd, length ? path + length + 1 : path};
}

void hold_installation(HeldDirs *dirs) { sHeld.store(dirs); }

HeldDirs *held_installation() { return sHeld.load(); }
