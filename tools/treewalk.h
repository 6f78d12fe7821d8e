// Listing a release tree: every entry under a root, by its path relative to the root, without
// following symbolic links.
#ifndef PARVEK_TOOLS_TREEWALK_H
#define PARVEK_TOOLS_TREEWALK_H

#include <cstdint>
#include <map>
#include <string>

enum TreeEntryKind {
  kTreeFile,      // a regular file
  kTreeDirectory, // a directory (walked into)
  kTreeLink,      // a symbolic link (not followed)
  kTreeSpecial,   // anything else: device, pipe, socket
};

struct TreeEntry {
  TreeEntryKind kind;
  uint32_t mode;          // permission bits, st_mode & 07777
  uint64_t size;          // bytes, for regular files
  std::string linkTarget; // what a symbolic link points to, as it is written; else empty
};

// Entries by relative path ("a/b/c"), sorted bytewise; the root itself is not listed.
typedef std::map<std::string, TreeEntry> TreeListing;

// Lists the tree under `root`, which must be a directory (a symbolic link to one is followed).
// Gives 0, or kResultCannotRead with `error` saying which path could not be read and why.
int walk_tree(const char *root, TreeListing *listing, std::string *error);

#endif
