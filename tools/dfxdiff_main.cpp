// dfxdiff [--force] OLD NEW PATCH: writes a patch that turns OLD into NEW, the one of several
// tries that compresses smallest, made on all cores; an existing PATCH only with --force.
// dfxdiff --apply OLD PATCH NEW: applies one with the updater's own code.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "bytebuffer.h"
#include "cli.h"
#include "common.h"
#include "dfxdiff.h"
#include "dfxpatch.h"
#include "dfxsearch.h"
#include "parallel.h"

namespace {

const char kUsage[] = "Usage: dfxdiff [--force] OLD NEW PATCH\n"
                      "       dfxdiff --apply OLD PATCH NEW\n"
                      "  Writes PATCH, a DFX patch that turns OLD into NEW; with --apply, writes\n"
                      "  NEW from OLD and PATCH with the updater's own code.\n"
                      "  PATCH is not compressed: it is often far larger than the compressed\n"
                      "  patches of other tools, and mkupdate compresses it in the archive\n"
                      "  (bzip2 -9 PATCH shows its size there).\n"
                      "  --force    overwrite an existing PATCH (else it is refused)\n"
                      "  --apply    apply a patch instead of making one\n"
                      "  --help     print this text and exit\n"
                      "  --version  print the version and exit\n";

const ToolCommandLine kTool = {"dfxdiff", kUsage};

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

// Opens `path` for writing with `mode` for a new file. *created says whether this call made the
// file: only then may a failure remove it, since an existing path may be another file the user
// keeps, or a device.
int open_output(const char *path, mode_t mode, bool *created) {
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  *created = fd >= 0;
  if (fd < 0 && errno == EEXIST)
    fd = open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
  return fd;
}

// Says that PATCH exists and gives kResultCannotWrite.
int refuse_existing(const char *path) {
  fprintf(stderr, "dfxdiff: %s exists; --force overwrites it\n", path);
  return kResultCannotWrite;
}

int write_output(const char *path, const ByteBuffer &data, bool force) {
  bool created = false;
  int fd;
  if (force) {
    fd = open_output(path, 0666, &created);
  } else {
    fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    created = fd >= 0;
    if (fd < 0 && errno == EEXIST)
      return refuse_existing(path);
  }
  if (fd < 0) {
    fprintf(stderr, "dfxdiff: %s: %s\n", path, strerror(errno));
    return kResultCannotWrite;
  }
  // write() may take fewer bytes than given.
  int err = 0;
  for (size_t done = 0; done < data.Size() && err == 0;) {
    ssize_t n = write(fd, data.Data() + done, data.Size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      err = n < 0 ? errno : ENOSPC;
    else
      done += static_cast<size_t>(n);
  }
  if (close(fd) != 0 && err == 0)
    err = errno;
  if (err != 0) {
    fprintf(stderr, "dfxdiff: %s: cannot write: %s\n", path, strerror(err));
    if (created)
      unlink(path);
    return kResultCannotWrite;
  }
  return kResultOk;
}

int make_patch(const char *oldPath, const char *newPath, const char *patchPath, bool force) {
  // Told before the work; the write refuses it again should the file appear meanwhile.
  struct stat st;
  if (!force && lstat(patchPath, &st) == 0) {
    refuse_existing(patchPath);
    return 1;
  }
  ByteBuffer oldData;
  ByteBuffer newData;
  if (read_input(oldPath, &oldData) != kResultOk || read_input(newPath, &newData) != kResultOk)
    return 1;
  TaskPool pool(default_thread_count());
  DfxSearchResult found;
  int rc = dfx_smallest_patch(oldData.Data(), oldData.Size(), newData.Data(), newData.Size(),
                              dfx_first_settings(kDfxSettingsCount), true, &pool, &found);
  if (rc == kResultBadData) {
    fprintf(stderr, "dfxdiff: files of 2 GiB or more cannot be patched\n");
    return 1;
  }
  if (rc != kResultOk) {
    fprintf(stderr, "dfxdiff: out of memory\n");
    return 1;
  }
  return write_output(patchPath, found.patch, force) == kResultOk ? 0 : 1;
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
  bool created = false;
  int outFd = open_output(newPath, mode, &created);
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
    if (created)
      unlink(newPath);
    return 1;
  }
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  int status = 0;
  if (cli_help_or_version(kTool, argc, argv, &status))
    return status;
  bool apply = false;
  bool force = false;
  const CliOption options[] = {{"--apply", nullptr, &apply}, {"--force", nullptr, &force}};
  std::vector<const char *> operands;
  status = cli_parse_options(kTool, nullptr, argc - 1, argv + 1, options, 2, &operands);
  if (status >= 0)
    return status;
  if (apply && force)
    return cli_bad_usage(kTool, "--force: only for making a patch");
  if (operands.size() != 3)
    return cli_bad_usage(kTool, "expected %s, got %zu operand%s",
                         apply ? "OLD PATCH NEW after --apply" : "OLD NEW PATCH", operands.size(),
                         operands.size() == 1 ? "" : "s");
  return apply ? apply_patch(operands[0], operands[1], operands[2])
               : make_patch(operands[0], operands[1], operands[2], force);
}
