// What an update between two release trees has to do, as far as the listings tell: which files
// are new, which are in both trees (their contents are compared later), which are gone, and
// which paths the update cannot carry.
#ifndef PARVEK_TOOLS_TREECOMPARE_H
#define PARVEK_TOOLS_TREECOMPARE_H

#include <string>
#include <vector>

#include "treewalk.h"

struct ComparedFile {
  std::string path; // relative to the tree roots
  uint32_t mode;    // permission bits in the new tree
  uint64_t size;    // in the new tree
  bool inOld;       // the old tree has a regular file at the same path
  uint32_t oldMode;
  uint64_t oldSize;
};

struct TreeComparison {
  std::vector<ComparedFile> files;  // every regular file of the new tree, by path
  std::vector<std::string> removed; // regular files of the old tree that the new one has not
  std::vector<std::string> notes;   // entries left out of the update, with the reason
  std::vector<std::string> errors;  // paths the update cannot carry, with the reason
  // Symbolic links that are new, gone or changed between the trees, with what changed. An
  // archive cannot carry links, so each would leave the installation unlike the new tree.
  std::vector<std::string> links;
};

// Fills `out` from the two listings. The update can carry regular files only: a symbolic link the
// same in both trees needs nothing (the installation keeps it), other links of either tree go to
// `links`, special files of either tree are noted and left out, a regular file of the old tree that
// the new tree has as a link or special file is left in place, and the update is refused (an
// error) for a file of the new tree that the updater would have to write through a symbolic
// link or special file of the old tree, or in place of an old directory, and for any path that
// a manifest line cannot name.
void compare_trees(const TreeListing &oldTree, const TreeListing &newTree, TreeComparison *out);

#endif
