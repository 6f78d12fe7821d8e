#include "patchactions.h"

#include "archivereader.h"
#include "common.h"
#include "fileutils.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int PatchFile::sPatchIndex = 0;

namespace {

// Source files are read this many bytes at a time.
const size_t kSourceReadSize = 8192;

// The temporary file of patch number `number` in the update directory. Gives 0, or -1 (buf
// empty) when the name does not fit or there is no update directory.
int compose_patch_name(char *buf, size_t size, int number) {
  if (!gSourcePath) {
    buf[0] = '\0';
    return -1;
  }
  return compose_path(buf, size, "%s/%d.patch", gSourcePath, number);
}

// Out of descriptors: every prepared patch action holds one until the update ends, so a large
// update can exhaust the process's limit. That is a failure to create or open a file (7), told
// in the log with the reason, and not an unreadable file.
bool out_of_descriptors(int err) { return err == EMFILE || err == ENFILE; }

} // namespace

PatchFile::PatchFile()
    : mPatchItem(nullptr), mTargetPath(nullptr), mPatchNumber(-1), mPatchFd(-1),
      mSourceData(nullptr) {
  memset(&mHeader, 0, sizeof(mHeader));
}

PatchFile::~PatchFile() {
  if (mPatchFd >= 0)
    close(mPatchFd);
  // Also for an action that never took a number: its name then ends in "-1.patch".
  char name[kPathBufferSize];
  if (compose_patch_name(name, sizeof(name), mPatchNumber) == 0)
    ensure_remove(name);
  free(mSourceData);
}

int PatchFile::Parse(char *line) {
  char *item = next_argument(&line);
  if (!item || !next_argument(&line))
    return kResultBadSyntax;
  char *path = next_target_argument(&line);
  if (!path)
    return kResultBadSyntax;
  mPatchItem = item;
  mTargetPath = path;
  return kResultOk;
}

int PatchFile::Prepare() {
  LogPrintf("PREPARE PATCH %s\n", mTargetPath);
  mPatchNumber = sPatchIndex++;

  char name[kPathBufferSize];
  if (compose_patch_name(name, sizeof(name), mPatchNumber) != 0) {
    // A shortened name could be that of another file.
    LogPrintf("patch file name too long: %s/%d.patch\n", gSourcePath ? gSourcePath : "",
              mPatchNumber);
    return kResultCannotWrite;
  }
  ensure_remove(name);

  errno = 0;
  int rv = gArchiveReader.ExtractFile(mPatchItem, name);
  if (rv != kResultOk) {
    if (rv == kResultCannotWrite && out_of_descriptors(errno))
      LogPrintf("cannot create %s: %s\n", name, strerror(errno));
    return rv;
  }

  mPatchFd = open(name, O_RDONLY);
  if (mPatchFd < 0) {
    if (!out_of_descriptors(errno))
      return kResultCannotRead;
    LogPrintf("cannot open %s: %s\n", name, strerror(errno));
    return kResultCannotWrite;
  }

  rv = DFX_ReadHeader(mPatchFd, &mHeader);
  if (rv != kResultOk)
    return rv;

  int fd = open(mTargetPath, O_RDONLY);
  if (fd < 0) {
    if (!out_of_descriptors(errno))
      return kResultCannotRead;
    LogPrintf("cannot open %s: %s\n", mTargetPath, strerror(errno));
    return kResultCannotWrite;
  }
  // Execute copies the target to its backup with two descriptors open besides the ones every
  // prepared patch action holds; make sure now, while nothing is changed, that they exist.
  int spare = dup(fd);
  if (spare < 0) {
    LogPrintf("cannot open %s: %s\n", mTargetPath, strerror(errno));
    close(fd);
    return kResultCannotWrite;
  }
  close(spare);

  rv = LoadSourceFile(fd);
  if (rv != kResultOk)
    LogPrintf("LoadSourceFile failed\n");
  close(fd);
  return rv;
}

int PatchFile::LoadSourceFile(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0)
    return kResultCannotRead;
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) != mHeader.sourceLength)
    return kResultBadData;

  const size_t length = mHeader.sourceLength;
  free(mSourceData);
  // One byte at least, so that an empty source is a buffer too and not malloc(0)'s null.
  mSourceData = static_cast<unsigned char *>(malloc(length ? length : 1));
  if (!mSourceData)
    return kResultNoMemory;

  // read() may return fewer bytes than asked, and is retried when a signal interrupts it.
  size_t filled = 0;
  while (filled < length) {
    size_t want = length - filled < kSourceReadSize ? length - filled : kSourceReadSize;
    ssize_t n = read(fd, mSourceData + filled, want);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return kResultCannotRead;
    if (n == 0)
      return kResultBadData;
    filled += static_cast<size_t>(n);
  }

  if (DFX_Crc32(mSourceData, length) != mHeader.sourceCrc) {
    LogPrintf("CRC check failed\n");
    return kResultBadChecksum;
  }
  return kResultOk;
}

int PatchFile::Execute() {
  LogPrintf("EXECUTE PATCH %s\n", mTargetPath);

  struct stat st;
  if (stat(mTargetPath, &st) != 0)
    return kResultCannotRead;

  int rv = backup_create(mTargetPath, mBackups);
  if (rv != kResultOk)
    return rv;

  if (ensure_remove(mTargetPath) != 0)
    return kResultCannotWrite;

  // The new file gets the old one's permission bits, less the umask.
  int fd = ensure_open(mTargetPath, O_WRONLY | O_CREAT | O_TRUNC, st.st_mode & kPermissionBits);
  if (fd < 0)
    return kResultCannotWrite;

  rv = DFX_ApplyPatch(&mHeader, mPatchFd, mSourceData, fd);
  // A write the file system could only refuse at close is a failed write too.
  if (close(fd) != 0 && rv == kResultOk)
    rv = kResultCannotWrite;
  return rv;
}

void PatchFile::Finish(int status) {
  LogPrintf("FINISH PATCH %s\n", mTargetPath);
  backup_finish(mTargetPath, status, mBackups);
}

int PatchIfFile::Parse(char *line) {
  char *guard = next_guard_argument(&line);
  if (!guard)
    return kResultBadSyntax;
  mGuardPath = guard;
  return PatchFile::Parse(line);
}

int PatchIfFile::Prepare() {
  int present = file_exists(mGuardPath);
  if (present < 0)
    return kResultCannotRead;
  if (present)
    return PatchFile::Prepare();
  mGuardPath = nullptr;
  return kResultOk;
}

int PatchIfFile::Execute() {
  if (!mGuardPath)
    return kResultOk;
  return PatchFile::Execute();
}

void PatchIfFile::Finish(int status) {
  if (mGuardPath)
    PatchFile::Finish(status);
}
