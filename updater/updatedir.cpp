#include "updatedir.h"

#include "common.h"
#include "fileutils.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int sDirFd = -1;
std::string sDirPath; // what gSourcePath named when sDirFd was opened

// Opens "<name>.part" afresh, whatever had that name before. Gives the descriptor or -1.
int create_part(int dir, const std::string &part, mode_t mode) {
  // A link or a FIFO at the temporary name is removed as the entry itself.
  if (unlinkat(dir, part.c_str(), 0) != 0 && errno != ENOENT)
    return -1;
  return openat(dir, part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

} // namespace

int update_dir_fd() {
  if (!gSourcePath)
    return -1;
  if (sDirFd >= 0 && sDirPath == gSourcePath)
    return sDirFd;
  if (sDirFd >= 0)
    close(sDirFd);
  sDirPath = gSourcePath;
  sDirFd = open(gSourcePath, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return sDirFd;
}

int update_dir_open_file(const char *name) {
  int dir = update_dir_fd();
  if (dir < 0)
    return -1;
  int fd = openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return -1;
  struct stat st;
  bool examined = fstat(fd, &st) == 0;
  if (!examined || !S_ISREG(st.st_mode)) {
    int err = examined ? EINVAL : errno;
    close(fd);
    errno = err;
    return -1;
  }
  // Reads of a regular file never wait; the flag goes so that none is ever cut short.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

int update_dir_create(const char *name, mode_t mode) {
  int dir = update_dir_fd();
  if (dir < 0)
    return -1;
  std::string part = std::string(name) + ".part";
  int fd = create_part(dir, part, mode);
  if (fd < 0)
    return -1;
  if (renameat(dir, part.c_str(), dir, name) != 0) {
    int err = errno;
    close(fd);
    unlinkat(dir, part.c_str(), 0);
    errno = err;
    return -1;
  }
  return fd;
}

bool update_dir_replace(const char *name, const void *data, size_t size, mode_t mode) {
  int dir = update_dir_fd();
  if (dir < 0)
    return false;
  std::string part = std::string(name) + ".part";
  int fd = create_part(dir, part, mode);
  if (fd < 0)
    return false;
  bool good = write_all(fd, data, size) && fsync(fd) == 0;
  int err = errno;
  if (close(fd) != 0 && good) {
    good = false;
    err = errno;
  }
  if (good && renameat(dir, part.c_str(), dir, name) != 0) {
    good = false;
    err = errno;
  }
  if (!good) {
    unlinkat(dir, part.c_str(), 0);
    errno = err;
    return false;
  }
  return fsync(dir) == 0;
}
