// Binary patches of the DFX format: reading the header and applying the records to a source held
// in memory, plus the CRC-32/BZIP2 that a patch records of its source.
//
// Layout of a patch file (numbers are unsigned 32-bit big-endian unless said otherwise):
//
//   offset  size           field
//   0       8              magic "DFXPAT10", no terminator
//   8       4              sourceLength   size of the file the patch applies to
//   12      4              sourceCrc      CRC-32/BZIP2 of the whole source
//   16      4              resultLength   size of the patched file; carried, never checked
//   20      4              controlLength  bytes of the control block
//   24      4              diffLength     bytes of the diff block
//   28      4              extraLength    bytes of the extra block
//   32      controlLength  control block: records of 12 bytes, at least one
//   ...     diffLength     diff block: bytes added to source bytes
//   ...     extraLength    extra block: bytes copied to the output as they are
//
// The file ends exactly after the extra block. A control record is addLength (4, unsigned),
// copyLength (4, unsigned) and seekOffset (4, signed two's complement): add addLength diff bytes
// to as many source bytes, copy copyLength extra bytes, then move the source position by
// addLength + seekOffset. The source position always stays between 0 and sourceLength.
#ifndef PARVEK_UPDATER_BSPATCH_H
#define PARVEK_UPDATER_BSPATCH_H

#include <stddef.h>
#include <stdint.h>

// Offsets and sizes of the header's fields.
enum {
  kDFXMagicOffset = 0,
  kDFXMagicSize = 8,
  kDFXSourceLengthOffset = 8,
  kDFXSourceCrcOffset = 12,
  kDFXResultLengthOffset = 16,
  kDFXControlLengthOffset = 20,
  kDFXDiffLengthOffset = 24,
  kDFXExtraLengthOffset = 28,
  kDFXHeaderSize = 32,
};

// Offsets of a control record's fields, and its size.
enum {
  kDFXAddLengthOffset = 0,
  kDFXCopyLengthOffset = 4,
  kDFXSeekOffsetOffset = 8,
  kDFXControlRecordSize = 12,
};

// The eight bytes a patch file starts with.
extern const char kDFXMagic[kDFXMagicSize + 1];

// The header of a patch, its numbers in host byte order.
struct DFXPatchHeader {
  char magic[kDFXMagicSize];
  uint32_t sourceLength;
  uint32_t sourceCrc;
  uint32_t resultLength;
  uint32_t controlLength;
  uint32_t diffLength;
  uint32_t extraLength;
};

// Reads the header from `fd`, a patch file open for reading and positioned at its start, and
// leaves the descriptor just after it. Gives 0; 6 when fewer than 32 bytes come in one read or
// the file cannot be examined; 8 for a wrong magic, lengths that do not add up to the file's
// size, or a control block that is empty or not a whole number of records. `header` is zeroed
// when fewer than 32 bytes come, and otherwise holds the 32 bytes read even when a check fails.
int DFX_ReadHeader(int fd, DFXPatchHeader *header);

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
// value and final complement 0xFFFFFFFF. The empty input gives 0. Eight bytes per step.
uint32_t DFX_Crc32(const unsigned char *data, size_t length);

#endif
