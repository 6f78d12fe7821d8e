// The release's hashes as mkupdate makes them: the item "update.hashes" of the new tree, and the
// check of mkupdate's own patches against it before anything is written.
#ifndef PARVEK_TOOLS_RELEASECHECK_H
#define PARVEK_TOOLS_RELEASECHECK_H

#include <cstdint>
#include <string>
#include <vector>

#include "bytebuffer.h"

class TaskPool;
struct ReleaseFile;

// A regular file of the new tree, and the patch that the update carries for it, if any.
struct ReleaseTreeFile {
  std::string path;                  // relative to the trees' roots
  unsigned int mode = 0;             // its permission word in the new tree
  const ByteBuffer *patch = nullptr; // the stored patch (one bzip2 stream) from the old file
};

// Hashes every file under newDir on the pool into the item's text (a comment line, then a line
// per file in the order given), and applies every patch to the file of the same path under
// oldDir, as the updater does, comparing the result with its line. Gives 0, or 1 with *error
// naming the file: one that cannot be read, or a patch whose result is not the new file (a
// fault in mkupdate, or a tree that changed while mkupdate ran).
int make_release_hashes(const char *oldDir, const char *newDir,
                        const std::vector<ReleaseTreeFile> &files, TaskPool *pool,
                        std::string *text, std::string *error);

// Hashes the file at path a piece at a time into file->hash and file->size. Gives 0, or
// kResultCannotRead with errno set.
int hash_release_file(const std::string &path, ReleaseFile *file);

// The same check for one patch: applies the stored patch to the bytes of old and compares the
// result's size and hash with those given. Gives 0, or 1 with *why saying what went wrong.
int check_patch_result(const ByteBuffer &stored, const ByteBuffer &old, uint64_t size,
                       const unsigned char *hash, std::string *why);

#endif
