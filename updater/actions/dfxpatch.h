// Binary patches (layout in dfxformat.h): reading the header and applying the records to a source
// held in memory, into an output such as a file written in few large writes, plus the
// CRC-32/BZIP2 that a patch records of its source.
#ifndef PARVEK_UPDATER_DFXPATCH_H
#define PARVEK_UPDATER_DFXPATCH_H

#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <sys/uio.h>

#include "common.h"
#include "dfxformat.h"

// Reads the header from `fd`, a patch file open for reading and positioned at its start, and
// leaves the descriptor just after it. Gives 0; 6 when fewer than 32 bytes come in one read or
// the file cannot be examined; 8 for a wrong magic, lengths that do not add up to the file's
// size, or a control block that is empty or not a whole number of records. `header` is zeroed
// when fewer than 32 bytes come, and otherwise holds the 32 bytes read even when a check fails.
int DFX_ReadHeader(int fd, DFXPatchHeader *header);

// Checks and decodes the 32 header bytes at raw of a patch of patchLength bytes into header:
// gives 0, or 8 for a wrong magic, lengths that do not add up to patchLength, or a control block
// that is empty or not a whole number of records.
int DFX_ParseHeader(const unsigned char *raw, uint64_t patchLength, DFXPatchHeader *header);

// Where the bytes of a patched file go, in order.
class DFXOutput {
public:
  virtual ~DFXOutput() {}
  // Takes length bytes at data, which stay unchanged until the next Flush. Gives 0 or a code.
  virtual int Add(const unsigned char *data, size_t length) = 0;
  // Puts down what was taken. Gives 0 or a code.
  virtual int Flush() = 0;
};

// The patch output is gathered into writev calls of up to this many pieces (pointers into the
// diff and extra blocks, which stay unchanged once summed) or this many bytes, instead of two
// write calls per record.
#ifdef IOV_MAX
const int kGatherPieces = IOV_MAX < 1024 ? IOV_MAX : 1024;
#else
const int kGatherPieces = 16;
#endif
const size_t kGatherBytes = 8u << 20;

// An output to the file open at fd: pieces not written yet, gathered as told above. A writev that
// moves fewer bytes than asked is a failure, as a short write was.
class GatheredOutput : public DFXOutput {
public:
  explicit GatheredOutput(int fd) : mFd(fd), mCount(0), mBytes(0) {}

  // Queues `length` bytes at `data`, which must stay unchanged until the next Flush; writes
  // what is queued first when it is full. Gives 0 or 7.
  int Add(const unsigned char *data, size_t length) override {
    while (length > 0) {
      if (mCount == kGatherPieces || mBytes >= kGatherBytes) {
        int rv = Flush();
        if (rv != kResultOk)
          return rv;
      }
      // A piece never exceeds the byte limit, so no single writev asks for more than a write
      // may move at once.
      size_t piece = length < kGatherBytes ? length : kGatherBytes;
      mPieces[mCount].iov_base = const_cast<unsigned char *>(data);
      mPieces[mCount].iov_len = piece;
      mCount++;
      mBytes += piece;
      data += piece;
      length -= piece;
    }
    return kResultOk;
  }

  // Writes what is queued. Gives 0, or 7 when the write fails or is short.
  int Flush() override {
    if (mCount == 0)
      return kResultOk;
    ssize_t n = writev(mFd, mPieces, mCount);
    bool whole = n >= 0 && (size_t)n == mBytes;
    mCount = 0;
    mBytes = 0;
    return whole ? kResultOk : kResultCannotWrite;
  }

private:
  int mFd;
  struct iovec mPieces[kGatherPieces];
  int mCount;    // pieces queued, at most kGatherPieces
  size_t mBytes; // their bytes
};

// Applies the patch whose header is `header` and whose three blocks lie at `blocks` (the diff
// block is changed: the sums are formed in it) to the source, into output, then flushes it.
// Gives 0; 8 as DFX_ApplyPatch; else the output's code.
int DFX_ApplyBlocks(const DFXPatchHeader *header, unsigned char *blocks,
                    const unsigned char *source, DFXOutput *output);

// Applies the patch whose header is `header` and whose blocks follow at the current position of
// `patchFd`, to the `header->sourceLength` bytes at `source`, writing the result to `outFd`.
// Gives 0; 1 when the blocks cannot be held in memory; 6 when reading them fails; 8 when they
// end early or a record asks for bytes that are not there or moves the source position out of
// the source; 7 when a write fails or is short. The output is gathered into few large writes;
// on failure it holds the bytes made before the failure was found (as far as they could be
// written).
int DFX_ApplyPatch(const DFXPatchHeader *header, int patchFd, const unsigned char *source,
                   int outFd);

// CRC-32/BZIP2 of `length` bytes: polynomial 0x04C11DB7, most significant bit first, initial
// value and final complement 0xFFFFFFFF. The empty input gives 0. 64 bytes per step by
// carry-less multiplication where the processor has it, else eight by tables.
uint32_t DFX_Crc32(const unsigned char *data, size_t length);

// The CRC-32/BZIP2 of bytes that follow bytes whose CRC is before: the CRC of both together.
uint32_t DFX_Crc32Continue(uint32_t before, const unsigned char *data, size_t length);

// The CRC of two pieces one after the other, from the first's CRC, the second's CRC and the
// second's length: DFX_Crc32Combine(DFX_Crc32(a), DFX_Crc32(b), |b|) = DFX_Crc32(a then b).
uint32_t DFX_Crc32Combine(uint32_t first, uint32_t second, uint64_t secondLength);

#endif
