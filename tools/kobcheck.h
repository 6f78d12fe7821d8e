// Checking an update archive without applying it: the checks the updater's Prepare phase makes,
// and those it leaves to later, run without touching any installation.
#ifndef PARVEK_TOOLS_KOBCHECK_H
#define PARVEK_TOOLS_KOBCHECK_H

#include <cstddef>
#include <string>
#include <vector>

struct CheckReport {
  size_t items = 0;                  // items in the archive
  size_t actions = 0;                // action lines of the manifest
  std::vector<std::string> problems; // empty when the archive is sound
  // What follows from the problems rather than adding one, such as the Prepare phase failing
  // on a source already reported; not counted.
  std::vector<std::string> consequences;
};

// Checks that the archive opens, that every item decompresses, that the manifest item exists and
// parses, that every item a line names exists, and that every patch item's header is sound.
// With `againstDir` (null for none), also that every patch's source in that directory has the
// size and checksum the patch was made for, and then runs the updater's own Prepare phase with
// that directory as the installation; a missing `againstDir` is one problem. Works in a temporary
// directory of its own, and changes the current directory only while the Prepare phase runs. Gives
// 0 when there are no problems.
int check_archive(const char *archivePath, const char *againstDir, CheckReport *report);

#endif
