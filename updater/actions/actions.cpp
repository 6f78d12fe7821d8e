#include "actions.h"

#include "archivereader.h"
#include "common.h"
#include "fileutils.h"
#include "helddirs.h"
#include "manifest.h"
#include "progressmeter.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int AddFile::Parse(char *line) {
  char *path = next_target_argument(&line);
  if (!path)
    return kResultBadSyntax;
  mTargetPath = path;
  return kResultOk;
}

AddFile::~AddFile() { DropData(); }

void AddFile::DropData() {
  mData.Clear();
  mHeld = false;
}

void AddFile::Compute(MemoryBudget *budget) {
  KobFile *file = gArchiveReader.File();
  mItem = file ? kob_find_item(file, mTargetPath) : nullptr;
  if (!mItem)
    return;
  // The buffer's room comes out of the budget as it grows, so that the threads of Prepare
  // together never hold more than the budget while they decompress.
  mExtractResult = gArchiveReader.ExtractItemToMemory(mItem, &mData, budget->Limit(), budget);
  if (mExtractResult == kResultOk) {
    mHeld = true;
    mJudged = gResultCheck.Judge(mTargetPath, mData.Data(), mData.Size());
    return;
  }
  // Beyond the budget the item is decompressed again in Execute, straight into the file; the
  // release's hashes judge it here as it streams.
  mData.Clear();
  if (mExtractResult == kResultNoMemory) {
    mExtractResult = kResultOk;
    // In the decompressor's room, maybe the budget's spare room, which allows asking for no
    // more: the stored bytes are read a piece at a time, on one thread.
    mJudged = gResultCheck.JudgeStream(
        mTargetPath, [this](int fd) { return gArchiveReader.StreamItemToFd(mItem, fd); }, budget,
        kBzip2DecoderRoom);
  }
}

namespace {
// What an added file's stored bytes are guessed to grow to, before they are decompressed.
const uint64_t kGuessedCompression = 4;
} // namespace

void AddFile::Weigh(uint64_t *prepare, uint64_t *execute) const {
  KobFile *file = gArchiveReader.File();
  const KobItem *item = file ? kob_find_item(file, mTargetPath) : nullptr;
  uint64_t stored = item ? item->dataLength : 0;
  *prepare = stored * kCostStoredByte;
  *execute = stored * kGuessedCompression * (kCostWrittenByte + kCostSyncByte);
}

void AddFile::ExecuteWeight(uint64_t *bytes, uint64_t *work) const {
  if (!mItem || mExtractResult != kResultOk)
    return;
  if (mHeld) {
    *bytes = mData.Size();
    return;
  }
  // Beyond the budget the item is decompressed while it is written.
  *bytes = uint64_t(mItem->dataLength) * kGuessedCompression;
  *work = uint64_t(mItem->dataLength) * kCostStoredByte;
}

int AddFile::Prepare() {
  LogPrintf("PREPARE ADD %s\n", mTargetPath);
  return ResultCheck::Tell(mTargetPath, mJudged);
}

int AddFile::Execute() {
  LogPrintf("EXECUTE ADD %s\n", mTargetPath);
  // The original, if any, is at its backup: what is left there was written by this update.
  int rv = clear_new_file_place(mTargetPath);
  if (rv != kResultOk)
    return rv;
  if (!mItem || mExtractResult != kResultOk) {
    int failed = mItem ? mExtractResult : kResultCannotRead;
    LogPrintf("cannot extract %s: %s\n", mTargetPath, extract_problem(mItem, failed));
    return failed;
  }
  struct stat owner;
  bool haveOwner =
      keeps_owners() && ((mTransaction && mTransaction->Original(mTargetPath, &owner)) ||
                         parent_owner(mTargetPath, &owner));
  // Only the permission bits of the mode word take effect, less the umask.
  unsigned int mode = mItem->mode & kPermissionBits;
  if (mHeld) {
    rv =
        write_new_file(mTargetPath, mData.Data(), mData.Size(), mode, haveOwner ? &owner : nullptr);
    DropData();
    return rv;
  }
  AtPath at = at_path(mTargetPath);
  int fd = openat(at.dir, at.leaf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  static_cast<mode_t>(mode));
  if (fd < 0) {
    LogPrintf("cannot create %s: %s\n", mTargetPath, strerror(errno));
    return kResultCannotWrite;
  }
  if (haveOwner && take_owner(fd, owner) != 0) {
    LogPrintf("cannot write %s: %s\n", mTargetPath, strerror(errno));
    close(fd);
    return kResultCannotWrite;
  }
  FILE *fp = fdopen(fd, "wb");
  if (!fp) {
    LogPrintf("cannot write %s: %s\n", mTargetPath, strerror(errno));
    close(fd);
    return kResultCannotWrite;
  }
  rv = gArchiveReader.ExtractItemToStream(mItem, fp);
  int err = errno;
  // Buffered output that cannot be written when the stream closes is a failed write too.
  if (fclose(fp) != 0 && rv == kResultOk) {
    err = errno;
    rv = kResultCannotWrite;
  }
  if (rv == kResultCannotWrite)
    LogPrintf("cannot write %s: %s\n", mTargetPath, strerror(err));
  else if (rv != kResultOk)
    LogPrintf("cannot extract %s: %s\n", mTargetPath, extract_problem(mItem, rv));
  return rv;
}

void AddFile::Finish(int /* status */) { LogPrintf("FINISH ADD %s\n", mTargetPath); }

int RemoveFile::Parse(char *line) {
  char *path = next_target_argument(&line);
  if (!path)
    return kResultBadSyntax;
  mTargetPath = path;
  return kResultOk;
}

int RemoveFile::Prepare() {
  LogPrintf("PREPARE REMOVE %s\n", mTargetPath);
  int present = file_exists(mTargetPath);
  if (present < 0)
    return kResultCannotRead;
  if (!present) {
    LogPrintf("file cannot be removed because it does not exist; skipping\n");
    mAbsent = 1;
    return kResultOk;
  }
  // The directory that holds the file: the part before the last '/', or ".".
  char dir[kPathBufferSize];
  const char *slash = strrchr(mTargetPath, '/');
  int len = slash ? static_cast<int>(slash - mTargetPath) : 1;
  if (compose_path(dir, sizeof(dir), "%.*s", len, slash ? mTargetPath : ".") != 0) {
    LogErrnoPrintf(ENAMETOOLONG, "access failed: %d\n", ENAMETOOLONG);
    return kResultCannotWrite;
  }
  if (access(dir, W_OK) != 0) {
    int err = errno;
    LogErrnoPrintf(err, "access failed: %d\n", err);
    return kResultCannotWrite;
  }
  return kResultOk;
}

int RemoveFile::Execute() {
  LogPrintf("EXECUTE REMOVE %s\n", mTargetPath);
  if (mAbsent)
    return kResultOk;
  struct stat st;
  bool backedUp = mTransaction && mTransaction->Original(mTargetPath, &st);
  // The original, if any, is at its backup: what is left there was written by this update.
  AtPath at = at_path(mTargetPath);
  if (fstatat(at.dir, at.leaf, &st, AT_SYMLINK_NOFOLLOW) == 0)
    return ensure_remove(mTargetPath) == 0 ? kResultOk : kResultCannotWrite;
  if (!backedUp) {
    LogPrintf("file cannot be removed because it does not exist; skipping\n");
    mAbsent = 1;
  }
  return kResultOk;
}

void RemoveFile::Finish(int /* status */) { LogPrintf("FINISH REMOVE %s\n", mTargetPath); }
