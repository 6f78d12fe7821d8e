// The installation's directories held open while a run changes it. Prepare checks that no
// target's directories lead out of the installation; from the transaction's start on, every
// change reaches its path through the directory descriptor held then (or made by the run), so
// that a directory swapped for a link during the run is never followed.
#ifndef PARVEK_UPDATER_HELDDIRS_H
#define PARVEK_UPDATER_HELDDIRS_H

#include <map>
#include <mutex>
#include <string>

class HeldDirs {
public:
  HeldDirs() = default;
  ~HeldDirs() { Release(); }
  HeldDirs(const HeldDirs &) = delete;
  HeldDirs &operator=(const HeldDirs &) = delete;

  // Holds the directory dir (a relative path of plain names, "." for the installation, the
  // working directory) and every directory on the way, opened one component at a time from the
  // nearest one held. A component that is a link is followed only to a directory inside the
  // installation. Gives 0, or -1 with errno set: EXDEV for a link that leads outside, ENOENT or
  // ENOTDIR for a component that is missing or no directory (the ones before it stay held),
  // EMFILE or ENFILE when no descriptor is left.
  int Hold(const std::string &dir);
  // The descriptor of dir, or -1 when it is not held.
  int Fd(const std::string &dir) const;
  // Closes every descriptor.
  void Release();

  // The nearest held directory of path (relative): its descriptor and the length of its path
  // within path (0 for "."). Gives -1 when nothing is held.
  int Nearest(const char *path, size_t *length) const;

private:
  int FdLocked(const std::string &dir) const;
  int NearestLocked(const std::string &path, size_t *length) const;

  mutable std::mutex mLock;
  std::map<std::string, int> mFds; // directory -> descriptor (O_PATH)
  std::string mRoot;               // the installation's path, as the kernel gives it
};

// Holds dir, the directory (or one on the way to it) of the target path, in dirs. Gives 0 when it
// is held, or cannot be for a reason that the target's own calls meet as they always did (it is
// missing, a file, a loop of links, or not searchable); 7 (logged) for a link that leads out of
// the installation, or no descriptor left or another failure, before anything is done there.
int hold_for(HeldDirs *dirs, const std::string &dir, const char *path);

// A path of the installation as the *at calls reach it.
struct AtPath {
  int dir;          // the descriptor of the directory the rest is relative to
  const char *leaf; // the rest of the path: its last component, when its directory is held
};

// While a run holds the installation (hold_installation), the held directory nearest to path's
// own and the rest of path below it; else AT_FDCWD and the whole path.
AtPath at_path(const char *path);

// Makes dirs the directories at_path reaches paths through; null: none (paths by name).
void hold_installation(HeldDirs *dirs);
// The directories held for the run, or null.
HeldDirs *held_installation();

#endif
