/*
 * Walks a directory tree depth first and records what it meets in one map keyed by path relative
 * to the root. walk_tree empties the map, checks that the root is a directory and hands over to
 * walk_directory, which calls itself for subdirectories and read_link for links. The first failure
 * ends the whole walk, so after an error the map may hold just part of the tree.
 */
#include "treewalk.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common.h"

namespace {

std::string describe(const std::string &path, int err) { return path + ": " + strerror(err); }

// The target of the link at `path`; readlink() does not say how long it is, so the buffer grows
// until the target fits.
int read_link(const std::string &path, std::string *target, std::string *error) {
  for (size_t size = 256;; size *= 2) {
    std::vector<char> buf(size);
    ssize_t n = readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) {
      *error = describe(path, errno);
      return kResultCannotRead;
    }
    // A result that fills the buffer may have been cut short, so it is read again: a 256-byte
    // target gives n = 256 and a second try with 512 bytes, while 255 bytes are accepted at once.
    if (static_cast<size_t>(n) < buf.size()) {
      target->assign(buf.data(), static_cast<size_t>(n));
      return kResultOk;
    }
  }
}

int walk_directory(const std::string &root, const std::string &relative, TreeListing *listing,
                   std::string *error) {
  std::string directory = relative.empty() ? root : root + "/" + relative;
  DIR *dir = opendir(directory.c_str());
  if (!dir) {
    *error = describe(directory, errno);
    return kResultCannotRead;
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir() gives null both at the end and on failure; errno tells them apart if it was zero
    // before the call.
    errno = 0;
    struct dirent *entry = readdir(dir);
    if (!entry)
      break;
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
      names.push_back(entry->d_name);
  }
  // Saved before closedir(), which may change errno.
  int readError = errno;
  closedir(dir);
  if (readError != 0) {
    *error = describe(directory, readError);
    return kResultCannotRead;
  }
  std::sort(names.begin(), names.end());

  for (const std::string &name : names) {
    std::string path = relative.empty() ? name : relative + "/" + name;
    std::string full = root + "/" + path;
    struct stat st;
    // lstat() describes a link itself, so a link to a directory is not walked into and cannot make
    // the walk loop.
    if (lstat(full.c_str(), &st) != 0) {
      *error = describe(full, errno);
      return kResultCannotRead;
    }
    TreeEntry entry;
    entry.mode = st.st_mode & 07777;
    entry.size = 0;
    if (S_ISREG(st.st_mode)) {
      entry.kind = kTreeFile;
      entry.size = static_cast<uint64_t>(st.st_size);
    } else if (S_ISDIR(st.st_mode)) {
      entry.kind = kTreeDirectory;
    } else if (S_ISLNK(st.st_mode)) {
      entry.kind = kTreeLink;
      int rc = read_link(full, &entry.linkTarget, error);
      if (rc != kResultOk)
        return rc;
    } else {
      entry.kind = kTreeSpecial;
    }
    (*listing)[path] = entry;
    if (entry.kind == kTreeDirectory) {
      int rc = walk_directory(root, path, listing, error);
      if (rc != kResultOk)
        return rc;
    }
  }
  return kResultOk;
}

} // namespace

int walk_tree(const char *root, TreeListing *listing, std::string *error) {
  listing->clear();
  struct stat st;
  if (stat(root, &st) != 0) {
    *error = describe(root, errno);
    return kResultCannotRead;
  }
  if (!S_ISDIR(st.st_mode)) {
    *error = std::string(root) + ": not a directory";
    return kResultCannotRead;
  }
  std::string base(root);
  // With the trailing slashes gone "rel//" yields full paths like "rel/a"; a root of "/" keeps its
  // one slash.
  while (base.size() > 1 && base.back() == '/')
    base.pop_back();
  return walk_directory(base, "", listing, error);
}
