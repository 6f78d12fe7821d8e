#include "patchactions.h"

#include "archivereader.h"
#include "common.h"
#include "fileutils.h"
#include "manifest.h"
#include "statedir.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Source files are read this many bytes at a time.
const size_t kSourceReadSize = 8192;

// Out of descriptors: that is a failure to open a file (7), told in the log with the reason,
// and not an unreadable file.
bool out_of_descriptors(int err) { return err == EMFILE || err == ENFILE; }

// Opens a file of the installation that must be a regular file, without following a link at
// its place and without waiting, should it be a pipe; the caller checks what it opened.
int open_source(const char *path) {
  return open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
}

// The whole content of the file open at fd into *out. Gives true on success.
bool read_memory_file(int fd, std::vector<unsigned char> *out) {
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size < 0)
    return false;
  out->resize(static_cast<size_t>(st.st_size));
  size_t have = 0;
  while (have < out->size()) {
    ssize_t n = pread(fd, out->data() + have, out->size() - have, static_cast<off_t>(have));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    have += static_cast<size_t>(n);
  }
  return true;
}

} // namespace

PatchFile::PatchFile()
    : mPatchItem(nullptr), mTargetPath(nullptr), mSourceData(nullptr), mPrepareResult(kResultOk),
      mOpenError(0), mLoadFailed(false), mBadChecksum(false), mMode(0), mApplied(false),
      mApplyResult(kResultOk), mBudget(nullptr) {
  memset(&mHeader, 0, sizeof(mHeader));
  memset(&mSourceStat, 0, sizeof(mSourceStat));
}

PatchFile::~PatchFile() {
  DropResults();
  free(mSourceData);
}

void PatchFile::DropResults() {
  if (mBudget)
    mBudget->Release(mResult.size());
  mBudget = nullptr;
  std::vector<unsigned char>().swap(mResult);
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

void PatchFile::Compute(MemoryBudget *budget) {
  KobFile *file = gArchiveReader.File();
  KobItem *item = file ? kob_find_item(file, mPatchItem) : nullptr;
  if (!item) {
    mPrepareResult = kResultCannotRead;
    mPatchProblem = extract_problem(nullptr, mPrepareResult);
    return;
  }
  // The patch goes straight into a file in memory, where the patch code reads it.
  int patchFd = memfd_create("patch", MFD_CLOEXEC);
  if (patchFd < 0) {
    mOpenError = out_of_descriptors(errno) ? errno : 0;
    mPrepareResult = kResultCannotWrite;
    mPatchProblem = std::string("no file in memory for it: ") + strerror(errno);
    return;
  }
  bool overLimit = false;
  int rv = gArchiveReader.ExtractItemToFd(item, patchFd, kMaxPatchItemSize, &overLimit);
  if (rv == kResultOk && lseek(patchFd, 0, SEEK_SET) != 0)
    rv = kResultCannotRead;
  if (rv != kResultOk) {
    close(patchFd);
    mPrepareResult = rv;
    mPatchProblem = overLimit ? std::string("it decompresses to more than ") +
                                    std::to_string(kMaxPatchItemSize) + " bytes, the limit of " +
                                    kUpdateLimits[kLimitPatchItem].what
                              : extract_problem(item, rv);
    return;
  }
  rv = DFX_ReadHeader(patchFd, &mHeader);
  if (rv != kResultOk) {
    close(patchFd);
    mPrepareResult = rv;
    mPatchProblem = rv == kResultCannotRead ? "its header is shorter than 32 bytes"
                                            : "its header is damaged (tag or sizes)";
    return;
  }
  int fd = open_source(mTargetPath);
  if (fd < 0) {
    mOpenError = out_of_descriptors(errno) ? errno : 0;
    mPrepareResult = mOpenError ? kResultCannotWrite : kResultCannotRead;
    if (!mOpenError)
      mReadProblem = strerror(errno);
    close(patchFd);
    return;
  }
  rv = LoadSource(fd, &mBadChecksum);
  close(fd);
  if (rv != kResultOk) {
    mLoadFailed = true;
    mPrepareResult = rv;
    close(patchFd);
    return;
  }

  // The patched file in memory, when it fits the budget; else Execute patches into the file.
  // For a moment it is there twice (the memory file and its copy): both are taken from the
  // budget before the patch is applied, and the memory file's share is given back after.
  size_t resultRoom = static_cast<size_t>(mHeader.resultLength);
  bool roomTaken = resultRoom <= SIZE_MAX / 2 && budget->Reserve(2 * resultRoom);
  int outFd = roomTaken ? memfd_create("patched", MFD_CLOEXEC) : -1;
  size_t held = 0; // of the room taken, what mResult keeps
  if (outFd >= 0) {
    mApplyResult = DFX_ApplyPatch(&mHeader, patchFd, mSourceData, outFd);
    if (mApplyResult != kResultOk) {
      mApplied = true; // Execute tells the failure when its turn comes
    } else if (read_memory_file(outFd, &mResult) && mResult.size() <= resultRoom) {
      mApplied = true;
      mBudget = budget;
      held = mResult.size();
    } else {
      std::vector<unsigned char>().swap(mResult);
    }
    close(outFd);
  }
  if (roomTaken)
    budget->Release(2 * resultRoom - held);
  // The release's hashes judge the result; beyond the budget it is made once more for that,
  // as it streams. A failed patching is Execute's to tell.
  if (mApplied && mApplyResult == kResultOk)
    mJudged = gResultCheck.Judge(mTargetPath, mResult.data(), mResult.size());
  else if (!mApplied)
    mJudged = gResultCheck.JudgeStream(mTargetPath, [this, patchFd](int out) {
      if (lseek(patchFd, kDFXHeaderSize, SEEK_SET) != kDFXHeaderSize)
        return kResultCannotRead;
      return DFX_ApplyPatch(&mHeader, patchFd, mSourceData, out);
    });
  close(patchFd);
  // Beyond the budget nothing of the target stays either: Execute reads it again, so that an
  // update of many large files holds no more than the budget between the phases.
  free(mSourceData);
  mSourceData = nullptr;
}

void PatchFile::Weigh(uint64_t *prepare, uint64_t *execute) const {
  // The patch item decompresses to about the file's size, and the file is read and patched.
  struct stat st;
  uint64_t size = stat(mTargetPath, &st) == 0 && S_ISREG(st.st_mode) ? uint64_t(st.st_size) : 0;
  *prepare = size * (kCostPatchItemByte + kCostPatchedByte);
  *execute = size * (kCostWrittenByte + kCostSyncByte);
}

void PatchFile::ExecuteWeight(uint64_t *bytes, uint64_t *work) const {
  if (mPrepareResult != kResultOk)
    return;
  *bytes = mApplied ? mResult.size() : mHeader.resultLength;
  // Beyond the budget the patch is decompressed and applied again, into the file.
  if (!mApplied)
    *work = uint64_t(mHeader.resultLength) * (kCostPatchItemByte + kCostPatchedByte);
}

int PatchFile::Prepare() {
  LogPrintf("PREPARE PATCH %s\n", mTargetPath);
  if (mOpenError)
    LogPrintf("cannot open %s: %s\n", mTargetPath, strerror(mOpenError));
  if (mPrepareResult == kResultCannotRead && !mReadProblem.empty())
    LogPrintf("cannot read %s: %s\n", mTargetPath, mReadProblem.c_str());
  if (mPrepareResult != kResultOk && !mPatchProblem.empty())
    LogPrintf("patch %s for %s: %s\n", mPatchItem, mTargetPath, mPatchProblem.c_str());
  if (mBadChecksum)
    LogPrintf("CRC check failed\n");
  if (mLoadFailed)
    LogPrintf("LoadSourceFile failed\n");
  if (mPrepareResult != kResultOk)
    return mPrepareResult;
  return ResultCheck::Tell(mTargetPath, mJudged);
}

int PatchFile::LoadSourceFile(int fd) {
  bool badChecksum = false;
  int rv = LoadSource(fd, &badChecksum);
  if (badChecksum)
    LogPrintf("CRC check failed\n");
  return rv;
}

int PatchFile::LoadSource(int fd, bool *badChecksum) {
  *badChecksum = false;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    mReadProblem = strerror(errno);
    return kResultCannotRead;
  }
  // A pipe, device or socket is no file the update made: it could block or never end.
  if (!S_ISREG(st.st_mode)) {
    mReadProblem = "not a regular file";
    return kResultCannotRead;
  }
  mSourceStat = st;
  mMode = st.st_mode & kPermissionBits;
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) != mHeader.sourceLength) {
    mPatchProblem = "the file is " + std::to_string(st.st_size) + " bytes, the patch is for " +
                    std::to_string(mHeader.sourceLength);
    return kResultBadData;
  }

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
    if (n < 0) {
      mReadProblem = strerror(errno);
      return kResultCannotRead;
    }
    if (n == 0)
      return kResultBadData;
    filled += static_cast<size_t>(n);
    note_work(static_cast<uint64_t>(n) * kCostPatchedByte);
  }

  if (DFX_Crc32(mSourceData, length) != mHeader.sourceCrc) {
    *badChecksum = true;
    return kResultBadChecksum;
  }
  return kResultOk;
}

int PatchFile::ApplyTo(int outFd) {
  // Beyond the budget the patch is decompressed again here, for the time it is applied.
  KobFile *file = gArchiveReader.File();
  KobItem *item = file ? kob_find_item(file, mPatchItem) : nullptr;
  if (!item)
    return kResultCannotRead;
  int patchFd = memfd_create("patch", MFD_CLOEXEC);
  if (patchFd < 0)
    return kResultCannotWrite;
  int rv = gArchiveReader.ExtractItemToFd(item, patchFd, kMaxPatchItemSize);
  if (rv == kResultOk && lseek(patchFd, kDFXHeaderSize, SEEK_SET) != kDFXHeaderSize)
    rv = kResultCannotRead;
  if (rv != kResultOk) {
    close(patchFd);
    return rv;
  }
  rv = DFX_ApplyPatch(&mHeader, patchFd, mSourceData, outFd);
  close(patchFd);
  return rv;
}

int PatchFile::ReloadSource() {
  // In a transaction the original lies at its backup by now; else it is still at its place.
  char backup[kPathBufferSize];
  const char *from = mTargetPath;
  struct stat st;
  if (mTransaction && mTransaction->Original(mTargetPath, &st)) {
    if (!backup_name(mTargetPath, backup, sizeof(backup)))
      return kResultCannotRead;
    from = backup;
  }
  int fd = open_source(from);
  if (fd < 0) {
    LogPrintf("cannot read %s: %s\n", from, strerror(errno));
    return kResultCannotRead;
  }
  int rv = LoadSourceFile(fd);
  if (rv == kResultCannotRead)
    LogPrintf("cannot read %s: %s\n", from, mReadProblem.c_str());
  close(fd);
  return rv;
}

int PatchFile::Execute() {
  LogPrintf("EXECUTE PATCH %s\n", mTargetPath);
  int rv = mApplied ? kResultOk : ReloadSource();
  if (rv != kResultOk)
    return rv;
  // The original is at its backup: what is left there was written by this update.
  rv = clear_new_file_place(mTargetPath);
  if (rv != kResultOk)
    return rv;
  // The patched file keeps the owner and permission bits of the file it replaces.
  const struct stat *owner = keeps_owners() ? &mSourceStat : nullptr;
  if (mApplied) {
    rv = mApplyResult;
    if (rv != kResultOk)
      LogPrintf("patch %s for %s: %s\n", mPatchItem, mTargetPath,
                rv == kResultNoMemory ? "no memory to apply it" : "its blocks do not fit the file");
    if (rv == kResultOk)
      rv = write_new_file(mTargetPath, mResult.data(), mResult.size(), mMode, owner);
    DropResults();
    return rv;
  }
  int fd = open(mTargetPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                static_cast<mode_t>(mMode));
  if (fd < 0)
    return kResultCannotWrite;
  rv = owner && take_owner(fd, *owner) != 0 ? kResultCannotWrite : ApplyTo(fd);
  // A write the file system could only refuse at close is a failed write too.
  if (close(fd) != 0 && rv == kResultOk)
    rv = kResultCannotWrite;
  DropResults();
  free(mSourceData);
  mSourceData = nullptr;
  return rv;
}

void PatchFile::Finish(int status) {
  LogPrintf("FINISH PATCH %s\n", mTargetPath);
  if (mTransaction)
    mTransaction->Settle(mTargetPath, status);
}
