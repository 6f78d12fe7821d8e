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

bool in_state_dir(const std::string &path) {
  size_t len = strlen(kStateDir);
  return path.compare(0, len, kStateDir) == 0 && (path.size() == len || path[len] == '/');
}

bool backup_name(const char *path, char *buf, size_t size) {
  return compose_path(buf, size, "%s%s", path, kBackupSuffix) == 0;
}

std::string backup_name(const std::string &path) { return path + kBackupSuffix; }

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

int write_state_file(const char *path, const std::string &text, int flags, bool *opened) {
  *opened = false;
  if (flags & O_TRUNC)
    unlink(path);
  int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | flags, 0644);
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
