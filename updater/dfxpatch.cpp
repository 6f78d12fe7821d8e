#include "dfxpatch.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common.h"

// libbz2 exports its CRC table but its header does not declare it.
extern "C" const unsigned int BZ2_crc32Table[256];

namespace {

// The sizes of the three blocks, summed where the sum cannot overflow.
uint64_t body_length(const DFXPatchHeader *header) {
  return (uint64_t)header->controlLength + header->diffLength + header->extraLength;
}

// A control block holds whole records, at least one; nothing else may be decoded as one.
bool control_block_valid(const DFXPatchHeader *header) {
  return header->controlLength != 0 && header->controlLength % kDFXControlRecordSize == 0;
}

} // namespace

uint32_t DFX_Crc32(const unsigned char *data, size_t length) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < length; i++)
    crc = (crc << 8) ^ BZ2_crc32Table[(crc >> 24) ^ data[i]];
  return ~crc;
}

int DFX_ReadHeader(int fd, DFXPatchHeader *header) {
  unsigned char raw[kDFXHeaderSize];
  memset(header, 0, sizeof(*header));

  if (read(fd, raw, sizeof(raw)) != (ssize_t)sizeof(raw))
    return kResultCannotRead;

  memcpy(header->magic, raw + kDFXMagicOffset, kDFXMagicSize);
  header->sourceLength = get_be32(raw + kDFXSourceLengthOffset);
  header->sourceCrc = get_be32(raw + kDFXSourceCrcOffset);
  header->resultLength = get_be32(raw + kDFXResultLengthOffset);
  header->controlLength = get_be32(raw + kDFXControlLengthOffset);
  header->diffLength = get_be32(raw + kDFXDiffLengthOffset);
  header->extraLength = get_be32(raw + kDFXExtraLengthOffset);

  struct stat st;
  if (fstat(fd, &st) != 0)
    return kResultCannotRead;

  if (memcmp(header->magic, kDFXMagic, kDFXMagicSize) != 0)
    return kResultBadData;

  // Three 32-bit lengths and the header cannot overflow 64 bits.
  if (st.st_size < 0 || (uint64_t)st.st_size != kDFXHeaderSize + body_length(header))
    return kResultBadData;

  if (!control_block_valid(header))
    return kResultBadData;

  return kResultOk;
}

int DFX_ApplyPatch(const DFXPatchHeader *header, int patchFd, const unsigned char *source,
                   int outFd) {
  // The header normally comes from DFX_ReadHeader; a record is still never decoded from bytes
  // outside the control block, whoever filled it.
  if (!control_block_valid(header))
    return kResultBadData;

  const uint64_t total = body_length(header);
  if (total > SIZE_MAX)
    return kResultNoMemory;
  unsigned char *buf = (unsigned char *)malloc((size_t)total);
  if (!buf)
    return kResultNoMemory;

  int rv = kResultOk;
  // read() may return fewer bytes than asked, and is retried when a signal interrupts it.
  size_t filled = 0;
  while (filled < total) {
    ssize_t n = read(patchFd, buf + filled, (size_t)total - filled);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      rv = kResultCannotRead;
      break;
    }
    if (n == 0) {
      rv = kResultBadData;
      break;
    }
    filled += (size_t)n;
  }

  if (rv == kResultOk) {
    const unsigned char *control = buf;
    unsigned char *diff = buf + header->controlLength;
    const unsigned char *extra = diff + header->diffLength;
    const uint32_t sourceLength = header->sourceLength;
    // Invariants: sourcePos <= sourceLength, diffPos <= diffLength, extraPos <= extraLength,
    // controlPos + 12 <= controlLength.
    uint64_t sourcePos = 0;
    uint64_t diffPos = 0;
    uint64_t extraPos = 0;
    uint64_t controlPos = 0;

    for (;;) {
      const unsigned char *record = control + controlPos;
      const uint32_t addLength = get_be32(record + kDFXAddLengthOffset);
      const uint32_t copyLength = get_be32(record + kDFXCopyLengthOffset);
      const int32_t seekOffset = (int32_t)get_be32(record + kDFXSeekOffsetOffset);

      if (addLength > sourceLength - sourcePos || addLength > header->diffLength - diffPos) {
        rv = kResultBadData;
        break;
      }

      // The sum is formed in place in the diff block; nothing else reads those bytes again.
      unsigned char *add = diff + diffPos;
      const unsigned char *from = source + sourcePos;
      for (uint32_t i = 0; i < addLength; i++)
        add[i] = (unsigned char)(add[i] + from[i]);
      if (addLength && write(outFd, add, addLength) != (ssize_t)addLength) {
        rv = kResultCannotWrite;
        break;
      }

      if (copyLength > header->extraLength - extraPos) {
        rv = kResultBadData;
        break;
      }
      if (copyLength && write(outFd, extra + extraPos, copyLength) != (ssize_t)copyLength) {
        rv = kResultCannotWrite;
        break;
      }

      // The new position may not leave the source at either end.
      const int64_t newPos = (int64_t)sourcePos + addLength + seekOffset;
      if (newPos < 0 || newPos > (int64_t)sourceLength) {
        rv = kResultBadData;
        break;
      }
      sourcePos = (uint64_t)newPos;

      controlPos += kDFXControlRecordSize;
      if (controlPos >= header->controlLength)
        break;
      diffPos += addLength;
      extraPos += copyLength;
    }
  }

  free(buf);
  return rv;
}
