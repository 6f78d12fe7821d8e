// A patch applied as it decompresses, for files too large to hold: the source read piece by
// piece and checked against its CRC on the way, the patched file written as it is made.
#ifndef PARVEK_UPDATER_DFXSTREAM_H
#define PARVEK_UPDATER_DFXSTREAM_H

#include "archivereader.h"
#include "dfxpatch.h"
#include "sourceahead.h"
#include "writebehind.h"

#include <cstdint>
#include <vector>

// What the applier holds for its pieces of input, source and output, its control block aside.
constexpr size_t kStreamApplierRoom = size_t(8) << 20;

// Takes the decompressed patch item (header, control, diff and extra blocks, in that order) as
// an extraction's sink. The control block is kept; the diff block's sums are written at their
// places in the output as the diff bytes come, leaving room for the extra pieces, which are
// written into that room as the extra block comes. So each block is decompressed once, and
// the output file is written once, in two sweeps.
class DFXStreamApplier : public ExtractSink {
public:
  // header: what Prepare read of the patch, which the item must repeat. sourceFd is read with
  // pread, also on a thread of its own, until the applier is destroyed, so it stays open till then;
  // outFd, a new empty file, is written with pwrite on a thread of its own until Finish or the
  // applier's end. With writeBack, the system is asked to start writing each piece out as it is
  // written, so that the flush that follows has less left to wait for.
  DFXStreamApplier(const DFXPatchHeader &header, int sourceFd, int outFd, bool writeBack = false);

  int Room(char **out, size_t *size) override;
  int Took(size_t made) override;
  // The decoded bytes are read where they are: the sums go straight into the output's room.
  int Give(const char *data, size_t length) override;

  // After the extraction gave 0: checks that every block came and the source's CRC, and puts
  // down the output. Gives 0; 8 when the patch ended early or its records do not fit its
  // blocks or the source; 4 for a source whose CRC differs; 6 when the source cannot be read;
  // 7 when a write fails.
  int Finish();
  // True when Finish gave 4.
  bool BadChecksum() const { return mBadChecksum; }

private:
  enum Stage { kHeader, kControl, kDiff, kExtra, kDone };

  // Of length bytes offered, those of the current block (blockLength long) into *used, counted.
  size_t StageTake(uint64_t blockLength, size_t length, size_t *used);
  int TakeHeader(const unsigned char *data, size_t length, size_t *used);
  int TakeControl(const unsigned char *data, size_t length, size_t *used);
  int TakeDiff(const unsigned char *data, size_t length, size_t *used);
  int TakeExtra(const unsigned char *data, size_t length, size_t *used);
  // Checks every record against the blocks and the source before anything is written.
  int CheckRecords();
  // Positions the record walk at the first record.
  void Rewind();
  // Moves the walk to the next record; false after the last.
  bool NextRecord();

  // The source's bytes from pos on; *have tells how many (at least 1). Forward, from the
  // windows read ahead (and summed) in order; behind those, read again into mBack.
  int SourceAt(uint64_t pos, const unsigned char **bytes, size_t *have);
  // Reads the window at pos, behind what was read ahead, into mBack.
  int LoadBack(uint64_t pos);

  const DFXPatchHeader mHeader;
  const int mSourceFd;
  Stage mStage;
  uint64_t mStageDone; // bytes of the current stage taken
  unsigned char mRawHeader[kDFXHeaderSize];
  std::vector<unsigned char> mControl;
  std::vector<unsigned char> mInput; // the room handed to the decompressor

  // The record walk.
  uint64_t mRecordPos;  // offset of the record in the control block
  uint32_t mAddLength;  // of the record
  uint32_t mCopyLength; // of the record
  uint64_t mSourcePos;  // where the record's sums start in the source
  uint64_t mOutputPos;  // where the record's output starts
  uint64_t mPartDone;   // bytes of the record's current part written

  // The source read ahead on its own thread, every byte once, and summed there.
  SourceAhead mAhead;
  const unsigned char *mAheadBytes; // the window taken last, from mAheadPos on
  uint64_t mAheadPos;
  size_t mAheadHave;
  std::vector<unsigned char> mBack; // source bytes from mBackPos on, behind mAheadPos
  uint64_t mBackPos;
  size_t mBackHave;

  WriteBehind mOut; // the output, written on a thread of its own
  bool mBadChecksum;
};

#endif
