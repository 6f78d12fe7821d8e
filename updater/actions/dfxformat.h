// The binary patch format ("DFXPAT10"), as the updater applies it and the tools make it.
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
#ifndef PARVEK_UPDATER_DFXFORMAT_H
#define PARVEK_UPDATER_DFXFORMAT_H

#include <stddef.h>
#include <stdint.h>

#include "be32.h"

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
constexpr char kDFXMagic[kDFXMagicSize + 1] = "DFXPAT10";

// The largest source or result the format's signed 32-bit positions can describe; the whole
// patch stays below it too, to be stored in an update archive.
constexpr size_t kDfxMaxFileLength = 0x7fffffffu;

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

#endif
