// Directories of the installation (the working directory) reached component by component, so
// that a link planted along a path never leads the updater outside the installation.
#ifndef PARVEK_UPDATER_INSTALLPATH_H
#define PARVEK_UPDATER_INSTALLPATH_H

#include <map>
#include <string>

// Opens the directory dir ("." or a relative path of plain names) one component at a time with
// openat. A component that is a symbolic link is followed only when the directory it leads to
// lies inside the installation. Gives the descriptor, or -1 with errno set: EXDEV for a link
// that leads outside, ENOENT or ENOTDIR for a component that is missing or no directory.
int open_dir_inside(const std::string &dir);

// The path the kernel gives the directory open at fd; empty when it cannot be read.
std::string path_of(int fd);
// The directory part (one component) in the directory open at cur, opened with flags: a link
// is followed only when the directory it leads to is root (a path_of) or lies below it (else
// EXDEV); anything else is opened with O_NOFOLLOW. Gives the descriptor, or -1 with errno set.
int open_part_inside(int cur, const char *part, const std::string &root, int flags);

// Whether the existing directories along path (relative) all lie inside the installation. A
// part of the path that does not exist yet counts as inside: the updater creates it there.
bool path_stays_inside(const std::string &path);

// path_stays_inside for many paths at once: the answer depends only on a path's directory, so
// each directory is looked at once (an update's targets share a few hundred directories).
class PathsInside {
public:
  bool Stays(const std::string &path);

private:
  std::map<std::string, bool> mDirs; // directory -> its answer
};

// Whether path is relative and no component of it is empty or "..".
bool plain_relative_path(const std::string &path);

#endif
