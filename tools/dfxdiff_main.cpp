// dfxdiff OLD NEW PATCH: writes a patch that turns OLD into NEW, the one of several tries that
// compresses smallest, made on all cores.
// dfxdiff --apply OLD PATCH NEW: applies one with the updater's own code.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bytebuffer.h"
#include "common.h"
#include "dfxdiff.h"
#include "dfxpatch.h"
#include "dfxsearch.h"
#include "parallel.h"

namespace {

const char kUsage[] = "Usage: dfxdiff OLD NEW PATCH\n"
                      "       dfxdiff --apply OLD PATCH NEW\n";

int read_input(const char *path, ByteBuffer *out) {
  int rc = read_whole_file(path, out);
  if (rc == kResultNoMemory)
    fprintf(stderr, "dfxdiff: %s: out of memory\n", path);
  else if (rc == kResultBadData)
    fprintf(stderr, "dfxdiff: %s: not a regular file, or it changed while read\n", path);
  else if (rc != kResultOk)
    fprintf(stderr, "dfxdiff: %s: %s\n", path, strerror(errno));
  return rc;
}

int write_output(const char *path, const ByteBuffer &data) {
  FILE *out = fopen(path, "wb");
  if (!out) {
    fprintf(stderr, "dfxdiff: %s: %s\n", path, strerror(errno));
    return kResultCannotWrite;
  }
  bool ok = data.Size() == 0 || fwrite(data.Data(), 1, data.Size(), out) == data.Size();
  ok = fclose(out) == 0 && ok;
  if (!ok) {
    fprintf(stderr, "dfxdiff: %s: cannot write\n", path);
    unlink(path);
    return kResultCannotWrite;
  }
  return kResultOk;
}

int make_patch(const char *oldPath, const char *newPath, const char *patchPath) {
  ByteBuffer oldData;
  ByteBuffer newData;
  if (read_input(oldPath, &oldData) != kResultOk || read_input(newPath, &newData) != kResultOk)
    return 1;
  TaskPool pool(default_thread_count());
  DfxSearchResult found;
  int rc = dfx_smallest_patch(oldData.Data(), oldData.Size(), newData.Data(), newData.Size(),
                              kDfxSettingsCount, true, &pool, &found);
  if (rc == kResultBadData) {
    fprintf(stderr, "dfxdiff: files of 2 GiB or more cannot be patched\n");
    return 1;
  }
  if (rc != kResultOk) {
    fprintf(stderr, "dfxdiff: out of memory\n");
    return 1;
  }
  return write_output(patchPath, found.patch) == kResultOk ? 0 : 1;
}

// Applies PATCH to OLD with the updater's own reader and applier, writing NEW. The source is
// checked against the patch's size and checksum first, as the updater's Prepare step does.
int apply_patch(const char *oldPath, const char *patchPath, const char *newPath) {
  ByteBuffer oldData;
  if (read_input(oldPath, &oldData) != kResultOk)
    return 1;
  int patchFd = open(patchPath, O_RDONLY | O_CLOEXEC);
  if (patchFd < 0) {
    fprintf(stderr, "dfxdiff: %s: %s\n", patchPath, strerror(errno));
    return 1;
  }
  DFXPatchHeader header;
  int rc = DFX_ReadHeader(patchFd, &header);
  if (rc != kResultOk) {
    fprintf(stderr, "dfxdiff: %s: %s (result %d)\n", patchPath,
            rc == kResultCannotRead ? "cannot read the patch header" : "not a sound patch", rc);
    close(patchFd);
    return 1;
  }
  if (header.sourceLength != oldData.Size()) {
    fprintf(stderr, "dfxdiff: %s: %zu bytes, but the patch is for a file of %u bytes\n", oldPath,
            oldData.Size(), header.sourceLength);
    close(patchFd);
    return 1;
  }
  if (DFX_Crc32(oldData.Data(), oldData.Size()) != header.sourceCrc) {
    fprintf(stderr, "dfxdiff: %s: its checksum differs from the one the patch was made for\n",
            oldPath);
    close(patchFd);
    return 1;
  }
  // Like the updater, the patched file takes the old file's permission bits.
  struct stat oldStat;
  mode_t mode = stat(oldPath, &oldStat) == 0 ? (oldStat.st_mode & 07777) : 0644;
  int outFd = open(newPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (outFd < 0) {
    fprintf(stderr, "dfxdiff: %s: %s\n", newPath, strerror(errno));
    close(patchFd);
    return 1;
  }
  rc = DFX_ApplyPatch(&header, patchFd, oldData.Data(), outFd);
  close(patchFd);
  bool closed = close(outFd) == 0;
  if (rc != kResultOk || !closed) {
    fprintf(stderr, "dfxdiff: %s: the patch could not be applied (result %d)\n", patchPath,
            rc != kResultOk ? rc : kResultCannotWrite);
    unlink(newPath);
    return 1;
  }
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  if (argc == 5 && strcmp(argv[1], "--apply") == 0)
    return apply_patch(argv[2], argv[3], argv[4]);
  if (argc == 4 && strncmp(argv[1], "--", 2) != 0)
    return make_patch(argv[1], argv[2], argv[3]);
  fputs(kUsage, stderr);
  return 2;
}
