#include "fileutils.h"

#include "common.h"
#include "helddirs.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t kCopyBufferSize = 8192;

} // namespace

int open_dir_for_reading(const char *dir) {
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  HeldDirs *held = held_installation();
  int fd = held ? held->Fd(dir) : -1;
  if (fd >= 0)
    return openat(fd, ".", flags);
  AtPath at = at_path(dir);
  return openat(at.dir, at.leaf, flags);
}

int stat_dir(const char *dir, struct stat *st) {
  HeldDirs *held = held_installation();
  int fd = held ? held->Fd(dir) : -1;
  if (fd >= 0)
    return fstat(fd, st);
  AtPath at = at_path(dir);
  return fstatat(at.dir, at.leaf, st, 0);
}

int sync_parent_dir(const char *path) {
  char dir[kPathBufferSize];
  const char *slash = strrchr(path, '/');
  if (!slash) {
    strcpy(dir, ".");
  } else if (slash == path) {
    strcpy(dir, "/");
  } else {
    size_t len = static_cast<size_t>(slash - path);
    if (len >= sizeof(dir))
      return -1;
    memcpy(dir, path, len);
    dir[len] = '\0';
  }
  return sync_dir(dir);
}

int sync_dir(const char *dir) { return sync_and_close(open_dir_for_reading(dir)); }

int sync_and_close(int fd) {
  if (fd < 0)
    return -1;
  int rv = fsync(fd);
  int err = errno;
  close(fd);
  errno = err;
  return rv;
}

namespace {

// The one write loop: at the descriptor's position (offset -1) or at offset.
bool write_loop(int fd, const void *data, size_t size, off_t offset) {
  const char *p = static_cast<const char *>(data);
  // write() may take fewer bytes than offered.
  while (size > 0) {
    ssize_t n = offset < 0 ? write(fd, p, size) : pwrite(fd, p, size, offset);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    p += n;
    size -= static_cast<size_t>(n);
    if (offset >= 0)
      offset += n;
  }
  return true;
}

} // namespace

bool write_all(int fd, const void *data, size_t size) { return write_loop(fd, data, size, -1); }

bool pwrite_all(int fd, const void *data, size_t size, uint64_t offset) {
  return write_loop(fd, data, size, static_cast<off_t>(offset));
}

namespace {

// Reads at offset (-1: at the file's position) until size bytes or the end.
ssize_t read_loop(int fd, void *buf, size_t size, off_t offset) {
  char *p = static_cast<char *>(buf);
  size_t have = 0;
  // read() may give fewer bytes than asked, and one call never transfers more than INT_MAX.
  while (have < size) {
    size_t want = size - have;
    if (want > static_cast<size_t>(INT_MAX))
      want = static_cast<size_t>(INT_MAX);
    ssize_t n = offset < 0 ? read(fd, p + have, want)
                           : pread(fd, p + have, want, offset + static_cast<off_t>(have));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return -1;
    if (n == 0)
      break;
    have += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(have);
}

} // namespace

ssize_t read_all(int fd, void *buf, size_t size) { return read_loop(fd, buf, size, -1); }

ssize_t pread_all(int fd, void *buf, size_t size, uint64_t offset) {
  return read_loop(fd, buf, size, static_cast<off_t>(offset));
}

SmallFileRead read_small_file(const char *path, size_t limit, int flags, std::string *text) {
  return read_small_file_at(AT_FDCWD, path, limit, flags, text);
}

SmallFileRead read_small_file_at(int dir, const char *path, size_t limit, int flags,
                                 std::string *text) {
  text->clear();
  int all = O_RDONLY | O_CLOEXEC | O_NONBLOCK | flags;
  int fd = dir == AT_FDCWD ? open(path, all) : openat(dir, path, all);
  if (fd < 0)
    return kSmallFileUnreadable;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int err = errno;
    close(fd);
    errno = err;
    return kSmallFileUnreadable;
  }
  if (!S_ISREG(st.st_mode) || st.st_size < 0 || static_cast<uint64_t>(st.st_size) > limit) {
    close(fd);
    return S_ISREG(st.st_mode) ? kSmallFileTooLarge : kSmallFileNotRegular;
  }
  // One byte more than the file had is asked for, so that a file grown since fstat is seen.
  std::string buf(static_cast<size_t>(st.st_size) + 1, '\0');
  size_t have = 0;
  for (;;) {
    ssize_t n = read_all(fd, &buf[have], buf.size() - have);
    if (n < 0) {
      int err = errno;
      close(fd);
      errno = err;
      return kSmallFileUnreadable;
    }
    have += static_cast<size_t>(n);
    if (have < buf.size() || have > limit)
      break;
    buf.resize(buf.size() * 2 < limit + 1 ? buf.size() * 2 : limit + 1);
  }
  close(fd);
  if (have > limit)
    return kSmallFileTooLarge;
  buf.resize(have);
  text->swap(buf);
  return kSmallFileRead;
}

namespace {

// The copy behind copy_file. *destOpened tells the caller whether dest was opened (and so
// truncated) before the copy failed. With takeMode, dest ends with src's permission bits even
// when it existed before. With a directory descriptor dirFd (not AT_FDCWD) both names lie in
// that directory, which exists, and dest is not followed either when it is a link.
int copy_file_impl(int dirFd, const char *src, const char *dest, bool takeMode, bool *destOpened) {
  *destOpened = false;
  bool at = dirFd != AT_FDCWD;
  int rv = at ? kResultOk : ensure_parent_dir(dest);
  if (rv != kResultOk)
    return rv;

  // A backup is a regular file; anything else there is not followed or waited for.
  const int srcFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
  AtPath from = at ? AtPath{dirFd, src} : at_path(src);
  int sfd = openat(from.dir, from.leaf, srcFlags);
  if (sfd < 0) {
    int err = errno;
    LogErrnoPrintf(err, "copy_file: failed to open or stat: %d,%s,%d\n", sfd, src, err);
    return kResultCannotRead;
  }
  struct stat st;
  if (fstat(sfd, &st) != 0) {
    int err = errno;
    LogErrnoPrintf(err, "copy_file: failed to open or stat: %d,%s,%d\n", sfd, src, err);
    close(sfd);
    return kResultCannotRead;
  }
  if (!S_ISREG(st.st_mode)) {
    LogPrintf("copy_file: not a regular file: %s\n", src);
    close(sfd);
    return kResultCannotRead;
  }
  // Never written through a link or into a FIFO at dest: the backup then stays for the recovery.
  const int destFlags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int dfd = at ? openat(dirFd, dest, destFlags, st.st_mode & kPermissionBits)
               : ensure_open(dest, destFlags, st.st_mode & kPermissionBits);
  if (dfd < 0) {
    int err = errno;
    LogErrnoPrintf(err, "copy_file: failed to open: %s,%d\n", dest, err);
    close(sfd);
    return kResultCannotWrite;
  }
  *destOpened = true;

  char buf[kCopyBufferSize];
  rv = kResultOk;
  for (;;) {
    ssize_t got = read(sfd, buf, sizeof(buf));
    if (got == 0)
      break;
    if (got < 0) {
      int err = errno;
      if (err == EINTR)
        continue;
      LogErrnoPrintf(err, "copy_file: failed to read: %d\n", err);
      rv = kResultCannotRead;
      break;
    }
    if (!write_all(dfd, buf, static_cast<size_t>(got))) {
      int err = errno;
      LogErrnoPrintf(err, "copy_file: failed to write: %d\n", err);
      close(dfd);
      close(sfd);
      return kResultCannotWrite;
    }
  }
  // A restored file whose mode could not be set back is not restored: the caller still has the
  // backup, which has the mode.
  if (rv == kResultOk && takeMode && fchmod(dfd, st.st_mode & kPermissionBits) != 0) {
    int err = errno;
    LogErrnoPrintf(err, "copy_file: failed to set the mode: %d\n", err);
    rv = kResultCannotWrite;
  }
  // The copy is a backup or a restored file: its bytes must be on disk before the caller
  // removes the other copy.
  if (rv == kResultOk && fsync(dfd) != 0) {
    int err = errno;
    LogErrnoPrintf(err, "copy_file: failed to sync: %d\n", err);
    rv = kResultCannotWrite;
  }
  close(dfd);
  close(sfd);
  return rv;
}

// A directory just created at dir takes the owner and group of the directory that holds it.
void give_parent_owner(char *dir) {
  char *slash = strrchr(dir, '/');
  struct stat st;
  int rv;
  if (slash) {
    *slash = '\0';
    rv = stat_dir(dir, &st);
    *slash = '/';
  } else {
    rv = stat_dir(".", &st);
  }
  AtPath at = at_path(dir);
  if (rv == 0 && fchownat(at.dir, at.leaf, st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0) {
    int err = errno;
    LogErrnoPrintf(err, "ensure_parent_dir: failed to set the owner: %s,%d\n", dir, err);
  }
}

} // namespace

int file_exists(const char *path) {
  if (access(path, F_OK) == 0)
    return 1;
  int err = errno;
  if (err == ENOENT || err == ENOTDIR)
    return 0;
  // The action fails on this; without the line the log would not say which path or why.
  LogErrnoPrintf(err, "file_exists: failed to examine: %s,%d\n", path, err);
  return -1;
}

void ensure_write_permissions(const char *path) {
  // A link's own mode means nothing, and its target may lie anywhere: it is never chmodded.
  struct stat st;
  AtPath at = at_path(path);
  if (fstatat(at.dir, at.leaf, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode))
    return;
  if (st.st_mode & S_IWUSR)
    return;
  // A failing chmod is ignored: the call that needs the bit tells.
  int ignored = fchmodat(at.dir, at.leaf, (st.st_mode | S_IWUSR) & 07777, 0);
  (void)ignored;
}

int ensure_open(const char *path, int flags, unsigned int mode) {
  ensure_write_permissions(path);
  AtPath at = at_path(path);
  return openat(at.dir, at.leaf, flags, static_cast<mode_t>(mode));
}

int remove_path(const char *path) {
  AtPath at = at_path(path);
  // As remove does: a file, else an empty directory.
  int rv = unlinkat(at.dir, at.leaf, 0);
  if (rv != 0 && errno == EISDIR)
    rv = unlinkat(at.dir, at.leaf, AT_REMOVEDIR);
  return rv;
}

int ensure_remove(const char *path) {
  ensure_write_permissions(path);
  int rv = remove_path(path);
  if (rv != 0) {
    int err = errno;
    LogErrnoPrintf(err, "remove failed: %d,%d (%s)\n", rv, err, path);
    return -1;
  }
  return 0;
}

int ensure_parent_dir(const char *path) {
  // A path of one component has no directory to create, however long it is.
  if (!strchr(path, '/'))
    return kResultOk;
  char buf[kPathBufferSize];
  if (compose_path(buf, sizeof(buf), "%s", path) != 0) {
    LogPrintf("ensure_parent_dir: path too long: %s\n", path);
    return kResultCannotWrite;
  }
  // Most parents exist already: one look saves a failing mkdir per component.
  char *last = strrchr(buf, '/');
  struct stat st;
  *last = '\0';
  bool present = last != buf && stat_dir(buf, &st) == 0 && S_ISDIR(st.st_mode);
  *last = '/';
  if (present)
    return kResultOk;
  HeldDirs *held = held_installation();
  // Create each directory from the outermost in: cut the copy at each '/' in turn. A path that
  // begins with '/' reaches the empty first component, which cannot be created.
  for (char *slash = strchr(buf, '/'); slash; slash = strchr(slash + 1, '/')) {
    *slash = '\0';
    if (held && held->Fd(buf) >= 0) {
      *slash = '/';
      continue;
    }
    AtPath at = at_path(buf);
    int rv = mkdirat(at.dir, at.leaf, 0755);
    int err = errno;
    if (rv == 0 && keeps_owners())
      give_parent_owner(buf);
    // Held from here on, for the files made in it. One that cannot be held (a file in the way)
    // makes the file's own creation fail below it.
    if (held && (rv == 0 || err == EEXIST) && hold_for(held, buf, path) != kResultOk) {
      *slash = '/';
      return kResultCannotWrite;
    }
    if (rv != 0 && err != EEXIST) {
      LogPrintf("cannot create %s: %s\n", buf, strerror(err));
      *slash = '/';
      return kResultCannotWrite;
    }
    *slash = '/';
  }
  return kResultOk;
}

int copy_file(const char *src, const char *dest) {
  bool destOpened;
  return copy_file_impl(AT_FDCWD, src, dest, false, &destOpened);
}

int copy_file_with_mode(const char *src, const char *dest) {
  bool destOpened;
  return copy_file_impl(AT_FDCWD, src, dest, true, &destOpened);
}

int copy_file_with_mode_at(int dirFd, const char *src, const char *dest) {
  bool destOpened;
  return copy_file_impl(dirFd, src, dest, true, &destOpened);
}

int clear_new_file_place(const char *path) {
  struct stat st;
  AtPath at = at_path(path);
  if (fstatat(at.dir, at.leaf, &st, AT_SYMLINK_NOFOLLOW) != 0)
    return ensure_parent_dir(path);
  if (S_ISDIR(st.st_mode)) {
    LogErrnoPrintf(EISDIR, "remove failed: %d,%d (%s)\n", -1, EISDIR, path);
    return kResultCannotWrite;
  }
  if (unlinkat(at.dir, at.leaf, 0) != 0) {
    int err = errno;
    LogErrnoPrintf(err, "remove failed: %d,%d (%s)\n", -1, err, path);
    return kResultCannotWrite;
  }
  return kResultOk;
}

bool parent_owner(const char *path, struct stat *st) {
  const char *slash = strrchr(path, '/');
  char dir[kPathBufferSize];
  if (compose_path(dir, sizeof(dir), "%.*s", slash ? static_cast<int>(slash - path) : 1,
                   slash ? path : ".") != 0)
    return false;
  return stat_dir(dir, st) == 0;
}

bool keeps_owners() { return geteuid() == 0; }

int take_owner(int fd, const struct stat &st) {
  if (!keeps_owners())
    return 0;
  return fchown(fd, st.st_uid, st.st_gid);
}

int write_new_file(const char *path, const unsigned char *data, size_t length, unsigned int mode,
                   const struct stat *owner) {
  AtPath at = at_path(path);
  int fd = openat(at.dir, at.leaf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  static_cast<mode_t>(mode));
  if (fd < 0) {
    LogPrintf("cannot create %s: %s\n", path, strerror(errno));
    return kResultCannotWrite;
  }
  int rv = kResultOk;
  if (owner && take_owner(fd, *owner) != 0)
    rv = kResultCannotWrite;
  if (rv == kResultOk && !write_all(fd, data, length))
    rv = kResultCannotWrite;
  int err = errno;
  // A write the file system could only refuse at close is a failed write too.
  if (close(fd) != 0 && rv == kResultOk) {
    err = errno;
    rv = kResultCannotWrite;
  }
  if (rv != kResultOk)
    LogPrintf("cannot write %s: %s\n", path, strerror(err));
  return rv;
}
