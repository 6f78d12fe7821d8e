#include "patchactions.h"

#include "archivereader.h"
#include "common.h"
#include "dfxstream.h"
#include "fileutils.h"
#include "helddirs.h"
#include "manifest.h"
#include "statedir.h"
#include "updatelimits.h"
#include "workerthreads.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Source files are read this many bytes at a time: few calls for a large file, and progress
// still moves while it is read.
const size_t kSourceReadSize = size_t(1) << 20;
// A target that is only checked, not held, is read this many bytes at a time.
const size_t kCheckReadSize = size_t(1) << 20;

// Out of descriptors: that is a failure to open a file (7), told in the log with the reason,
// and not an unreadable file.
bool out_of_descriptors(int err) { return err == EMFILE || err == ENFILE; }

// Opens a file of the installation that must be a regular file, without following a link at
// its place and without waiting, should it be a pipe; the caller checks what it opened.
int open_source(const char *path) {
  return open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
}

// The patched file in memory: room for the length the header gives is taken before the patch
// is applied; more, should the file come out longer, is taken as it is needed.
class MemoryOutput : public DFXOutput {
public:
  MemoryOutput(HeldBuffer *buf, MemoryBudget *budget) : mBuf(*buf), mBudget(budget) {}
  int Add(const unsigned char *data, size_t length) override {
    if (length > mBuf.Capacity() - mBuf.Size()) {
      size_t more = length - (mBuf.Capacity() - mBuf.Size());
      if (more > SIZE_MAX - mBuf.Capacity() || !mBuf.Grow(mBuf.Capacity() + more, mBudget))
        return kResultNoMemory;
    }
    memcpy(mBuf.Data() + mBuf.Size(), data, length);
    mBuf.SetSize(mBuf.Size() + length);
    return kResultOk;
  }
  int Flush() override { return kResultOk; }

private:
  HeldBuffer &mBuf;
  MemoryBudget *mBudget;
};

// Takes the first 32 bytes of a patch item.
class HeaderSink : public ExtractSink {
public:
  HeaderSink() : mHave(0) {}
  int Room(char **out, size_t *size) override {
    *out = reinterpret_cast<char *>(mRaw + mHave);
    *size = kDFXHeaderSize - mHave;
    return kResultOk;
  }
  int Took(size_t made) override {
    mHave += made;
    return mHave == kDFXHeaderSize ? kExtractEnough : kResultOk;
  }
  unsigned char mRaw[kDFXHeaderSize];
  size_t mHave;
};

// An unnamed file, gone when closed, in the directory of path (the installation's file system).
int open_unnamed_beside(const char *path) {
  std::string dir(path);
  size_t slash = dir.rfind('/');
  dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
  return open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
}

// Everything of the file open at from into out. Gives 0, 6 or 7.
int copy_out(int from, int out) {
  std::vector<unsigned char> piece(kCheckReadSize);
  for (off_t at = 0;;) {
    ssize_t n = pread(from, piece.data(), piece.size(), at);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return kResultCannotRead;
    if (n == 0)
      return kResultOk;
    if (!write_all(out, piece.data(), static_cast<size_t>(n)))
      return kResultCannotWrite;
    at += n;
  }
}

// A file at least twice this large is checked in shares of about this size on several threads.
const uint64_t kCrcShareSize = uint64_t(32) << 20;

// One share of a file's CRC check: its bytes [from, from + length), read with pread (or, for
// the only share, read from the file's position) a piece at a time.
struct CrcShare {
  int fd;
  bool positioned; // read from the file's position
  uint64_t from;
  uint64_t length;
  unsigned char *piece;
  size_t pieceSize;
  uint32_t crc;
  int rv;
  int error; // errno of a failed read
};

void crc_share(CrcShare *share) {
  share->crc = 0;
  share->rv = kResultOk;
  for (uint64_t at = 0; at < share->length;) {
    size_t want = share->length - at < share->pieceSize ? static_cast<size_t>(share->length - at)
                                                        : share->pieceSize;
    ssize_t n = share->positioned
                    ? read(share->fd, share->piece, share->pieceSize)
                    : pread(share->fd, share->piece, want, static_cast<off_t>(share->from + at));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      share->error = errno;
      share->rv = kResultCannotRead;
      return;
    }
    if (n == 0) {
      share->rv = kResultBadData;
      return;
    }
    share->crc = DFX_Crc32Continue(share->crc, share->piece, static_cast<size_t>(n));
    at += static_cast<uint64_t>(n);
  }
}

void *crc_share_thread(void *share) {
  crc_share(static_cast<CrcShare *>(share));
  return nullptr;
}

// The CRC of the length bytes of the file open at fd, read a piece at a time (a large file in
// shares on the cores, combined), the pieces' room taken from budget. Gives 0; 6 with *problem
// when a read fails; 8 when the file is shorter.
int crc_of_file(int fd, uint64_t length, MemoryBudget *budget, uint32_t *crc,
                std::string *problem) {
  uint64_t cores = static_cast<uint64_t>(core_count());
  size_t shares =
      length >= 2 * kCrcShareSize && cores > 1
          ? static_cast<size_t>(length / kCrcShareSize < cores ? length / kCrcShareSize : cores)
          : 1;
  size_t size = length < kCheckReadSize ? static_cast<size_t>(length) : kCheckReadSize;
  BudgetRoom room(budget, shares * size);
  std::vector<unsigned char> pieces(shares * size);
  std::vector<CrcShare> all(shares);
  for (size_t i = 0; i < shares; i++) {
    uint64_t from = length / shares * i;
    uint64_t to = i + 1 == shares ? length : length / shares * (i + 1);
    all[i] = CrcShare{fd, shares == 1, from, to - from, pieces.data() + i * size, size, 0, 0, 0};
  }
  std::vector<bool> started(shares, false);
  {
    WorkerThreads threads;
    for (size_t i = 1; i < shares; i++)
      started[i] = threads.Start(crc_share_thread, &all[i]);
    crc_share(&all[0]);
  }
  // The shares no thread could be started for.
  for (size_t i = 1; i < shares; i++)
    if (!started[i])
      crc_share(&all[i]);
  *crc = 0;
  for (const CrcShare &share : all) {
    if (share.rv != kResultOk) {
      if (share.rv == kResultCannotRead)
        *problem = strerror(share.error);
      return share.rv;
    }
    *crc = DFX_Crc32Combine(*crc, share.crc, share.length);
  }
  return kResultOk;
}

// Why a patch's header was refused, for the log.
const char *header_problem(int rv) {
  return rv == kResultCannotRead ? "its header is shorter than 32 bytes"
                                 : "its header is damaged (tag or sizes)";
}

// A file to be patched of another size than the patch was made for, for the log.
std::string size_problem(off_t size, uint64_t expected) {
  return "the file is " + std::to_string(size) + " bytes, the patch is for " +
         std::to_string(expected);
}

// The patch's length as its header tells it.
uint64_t told_length(const DFXPatchHeader &header) {
  return kDFXHeaderSize + uint64_t(header.controlLength) + header.diffLength + header.extraLength;
}

} // namespace

PatchFile::PatchFile()
    : mPatchItem(nullptr), mTargetPath(nullptr), mPrepareResult(kResultOk), mOpenError(0),
      mLoadFailed(false), mBadChecksum(false), mMode(0), mApplied(false), mApplyResult(kResultOk),
      mBudget(nullptr) {
  memset(&mHeader, 0, sizeof(mHeader));
  memset(&mSourceStat, 0, sizeof(mSourceStat));
}

PatchFile::~PatchFile() { DropResults(); }

void PatchFile::DropResults() {
  mResult.Clear();
  mPatch.Clear();
  mSource.Clear();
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
  mBudget = budget;
  KobFile *file = gArchiveReader.File();
  KobItem *item = file ? kob_find_item(file, mPatchItem) : nullptr;
  if (!item) {
    mPrepareResult = kResultCannotRead;
    mPatchProblem = extract_problem(nullptr, mPrepareResult);
    return;
  }
  // In memory the patch, the target and the patched file are held at once, the latter two
  // about the target's size: a target too large for that goes to Execute without the patch
  // being decompressed here.
  struct stat st;
  bool fits = stat(mTargetPath, &st) != 0 || st.st_size < 0 ||
              st.st_size > static_cast<off_t>(kDfxMaxFileLength) ||
              3 * static_cast<uint64_t>(st.st_size) + item->dataLength <= budget->Limit();
  if (fits && ComputeInMemory(item, budget))
    return;
  if (mPrepareResult == kResultOk)
    CheckForStreaming(item, !fits, budget);
  DropResults();
}

bool PatchFile::ComputeInMemory(KobItem *item, MemoryBudget *budget) {
  size_t limit = budget->Limit() < kMaxPatchItemSize ? budget->Limit() : kMaxPatchItemSize;
  int rv = gArchiveReader.ExtractItemToMemory(item, &mPatch, limit, budget);
  if (rv == kResultNoMemory)
    return false; // streamed, its header read again
  if (rv != kResultOk) {
    mPrepareResult = rv;
    mPatchProblem = extract_problem(item, rv);
    return true;
  }
  if (mPatch.Size() < kDFXHeaderSize)
    rv = kResultCannotRead;
  else
    rv = DFX_ParseHeader(mPatch.Data(), mPatch.Size(), &mHeader);
  int fd = -1;
  if (rv != kResultOk) {
    mPrepareResult = rv;
    mPatchProblem = header_problem(rv);
    return true;
  }
  if (!OpenTarget(&fd))
    return true;
  bool badChecksum = false;
  rv = LoadSource(fd, budget, &badChecksum);
  close(fd);
  if (rv == kResultNoMemory && !badChecksum)
    return false;
  if (rv != kResultOk) {
    mLoadFailed = true;
    mBadChecksum = badChecksum;
    mPrepareResult = rv;
    return true;
  }
  if (!mResult.Grow(mHeader.resultLength ? mHeader.resultLength : 1, budget))
    return false;
  MemoryOutput out(&mResult, budget);
  mApplyResult = DFX_ApplyBlocks(&mHeader, mPatch.Data() + kDFXHeaderSize, mSource.Data(), &out);
  mPatch.Clear();
  mSource.Clear();
  if (mApplyResult == kResultNoMemory) {
    mResult.Clear();
    mApplyResult = kResultOk;
    return false;
  }
  // A failure is told by Execute when its turn comes.
  if (mApplyResult != kResultOk)
    mResult.Clear();
  mResult.Trim();
  mApplied = true;
  // The release's hashes judge the result; a failed patching is Execute's to tell.
  if (mApplyResult == kResultOk)
    mJudged = gResultCheck.Judge(mTargetPath, mResult.Data(), mResult.Size());
  return true;
}

void PatchFile::CheckForStreaming(KobItem *item, bool readHeader, MemoryBudget *budget) {
  mPatch.Clear();
  mSource.Clear();
  mResult.Clear();
  int rv = kResultOk;
  if (readHeader || mHeader.controlLength == 0) {
    BudgetRoom decoder(budget, kBzip2DecoderRoom);
    HeaderSink sink;
    rv = gArchiveReader.ExtractItemToSink(item, &sink);
    if (rv == kResultOk && sink.mHave < kDFXHeaderSize)
      rv = kResultCannotRead;
    if (rv == kResultOk) {
      // The whole length is known only once the item is decompressed, in Execute.
      DFX_ParseHeader(sink.mRaw, 0, &mHeader);
      rv = DFX_ParseHeader(sink.mRaw, told_length(mHeader), &mHeader);
    }
  }
  if (rv != kResultOk) {
    mPrepareResult = rv;
    mPatchProblem = rv == kResultCannotRead || rv == kResultBadData ? header_problem(rv)
                                                                    : extract_problem(item, rv);
    return;
  }
  if (told_length(mHeader) > kMaxPatchItemSize) {
    mPrepareResult = kResultNoMemory;
    mPatchProblem = std::string("it decompresses to more than ") +
                    std::to_string(kMaxPatchItemSize) + " bytes, the limit of " +
                    kUpdateLimits[kLimitPatchItem].what;
    return;
  }
  int fd = -1;
  if (!OpenTarget(&fd))
    return;
  rv = ExamineSource(fd);
  // The CRC of the target, read a piece at a time; Execute reads and checks it again.
  uint32_t crc = 0;
  if (rv == kResultOk)
    rv = crc_of_file(fd, mHeader.sourceLength, budget, &crc, &mReadProblem);
  close(fd);
  if (rv == kResultOk && crc != mHeader.sourceCrc) {
    mBadChecksum = true;
    rv = kResultBadChecksum;
  }
  if (rv != kResultOk) {
    mLoadFailed = true;
    mPrepareResult = rv;
    return;
  }
  // The release's hashes judge the result: it is made once more for that, as it streams.
  // In the room of the decompressor, the applier with its control block, and the piece read
  // out.
  size_t room = kBzip2DecoderRoom + kStreamApplierRoom + mHeader.controlLength + kCheckReadSize;
  auto make = [this](int out) {
    int sourceFd = open_source(mTargetPath);
    if (sourceFd < 0)
      return kResultCannotRead;
    // The patch writes its pieces out of order, so it is applied into an unnamed file beside
    // the target, which is then read out.
    int made = kResultCannotWrite;
    int file = open_unnamed_beside(mTargetPath);
    if (file >= 0) {
      // The spare room is held here: the decoding takes nothing more from the budget.
      made = StreamTo(sourceFd, file, nullptr, false);
      if (made == kResultOk)
        made = copy_out(file, out);
      close(file);
    }
    close(sourceFd);
    return made;
  };
  mJudged = gResultCheck.JudgeStream(mTargetPath, make, budget, room);
}

bool PatchFile::OpenTarget(int *fd) {
  *fd = open_source(mTargetPath);
  if (*fd >= 0)
    return true;
  mOpenError = out_of_descriptors(errno) ? errno : 0;
  mPrepareResult = mOpenError ? kResultCannotWrite : kResultCannotRead;
  if (!mOpenError)
    mReadProblem = strerror(errno);
  return false;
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
  *bytes = mApplied ? mResult.Size() : mHeader.resultLength;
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

int PatchFile::ExamineSource(int fd) {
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
    mPatchProblem = size_problem(st.st_size, mHeader.sourceLength);
    return kResultBadData;
  }
  return kResultOk;
}

int PatchFile::LoadSource(int fd, MemoryBudget *budget, bool *badChecksum) {
  *badChecksum = false;
  int rv = ExamineSource(fd);
  if (rv != kResultOk)
    return rv;

  const size_t length = mHeader.sourceLength;
  mSource.Clear();
  // One byte at least, so that an empty source is a buffer too and not malloc(0)'s null.
  if (!mSource.Grow(length ? length : 1, budget))
    return kResultNoMemory;

  // read() may return fewer bytes than asked, and is retried when a signal interrupts it.
  unsigned char *data = mSource.Data();
  size_t filled = 0;
  while (filled < length) {
    size_t want = length - filled < kSourceReadSize ? length - filled : kSourceReadSize;
    ssize_t n = read(fd, data + filled, want);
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
  mSource.SetSize(length);

  if (DFX_Crc32(data, length) != mHeader.sourceCrc) {
    *badChecksum = true;
    return kResultBadChecksum;
  }
  return kResultOk;
}

int PatchFile::StreamTo(int sourceFd, int outFd, MemoryGrant *grant, bool writeBack) {
  KobFile *file = gArchiveReader.File();
  KobItem *item = file ? kob_find_item(file, mPatchItem) : nullptr;
  if (!item)
    return kResultCannotRead;
  DFXStreamApplier applier(mHeader, sourceFd, outFd, writeBack);
  int rv = gArchiveReader.ExtractItemToSink(item, &applier, grant);
  if (rv == kResultOk)
    rv = applier.Finish();
  if (applier.BadChecksum())
    LogPrintf("CRC check failed\n");
  return rv;
}

int PatchFile::Execute() {
  LogPrintf("EXECUTE PATCH %s\n", mTargetPath);
  // Beyond the budget the target is read from where it lies before the update: in a
  // transaction its backup by now, else still its place.
  int sourceFd = -1;
  if (!mApplied) {
    char backup[kPathBufferSize];
    const char *from = mTargetPath;
    struct stat st;
    if (mTransaction && mTransaction->Original(mTargetPath, &st)) {
      if (!backup_name(mTargetPath, backup, sizeof(backup)))
        return kResultCannotRead;
      from = backup;
    }
    AtPath at = at_path(from);
    sourceFd = openat(at.dir, at.leaf, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    struct stat opened;
    if (sourceFd >= 0 && (fstat(sourceFd, &opened) != 0 || !S_ISREG(opened.st_mode))) {
      close(sourceFd);
      sourceFd = -1;
      errno = EINVAL;
    }
    if (sourceFd < 0) {
      LogPrintf("cannot read %s: %s\n", from,
                errno == EINVAL ? "not a regular file" : strerror(errno));
      return kResultCannotRead;
    }
  }
  // The original is at its backup: what is left there was written by this update.
  int rv = clear_new_file_place(mTargetPath);
  if (rv != kResultOk) {
    if (sourceFd >= 0)
      close(sourceFd);
    return rv;
  }
  // The patched file keeps the owner and permission bits of the file it replaces.
  const struct stat *owner = keeps_owners() ? &mSourceStat : nullptr;
  if (mApplied) {
    rv = mApplyResult;
    if (rv != kResultOk)
      LogPrintf("patch %s for %s: %s\n", mPatchItem, mTargetPath,
                rv == kResultNoMemory ? "no memory to apply it" : "its blocks do not fit the file");
    if (rv == kResultOk)
      rv = write_new_file(mTargetPath, mResult.Data(), mResult.Size(), mMode, owner);
    DropResults();
    return rv;
  }
  AtPath at = at_path(mTargetPath);
  int fd = openat(at.dir, at.leaf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  static_cast<mode_t>(mMode));
  if (fd < 0) {
    close(sourceFd);
    return kResultCannotWrite;
  }
  rv = owner && take_owner(fd, *owner) != 0 ? kResultCannotWrite
                                            : StreamTo(sourceFd, fd, mBudget, true);
  close(sourceFd);
  // A write the file system could only refuse at close is a failed write too.
  if (close(fd) != 0 && rv == kResultOk)
    rv = kResultCannotWrite;
  DropResults();
  return rv;
}

void PatchFile::Finish(int /* status */) { LogPrintf("FINISH PATCH %s\n", mTargetPath); }
