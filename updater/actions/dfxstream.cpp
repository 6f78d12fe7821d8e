/*
 * Applies a binary patch while its bytes are still arriving, in chunks of any size, as a state
 * machine driven by Give. The header must repeat the one given to the constructor, and the control
 * block is collected whole and checked before any output is made. The diff and extra blocks are
 * then two sweeps over the same records: the first writes the source sums at their final offsets,
 * the second fills the gaps left between them. Finish comes last, since the source's CRC is known
 * only once the whole source has been read.
 */
#include "dfxstream.h"

#include "common.h"
#include "fileutils.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace {

// The pieces the applier reads, decompresses into and writes at a time.
const size_t kInputSize = size_t(1) << 20;
const size_t kWindowSize = size_t(1) << 20;
// The output is written behind in pieces of this size, this many filled or being written at once.
const size_t kOutputPieceSize = size_t(1) << 20;
// With one input piece, three windows and these four pieces the total is 1 + 3 + 4 = 8 MiB,
// exactly the limit asserted below, so raising any of the sizes means raising kStreamApplierRoom
// too.
const size_t kOutputPieces = 4;
// Two windows read ahead and one read again behind them.
static_assert(kInputSize + 3 * kWindowSize + kOutputPieces * kOutputPieceSize <= kStreamApplierRoom,
              "the applier's pieces are what it is said to hold");

} // namespace

// Both source windows start out empty, with 0 bytes held, so the first SourceAt fetches one
// whatever its position.
DFXStreamApplier::DFXStreamApplier(const DFXPatchHeader &header, int sourceFd, int outFd,
                                   bool writeBack)
    : mHeader(header), mSourceFd(sourceFd), mStage(kHeader), mStageDone(0), mInput(kInputSize),
      mRecordPos(0), mAddLength(0), mCopyLength(0), mSourcePos(0), mOutputPos(0), mPartDone(0),
      mAhead(sourceFd, header.sourceLength, kWindowSize), mAheadBytes(nullptr), mAheadPos(0),
      mAheadHave(0), mBack(kWindowSize), mBackPos(0), mBackHave(0),
      mOut(outFd, kOutputPieceSize, kOutputPieces, writeBack), mBadChecksum(false) {
  memset(mRawHeader, 0, sizeof(mRawHeader));
}

int DFXStreamApplier::Room(char **out, size_t *size) {
  *out = reinterpret_cast<char *>(mInput.data());
  *size = mInput.size();
  return kResultOk;
}

// The bytes already lie at the start of mInput, where Room pointed. Room hands out the same buffer
// each time, which works because Give has used up every byte before it returns 0.
int DFXStreamApplier::Took(size_t made) {
  return Give(reinterpret_cast<const char *>(mInput.data()), made);
}

int DFXStreamApplier::Give(const char *bytes, size_t length) {
  const unsigned char *data = reinterpret_cast<const unsigned char *>(bytes);
  // One call may end a block and begin the next, so the stage is chosen anew for what is left.
  // Each stage is left as soon as its block is full, so each pass takes at least one byte and the
  // loop ends.
  while (length > 0) {
    size_t used = 0;
    int rv;
    switch (mStage) {
    case kHeader:
      rv = TakeHeader(data, length, &used);
      break;
    case kControl:
      rv = TakeControl(data, length, &used);
      break;
    case kDiff:
      rv = TakeDiff(data, length, &used);
      break;
    case kExtra:
      rv = TakeExtra(data, length, &used);
      break;
    default:
      return kResultBadData; // more than the header's blocks
    }
    if (rv != kResultOk)
      return rv;
    data += used;
    length -= used;
  }
  return kResultOk;
}

int DFXStreamApplier::TakeHeader(const unsigned char *data, size_t length, size_t *used) {
  size_t take = kDFXHeaderSize - mStageDone < length ? kDFXHeaderSize - mStageDone : length;
  memcpy(mRawHeader + mStageDone, data, take);
  mStageDone += take;
  *used = take;
  if (mStageDone < kDFXHeaderSize)
    return kResultOk;
  // The item must still be the patch whose header Prepare checked.
  DFXPatchHeader again;
  // Widened before adding, since three 32-bit lengths can exceed 32 bits.
  uint64_t length64 =
      kDFXHeaderSize + uint64_t(mHeader.controlLength) + mHeader.diffLength + mHeader.extraLength;
  if (DFX_ParseHeader(mRawHeader, length64, &again) != kResultOk ||
      memcmp(&again, &mHeader, sizeof(again)) != 0)
    return kResultBadData;
  // The header has just passed DFX_ParseHeader, so this length is a nonzero multiple of the record
  // size; CheckRecords and Rewind rely on that to read whole records.
  mControl.resize(mHeader.controlLength);
  mStage = kControl;
  mStageDone = 0;
  return kResultOk;
}

int DFXStreamApplier::TakeControl(const unsigned char *data, size_t length, size_t *used) {
  uint64_t left = mHeader.controlLength - mStageDone;
  size_t take = left < length ? static_cast<size_t>(left) : length;
  memcpy(mControl.data() + mStageDone, data, take);
  mStageDone += take;
  *used = take;
  if (mStageDone < mHeader.controlLength)
    return kResultOk;
  int rv = CheckRecords();
  if (rv != kResultOk)
    return rv;
  Rewind();
  mStage = kDiff;
  mStageDone = 0;
  // An empty block brings no bytes, so its stage would never be called to end itself; it must be
  // skipped here.
  if (mHeader.diffLength == 0) {
    Rewind();
    mStage = mHeader.extraLength == 0 ? kDone : kExtra;
  }
  return kResultOk;
}

int DFXStreamApplier::CheckRecords() {
  const uint64_t sourceLength = mHeader.sourceLength;
  uint64_t sourcePos = 0, diffPos = 0, extraPos = 0;
  for (uint64_t at = 0; at < mHeader.controlLength; at += kDFXControlRecordSize) {
    const unsigned char *record = mControl.data() + at;
    const uint32_t addLength = get_be32(record + kDFXAddLengthOffset);
    const uint32_t copyLength = get_be32(record + kDFXCopyLengthOffset);
    const int32_t seekOffset = (int32_t)get_be32(record + kDFXSeekOffsetOffset);
    // Comparing with what is left keeps the unsigned subtraction from wrapping, as the positions
    // never pass their lengths. With a source of 100 at position 90, an add of 20 is refused
    // because only 10 remain.
    if (addLength > sourceLength - sourcePos || addLength > mHeader.diffLength - diffPos)
      return kResultBadData;
    if (copyLength > mHeader.extraLength - extraPos)
      return kResultBadData;
    // Signed, so that a seek before the start shows as negative: 90 + 10 - 101 gives -1 and is
    // refused. Landing exactly on the source's length is allowed.
    const int64_t newPos = (int64_t)sourcePos + addLength + seekOffset;
    if (newPos < 0 || newPos > (int64_t)sourceLength)
      return kResultBadData;
    sourcePos = (uint64_t)newPos;
    diffPos += addLength;
    extraPos += copyLength;
  }
  return kResultOk;
}

// Starts a sweep; mStageDone is left to the caller.
void DFXStreamApplier::Rewind() {
  mRecordPos = 0;
  mSourcePos = 0;
  mOutputPos = 0;
  mPartDone = 0;
  mAddLength = get_be32(mControl.data() + kDFXAddLengthOffset);
  mCopyLength = get_be32(mControl.data() + kDFXCopyLengthOffset);
}

// A record with add 5, copy 3 and seek -2 at source 0 and output 0 puts the next one at source 3
// and output 8. After the last record nothing is changed.
bool DFXStreamApplier::NextRecord() {
  if (mRecordPos + kDFXControlRecordSize >= mHeader.controlLength)
    return false;
  const unsigned char *record = mControl.data() + mRecordPos;
  const int32_t seekOffset = (int32_t)get_be32(record + kDFXSeekOffsetOffset);
  // CheckRecords has seen that this stays within the source.
  mSourcePos = (uint64_t)((int64_t)mSourcePos + mAddLength + seekOffset);
  mOutputPos += uint64_t(mAddLength) + mCopyLength;
  mRecordPos += kDFXControlRecordSize;
  record = mControl.data() + mRecordPos;
  mAddLength = get_be32(record + kDFXAddLengthOffset);
  mCopyLength = get_be32(record + kDFXCopyLengthOffset);
  mPartDone = 0;
  return true;
}

// For a block of 10 with 7 taken, an offer of 8 gives 3; Give passes the other 5 to the next
// stage.
size_t DFXStreamApplier::StageTake(uint64_t blockLength, size_t length, size_t *used) {
  uint64_t left = blockLength - mStageDone;
  size_t take = left < length ? static_cast<size_t>(left) : length;
  *used = take;
  mStageDone += take;
  return take;
}

namespace {

// to = diff + source, byte by byte; the three do not overlap.
void add_bytes(unsigned char *__restrict to, const unsigned char *__restrict diff,
               const unsigned char *__restrict source, size_t length) {
  // Sums wrap modulo 256: 250 + 10 gives 4.
  for (size_t i = 0; i < length; i++)
    to[i] = static_cast<unsigned char>(diff[i] + source[i]);
}

} // namespace

int DFXStreamApplier::TakeDiff(const unsigned char *data, size_t length, size_t *used) {
  size_t take = StageTake(mHeader.diffLength, length, used);
  while (take > 0) {
    // Also steps over records that add nothing.
    if (mPartDone == mAddLength) {
      if (!NextRecord())
        break; // diff bytes that no record adds
      continue;
    }
    const unsigned char *from;
    size_t have;
    int rv = SourceAt(mSourcePos + mPartDone, &from, &have);
    if (rv != kResultOk)
      return rv;
    unsigned char *to;
    size_t room;
    rv = mOut.Room(mOutputPos + mPartDone, &to, &room);
    if (rv != kResultOk)
      return rv;
    // The smallest of four limits: with 700 left in the record, 1000 offered, 300 in the source
    // window and 512 of room, 300 are summed and the loop comes round for the rest.
    size_t n = mAddLength - mPartDone;
    n = n < take ? n : take;
    n = n < have ? n : have;
    n = n < room ? n : room;
    // The sums go straight into the output's room.
    add_bytes(to, data, from, n);
    mOut.Put(n);
    mPartDone += n;
    data += n;
    take -= n;
  }
  // The extra sweep walks the records from the first again.
  if (mStageDone == mHeader.diffLength) {
    Rewind();
    mStage = mHeader.extraLength == 0 ? kDone : kExtra;
    mStageDone = 0;
  }
  return kResultOk;
}

int DFXStreamApplier::TakeExtra(const unsigned char *data, size_t length, size_t *used) {
  size_t take = StageTake(mHeader.extraLength, length, used);
  while (take > 0) {
    if (mPartDone == mCopyLength) {
      if (!NextRecord())
        break; // extra bytes that no record copies
      continue;
    }
    unsigned char *to;
    size_t room;
    // The extra piece follows the record's sums: with output 8 and add 5, it starts at 13.
    int rv = mOut.Room(mOutputPos + mAddLength + mPartDone, &to, &room);
    if (rv != kResultOk)
      return rv;
    size_t n = mCopyLength - mPartDone;
    n = n < take ? n : take;
    n = n < room ? n : room;
    memcpy(to, data, n);
    mOut.Put(n);
    mPartDone += n;
    data += n;
    take -= n;
  }
  if (mStageDone == mHeader.extraLength)
    mStage = kDone;
  return kResultOk;
}

int DFXStreamApplier::SourceAt(uint64_t pos, const unsigned char **bytes, size_t *have) {
  // Forward: the windows read ahead, through those a seek skips, so that every byte is summed.
  while (pos >= mAheadPos + mAheadHave) {
    int rv = mAhead.Next(&mAheadBytes, &mAheadHave, &mAheadPos);
    if (rv != kResultOk)
      return rv;
    if (mAheadHave == 0)
      return kResultBadData; // the records checked want no byte past the source's length
  }
  if (pos >= mAheadPos) {
    *bytes = mAheadBytes + (pos - mAheadPos);
    *have = static_cast<size_t>(mAheadPos + mAheadHave - pos);
    return kResultOk;
  }
  if (pos < mBackPos || pos >= mBackPos + mBackHave) {
    int rv = LoadBack(pos);
    if (rv != kResultOk)
      return rv;
  }
  *bytes = mBack.data() + (pos - mBackPos);
  *have = static_cast<size_t>(mBackPos + mBackHave - pos);
  return kResultOk;
}

int DFXStreamApplier::LoadBack(uint64_t pos) {
  // Behind the windows read ahead, so summed already; never past them.
  uint64_t left = mAheadPos - pos;
  // Stops where the window ahead begins, so a run forward passes from mBack into that window
  // without a gap or overlap.
  size_t want = left < kWindowSize ? static_cast<size_t>(left) : kWindowSize;
  ssize_t got = pread_all(mSourceFd, mBack.data(), want, pos);
  if (got < 0)
    return kResultCannotRead;
  if (static_cast<size_t>(got) < want)
    return kResultBadData; // the source is shorter than it was
  mBackPos = pos;
  mBackHave = want;
  return kResultOk;
}

int DFXStreamApplier::Finish() {
  if (mStage != kDone)
    return kResultBadData;
  // The output is complete before the CRC is compared, so after a checksum failure the file holds
  // a result made from the wrong source.
  int rv = mOut.Finish();
  if (rv != kResultOk)
    return rv;
  // The rest of the source, which no record read, for its CRC.
  do {
    rv = mAhead.Next(&mAheadBytes, &mAheadHave, &mAheadPos);
    if (rv != kResultOk)
      return rv;
  } while (mAheadHave > 0);
  if (mAhead.Crc() != mHeader.sourceCrc) {
    mBadChecksum = true;
    return kResultBadChecksum;
  }
  return kResultOk;
}
