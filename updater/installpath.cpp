/*
 * Walks relative paths one component at a time and judges a link by where the opened directory
 * really lies, as /proc/self/fd reports it. open_part_inside takes one step, open_dir_inside
 * repeats it from the working directory, and path_stays_inside turns the outcome into a yes or no
 * by reading errno.
 */
#include "installpath.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::string path_of(int fd) {
  char link[64];
  char target[PATH_MAX];
  snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof(target) - 1);
  if (n <= 0)
    return std::string();
  return std::string(target, static_cast<size_t>(n));
}

// Whether the directory open at fd is root (a path_of) or lies below it.
static bool lies_inside(int fd, const std::string &root) {
  std::string path = path_of(fd);
  if (path.empty() || root.empty())
    return false;
  // The general test below would look for a slash at index 1 of /usr and refuse it.
  if (root == "/")
    return true;
  // The slash test keeps siblings out: with root /opt/app, /opt/app/x passes and /opt/app2 does
  // not.
  return path == root || (path.compare(0, root.size(), root) == 0 && path[root.size()] == '/');
}

bool plain_relative_path(const std::string &path) {
  if (path.empty() || path[0] == '/')
    return false;
  // The <= lets a trailing slash yield one last empty part, so "a/" is refused.
  for (size_t at = 0; at <= path.size();) {
    size_t end = path.find('/', at);
    if (end == std::string::npos)
      end = path.size();
    std::string part = path.substr(at, end - at);
    if (part.empty() || part == "..")
      return false;
    at = end + 1;
  }
  return true;
}

int open_part_inside(int cur, const char *part, const std::string &root, int flags) {
  struct stat st;
  if (fstatat(cur, part, &st, AT_SYMLINK_NOFOLLOW) != 0)
    return -1;
  // O_NOFOLLOW covers a link put there after fstatat: with the callers' O_DIRECTORY the open then
  // fails.
  if (!S_ISLNK(st.st_mode))
    return openat(cur, part, flags | O_NOFOLLOW);
  // What the link leads to is judged by the directory actually opened, not by its text.
  int next = openat(cur, part, flags);
  if (next >= 0 && !lies_inside(next, root)) {
    close(next);
    errno = EXDEV;
    return -1;
  }
  return next;
}

int open_dir_inside(const std::string &dir) {
  int cur = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (cur < 0 || dir == ".")
    return cur;
  std::string root = path_of(cur);
  for (size_t at = 0; at <= dir.size();) {
    size_t end = dir.find('/', at);
    if (end == std::string::npos)
      end = dir.size();
    std::string part = dir.substr(at, end - at);
    at = end + 1;
    if (part.empty() || part == ".")
      continue;
    int next = open_part_inside(cur, part.c_str(), root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Saved because close may change errno, which path_stays_inside needs to tell EXDEV from
    // ENOENT.
    int err = errno;
    close(cur);
    if (next < 0) {
      errno = err;
      return -1;
    }
    cur = next;
  }
  return cur;
}

// For a/b/c/f with b missing, a/b/c and a/b give ENOENT and a is then opened. Failures other than
// EXDEV count as inside.
bool path_stays_inside(const std::string &path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos)
    return true;
  int fd = open_dir_inside(path.substr(0, slash));
  if (fd >= 0) {
    close(fd);
    return true;
  }
  if (errno == EXDEV)
    return false;
  // A missing part: the existing ones before it are checked by the shorter path.
  if (errno == ENOENT && path.find('/') < slash)
    return path_stays_inside(path.substr(0, slash));
  return true;
}

bool PathsInside::Stays(const std::string &path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos)
    return true;
  std::string dir = path.substr(0, slash);
  auto known = mDirs.find(dir);
  if (known != mDirs.end())
    return known->second;
  bool stays = path_stays_inside(path);
  // The first answer stays for the object's lifetime, so later changes on disk go unseen.
  mDirs.emplace(dir, stays);
  return stays;
}
